#pragma once

#include <string>

#include "support/result.h"

namespace quellix::platform {

// Everything left to read from `fd` (a file, a /proc entry), retrying interrupted reads.
Result<std::string> read_all(int fd);

}  // namespace quellix::platform
