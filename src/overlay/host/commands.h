#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "overlay/host/overlay_host.h"
#include "shell/commands.h"
#include "support/result.h"

// The overlay pages' commands: their start, health and settings, the advice layout, the agent connection
// and the panel and playback state, over `OverlayHostState`.
namespace quellix::overlay::host {

inline constexpr std::chrono::seconds kAgentConnectionWait{10};
inline constexpr double kMaxAdviceBoundsPixels = 16'384;
// More rectangles than the content page ever draws pieces (cards, strip, gauge, alert, markers).
inline constexpr std::size_t kMaxDrawnRegions = 64;

inline constexpr std::string_view kUnknownSurface = "Unknown overlay surface";
inline constexpr std::string_view kSurfaceIdentityMismatch = "Overlay surface identity mismatch";
inline constexpr std::string_view kBoundsNotFromContent = "Overlay advice bounds must come from the content surface";
inline constexpr std::string_view kInvalidAdviceBounds = "Invalid overlay advice bounds";
inline constexpr std::string_view kRegionsNotFromContent = "Overlay drawn regions must come from the content surface";
inline constexpr std::string_view kInvalidDrawnRegions = "Invalid overlay drawn regions";
inline constexpr std::string_view kAgentConnectionTimeout =
    "Локальный агент не успел инициализировать защищённое соединение.";

// The `bounds` a page sends: any JSON numbers, taken as doubles.
struct AdviceBoundsPayload {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool visible = false;
};

// The rectangle stored for `bounds`: visible ones must be finite, x and y at least 0, width and height above
// 0, all at most 16384 (x and y rounded half away from zero, width and height rounded up); invisible ones
// become the zero rectangle whatever their numbers.
Result<AdviceBounds> advice_bounds_from(const AdviceBoundsPayload& bounds);

// The rectangles of `regions` (x, y, width and height of each in turn, in physical pixels of the content
// window, as the advice bounds): at most 64, each with finite numbers, x and y at least 0, width and height
// above 0, all at most 16384; widened to whole pixels so that each covers all it touches.
Result<std::vector<shell::WindowOp::DrawnArea::Rect>> drawn_regions_from(const std::vector<double>& regions);

// `agent_connection` (asynchronous), `set_overlay_voice_blocked`, `overlay_surface_ready`,
// `overlay_surface_heartbeat`, `overlay_surface_failed`, `overlay_runtime_state`, `overlay_advice_bounds`,
// `overlay_panel_state`, `toggle_overlay_panel`, `overlay_playback_state`; and `overlay_drawn_regions`, where
// the content page says what it draws, so that a screen without a compositor shows the game around it. A
// surface command takes its surface's identity from the calling window.
shell::CommandTable commands();

}  // namespace quellix::overlay::host
