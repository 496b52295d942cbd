#pragma once

#include <dlfcn.h>

namespace quellix::shell::gtk {

// WebKit's allocator hands freed memory back to the system from a thread of its own, which after any
// allocation wakes every 100 ms until the memory has aged: with the pages' two-second messages that thread
// never rests. Once a second hands the same memory back a moment later. The period is the allocator's
// exported setting; it is left alone unless it reads as the expected kind of value, so a WebKit that changed
// it is not harmed. Set in our processes and, through our web process extension, in their web processes.
inline void slow_down_allocator_scavenger() {
    constexpr double kPeriodMs = 1000;
    auto* period = static_cast<double*>(::dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
    if (period != nullptr && *period >= 1 && *period < kPeriodMs) *period = kPeriodMs;
}

// The folder beside the executable that holds the web process extension.
inline constexpr const char* kWebExtensionsFolder = "web-extensions";

}  // namespace quellix::shell::gtk
