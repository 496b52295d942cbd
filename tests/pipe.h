#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quellix::test_support {

// Both ends of a non-blocking pipe, closed when the test leaves: a descriptor a test makes ready at will.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void put() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
    // The reader then sees the end of the pipe: a hang-up.
    void close_writer() {
        ::close(fds[1]);
        fds[1] = -1;
    }

    int fds[2] = {-1, -1};
};

}  // namespace quellix::test_support
