// A program with one X window, steered over stdin, for the window-query tests. Built as "dota2.exe" so
// the process table names it like the game. Started as `dota2.exe X Y WIDTH HEIGHT TITLE [CLAIMED_PID]`
// (CLAIMED_PID: what _NET_WM_PID says, by default the real pid). Every command is answered with
// "ok <window id>" once the server has carried it out:
//   iconify    WM_STATE Iconic, then unmapped (a minimise without a window manager)
//   hidden     _NET_WM_STATE_HIDDEN set, the window stays mapped
//   restore    both marks removed and the window mapped again
//   focus      the input focus on the window
//   focus-child  a child window made, mapped and given the focus (answers with the child's id)
// It ends at the end of its input.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

xcb_connection_t* c;
xcb_window_t window;

xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

// A round trip: everything sent before it has been carried out.
void round_trip() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

void set_cardinals(xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::initializer_list<std::uint32_t> values) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, name, type, 32, values.size(), std::data(values));
}

void set_text(xcb_window_t w, xcb_atom_t name, xcb_atom_t type, const std::string& text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, name, type, 8, text.size(), text.data());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    int screen_number = 0;
    c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) return 3;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;

    window = xcb_generate_id(c);
    std::uint32_t values[] = {screen->black_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(std::atoi(argv[1])),
                      static_cast<std::int16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                      static_cast<std::uint16_t>(std::atoi(argv[4])), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    std::string title = argv[5];
    std::uint32_t claimed = argc > 6 ? static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10))
                                     : static_cast<std::uint32_t>(::getpid());
    const xcb_atom_t wm_state = atom("WM_STATE");
    const xcb_atom_t net_wm_state = atom("_NET_WM_STATE");
    const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
    set_text(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title);
    set_text(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
    set_text(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("fake-window\0FakeWindow\0", 23));
    set_cardinals(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, {claimed});
    xcb_map_window(c, window);
    round_trip();
    std::cout << "ok " << window << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        xcb_window_t answer = window;
        if (line == "iconify") {
            set_cardinals(window, wm_state, wm_state, {3, XCB_WINDOW_NONE});
            xcb_unmap_window(c, window);
        } else if (line == "hidden") {
            set_cardinals(window, net_wm_state, XCB_ATOM_ATOM, {hidden});
        } else if (line == "restore") {
            xcb_delete_property(c, window, wm_state);
            xcb_delete_property(c, window, net_wm_state);
            xcb_map_window(c, window);
        } else if (line == "focus") {
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        } else if (line == "focus-child") {
            answer = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, answer, window, 10, 10, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, 0, nullptr);
            xcb_map_window(c, answer);
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, answer, XCB_CURRENT_TIME);
        } else {
            std::cout << "unknown " << line << std::endl;
            continue;
        }
        round_trip();
        std::cout << "ok " << answer << std::endl;
    }
    xcb_disconnect(c);
    return 0;
}
