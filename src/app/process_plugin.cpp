#include "app/process_plugin.h"

#include "platform/exec.h"
#include "shell/commands.h"

namespace quellix::app {

ProcessPlugin::ProcessPlugin(std::filesystem::path executable, std::vector<std::string> argv,
                             std::function<void(shell::App&)> before_restart,
                             std::function<void(shell::App&)> after_failed_restart)
    : executable_(std::move(executable)),
      argv_(std::move(argv)),
      before_restart_(std::move(before_restart)),
      after_failed_restart_(std::move(after_failed_restart)) {}

bool ProcessPlugin::invoke(shell::App& app, const std::string& operation, const shell::Invocation& call) {
    if (operation == "exit") {
        auto code = shell::CommandArgs("plugin:process|exit", call.args()).optional_i32("code");
        if (!code) {
            call.reject(code.error());
            return true;
        }
        call.resolve(nullptr);
        app.exit(code.value().value_or(0));
        return true;
    }
    if (operation == "restart") {
        if (before_restart_) before_restart_(app);
        // The path, not this image: after an update the image is the old, deleted file. Only returns when
        // the program cannot be started again; this copy then keeps running, with its children back.
        auto replaced = platform::exec_program(executable_, argv_);
        if (after_failed_restart_) after_failed_restart_(app);
        call.reject("cannot restart Quellix: " + replaced.error());
        return true;
    }
    return false;
}

}  // namespace quellix::app
