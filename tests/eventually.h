#pragma once

#include <chrono>
#include <thread>

#include "platform/process.h"

namespace quellix::test_support {

// True as soon as `condition` holds, looking every `step`; false when it still does not after `limit`.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

// Ended: no such process any more, or a zombie waiting for its parent.
inline bool process_gone(platform::ProcessId pid) {
    auto info = platform::process_info(pid);
    return !info || info->state == 'Z';
}

}  // namespace quellix::test_support
