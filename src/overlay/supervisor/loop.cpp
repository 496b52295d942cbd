#include "overlay/supervisor/loop.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/io_error.h"
#include "support/thread_name.h"

namespace quellix::overlay::supervisor {
namespace {

using protocol::ParentCommand;

std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// What a check reads of the status, less the time of the last `pong`, which only moves its limit later: the
// wait between two checks ends early only when this changes.
struct Watched {
    std::uint64_t host_generation = 0;
    bool host_ok = false;
    bool host_ready = false;
    bool surface_healthy = false;
    bool host_ended = false;
    bool has_pong = false;
    bool operator==(const Watched&) const = default;
};

Watched watched(const OverlaySupervisorStatus& s) {
    return {s.host_generation, s.host_ok, s.host_ready, s.surface_healthy, s.host_ended, s.last_pong.has_value()};
}

// Checks a running host until it fails (the reason) or shut-down is requested (none).
std::optional<std::string> supervise(OverlaySupervisorState& state, Instant spawned_at) {
    Clock& clock = state.clock;
    Instant next_ping_at = spawned_at;
    std::uint64_t ping_sequence = 0;
    std::optional<Instant> unhealthy_since;
    // The events thread reported the host's end: the next poll gives the process a moment to end, once.
    bool end_reported = false;
    bool end_waited_for = false;
    // When this check was due, and from when ages are judged again after a pause of this loop. No two graces
    // follow each other without a judged check in between, so a loop that is late at every wake still judges.
    Instant due_at = spawned_at;
    Instant judged_from = Instant::min();
    bool judged_since_grace = true;
    for (;;) {
        if (state.options.on_check) state.options.on_check(clock.now());
        if (state.shutdown_requested.load()) {
            (void)send_parent_command(state, ParentCommand::Shutdown{});
            stop_overlay_host(state);
            return std::nullopt;
        }
        const bool paused = clock.now() - due_at > kLoopPauseTolerance && judged_since_grace;
        if (paused) next_ping_at = clock.now();
        if (clock.now() >= next_ping_at) {
            ping_sequence = next_generation(ping_sequence);
            auto sent = send_parent_command(state, ParentCommand::Ping{ping_sequence});
            if (!sent) return "overlay_host_ping_failed:" + sent.error();
            next_ping_at = clock.now() + kPingInterval;
        }
        if (paused) {
            // The answer to that ping has one interval to come before anything is judged.
            judged_from = next_ping_at;
            judged_since_grace = false;
        }
        const bool wait_for_end = end_reported && !end_waited_for;
        end_waited_for = end_waited_for || wait_for_end;
        if (auto gone = poll_overlay_host(state, wait_for_end ? kHostEndWait : std::chrono::milliseconds(0))) {
            return gone;
        }
        const Instant now = clock.now();
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (!status) return "overlay_host_status_unavailable";
        auto check = check_host(*status.value(), now, spawned_at, unhealthy_since, judged_from);
        unhealthy_since = check.unhealthy_since;
        if (check.failure) return check.failure;
        if (now >= judged_from) judged_since_grace = true;

        // Asleep until the next instant a check can find something, or a change it must see; a `pong` wakes
        // this wait but not the check. The lock is held from the check on, so no change falls in between.
        // An end reported since the poll is looked at again at once; a host that ended its output and lives
        // on is left to its pong limit.
        const bool look_again = status.value()->host_ended && !end_waited_for;
        const Watched seen = watched(*status.value());
        const Instant next = next_check_at(*status.value(), spawned_at, next_ping_at, unhealthy_since, judged_from);
        due_at = next;
        (void)wait_for_change(clock, status.value().native(), state.status_changed, next, [&] {
            return !look_again && !status.value().broken() && !state.shutdown_requested.load() &&
                   watched(*status.value()) == seen;
        });
        end_reported = status.value()->host_ended;
    }
}

// The hold before the first start: until it is released, an activation begins, shut-down, or it has passed.
void hold_first_start(OverlaySupervisorState& state) {
    if (!state.options.first_start_hold) return;
    const Instant deadline = state.clock.now() + *state.options.first_start_hold;
    auto status = state.supervisor_status.lock(kPoisonedLockText);
    while (status && !status.value().broken()) {
        if (state.first_start_released.load() || state.shutdown_requested.load() || status.value()->activation_active ||
            state.clock.now() >= deadline) {
            return;
        }
        state.clock.wait_until(status.value().native(), state.status_changed, deadline);
    }
}

}  // namespace

HostCheck check_host(const OverlaySupervisorStatus& status, Instant now, Instant spawned_at,
                     std::optional<Instant> unhealthy_since, Instant judged_from) {
    HostCheck check;
    if (status.host_ready && !status.surface_healthy) check.unhealthy_since = unhealthy_since.value_or(now);
    if (!status.host_ok) {
        check.failure = "overlay_host_reported_fatal_error";
    } else if (now < judged_from) {
    } else if (!status.last_pong || exceeded(now, *status.last_pong, kPongTimeout)) {
        check.failure = "overlay_host_heartbeat_timeout";
    } else if (!status.host_ready && exceeded(now, spawned_at, kHostStartTimeout)) {
        check.failure = "overlay_host_start_timeout";
    } else if (check.unhealthy_since && exceeded(now, *check.unhealthy_since, kSurfaceUnhealthyLimit)) {
        check.failure = "overlay_surface_heartbeat_timeout";
    }
    return check;
}

Instant next_check_at(const OverlaySupervisorStatus& status, Instant spawned_at, Instant next_ping_at,
                      std::optional<Instant> unhealthy_since, Instant judged_from) {
    Instant limit = status.last_pong ? just_past(*status.last_pong, kPongTimeout) : Instant::min();
    if (!status.host_ready) limit = std::min(limit, just_past(spawned_at, kHostStartTimeout));
    if (unhealthy_since) limit = std::min(limit, just_past(*unhealthy_since, kSurfaceUnhealthyLimit));
    return std::min(next_ping_at, std::max(limit, judged_from));
}

FailureOutcome after_failure(std::uint32_t failure_streak, std::optional<Duration> ran_for) {
    if (ran_for && *ran_for > kQuickFailureWindow) failure_streak = 0;
    failure_streak = saturating_increment(failure_streak);
    if (failure_streak > kMaxFailureStreak) return {failure_streak, std::nullopt};
    return {failure_streak, kRestartBaseDelay * (1u << (failure_streak - 1))};
}

void run_overlay_supervisor(std::shared_ptr<OverlaySupervisorState> state, agent::AgentCredentials credentials,
                            const LeaveAndResume& leave) {
    Clock& clock = state->clock;
    std::uint32_t failure_streak = 0;
    hold_first_start(*state);
    for (;;) {
        if (state->shutdown_requested.load()) return;
        std::uint64_t generation = 0;
        {
            auto status = state->supervisor_status.lock(kPoisonedLockText);
            if (!status) return;
            status.value()->host_generation = next_generation(status.value()->host_generation);
            generation = status.value()->host_generation;
        }

        std::string reason;
        std::optional<Instant> spawned_at;  // none: the start failed
        auto reader = spawn_overlay_host(*state, generation, credentials);
        if (!reader) {
            reason = reader.error();
            state->options.diagnostics("overlay host failed to start: " + reason);
        } else {
            spawn_host_events_reader(state, generation, std::move(reader).value(), leave);
            spawned_at = clock.now();
            auto failure = supervise(*state, *spawned_at);
            if (!failure) return;
            reason = std::move(*failure);
        }

        std::optional<Duration> ran_for;
        if (spawned_at) {
            stop_overlay_host(*state);
            ran_for = clock.now() - *spawned_at;
        }
        if (state->shutdown_requested.load()) return;
        state->options.diagnostics("overlay host stopped: " + reason);
        record_host_failure(*state, generation, reason);
        auto outcome = after_failure(failure_streak, ran_for);
        failure_streak = outcome.failure_streak;
        if (!outcome.pause) {
            // With no supervisor lock held: game mode takes its own lock first.
            if (leave) leave(protocol::DeactivateReason::readiness_failed);
            return;
        }
        clock.sleep_for(*outcome.pause);
    }
}

Result<void> start_supervisor_thread(std::shared_ptr<OverlaySupervisorState> state, agent::AgentCredentials credentials,
                                     LeaveAndResume leave) {
    if (state->started.exchange(true)) return ok();
    try {
        std::thread([state = std::move(state), credentials = std::move(credentials),
                     leave = std::move(leave)]() mutable {
            set_current_thread_name(kSupervisorThreadName, kSupervisorKernelName);
            try {
                run_overlay_supervisor(std::move(state), std::move(credentials), leave);
            } catch (...) {
                // Supervision ends; a lock held at the time is marked broken.
            }
        }).detach();
    } catch (const std::system_error& e) {
        return err(platform::io_error_text(e.code().value()));
    }
    return ok();
}

}  // namespace quellix::overlay::supervisor
