#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "support/result.h"

namespace quellix::platform {

// The kernel's pressure-stall file for memory, and the trigger armed on it: tasks stalled on memory for
// 150 ms within a 2 s window (a window of whole 2 s steps is what an unprivileged process may ask for).
inline constexpr std::string_view kMemoryPressureFile = "/proc/pressure/memory";
inline constexpr std::string_view kMemoryPressureTrigger = "some 150000 2000000";

// A running watch; destroying it stops its thread and waits for it.
class MemoryPressureWatch {
public:
    virtual ~MemoryPressureWatch() = default;
};

// Arms the trigger on `file` and starts a thread that sleeps until the kernel reports the stall, then calls
// `on_pressure` on that thread, once per report (the kernel reports at most once per window). Nothing is
// polled. The error says why pressure cannot be watched (no pressure-stall support, a trigger refused).
Result<std::unique_ptr<MemoryPressureWatch>> watch_memory_pressure(
    std::function<void()> on_pressure, const std::filesystem::path& file = std::filesystem::path(kMemoryPressureFile));

}  // namespace quellix::platform
