#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "overlay/supervisor/supervisor.h"

// The thread "quellix-overlay-supervisor": starts a host, pings it every 2 s, checks it whenever a limit can
// have run out or the host reports a change that a check must see (sleeping in between), replaces one that
// failed, and gives up after three failures in quick succession.
namespace quellix::overlay::supervisor {

inline constexpr std::string_view kSupervisorThreadName = "quellix-overlay-supervisor";
inline constexpr std::string_view kSupervisorKernelName = "qlx-ovl-superv";

inline constexpr std::chrono::seconds kPingInterval{2};
inline constexpr std::chrono::seconds kPongTimeout{8};
inline constexpr std::chrono::seconds kHostStartTimeout{12};
inline constexpr std::chrono::seconds kSurfaceUnhealthyLimit{8};
inline constexpr std::chrono::seconds kQuickFailureWindow{30};
inline constexpr std::chrono::milliseconds kRestartBaseDelay{500};
inline constexpr std::uint32_t kMaxFailureStreak = 2;
// How long a check waits for the end of a host whose output has ended: the output closes a moment before the
// process can be reaped, and its end names the failure better than the ping that would fail later.
inline constexpr std::chrono::milliseconds kHostEndWait{250};
// A wake-up this much later than the loop asked for means that the loop itself did not run (its process
// was stopped, or the machine too busy to run it): what the host sent meanwhile may still be unread, so the
// host is pinged at once and its ages are judged only one ping interval later.
inline constexpr std::chrono::seconds kLoopPauseTolerance{1};

// A limit is exceeded only once more than it has passed: exactly the limit is still within it.
inline bool exceeded(Instant now, Instant since, Duration limit) { return now - since > limit; }
// The first instant at which `exceeded` holds.
inline Instant just_past(Instant since, Duration limit) { return since + limit + Duration(1); }

struct HostCheck {
    std::optional<std::string> failure;
    // Since when the ready host's pages have been unhealthy without a break.
    std::optional<Instant> unhealthy_since;
};

// The health checks of one pass over the status, in their order. Before `judged_from` (the end of the
// grace after a pause of the loop) only a fatal report fails the host: no age is judged.
HostCheck check_host(const OverlaySupervisorStatus& status, Instant now, Instant spawned_at,
                     std::optional<Instant> unhealthy_since, Instant judged_from = Instant::min());

// The earliest instant at which a check of a host that has just passed one can find something: the next ping,
// or a limit running out, not before `judged_from`. Events can only move it later (a `pong`) or ask for a
// check of their own.
Instant next_check_at(const OverlaySupervisorStatus& status, Instant spawned_at, Instant next_ping_at,
                      std::optional<Instant> unhealthy_since, Instant judged_from = Instant::min());

struct FailureOutcome {
    std::uint32_t failure_streak = 0;
    // The pause before the next start; none: supervision ends.
    std::optional<Duration> pause;
};

// What follows a failure: `ran_for` is the host's time from its start to the end of its stop, none when its
// start failed (which counts without the quick-failure test).
FailureOutcome after_failure(std::uint32_t failure_streak, std::optional<Duration> ran_for);

// The thread body: runs until shut-down, a broken status lock, or giving up, which calls `leave` with
// "readiness_failed". Each host's events thread gets `leave` for a finished match.
void run_overlay_supervisor(std::shared_ptr<OverlaySupervisorState> state, agent::AgentCredentials credentials,
                            const LeaveAndResume& leave);

// Starts the supervisor thread once; later calls do nothing. The error is the system's text.
Result<void> start_supervisor_thread(std::shared_ptr<OverlaySupervisorState> state, agent::AgentCredentials credentials,
                                     LeaveAndResume leave);

}  // namespace quellix::overlay::supervisor
