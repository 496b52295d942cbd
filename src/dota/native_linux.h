#pragma once

#include <filesystem>
#include <memory>

#include "dota/process_identity.h"

namespace quellix::dota {

// The current user's processes as the Dota integration sees them on Linux, read from the procfs at
// `proc_root` (tests: a folder laid out the same way). The Windows client under Steam's compatibility
// layer is named by the Linux path of its dota2.exe where that is certain, else by Wine's loader.
std::unique_ptr<DotaProcessSource> procfs_dota_processes(std::filesystem::path proc_root);

}  // namespace quellix::dota
