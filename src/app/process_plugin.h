#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace quellix::app {

// The pages' "plugin:process|exit" and "plugin:process|restart". A restart ends what the quit path ends and
// then replaces this process by a fresh copy of the program in place, so no second copy ever waits on the
// first one's single-instance lock and the user is never left without a running copy.
class ProcessPlugin final : public shell::Plugin {
public:
    // `executable` is the program's file as resolved at start (after an update, the new one) and `argv` its
    // own command line; `before_restart` stops the children and `after_failed_restart` starts them again
    // when the program could not be replaced.
    ProcessPlugin(std::filesystem::path executable, std::vector<std::string> argv,
                  std::function<void(shell::App&)> before_restart,
                  std::function<void(shell::App&)> after_failed_restart);

    std::string name() const override { return "process"; }
    bool invoke(shell::App& app, const std::string& operation, const shell::Invocation& call) override;

private:
    std::filesystem::path executable_;
    std::vector<std::string> argv_;
    std::function<void(shell::App&)> before_restart_;
    std::function<void(shell::App&)> after_failed_restart_;
};

}  // namespace quellix::app
