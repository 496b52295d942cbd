#pragma once

#include <string_view>

// The labels of the configured windows, as config/app.json names them.
namespace quellix::app {

// The main mode's one window.
inline constexpr std::string_view kMainWindow = "main";
// The overlay host's two windows: the advice content and its controls.
inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kOverlayControlWindow = "overlay-control";

}  // namespace quellix::app
