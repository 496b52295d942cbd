/*
 * Pure arithmetic on screen pixels: coordinates are summed in 64 bits and clamped back to 32, so
 * extreme inputs stick at the limit instead of overflowing.
 */
#include "overlay/tracking/placement.h"

#include <algorithm>
#include <limits>

namespace quellix::overlay::host {
namespace {

std::int32_t saturate(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// A size of `base` pixels at 96 DPI, at `dpi`, rounded half up.
std::int64_t scaled(std::uint64_t base, std::uint64_t dpi) { return static_cast<std::int64_t>((base * dpi + 48) / 96); }

}  // namespace

ScreenRect controls_rect(const ScreenRect& client, std::uint32_t dpi) {
    const std::uint64_t s = std::max(dpi, kBaseDpi);
    const std::int64_t margin = scaled(24, s);
    const std::int64_t width = scaled(40, s);
    const std::int64_t height = std::max<std::int64_t>(scaled(76, s), 1);
    // At 144 DPI the margin is 36 and the width 60, so a client at x 0 and 1920 wide gives x 1824.
    // Nothing holds the result inside the client: one narrower than margin plus width puts x left
    // of its edge.
    return {saturate(std::int64_t{client.x} + client.width - (margin + width)),
            saturate(std::int64_t{client.y} + margin), saturate(width), saturate(height)};
}

bool cursor_over_advice(platform::ScreenPoint origin, std::int32_t x, std::int32_t y, std::uint32_t width,
                        std::uint32_t height, platform::ScreenPoint cursor) {
    const std::int32_t left = saturate(std::int64_t{origin.x} + x);
    // `x` and `y` are offsets from `origin`, while `cursor` is compared in the same coordinates as
    // `origin`.
    const std::int32_t top = saturate(std::int64_t{origin.y} + y);
    const std::int32_t right = saturate(std::int64_t{left} + static_cast<std::int32_t>(width));
    const std::int32_t bottom = saturate(std::int64_t{top} + static_cast<std::int32_t>(height));
    // Half-open ranges, so a zero width or height matches no cursor.
    return left <= cursor.x && cursor.x < right && top <= cursor.y && cursor.y < bottom;
}

}  // namespace quellix::overlay::host
