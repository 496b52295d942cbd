/*
 * Provides the commands that enter and leave game mode. Each handler looks up the shared states
 * and returns a job for the longer sequence. Entering first claims a generation through try_enter;
 * the job passes it on, so that a failed entry undoes only its own claim and not a later one.
 */
#include "game_mode/commands.h"

#include <memory>

#include "game_mode/game_mode.h"

namespace quellix::game_mode {
namespace {

using shell::Command;

// The entry's blocking part. Unless it answers true, game mode is left if this entry still holds it, also
// when the sequence ends abnormally.
Result<Json> finish_entry(GameModeState& game, OverlaySupervisorState& overlay, std::uint64_t generation) {
    Result<bool> entered = false;
    try {
        entered = run_enter_sequence(game, overlay, generation);
    } catch (...) {
        (void)leave_if_generation(game, overlay, generation);
        // Rethrown after the cleanup, so the caller still sees the original failure.
        throw;
    }
    // The cleanup's own result is dropped, so it cannot hide the entry's error. An answer of false
    // is also undone, yet it is returned as a plain false rather than an error.
    if (!entered || !entered.value()) (void)leave_if_generation(game, overlay, generation);
    if (!entered) return std::move(entered).take_error();
    return Json(entered.value());
}

}  // namespace

shell::CommandTable commands() {
    return {
        shell::asynchronous_command(
            "enter_game_mode",
            [](shell::App& app, const shell::Invocation&, const shell::CommandArgs&) -> Result<Command::Job> {
                auto game = app.state<GameModeState>();
                if (!game) return std::move(game).take_error();
                auto overlay = app.state<OverlaySupervisorState>();
                if (!overlay) return std::move(overlay).take_error();
                // Claimed here rather than in the job, so game mode is already taken when the job
                // starts.
                auto entered = try_enter(*game.value());
                if (!entered) return std::move(entered).take_error();
                // On already, perhaps by an entry still under way: nothing more to do.
                if (!entered.value()) return Command::Job([] { return Result<Json>(Json(true)); });
                return Command::Job([game = game.value(), overlay = overlay.value(), g = *entered.value()] {
                    return finish_entry(*game, *overlay, g);
                });
            }),
        shell::asynchronous_command(
            "leave_game_mode",
            [](shell::App& app, const shell::Invocation&, const shell::CommandArgs&) -> Result<Command::Job> {
                auto game = app.state<GameModeState>();
                if (!game) return std::move(game).take_error();
                auto overlay = app.state<OverlaySupervisorState>();
                if (!overlay) return std::move(overlay).take_error();
                // `app` is captured by value because the job runs after this handler has returned,
                // when the reference parameter may no longer be valid.
                return Command::Job([app, game = game.value(), overlay = overlay.value()] {
                    return shell::null_or_error(
                        run_leave_sequence(app, *game, *overlay, DeactivateReason::match_ended));
                });
            }),
    };
}

}  // namespace quellix::game_mode
