#include <string.h>

#include "platform/io_error.h"

namespace quellix::platform {

std::string io_error_text(int error_code) {
    char buffer[256];
    // The GNU strerror_r may answer a static text instead of filling the buffer.
    const char* text = ::strerror_r(error_code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_code) + ")";
}

}  // namespace quellix::platform
