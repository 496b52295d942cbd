#pragma once

#include "overlay/supervisor/supervisor.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "support/result.h"

// The overlay supervisor as the application sees it: the managed state `OverlaySupervisorState`, started
// by the setup sequence once the agent has started, shut down by the quit, and the main page's command.
namespace quellix::overlay::supervisor {

// The setup step: starts the supervisor thread with the agent's credentials, once; `leave` is game mode's
// leave for a finished match and for the supervisor's give-up. Needs the `OverlaySupervisorState` and
// `agent::ManagedAgent` states; the error is the system's text.
Result<void> start_overlay_supervisor(const shell::App& app, LeaveAndResume leave);

// The quit step, after game mode has been left; a mode without the state has nothing to stop.
void shutdown_overlay_supervisor(const shell::App& app);

// The main mode's `set_overlay_voice_blocked` (argument `blocked`).
shell::CommandTable commands();

}  // namespace quellix::overlay::supervisor
