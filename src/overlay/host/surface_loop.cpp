#include "overlay/host/surface_loop.h"

#include <algorithm>
#include <cstdio>

#include "overlay/tracking/placement.h"

namespace quellix::overlay::host {
namespace {

using protocol::HostEvent;

// What one pass reads of the status, under the lock, at its start.
struct Snapshot {
    std::uint64_t activation_generation = 0;
    bool activation_active = false;
    RuntimeActivationState runtime;
    AdviceBounds advice_bounds;
    bool panel_collapsed = false;
    bool healthy = false;
    // While healthy: the first instant at which a heartbeat is too old.
    Clock::Instant health_runs_out{};
};

// The part of the status whose writers wake `status_changed`, the heartbeats as the health they give at
// `at`: the loop's own fields, the voice flag and the panel toggle are left out, as they wake nobody.
WatchedStatus watched(const OverlayHostStatus& s, Clock::Instant at) {
    return {s.activation_generation, s.activation_active, s.runtime,       s.advice_bounds,  surfaces_healthy(s, at),
            s.content_loaded,        s.controls_loaded,   s.content_ready, s.controls_ready, s.ready_reported};
}

}  // namespace

bool heartbeat_fresh(const std::optional<Clock::Instant>& heartbeat, Clock::Instant now) {
    return heartbeat && now - *heartbeat <= kHeartbeatLimit;
}

bool surfaces_healthy(const OverlayHostStatus& status, Clock::Instant now) {
    return status.content_loaded && status.controls_loaded && status.content_ready && status.controls_ready &&
           heartbeat_fresh(status.content_heartbeat, now) && heartbeat_fresh(status.controls_heartbeat, now);
}

SurfaceLoop::SurfaceLoop(shell::App app, std::string content_label, std::string controls_label,
                         platform::WindowSystem& windows, const dota::DotaProcessSource& processes, Clock& clock)
    : app_(std::move(app)),
      windows_(windows),
      clock_(clock),
      tracker_(windows, processes, clock),
      content_{std::move(content_label)},
      controls_{std::move(controls_label)} {}

void SurfaceLoop::send(const HostEvent& event) { (void)send_running_host_event(app_, event); }

bool SurfaceLoop::prepare() {
    const Clock::Instant start = clock_.now();
    for (;;) {
        auto prepared = prepare_overlay_window(app_, content_, true);
        if (prepared) prepared = prepare_overlay_window(app_, controls_, false);
        if (prepared) return true;
        if (clock_.now() - start >= kPrepareLimit) {
            (void)send_last_host_event(
                app_, HostEvent::Error{std::string(kNativeWindowUnavailable) + prepared.error(), false});
            end_host(app_, kHostExitNoNativeWindow);
            return false;
        }
        clock_.sleep_for(kPrepareRetry);
    }
}

std::optional<Clock::Duration> SurfaceLoop::pass() {
    auto found_state = app_.state<OverlayHostState>();
    if (!found_state) return std::nullopt;
    OverlayHostState& state = *found_state.value();
    if (state.shutdown.load() || state.exit_requested.load()) return std::nullopt;

    Snapshot snapshot;
    {
        auto status = state.status.lock(kPoisonedLock);
        if (!status) return std::nullopt;
        const OverlayHostStatus& s = *status.value();
        seen_at_ = clock_.now();
        seen_ = watched(s, seen_at_);
        snapshot = {s.activation_generation, s.activation_active, s.runtime,
                    s.advice_bounds,         s.panel_collapsed,   seen_.healthy};
        if (snapshot.healthy) {
            snapshot.health_runs_out =
                std::min(*s.content_heartbeat, *s.controls_heartbeat) + kHeartbeatLimit + Clock::Duration(1);
        }
    }
    rest_until_.reset();

    if (snapshot.healthy != reported_healthy_) {
        send(HostEvent::SurfaceHealthChanged{snapshot.healthy});
        reported_healthy_ = snapshot.healthy;
    }

    // Read along with the window when the hover test may matter: it then costs no round trip of its own.
    tracker_.cursor_wanted = snapshot.healthy && snapshot.activation_active && activation_allowed(snapshot.runtime) &&
                             !snapshot.panel_collapsed && snapshot.advice_bounds.visible;
    const std::optional<DotaWindow> window = find_dota_window(tracker_);
    if (window.has_value() != reported_window_available_) {
        send(HostEvent::DotaWindowChanged{window.has_value()});
        reported_window_available_ = window.has_value();
    }

    const bool eligible = snapshot.healthy && snapshot.activation_active && activation_allowed(snapshot.runtime);
    const bool match_active = eligible && window.has_value();
    if (match_active != reported_match_active_) {
        if (!match_active) (void)app_.emit_to(content_.label, kMatchEndedEvent, nullptr);
        send(HostEvent::MatchStateChanged{match_active});
        reported_match_active_ = match_active;
    }

    const bool show = match_active && window->foreground;
    bool hovered = false;
    // The pointer counts only when the answer can matter.
    if (show && !snapshot.panel_collapsed && snapshot.advice_bounds.visible) {
        if (auto cursor = tracker_.cursor) {
            const AdviceBounds& b = snapshot.advice_bounds;
            hovered = cursor_over_advice({window->x, window->y}, b.x, b.y, b.width, b.height, *cursor);
        }
    }

    bool hover_changed = false;
    if (auto status = state.status.lock(kPoisonedLock)) {
        if (status.value()->advice_hovered != hovered) {
            status.value()->advice_hovered = hovered;
            hover_changed = true;
        }
    }
    if (hover_changed) (void)app_.emit_to(content_.label, kAdviceHoverEvent, Json{{"hovered", hovered}});

    // A shutdown or an exit asked for meanwhile: the main loop that would do the window work is ending.
    if (state.shutdown.load() || state.exit_requested.load()) return std::nullopt;
    std::optional<std::string_view> error_code;
    if (show) {
        // Even a failed placement may have shown one of them.
        hidden_confirmed_ = false;
        shown_since_new_web_process_ = true;
        if (auto placed = place_overlay_windows(app_, content_, controls_, *window); !placed) {
            std::fprintf(stderr, "overlay window positioning failed: %s\n", placed.error().c_str());
            error_code = kPositionFailed;
        }
    } else {
        const auto [content, controls] = hide_overlay_surfaces(app_, windows_, content_, controls_, hidden_confirmed_);
        if (content.failed || controls.failed) {
            error_code = kHideFailed;
        } else if (!content.hidden || !controls.hidden) {
            error_code = kHideUnconfirmed;
        }
        hidden_confirmed_ = !error_code;
    }

    if (error_code) {
        if (reported_error_code_ != *error_code) {
            send(HostEvent::Error{std::string(*error_code), true});
            reported_error_code_ = std::string(*error_code);
        }
        return kActivePassInterval;
    }

    // Recorded only for the generation this pass saw: a newer activation is the next pass's business.
    bool visibility_changed = false;
    if (auto status = state.status.lock(kPoisonedLock)) {
        OverlayHostStatus& s = *status.value();
        if (s.activation_generation == snapshot.activation_generation &&
            (s.visible_generation != snapshot.activation_generation || s.overlay_visible != show)) {
            s.visible_generation = snapshot.activation_generation;
            s.overlay_visible = show;
            visibility_changed = true;
        }
    }
    if (visibility_changed) send(HostEvent::VisibilityChanged{snapshot.activation_generation, show});
    reported_error_code_.reset();
    // A web process keeps most of what drawing a match took of it (its painters' and compositor's memory)
    // for its whole life. Once the pages say the match is over and nothing shows, their process is made
    // anew: the next match cannot show before the new pages report it live, and their beats go on within
    // the health limit, so nobody sees it.
    if (!match_active && !snapshot.runtime.gsi_match_active && shown_since_new_web_process_) {
        shown_since_new_web_process_ = false;
        (void)app_.window_op(content_.label, shell::WindowOp::NewWebProcess{});
    }
    if (snapshot.activation_active) return kActivePassInterval;
    // Asked last: events that came during the pass's own questions are taken now, so from here on
    // anything new shows on the window system's descriptor.
    if (hidden_confirmed_ && snapshot.healthy && only_news_can_bring_dota(tracker_) && windows_.news_fd() >= 0 &&
        !windows_.top_level_change_pending()) {
        rest_until_ = snapshot.health_runs_out;
    }
    return kIdlePassInterval;
}

bool SurfaceLoop::wait(Clock::Duration interval) {
    auto found_state = app_.state<OverlayHostState>();
    if (!found_state) return false;
    OverlayHostState& state = *found_state.value();
    auto status = state.status.lock(kPoisonedLock);
    if (!status) return false;
    // A wake-up carries no mark of its own, so the wait ends when the status differs from what the pass
    // read (also for a change that came while the pass ran), at shutdown, or at the deadline. Health is
    // judged at the pass's instant: its ageing is the timed pass's business.
    auto quiet = [&] {
        return !state.shutdown.load() && !state.exit_requested.load() && watched(*status.value(), seen_at_) == seen_;
    };
    (void)wait_for_change(clock_, status.value().native(), state.status_changed, clock_.now() + interval, quiet);
    // Resting starts after the plain interval, so that a stream of window events (a window dragged
    // about) costs no more than a pass a second.
    if (!rest_until_ || !quiet() || !listen_for_news(state)) return true;
    (void)wait_for_change(clock_, status.value().native(), state.status_changed, *rest_until_,
                          [&] { return quiet() && !news_->arrived(); });
    return true;
}

bool SurfaceLoop::listen_for_news(OverlayHostState& state) {
    if (!news_) {
        news_ = std::make_unique<DesktopNews>(app_, windows_.news_fd(), [&state] {
            // Through the lock, so that a wait that has just found no news cannot miss this wake-up.
            wake_status_waiters(state);
        });
    }
    return news_->listen();
}

void SurfaceLoop::end() {
    news_.reset();
    hide_overlay_windows(app_);
}

void SurfaceLoop::run() {
    if (!prepare()) return;
    while (auto interval = pass()) {
        if (!wait(*interval)) break;
    }
    end();
}

SurfaceDesktop native_surface_desktop(std::optional<std::string> display, const dota::DotaProcessSource& processes) {
    return {[display] { return std::make_unique<platform::WindowQuery>(display); }, processes};
}

void run_surface_loop(std::string content_label, std::string controls_label, shell::App app) {
    auto state = app.state<OverlayHostState>();
    auto desktop = app.state<SurfaceDesktop>();
    if (!state || !desktop) return;
    auto windows = desktop.value()->open_windows();
    // Then the desktop has no windows: no Dota window is found and the overlay stays hidden.
    if (!windows->available()) {
        std::fprintf(stderr, "overlay cannot read the desktop's windows: %s\n", windows->unavailable_reason().c_str());
    }
    SurfaceLoop loop(std::move(app), std::move(content_label), std::move(controls_label), *windows,
                     desktop.value()->processes, state.value()->clock);
    loop.run();
}

}  // namespace quellix::overlay::host
