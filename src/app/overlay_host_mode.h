#pragma once

#include "app/mode.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/result.h"

// The overlay host: the two overlay windows and speech. This file owns the mode's states, its command
// table and its setup.
namespace quellix::app {

// The overlay host's table: the speech commands and the HUD layout.
shell::CommandTable overlay_host_commands();

// Registers the host's states over `env` and `clock` (both must outlive the application), its command
// handler and its setup.
void configure_overlay_host(shell::AppBuilder& builder, const Env& env, Clock& clock);

// The setup: both overlay windows must exist.
Result<void> setup_overlay_host_app(shell::App& app);

// Start-up of the overlay host, with the process's environment and clock and the toolkit's backend.
// Returns the exit code.
int run_overlay_host_mode(const Env& env, Clock& clock, const BackendFactory& make_backend);

}  // namespace quellix::app
