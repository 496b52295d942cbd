#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/clock.h"

namespace quellix {

// A flag that asks a thread to stop, and wakes it when it is set, so a thread that waits for it sleeps
// until then instead of looking at it again and again.
class StopFlag {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_.store(true);
        }
        changed_.notify_all();
    }
    void clear() { set_.store(false); }
    bool is_set() const { return set_.load(); }

    // True when `duration` passed on `clock` without the flag being set; false as soon as it is set.
    bool wait_unless_set(Clock& clock, Clock::Duration duration) {
        const auto deadline = clock.now() + duration;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (set_.load()) return false;
            if (clock.wait_until(lock, changed_, deadline)) return !set_.load();
        }
    }

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace quellix
