#include "app/main_mode.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/commands.h"
#include "app/main_window.h"
#include "app/mode.h"
#include "app/process_plugin.h"
#include "assets/window_labels.h"
#include "dota/commands.h"
#include "dota/gsi_sync.h"
#include "game_mode/commands.h"
#include "game_mode/game_mode.h"
#include "overlay/supervisor/commands.h"
#include "platform/exec.h"
#include "platform/signals.h"
#include "process_job/process_job.h"
#include "single_instance/single_instance_guard.h"
#include "update/update_plugin.h"

namespace quellix::app {

using assets::kMainWindow;

namespace {

using process_job::ProcessJob;
using single_instance::SingleInstanceGuard;

constexpr std::chrono::milliseconds kQuitTakeUpLimit{400};
// The overlay is needed only once a match runs, so its first host waits for the main page to load (at
// most this long) instead of competing with the page's first paint.
constexpr std::chrono::seconds kFirstHostStartHold{3};

// Ctrl+C or a termination request ends the main mode the way the tray's quit does, from before the window
// is created: nothing visible may end by the signal's default action. Until the setup sequence has begun
// nothing has started that needs an orderly stop (the job's keeper ends with us), so the process ends at
// once. Later the loop may be held: the first agent start keeps it for up to a minute, so that is cut short
// first. A probe or a spawn in flight can still hold it; when the loop has not taken the quit up a moment
// later, the process ends from here, and the job ends the agent's tree with it (nothing else has started
// that early).
class TerminationRoute {
public:
    Result<void> listen() {
        return platform::on_termination_request([this] { quit(); });
    }
    // The first setup step: from here on a request takes the quit path.
    void attach(const shell::App& app) {
        std::lock_guard lock(mutex_);
        app_ = app;
    }

private:
    void quit() {
        std::optional<shell::App> app;
        {
            std::lock_guard lock(mutex_);
            app = app_;
        }
        if (!app) end_now();
        if (auto agent = app->state<agent::ManagedAgent>()) agent.value()->cancel_for_exit();
        auto taken = std::make_shared<std::atomic<bool>>(false);
        app->post([app = *app, taken]() mutable {
            taken->store(true);
            quit_application(app);
        });
        const auto deadline = std::chrono::steady_clock::now() + kQuitTakeUpLimit;
        while (!taken->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!taken->load()) end_now();
    }
    [[noreturn]] static void end_now() {
        std::fflush(nullptr);
        ::_exit(0);
    }

    std::mutex mutex_;
    std::optional<shell::App> app_;
};

// A failure is printed; the caller goes on without the agent. An external agent whose configuration failed is
// said the same way, but what needs no agent of ours (the overlay, the GSI synchronisation) still starts.
bool start_agent_or_say_why(const shell::App& app) {
    auto started = agent::start_managed_agent(app);
    auto agent = app.state<agent::ManagedAgent>();
    if (!started) {
        // A start cut short by a quit is what the user asked for, not a failure to report.
        if (!agent || !agent.value()->stop_requested()) {
            std::fprintf(stderr, "Failed to start Quellix gsi-agent: %s\n", started.error().c_str());
        }
        return false;
    }
    if (agent && agent.value()->initialization_error()) {
        std::fprintf(stderr, "Failed to start Quellix gsi-agent: %s\n", agent.value()->initialization_error()->c_str());
    }
    return true;
}

// The quit steps ran but the program could not be replaced: this copy goes on, with its agent again.
void resume_after_failed_restart(shell::App& app) {
    app.spawn_blocking([app] { (void)start_agent_or_say_why(app); });
}

}  // namespace

shell::CommandTable main_commands() {
    return shell::join_commands({agent::commands(), main_window_commands(), dota::commands(gsi_target),
                                 game_mode::commands(), overlay::supervisor::commands()});
}

// The agent's address and GSI token, and the folder that holds the restart marker. Asked at every GSI check
// (every 2 s while the file is missing): all of it was settled when the agent was built.
Result<dota::GsiTarget> gsi_target(const shell::App& app) {
    auto agent = app.state<agent::ManagedAgent>();
    if (!agent) return std::move(agent).take_error();
    const auto& credentials = agent.value()->credentials();
    return dota::GsiTarget{credentials.endpoint, credentials.gsi_auth_token, agent.value()->data_dir(),
                           agent.value()->initialization_error()};
}

std::shared_ptr<overlay::supervisor::OverlaySupervisorState> make_overlay_supervisor(
    const Env& env, Clock& clock, std::shared_ptr<const process_job::ProcessJob> job) {
    overlay::supervisor::SupervisorOptions options;
    options.first_start_hold = kFirstHostStartHold;
    return std::make_shared<overlay::supervisor::OverlaySupervisorState>(
        clock, std::make_shared<overlay::supervisor::ProcessHostLauncher>(env, std::move(job)), std::move(options));
}

namespace {

void release_overlay_host_on_main_page(shell::App& app, const std::string& label, const shell::PageLoad& load) {
    if (label != kMainWindow || load.kind != shell::PageLoad::Kind::finished) return;
    if (auto state = app.state<overlay::supervisor::OverlaySupervisorState>()) {
        overlay::supervisor::release_first_host_start(*state.value());
    }
}

}  // namespace

void manage_dota_system(shell::AppBuilder& builder, const Env& env) {
    builder.manage(std::make_shared<dota::DotaSystem>(dota::native_dota_system(env)));
}

void add_main_hooks(shell::AppBuilder& builder) {
    builder.on_window_event(hide_main_window_to_tray);
    builder.on_page_load(release_overlay_host_on_main_page);
    builder.invoke_handler(shell::command_handler(main_commands()));
}

Result<void> setup_main_app(shell::App& app) {
    if (auto tray = build_tray(app); !tray) return tray;
    auto guard = app.state<SingleInstanceGuard>();
    if (!guard) return std::move(guard).take_error();
    // On the main thread: show, unminimise and focus keep their order and stop at the first failure.
    auto listening = guard.value()->start_activation_listener(app, [app]() mutable { (void)restore_main_window(app); });
    if (!listening) return listening;
    // Without an agent the window, the tray and the commands still work; nothing that needs it starts.
    if (!start_agent_or_say_why(app)) return ok();
    auto leave = [app](overlay::protocol::DeactivateReason reason) { game_mode::leave_and_resume(app, reason); };
    if (auto overlay = overlay::supervisor::start_overlay_supervisor(app, leave); !overlay) return overlay;
    auto system = app.state<dota::DotaSystem>();
    if (!system) return std::move(system).take_error();
    auto target = gsi_target(app);
    if (!target) return std::move(target).take_error();
    return dota::start_gsi_config_sync(*system.value(), std::move(target.value()));
}

void run_quit_steps(shell::App& app) {
    // Each subsystem's stop, in order; none of them can stop the sequence.
    game_mode::force_leave(app);
    overlay::supervisor::shutdown_overlay_supervisor(app);
    agent::stop_managed_agent(app);
}

void quit_application(shell::App& app) {
    run_quit_steps(app);
    app.exit(0);
}

int run_main_mode(const std::vector<std::string>& argv, const Env& env, Clock& clock,
                  const BackendFactory& make_backend) {
    auto acquired = SingleInstanceGuard::acquire(env);
    if (!acquired) fatal("failed to initialize single-instance guard: " + acquired.error());
    if (std::holds_alternative<single_instance::AnotherCopySignalled>(acquired.value())) return 0;
    auto guard = std::make_shared<SingleInstanceGuard>(std::get<SingleInstanceGuard>(std::move(acquired.value())));

    auto context = build_context();
    if (!context) {
        guard->release();
        fatal(context.error());
    }
    keep_main_window(context->windows);

    // Forks the job's keeper: nothing before this point may leave a thread running.
    auto job = ProcessJob::create();
    if (!job) {
        guard->release();
        fatal("failed to initialize child process containment: " + job.error());
    }

    // Resolved once: an update renames the new file over this path, and a restart runs what it names then.
    auto executable = platform::own_executable();
    if (!executable) std::fprintf(stderr, "Quellix cannot update or restart itself: %s\n", executable.error().c_str());
    std::filesystem::path program = executable.value_or(std::filesystem::path());

    // Threads only after the keeper's fork. The route lives until the process ends: the signal thread keeps it.
    auto* termination = new TerminationRoute;
    if (auto listening = termination->listen(); !listening) {
        guard->release();
        fatal("failed to listen for termination requests: " + listening.error());
    }

    shell::AppBuilder builder;
    builder.plugin(std::make_unique<ProcessPlugin>(program, argv, run_quit_steps, resume_after_failed_restart));
    builder.plugin(std::make_unique<update::UpdatePlugin>(update::update_settings(context->updater, env),
                                                          context->package.version, program,
                                                          update::UpdatePlugin::Limits{}));
    auto agent = agent::build_managed_agent(env, clock);
    if (!agent) {
        guard->release();
        fatal(agent.error());
    }
    auto containment = std::make_shared<ProcessJob>(std::move(job.value()));
    builder.manage(std::move(agent.value()));
    builder.manage(std::make_shared<game_mode::GameModeState>());
    builder.manage(make_overlay_supervisor(env, clock, containment));
    builder.manage(containment);
    builder.manage(guard);
    manage_dota_system(builder, env);
    builder.setup([termination](shell::App& app) {
        termination->attach(app);
        return ok();
    });
    builder.setup(setup_main_app);
    add_main_hooks(builder);
    builder.on_web_process_end(main_page_recovery(clock));
    builder.memory_pressure_source(system_memory_pressure());

    auto backend = make_backend();
    auto code = builder.run(std::move(context.value()), *backend);
    if (!code) {
        guard->release();
        fatal("error while running Quellix desktop app: " + code.error());
    }
    return code.value();
}

}  // namespace quellix::app
