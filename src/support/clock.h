#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace quellix {

// Time as the system sees it: a monotonic clock for limits and pauses, and wall-clock milliseconds.
// Injected so timing rules can be tested in milliseconds.
class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual std::int64_t unix_millis() const = 0;
    virtual void sleep_for(Duration d) = 0;
    // Waits on `cv` (with `lock` held, given up while waiting) until it is notified or the clock reaches
    // `deadline`; true when the deadline is reached. It may also return early for no reason, so callers
    // look at their condition again after every return.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline);
    // Waits until descriptor `fd` is readable (or at its end, or failed) or the clock reaches `deadline`
    // (none: no limit); true when the descriptor is ready. It may also return early for no reason.
    virtual bool wait_readable(int fd, std::optional<Instant> deadline);

    // The process's real clock.
    static Clock& real();
};

// Waits on `cv` (with `lock` held) while `unchanged()`, asked under the lock before every wait, holds, but
// no further than `deadline`; true when the deadline ended it. A change made under the lock before the
// wait began is seen, so a writer that changes and notifies under the lock is never missed.
template <class Unchanged>
bool wait_for_change(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     Clock::Instant deadline, Unchanged&& unchanged) {
    while (unchanged()) {
        if (clock.now() >= deadline) return true;
        clock.wait_until(lock, cv, deadline);
    }
    return false;
}

class RealClock final : public Clock {
public:
    Instant now() const override;
    std::int64_t unix_millis() const override;
    void sleep_for(Duration d) override;
};

// A clock that moves only when told to. `sleep_for` advances it by the asked duration at once, so code
// that pauses runs instantly in tests; `sleeps` counts those pauses. `wait_until` does not move it: it
// returns after a moment of real time, and a caller that waits in a loop stays until it is notified or a
// test advances the clock to its deadline.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t unix_millis_at_start = 1'700'000'000'000);

    Instant now() const override;
    std::int64_t unix_millis() const override;
    void sleep_for(Duration d) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) override;
    // Counted among the waits and their deadlines like `wait_until`; a wait without a deadline is not listed.
    bool wait_readable(int fd, std::optional<Instant> deadline) override;

    void advance(Duration d);
    std::uint64_t sleeps() const;
    // How many times `wait_until` has been entered: a waiter that looks at its condition again enters it
    // anew, so a test can tell that a wait went on after a wake-up.
    std::uint64_t waits() const;
    // The deadlines of the waits under way, earliest first, so a test can see what a waiter waits for.
    std::vector<Instant> waiting_until() const;

private:
    Instant now_locked() const;

    mutable std::mutex mutex_;
    std::multiset<Instant> waits_;
    Duration elapsed_{};
    std::int64_t unix_start_;
    std::uint64_t sleeps_ = 0;
    std::uint64_t waits_entered_ = 0;
};

}  // namespace quellix
