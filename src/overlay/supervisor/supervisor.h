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

#include "agent/config.h"
#include "overlay/protocol/messages.h"
#include "overlay/supervisor/host_launcher.h"
#include "platform/unique_fd.h"
#include "support/clock.h"
#include "support/guarded.h"
#include "support/result.h"

// The main mode's side of the overlay host: the supervisor's shared state, starting a host and sending it
// its first messages, writing commands to it, polling it, reading and applying its events, recording its
// failure, stopping it with its descendants, and stopping the whole supervisor at quit.
namespace quellix::overlay::supervisor {

using Instant = Clock::Instant;
using Duration = Clock::Duration;

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kNotConnectedText = "overlay host is not connected";
inline constexpr std::string_view kStdinUnavailableText = "overlay host stdin is unavailable";
inline constexpr std::string_view kStdoutUnavailableText = "overlay host stdout is unavailable";

inline constexpr std::string_view kEventsThreadPrefix = "quellix-overlay-events-";

// What the descendants of a stopped host get: time to end by themselves, polled, then a kill with a wait.
inline constexpr std::chrono::milliseconds kDescendantGrace{1500};
inline constexpr std::chrono::milliseconds kDescendantPoll{25};
inline constexpr std::chrono::milliseconds kDescendantKillWait{1000};
// A host that takes no bytes of a command for this long fails the write.
inline constexpr std::chrono::milliseconds kHostWriteTimeout{2000};

struct OverlaySupervisorStatus {
    std::optional<std::string> last_error;
    std::optional<std::uint32_t> host_pid;
    std::optional<Instant> last_pong;
    std::uint64_t host_generation = 0;
    std::uint64_t visible_generation = 0;
    std::uint64_t activation_generation = 0;
    bool host_ok = false;
    bool host_ready = false;
    bool surface_healthy = false;
    bool activation_allowed = false;
    bool dota_window_available = false;
    bool overlay_visible = false;
    bool activation_active = false;
    bool voice_blocked = false;
    // The current host's process or its output has ended, as its events thread saw it: the loop looks at
    // once instead of at its next deadline.
    bool host_ended = false;
    bool operator==(const OverlaySupervisorStatus&) const = default;
};

// Game mode's leave as the supervisor asks for it: on a finished match and when it gives up. It is handed
// to the threads that call it, with no supervisor lock held.
using LeaveAndResume = std::function<void(protocol::DeactivateReason)>;
// Where the supervisor's diagnostic lines go; each is written as one line of standard error by default.
using DiagnosticSink = std::function<void(const std::string& line)>;
void write_diagnostic_line(const std::string& line);

struct SupervisorOptions {
    DiagnosticSink diagnostics = write_diagnostic_line;
    std::chrono::milliseconds host_write_timeout = kHostWriteTimeout;
    // Called after each host event has been handled, applied or dropped (tests).
    std::function<void(std::uint64_t generation, const protocol::HostEvent&)> event_handled;
    // When set, the first host starts only once `release_first_host_start` is called, an activation
    // begins, or this long after the supervisor started, so that it does not compete with the main
    // window's first paint. None: at once.
    std::optional<Duration> first_start_hold;
    // Called as each check of a running host begins, with the clock's time (tests).
    std::function<void(Instant)> on_check;
};

// The managed state `OverlaySupervisorState`. Its three locks are never held together.
struct OverlaySupervisorState {
    // `clock` must outlive the state.
    OverlaySupervisorState(Clock& clock, std::shared_ptr<HostLauncher> launcher, SupervisorOptions options = {});
    OverlaySupervisorState(const OverlaySupervisorState&) = delete;
    OverlaySupervisorState& operator=(const OverlaySupervisorState&) = delete;

    Clock& clock;
    const std::shared_ptr<HostLauncher> launcher;
    const SupervisorOptions options;

    Guarded<OverlaySupervisorStatus> supervisor_status;
    Guarded<std::unique_ptr<HostProcess>> host_process;
    // Non-blocking, so that no write waits longer than `host_write_timeout`.
    Guarded<platform::UniqueFd> host_stdin;
    // Paired with `supervisor_status`; woken after a host start, each applied event, the end of a host's
    // process or output, a recorded failure, the begin or end of an activation and the shut-down.
    std::condition_variable status_changed;
    // Held through each stop of a host, so that a stop that finds the slot empty returns only once the one
    // under way has ended what it took (the quit ends no sooner than the host it stops).
    std::mutex stopping;
    std::atomic<bool> started{false};
    std::atomic<bool> shutdown_requested{false};
    std::atomic<bool> first_start_released{false};
};

// The next host or activation generation: one more, staying at the largest value.
std::uint64_t next_generation(std::uint64_t generation);

// What a started host's events thread reads: our end of the host's standard output, and a copy of the
// descriptor that turns readable when its process ends (none when the host has no such descriptor).
struct HostOutput {
    platform::UniqueFd reader;
    platform::UniqueFd exited;
};

// Starts a host (generation `generation`), stores it with our end of its standard input, resets the status
// for it and sends `initialize`, `set_voice_playback_blocked` and, while an activation is on, `activate`.
// Answers what its events thread reads, or the text the start fails with.
Result<HostOutput> spawn_overlay_host(OverlaySupervisorState& state, std::uint64_t generation,
                                      const agent::AgentCredentials& credentials);

// Writes one command to the current host. The `host_stdin` lock is held for the whole frame, which is
// bounded in time.
Result<void> send_parent_command(OverlaySupervisorState& state, const protocol::ParentCommand& command);

// A failure reason when the host is gone (or cannot be looked at), none while it runs. With `wait_for_exit`,
// a host still running is given that long to end, with the `host_process` lock held.
std::optional<std::string> poll_overlay_host(OverlaySupervisorState& state,
                                             std::chrono::milliseconds wait_for_exit = std::chrono::milliseconds(0));

// The thread "quellix-overlay-events-{generation}" running `read_host_events`; when it cannot start, the
// reader is closed and the host fails its heartbeat check.
void spawn_host_events_reader(std::shared_ptr<OverlaySupervisorState> state, std::uint64_t generation,
                              HostOutput output, LeaveAndResume leave);
// Applies every event the host writes until its output ends; an unreadable line records the failure
// "invalid_overlay_host_event:{}" and ends the reading. When the output ends, or the process does while the
// output stays open, it marks the host ended (`host_ended`) and wakes the status's waiters.
void read_host_events(std::shared_ptr<OverlaySupervisorState> state, std::uint64_t generation, HostOutput output,
                      const LeaveAndResume& leave);
// Applies one event of host `generation`; events of any other host are dropped. A match that ends while an
// activation is on calls `leave` with "match_ended" once the status lock is released.
void handle_host_event(OverlaySupervisorState& state, std::uint64_t generation, const protocol::HostEvent& event,
                       const LeaveAndResume& leave);

// Marks host `generation` failed with `reason`, while it is the current one.
void record_host_failure(OverlaySupervisorState& state, std::uint64_t generation, const std::string& reason);

// Closes the host's standard input and ends it with its descendants: they are found and stopped first,
// then the host is killed and reaped, then they go on and get 1.5 s to end by themselves before they are
// killed. Whoever takes the host out of its slot ends it; a second caller finds nothing once that has ended.
void stop_overlay_host(OverlaySupervisorState& state);

// The quit's step, once: switches the activation off ("main_window_closing"), sends `shutdown`, stops the
// host. The supervisor thread wakes and ends (after a pause between hosts, once that is over) and starts no
// host any more.
void shutdown_overlay_supervisor(OverlaySupervisorState& state);

// Lets a held first host start go ahead (any thread; once is enough, later calls do nothing).
void release_first_host_start(OverlaySupervisorState& state);

// The body of `set_overlay_voice_blocked`: keeps the flag and sends it to a healthy host.
Result<void> set_overlay_voice_blocked(OverlaySupervisorState& state, bool blocked);

}  // namespace quellix::overlay::supervisor
