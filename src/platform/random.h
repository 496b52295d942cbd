#pragma once

#include <cstdint>
#include <span>

namespace quellix::platform {

// Fills `out` from the system's cryptographic random source (Linux: getrandom, Windows: ProcessPrng).
// It cannot fail: a system without a working source ends the process rather than hand out weak bytes.
void fill_random(std::span<std::uint8_t> out);

}  // namespace quellix::platform
