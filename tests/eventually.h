#pragma once

#include <unistd.h>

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

// The kernel's id of the calling thread, for `blocks`.
inline platform::ProcessId current_thread_id() { return static_cast<platform::ProcessId>(::gettid()); }

// True once thread `tid` of this process sleeps in the kernel, as a thread that waits for a lock does; false
// when it still runs after `limit`. A thread marks where it is (a latch) just before the call that must
// block, and the test waits here before it relies on the thread being held.
inline bool blocks(platform::ProcessId tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually(
        [tid] {
            auto info = platform::process_info(tid);
            return info && (info->state == 'S' || info->state == 'D');
        },
        limit, std::chrono::milliseconds(1));
}

}  // namespace quellix::test_support
