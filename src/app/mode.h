#pragma once

#include <string_view>
#include <vector>

#include "shell/context.h"

namespace quellix::app {

inline constexpr std::string_view kOverlayHostSwitch = "--overlay-host";
inline constexpr std::string_view kOverlayHostIdentifierSuffix = ".overlayhost";

// True when any argument, the program path included, is exactly "--overlay-host".
bool is_overlay_host_mode(const std::vector<std::string_view>& args);

// Keep only the window definitions of a mode, in their configured order.
void keep_main_window(std::vector<shell::WindowConfig>& windows);
void keep_overlay_windows(std::vector<shell::WindowConfig>& windows);

}  // namespace quellix::app
