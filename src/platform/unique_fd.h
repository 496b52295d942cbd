#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace quellix::platform {

// An owned descriptor, closed on destruction. Every descriptor made here is close-on-exec.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Everything left to read from `fd` (a file, a /proc entry), retrying interrupted reads.
Result<std::string> read_all(int fd);

// Writes all of `bytes`, retrying interrupted writes; a write that takes no byte is an error
// ("failed to write whole buffer").
Result<void> write_all(int fd, std::string_view bytes);

// The same for a socket, sent so that a closed peer is an error rather than a SIGPIPE.
Result<void> send_all(int fd, std::string_view bytes);

// A second descriptor for the same open file, close-on-exec, for a holder that may outlive `fd`'s owner.
Result<UniqueFd> duplicate(int fd);

// Makes reads and writes on `fd` answer at once instead of waiting (O_NONBLOCK on its open file).
Result<void> set_nonblocking(int fd);

}  // namespace quellix::platform
