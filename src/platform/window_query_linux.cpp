#include <fcntl.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/window_query.h"

namespace quellix::platform {
namespace {

// WM_STATE's state field for a minimised window (ICCCM).
constexpr std::uint32_t kIconicState = 3;
// Property reads stop at this many 32-bit units; enough for any client list or resource text we need.
constexpr std::uint32_t kPropertyUnits = 1 << 16;
// How deep below a child of the root its client window is looked for; window managers nest it one or two
// levels down.
constexpr int kClientSearchDepth = 4;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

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

    // A wait for a reply to a request sent after the last wait goes to the server and back; the replies
    // to requests that the last wait flushed are already on their way.
    mutable std::uint32_t last_sent = 0;
    mutable std::uint32_t flushed = 0;
    mutable std::uint64_t round_trips = 0;
    mutable std::uint64_t requests = 0;

    // Whether the root's events tell of changes of the top-level windows (`WindowQuery::take_top_level_change`):
    // not asked yet, selected, or not to be had; and whether one came since the last question.
    enum class Watch { unasked, selected, blind };
    mutable Watch watch = Watch::unasked;
    mutable bool top_level_changed = false;
    // Children of the root that a round trip found unmapped while the root's events were selected: they
    // stay hidden until an event about them comes (`WindowQuery::shown`).
    mutable std::vector<xcb_window_t> known_hidden;

    // What the last look found, to ask along the next time (see `WindowQuery::look`).
    mutable xcb_window_t last_check = XCB_WINDOW_NONE;
    mutable std::vector<xcb_window_t> last_focus_chain;
    mutable xcb_window_t last_foreground = XCB_WINDOW_NONE;
    // The child of the root that was under the pointer and the client window found in it.
    mutable xcb_window_t last_pointer_frame = XCB_WINDOW_NONE;
    mutable xcb_window_t last_pointer_client = XCB_WINDOW_NONE;

    template <class Cookie>
    Cookie sent(Cookie cookie) const {
        last_sent = cookie.sequence;
        ++requests;
        return cookie;
    }

    // Waits for a reply; an X error (a window that is gone, an extension that is missing) is just no reply.
    template <class T, class Cookie>
    Reply<T> wait(T* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) const {
        if (static_cast<std::int32_t>(cookie.sequence - flushed) > 0) {
            ++round_trips;
            flushed = last_sent;
        }
        xcb_generic_error_t* error = nullptr;
        Reply<T> reply(get(c, cookie, &error));
        std::free(error);
        return reply;
    }

    ~Connection() {
        if (c) xcb_disconnect(c);
    }

    xcb_atom_t atom(AtomName name) const { return atoms[name]; }

    // Whether a root event may change the set of top-level windows: a child of the root made, destroyed,
    // mapped, unmapped or reparented, or a client list of the window manager changed. Moves, restacks and
    // other properties (the active window, the resources) do not.
    bool changes_top_level(const xcb_generic_event_t& event) const {
        switch (event.response_type & 0x7f) {
            case XCB_CREATE_NOTIFY:
            case XCB_DESTROY_NOTIFY:
            case XCB_MAP_NOTIFY:
            case XCB_UNMAP_NOTIFY:
            case XCB_REPARENT_NOTIFY: return true;
            case XCB_PROPERTY_NOTIFY: {
                const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
                return property.window == root && property.atom != XCB_ATOM_NONE &&
                       (property.atom == atom(kNetClientList) || property.atom == atom(kNetClientListStacking));
            }
            default: return false;
        }
    }

    // Takes every event that has come, without waiting: the queued ones and what the socket holds.
    void take_events() const {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if (changes_top_level(*event)) {
                top_level_changed = true;
                forget_hidden(*event);
            }
            std::free(event);
        }
    }

    // A child of the root mapped, unmapped, destroyed or moved elsewhere is asked again.
    void forget_hidden(const xcb_generic_event_t& event) const {
        xcb_window_t window = XCB_WINDOW_NONE;
        switch (event.response_type & 0x7f) {
            case XCB_MAP_NOTIFY: window = reinterpret_cast<const xcb_map_notify_event_t&>(event).window; break;
            case XCB_UNMAP_NOTIFY: window = reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window; break;
            case XCB_DESTROY_NOTIFY: window = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window; break;
            case XCB_REPARENT_NOTIFY:
                window = reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window;
                break;
            default: return;
        }
        std::erase(known_hidden, window);
    }

    // Whether the root's events are selected and every one of them has been seen.
    bool watching() const { return watch == Watch::selected && !xcb_connection_has_error(c); }

    // Requests are sent first and their replies taken later, so that the questions about one window
    // share a round trip. Every request sent is taken, or its reply would stay queued.
    struct PropertyRequest {
        bool sent = false;
        xcb_get_property_cookie_t cookie{};
    };

    PropertyRequest ask(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
        if (name == XCB_ATOM_NONE) return {};
        return {true, sent(xcb_get_property(c, 0, window, name, type, 0, kPropertyUnits))};
    }

    Reply<xcb_get_property_reply_t> take(const PropertyRequest& request) const {
        if (!request.sent) return nullptr;
        auto reply = wait(xcb_get_property_reply, request.cookie);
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

    // The root's check window, and that window's own answer for the check window the last look found.
    struct WmCheckRequest {
        PropertyRequest on_root;
        xcb_window_t guess = XCB_WINDOW_NONE;
        PropertyRequest self;
    };

    WmCheckRequest ask_wm_check() const {
        WmCheckRequest request{ask(root, atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW), last_check, {}};
        if (request.guess != XCB_WINDOW_NONE) {
            request.self = ask(request.guess, atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW);
        }
        return request;
    }

    // EWMH: the root names the manager's check window, and that window names itself, so a list left
    // behind by a manager that has ended is not taken for a live one.
    bool window_manager_present(const WmCheckRequest& request) const {
        auto check = cardinals_of(take(request.on_root));
        auto guessed = cardinals_of(take(request.self));
        last_check = check.empty() ? xcb_window_t{XCB_WINDOW_NONE} : check[0];
        if (last_check == XCB_WINDOW_NONE) return false;
        auto self = last_check == request.guess ? std::move(guessed)
                                                : cardinals(last_check, atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW);
        return !self.empty() && self[0] == last_check;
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
            request.xres = sent(xcb_res_query_client_ids(c, 1, &spec));
        }
        request.claimed = ask(window, atom(kNetWmPid), XCB_ATOM_CARDINAL);
        return request;
    }

    std::optional<std::uint32_t> take_pid(const PidRequest& request) const {
        std::optional<std::uint32_t> found;
        if (request.xres_sent) {
            if (auto reply = wait(xcb_res_query_client_ids_reply, request.xres)) {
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

    // One step up from the focus: the window's place in the tree, and whether it is a client window
    // (ICCCM: a window manager marks each client it manages with WM_STATE).
    struct StepRequest {
        xcb_window_t window = XCB_WINDOW_NONE;
        xcb_query_tree_cookie_t tree{};
        PropertyRequest state;
    };
    struct Step {
        xcb_window_t window = XCB_WINDOW_NONE;
        Reply<xcb_query_tree_reply_t> tree;
        bool client = false;
    };

    StepRequest ask_step(xcb_window_t window) const {
        return {window, sent(xcb_query_tree(c, window)), ask(window, atom(kWmState), atom(kWmState))};
    }

    Step take_step(const StepRequest& request) const {
        auto tree = wait(xcb_query_tree_reply, request.tree);
        bool client = take(request.state) != nullptr;
        return {request.window, std::move(tree), client};
    }

    struct ForegroundRequest {
        WmCheckRequest check;
        PropertyRequest active;
        xcb_get_input_focus_cookie_t focus{};
        xcb_query_pointer_cookie_t pointer{};
        // The way up from the focus that the last look took, and the client last found under the pointer.
        std::vector<StepRequest> steps;
        std::optional<StepRequest> pointer_client;
    };
    struct Foreground {
        std::optional<xcb_window_t> window;
        std::optional<ScreenPoint> cursor;
    };

    ForegroundRequest ask_foreground() const {
        ForegroundRequest request{ask_wm_check(),
                                  ask(root, atom(kNetActiveWindow), XCB_ATOM_WINDOW),
                                  sent(xcb_get_input_focus(c)),
                                  sent(xcb_query_pointer(c, root)),
                                  {},
                                  {}};
        for (xcb_window_t window : last_focus_chain) request.steps.push_back(ask_step(window));
        if (last_pointer_client != XCB_WINDOW_NONE) request.pointer_client = ask_step(last_pointer_client);
        return request;
    }

    Foreground take_foreground(const ForegroundRequest& request) const {
        auto active = cardinals_of(take(request.active));
        auto focus = wait(xcb_get_input_focus_reply, request.focus);
        auto pointer = wait(xcb_query_pointer_reply, request.pointer);
        std::vector<Step> steps;
        for (const auto& step : request.steps) steps.push_back(take_step(step));
        std::optional<Step> pointer_client;
        if (request.pointer_client) pointer_client = take_step(*request.pointer_client);
        Foreground found;
        if (pointer && pointer->same_screen) found.cursor = ScreenPoint{pointer->root_x, pointer->root_y};
        if (window_manager_present(request.check) && !active.empty() && active[0] != XCB_WINDOW_NONE) {
            last_focus_chain.clear();
            found.window = active[0];
            return found;
        }
        // With the focus on the root or following the pointer (a window manager whose focus follows the mouse
        // sets PointerRoot), keys go to the window under the pointer: that one is in front.
        if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
            focus->focus == root) {
            last_focus_chain.clear();
            found.window = under_pointer(pointer.get(), pointer_client);
            return found;
        }
        found.window = top_level_of(focus->focus, steps);
        return found;
    }

    // The client window in the child of the root under the pointer; the one found last time while it is
    // still there, as the pointer mostly rests in one window.
    std::optional<xcb_window_t> under_pointer(const xcb_query_pointer_reply_t* pointer,
                                              const std::optional<Step>& known) const {
        if (pointer == nullptr || !pointer->same_screen || pointer->child == XCB_WINDOW_NONE) {
            last_pointer_frame = last_pointer_client = XCB_WINDOW_NONE;
            return std::nullopt;
        }
        const xcb_window_t frame = pointer->child;
        if (frame == last_pointer_frame && known && known->tree && (known->client || known->window == frame)) {
            return last_pointer_client;
        }
        last_pointer_frame = frame;
        last_pointer_client = client_windows({frame}).front();
        return last_pointer_client;
    }

    // Up the tree to the top-level window that holds `window`: the first client window on the way (a
    // reparenting window manager's frame around it is the manager's, not the program's), else the child of
    // the root. `known` holds answers already taken for the windows on the way.
    std::optional<xcb_window_t> top_level_of(xcb_window_t window, std::vector<Step>& known) const {
        std::vector<xcb_window_t> chain;
        for (int depth = 0; depth < 64; ++depth) {
            chain.push_back(window);
            Step step;
            auto at = static_cast<std::size_t>(depth);
            if (at < known.size() && known[at].window == window) {
                step = std::move(known[at]);
            } else {
                step = take_step(ask_step(window));
            }
            if (!step.tree) break;
            if (step.client || step.tree->parent == root || step.tree->parent == XCB_WINDOW_NONE) {
                last_focus_chain = std::move(chain);
                return window;
            }
            window = step.tree->parent;
        }
        last_focus_chain.clear();
        return std::nullopt;
    }

    // For each child of the root, the window that stands for it: the first window that carries WM_STATE
    // at the shallowest depth below it, itself included (a reparenting window manager's frame holds its
    // client there, as XmuClientWindow finds it), else the child itself. One round trip per depth.
    std::vector<WindowId> client_windows(const std::vector<xcb_window_t>& frames) const {
        std::vector<WindowId> found(frames.begin(), frames.end());
        std::vector<std::vector<xcb_window_t>> level;
        for (xcb_window_t frame : frames) level.push_back({frame});
        for (int depth = 0; depth < kClientSearchDepth; ++depth) {
            std::vector<std::vector<StepRequest>> asked(frames.size());
            for (std::size_t i = 0; i < frames.size(); ++i) {
                for (xcb_window_t window : level[i]) asked[i].push_back(ask_step(window));
            }
            bool searching = false;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                std::vector<xcb_window_t> below;
                bool done = false;
                for (const auto& request : asked[i]) {
                    Step step = take_step(request);
                    if (done || !step.tree) continue;
                    if (step.client) {
                        found[i] = step.window;
                        done = true;
                        continue;
                    }
                    const xcb_window_t* children = xcb_query_tree_children(step.tree.get());
                    below.insert(below.end(), children, children + xcb_query_tree_children_length(step.tree.get()));
                }
                level[i] = done ? std::vector<xcb_window_t>() : std::move(below);
                searching = searching || !level[i].empty();
            }
            if (!searching) break;
        }
        return found;
    }

    struct InspectRequest {
        xcb_get_window_attributes_cookie_t attributes{};
        xcb_get_geometry_cookie_t geometry{};
        xcb_translate_coordinates_cookie_t corner{};
        MinimisedRequest minimised;
        PidRequest pid;
        PropertyRequest net_name, legacy_name, classes;
    };

    InspectRequest ask_inspect(xcb_window_t window, WindowNames names) const {
        InspectRequest request;
        request.attributes = sent(xcb_get_window_attributes(c, window));
        request.geometry = sent(xcb_get_geometry(c, window));
        request.corner = sent(xcb_translate_coordinates(c, window, root, 0, 0));
        request.minimised = ask_minimised(window);
        request.pid = ask_pid(window);
        if (names == WindowNames::read) {
            request.net_name = ask(window, atom(kNetWmName), atom(kUtf8String));
            request.legacy_name = ask(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
            request.classes = ask(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        }
        return request;
    }

    std::optional<WindowInfo> take_inspect(xcb_window_t window, const InspectRequest& request) const {
        auto attributes = wait(xcb_get_window_attributes_reply, request.attributes);
        auto geometry = wait(xcb_get_geometry_reply, request.geometry);
        auto corner = wait(xcb_translate_coordinates_reply, request.corner);
        bool is_minimised = take_minimised(request.minimised);
        auto owner = take_pid(request.pid);
        auto title = text_of(take(request.net_name));
        auto legacy_title = text_of(take(request.legacy_name));
        auto class_hint = text_of(take(request.classes));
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

    PropertyRequest ask_dpi() const { return ask(root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING); }

    std::uint32_t take_dpi(const PropertyRequest& request) const {
        auto resources = text_of(take(request));
        return resources ? xft_dpi_of(*resources) : 0;
    }

    std::optional<ScreenPoint> take_pointer(xcb_query_pointer_cookie_t cookie) const {
        auto pointer = wait(xcb_query_pointer_reply, cookie);
        if (!pointer || !pointer->same_screen) return std::nullopt;
        return ScreenPoint{pointer->root_x, pointer->root_y};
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
        cookies[i] = connection->sent(
            xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]));
    }
    for (int i = 0; i < kAtomCount; ++i) {
        if (auto reply = connection->wait(xcb_intern_atom_reply, cookies[i])) connection->atoms[i] = reply->atom;
    }
    // Client ids need version 1.2 of the extension.
    const auto* extension = xcb_get_extension_data(c, &xcb_res_id);
    if (extension && extension->present) {
        auto version = connection->wait(xcb_res_query_version_reply, connection->sent(xcb_res_query_version(c, 1, 2)));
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
    std::vector<xcb_window_t> frames;
    auto tree = x.wait(xcb_query_tree_reply, x.sent(xcb_query_tree(x.c, x.root)));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) cookies.push_back(x.sent(xcb_get_window_attributes(x.c, children[i])));
    // The children come bottom to top.
    for (int i = count - 1; i >= 0; --i) {
        auto attributes = x.wait(xcb_get_window_attributes_reply, cookies[static_cast<std::size_t>(i)]);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) frames.push_back(children[i]);
    }
    return x.client_windows(frames);
}

std::optional<WindowInfo> WindowQuery::inspect(WindowId window, WindowNames names) const {
    if (!connection_ || window == XCB_WINDOW_NONE) return std::nullopt;
    return connection_->take_inspect(window, connection_->ask_inspect(window, names));
}

std::optional<std::uint32_t> WindowQuery::window_pid(WindowId window) const {
    if (!connection_ || window == XCB_WINDOW_NONE) return std::nullopt;
    return connection_->take_pid(connection_->ask_pid(window));
}

std::vector<bool> WindowQuery::shown(const std::vector<WindowId>& windows) const {
    std::vector<bool> answers(windows.size(), false);
    if (!connection_) return answers;
    const Connection& x = *connection_;
    // A window known hidden is not asked: any map of a child of the root would have come as an event. A
    // shown one is always asked, as its unmap may be on the way (a hide made on another connection).
    if (x.watch == Connection::Watch::selected) x.take_events();
    const bool watching = x.watching();
    struct Asked {
        std::size_t at;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_query_tree_cookie_t tree;
    };
    std::vector<Asked> asked;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (watching && std::ranges::find(x.known_hidden, windows[i]) != x.known_hidden.end()) continue;
        asked.push_back({i, x.sent(xcb_get_window_attributes(x.c, windows[i])),
                         watching ? x.sent(xcb_query_tree(x.c, windows[i])) : xcb_query_tree_cookie_t{}});
    }
    for (const Asked& a : asked) {
        auto attributes = x.wait(xcb_get_window_attributes_reply, a.attributes);
        answers[a.at] = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (!watching) continue;
        auto tree = x.wait(xcb_query_tree_reply, a.tree);
        // Only the root's children: a map further down sends the root no event.
        if (attributes && !answers[a.at] && tree && tree->parent == x.root) x.known_hidden.push_back(windows[a.at]);
    }
    return answers;
}

bool WindowQuery::take_top_level_change() const {
    if (!connection_) return true;
    const Connection& x = *connection_;
    if (x.watch == Connection::Watch::unasked) {
        // Other clients' masks on the root are their own: this adds ours beside a window manager's.
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        auto cookie = x.sent(xcb_change_window_attributes_checked(x.c, x.root, XCB_CW_EVENT_MASK, &mask));
        ++x.round_trips;
        x.flushed = x.last_sent;
        xcb_generic_error_t* refused = xcb_request_check(x.c, cookie);
        x.watch = refused == nullptr ? Connection::Watch::selected : Connection::Watch::blind;
        std::free(refused);
        // What changed before the events were selected is not known.
        return true;
    }
    if (x.watch == Connection::Watch::blind || xcb_connection_has_error(x.c)) return true;
    x.take_events();
    // A connection that failed while its events were read may have lost some.
    if (xcb_connection_has_error(x.c)) return true;
    return std::exchange(x.top_level_changed, false);
}

int WindowQuery::news_fd() const {
    if (!connection_ || !connection_->watching()) return -1;
    return xcb_get_file_descriptor(connection_->c);
}

bool WindowQuery::top_level_change_pending() const {
    if (!connection_ || !connection_->watching()) return true;
    const Connection& x = *connection_;
    x.take_events();
    return !x.watching() || x.top_level_changed;
}

std::optional<WindowId> WindowQuery::foreground_window() const {
    if (!connection_) return std::nullopt;
    return connection_->take_foreground(connection_->ask_foreground()).window;
}

std::uint32_t WindowQuery::dpi() const {
    if (!connection_) return 0;
    return connection_->take_dpi(connection_->ask_dpi());
}

std::optional<ScreenPoint> WindowQuery::cursor_position() const {
    if (!connection_) return std::nullopt;
    return connection_->take_pointer(connection_->sent(xcb_query_pointer(connection_->c, connection_->root)));
}

WindowLook WindowQuery::look(WindowId window, bool cursor) const {
    WindowLook answers;
    if (!connection_) return answers;
    const Connection& x = *connection_;
    // Everything goes out before the first reply is waited for.
    std::optional<Connection::InspectRequest> inspected;
    if (window != XCB_WINDOW_NONE) inspected = x.ask_inspect(window, WindowNames::skip);
    auto foreground = x.ask_foreground();
    // Mostly the same program keeps the foreground from one look to the next.
    const xcb_window_t guess = x.last_foreground;
    std::optional<Connection::PidRequest> guessed_pid;
    if (guess != XCB_WINDOW_NONE && guess != window) guessed_pid = x.ask_pid(guess);
    auto dpi = x.ask_dpi();

    if (inspected) answers.window = x.take_inspect(window, *inspected);
    // The foreground's question holds the pointer's.
    auto [front, pointer] = x.take_foreground(foreground);
    answers.foreground = front;
    std::optional<std::uint32_t> guessed_owner;
    if (guessed_pid) guessed_owner = x.take_pid(*guessed_pid);
    answers.dpi = x.take_dpi(dpi);
    if (cursor) answers.cursor = pointer;

    x.last_foreground = answers.foreground.value_or(XCB_WINDOW_NONE);
    if (answers.foreground && *answers.foreground != XCB_WINDOW_NONE) {
        if (answers.window && *answers.foreground == window) {
            answers.foreground_pid = answers.window->pid;
        } else if (guessed_pid && *answers.foreground == guess) {
            answers.foreground_pid = guessed_owner;
        } else {
            answers.foreground_pid = x.take_pid(x.ask_pid(*answers.foreground));
        }
    }
    return answers;
}

std::uint64_t WindowQuery::round_trips() const { return connection_ ? connection_->round_trips : 0; }

std::uint64_t WindowQuery::requests() const { return connection_ ? connection_->requests : 0; }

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
