#pragma once

#include <cstddef>

namespace quellix::platform::containment {

// The keeper's whole program, run in the child right after fork: it answers the owner on `control` and,
// once that closes, kills every process of the job (`marker` is "<variable>=<token>", not NUL-terminated).
// It may use no heap and no locks: the fork came from a process with threads.
[[noreturn]] void keeper_main(int control, const char* marker, std::size_t marker_size);

}  // namespace quellix::platform::containment
