#include "app/run.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "assets/context.h"
#include "platform/signals.h"
#include "shell/app.h"

namespace quellix::app {

int run(int, char**) {
    shell::AppContext context;
    try {
        context = assets::generate_context();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "building the generated application context panicked during creation: %s\n", e.what());
        return 101;
    }
    std::erase_if(context.windows, [](const shell::WindowConfig& w) { return w.label != "main"; });

    shell::AppBuilder builder;
    builder.setup(
        [](shell::App& app) -> Result<void> { return platform::on_termination_request([app] { app.exit(0); }); });
    auto backend = shell::make_platform_backend();
    auto code = builder.run(std::move(context), *backend);
    if (!code) {
        std::fprintf(stderr, "error while running Quellix desktop app: %s\n", code.error().c_str());
        return 101;
    }
    return code.value();
}

}  // namespace quellix::app
