#include "app/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands.h"
#include "app/command_table.h"
#include "app/main_window.h"
#include "app/mode.h"
#include "app/process_plugin.h"
#include "assets/context.h"
#include "dota/gsi_sync.h"
#include "platform/io_error.h"
#include "platform/signals.h"
#include "process_job/process_job.h"
#include "shell/app.h"
#include "single_instance/single_instance_guard.h"
#include "support/env.h"
#include "support/thread_name.h"

namespace quellix::app {
namespace {

using process_job::ProcessJob;
using single_instance::SingleInstanceGuard;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds kQuitTakeUpLimit{400};

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    ::_exit(101);
}

void* build_context_body(void* out) {
    set_current_thread_name("quellix-context");
    try {
        *static_cast<shell::AppContext*>(out) = assets::generate_context();
    } catch (const std::exception& e) {
        // Nothing was started yet that needs an orderly end.
        std::fprintf(stderr, "building the generated application context panicked during creation: %s\n", e.what());
        std::fflush(nullptr);
        ::_exit(101);
    }
    return nullptr;
}

// The application context, built on a thread of its own with a large stack and waited for at once.
Result<shell::AppContext> build_context() {
    shell::AppContext context;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    int failed = pthread_create(&thread, &attributes, build_context_body, &context);
    pthread_attr_destroy(&attributes);
    if (failed != 0) return err("unable to create thread with 8MiB stack: " + platform::io_error_text(failed));
    pthread_join(thread, nullptr);
    return context;
}

// Ctrl+C or a termination request ends the main mode the way the tray's quit does. The loop may be held:
// the first agent start keeps it for up to a minute, so that is cut short first. A probe or a spawn in
// flight can still hold it; when the loop has not taken the quit up a moment later, the process ends from
// here, and the job ends the agent's tree with it (nothing else has started that early).
Result<void> quit_on_termination_request(shell::App& app) {
    return platform::on_termination_request([app] {
        app.state<agent::ManagedAgent>().cancel_for_exit();
        auto taken = std::make_shared<std::atomic<bool>>(false);
        app.post([app, taken]() mutable {
            taken->store(true);
            quit_application(app);
        });
        const auto deadline = std::chrono::steady_clock::now() + kQuitTakeUpLimit;
        while (!taken->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (taken->load()) return;
        std::fflush(nullptr);
        ::_exit(0);
    });
}

// A failure is printed; the caller goes on without the agent.
bool start_agent_or_say_why(const shell::App& app) {
    auto started = agent::start_managed_agent(app);
    if (!started) std::fprintf(stderr, "Failed to start Quellix gsi-agent: %s\n", started.error().c_str());
    return started.ok();
}

// The quit steps ran but the program could not be replaced: this copy goes on, with its agent again.
void resume_after_failed_restart(shell::App& app) {
    app.spawn_blocking([app] { (void)start_agent_or_say_why(app); });
}

Result<void> setup_main_app(shell::App& app) {
    if (auto tray = build_tray(app); !tray) return tray;
    auto listening = app.state<SingleInstanceGuard>().start_activation_listener([app] {
        // One closure, so show, unminimise and focus keep their order and stop at the first failure.
        app.post([app]() mutable { (void)restore_main_window(app); });
    });
    if (!listening) return listening;
    if (auto signals = quit_on_termination_request(app); !signals) return signals;
    // Without an agent the window, the tray and the commands still work; nothing that needs it starts.
    if (!start_agent_or_say_why(app)) return ok();
    return dota::start_gsi_config_sync(dota_system(), gsi_target(app));
}

Result<void> setup_overlay_host_app(shell::App& app) {
    if (!app.has_window("overlay")) return err("Overlay content window is not available");
    if (!app.has_window("overlay-control")) return err("Overlay controls window is not available");
    return ok();
}

int run_main(const std::vector<std::string>& argv) {
    auto acquired = SingleInstanceGuard::acquire();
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

    shell::AppBuilder builder;
    builder.plugin(std::make_unique<ProcessPlugin>(argv, run_quit_steps, resume_after_failed_restart));
    auto agent = agent::build_managed_agent();
    if (!agent) {
        guard->release();
        fatal(agent.error());
    }
    builder.manage(std::move(agent.value()));
    builder.manage(std::make_shared<ProcessJob>(std::move(job.value())));
    builder.manage(guard);
    builder.setup(setup_main_app);
    builder.on_window_event(hide_main_window_to_tray);
    builder.invoke_handler(
        [](shell::App& app, const shell::Invocation& call) { return invoke_command(main_commands(), app, call); });

    auto backend = shell::make_platform_backend();
    auto code = builder.run(std::move(context.value()), *backend);
    if (!code) {
        guard->release();
        fatal("error while running Quellix desktop app: " + code.error());
    }
    return code.value();
}

int run_overlay_host() {
    auto context = build_context();
    if (!context) fatal(context.error());
    keep_overlay_windows(context->windows);
    context->package.identifier += kOverlayHostIdentifierSuffix;

    shell::AppBuilder builder;
    builder.setup(setup_overlay_host_app);
    builder.invoke_handler([](shell::App& app, const shell::Invocation& call) {
        return invoke_command(overlay_host_commands(), app, call);
    });

    auto backend = shell::make_platform_backend();
    auto code = builder.run(std::move(context.value()), *backend);
    if (!code) fatal("error while running Quellix overlay host: " + code.error());
    return code.value();
}

}  // namespace

int run(int argc, char** argv) {
    // A peer that goes away is an error to handle, never a signal that ends us.
    ::signal(SIGPIPE, SIG_IGN);
    // Relative ones would put the web views' data wherever the program was started from.
    drop_relative_xdg_base_dirs();
    std::vector<std::string> args(argv, argv + argc);
    std::vector<std::string_view> views(args.begin(), args.end());
    return is_overlay_host_mode(views) ? run_overlay_host() : run_main(args);
}

}  // namespace quellix::app
