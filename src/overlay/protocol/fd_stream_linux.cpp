#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "overlay/protocol/fd_stream.h"

namespace quellix::overlay::protocol {

IoResult<std::size_t> FdSource::read(char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that interrupts the wait is no fault of the stream.
        if (errno != EINTR) return os_error(errno);
    }
}

IoResult<std::size_t> FdSink::write(const char* data, std::size_t size) {
    ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) return IoError{IoErrorKind::interrupted, os_error(EINTR).text, EINTR};
    return os_error(errno);
}

IoError os_error(int code) {
    char buffer[256];
    // The GNU strerror_r: may answer a static text instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return IoError{IoErrorKind::os, std::string(text) + " (os error " + std::to_string(code) + ")", code};
}

}  // namespace quellix::overlay::protocol
