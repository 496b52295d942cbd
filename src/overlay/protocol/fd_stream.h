#pragma once

#include <chrono>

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
