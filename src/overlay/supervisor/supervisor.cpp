#include "overlay/supervisor/supervisor.h"

#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/launch.h"
#include "overlay/protocol/fd_stream.h"
#include "overlay/protocol/framing.h"
#include "overlay/supervisor/activation.h"
#include "support/thread_name.h"

namespace quellix::overlay::supervisor {
namespace {

using protocol::HostEvent;
using protocol::ParentCommand;

std::string events_kernel_name(std::uint64_t generation) { return "qlx-ovl-ev-" + std::to_string(generation % 10000); }

// Applies one event to the status; true when game mode must be left because the match ended.
bool apply(OverlaySupervisorStatus& status, const HostEvent& event, Instant now) {
    bool leave = false;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, HostEvent::Booted>) {
                if (e.protocol_version == protocol::kOverlayProtocolVersion) {
                    status.host_pid = e.pid;
                } else {
                    status.last_error = "overlay_protocol_version_mismatch";
                    status.host_ok = false;
                }
            } else if constexpr (std::is_same_v<E, HostEvent::SurfaceHealthChanged>) {
                status.surface_healthy = e.healthy;
            } else if constexpr (std::is_same_v<E, HostEvent::Ready>) {
                status.host_ready = true;
            } else if constexpr (std::is_same_v<E, HostEvent::ActivationChanged>) {
                status.activation_allowed = e.allowed;
            } else if constexpr (std::is_same_v<E, HostEvent::DotaWindowChanged>) {
                status.dota_window_available = e.available;
            } else if constexpr (std::is_same_v<E, HostEvent::VisibilityChanged>) {
                if (e.generation == status.activation_generation) {
                    status.overlay_visible = e.visible;
                    status.visible_generation = e.generation;
                }
            } else if constexpr (std::is_same_v<E, HostEvent::MatchStateChanged>) {
                leave = !e.active && status.activation_active;
            } else if constexpr (std::is_same_v<E, HostEvent::Pong>) {
                status.last_pong = now;
            } else if constexpr (std::is_same_v<E, HostEvent::Error>) {
                status.last_error = e.code;
                if (!e.recoverable) status.host_ok = false;
            }
            // surface_loaded and surface_ready change nothing here.
        },
        event.message);
    return leave;
}

void wake_all(OverlaySupervisorState& state) {
    // Taken and released so that a waiter between its check and its sleep cannot miss the wake-up.
    { auto status = state.supervisor_status.lock(kPoisonedLockText); }
    state.status_changed.notify_all();
}

// The events thread saw host `generation`'s process or output end; the loop looks at once.
void mark_host_ended(OverlaySupervisorState& state, std::uint64_t generation) {
    {
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (!status || status.value()->host_generation != generation || status.value()->host_ended) return;
        status.value()->host_ended = true;
    }
    state.status_changed.notify_all();
}

}  // namespace

void write_diagnostic_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

OverlaySupervisorState::OverlaySupervisorState(Clock& clock, std::shared_ptr<HostLauncher> launcher,
                                               SupervisorOptions options)
    : clock(clock), launcher(std::move(launcher)), options(std::move(options)) {}

std::uint64_t next_generation(std::uint64_t generation) {
    return generation == std::numeric_limits<std::uint64_t>::max() ? generation : generation + 1;
}

Result<HostOutput> spawn_overlay_host(OverlaySupervisorState& state, std::uint64_t generation,
                                      const agent::AgentCredentials& credentials) {
    auto launched = state.launcher->launch();
    if (!launched) return std::move(launched).take_error();
    LaunchedHost host = std::move(launched).value();
    // The process record is dropped with `host` on these paths: not ended, reaped once it has ended.
    if (!host.stdin_writer.valid()) return err(std::string(kStdinUnavailableText));
    if (!host.stdout_reader.valid()) return err(std::string(kStdoutUnavailableText));
    if (auto nonblocking = platform::set_nonblocking(host.stdin_writer.get()); !nonblocking) {
        return std::move(nonblocking).take_error();
    }
    // The events thread's own copy: the process record may be dropped while that thread still waits on it.
    HostOutput output{std::move(host.stdout_reader), {}};
    if (host.process->exit_descriptor() >= 0) {
        auto exited = platform::duplicate(host.process->exit_descriptor());
        if (!exited) return std::move(exited).take_error();
        output.exited = std::move(exited).value();
    }
    const auto pid = static_cast<std::uint32_t>(host.process->pid());

    {
        auto slot = state.host_process.lock(kPoisonedLockText);
        if (!slot) return std::move(slot).take_error();
        // The previous host, if any, is left to end by itself once its standard input closes below.
        *slot.value() = std::move(host.process);
    }
    {
        auto writer = state.host_stdin.lock(kPoisonedLockText);
        if (!writer) return std::move(writer).take_error();
        *writer.value() = std::move(host.stdin_writer);
    }
    {
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (!status) return std::move(status).take_error();
        auto& s = *status.value();
        s.host_generation = generation;
        s.host_ok = true;
        s.visible_generation = 0;
        s.host_ready = s.surface_healthy = s.activation_allowed = s.dota_window_available = s.overlay_visible = false;
        s.host_pid = pid;
        s.last_pong = state.clock.now();
        s.last_error.reset();
        s.host_ended = false;
    }
    state.status_changed.notify_all();

    auto sent =
        send_parent_command(state, ParentCommand::Initialize{protocol::kOverlayProtocolVersion, credentials.endpoint,
                                                             credentials.local_api_token});
    if (!sent) return std::move(sent).take_error();
    bool active = false;
    std::uint64_t activation = 0;
    bool voice_blocked = false;
    {
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (!status) return std::move(status).take_error();
        active = status.value()->activation_active;
        activation = status.value()->activation_generation;
        voice_blocked = status.value()->voice_blocked;
    }
    if (sent = send_parent_command(state, ParentCommand::SetVoicePlaybackBlocked{voice_blocked}); !sent) {
        return std::move(sent).take_error();
    }
    if (active) {
        if (sent = send_parent_command(state, ParentCommand::Activate{activation}); !sent) {
            return std::move(sent).take_error();
        }
    }
    return output;
}

Result<void> send_parent_command(OverlaySupervisorState& state, const ParentCommand& command) {
    auto writer = state.host_stdin.lock(kPoisonedLockText);
    if (!writer) return std::move(writer).take_error();
    if (!writer.value()->valid()) return err(std::string(kNotConnectedText));
    protocol::DeadlineFdSink sink(writer.value()->get(),
                                  std::chrono::steady_clock::now() + state.options.host_write_timeout);
    auto written = protocol::write_parent_command_frame(sink, command);
    if (!written) return err(written.error().text);
    return ok();
}

std::optional<std::string> poll_overlay_host(OverlaySupervisorState& state, std::chrono::milliseconds wait_for_exit) {
    auto slot = state.host_process.lock(kPoisonedLockText);
    if (!slot) return "overlay_host_process_lock_poisoned";
    auto& process = *slot.value();
    if (!process) return "overlay_host_process_missing";
    auto status = wait_for_exit > std::chrono::milliseconds(0) ? process->wait_for(wait_for_exit) : process->try_wait();
    if (!status) return "overlay_host_poll_failed:" + status.error();
    if (status.value()) return "overlay_host_exited:" + agent::exit_status_text(*status.value());
    return std::nullopt;
}

void spawn_host_events_reader(std::shared_ptr<OverlaySupervisorState> state, std::uint64_t generation,
                              HostOutput output, LeaveAndResume leave) {
    try {
        // Should the thread not start, the descriptors go with the discarded closure.
        std::thread([state = std::move(state), generation, output = std::move(output),
                     leave = std::move(leave)]() mutable {
            set_current_thread_name(std::string(kEventsThreadPrefix) + std::to_string(generation),
                                    events_kernel_name(generation));
            try {
                read_host_events(std::move(state), generation, std::move(output), leave);
            } catch (...) {
                // A lock the reading held is marked broken; the loop fails the host on it.
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

void read_host_events(std::shared_ptr<OverlaySupervisorState> state, std::uint64_t generation, HostOutput output,
                      const LeaveAndResume& leave) {
    // A process can end while something it started still holds its output open, and its output can end
    // while the process lives on: either is a reason for the loop to look.
    auto ended = [&] { mark_host_ended(*state, generation); };
    protocol::WatchingFdSource source(output.reader.get(), output.exited.get(), ended);
    protocol::FrameReader frames(source, protocol::kFrameReaderBufferBytes);
    for (;;) {
        auto read = protocol::read_host_event_frame(frames);
        if (auto* event = std::get_if<HostEvent>(&read)) {
            handle_host_event(*state, generation, *event, leave);
            continue;
        }
        if (auto* error = std::get_if<protocol::IoError>(&read)) {
            record_host_failure(*state, generation, "invalid_overlay_host_event:" + error->text);
        } else {
            ended();
        }
        return;
    }
}

void handle_host_event(OverlaySupervisorState& state, std::uint64_t generation, const HostEvent& event,
                       const LeaveAndResume& leave) {
    bool match_ended = false;
    bool wake = false;
    {
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (status && status.value()->host_generation == generation) {
            // A pong after a pong only moves a limit later: no waiter's question changes, so nobody wakes.
            wake = !std::holds_alternative<HostEvent::Pong>(event.message) || !status.value()->last_pong;
            match_ended = apply(*status.value(), event, state.clock.now());
        }
    }
    if (wake) state.status_changed.notify_all();
    // With no supervisor lock held: game mode takes its own lock first.
    if (match_ended && leave) leave(protocol::DeactivateReason::match_ended);
    if (state.options.event_handled) state.options.event_handled(generation, event);
}

void record_host_failure(OverlaySupervisorState& state, std::uint64_t generation, const std::string& reason) {
    {
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (!status || status.value()->host_generation != generation) return;
        auto& s = *status.value();
        s.host_ok = s.host_ready = s.surface_healthy = s.activation_allowed = s.dota_window_available =
            s.overlay_visible = false;
        // A pending hide of the current activation is confirmed: a failed host shows nothing.
        s.visible_generation = s.activation_generation;
        s.host_pid.reset();
        s.last_pong.reset();
        s.last_error = reason;
    }
    state.status_changed.notify_all();
}

void stop_overlay_host(OverlaySupervisorState& state) {
    std::lock_guard stopping(state.stopping);
    std::unique_ptr<HostProcess> host;
    {
        auto slot = state.host_process.lock(kPoisonedLockText);
        if (slot) host = std::move(*slot.value());
    }
    // Ours alone from here: no lock is held through the waits below. The tree is read and held before its
    // input closes: a host ends at the end of its input, and then the system has already handed its
    // descendants to another parent.
    std::vector<platform::ProcessHandle> descendants;
    if (host) descendants = host->descendants();
    if (auto writer = state.host_stdin.lock(kPoisonedLockText)) writer.value()->reset();
    if (!host) return;
    host->kill();
    for (auto& descendant : descendants) (void)descendant.resume();
    if (descendants.empty()) return;

    auto all_ended = [&] {
        for (const auto& descendant : descendants) {
            if (!descendant.has_exited()) return false;
        }
        return true;
    };
    const Instant began = state.clock.now();
    while (!all_ended() && state.clock.now() - began < kDescendantGrace) state.clock.sleep_for(kDescendantPoll);
    for (auto& descendant : descendants) {
        if (descendant.has_exited()) continue;
        (void)descendant.kill();
        (void)descendant.wait_exit_for(kDescendantKillWait);
    }
}

void release_first_host_start(OverlaySupervisorState& state) {
    if (!state.first_start_released.exchange(true)) wake_all(state);
}

void shutdown_overlay_supervisor(OverlaySupervisorState& state) {
    if (state.shutdown_requested.exchange(true)) return;
    (void)deactivate_overlay(state, protocol::DeactivateReason::main_window_closing);
    (void)send_parent_command(state, ParentCommand::Shutdown{});
    stop_overlay_host(state);
    wake_all(state);
}

Result<void> set_overlay_voice_blocked(OverlaySupervisorState& state, bool blocked) {
    bool host_ok = false;
    {
        auto status = state.supervisor_status.lock(kPoisonedLockText);
        if (!status) return std::move(status).take_error();
        status.value()->voice_blocked = blocked;
        host_ok = status.value()->host_ok;
    }
    if (!host_ok) return ok();
    return send_parent_command(state, ParentCommand::SetVoicePlaybackBlocked{blocked});
}

}  // namespace quellix::overlay::supervisor
