#pragma once

#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/commands.h"
#include "shell/events.h"
#include "support/result.h"

namespace quellix::app {

// Shows, unminimises and focuses `main`; the first step that fails ends it with that error. Main thread.
Result<void> restore_main_window(shell::App& app);

// The main mode's window-event hook: a close request of `main` hides it instead.
void hide_main_window_to_tray(shell::App& app, const std::string& label, shell::WindowEvent& event);

// Setup step: the tray icon with its menu.
Result<void> build_tray(shell::App& app);
void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event);

// Main-window commands.
Result<void> minimize_main_window(shell::App& app);
Result<void> close_main_window(shell::App& app);
Result<void> start_main_window_drag(shell::App& app);
Result<void> open_debug_window();

// The main table's window commands: `minimize_main_window`, `close_main_window`, `start_main_window_drag`,
// `open_debug_window`, `open_external_url`.
shell::CommandTable main_window_commands();

// The checks of `open_external_url`, made on the main thread: the trimmed address, or the refusal.
Result<std::string> checked_external_url(std::string_view url);
// Opens an address that passed them in the default browser, waiting for the system's opener: blocking work.
Result<void> open_checked_url(const std::string& url);

}  // namespace quellix::app
