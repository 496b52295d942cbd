#pragma once

#include <string>
#include <vector>

#include "app/mode.h"
#include "dota/system.h"
#include "overlay/supervisor/supervisor.h"
#include "process_job/process_job.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/result.h"

// The main mode: the main window and its tray, the agent, game mode, the overlay supervisor and the GSI
// synchronisation.
// This file owns the mode's states, its command table, its hooks, its setup sequence and its quit order.
namespace quellix::app {

// The main table: the agent's, the main window's, the Dota integration's, game mode's and the overlay
// supervisor's commands.
shell::CommandTable main_commands();

// What the GSI file must point at: the agent's address and GSI token, and the agent's data folder.
Result<dota::GsiTarget> gsi_target(const shell::App& app);

// The overlay supervisor's state, whose hosts start in `job`; `env` and `clock` must outlive it.
std::shared_ptr<overlay::supervisor::OverlaySupervisorState> make_overlay_supervisor(
    const Env& env, Clock& clock, std::shared_ptr<const process_job::ProcessJob> job);

// Registers the Dota integration's state over `env`, which must outlive the application.
void manage_dota_system(shell::AppBuilder& builder, const Env& env);

// The mode's window-event hook and command handler.
void add_main_hooks(shell::AppBuilder& builder);

// The setup sequence: tray, activation listener, agent, overlay supervisor, GSI synchronisation.
Result<void> setup_main_app(shell::App& app);

// Every subsystem's stop, in order (game mode left, the overlay supervisor shut down, the agent stopped);
// none of them can stop the sequence.
void run_quit_steps(shell::App& app);
// The orderly end of the main mode: the quit steps, then exit with code 0.
void quit_application(shell::App& app);

// Start-up of the main mode, with the process's environment and clock and the toolkit's backend (made
// only after the guard and the job). Returns the exit code.
int run_main_mode(const std::vector<std::string>& argv, const Env& env, Clock& clock,
                  const BackendFactory& make_backend);

}  // namespace quellix::app
