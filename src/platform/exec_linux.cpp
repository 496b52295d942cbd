#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/exec.h"
#include "platform/io_error.h"
#include "support/env.h"

namespace quellix::platform {

Result<std::filesystem::path> own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return err("cannot resolve the program's own file: " + io_error_text(error.value()));
    return path;
}

Result<void> exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    if (program.empty()) return err("the program's own file is unknown");
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // What the process set for its own libraries stays behind, as it does for every child.
    std::vector<std::string> entries;
    for (const auto& [name, value] : Env::real().all()) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    // The new image starts with the signal dispositions it expects.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), args.data(), envp.data());
    int error = errno;
    ::signal(SIGPIPE, SIG_IGN);
    return err(io_error_text(error));
}

}  // namespace quellix::platform
