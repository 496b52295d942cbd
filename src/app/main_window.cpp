/*
 * Carries out what is asked of the main window by the page's commands, the close button, the tray,
 * and the end of the page's web process. Commands and tray restores go through one helper that
 * checks the window exists, so a missing window becomes an error text. A close request hides the
 * window; the tray then brings it back, or runs the quit steps. The reload hook is the one part
 * that remembers anything between calls: the times of recent ends.
 */
#include "app/main_window.h"

#include <cstdio>
#include <deque>
#include <memory>

#include "app/main_mode.h"
#include "assets/window_labels.h"
#include "platform/open_url.h"
#include "support/text.h"

namespace quellix::app {

using assets::kMainWindow;

namespace {

constexpr std::string_view kNoMainWindow = "Main window is not available";

Result<void> main_window_op(shell::App& app, shell::WindowOp op) {
    if (!app.has_window(kMainWindow)) return err(std::string(kNoMainWindow));
    return app.window_op(kMainWindow, op);
}

}  // namespace

Result<void> restore_main_window(shell::App& app) {
    // A hidden window may also have been minimised, so showing it alone need not bring it into
    // view. Focus comes last, once there is a window on screen to take it.
    for (auto op : {shell::WindowOp::show, shell::WindowOp::unminimize, shell::WindowOp::set_focus}) {
        auto done = main_window_op(app, op);
        if (!done) return done;
    }
    return ok();
}

void hide_main_window_to_tray(shell::App& app, const std::string& label, shell::WindowEvent& event) {
    if (label != kMainWindow || event.kind() != shell::WindowEvent::Kind::close_requested) return;
    // The close is refused before the hide is tried: if hiding fails, the window stays open and a
    // line is printed.
    event.prevent_close();
    auto hidden = app.window_op(label, shell::WindowOp::hide);
    if (!hidden) std::fprintf(stderr, "Failed to hide Quellix in the system tray: %s\n", hidden.error().c_str());
}

// The list of ends is held through a shared pointer, so copies of the returned hook count the same
// ends.
shell::WebProcessEndHook main_page_recovery(Clock& clock) {
    // Main thread only, as the hook is.
    auto ends = std::make_shared<std::deque<Clock::Instant>>();
    return [&clock, ends](shell::App& app, const std::string& label, const shell::WebProcessEnd&) {
        if (label != kMainWindow) return;
        // The oldest end is at the front, so dropping from there until one is recent enough leaves
        // just the ends within the window.
        const auto now = clock.now();
        while (!ends->empty() && now - ends->front() > kMainPageReloadWindow) ends->pop_front();
        ends->push_back(now);
        // With a limit of 3 in two minutes, ends at 0, 30 and 60 s each reload the page and a
        // fourth at 90 s shows the notice. A fourth at 130 s first drops the one at 0 s, so three
        // remain and the page is loaded again.
        if (ends->size() > static_cast<std::size_t>(kMainPageReloads)) {
            std::fprintf(stderr, "the main window's page keeps ending; it is not loaded again\n");
            (void)app.window_op(label, shell::WindowOp::ShowNotice{std::string(kMainPageLostText)});
            return;
        }
        (void)app.window_op(label, shell::WindowOp::reload);
    };
}

static shell::TraySpec tray_spec(shell::App& app, bool with_icon) {
    shell::TraySpec spec;
    spec.id = "quellix-main-tray";
    spec.tooltip = "Quellix";
    // These ids are what `handle_tray_menu_event` compares against; an id changed in one place
    // alone leaves its menu item without effect.
    spec.menu = {{"open-main-window", "Открыть Quellix", true, std::nullopt},
                 {"quit-application", "Выход", true, std::nullopt}};
    // A left click restores the window, so it must not open the menu as well.
    spec.menu_on_left_click = false;
    if (with_icon) spec.icon = app.context().window_icon;
    spec.on_icon_event = [app](const shell::TrayIconEvent& event) mutable { handle_tray_icon_event(app, event); };
    spec.on_menu_event = [app](const shell::MenuEvent& event) mutable { handle_tray_menu_event(app, event); };
    return spec;
}

Result<void> build_tray(shell::App& app) {
    auto built = app.build_tray(tray_spec(app, true));
    // Without a picture in the context the second attempt would be the same as the first, so its
    // error is final. If the attempt without a picture fails too, the first error is the one
    // returned.
    if (built || !app.context().window_icon) return built;
    // The picture needs room on disk (a full runtime folder has none); the menu, and with it the quit, needs
    // none, so the tray goes on without it.
    if (!app.build_tray(tray_spec(app, false))) return built;
    std::fprintf(stderr, "The Quellix tray icon shows no picture: %s\n", built.error().c_str());
    // A tray without its picture counts as success, so the setup sequence goes on.
    return ok();
}

static void restore_from_tray(shell::App& app) {
    auto restored = restore_main_window(app);
    if (!restored) {
        std::fprintf(stderr, "Failed to restore Quellix from the system tray: %s\n", restored.error().c_str());
    }
}

void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
    using E = shell::TrayIconEvent;
    // Acting on the release alone makes one click restore the window once, not at both press and
    // release.
    if (event.kind == E::Kind::click && event.button == E::Button::left && event.state == E::ButtonState::up) {
        restore_from_tray(app);
    }
}

void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event) {
    if (event.id == "open-main-window") {
        restore_from_tray(app);
    } else if (event.id == "quit-application") {
        // Unlike closing the window, this ends the program, after the overlay and the agent have
        // been stopped.
        quit_application(app);
    }
}

Result<void> minimize_main_window(shell::App& app) { return main_window_op(app, shell::WindowOp::minimize); }

Result<void> close_main_window(shell::App& app) { return main_window_op(app, shell::WindowOp::close); }

Result<void> start_main_window_drag(shell::App& app) { return main_window_op(app, shell::WindowOp::start_dragging); }

// Opens nothing: each call ends in this refusal, which the page gets as the command's error.
Result<void> open_debug_window() { return err("Debug недоступен в production-сборке."); }

shell::CommandTable main_window_commands() {
    using shell::null_or_error;
    return {
        shell::command("minimize_main_window",
                       [](shell::App& app) { return null_or_error(minimize_main_window(app)); }),
        shell::command("close_main_window", [](shell::App& app) { return null_or_error(close_main_window(app)); }),
        shell::command("start_main_window_drag",
                       [](shell::App& app) { return null_or_error(start_main_window_drag(app)); }),
        shell::command("open_debug_window", [](shell::App&) { return null_or_error(open_debug_window()); }),
        // The opener may take its time: it runs on the blocking pool, and the page hears its answer when it ends.
        shell::asynchronous_command(
            "open_external_url",
            [](shell::App&, const shell::Invocation&, const shell::CommandArgs& args) -> Result<shell::Command::Job> {
                // Reading and checking happen before a job exists, so a refused address is
                // answered without using the blocking pool.
                auto url = args.string("url");
                if (!url) return std::move(url).take_error();
                auto checked = checked_external_url(url.value());
                if (!checked) return std::move(checked).take_error();
                // The job owns its address, because it runs after this function has returned.
                return shell::Command::Job(
                    [address = std::move(checked).value()] { return null_or_error(open_checked_url(address)); });
            }),
    };
}

Result<std::string> checked_external_url(std::string_view url) {
    std::string_view trimmed = trim_unicode_whitespace(url);
    // The comparison is case-sensitive, so a scheme in capitals is refused. `substr` shortens
    // itself to the text's length, so an empty or very short text is refused here too.
    if (trimmed.substr(0, 8) != "https://" && trimmed.substr(0, 7) != "http://") {
        return err("Можно открыть только http/https ссылку.");
    }
    // Trimming removed line breaks at both ends; this refuses one left in the middle.
    if (trimmed.find_first_of("\r\n") != std::string_view::npos) return err("Некорректная ссылка.");
    return std::string(trimmed);
}

Result<void> open_checked_url(const std::string& url) {
    auto opened = platform::open_in_browser(url);
    if (!opened) return err("Не удалось открыть ссылку в браузере: " + opened.error() + ".");
    return ok();
}

}  // namespace quellix::app
