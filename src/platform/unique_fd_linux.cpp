/*
 * Moves whole buffers through raw descriptors, repeating calls that a signal interrupted and
 * returning other failures as error text; both writers share one loop and differ only in the
 * system call they pass it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/io_error.h"
#include "platform/unique_fd.h"

namespace quellix::platform {
namespace {

template <class Write>
Result<void> write_loop(std::string_view bytes, Write write) {
    while (!bytes.empty()) {
        ssize_t n = write(bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(io_error_text(errno));
        // Without this exit, a call that takes no bytes would repeat forever.
        if (n == 0) return err("failed to write whole buffer");
        // After 4 of 10 bytes are taken, the next call gets the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<std::string> read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(io_error_text(errno));
        // Zero means end of file; on a stream socket, that the peer has finished sending.
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    return write_loop(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

Result<void> send_all(int fd, std::string_view bytes) {
    // With MSG_NOSIGNAL, a closed peer yields EPIPE instead of a SIGPIPE.
    return write_loop(bytes,
                      [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

Result<UniqueFd> duplicate(int fd) {
    // The minimum of 3 keeps the copy off the standard streams' numbers.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return err(io_error_text(errno));
    return UniqueFd(copy);
}

Result<void> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return err(io_error_text(errno));
    return ok();
}

}  // namespace quellix::platform
