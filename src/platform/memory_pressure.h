#pragma once

#include <filesystem>
#include <string_view>

#include "platform/unique_fd.h"
#include "support/result.h"

namespace quellix::platform {

// The kernel's pressure-stall file for memory, and the trigger armed on it: tasks stalled on memory for
// 150 ms within a 2 s window (a window of whole 2 s steps is what an unprivileged process may ask for).
inline constexpr std::string_view kMemoryPressureFile = "/proc/pressure/memory";
inline constexpr std::string_view kMemoryPressureTrigger = "some 150000 2000000";

// Arms the trigger on `file`. The answer, for as long as it is open, turns urgent (POLLPRI) at each report
// of the stall (the kernel reports at most once per window) and fails (POLLERR) once the file has gone (its
// cgroup was removed); whoever sleeps on it is woken by nothing else. The error says why pressure cannot be
// watched (no pressure-stall support, a trigger refused).
Result<UniqueFd> arm_memory_pressure_trigger(
    const std::filesystem::path& file = std::filesystem::path(kMemoryPressureFile));

}  // namespace quellix::platform
