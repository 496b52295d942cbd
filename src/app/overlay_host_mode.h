#pragma once

#include "app/mode.h"
#include "overlay/host/overlay_host.h"
#include "platform/std_streams.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/result.h"

// The overlay host: the two overlay windows, their pages and speech. This file owns the mode's states,
// its command table and its setup.
namespace quellix::app {

// The overlay host's table: the speech commands, the HUD layout and the overlay pages' commands.
shell::CommandTable overlay_host_commands();

// Registers the host's states over `env` and `clock` (both must outlive the application), the parent link
// `parent` and the starter of the host's threads, the desktop of the surface loop (the display that DISPLAY
// names, the process table), the page-load hook, its command handler and its setup.
void configure_overlay_host(shell::AppBuilder& builder, const Env& env, Clock& clock, platform::StandardStreams parent,
                            overlay::host::ThreadStarter start_thread = overlay::host::start_detached_thread);

// The setup: both overlay windows, `booted`, then the host's threads.
Result<void> setup_overlay_host_app(shell::App& app);

// Start-up of the overlay host, with the process's environment and clock and the toolkit's backend. Never
// returns: the process ends with the host's exit code.
[[noreturn]] void run_overlay_host_mode(const Env& env, Clock& clock, const BackendFactory& make_backend);

}  // namespace quellix::app
