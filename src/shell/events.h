#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shell/app_config.h"
#include "support/result.h"

namespace quellix::shell {

// Screen coordinates in pixels, as the window system counts them.
struct WindowPosition {
    int x = 0;
    int y = 0;
    bool operator==(const WindowPosition&) const = default;
};

struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};

// A window event. A close request can be prevented; the window then stays. `moved` carries the new
// top-left corner of the window on the screen, `resized` its new inner size.
class WindowEvent {
public:
    enum class Kind { close_requested, focused, unfocused, moved, resized, destroyed };

    explicit WindowEvent(Kind kind) : kind_(kind) {}
    static WindowEvent moved(WindowPosition position) {
        WindowEvent event(Kind::moved);
        event.position_ = position;
        return event;
    }
    static WindowEvent resized(WindowSize size) {
        WindowEvent event(Kind::resized);
        event.size_ = size;
        return event;
    }

    Kind kind() const { return kind_; }
    // Set on `moved` only.
    const std::optional<WindowPosition>& position() const { return position_; }
    // Set on `resized` only.
    const std::optional<WindowSize>& size() const { return size_; }
    void prevent_close() { prevented_ = true; }
    bool close_prevented() const { return prevented_; }

private:
    Kind kind_;
    std::optional<WindowPosition> position_;
    std::optional<WindowSize> size_;
    bool prevented_ = false;
};

struct PageLoad {
    enum class Kind { started, finished };
    Kind kind;
    std::string url;
};

// The process that ran a window's page has ended: the window keeps its last picture and answers nothing
// until its page is loaded again.
struct WebProcessEnd {
    enum class Reason { crashed, memory_limit, terminated };
    Reason reason = Reason::crashed;
};
std::string_view to_string(WebProcessEnd::Reason reason);

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { up, down };
    Kind kind = Kind::click;
    Button button = Button::left;
    ButtonState state = ButtonState::up;
};

struct MenuEvent {
    std::string id;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
    std::optional<Icon> icon;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    std::function<void(const MenuEvent&)> on_menu_event;
};

template <class T, class Variant>
inline constexpr bool is_alternative = false;
template <class T, class... Ts>
inline constexpr bool is_alternative<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

// One operation on a window, with its data; carried out on the event loop. Every operation takes the
// same road (`App::window_op` → `Backend::window_op`), so a new need is a new alternative here, not a
// new backend function.
class WindowOp {
public:
    struct Show {};  // and give it the focus when it can take it
    struct Hide {};
    struct Minimize {};
    struct Unminimize {};
    struct SetFocus {};
    struct StartDragging {};  // the window follows the pointer until the button is released
    struct Close {};          // the same request as the user's close, so the close hook decides
    struct ShowWithoutFocus {};
    // Top-left corner on the screen (of the frame, where a window manager draws one) and inner size;
    // both sides at least 1, as X has no empty windows.
    struct Place {
        int x = 0;
        int y = 0;
        int width = 1;
        int height = 1;
    };
    // Pointer input passes through to whatever lies below the window.
    struct ClickThrough {
        bool enabled = true;
    };
    // Stays above other windows; asking again raises it once more.
    struct KeepAbove {
        bool enabled = true;
    };
    // Where a transparent window's page draws, in window pixels. While nothing composites the screen, the
    // window is cut to these rectangles (X11: its bounding shape), so what lies below stays visible around
    // them instead of black; while the screen is composited the whole window is shown and its transparent
    // pixels are seen through. Switched as the screen's compositing comes and goes. None: the whole window.
    struct DrawnArea {
        struct Rect {
            int x = 0;
            int y = 0;
            int width = 0;
            int height = 0;
            bool operator==(const Rect&) const = default;
        };
        std::optional<std::vector<Rect>> rects;
    };
    // Loads the window's own page afresh (in a new web process when the last one has ended).
    struct Reload {};
    // Ends the window's web process and loads its page afresh in a new one, with every other page that
    // process held: what the old process had taken is given back whole. Reported as no web process end.
    struct NewWebProcess {};
    // Puts a plain native text in the window in place of its page, for good: for a page that cannot run.
    struct ShowNotice {
        std::string text;
    };
    using Value = std::variant<Show, Hide, Minimize, Unminimize, SetFocus, StartDragging, Close, ShowWithoutFocus,
                               Place, ClickThrough, KeepAbove, DrawnArea, Reload, NewWebProcess, ShowNotice>;

    template <class T>
    requires is_alternative<T, Value>
    constexpr WindowOp(T op) : value_(op) {}

    static const WindowOp show;
    static const WindowOp hide;
    static const WindowOp minimize;
    static const WindowOp unminimize;
    static const WindowOp set_focus;
    static const WindowOp start_dragging;
    static const WindowOp close;
    static const WindowOp show_without_focus;
    static const WindowOp reload;

    const Value& value() const { return value_; }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }
    // The operation's name without its data: "show", "place", "click_through", ...
    std::string_view name() const;

private:
    Value value_;
};

inline constexpr WindowOp WindowOp::show{Show{}};
inline constexpr WindowOp WindowOp::hide{Hide{}};
inline constexpr WindowOp WindowOp::minimize{Minimize{}};
inline constexpr WindowOp WindowOp::unminimize{Unminimize{}};
inline constexpr WindowOp WindowOp::set_focus{SetFocus{}};
inline constexpr WindowOp WindowOp::start_dragging{StartDragging{}};
inline constexpr WindowOp WindowOp::close{Close{}};
inline constexpr WindowOp WindowOp::show_without_focus{ShowWithoutFocus{}};
inline constexpr WindowOp WindowOp::reload{Reload{}};

// The name with the data, for records and messages: "show", "place 100,50 1600x900", "click_through on".
std::string to_string(const WindowOp& op);

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Calls the one of `handlers` that takes `op`'s alternative. Every alternative needs a handler, so a new
// operation does not compile until each backend carries it out.
template <class... F>
decltype(auto) visit(const WindowOp& op, F&&... handlers) {
    return std::visit(Overloaded<std::decay_t<F>...>{std::forward<F>(handlers)...}, op.value());
}

// Refuses an operation whose data no window system could carry out (a window smaller than 1x1), with
// the same text in every backend.
Result<void> check_window_op(const std::string& label, const WindowOp& op);

}  // namespace quellix::shell
