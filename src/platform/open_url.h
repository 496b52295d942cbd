#pragma once

#include <string>

#include "support/result.h"

namespace quellix::platform {

// Hands `url` to the desktop's default browser and waits for the system's opener to end: blocking work, never
// for the main thread. The error names the opener and its result, as "<opener> вернул <result>".
Result<void> open_in_browser(const std::string& url);

}  // namespace quellix::platform
