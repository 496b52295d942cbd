#include <fcntl.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/window_query.h"

namespace quellix::platform {
namespace {

// WM_STATE's state field for a minimised window (ICCCM).
constexpr std::uint32_t kIconicState = 3;
// Property reads stop at this many 32-bit units; enough for any client list or resource text we need.
constexpr std::uint32_t kPropertyUnits = 1 << 16;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Waits for a reply; an X error (a window that is gone, an extension that is missing) is just no reply.
template <class T, class Cookie>
Reply<T> wait(xcb_connection_t* c, T* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<T> reply(get(c, cookie, &error));
    std::free(error);
    return reply;
}

enum AtomName {
    kNetSupportingWmCheck,
    kNetClientList,
    kNetClientListStacking,
    kNetActiveWindow,
    kNetWmPid,
    kNetWmName,
    kNetWmState,
    kNetWmStateHidden,
    kWmState,
    kUtf8String,
    kAtomCount,
};

constexpr const char* kAtomNames[kAtomCount] = {
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "WM_STATE",
    "UTF8_STRING",
};

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

struct WindowQuery::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    // Atoms that the server does not know yet stay XCB_ATOM_NONE: no window can carry them.
    xcb_atom_t atoms[kAtomCount] = {};
    bool xres = false;

    ~Connection() {
        if (c) xcb_disconnect(c);
    }

    xcb_atom_t atom(AtomName name) const { return atoms[name]; }

    Reply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
        if (name == XCB_ATOM_NONE) return nullptr;
        auto reply = wait(c, xcb_get_property_reply, xcb_get_property(c, 0, window, name, type, 0, kPropertyUnits));
        if (reply && reply->type == XCB_ATOM_NONE) return nullptr;
        return reply;
    }

    std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
        auto reply = property(window, name, type);
        if (!reply || reply->format != 32) return {};
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
    }

    std::optional<std::string> text(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
        auto reply = property(window, name, type);
        if (!reply || reply->format != 8) return std::nullopt;
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }

    // EWMH: the root names the manager's check window, and that window names itself, so a list left
    // behind by a manager that has ended is not taken for a live one.
    bool window_manager_present() const {
        auto check = cardinals(root, atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW);
        if (check.empty() || check[0] == XCB_WINDOW_NONE) return false;
        auto self = cardinals(check[0], atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW);
        return !self.empty() && self[0] == check[0];
    }

    std::optional<std::uint32_t> pid(xcb_window_t window) const {
        if (xres) {
            xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            auto reply = wait(c, xcb_res_query_client_ids_reply, xcb_res_query_client_ids(c, 1, &spec));
            if (reply) {
                for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
                     xcb_res_client_id_value_next(&it)) {
                    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
                    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
                    std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
                    if (pid != 0) return pid;
                }
            }
        }
        // A client on another machine, or a server without the extension: what the client says of itself.
        auto claimed = cardinals(window, atom(kNetWmPid), XCB_ATOM_CARDINAL);
        if (!claimed.empty() && claimed[0] != 0) return claimed[0];
        return std::nullopt;
    }

    bool minimised(xcb_window_t window) const {
        auto state = cardinals(window, atom(kWmState), atom(kWmState));
        if (!state.empty() && state[0] == kIconicState) return true;
        xcb_atom_t hidden = atom(kNetWmStateHidden);
        if (hidden == XCB_ATOM_NONE) return false;
        auto net_state = cardinals(window, atom(kNetWmState), XCB_ATOM_ATOM);
        return std::find(net_state.begin(), net_state.end(), hidden) != net_state.end();
    }

    // Up the tree to the child of the root that holds `window`.
    std::optional<xcb_window_t> top_level_of(xcb_window_t window) const {
        for (int depth = 0; depth < 64; ++depth) {
            auto tree = wait(c, xcb_query_tree_reply, xcb_query_tree(c, window));
            if (!tree) return std::nullopt;
            if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) return window;
            window = tree->parent;
        }
        return std::nullopt;
    }
};

WindowQuery::WindowQuery(const std::optional<std::string>& display) {
    if (!display || display->empty()) {
        unavailable_ = "no display: DISPLAY is not set";
        return;
    }
    auto connection = std::make_unique<Connection>();
    int screen_number = 0;
    connection->c = xcb_connect(display->c_str(), &screen_number);
    if (xcb_connection_has_error(connection->c)) {
        unavailable_ = "cannot connect to the display " + *display;
        return;
    }
    xcb_connection_t* c = connection->c;
    // libxcb opens its socket close-on-exec already; this keeps it so on every build of the library.
    int fd = xcb_get_file_descriptor(c);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);

    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        unavailable_ = "the display " + *display + " has no screen " + std::to_string(screen_number);
        return;
    }
    connection->root = screens.data->root;

    xcb_intern_atom_cookie_t cookies[kAtomCount];
    for (int i = 0; i < kAtomCount; ++i) {
        cookies[i] = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
    }
    for (int i = 0; i < kAtomCount; ++i) {
        if (auto reply = wait(c, xcb_intern_atom_reply, cookies[i])) connection->atoms[i] = reply->atom;
    }
    // Client ids need version 1.2 of the extension.
    const auto* extension = xcb_get_extension_data(c, &xcb_res_id);
    if (extension && extension->present) {
        auto version = wait(c, xcb_res_query_version_reply, xcb_res_query_version(c, 1, 2));
        connection->xres =
            version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }
    connection_ = std::move(connection);
}

WindowQuery::WindowQuery(WindowQuery&& other) noexcept = default;
WindowQuery& WindowQuery::operator=(WindowQuery&& other) noexcept = default;
WindowQuery::~WindowQuery() = default;

bool WindowQuery::available() const { return connection_ != nullptr; }

const std::string& WindowQuery::unavailable_reason() const { return unavailable_; }

std::vector<WindowId> WindowQuery::top_level_windows() const {
    if (!connection_) return {};
    const Connection& x = *connection_;
    std::vector<WindowId> windows;
    if (x.window_manager_present()) {
        // Listed bottom to top.
        windows = x.cardinals(x.root, x.atom(kNetClientListStacking), XCB_ATOM_WINDOW);
        if (!windows.empty()) {
            std::reverse(windows.begin(), windows.end());
            return windows;
        }
        windows = x.cardinals(x.root, x.atom(kNetClientList), XCB_ATOM_WINDOW);
        if (!windows.empty()) return windows;
    }
    auto tree = wait(x.c, xcb_query_tree_reply, xcb_query_tree(x.c, x.root));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(x.c, children[i]));
    // The children come bottom to top.
    for (int i = count - 1; i >= 0; --i) {
        auto attributes = wait(x.c, xcb_get_window_attributes_reply, cookies[static_cast<std::size_t>(i)]);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) windows.push_back(children[i]);
    }
    return windows;
}

std::vector<WindowInfo> WindowQuery::list_windows() const {
    std::vector<WindowInfo> found;
    for (WindowId id : top_level_windows()) {
        if (auto info = inspect(id)) found.push_back(std::move(*info));
    }
    return found;
}

std::optional<WindowInfo> WindowQuery::inspect(WindowId window) const {
    if (!connection_ || window == XCB_WINDOW_NONE) return std::nullopt;
    const Connection& x = *connection_;
    auto attributes_cookie = xcb_get_window_attributes(x.c, window);
    auto geometry_cookie = xcb_get_geometry(x.c, window);
    auto corner_cookie = xcb_translate_coordinates(x.c, window, x.root, 0, 0);
    auto attributes = wait(x.c, xcb_get_window_attributes_reply, attributes_cookie);
    auto geometry = wait(x.c, xcb_get_geometry_reply, geometry_cookie);
    auto corner = wait(x.c, xcb_translate_coordinates_reply, corner_cookie);
    if (!attributes || !geometry || !corner) return std::nullopt;

    WindowInfo info;
    info.id = window;
    info.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    info.minimised = x.minimised(window);
    info.x = corner->dst_x;
    info.y = corner->dst_y;
    info.width = geometry->width;
    info.height = geometry->height;
    info.pid = x.pid(window);
    if (auto name = x.text(window, x.atom(kNetWmName), x.atom(kUtf8String))) {
        info.title = std::move(*name);
    } else if (auto legacy = x.text(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) {
        info.title = latin1_to_utf8(*legacy);
    }
    // "instance\0class\0"
    if (auto classes = x.text(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        auto split = classes->find('\0');
        if (split != std::string::npos) {
            std::string rest = classes->substr(split + 1);
            info.class_name = latin1_to_utf8(rest.substr(0, rest.find('\0')));
        }
    }
    return info;
}

std::optional<std::uint32_t> WindowQuery::window_pid(WindowId window) const {
    if (!connection_ || window == XCB_WINDOW_NONE) return std::nullopt;
    return connection_->pid(window);
}

std::optional<WindowId> WindowQuery::foreground_window() const {
    if (!connection_) return std::nullopt;
    const Connection& x = *connection_;
    if (x.window_manager_present()) {
        auto active = x.cardinals(x.root, x.atom(kNetActiveWindow), XCB_ATOM_WINDOW);
        if (!active.empty() && active[0] != XCB_WINDOW_NONE) return active[0];
    }
    auto focus = wait(x.c, xcb_get_input_focus_reply, xcb_get_input_focus(x.c));
    if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
        focus->focus == x.root) {
        return std::nullopt;
    }
    return x.top_level_of(focus->focus);
}

std::uint32_t WindowQuery::dpi() const {
    if (!connection_) return 0;
    auto resources = connection_->text(connection_->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING);
    return resources ? xft_dpi_of(*resources) : 0;
}

std::optional<ScreenPoint> WindowQuery::cursor_position() const {
    if (!connection_) return std::nullopt;
    auto pointer = wait(connection_->c, xcb_query_pointer_reply, xcb_query_pointer(connection_->c, connection_->root));
    if (!pointer || !pointer->same_screen) return std::nullopt;
    return ScreenPoint{pointer->root_x, pointer->root_y};
}

std::uint32_t xft_dpi_of(std::string_view resources) {
    constexpr std::string_view key = "Xft.dpi:";
    std::size_t at = 0;
    while (at < resources.size()) {
        std::size_t end = std::min(resources.find('\n', at), resources.size());
        std::string_view line = resources.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, key.size()) != key) continue;
        std::string_view value = line.substr(key.size());
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!value.empty() && blank(value.front())) value.remove_prefix(1);
        while (!value.empty() && blank(value.back())) value.remove_suffix(1);
        double dpi = 0;
        auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), dpi);
        if (error != std::errc() || stop != value.data() + value.size() || !(dpi >= 0.5) || dpi > 1e6) return 0;
        return static_cast<std::uint32_t>(std::lround(dpi));
    }
    return 0;
}

}  // namespace quellix::platform
