#include "app/overlay_host_mode.h"

#include <memory>

#include "app/mode.h"
#include "app/windows.h"
#include "dota/commands.h"
#include "dota/system.h"
#include "platform/process.h"
#include "tts/commands.h"
#include "tts/speech_control.h"
#include "tts/speech_runner.h"

namespace quellix::app {

shell::CommandTable overlay_host_commands() {
    return shell::join_commands({tts::commands(), dota::hud_layout_commands()});
}

void configure_overlay_host(shell::AppBuilder& builder, const Env& env, Clock& clock) {
    builder.manage(std::make_shared<tts::SpeechState>(
        clock, tts::native_speech_runner(env, clock, platform::current_process_id())));
    builder.manage(std::make_shared<dota::DotaSystem>(dota::native_dota_system(env)));
    builder.setup(setup_overlay_host_app);
    builder.invoke_handler(shell::command_handler(overlay_host_commands()));
}

Result<void> setup_overlay_host_app(shell::App& app) {
    if (!app.has_window(kOverlayWindow)) return err("Overlay content window is not available");
    if (!app.has_window(kOverlayControlWindow)) return err("Overlay controls window is not available");
    return ok();
}

int run_overlay_host_mode(const Env& env, Clock& clock, const BackendFactory& make_backend) {
    auto context = build_context();
    if (!context) fatal(context.error());
    keep_overlay_windows(context->windows);
    context->package.identifier += kOverlayHostIdentifierSuffix;

    shell::AppBuilder builder;
    configure_overlay_host(builder, env, clock);

    auto backend = make_backend();
    auto code = builder.run(std::move(context.value()), *backend);
    if (!code) fatal("error while running Quellix overlay host: " + code.error());
    return code.value();
}

}  // namespace quellix::app
