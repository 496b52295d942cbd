#pragma once

#include <string_view>

// The labels of the configured windows, as config/app.json names them. Kept beside the configuration they
// come from, so both modes and the modules below them read them without reaching up into the app.
namespace quellix::assets {

// The main mode's one window.
inline constexpr std::string_view kMainWindow = "main";
// The overlay host's two windows: the advice content and its controls.
inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kOverlayControlWindow = "overlay-control";

}  // namespace quellix::assets
