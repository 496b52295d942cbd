#include "overlay/host/overlay_host.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "assets/window_labels.h"
#include "overlay/host/surface_loop.h"
#include "overlay/protocol/framing.h"
#include "platform/io_error.h"
#include "platform/process.h"
#include "shell/events.h"
#include "support/thread_name.h"

namespace quellix::overlay::host {
namespace {

using assets::kOverlayControlWindow;
using assets::kOverlayWindow;
using protocol::HostEvent;
using protocol::OverlaySurface;
using protocol::ParentCommand;

Result<void> write_locked(protocol::FdSink& sink, const HostEvent& event) {
    auto written = protocol::write_host_event_frame(sink, event);
    if (!written) return err(written.error().text);
    return ok();
}

// Once the host has asked to end, nothing more is reported but the end itself.
Result<void> write_event(OverlayHostState& state, const HostEvent& event) {
    auto locked = state.events.lock(kPoisonedLock);
    if (!locked) return std::move(locked).take_error();
    if (state.exit_requested) return ok();
    return write_locked(*locked.value(), event);
}

// For a flag set without the lock: a waiter between its look at the flag and its wait still gets woken.
template <class T>
void wake_all(Guarded<T>& guarded, std::condition_variable& changed) {
    { auto passed = guarded.lock(kPoisonedLock); }
    changed.notify_all();
}

}  // namespace

void wake_status_waiters(OverlayHostState& state) { wake_all(state.status, state.status_changed); }

Result<void> emit_panel_state(const shell::App& app, bool collapsed) {
    Json payload = panel_state_json(collapsed);
    if (auto sent = app.emit_to(kOverlayWindow, kPanelStateEvent, payload); !sent) return sent;
    return app.emit_to(kOverlayControlWindow, kPanelStateEvent, payload);
}

namespace {

Result<void> publish(const shell::App& app, OverlayHostState& state) {
    OverlayPlaybackState playback;
    {
        auto locked = state.status.lock(kPoisonedLock);
        if (!locked) return std::move(locked).take_error();
        playback = playback_state(*locked.value());
    }
    // Every set bit moves the speech generation on, so a speech under way stops and queued ones turn stale.
    state.speech->publish_block(tts::SpeechBlock::lifecycle, playback.lifecycle_blocked);
    state.speech->publish_block(tts::SpeechBlock::panel, playback.panel_blocked);
    state.speech->publish_block(tts::SpeechBlock::voice, playback.voice_blocked);
    return app.emit_to(kOverlayWindow, kPlaybackStateEvent, playback_state_json(playback));
}

void report_ready(OverlayHostState& state) {
    bool report = false;
    auto updated = update_status(state, [&](OverlayHostStatus& s) {
        report = s.content_loaded && s.controls_loaded && s.content_ready && s.controls_ready && !s.ready_reported;
        if (report) s.ready_reported = true;
        return report;
    });
    if (report) (void)write_event(state, HostEvent::Ready{});
}

Result<void> switch_activation(const shell::App& app, OverlayHostState& state, std::uint64_t generation, bool active) {
    bool stale = false;
    auto updated = update_status(state, [&](OverlayHostStatus& s) {
        // A stale command is ignored, not refused; an equal generation is applied again.
        stale = generation < s.activation_generation;
        if (stale) return false;
        s.activation_generation = generation;
        s.activation_active = active;
        s.panel_collapsed = false;
        return true;
    });
    if (!updated) return std::move(updated).take_error();
    if (stale) return ok();
    if (auto emitted = emit_panel_state(app, false); !emitted) return emitted;
    return publish(app, state);
}

Result<void> apply(const shell::App& app, OverlayHostState& state, const ParentCommand& command) {
    {
        auto contact = state.last_parent_contact.lock(kPoisonedLock);
        if (!contact) return std::move(contact).take_error();
        *contact.value() = state.clock.now();
    }
    // Once shut down, only a ping is still answered: a late command must not lift the speech block that the
    // shutdown set, nor show anything again.
    if (state.shutdown && !std::holds_alternative<ParentCommand::Ping>(command.message)) return ok();
    return std::visit(
        shell::Overloaded{
            [&](const ParentCommand::Initialize& m) -> Result<void> {
                if (m.protocol_version != protocol::kOverlayProtocolVersion) {
                    return err(std::string(kProtocolVersionMismatch));
                }
                auto connection = checked_agent_connection(m.agent_endpoint, m.local_api_token);
                if (!connection) return err(std::string(kCredentialsInvalid));
                auto slot = state.connection.lock(kPoisonedLock);
                if (!slot) return std::move(slot).take_error();
                if (slot.value()->has_value()) return err(std::string(kAlreadyInitialized));
                *slot.value() = std::move(*connection);
                state.connection_changed.notify_all();
                return ok();
            },
            [&](const ParentCommand::Activate& m) { return switch_activation(app, state, m.generation, true); },
            [&](const ParentCommand::Deactivate& m) { return switch_activation(app, state, m.generation, false); },
            [&](const ParentCommand::SetVoicePlaybackBlocked& m) -> Result<void> {
                auto updated = update_status(state, [&](OverlayHostStatus& s) {
                    s.voice_blocked = m.blocked;
                    return false;
                });
                if (!updated) return std::move(updated).take_error();
                return publish(app, state);
            },
            [&](const ParentCommand::Ping& m) { return write_event(state, HostEvent::Pong{m.sequence}); },
            [&](const ParentCommand::Shutdown&) -> Result<void> {
                state.speech->set_block(tts::SpeechBlock::lifecycle);
                state.shutdown = true;
                wake_status_waiters(state);
                wake_all(state.connection, state.connection_changed);
                hide_overlay_windows(app);
                app.exit(0);
                return ok();
            },
        },
        command.message);
}

// The parent's commands, with the watchdog's look as the limit of every wait for them: the protocol thread
// is the one that waits for the parent anyway. The look comes when the parent's silence can first pass its
// limit (at the start: the limit of the state's own instant), and again for a later contact, so a parent
// that pings every 2 s costs about one look a limit beside its reads. Exactly 15 s of silence still passes. A
// look well after the instant it was due finds this process paused (stopped, or not run by a busy machine):
// what the parent wrote meanwhile may still be unread, so reading gets one check interval first; not twice
// running, so a host that is late at every look still ends when its parent is silent.
class ParentInput final : public protocol::ByteSource {
public:
    explicit ParentInput(OverlayHostState& state) : state_(state), source_(state.commands_fd.get()) {}

    // The watchdog found the parent silent: reading has stopped with an error.
    bool silent() const { return silent_; }

    protocol::IoResult<std::size_t> read(char* data, std::size_t size) override {
        for (;;) {
            // Once shut down, only pings are still answered and the parent's silence ends nothing.
            std::optional<Clock::Instant> look;
            if (!state_.shutdown) {
                look = next_look();
                if (!look) {
                    silent_ = true;
                    return protocol::IoError{protocol::IoErrorKind::other, "the parent fell silent"};
                }
            }
            if (state_.clock.wait_readable(state_.commands_fd.get(), look)) return source_.read(data, size);
        }
    }

private:
    // The instant of the next look, or none when the parent has been silent for too long.
    std::optional<Clock::Instant> next_look() {
        const Clock::Instant now = state_.clock.now();
        if (due_ && now < *due_) return due_;
        std::optional<Clock::Instant> contact;  // none when the contact lock is broken
        if (auto last = state_.last_parent_contact.lock(kPoisonedLock)) contact = *last.value();
        if (!contact) return std::nullopt;
        if (now - *contact <= kParentSilenceLimit) {
            may_wait_for_reading_ = true;
            due_ = *contact + kParentSilenceLimit + Clock::Duration(1);
        } else if (due_ && now - *due_ > kWatchdogPauseTolerance && may_wait_for_reading_) {
            may_wait_for_reading_ = false;
            due_ = now + kParentCheckInterval;
        } else {
            return std::nullopt;
        }
        return due_;
    }

    OverlayHostState& state_;
    protocol::FdSource source_;
    std::optional<Clock::Instant> due_;
    bool may_wait_for_reading_ = true;
    bool silent_ = false;
};

void read_commands(const shell::App& app, OverlayHostState& state) {
    ParentInput input(state);
    protocol::FrameReader reader(input, protocol::kFrameReaderBufferBytes);
    for (;;) {
        auto frame = protocol::read_parent_command_frame(reader);
        if (input.silent()) {
            hide_overlay_windows(app);
            end_host(app, kHostExitParentSilent);
            return;
        }
        if (std::holds_alternative<protocol::EndOfStream>(frame)) {
            end_host(app, 0);
            return;
        }
        if (const auto* unreadable = std::get_if<protocol::IoError>(&frame)) {
            (void)send_last_host_event(app,
                                       HostEvent::Error{std::string(kInvalidParentFrame) + unreadable->text, false});
            end_host(app, kHostExitBadFrame);
            return;
        }
        auto applied = apply(app, state, std::get<ParentCommand>(frame));
        if (!applied) {
            (void)send_last_host_event(app, HostEvent::Error{applied.error(), false});
            end_host(app, kHostExitCommandFailed);
            return;
        }
    }
}

// The thread's body, named in the registry with `full_name` and in the kernel with `kernel_name`.
std::function<void()> named(std::string_view full_name, std::string_view kernel_name, std::function<void()> body) {
    return [full = std::string(full_name), kernel = std::string(kernel_name), body = std::move(body)] {
        set_current_thread_name(full, kernel);
        body();
    };
}

// A blank page's address: its scheme, which is case-insensitive, is "about".
bool is_about_url(std::string_view url) {
    constexpr std::string_view kScheme = "about:";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

OverlayHostState::OverlayHostState(Clock& clock, std::shared_ptr<tts::SpeechState> speech,
                                   platform::StandardStreams parent, ThreadStarter start_thread)
    : clock(clock),
      speech(std::move(speech)),
      events(parent.output.get()),
      last_parent_contact(clock.now()),
      commands_fd(std::move(parent.input)),
      start_thread(std::move(start_thread)),
      events_fd_(std::move(parent.output)) {}

Result<void> start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return err(platform::io_error_text(e.code().value()));
    }
    return ok();
}

bool activation_allowed(const RuntimeActivationState& runtime) {
    return runtime.user_enabled && runtime.authenticated && runtime.gsi_match_active;
}

OverlayPlaybackState playback_state(const OverlayHostStatus& status) {
    return {!(status.activation_active && activation_allowed(status.runtime)), status.panel_collapsed,
            status.voice_blocked};
}

Json panel_state_json(bool collapsed) {
    Json json = Json::object();
    json["collapsed"] = collapsed;
    return json;
}

Json playback_state_json(const OverlayPlaybackState& state) {
    Json json = Json::object();
    json["lifecycleBlocked"] = state.lifecycle_blocked;
    json["panelBlocked"] = state.panel_blocked;
    json["voiceBlocked"] = state.voice_blocked;
    return json;
}

std::optional<OverlaySurface> surface_of_window(std::string_view label) {
    if (label == kOverlayWindow) return OverlaySurface::content;
    if (label == kOverlayControlWindow) return OverlaySurface::controls;
    return std::nullopt;
}

std::optional<agent::AgentConnection> checked_agent_connection(std::string_view endpoint,
                                                               std::string_view local_api_token) {
    if (local_api_token.size() < kMinLocalApiTokenBytes) return std::nullopt;
    auto port = agent::validate_agent_endpoint(endpoint);
    if (!port) return std::nullopt;
    // The pages accept one spelling of the port only.
    return agent::AgentConnection{agent::canonical_endpoint(port.value()), std::string(local_api_token)};
}

Result<void> start_overlay_host(const shell::App& app) {
    if (!app.has_window(kOverlayWindow)) return err(std::string(kContentWindowMissing));
    if (!app.has_window(kOverlayControlWindow)) return err(std::string(kControlsWindowMissing));
    // The content page draws nothing until it says so (`overlay_drawn_regions`), which it can only do once
    // the threads below have brought its agent connection.
    (void)app.window_op(kOverlayWindow, shell::WindowOp::DrawnArea{std::vector<shell::WindowOp::DrawnArea::Rect>{}});
    auto state = app.state<OverlayHostState>();
    if (!state) return std::move(state).take_error();
    auto pid = static_cast<std::uint32_t>(platform::current_process_id());
    if (auto booted = write_event(*state.value(), HostEvent::Booted{protocol::kOverlayProtocolVersion, pid}); !booted) {
        return booted;
    }
    std::shared_ptr<OverlayHostState> shared = state.value();
    if (auto started = shared->start_thread(
            named(kProtocolThread, "qlx-host-proto", [app, shared] { read_commands(app, *shared); }));
        !started) {
        return started;
    }
    return shared->start_thread(named(kSurfaceLoopThread, kSurfaceLoopKernelName, [app] {
        run_surface_loop(std::string(kOverlayWindow), std::string(kOverlayControlWindow), app);
    }));
}

Result<void> send_host_event(const shell::App& app, const HostEvent& event) {
    auto state = app.state<OverlayHostState>();
    if (!state) return std::move(state).take_error();
    return write_event(*state.value(), event);
}

Result<void> send_running_host_event(const shell::App& app, const HostEvent& event) {
    auto state = app.state<OverlayHostState>();
    if (!state) return std::move(state).take_error();
    OverlayHostState& s = *state.value();
    auto locked = s.events.lock(kPoisonedLock);
    if (!locked) return std::move(locked).take_error();
    if (s.exit_requested || s.shutdown) return ok();
    return write_locked(*locked.value(), event);
}

Result<void> send_last_host_event(const shell::App& app, const HostEvent& event) {
    auto state = app.state<OverlayHostState>();
    if (!state) return std::move(state).take_error();
    OverlayHostState& s = *state.value();
    // Under the lock that every event is written with: no other event can slip in after it.
    auto locked = s.events.lock(kPoisonedLock);
    if (!locked) return std::move(locked).take_error();
    if (s.exit_requested) return ok();
    auto written = write_locked(*locked.value(), event);
    if (written) s.exit_requested = true;
    return written;
}

void end_host(const shell::App& app, int code) {
    if (auto state = app.state<OverlayHostState>()) {
        OverlayHostState& s = *state.value();
        s.exit_requested = true;
        // The surface loop ends at once: its next window work would go to a main loop that is ending.
        wake_status_waiters(s);
    }
    app.exit(code);
}

void hide_overlay_windows(const shell::App& app) {
    (void)app.window_op(kOverlayWindow, shell::WindowOp::hide);
    (void)app.window_op(kOverlayControlWindow, shell::WindowOp::hide);
}

std::string bootstrap_failed_code(OverlaySurface surface) {
    return surface == OverlaySurface::content ? "overlay_content_bootstrap_failed"
                                              : "overlay_controls_bootstrap_failed";
}

void end_with_pages_process(const shell::App& app, const std::string& label, const shell::WebProcessEnd&) {
    auto surface = surface_of_window(label);
    if (!surface) return;
    // Both pages share the process: the second report finds the host ending already.
    (void)send_last_host_event(app, HostEvent::Error{bootstrap_failed_code(*surface), false});
    end_host(app, kHostExitSurfaceFailed);
    // Now, and once more after whatever the surface loop had posted before it saw the end.
    hide_overlay_windows(app);
    (void)app.post([app] { hide_overlay_windows(app); });
}

void mark_surface_page_loaded(const shell::App& app, const std::string& label, const shell::PageLoad& load) {
    if (load.kind != shell::PageLoad::Kind::finished || is_about_url(load.url)) return;
    auto surface = surface_of_window(label);
    auto* state = app.try_state<OverlayHostState>();
    if (!surface || state == nullptr) return;
    bool first = false;
    auto updated = update_status(*state, [&](OverlayHostStatus& s) {
        bool& loaded = *surface == OverlaySurface::content ? s.content_loaded : s.controls_loaded;
        first = !loaded;
        loaded = true;
        return first;
    });
    // However often a page loads again, its surface is reported loaded once.
    if (first) (void)write_event(*state, HostEvent::SurfaceLoaded{*surface});
    report_ready(*state);
}

void report_host_ready(const shell::App& app) {
    if (auto* state = app.try_state<OverlayHostState>()) report_ready(*state);
}

Result<void> publish_playback_state(const shell::App& app) {
    auto state = app.state<OverlayHostState>();
    if (!state) return std::move(state).take_error();
    return publish(app, *state.value());
}

Result<void> apply_parent_command(const shell::App& app, const ParentCommand& command) {
    auto state = app.state<OverlayHostState>();
    if (!state) return std::move(state).take_error();
    return apply(app, *state.value(), command);
}

}  // namespace quellix::overlay::host
