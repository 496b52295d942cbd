/*
 * Moves bytes between the frame code and raw descriptors through POSIX calls, and reports failures
 * as an `IoError`. Each call makes at most one transfer, which may be short, so the caller loops.
 * An interrupted call is repeated here, except in `FdSink`, which hands it back to its caller to
 * try again.
 */
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "overlay/protocol/fd_stream.h"
#include "platform/io_error.h"

namespace quellix::overlay::protocol {

IoResult<std::size_t> FdSource::read(char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that interrupts the wait is no fault of the stream.
        if (errno != EINTR) return os_error(errno);
    }
}

IoResult<std::size_t> WatchingFdSource::read(char* data, std::size_t size) {
    // With nothing left to watch the loop is skipped, and the call is a plain blocking read.
    while (watched_ >= 0) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {watched_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (p[1].revents != 0) {
            // Once: a descriptor that stays readable would otherwise end every wait at once.
            watched_ = -1;
            if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && on_readable_) on_readable_();
        }
        // Any event will do, hang-up and error included: the read below then reports the end of
        // the stream or the failure.
        if (p[0].revents != 0) break;
    }
    return FdSource(fd_).read(data, size);
}

IoResult<std::size_t> FdSink::write(const char* data, std::size_t size) {
    ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) return IoError{IoErrorKind::interrupted, os_error(EINTR).text, EINTR};
    return os_error(errno);
}

IoResult<std::size_t> DeadlineFdSink::write(const char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::write(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
        // Rounded up: 0.4 ms left gives a wait of 1 ms, where rounding down would give 0 and time
        // out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return IoError{IoErrorKind::other, std::string(kWriteTimedOut)};
        pollfd p{fd_, POLLOUT, 0};
        // The cap keeps the count within an int; a wait cut short by it goes round the loop and
        // measures the time left anew.
        if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))) < 0 && errno != EINTR) {
            return os_error(errno);
        }
    }
}

IoError os_error(int code) { return IoError{IoErrorKind::os, platform::io_error_text(code), code}; }

}  // namespace quellix::overlay::protocol
