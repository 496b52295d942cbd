/*
 * Switches game mode on and off and keeps the overlay's activation in step with it. An entry takes
 * its generation from `try_enter` and hands it to `run_enter_sequence`, which begins an activation
 * under the game-mode lock and then waits for the host without it. A leave moves the generation
 * on, so the waiting entry finds its number stale and ends with false. Status changes and overlay
 * deactivations share one hold of the lock, so no other entry can slip in between the two.
 */
#include "game_mode/game_mode.h"

#include <limits>
#include <utility>

#include "overlay/supervisor/activation.h"

namespace quellix::game_mode {
namespace {

namespace activation = overlay::supervisor;

// Both halves count: after a leave the status carries a generation that no entry was given, and
// `active` is what marks it as off.
bool current(const GameModeStatus& status, std::uint64_t generation) {
    return status.active && status.generation == generation;
}

void switch_off(GameModeStatus& status) {
    // Moves on even when game mode is already off. An entry holding 5 is stale once a leave makes
    // it 6, and the next entry gets 7.
    status.generation = next_game_generation(status.generation);
    status.active = false;
}

}  // namespace

std::uint64_t next_game_generation(std::uint64_t generation) {
    return generation == std::numeric_limits<std::uint64_t>::max() ? 1 : generation + 1;
}

Result<std::optional<std::uint64_t>> try_enter(GameModeState& game) {
    return game.status.with(kPoisonedLockText, [](GameModeStatus& s) -> std::optional<std::uint64_t> {
        // Nothing is touched here, so the entry that is already running keeps its generation.
        if (s.active) return std::nullopt;
        s.generation = next_game_generation(s.generation);
        s.active = true;
        return s.generation;
    });
}

Result<bool> is_current_generation(GameModeState& game, std::uint64_t generation) {
    return game.status.with(kPoisonedLockText, [&](GameModeStatus& s) { return current(s, generation); });
}

Result<bool> leave_if_generation(GameModeState& game, OverlaySupervisorState& overlay, std::uint64_t generation) {
    return game.status.with(kPoisonedLockText, [&](GameModeStatus& s) {
        if (!current(s, generation)) return false;
        // Check, switch and deactivation share one hold of the lock; otherwise a newer entry could
        // begin an activation that this call would then switch off.
        switch_off(s);
        (void)activation::deactivate_overlay(overlay, DeactivateReason::readiness_failed);
        return true;
    });
}

Result<bool> rollback_enter(GameModeState& game, OverlaySupervisorState& overlay, std::uint64_t generation,
                            std::uint64_t activation, std::string failure) {
    return game.status.with(kPoisonedLockText, [&](GameModeStatus& s) -> Result<bool> {
        // An overtaken entry drops its failure text here, since the leave has already settled the
        // state.
        if (!current(s, generation)) return false;
        switch_off(s);
        (void)activation::deactivate_overlay_if_current(overlay, activation, DeactivateReason::readiness_failed);
        return err(std::move(failure));
    });
}

Result<bool> run_enter_sequence(GameModeState& game, OverlaySupervisorState& overlay, std::uint64_t generation) {
    auto begun = game.status.with(kPoisonedLockText, [&](GameModeStatus& s) -> Result<std::optional<std::uint64_t>> {
        // A leave may have come since the generation was handed out; then no activation is begun,
        // and the empty optional becomes false below.
        if (!current(s, generation)) return std::optional<std::uint64_t>{};
        auto activation = activation::begin_overlay_activation(overlay);
        if (!activation) return std::move(activation).take_error();
        return std::optional<std::uint64_t>(activation.value());
    });
    if (!begun) return std::move(begun).take_error();
    if (!begun.value()) return false;
    const std::uint64_t a = *begun.value();

    // No game-mode lock from here on, so that a leave can overtake the entry.
    using Step = Result<bool> (*)(OverlaySupervisorState&, std::uint64_t);
    for (Step step : {Step(activation::send_activate), Step(activation::wait_overlay_ready),
                      Step(activation::wait_overlay_visible)}) {
        auto done = step(overlay, a);
        // This can still answer false instead of the error, when a leave made the step fail.
        if (!done) return rollback_enter(game, overlay, generation, a, done.error());
        if (!done.value()) return false;
    }
    // A leave can arrive just after the last step succeeded, so being visible is not enough to
    // report true.
    return is_current_generation(game, generation);
}

Result<void> run_leave_sequence(const shell::App& app, GameModeState& game, OverlaySupervisorState& overlay,
                                DeactivateReason reason) {
    bool was_on = false;
    std::uint64_t switched_off = 0;
    {
        auto status = game.status.lock(kPoisonedLockText);
        if (!status) return std::move(status).take_error();
        // Read before `switch_off` clears it; it decides whether the page is told.
        was_on = status.value()->active;
        switch_off(*status.value());
        // The number returned here names the switch-off whose hide is awaited below, after the
        // lock has been released.
        switched_off = activation::deactivate_overlay(overlay, reason);
    }
    auto hidden = activation::wait_overlay_hidden(overlay, switched_off);
    // The page is told even when the wait for the hide failed; that result is returned afterwards.
    if (was_on) dispatch_resume_event(app);
    return hidden;
}

void leave_and_resume(const shell::App& app, DeactivateReason reason) {
    auto game = app.state<GameModeState>();
    auto overlay = app.state<OverlaySupervisorState>();
    if (!game || !overlay) return;
    {
        auto status = game.value()->status.lock(kPoisonedLockText);
        // Of two leaves racing here, the second finds game mode off and returns, so the page hears
        // of it once.
        if (!status || !status.value()->active) return;
        switch_off(*status.value());
        (void)activation::deactivate_overlay(*overlay.value(), reason);
    }
    dispatch_resume_event(app);
}

void force_leave(const shell::App& app) {
    auto game = app.state<GameModeState>();
    auto overlay = app.state<OverlaySupervisorState>();
    if (!game || !overlay) return;
    auto status = game.value()->status.lock(kPoisonedLockText);
    if (!status) return;
    // Runs without looking at `active`, so the overlay is told to switch off even when game mode
    // was not on.
    switch_off(*status.value());
    (void)activation::deactivate_overlay(*overlay.value(), DeactivateReason::match_ended);
}

void dispatch_resume_event(const shell::App& app) { (void)app.run_script(kMainWindow, std::string(kResumeScript)); }

}  // namespace quellix::game_mode
