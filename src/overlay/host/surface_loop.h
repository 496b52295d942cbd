#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dota/process_identity.h"
#include "overlay/host/desktop_news.h"
#include "overlay/host/overlay_host.h"
#include "overlay/tracking/overlay_windows.h"
#include "overlay/tracking/window_tracker.h"
#include "platform/window_query.h"
#include "shell/app.h"
#include "support/clock.h"

// The surface loop: the one part of the host that shows the overlay windows. Each pass reads the host's
// status, looks for the Dota window, tells the parent and the content page what changed, and then lays
// both windows over the Dota client area or hides them.
namespace quellix::overlay::host {

inline constexpr std::string_view kSurfaceLoopThread = "quellix-dota-window-monitor";
inline constexpr std::string_view kSurfaceLoopKernelName = "qlx-dota-mon";

inline constexpr std::chrono::seconds kPrepareLimit{5};
inline constexpr std::chrono::milliseconds kPrepareRetry{50};
inline constexpr std::chrono::seconds kHeartbeatLimit{30};
inline constexpr std::chrono::milliseconds kActivePassInterval{125};
inline constexpr std::chrono::seconds kIdlePassInterval{1};

inline constexpr std::string_view kMatchEndedEvent = "overlay:match-ended";
inline constexpr std::string_view kAdviceHoverEvent = "overlay:advice-hover-state";
inline constexpr std::string_view kNativeWindowUnavailable = "overlay_native_window_unavailable:";
inline constexpr std::string_view kPositionFailed = "overlay_position_failed";
inline constexpr std::string_view kHideFailed = "overlay_hide_failed";
inline constexpr std::string_view kHideUnconfirmed = "overlay_hide_unconfirmed";

// A heartbeat at most 30 s old at `now`.
bool heartbeat_fresh(const std::optional<Clock::Instant>& heartbeat, Clock::Instant now);
// Both pages loaded, ready and sending heartbeats, each at most 30 s old at `now`.
bool surfaces_healthy(const OverlayHostStatus& status, Clock::Instant now);

// What a pass read of the status, to tell when a wait should end early. The heartbeats count only as the
// health they give at the pass's instant: a beat of a page that is healthy already changes nothing a pass
// would do, one that makes the pages healthy again does.
struct WatchedStatus {
    std::uint64_t activation_generation = 0;
    bool activation_active = false;
    RuntimeActivationState runtime;
    AdviceBounds advice_bounds;
    bool healthy = false;
    bool content_loaded = false;
    bool controls_loaded = false;
    bool content_ready = false;
    bool controls_ready = false;
    bool ready_reported = false;
    bool operator==(const WatchedStatus&) const = default;
};

// One surface loop, steppable: `run` is preparation, passes with their waits, and the ending.
class SurfaceLoop {
public:
    // `windows`, `processes` and `clock` (the host state's) must outlive the loop; `app` holds the
    // `OverlayHostState`, looked up again at every pass.
    SurfaceLoop(shell::App app, std::string content_label, std::string controls_label, platform::WindowSystem& windows,
                const dota::DotaProcessSource& processes, Clock& clock);

    // Both windows prepared; false when that did not succeed within 5 s: the parent has been told and the
    // host asked to end with code 25.
    bool prepare();
    // One pass; the time to wait before the next one, or none when the loop ends.
    std::optional<Clock::Duration> pass();
    // Waits up to `interval` for a change of the status; false when the loop ends. After a pass that left
    // nothing to follow (see `resting_until`), the wait goes on past `interval` until the window system
    // has news, the status changes or the pages' health can first run out.
    bool wait(Clock::Duration interval);
    // The instant the last pass may rest until: set when the overlay is confirmed hidden, no activation is
    // on, the pages are healthy, no Dota process runs and the window system tells of new windows.
    std::optional<Clock::Instant> resting_until() const { return rest_until_; }
    // Hides both windows through the framework.
    void end();
    void run();

private:
    void send(const protocol::HostEvent& event);
    // Has the main loop listen for the window system's news; false when it cannot.
    bool listen_for_news(OverlayHostState& state);

    shell::App app_;
    platform::WindowSystem& windows_;
    Clock& clock_;
    DotaWindowTracker tracker_;
    OverlayWindow content_;
    OverlayWindow controls_;

    bool reported_healthy_ = false;
    bool reported_window_available_ = false;
    bool reported_match_active_ = false;
    std::optional<std::string> reported_error_code_;
    // What the last pass read, and when.
    WatchedStatus seen_;
    Clock::Instant seen_at_{};
    // The last pass confirmed both windows hidden and none has shown them since: the window system is then
    // asked before the main thread is.
    bool hidden_confirmed_ = false;
    // The overlay has shown since its pages last got a web process of their own.
    bool shown_since_new_web_process_ = false;
    std::optional<Clock::Instant> rest_until_;
    // Made at the first rest.
    std::unique_ptr<DesktopNews> news_;
};

// What the surface loop looks at, registered as managed state by the host mode (tests register a scripted
// desktop): the window system, opened on the loop's own thread, and the process table.
struct SurfaceDesktop {
    std::function<std::unique_ptr<platform::WindowSystem>()> open_windows;
    const dota::DotaProcessSource& processes;
};

// The X11 display named by `display` (a connection of the loop's own) and the process table of `processes`.
SurfaceDesktop native_surface_desktop(std::optional<std::string> display, const dota::DotaProcessSource& processes);

// The thread body, for the windows `content_label` and `controls_label`, over the registered
// `SurfaceDesktop`; it ends at once when the host has none.
void run_surface_loop(std::string content_label, std::string controls_label, shell::App app);

}  // namespace quellix::overlay::host
