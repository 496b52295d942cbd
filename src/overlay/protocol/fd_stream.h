#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "overlay/protocol/framing.h"

// Frames over file descriptors: the pipes between the two processes. No buffer of our own stands
// between a frame and the descriptor, so a written frame is in the pipe when the write returns.
namespace quellix::overlay::protocol {

// Reads a descriptor that the caller owns and keeps open.
class FdSource : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    IoResult<std::size_t> read(char* data, std::size_t size) override;

private:
    int fd_;
};

// Reads like `FdSource`, and while it waits for bytes also watches `watched` (a descriptor that turns readable
// once, such as a pidfd; -1 for none), so that one thread learns of both: the first time `watched` is readable,
// `on_readable` runs on the reading thread and the watching ends. Reading goes on to the end of the stream.
// The caller owns both descriptors and keeps them open.
class WatchingFdSource : public ByteSource {
public:
    WatchingFdSource(int fd, int watched, std::function<void()> on_readable)
        : fd_(fd), watched_(watched), on_readable_(std::move(on_readable)) {}
    IoResult<std::size_t> read(char* data, std::size_t size) override;

private:
    int fd_;
    int watched_;
    std::function<void()> on_readable_;
};

// Writes a descriptor that the caller owns and keeps open.
class FdSink : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    IoResult<std::size_t> write(const char* data, std::size_t size) override;

private:
    int fd_;
};

// Writes a non-blocking descriptor that the caller owns and keeps open, waiting for room in it only until
// `deadline`: a reader that stops reading fails the write with `kWriteTimedOut` instead of holding the
// writer for ever.
class DeadlineFdSink : public ByteSink {
public:
    DeadlineFdSink(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    IoResult<std::size_t> write(const char* data, std::size_t size) override;

private:
    int fd_;
    std::chrono::steady_clock::time_point deadline_;
};

inline constexpr std::string_view kWriteTimedOut = "timed out writing: the reader is not reading";

// The error of a failed system call: the system's message, then " (os error N)".
IoError os_error(int code);

}  // namespace quellix::overlay::protocol
