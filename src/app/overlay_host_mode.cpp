#include "app/overlay_host_mode.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/mode.h"
#include "dota/commands.h"
#include "dota/system.h"
#include "overlay/host/commands.h"
#include "overlay/host/overlay_host.h"
#include "overlay/host/surface_loop.h"
#include "platform/process.h"
#include "support/env.h"
#include "tts/commands.h"
#include "tts/speech_control.h"
#include "tts/speech_runner.h"

namespace quellix::app {

shell::CommandTable overlay_host_commands() {
    return shell::join_commands({tts::commands(), dota::hud_layout_commands(), overlay::host::commands()});
}

void configure_overlay_host(shell::AppBuilder& builder, const Env& env, Clock& clock, platform::StandardStreams parent,
                            overlay::host::ThreadStarter start_thread) {
    auto speech = std::make_shared<tts::SpeechState>(
        clock, tts::native_speech_runner(env, clock, platform::current_process_id()));
    builder.manage(
        std::make_shared<overlay::host::OverlayHostState>(clock, speech, std::move(parent), std::move(start_thread)));
    builder.manage(speech);
    auto dota_system = std::make_shared<dota::DotaSystem>(dota::native_dota_system(env));
    builder.manage(dota_system);
    builder.manage(std::make_shared<overlay::host::SurfaceDesktop>(
        overlay::host::native_surface_desktop(env.get("DISPLAY"), dota_system->processes)));
    builder.on_page_load(overlay::host::mark_surface_page_loaded);
    builder.on_web_process_end(overlay::host::end_with_pages_process);
    builder.setup(setup_overlay_host_app);
    builder.invoke_handler(shell::command_handler(overlay_host_commands()));
}

Result<void> setup_overlay_host_app(shell::App& app) { return overlay::host::start_overlay_host(app); }

void run_overlay_host_mode(const Env& env, Clock& clock, const BackendFactory& make_backend) {
    // First of all, so that nothing printed reaches the protocol and no child inherits one of its pipes.
    auto parent = platform::take_standard_streams();

    auto context = build_context();
    if (!context) fatal(context.error());
    keep_overlay_windows(context->windows);
    context->package.identifier += kOverlayHostIdentifierSuffix;

    shell::AppBuilder builder;
    configure_overlay_host(builder, env, clock, std::move(parent));
    builder.memory_pressure_source(system_memory_pressure());

    // The overlay pages' heaps are small: one marker does their garbage collection, where a helper thread
    // for each core woke at every collection. Read by JavaScriptCore in the web process, which starts with
    // this process's environment; no program the host starts inherits it.
    set_own_variable("JSC_numberOfGCMarkers", "1");
    // Without a GPU, Mesa's software GL (llvmpipe) composites the overlay's layers, by default with a thread
    // per core that all wake at every frame: with a marker's pulse running that was most of the host's cost
    // (per 60 s, 15 threads with 4 s and 77,000 wake-ups each). Drawn in the compositor's own thread the same
    // frames cost about a third. Read by llvmpipe only; a hardware driver ignores it.
    set_own_variable("LP_NUM_THREADS", "0");
    // glibc raises the size from which a block gets a mapping of its own each time such a block is freed (up
    // to 32 MiB), and the web process's painters free large buffers all the time: their memory then stayed
    // in glibc's arenas, about 13 MiB more by the end of a match. Its default, fixed, gives them back as they
    // are freed. Read by glibc when the web process starts.
    set_own_variable("MALLOC_MMAP_THRESHOLD_", "131072");
    auto backend = make_backend();
    auto code = builder.run(std::move(context.value()), *backend);
    if (!code) fatal("error while running Quellix overlay host: " + code.error());
    // The protocol and watchdog threads are detached and still use the state, the windows and the backend:
    // the process ends here, before any destructor could pull them away.
    std::fflush(nullptr);
    ::_exit(code.value());
}

}  // namespace quellix::app
