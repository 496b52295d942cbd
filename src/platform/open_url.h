#pragma once

#include <string>

#include "support/result.h"

namespace quellix::platform {

// Hands `url` to the desktop's default browser. The error names the system's opener and its result, as
// "<opener> вернул <result>".
Result<void> open_in_browser(const std::string& url);

}  // namespace quellix::platform
