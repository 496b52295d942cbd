#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace quellix::platform {

// Replaces this process by a fresh run of its own executable with `argv`. Every descriptor of ours is
// close-on-exec, so locks, pipes and sockets go with the old image. Returns only on failure.
Result<void> exec_self(const std::vector<std::string>& argv);

}  // namespace quellix::platform
