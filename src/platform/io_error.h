#pragma once

#include <string>

namespace quellix::platform {

// The display text of a failed system call: the system's message for the code, then " (os error N)".
std::string io_error_text(int error_code);

}  // namespace quellix::platform
