#pragma once

#include "shell/commands.h"

// The main page's switch for game mode. Both commands run on the blocking pool, several at once: an entry
// may wait some 22 s, and a leave must be able to overtake it.
namespace quellix::game_mode {

// `enter_game_mode` (true or false) and `leave_game_mode` (null); both need `GameModeState` and
// `OverlaySupervisorState`.
shell::CommandTable commands();

}  // namespace quellix::game_mode
