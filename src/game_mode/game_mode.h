#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "assets/window_labels.h"
#include "overlay/protocol/messages.h"
#include "overlay/supervisor/supervisor.h"
#include "shell/app.h"
#include "support/guarded.h"
#include "support/result.h"

// Game mode: the main mode's switch for the overlay. Every change moves a generation on, so that an entry
// overtaken by a leave notices it and gives up quietly. Whenever game mode ends while it was on, except at
// quit and after a failed entry, the main page hears of it through a DOM event.
namespace quellix::game_mode {

using overlay::protocol::DeactivateReason;
using overlay::supervisor::OverlaySupervisorState;

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
using assets::kMainWindow;
inline constexpr std::string_view kResumeScript = "window.dispatchEvent(new Event('morvash:game-mode-resumed'))";

struct GameModeStatus {
    std::uint64_t generation = 0;
    bool active = false;
};

// The managed state `GameModeState`. Its lock is taken before any of the supervisor's, one of them at a time,
// and never while one of the supervisor's is held.
struct GameModeState {
    Guarded<GameModeStatus> status;
};

// One more; after the largest value comes 1, so the generation never returns to 0.
std::uint64_t next_game_generation(std::uint64_t generation);

// Turns game mode on: the new generation, or none when it was on already.
Result<std::optional<std::uint64_t>> try_enter(GameModeState& game);
// Whether game mode is on with `generation`.
Result<bool> is_current_generation(GameModeState& game, std::uint64_t generation);
// Leaves with "readiness_failed" while `generation` is current; whether it left.
Result<bool> leave_if_generation(GameModeState& game, OverlaySupervisorState& overlay, std::uint64_t generation);
// After step `failure` of an entry: leaves while `generation` is current, switching off only that entry's
// activation, and answers the failure; answers false when a leave overtook the entry.
Result<bool> rollback_enter(GameModeState& game, OverlaySupervisorState& overlay, std::uint64_t generation,
                            std::uint64_t activation, std::string failure);
// Begins the activation of entry `generation` and waits until the host shows it: true once shown and still
// current, false when overtaken, else the failed step's text.
Result<bool> run_enter_sequence(GameModeState& game, OverlaySupervisorState& overlay, std::uint64_t generation);
// Leaves whether or not game mode was on, waits for the hide, and tells the page when it was on.
Result<void> run_leave_sequence(const shell::App& app, GameModeState& game, OverlaySupervisorState& overlay,
                                DeactivateReason reason);

// The leave of the host's match end and of the supervisor's give-up: only while game mode is on; tells the
// page without waiting for the hide. Any thread, with no supervisor lock held.
void leave_and_resume(const shell::App& app, DeactivateReason reason);
// The quit's leave: always, with "match_ended", no wait and no word to the page.
void force_leave(const shell::App& app);

// Runs the resume event's script in the main window's page from any thread, without waiting for it; a
// missing window or a failed script changes nothing.
void dispatch_resume_event(const shell::App& app);

}  // namespace quellix::game_mode
