// A program with one X window, steered over stdin, for the window tests. Built as "dota2.exe" so the
// process table names it like the game; a copy under another name is a program that is not the game.
// Started as `dota2.exe [X Y WIDTH HEIGHT [TITLE [CLAIMED_PID]]]` (CLAIMED_PID: what _NET_WM_PID says, by
// default the real pid): with a geometry the window is made and mapped at once, without one there is no
// window until `map`. It first says "ok <window id>" (0 for none), then answers every command with
// "ok <window id>" once the server has carried it out, or "error <what>":
//   map [X Y WIDTH HEIGHT]  the window made when there is none (a geometry is then needed), placed, mapped
//   move X Y / resize WIDTH HEIGHT
//   unmap / destroy
//   iconify    WM_STATE Iconic and _NET_WM_STATE_HIDDEN, then unmapped (a minimise without a window manager)
//   hidden     _NET_WM_STATE_HIDDEN set, the window stays mapped
//   restore    both marks removed and the window mapped again
//   focus      the input focus on the window, and _NET_ACTIVE_WINDOW asked of a window manager
//   focus-child  a child window made, mapped and given the focus (answers with the child's id)
//   pointer X Y  the pointer moved to that point of the screen
//   paint RRGGBB  the window's background that colour (on a 24-bit true-colour screen) and repainted
//   clicks     answers "ok <count>": the pointer button presses the window has received so far
// It ends at the end of its input.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c;
xcb_window_t window = XCB_WINDOW_NONE;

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

struct Geometry {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 1;
    std::uint16_t height = 1;
};

std::optional<Geometry> geometry_of(const std::vector<std::string>& words, std::size_t from) {
    if (words.size() != from + 4) return std::nullopt;
    Geometry g;
    g.x = static_cast<std::int16_t>(std::stoi(words[from]));
    g.y = static_cast<std::int16_t>(std::stoi(words[from + 1]));
    g.width = static_cast<std::uint16_t>(std::stoi(words[from + 2]));
    g.height = static_cast<std::uint16_t>(std::stoi(words[from + 3]));
    return g;
}

void configure(const Geometry& g) {
    std::uint32_t values[] = {static_cast<std::uint32_t>(g.x), static_cast<std::uint32_t>(g.y), g.width, g.height};
    xcb_configure_window(c, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
}

}  // namespace

int main(int argc, char** argv) try {
    std::vector<std::string> args(argv + 1, argv + argc);
    int screen_number = 0;
    c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) return 3;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;

    const std::string title = args.size() > 4 ? args[4] : "Dota 2";
    const std::uint32_t claimed = args.size() > 5
                                      ? static_cast<std::uint32_t>(std::strtoul(args[5].c_str(), nullptr, 10))
                                      : static_cast<std::uint32_t>(::getpid());
    const xcb_atom_t wm_state = atom("WM_STATE");
    const xcb_atom_t net_wm_state = atom("_NET_WM_STATE");
    const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
    const xcb_atom_t active_window = atom("_NET_ACTIVE_WINDOW");

    auto create = [&](const Geometry& g) {
        window = xcb_generate_id(c);
        std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, g.x, g.y, g.width, g.height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        set_text(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title);
        set_text(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
        set_text(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("fake-window\0FakeWindow\0", 23));
        set_cardinals(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, {claimed});
    };

    if (args.size() >= 4) {
        create(*geometry_of({args.begin(), args.begin() + 4}, 0));
        xcb_map_window(c, window);
    }
    round_trip();
    std::cout << "ok " << window << std::endl;

    std::uint64_t clicks = 0;
    // The events that came so far; only presses are asked for.
    auto count_clicks = [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS) ++clicks;
            std::free(event);
        }
    };

    std::string line;
    while (std::getline(std::cin, line)) try {
            std::istringstream in(line);
            std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
            const std::string command = words.empty() ? "" : words[0];
            if (window == XCB_WINDOW_NONE && command != "map") {
                std::cout << "error no window" << std::endl;
                continue;
            }
            xcb_window_t answer = window;
            if (command == "map") {
                auto g = geometry_of(words, 1);
                if (window == XCB_WINDOW_NONE && !g) {
                    std::cout << "error map needs X Y WIDTH HEIGHT" << std::endl;
                    continue;
                }
                if (window == XCB_WINDOW_NONE) {
                    create(*g);
                } else if (g) {
                    configure(*g);
                }
                xcb_map_window(c, window);
                answer = window;
            } else if (command == "move" && words.size() == 3) {
                std::uint32_t values[] = {static_cast<std::uint32_t>(std::stoi(words[1])),
                                          static_cast<std::uint32_t>(std::stoi(words[2]))};
                xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
            } else if (command == "resize" && words.size() == 3) {
                std::uint32_t values[] = {static_cast<std::uint32_t>(std::stoi(words[1])),
                                          static_cast<std::uint32_t>(std::stoi(words[2]))};
                xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
            } else if (command == "unmap") {
                xcb_unmap_window(c, window);
            } else if (command == "destroy") {
                xcb_destroy_window(c, window);
                window = XCB_WINDOW_NONE;
            } else if (command == "iconify") {
                set_cardinals(window, wm_state, wm_state, {3, XCB_WINDOW_NONE});
                set_cardinals(window, net_wm_state, XCB_ATOM_ATOM, {hidden});
                xcb_unmap_window(c, window);
            } else if (command == "hidden") {
                set_cardinals(window, net_wm_state, XCB_ATOM_ATOM, {hidden});
            } else if (command == "restore") {
                xcb_delete_property(c, window, wm_state);
                xcb_delete_property(c, window, net_wm_state);
                xcb_map_window(c, window);
            } else if (command == "focus") {
                xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
                // What a client sends a window manager to be activated; without one nobody listens.
                xcb_client_message_event_t message{};
                message.response_type = XCB_CLIENT_MESSAGE;
                message.format = 32;
                message.window = window;
                message.type = active_window;
                message.data.data32[0] = 1;  // from an application
                xcb_send_event(c, 0, screen->root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&message));
            } else if (command == "focus-child") {
                answer = xcb_generate_id(c);
                xcb_create_window(c, XCB_COPY_FROM_PARENT, answer, window, 10, 10, 50, 50, 0,
                                  XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
                xcb_map_window(c, answer);
                xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, answer, XCB_CURRENT_TIME);
            } else if (command == "pointer" && words.size() == 3) {
                xcb_warp_pointer(c, XCB_WINDOW_NONE, screen->root, 0, 0, 0, 0,
                                 static_cast<std::int16_t>(std::stoi(words[1])),
                                 static_cast<std::int16_t>(std::stoi(words[2])));
            } else if (command == "paint" && words.size() == 2) {
                std::uint32_t values[] = {static_cast<std::uint32_t>(std::stoul(words[1], nullptr, 16))};
                xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, values);
                xcb_clear_area(c, 0, window, 0, 0, 0, 0);
            } else if (command == "clicks") {
                round_trip();
                count_clicks();
                std::cout << "ok " << clicks << std::endl;
                continue;
            } else {
                std::cout << "error unknown command " << line << std::endl;
                continue;
            }
            round_trip();
            std::cout << "ok " << answer << std::endl;
        } catch (const std::logic_error&) {
            std::cout << "error not a number in " << line << std::endl;
        }
    xcb_disconnect(c);
    return 0;
} catch (const std::logic_error&) {
    std::cerr << "usage: dota2.exe [X Y WIDTH HEIGHT [TITLE [CLAIMED_PID]]]\n";
    return 2;
}
