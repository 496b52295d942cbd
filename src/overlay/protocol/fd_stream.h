#pragma once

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

// The error of a failed system call: the system's message, then " (os error N)".
IoError os_error(int code);

}  // namespace quellix::overlay::protocol
