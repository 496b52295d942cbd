#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/app_config.h"
#include "shell/backend.h"
#include "support/result.h"

namespace quellix::app {

inline constexpr std::string_view kOverlayHostSwitch = "--overlay-host";
inline constexpr std::string_view kOverlayHostIdentifierSuffix = ".overlayhost";

// True when any argument, the program path included, is exactly "--overlay-host".
bool is_overlay_host_mode(const std::vector<std::string_view>& args);

// Keep only the window definitions of a mode, in their configured order.
void keep_main_window(std::vector<shell::WindowConfig>& windows);
void keep_overlay_windows(std::vector<shell::WindowConfig>& windows);

// The kernel's memory-pressure reports, for `AppBuilder::memory_pressure_source`.
shell::MemoryPressureSource system_memory_pressure();

// Makes the toolkit's backend; the executable hands in the one it links.
using BackendFactory = std::function<std::unique_ptr<shell::Backend>()>;

// Ends the process with exit code 101 after writing `message` to standard error.
[[noreturn]] void fatal(const std::string& message);

// The application context, built on a thread of its own with an 8 MiB stack and waited for at once. A
// context that cannot be built ends the process with exit code 101.
Result<shell::AppContext> build_context();

}  // namespace quellix::app
