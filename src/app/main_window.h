#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/commands.h"
#include "shell/events.h"
#include "support/clock.h"
#include "support/result.h"

namespace quellix::app {

// Shows, unminimises and focuses `main`; the first step that fails ends it with that error. Main thread.
Result<void> restore_main_window(shell::App& app);

// The main mode's window-event hook: a close request of `main` hides it instead.
void hide_main_window_to_tray(shell::App& app, const std::string& label, shell::WindowEvent& event);

// The main page is loaded again when its web process ends (a crash, the kernel's out-of-memory killer), and
// so reads its state afresh from the agent and the native side. More than `kMainPageReloads` ends within
// `kMainPageReloadWindow` are a crash loop: the window then says so in plain native text instead.
inline constexpr int kMainPageReloads = 3;
inline constexpr std::chrono::minutes kMainPageReloadWindow{2};
inline constexpr std::string_view kMainPageLostText =
    "Окно Quellix перестало работать: его страница несколько раз подряд завершилась с ошибкой.\n\n"
    "Перезапустите Quellix: выберите «Выход» в меню значка Quellix в трее и запустите программу снова. "
    "Если это повторяется, закройте лишние программы: компьютеру может не хватать памяти.";
// The hook for the main mode; `clock` must outlive it.
shell::WebProcessEndHook main_page_recovery(Clock& clock);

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
