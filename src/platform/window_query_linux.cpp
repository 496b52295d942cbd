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
    // XCB_ATOM_NONE only when interning failed.
    xcb_atom_t atoms[kAtomCount] = {};
    bool xres = false;

    ~Connection() {
        if (c) xcb_disconnect(c);
    }

    xcb_atom_t atom(AtomName name) const { return atoms[name]; }

    // Requests are sent first and their replies taken later, so that the questions about one window
    // share a round trip. Every request sent is taken, or its reply would stay queued.
    struct PropertyRequest {
        bool sent = false;
        xcb_get_property_cookie_t cookie{};
    };

    PropertyRequest ask(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
        if (name == XCB_ATOM_NONE) return {};
        return {true, xcb_get_property(c, 0, window, name, type, 0, kPropertyUnits)};
    }

    Reply<xcb_get_property_reply_t> take(const PropertyRequest& request) const {
        if (!request.sent) return nullptr;
        auto reply = wait(c, xcb_get_property_reply, request.cookie);
        if (reply && reply->type == XCB_ATOM_NONE) return nullptr;
        return reply;
    }

    static std::vector<std::uint32_t> cardinals_of(const Reply<xcb_get_property_reply_t>& reply) {
        if (!reply || reply->format != 32) return {};
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
    }

    static std::optional<std::string> text_of(const Reply<xcb_get_property_reply_t>& reply) {
        if (!reply || reply->format != 8) return std::nullopt;
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }

    std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
        return cardinals_of(take(ask(window, name, type)));
    }

    std::optional<std::string> text(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
        return text_of(take(ask(window, name, type)));
    }

    PropertyRequest ask_wm_check() const { return ask(root, atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW); }

    // EWMH: the root names the manager's check window, and that window names itself, so a list left
    // behind by a manager that has ended is not taken for a live one.
    bool window_manager_present(const PropertyRequest& root_check) const {
        auto check = cardinals_of(take(root_check));
        if (check.empty() || check[0] == XCB_WINDOW_NONE) return false;
        auto self = cardinals(check[0], atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW);
        return !self.empty() && self[0] == check[0];
    }

    struct PidRequest {
        bool xres_sent = false;
        xcb_res_query_client_ids_cookie_t xres{};
        PropertyRequest claimed;
    };

    PidRequest ask_pid(xcb_window_t window) const {
        PidRequest request;
        if (xres) {
            xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            request.xres_sent = true;
            request.xres = xcb_res_query_client_ids(c, 1, &spec);
        }
        request.claimed = ask(window, atom(kNetWmPid), XCB_ATOM_CARDINAL);
        return request;
    }

    std::optional<std::uint32_t> take_pid(const PidRequest& request) const {
        std::optional<std::uint32_t> found;
        if (request.xres_sent) {
            if (auto reply = wait(c, xcb_res_query_client_ids_reply, request.xres)) {
                for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem && !found;
                     xcb_res_client_id_value_next(&it)) {
                    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
                    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
                    std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
                    if (pid != 0) found = pid;
                }
            }
        }
        // A client on another machine, or a server without the extension: what the client says of itself.
        auto claimed = cardinals_of(take(request.claimed));
        if (!found && !claimed.empty() && claimed[0] != 0) found = claimed[0];
        return found;
    }

    struct MinimisedRequest {
        PropertyRequest wm_state;
        PropertyRequest net_state;
    };

    MinimisedRequest ask_minimised(xcb_window_t window) const {
        MinimisedRequest request{ask(window, atom(kWmState), atom(kWmState)), {}};
        if (atom(kNetWmStateHidden) != XCB_ATOM_NONE) request.net_state = ask(window, atom(kNetWmState), XCB_ATOM_ATOM);
        return request;
    }

    bool take_minimised(const MinimisedRequest& request) const {
        auto state = cardinals_of(take(request.wm_state));
        auto net_state = cardinals_of(take(request.net_state));
        if (!state.empty() && state[0] == kIconicState) return true;
        return std::find(net_state.begin(), net_state.end(), atom(kNetWmStateHidden)) != net_state.end();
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
        // Made when the server does not know them yet: a connection lives long, and a window manager or the
        // game that brings a name later must still be understood.
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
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
    auto check = x.ask_wm_check();
    auto stacking = x.ask(x.root, x.atom(kNetClientListStacking), XCB_ATOM_WINDOW);
    auto clients = x.ask(x.root, x.atom(kNetClientList), XCB_ATOM_WINDOW);
    auto stacking_list = Connection::cardinals_of(x.take(stacking));
    auto client_list = Connection::cardinals_of(x.take(clients));
    if (x.window_manager_present(check)) {
        // Listed bottom to top.
        if (!stacking_list.empty()) {
            std::reverse(stacking_list.begin(), stacking_list.end());
            return stacking_list;
        }
        if (!client_list.empty()) return client_list;
    }
    std::vector<WindowId> windows;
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

std::optional<WindowInfo> WindowQuery::inspect(WindowId window, WindowNames names) const {
    if (!connection_ || window == XCB_WINDOW_NONE) return std::nullopt;
    const Connection& x = *connection_;
    auto attributes_cookie = xcb_get_window_attributes(x.c, window);
    auto geometry_cookie = xcb_get_geometry(x.c, window);
    auto corner_cookie = xcb_translate_coordinates(x.c, window, x.root, 0, 0);
    auto minimised = x.ask_minimised(window);
    auto pid = x.ask_pid(window);
    Connection::PropertyRequest net_name, legacy_name, classes;
    if (names == WindowNames::read) {
        net_name = x.ask(window, x.atom(kNetWmName), x.atom(kUtf8String));
        legacy_name = x.ask(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        classes = x.ask(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    }
    auto attributes = wait(x.c, xcb_get_window_attributes_reply, attributes_cookie);
    auto geometry = wait(x.c, xcb_get_geometry_reply, geometry_cookie);
    auto corner = wait(x.c, xcb_translate_coordinates_reply, corner_cookie);
    bool is_minimised = x.take_minimised(minimised);
    auto owner = x.take_pid(pid);
    auto title = Connection::text_of(x.take(net_name));
    auto legacy_title = Connection::text_of(x.take(legacy_name));
    auto class_hint = Connection::text_of(x.take(classes));
    if (!attributes || !geometry || !corner) return std::nullopt;

    WindowInfo info;
    info.id = window;
    info.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    info.minimised = is_minimised;
    info.x = corner->dst_x;
    info.y = corner->dst_y;
    info.width = geometry->width;
    info.height = geometry->height;
    info.pid = owner;
    if (title) {
        info.title = std::move(*title);
    } else if (legacy_title) {
        info.title = latin1_to_utf8(*legacy_title);
    }
    // "instance\0class\0"
    if (class_hint) {
        auto split = class_hint->find('\0');
        if (split != std::string::npos) {
            std::string rest = class_hint->substr(split + 1);
            info.class_name = latin1_to_utf8(rest.substr(0, rest.find('\0')));
        }
    }
    return info;
}

std::optional<std::uint32_t> WindowQuery::window_pid(WindowId window) const {
    if (!connection_ || window == XCB_WINDOW_NONE) return std::nullopt;
    return connection_->take_pid(connection_->ask_pid(window));
}

std::vector<bool> WindowQuery::shown(const std::vector<WindowId>& windows) const {
    std::vector<bool> answers(windows.size(), false);
    if (!connection_) return answers;
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (WindowId window : windows) cookies.push_back(xcb_get_window_attributes(connection_->c, window));
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        auto attributes = wait(connection_->c, xcb_get_window_attributes_reply, cookies[i]);
        answers[i] = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }
    return answers;
}

std::optional<WindowId> WindowQuery::foreground_window() const {
    if (!connection_) return std::nullopt;
    const Connection& x = *connection_;
    auto check = x.ask_wm_check();
    auto active_request = x.ask(x.root, x.atom(kNetActiveWindow), XCB_ATOM_WINDOW);
    auto focus_cookie = xcb_get_input_focus(x.c);
    auto active = Connection::cardinals_of(x.take(active_request));
    auto focus = wait(x.c, xcb_get_input_focus_reply, focus_cookie);
    if (x.window_manager_present(check) && !active.empty() && active[0] != XCB_WINDOW_NONE) return active[0];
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
