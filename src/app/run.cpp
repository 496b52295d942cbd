#include "app/run.h"

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/main_mode.h"
#include "app/mode.h"
#include "app/overlay_host_mode.h"
#include "platform/process.h"
#include "shell/backend.h"
#include "support/clock.h"
#include "support/env.h"

namespace quellix::app {

int run(int argc, char** argv) {
    // A peer that goes away is an error to handle, never a signal that ends us.
    ::signal(SIGPIPE, SIG_IGN);
    // Relative ones would put the web views' data wherever the program was started from.
    drop_relative_xdg_base_dirs();
    std::vector<std::string> args(argv, argv + argc);
    std::vector<std::string_view> views(args.begin(), args.end());
    if (is_overlay_host_mode(views)) {
        // Started through /proc/self/exe, so that it runs the same image as the main mode, the kernel names it
        // "exe": it takes the program's name from its argv[0], which the main mode sets to the executable.
        if (!args.empty()) platform::set_process_name(std::filesystem::path(args[0]).filename().string());
        run_overlay_host_mode(Env::real(), Clock::real(), shell::make_platform_backend);
    }
    return run_main_mode(args, Env::real(), Clock::real(), shell::make_platform_backend);
}

}  // namespace quellix::app
