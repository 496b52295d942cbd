#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Questions about other programs' windows on the desktop: which top-level windows there are, who owns
// them, where they lie, which one has the focus. Linux: X11 through xcb, over a connection of its own
// (the toolkit's connection is never touched), window owners from the X-Resource extension with
// _NET_WM_PID as the fallback. A window can vanish at any moment: a query about one that is gone answers
// none, never an error.
namespace quellix::platform {

// X11: the window's XID.
using WindowId = std::uint32_t;

struct WindowInfo {
    WindowId id = 0;
    std::optional<std::uint32_t> pid;  // the owning process; none when the system names none
    std::string title;
    std::string class_name;  // X11: the class half of WM_CLASS
    bool visible = false;    // mapped and viewable
    bool minimised = false;  // X11: WM_STATE Iconic, or _NET_WM_STATE_HIDDEN
    // The client area without any frame, its corner in screen coordinates.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const WindowInfo&) const = default;
};

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// Whether `inspect` also reads a window's title and class, which cost a few more bytes on the wire.
enum class WindowNames { read, skip };

// What `look` answers: one window and the desktop around it, as a tracking pass needs them.
struct WindowLook {
    std::optional<WindowInfo> window;  // as `inspect` without names
    std::optional<WindowId> foreground;
    std::optional<std::uint32_t> foreground_pid;  // the owner of `foreground`, as `window_pid`
    std::uint32_t dpi = 0;
    std::optional<ScreenPoint> cursor;  // only when asked for
    bool operator==(const WindowLook&) const = default;
};

// The questions, as an interface: `WindowQuery` answers them from a display, tests from a script. One
// object is used by one thread at a time.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    virtual bool available() const = 0;
    // Empty while the display is there.
    virtual const std::string& unavailable_reason() const = 0;

    // The top-level windows, topmost first. X11 with a window manager: its _NET_CLIENT_LIST_STACKING
    // (else _NET_CLIENT_LIST); without those lists: the root window's viewable children, each as the client
    // window inside it (the one with WM_STATE, where a window manager has framed it).
    virtual std::vector<WindowId> top_level_windows() const = 0;
    virtual std::optional<WindowInfo> inspect(WindowId window, WindowNames names) const = 0;
    virtual std::optional<std::uint32_t> window_pid(WindowId window) const = 0;
    // The window with the keyboard focus, as a top-level window. X11: _NET_ACTIVE_WINDOW, else the
    // input focus followed up to the first window with WM_STATE (a framed client), else to the root's child.
    virtual std::optional<WindowId> foreground_window() const = 0;
    // The desktop's font DPI (X11: Xft.dpi in RESOURCE_MANAGER); 0 when none is set or it cannot be read.
    // X has no DPI of its own for each window.
    virtual std::uint32_t dpi() const = 0;
    virtual std::optional<ScreenPoint> cursor_position() const = 0;

    // Takes the news of the top-level windows: whether their set may have changed since the last time this
    // was asked (true the first time and whenever it cannot be told); the next call tells only of later
    // changes. Asks nothing of the system and never waits. This default cannot tell: always true.
    virtual bool take_top_level_change() const { return true; }

    // The descriptor that turns readable when the window system has news for this object, or -1 when it
    // tells none by itself. Polling it only looks: the next question takes what came. X11: the connection's
    // socket, once the root's events are selected.
    virtual int news_fd() const { return -1; }
    // Takes what has come without waiting and only looks: whether `take_top_level_change` has a change to
    // tell (true whenever it cannot be told), which it leaves for that call. Afterwards, anything new for this object
    // is first seen on `news_fd`.
    virtual bool top_level_change_pending() const { return true; }

    // For each window, whether it is shown (X11: viewable); false for one that is gone.
    virtual std::vector<bool> shown(const std::vector<WindowId>& windows) const {
        std::vector<bool> answers;
        for (WindowId id : windows) {
            auto info = inspect(id, WindowNames::skip);
            answers.push_back(info && info->visible);
        }
        return answers;
    }

    // `inspect` of `window` without names, the foreground window and its owner, the DPI and, with
    // `cursor`, the pointer. X11: the requests go out together and cost one round trip.
    virtual WindowLook look(WindowId window, bool cursor) const {
        WindowLook answers;
        answers.window = inspect(window, WindowNames::skip);
        answers.foreground = foreground_window();
        if (answers.foreground && *answers.foreground != 0) {
            // The window's owner was just read; it is not asked again.
            answers.foreground_pid =
                answers.window && *answers.foreground == window ? answers.window->pid : window_pid(*answers.foreground);
        }
        answers.dpi = dpi();
        if (cursor) answers.cursor = cursor_position();
        return answers;
    }

    std::optional<WindowInfo> inspect(WindowId window) const { return inspect(window, WindowNames::read); }
    // The top-level windows with their details, in the same order; windows gone meanwhile are left out.
    std::vector<WindowInfo> list_windows() const {
        std::vector<WindowInfo> found;
        for (WindowId id : top_level_windows()) {
            if (auto info = inspect(id)) found.push_back(std::move(*info));
        }
        return found;
    }
};

// One connection to a display. Without a display every query answers nothing (an empty list, none, 0)
// and `unavailable_reason` tells why; nothing fails harder than that.
class WindowQuery final : public WindowSystem {
public:
    // `display`: X11: a DISPLAY value. None or empty: no display.
    explicit WindowQuery(const std::optional<std::string>& display);
    WindowQuery(WindowQuery&& other) noexcept;
    WindowQuery& operator=(WindowQuery&& other) noexcept;
    ~WindowQuery() override;

    bool available() const override;
    const std::string& unavailable_reason() const override;
    std::vector<WindowId> top_level_windows() const override;
    using WindowSystem::inspect;
    // The requests for one window go out together and cost one round trip.
    std::optional<WindowInfo> inspect(WindowId window, WindowNames names) const override;
    std::optional<std::uint32_t> window_pid(WindowId window) const override;
    // Only the map state of each, all in one round trip. Once the root's events are selected (see
    // `take_top_level_change`), a child of the root found hidden costs nothing until an event about it
    // comes; one found shown is asked each time.
    std::vector<bool> shown(const std::vector<WindowId>& windows) const override;
    std::optional<WindowId> foreground_window() const override;
    std::uint32_t dpi() const override;
    std::optional<ScreenPoint> cursor_position() const override;
    // The first question selects, on the root window, the events that tell of a top-level window made,
    // destroyed, mapped, unmapped or reparented, and of a change of the window manager's client lists (one
    // round trip, once); later questions only take the events queued since. True without a display, when
    // the events could not be selected and once the connection has failed.
    bool take_top_level_change() const override;
    int news_fd() const override;
    bool top_level_change_pending() const override;
    // Guesses the answers that depend on others (the window manager's check window, the focus's
    // top-level window, the foreground's owner) from the previous look and asks them along, so a look
    // at a desktop that did not change costs one round trip.
    WindowLook look(WindowId window, bool cursor) const override;

    // Round trips made so far: waits for a reply that was not on its way yet. For tests and measurement.
    std::uint64_t round_trips() const;
    // Requests sent so far.
    std::uint64_t requests() const;

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
    std::string unavailable_;
};

// The DPI value of an X resource text (the RESOURCE_MANAGER property): the Xft.dpi line, rounded to a
// whole number; 0 without one or when it is not a positive number.
std::uint32_t xft_dpi_of(std::string_view resources);

}  // namespace quellix::platform
