/*
 * Answers the overlay pages' calls: it decodes their arguments, records the result in the shared
 * `OverlayHostState`, and then sends host events or publishes the playback state where others need
 * to know. Status changes go through `update_status`, whose callback answers whether the surface
 * loop should be woken; reports follow once it has returned, so a failed report leaves the new
 * status in place. Surface commands first match the claimed surface against the calling window.
 * Only `agent_connection` may wait: it answers at once when the connection is known, and otherwise
 * hands a job the wait for it.
 */
#include "overlay/host/commands.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "assets/window_labels.h"
#include "overlay/host/surface_loop.h"
#include "platform/loopback.h"
#include "platform/path_owner.h"

namespace quellix::overlay::host {
namespace {

using protocol::HostEvent;
using protocol::OverlaySurface;
using shell::CommandArgs;
using shell::Invocation;

Error poisoned() { return err(std::string(kPoisonedLock)); }

// A page may speak only for the surface of its own window.
Result<void> check_surface(const std::string& window_label, OverlaySurface surface) {
    // A window that has no surface gets a different error from a window that names another
    // window's surface.
    auto own = surface_of_window(window_label);
    if (!own) return err(std::string(kUnknownSurface));
    if (*own != surface) return err(std::string(kSurfaceIdentityMismatch));
    return ok();
}

// Decoded by the same rules as a surface inside a protocol message.
Result<OverlaySurface> surface_argument(const CommandArgs& args) {
    auto value = args.value("surface");
    if (!value) return std::move(value).take_error();
    auto surface = protocol::decode_overlay_surface(value.value());
    // The decoder's text is wrapped with the argument's name, so the page sees which argument was
    // refused.
    if (!surface) return args.invalid("surface", surface.error());
    return surface;
}

// The three flags are read before a state is built, so one unreadable flag gives an error and the
// stored state stays as it was.
Result<RuntimeActivationState> runtime_argument(const CommandArgs& args) {
    auto record = args.record("state", {"userEnabled", "authenticated", "gsiMatchActive"});
    if (!record) return std::move(record).take_error();
    CommandArgs fields = args.nested("state", record.value());
    auto enabled = fields.boolean("userEnabled");
    if (!enabled) return std::move(enabled).take_error();
    auto authenticated = fields.boolean("authenticated");
    if (!authenticated) return std::move(authenticated).take_error();
    auto match = fields.boolean("gsiMatchActive");
    if (!match) return std::move(match).take_error();
    return RuntimeActivationState{enabled.value(), authenticated.value(), match.value()};
}

// Checks only that the values can be read; ranges are left to `advice_bounds_from`. Even an
// invisible rectangle must bring its four numbers, although they are then ignored.
Result<AdviceBoundsPayload> bounds_argument(const CommandArgs& args) {
    auto record = args.record("bounds", {"x", "y", "width", "height", "visible"});
    if (!record) return std::move(record).take_error();
    CommandArgs fields = args.nested("bounds", record.value());
    AdviceBoundsPayload bounds;
    // Each key is paired with the address of its field, so the loop fills `bounds` in place and
    // stops at the first unreadable number.
    for (auto [key, value] : {std::pair{"x", &bounds.x}, std::pair{"y", &bounds.y}, std::pair{"width", &bounds.width},
                              std::pair{"height", &bounds.height}}) {
        auto number = fields.number(key);
        if (!number) return std::move(number).take_error();
        *value = number.value();
    }
    auto visible = fields.boolean("visible");
    if (!visible) return std::move(visible).take_error();
    bounds.visible = visible.value();
    return bounds;
}

// The bodies below run on the main thread with the state already looked up.

Result<Json> surface_ready(const shell::App& app, OverlayHostState& state, OverlaySurface surface) {
    // Becomes true only in the call that turns the surface's flag from false to true. A page that
    // reports ready again renews its heartbeat but causes no second `SurfaceReady`.
    bool first = false;
    auto updated = update_status(state, [&](OverlayHostStatus& s) {
        bool& ready = surface == OverlaySurface::content ? s.content_ready : s.controls_ready;
        first = !ready;
        ready = true;
        (surface == OverlaySurface::content ? s.content_heartbeat : s.controls_heartbeat) = state.clock.now();
        // Wakes the surface loop on repeated calls too, unlike a heartbeat that was still fresh.
        return true;
    });
    if (!updated) return poisoned();
    // The flag stays set when the report cannot be written, so it is never sent twice.
    if (first) {
        if (auto sent = send_host_event(app, HostEvent::SurfaceReady{surface}); !sent)
            return std::move(sent).take_error();
    }
    // Reached on repeated calls as well, but not when the first report could not be sent.
    report_host_ready(app);
    return Json(nullptr);
}

Result<Json> surface_heartbeat(OverlayHostState& state, OverlaySurface surface) {
    auto updated = update_status(state, [&](OverlayHostStatus& s) {
        auto& beat = surface == OverlaySurface::content ? s.content_heartbeat : s.controls_heartbeat;
        const Clock::Instant now = state.clock.now();
        // Judged on the old beat, so it must come before the overwrite. A beat that had lapsed
        // gives false here, and the callback then answers true to wake the loop.
        const bool was_fresh = heartbeat_fresh(beat, now);
        beat = now;
        // Renewing a beat that was still fresh changes no health: the surface loop is not woken for it.
        return !was_fresh;
    });
    if (!updated) return poisoned();
    return Json(nullptr);
}

Result<Json> surface_failed(const shell::App& app, OverlaySurface surface) {
    // The host ends only once the parent has been told why, and then says nothing more.
    if (auto sent = send_last_host_event(app, HostEvent::Error{bootstrap_failed_code(surface), false}); !sent) {
        // When the parent cannot be told, the host keeps running and the page gets the error.
        return std::move(sent).take_error();
    }
    end_host(app, kHostExitSurfaceFailed);
    return Json(nullptr);
}

Result<Json> runtime_state(const shell::App& app, OverlayHostState& state, RuntimeActivationState runtime) {
    RuntimeActivationState before;
    auto updated = update_status(state, [&](OverlayHostStatus& s) {
        // Stores the new flags and takes out the old ones in a single update, so the comparison
        // below sees exactly the state that this call replaced.
        before = std::exchange(s.runtime, runtime);
        return true;
    });
    if (!updated) return poisoned();
    // Compares the verdicts and not the flags: a flag may change without changing whether
    // activation is allowed, and then no event is sent.
    if (activation_allowed(before) != activation_allowed(runtime)) {
        if (auto sent = send_host_event(app, HostEvent::ActivationChanged{activation_allowed(runtime)}); !sent) {
            return std::move(sent).take_error();
        }
    }
    // Published even when the verdict stayed the same, but skipped when the event above failed to
    // go out.
    if (auto published = publish_playback_state(app); !published) return std::move(published).take_error();
    return Json(nullptr);
}

Result<Json> advice_bounds(OverlayHostState& state, const std::string& window_label,
                           const AdviceBoundsPayload& payload) {
    if (window_label != assets::kOverlayWindow) return err(std::string(kBoundsNotFromContent));
    // Converted before the update, so refused bounds leave the previously stored rectangle in
    // force.
    auto bounds = advice_bounds_from(payload);
    if (!bounds) return std::move(bounds).take_error();
    auto updated = update_status(state, [&](OverlayHostStatus& s) {
        s.advice_bounds = bounds.value();
        return true;
    });
    if (!updated) return poisoned();
    return Json(nullptr);
}

// Keeps nothing in the host state: the rectangles go straight to the window. An empty list is
// valid and hands over an area without rectangles.
Result<Json> drawn_regions(const shell::App& app, const std::string& window_label, const std::vector<double>& numbers) {
    if (window_label != assets::kOverlayWindow) return err(std::string(kRegionsNotFromContent));
    auto rects = drawn_regions_from(numbers);
    if (!rects) return std::move(rects).take_error();
    return shell::null_or_error(app.window_op(assets::kOverlayWindow, shell::WindowOp::DrawnArea{rects.value()}));
}

Result<Json> toggle_panel(const shell::App& app, OverlayHostState& state) {
    bool collapsed = false;
    // The panel toggle wakes nobody: the surface loop does not watch it.
    auto updated = update_status(state, [&](OverlayHostStatus& s) {
        // Assigns from right to left: the stored flag flips and `collapsed` receives its new
        // value. Starting from false, both become true and the page is answered true.
        collapsed = s.panel_collapsed = !s.panel_collapsed;
        return false;
    });
    if (!updated) return poisoned();
    // The flip stands when a report fails; a page can read the actual value through
    // `overlay_panel_state`.
    if (auto emitted = emit_panel_state(app, collapsed); !emitted) return std::move(emitted).take_error();
    if (auto published = publish_playback_state(app); !published) return std::move(published).take_error();
    return Json(collapsed);
}

Result<Json> voice_blocked(const shell::App& app, OverlayHostState& state, bool blocked) {
    // Nor does the voice flag.
    auto updated = update_status(state, [&](OverlayHostStatus& s) {
        s.voice_blocked = blocked;
        return false;
    });
    if (!updated) return poisoned();
    // A failed publish is answered as an error, with the voice flag already stored.
    return shell::null_or_error(publish_playback_state(app));
}

// Waits for the parent's `initialize` until more than 10 s have passed since the call.
Result<agent::AgentConnection> wait_for_connection(OverlayHostState& state) {
    auto locked = state.connection.lock(kPoisonedLock);
    if (!locked) return poisoned();
    const Clock::Instant start = state.clock.now();
    // The first instant at which the limit is exceeded.
    const Clock::Instant deadline = start + kAgentConnectionWait + Clock::Duration(1);
    for (;;) {
        // Looked at before the time, so a connection that arrives together with the last wake
        // still counts. It is copied out while the lock is held.
        if (locked.value()->has_value()) return **locked.value();
        if (state.clock.now() - start > kAgentConnectionWait) return err(std::string(kAgentConnectionTimeout));
        state.clock.wait_until(locked.value().native(), state.connection_changed, deadline);
        // Another task may have failed inside the lock during the wait, so this comes before the
        // value is read again.
        if (locked.value().broken()) return poisoned();
    }
}

// The pages ask before every request and event stream, so nothing of theirs reaches a program of another
// account that took the agent's port (the agent ended, the port was free a moment): the connection is refused
// while such a program listens there, or while who listens cannot be told. Where nothing listens, nothing
// can receive what the pages send; the answer says so (false), and a page then opens no event stream that
// could only be refused.
Result<bool> check_port_is_not_others(const agent::AgentConnection& connection) {
    auto port = agent::endpoint_port(connection.endpoint);
    if (!port) return std::move(port).take_error();
    auto listening = platform::loopback_listener(port.value());
    // The second half reads the listener only when the lookup succeeded. For a host running as
    // user 1000, a listener of user 1000 passes and gives true, one of user 1001 is refused, and
    // no listener gives false.
    if (!listening || (listening.value() && listening.value()->uid != platform::effective_user_id())) {
        return err(std::string(agent::kAgentUnavailableText));
    }
    return listening.value().has_value();
}

// The connection as the pages get it, with whether anything listens on its port.
Result<Json> connection_answer(const agent::AgentConnection& connection) {
    // Checked before the JSON is built, so a refused port gives the page the error alone and
    // nothing of the connection.
    auto listening = check_port_is_not_others(connection);
    if (!listening) return std::move(listening).take_error();
    Json json = agent::connection_json(connection);
    json["listening"] = listening.value();
    return json;
}

// A main-thread command over the state, with its page arguments read first.
template <class Body>
shell::Command state_command(std::string name, Body body) {
    return shell::command(std::move(name),
                          [body](shell::App& app, const Invocation& call, const CommandArgs& args) -> Result<Json> {
                              // Looked up at each call and not when the table is built, so a
                              // missing state becomes that call's error.
                              auto state = app.state<OverlayHostState>();
                              if (!state) return std::move(state).take_error();
                              return body(app, *state.value(), call, args);
                          });
}

// A surface command: the surface argument, then the identity of the calling window.
template <class Body>
shell::Command surface_command(std::string name, Body body) {
    return state_command(std::move(name),
                         [body](shell::App& app, OverlayHostState& state, const Invocation& call,
                                const CommandArgs& args) -> Result<Json> {
                             // Decoded first, so an unreadable surface is reported as a bad
                             // argument before any identity is compared.
                             auto surface = surface_argument(args);
                             if (!surface) return std::move(surface).take_error();
                             // The label comes from the invocation and not from the page's
                             // arguments, so a page cannot pass as the other surface by naming it.
                             if (auto own = check_surface(call.window_label(), surface.value()); !own)
                                 return std::move(own).take_error();
                             return body(app, state, surface.value());
                         });
}

}  // namespace

// Positions go to the nearest pixel and sizes go up: x 10.5 becomes 11, y 0.4 becomes 0, width
// 100.2 becomes 101. A visible rectangle of width 0.3 is stored as 1, so its size cannot round
// down to zero.
Result<AdviceBounds> advice_bounds_from(const AdviceBoundsPayload& bounds) {
    // Returns before the numbers are examined, so even NaN is accepted for an invisible rectangle.
    if (!bounds.visible) return AdviceBounds{};
    // `above_zero` separates sizes from positions: 0 passes for x but not for width, and 16384
    // passes for both. NaN and the infinities fail `isfinite`.
    auto fits = [](double value, bool above_zero) {
        return std::isfinite(value) && (above_zero ? value > 0 : value >= 0) && value <= kMaxAdviceBoundsPixels;
    };
    if (!fits(bounds.x, false) || !fits(bounds.y, false) || !fits(bounds.width, true) || !fits(bounds.height, true)) {
        return err(std::string(kInvalidAdviceBounds));
    }
    // Within those limits no conversion can overflow.
    return AdviceBounds{
        true, static_cast<std::int32_t>(std::round(bounds.x)), static_cast<std::int32_t>(std::round(bounds.y)),
        static_cast<std::uint32_t>(std::ceil(bounds.width)), static_cast<std::uint32_t>(std::ceil(bounds.height))};
}

Result<std::vector<shell::WindowOp::DrawnArea::Rect>> drawn_regions_from(const std::vector<double>& regions) {
    // The list is flat, four numbers to a rectangle: 256 numbers make 64 and pass, 260 make 65 and
    // are refused, and 6 leave an incomplete one. Checking this first keeps the reads at `i + 3`
    // within the list.
    if (regions.size() % 4 != 0 || regions.size() / 4 > kMaxDrawnRegions) return err(std::string(kInvalidDrawnRegions));
    std::vector<shell::WindowOp::DrawnArea::Rect> rects;
    for (std::size_t i = 0; i < regions.size(); i += 4) {
        const double x = regions[i], y = regions[i + 1], width = regions[i + 2], height = regions[i + 3];
        // As each number is at most 16384, a right or bottom edge is at most 32768, which the
        // conversions to `int` below can hold.
        auto within = [](double value, bool above_zero) {
            return std::isfinite(value) && (above_zero ? value > 0 : value >= 0) && value <= kMaxAdviceBoundsPixels;
        };
        if (!within(x, false) || !within(y, false) || !within(width, true) || !within(height, true)) {
            // One bad rectangle refuses the whole list, so the window is not given a partial area.
            return err(std::string(kInvalidDrawnRegions));
        }
        // The size is taken from the rounded edges and not by rounding it alone. With x 10.6 and
        // width 2.8 the right edge is 13.4: left becomes 10, the edge 14 and the width 4. Rounding
        // 2.8 up to 3 would end at 13 and miss the last touched pixel.
        const auto left = static_cast<int>(std::floor(x)), top = static_cast<int>(std::floor(y));
        rects.push_back(
            {left, top, static_cast<int>(std::ceil(x + width)) - left, static_cast<int>(std::ceil(y + height)) - top});
    }
    return rects;
}

shell::CommandTable commands() {
    return {
        shell::asynchronous_command(
            "agent_connection",
            // Once the parent has sent the connection, as at every call after the start, the answer needs
            // no wait: it is given on the main thread.
            [](shell::App& app, const Invocation&, const CommandArgs&) -> std::optional<Result<Json>> {
                auto state = app.state<OverlayHostState>();
                if (!state) return Result<Json>(std::move(state).take_error());
                // Copied out in a scope of its own, so the lock is free again before
                // `connection_answer` looks up who listens on the port.
                std::optional<agent::AgentConnection> known;
                {
                    auto locked = state.value()->connection.lock(kPoisonedLock);
                    if (!locked) return Result<Json>(poisoned());
                    known = *locked.value();
                }
                // An empty answer means "not known yet" and leads to the job below; errors, by
                // contrast, are final answers.
                if (!known) return std::nullopt;
                return connection_answer(*known);
            },
            [](shell::App& app, const Invocation&, const CommandArgs&) -> Result<shell::Command::Job> {
                auto state = app.state<OverlayHostState>();
                if (!state) return std::move(state).take_error();
                // The job outlives this call, so it captures the state's handle by value and none
                // of the references passed in.
                return shell::Command::Job([state = state.value()]() -> Result<Json> {
                    // Looks again before it waits, so a connection that arrived since the quick
                    // look is returned without delay.
                    auto connection = wait_for_connection(*state);
                    if (!connection) return std::move(connection).take_error();
                    return connection_answer(connection.value());
                });
            }),
        state_command(
            "set_overlay_voice_blocked",
            [](shell::App& app, OverlayHostState& state, const Invocation&, const CommandArgs& args) -> Result<Json> {
                auto blocked = args.boolean("blocked");
                if (!blocked) return std::move(blocked).take_error();
                return voice_blocked(app, state, blocked.value());
            }),
        surface_command("overlay_surface_ready", surface_ready),
        surface_command("overlay_surface_heartbeat",
                        [](shell::App&, OverlayHostState& state, OverlaySurface surface) {
                            return surface_heartbeat(state, surface);
                        }),
        surface_command("overlay_surface_failed", [](shell::App& app, OverlayHostState&,
                                                     OverlaySurface surface) { return surface_failed(app, surface); }),
        state_command(
            "overlay_runtime_state",
            [](shell::App& app, OverlayHostState& state, const Invocation&, const CommandArgs& args) -> Result<Json> {
                auto runtime = runtime_argument(args);
                if (!runtime) return std::move(runtime).take_error();
                return runtime_state(app, state, runtime.value());
            }),
        state_command(
            "overlay_advice_bounds",
            [](shell::App&, OverlayHostState& state, const Invocation& call, const CommandArgs& args) -> Result<Json> {
                // Read before the window is checked, so malformed bounds from a wrong window are
                // reported as malformed.
                auto bounds = bounds_argument(args);
                if (!bounds) return std::move(bounds).take_error();
                return advice_bounds(state, call.window_label(), bounds.value());
            }),
        shell::command("overlay_drawn_regions",
                       [](shell::App& app, const Invocation& call, const CommandArgs& args) -> Result<Json> {
                           // Registered without the state lookup, since drawing regions neither
                           // reads nor changes the host state.
                           auto regions = args.numbers("regions");
                           if (!regions) return std::move(regions).take_error();
                           return drawn_regions(app, call.window_label(), regions.value());
                       }),
        state_command("overlay_panel_state",
                      [](shell::App&, OverlayHostState& state, const Invocation&, const CommandArgs&) -> Result<Json> {
                          // A plain lock and not `update_status`, because a read has no change to
                          // wake the surface loop for.
                          auto locked = state.status.lock(kPoisonedLock);
                          if (!locked) return poisoned();
                          return Json(locked.value()->panel_collapsed);
                      }),
        state_command("toggle_overlay_panel", [](shell::App& app, OverlayHostState& state, const Invocation&,
                                                 const CommandArgs&) { return toggle_panel(app, state); }),
        state_command("overlay_playback_state",
                      [](shell::App&, OverlayHostState& state, const Invocation&, const CommandArgs&) -> Result<Json> {
                          auto locked = state.status.lock(kPoisonedLock);
                          if (!locked) return poisoned();
                          // Derived while the lock is held, so the answer reflects one moment of
                          // the status and not a mix of two updates.
                          return playback_state_json(playback_state(*locked.value()));
                      }),
    };
}

}  // namespace quellix::overlay::host
