#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/signals.h"
#include "support/thread_name.h"

namespace quellix::platform {
namespace {

int g_wake_fd = -1;

void on_signal(int) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] auto n = ::write(g_wake_fd, &byte, 1);
    errno = saved;
}

}  // namespace

Result<void> on_termination_request(std::function<void()> handler) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return err(std::strerror(errno));
    // Only the write end must never block in the handler; the reader waits.
    ::fcntl(fds[0], F_SETFL, 0);
    g_wake_fd = fds[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
        return err(std::strerror(errno));
    }
    std::thread([read_fd = fds[0], handler = std::move(handler)] {
        set_current_thread_name("quellix-signals");
        char byte;
        for (;;) {
            ssize_t n = ::read(read_fd, &byte, 1);
            if (n == 1) break;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        // A second request does not wait for the orderly end of the first: it ends the process at once.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGINT, &fallback, nullptr);
        ::sigaction(SIGTERM, &fallback, nullptr);
        handler();
    }).detach();
    return ok();
}

}  // namespace quellix::platform
