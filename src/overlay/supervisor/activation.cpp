/*
 * Carries an overlay activation through the status shared under supervisor_status. A begin or a
 * switch-off takes the next generation under the lock; the order to the host is sent with the lock
 * released, and the waits sleep on status_changed until the status gives an answer. The generation
 * returned by a begin is what send_activate and the ready and visible waits expect, and the one
 * returned by a switch-off is for wait_overlay_hidden. Being overtaken by a newer generation is an
 * ordinary answer, not an error.
 */
#include "overlay/supervisor/activation.h"

#include <algorithm>
#include <utility>

namespace quellix::overlay::supervisor {
namespace {

using protocol::ParentCommand;

// The number alone is not enough: a switch-off takes a generation too, with activation_active
// false.
bool current(const OverlaySupervisorStatus& status, std::uint64_t generation) {
    return status.activation_active && status.activation_generation == generation;
}

// Looks at the status at every change until `decide` answers; at or after the deadline the wait has failed.
template <class Decide>
Result<bool> wait_on_status(OverlaySupervisorState& state, Duration limit, std::string_view message, Decide decide) {
    // Fixed once, so wake-ups that bring no answer do not lengthen the wait.
    const Instant deadline = state.clock.now() + limit;
    {
        // The block ends the lock before overlay_failure_message below, which takes the same lock
        // itself.
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        while (status && !status.value().broken()) {
            // Asked before the clock is looked at, so a status that turns right just at the
            // deadline still counts, and even a zero limit gets one look.
            if (std::optional<bool> answer = decide(*status.value())) return *answer;
            if (state.clock.now() >= deadline) break;
            state.clock.wait_until(status.value().native(), state.status_changed, deadline);
        }
    }
    return err(overlay_failure_message(state, message));
}

// The host is told of a switch-off; one that cannot be written to will hear of it at its next start.
std::uint64_t tell_switched_off(OverlaySupervisorState& state, std::uint64_t generation,
                                protocol::DeactivateReason reason) {
    (void)send_parent_command(state, ParentCommand::Deactivate{generation, reason});
    // Comes after the callers have changed the status, so woken waits for an older generation see
    // that they are overtaken. It happens whether or not the send succeeded.
    state.status_changed.notify_all();
    return generation;
}

}  // namespace

Result<std::uint64_t> begin_overlay_activation(OverlaySupervisorState& state) {
    std::uint64_t generation = 0;
    {
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (!status) return std::move(status).take_error();
        auto& s = *status.value();
        // Number and flag change under one lock, so no reader sees the new generation with the old
        // flag.
        s.activation_generation = generation = next_generation(s.activation_generation);
        s.activation_active = true;
        // overlay_failure_message prefers last_error, so an error left from an earlier activation
        // would be given as the reason if this one timed out.
        s.last_error.reset();
    }
    state.status_changed.notify_all();
    return generation;
}

Result<bool> is_activation_current(OverlaySupervisorState& state, std::uint64_t generation) {
    return state.supervisor_status.with(kPoisonedLockText,
                                        [&](OverlaySupervisorStatus& s) { return current(s, generation); });
}

Result<bool> send_activate(OverlaySupervisorState& state, std::uint64_t generation) {
    const Instant deadline = state.clock.now() + kActivateRetryWindow;
    for (;;) {
        auto still = is_activation_current(state, generation);
        // A failed status lock and an overtaken generation both end the retries, the first as an
        // error, the second as false.
        if (!still || !still.value()) return still;
        auto sent = send_parent_command(state, ParentCommand::Activate{generation});
        // The lock is not held during the write, so a switch-off can come in between; an order
        // delivered too late then answers false.
        if (sent) return is_activation_current(state, generation);
        const Instant now = state.clock.now();
        // Gives the error of the last write rather than a general timeout text.
        if (now >= deadline) return std::move(sent).take_error();
        // Until the next attempt; a host start wakes it at once.
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (!status) return std::move(status).take_error();
        // Checked again under the lock the wait uses. A switch-off since the failed write has
        // already sent its notification, and the wait would sleep through it.
        if (!current(*status.value(), generation)) return false;
        // The sleep is cut at the deadline: a write failing at 4.98 s waits 20 ms instead of 50,
        // then one last attempt is made.
        state.clock.wait_until(status.value().native(), state.status_changed,
                               std::min(now + kActivateRetryWait, deadline));
    }
}

Result<bool> wait_overlay_ready(OverlaySupervisorState& state, std::uint64_t generation) {
    return wait_on_status(
        state, kReadyTimeout, kReadyTimeoutText, [&](const OverlaySupervisorStatus& s) -> std::optional<bool> {
            if (!current(s, generation)) return false;
            // All five must hold in the same look at the status; having been true one after
            // another is not enough.
            if (s.host_ok && s.host_ready && s.surface_healthy && s.activation_allowed && s.dota_window_available) {
                return true;
            }
            return std::nullopt;
        });
}

Result<bool> wait_overlay_visible(OverlaySupervisorState& state, std::uint64_t generation) {
    return wait_on_status(state, kVisibleTimeout, kVisibleTimeoutText,
                          [&](const OverlaySupervisorStatus& s) -> std::optional<bool> {
                              if (!current(s, generation)) return false;
                              // The flag alone could still come from an earlier activation, so the
                              // report's generation has to match as well.
                              if (s.visible_generation == generation && s.overlay_visible) return true;
                              return std::nullopt;
                          });
}

Result<void> wait_overlay_hidden(OverlaySupervisorState& state, std::uint64_t generation) {
    auto hidden = wait_on_status(state, kHiddenTimeout, kHiddenTimeoutText,
                                 [&](const OverlaySupervisorStatus& s) -> std::optional<bool> {
                                     // Overtaken by a newer switch-off or a new activation: nothing to wait for.
                                     if (s.activation_generation != generation || s.activation_active) return true;
                                     // A hidden report for another generation does not confirm
                                     // this switch-off, so the wait goes on.
                                     if (s.visible_generation == generation && !s.overlay_visible) return true;
                                     return std::nullopt;
                                 });
    if (!hidden) return std::move(hidden).take_error();
    return ok();
}

std::uint64_t deactivate_overlay(OverlaySupervisorState& state, protocol::DeactivateReason reason) {
    std::uint64_t generation = 0;
    // With a broken lock the status stays as it is and generation remains 0, yet the host is still
    // sent a deactivate with that 0.
    if (auto status = state.supervisor_status.lock(kPoisonedLockText)) {
        auto& s = *status.value();
        s.activation_generation = generation = next_generation(s.activation_generation);
        s.activation_active = false;
    }
    return tell_switched_off(state, generation, reason);
}

Result<std::optional<std::uint64_t>> deactivate_overlay_if_current(OverlaySupervisorState& state,
                                                                   std::uint64_t generation,
                                                                   protocol::DeactivateReason reason) {
    std::uint64_t next = 0;
    {
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (!status) return std::move(status).take_error();
        auto& s = *status.value();
        // Check and change share one lock, so a newer activation cannot be switched off by
        // mistake. The empty answer is a success in which nothing was changed or sent.
        if (!current(s, generation)) return std::optional<std::uint64_t>{};
        s.activation_generation = next = next_generation(generation);
        s.activation_active = false;
    }
    return std::optional<std::uint64_t>(tell_switched_off(state, next, reason));
}

std::string overlay_failure_message(OverlaySupervisorState& state, std::string_view message) {
    // Callers must not hold the status lock here. If it is broken, the given message is used.
    if (auto status = state.supervisor_status.lock(kPoisonedLockText)) {
        if (status.value()->last_error) return *status.value()->last_error;
    }
    return std::string(message);
}

}  // namespace quellix::overlay::supervisor
