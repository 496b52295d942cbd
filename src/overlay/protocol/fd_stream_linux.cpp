#include <errno.h>
#include <unistd.h>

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

IoResult<std::size_t> FdSink::write(const char* data, std::size_t size) {
    ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) return IoError{IoErrorKind::interrupted, os_error(EINTR).text, EINTR};
    return os_error(errno);
}

IoError os_error(int code) { return IoError{IoErrorKind::os, platform::io_error_text(code), code}; }

}  // namespace quellix::overlay::protocol
