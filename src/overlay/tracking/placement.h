#pragma once

#include <cstdint>

#include "platform/window_query.h"

// The overlay's geometry and window-style rules, as plain values: where the two overlay windows go over
// the Dota window, which extended style bits they carry, and whether the pointer is over the advice.
namespace quellix::overlay::host {

// Win32 extended window styles. Linux keeps them as a value for each overlay window and carries out the
// bits that matter there (transparency to the mouse as an empty input shape); the rest are fixed by how
// the window was made (a popup that takes no focus, no taskbar entry, an alpha visual).
inline constexpr std::uint64_t kExTransparent = 0x20;
inline constexpr std::uint64_t kExToolWindow = 0x80;
inline constexpr std::uint64_t kExLayered = 0x80000;
inline constexpr std::uint64_t kExNoActivate = 0x8000000;
inline constexpr std::uint64_t kOverlayExStyle = kExNoActivate | kExLayered | kExToolWindow | kExTransparent;

// The extended style an overlay window gets from `old`: the content window lets the mouse through, the
// controls window never does and keeps every other bit it had.
constexpr std::uint64_t overlay_ex_style(std::uint64_t old, bool click_through) {
    return click_through ? old | kOverlayExStyle : (old & ~kOverlayExStyle) | (kOverlayExStyle & ~kExTransparent);
}

struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// Below this the DPI counts as 96 (a system that names none answers 0).
inline constexpr std::uint32_t kBaseDpi = 96;

// The controls window in the client area's top-right corner: a 24 px margin and a 40 x 76 px window at
// 96 DPI, each scaled by the DPI and rounded half up.
ScreenRect controls_rect(const ScreenRect& client, std::uint32_t dpi);

// Whether `cursor` lies over the advice stack, whose bounds the content page gives relative to the
// client area's corner `origin`. The left and top edges belong to the stack, the right and bottom
// ones do not.
bool cursor_over_advice(platform::ScreenPoint origin, std::int32_t x, std::int32_t y, std::uint32_t width,
                        std::uint32_t height, platform::ScreenPoint cursor);

}  // namespace quellix::overlay::host
