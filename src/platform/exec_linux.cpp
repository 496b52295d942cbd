#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/exec.h"
#include "platform/io_error.h"

namespace quellix::platform {

Result<void> exec_self(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    // The new image starts with the signal dispositions it expects.
    ::signal(SIGPIPE, SIG_DFL);
    ::execv("/proc/self/exe", args.data());
    int error = errno;
    ::signal(SIGPIPE, SIG_IGN);
    return err(io_error_text(error));
}

}  // namespace quellix::platform
