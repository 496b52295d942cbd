#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace quellix::platform {

// The file this process runs from, resolved now. Resolve it at start: once an update has been renamed
// over it, the running image is a deleted file, and only the path still names the program.
Result<std::filesystem::path> own_executable();

// Replaces this process by a fresh run of `program` with `argv`; the process id stays. Every descriptor of
// ours is close-on-exec, so locks, pipes and sockets go with the old image. Returns only on failure.
Result<void> exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace quellix::platform
