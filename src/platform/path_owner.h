#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/result.h"

namespace quellix::platform {

// Who owns a file or folder and who may change it, links followed. Linux: stat's owner and mode bits.
struct PathOwner {
    std::uint32_t uid = 0;
    unsigned mode = 0;  // the permission bits, e.g. 0755
    bool directory = false;
};

Result<PathOwner> path_owner(const std::filesystem::path& path);

// The user whose rights this process uses for files.
std::uint32_t effective_user_id();

// That user's home folder as the user database gives it, when it is an absolute path: the home where the
// environment gives none that can be used.
std::optional<std::filesystem::path> account_home_dir();

}  // namespace quellix::platform
