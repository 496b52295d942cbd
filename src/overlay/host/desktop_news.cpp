#include "overlay/host/desktop_news.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "support/thread_name.h"

namespace quellix::overlay::host {

DesktopNews::DesktopNews(int fd, std::function<void()> wake) : fd_(fd), wake_(std::move(wake)) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return;
    try {
        thread_ = std::thread([this] {
            set_current_thread_name(kDesktopNewsThread, kDesktopNewsKernelName);
            run();
        });
    } catch (const std::system_error&) {
        // No thread: the loop never rests and keeps its plain interval.
    }
}

DesktopNews::~DesktopNews() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        listening_changed_.notify_all();
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void DesktopNews::listen() {
    arrived_ = false;
    {
        std::lock_guard lock(mutex_);
        listening_ = true;
    }
    listening_changed_.notify_all();
}

void DesktopNews::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            listening_changed_.wait(lock, [this] { return listening_ || stopping_; });
            if (stopping_) return;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (fds[1].revents != 0) return;
        // Readable, closed or failed: whichever it is, the loop's next question finds out. News that came
        // while the loop was busy is its own next pass's: only a listening loop is woken.
        {
            std::lock_guard lock(mutex_);
            if (!listening_) continue;
            listening_ = false;
        }
        arrived_ = true;
        wake_();
    }
}

}  // namespace quellix::overlay::host
