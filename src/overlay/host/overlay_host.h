#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/managed_agent.h"
#include "overlay/protocol/fd_stream.h"
#include "overlay/protocol/messages.h"
#include "platform/std_streams.h"
#include "shell/app.h"
#include "support/clock.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"
#include "tts/speech_control.h"

// The overlay host's shared state and its link to the parent: the protocol thread that applies the
// parent's commands and, as the limit of its waits for them, ends the host when the parent falls silent
// (the watchdog); the writer of host events, and what the page commands share with them.
namespace quellix::overlay::host {

inline constexpr int kHostExitCommandFailed = 21;
inline constexpr int kHostExitBadFrame = 22;
inline constexpr int kHostExitParentSilent = 23;
inline constexpr int kHostExitSurfaceFailed = 24;
inline constexpr int kHostExitNoNativeWindow = 25;

inline constexpr std::chrono::seconds kParentSilenceLimit{15};
// The watchdog's look at the silence: one that comes this much later than it was due finds this process
// paused, and waits one check interval for what the parent wrote meanwhile before it judges.
inline constexpr std::chrono::seconds kParentCheckInterval{2};
inline constexpr std::chrono::seconds kWatchdogPauseTolerance{1};
inline constexpr std::size_t kMinLocalApiTokenBytes = 32;

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kContentWindowMissing = "Overlay content window is not available";
inline constexpr std::string_view kControlsWindowMissing = "Overlay controls window is not available";
inline constexpr std::string_view kProtocolVersionMismatch = "overlay_protocol_version_mismatch";
inline constexpr std::string_view kCredentialsInvalid = "overlay_connection_credentials_invalid";
inline constexpr std::string_view kAlreadyInitialized = "overlay_connection_already_initialized";
inline constexpr std::string_view kInvalidParentFrame = "invalid_parent_frame:";

inline constexpr std::string_view kPanelStateEvent = "overlay:panel-state";
inline constexpr std::string_view kPlaybackStateEvent = "overlay:playback-state";

inline constexpr std::string_view kProtocolThread = "quellix-overlay-host-protocol";

// What the content page reports: the user's overlay switch, the sign-in and a match with live game state.
struct RuntimeActivationState {
    bool user_enabled = false;
    bool authenticated = false;
    bool gsi_match_active = false;
    bool operator==(const RuntimeActivationState&) const = default;
};

// The advice stack's rectangle in physical pixels, relative to the content window; zero while not visible.
struct AdviceBounds {
    bool visible = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const AdviceBounds&) const = default;
};

struct OverlayPlaybackState {
    bool lifecycle_blocked = true;
    bool panel_blocked = false;
    bool voice_blocked = false;
    bool operator==(const OverlayPlaybackState&) const = default;
};

// What the pages, the parent and the surface loop share, behind `OverlayHostState::status`.
struct OverlayHostStatus {
    std::uint64_t activation_generation = 0;
    std::uint64_t visible_generation = 0;
    std::optional<Clock::Instant> content_heartbeat;
    std::optional<Clock::Instant> controls_heartbeat;
    bool content_loaded = false;
    bool controls_loaded = false;
    bool content_ready = false;
    bool controls_ready = false;
    RuntimeActivationState runtime;
    AdviceBounds advice_bounds;
    bool ready_reported = false;
    bool activation_active = false;
    bool overlay_visible = false;
    bool panel_collapsed = false;
    bool voice_blocked = false;
    bool advice_hovered = false;
};

// Starts `body` on a thread of its own; the error is the system's text. The host's threads are detached at
// once (`start_detached_thread`); a test hands in a starter that keeps them joinable.
using ThreadStarter = std::function<Result<void>(std::function<void()> body)>;
Result<void> start_detached_thread(std::function<void()> body);

// The host's one shared state, registered as managed state. Locks are never held two at a time, and
// `status` is never held while an event is written or emitted.
class OverlayHostState {
public:
    // `clock` must outlive the state; `parent` carries the protocol (the process's standard input and
    // output, moved aside at start). `last_parent_contact` starts now.
    OverlayHostState(Clock& clock, std::shared_ptr<tts::SpeechState> speech, platform::StandardStreams parent,
                     ThreadStarter start_thread = start_detached_thread);
    OverlayHostState(const OverlayHostState&) = delete;
    OverlayHostState& operator=(const OverlayHostState&) = delete;

    Clock& clock;
    // The speech generation and block flags that the playback state drives.
    const std::shared_ptr<tts::SpeechState> speech;

    Guarded<OverlayHostStatus> status;
    // Woken after the changes the surface loop waits for.
    std::condition_variable status_changed;
    // Every host event is written under this lock, so frames never interleave.
    Guarded<protocol::FdSink> events;
    Guarded<std::optional<agent::AgentConnection>> connection;
    // Woken when `connection` is set and at shutdown.
    std::condition_variable connection_changed;
    Guarded<Clock::Instant> last_parent_contact;
    std::atomic<bool> shutdown{false};
    // Set, under the `events` lock, when the host asks to end for a reason of its own (every exit but the
    // parent's shutdown): from then on nothing is written to the parent, and the surface loop ends.
    std::atomic<bool> exit_requested{false};

    const platform::UniqueFd commands_fd;
    const ThreadStarter start_thread;

private:
    const platform::UniqueFd events_fd_;
};

// Wakes the waiters for the status when it goes, if the change it stands for asked so.
class StatusWake {
public:
    explicit StatusWake(std::condition_variable* changed) : changed_(changed) {}
    StatusWake(StatusWake&& other) noexcept : changed_(std::exchange(other.changed_, nullptr)) {}
    StatusWake& operator=(StatusWake&&) = delete;
    ~StatusWake() {
        if (changed_) changed_->notify_all();
    }

private:
    std::condition_variable* changed_;
};

// The one way to change the status: `change(OverlayHostStatus&)` runs under its lock and answers whether it
// changed what the surface loop waits for. They are woken when the answer goes: at once
// when it is dropped, or, kept by a caller that tells the parent or the pages first, after that, on every
// way out.
template <class F>
Result<StatusWake> update_status(OverlayHostState& state, F&& change) {
    auto locked = state.status.lock(kPoisonedLock);
    if (!locked) return std::move(locked).take_error();
    return StatusWake(change(*locked.value()) ? &state.status_changed : nullptr);
}
// Wakes those waiters after a flag of the state changed outside the status (`shutdown`, `exit_requested`),
// through the lock, so that a waiter between its look at the flag and its wait is not missed; also with
// a broken lock.
void wake_status_waiters(OverlayHostState& state);

// allowed = userEnabled and authenticated and gsiMatchActive.
bool activation_allowed(const RuntimeActivationState& runtime);
OverlayPlaybackState playback_state(const OverlayHostStatus& status);
// The page payloads, keys in their order.
Json panel_state_json(bool collapsed);
Json playback_state_json(const OverlayPlaybackState& state);

// The surface a window shows: `overlay` the content, `overlay-control` the controls; none for another.
std::optional<protocol::OverlaySurface> surface_of_window(std::string_view label);

// The parent's credentials, when they are "http://127.0.0.1:" and a port (an optional "+", decimal digits, 1 to
// 65535) and nothing else, and a token of at least 32 bytes; the endpoint as every page gets it: the port in
// plain decimal.
std::optional<agent::AgentConnection> checked_agent_connection(std::string_view endpoint,
                                                               std::string_view local_api_token);

// The setup step: both windows, `booted` with this process's id, then the protocol thread (which also
// watches for the parent's silence) and the surface loop.
Result<void> start_overlay_host(const shell::App& app);
Result<void> send_host_event(const shell::App& app, const protocol::HostEvent& event);
// As `send_host_event`, but only while the host is neither shut down nor ending: the surface loop's reports,
// whose window work an ending main loop may have failed.
Result<void> send_running_host_event(const shell::App& app, const protocol::HostEvent& event);
// Writes `event` as the last thing the parent reads: once it is written, no other event follows it. The
// caller then ends the host (`end_host`).
Result<void> send_last_host_event(const shell::App& app, const protocol::HostEvent& event);
// Ends the host with `code` (an exit request; the caller is not blocked); from here on nothing more is
// written to the parent and the surface loop ends.
void end_host(const shell::App& app, int code);
// Both windows; a missing one or a refusal is ignored.
void hide_overlay_windows(const shell::App& app);
// The error a surface's page reports when it cannot run: "overlay_content_bootstrap_failed" or
// "overlay_controls_bootstrap_failed".
std::string bootstrap_failed_code(protocol::OverlaySurface surface);
// The web-process hook: the pages' process has ended, so the windows would keep showing their last picture
// (advice gone stale) with no page behind them. They are hidden at once and the host ends as after a page's
// failed start, so that the parent starts a new one without waiting for the heartbeats to age out.
void end_with_pages_process(const shell::App& app, const std::string& label, const shell::WebProcessEnd& end);
// The page-load hook: `surface_loaded` once per surface, then `report_host_ready`.
void mark_surface_page_loaded(const shell::App& app, const std::string& label, const shell::PageLoad& load);
// `ready`, once, after both surfaces have loaded and reported ready.
void report_host_ready(const shell::App& app);
Result<void> emit_panel_state(const shell::App& app, bool collapsed);
// Brings the speech block flags in line with the status and tells the content page.
Result<void> publish_playback_state(const shell::App& app);
Result<void> apply_parent_command(const shell::App& app, const protocol::ParentCommand& command);

}  // namespace quellix::overlay::host
