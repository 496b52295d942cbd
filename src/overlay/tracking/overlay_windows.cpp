#include "overlay/tracking/overlay_windows.h"

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "overlay/tracking/placement.h"

namespace quellix::overlay::host {
namespace {

using shell::WindowOp;

// Runs `task` on the main thread and waits for its answer. A task that answers late still runs; its
// answer is dropped.
Result<void> on_main_thread(const shell::App& app, std::function<Result<void>(const shell::App&)> task) {
    if (app.on_main_thread()) return task(app);
    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<void>> result;
    };
    auto answer = std::make_shared<Answer>();
    bool posted = app.post([app, answer, task = std::move(task)] {
        auto result = task(app);
        std::lock_guard lock(answer->mutex);
        answer->result = std::move(result);
        answer->done.notify_all();
    });
    if (!posted) return err("the event loop has ended");
    std::unique_lock lock(answer->mutex);
    if (!answer->done.wait_for(lock, kMainThreadAnswerLimit, [&] { return answer->result.has_value(); })) {
        return err("the main thread did not carry out the window operation within " +
                   std::to_string(kMainThreadAnswerLimit.count()) + " ms");
    }
    return std::move(*answer->result);
}

// Carries out `ops` on window `label` in order; the first failure ends it.
Result<void> run_ops(const shell::App& app, const std::string& label, std::initializer_list<WindowOp> ops) {
    for (const WindowOp& op : ops) {
        if (auto done = app.window_op(label, op); !done) return done;
    }
    return ok();
}

shell::WindowOp place_op(const ScreenRect& rect) { return WindowOp::Place{rect.x, rect.y, rect.width, rect.height}; }

}  // namespace

Result<void> prepare_overlay_window(const shell::App& app, OverlayWindow& window, bool click_through) {
    if (auto native = app.native_window(window.label); !native) return std::move(native).take_error();

    const std::uint64_t style = overlay_ex_style(window.ex_style, click_through);
    if (style != window.ex_style) {
        const bool transparent = (style & kExTransparent) != 0;
        auto applied = on_main_thread(app, [label = window.label, transparent](const shell::App& a) {
            return a.window_op(label, WindowOp::ClickThrough{transparent});
        });
        // The style is what the window now has: kept only once carried out, so a retry tries again.
        if (applied) window.ex_style = style;
    }
    // X has no empty windows: the smallest one stands for "no size" until the first placement.
    auto parked = on_main_thread(app, [label = window.label](const shell::App& a) {
        return run_ops(a, label, {WindowOp::Place{0, 0, 1, 1}, WindowOp::KeepAbove{true}});
    });
    if (!parked) return err(std::string(kPrepareFailedText));
    return ok();
}

Result<void> place_overlay_windows(const shell::App& app, const OverlayWindow& content, const OverlayWindow& controls,
                                   const DotaWindow& dota) {
    if (auto native = app.native_window(content.label); !native) return std::move(native).take_error();
    if (auto native = app.native_window(controls.label); !native) return std::move(native).take_error();
    const ScreenRect client = dota.client();
    const ScreenRect corner = controls_rect(client, dota.dpi);
    // One visit to the main thread for both windows; the controls window is not touched when the content
    // window could not be placed.
    auto placed = on_main_thread(
        app, [content = content.label, controls = controls.label, client, corner](const shell::App& a) -> Result<void> {
            for (const auto& [label, rect] : {std::pair{content, client}, std::pair{controls, corner}}) {
                // Raised on every placement: a popup has no window manager that keeps it above the game.
                auto done =
                    run_ops(a, label, {place_op(rect), WindowOp::show_without_focus, WindowOp::KeepAbove{true}});
                if (!done) return done;
            }
            return ok();
        });
    if (!placed) return err(std::string(kPlaceFailedText));
    return ok();
}

namespace {

// Hides `targets` in one visit to the main thread, then asks the window system about all of them at once;
// for each, whether it is no longer shown, or why it could not be hidden. With `ask_first` the window
// system is asked before as well: a window that it does not show counts as hidden and is left alone, and
// without a shown one the main thread is not visited at all.
std::vector<Result<bool>> hide_native_windows(const shell::App& app, const platform::WindowSystem& windows,
                                              std::initializer_list<const OverlayWindow*> targets, bool ask_first) {
    std::vector<Result<bool>> results;
    // The windows to hide: where their answer goes, their label and their id.
    struct Target {
        std::size_t at;
        std::string label;
        platform::WindowId id;
    };
    std::vector<Target> hiding;
    auto ids_of = [](const std::vector<Target>& targets) {
        std::vector<platform::WindowId> ids;
        for (const Target& target : targets) ids.push_back(target.id);
        return ids;
    };
    for (const OverlayWindow* window : targets) {
        auto native = app.native_window(window->label);
        if (!native) {
            results.emplace_back(std::move(native).take_error());
            continue;
        }
        results.emplace_back(false);
        hiding.push_back({results.size() - 1, window->label, static_cast<platform::WindowId>(native.value())});
    }
    if (ask_first && !hiding.empty()) {
        const std::vector<bool> shown = windows.shown(ids_of(hiding));
        std::vector<Target> still_shown;
        for (std::size_t i = 0; i < hiding.size(); ++i) {
            if (shown[i]) {
                still_shown.push_back(std::move(hiding[i]));
            } else {
                results[hiding[i].at] = true;
            }
        }
        hiding = std::move(still_shown);
    }
    if (hiding.empty()) return results;
    std::vector<std::string> labels;
    for (const Target& target : hiding) labels.push_back(target.label);
    // The toolkit's answer is not looked at; the window system's view decides.
    auto hidden = on_main_thread(app, [labels](const shell::App& a) {
        for (const auto& label : labels) (void)a.window_op(label, WindowOp::hide);
        return ok();
    });
    const std::vector<bool> shown = hidden ? windows.shown(ids_of(hiding)) : std::vector<bool>();
    for (std::size_t i = 0; i < hiding.size(); ++i) {
        if (hidden) {
            results[hiding[i].at] = !shown[i];
        } else {
            results[hiding[i].at] = err(hidden.error());
        }
    }
    return results;
}

SurfaceHide report_hide(const Result<bool>& hidden, std::string_view surface) {
    if (hidden) return {hidden.value(), false};
    std::fprintf(stderr, "overlay %.*s window hide failed: %s\n", static_cast<int>(surface.size()), surface.data(),
                 hidden.error().c_str());
    return {false, true};
}

}  // namespace

Result<bool> hide_native_window(const shell::App& app, const platform::WindowSystem& windows,
                                const OverlayWindow& window) {
    return std::move(hide_native_windows(app, windows, {&window}, false).front());
}

SurfaceHide hide_overlay_surface(const shell::App& app, const platform::WindowSystem& windows,
                                 const OverlayWindow& window, std::string_view surface) {
    return report_hide(hide_native_window(app, windows, window), surface);
}

SurfaceHides hide_overlay_surfaces(const shell::App& app, const platform::WindowSystem& windows,
                                   const OverlayWindow& content, const OverlayWindow& controls, bool known_hidden) {
    auto hidden = hide_native_windows(app, windows, {&content, &controls}, known_hidden);
    SurfaceHide content_hide = report_hide(hidden[0], "content");
    return {content_hide, report_hide(hidden[1], "controls")};
}

}  // namespace quellix::overlay::host
