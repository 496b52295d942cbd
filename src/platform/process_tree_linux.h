#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/process_procfs_linux.h"

// What spawning and the process trees share inside the platform library.
namespace quellix::platform::detail {

// The tree mark of a child we spawned, kept until its Child goes: a tree is still killed after its root ended.
void remember_tree_marker(ProcessId pid, std::uint64_t start_time, std::string marker);
void forget_tree_marker(ProcessId pid, std::uint64_t start_time);
std::optional<std::string> tree_marker_of(ProcessId pid, std::uint64_t start_time);

inline ProcessInfo to_info(const procfs::Stat& stat) {
    return ProcessInfo{stat.pid, stat.ppid, stat.pgid, stat.session, stat.state, stat.start_time, stat.comm};
}

}  // namespace quellix::platform::detail
