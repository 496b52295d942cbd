#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "support/clock.h"

namespace quellix::test_support {

// A clock for code that runs on threads of its own: time moves only when the test moves it, and a pause
// holds its thread until the test has moved time past its end. The test can see where each paused thread
// will wake, so it steps from one check of a loop to the next. A wait on a condition also counts as paused
// until its deadline; a notification ends it at once.
class ManualClock final : public Clock {
public:
    Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::int64_t unix_millis() const override {
        std::lock_guard lock(mutex_);
        return 1'700'000'000'000 + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
    }
    void sleep_for(Duration d) override {
        std::unique_lock lock(mutex_);
        const Instant until = now_ + std::max(d, Duration::zero());
        auto parked = sleepers_.insert(until);
        moved_.wait(lock, [&] { return now_ >= until; });
        sleepers_.erase(parked);
    }

    // Returns after a moment of real time too (at most a millisecond): so a test that moved the clock past the
    // deadline is seen at once, and the caller, who looks at its condition after every return, misses no
    // notification that came while it was not waiting.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) override {
        std::multiset<Instant>::iterator parked;
        {
            std::lock_guard own(mutex_);
            if (now_ >= deadline) return true;
            parked = sleepers_.insert(deadline);
        }
        cv.wait_for(lock, std::chrono::milliseconds(1));
        std::lock_guard own(mutex_);
        sleepers_.erase(parked);
        return now_ >= deadline;
    }

    Instant start() const { return start_; }
    void advance_to(Instant t) {
        std::lock_guard lock(mutex_);
        now_ = std::max(now_, t);
        moved_.notify_all();
    }
    // The earliest end of a pause that has not come yet: where the next paused thread wakes.
    std::optional<Instant> next_wake() const {
        std::lock_guard lock(mutex_);
        auto it = sleepers_.upper_bound(now_);
        if (it == sleepers_.end()) return std::nullopt;
        return *it;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable moved_;
    const Instant start_ = Instant{} + std::chrono::hours(1);
    Instant now_ = start_;
    std::multiset<Instant> sleepers_;
};

}  // namespace quellix::test_support
