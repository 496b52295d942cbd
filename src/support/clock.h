#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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

    // The process's real clock.
    static Clock& real();
};

class RealClock final : public Clock {
public:
    Instant now() const override;
    std::int64_t unix_millis() const override;
    void sleep_for(Duration d) override;
};

// A clock that moves only when told to. `sleep_for` advances it by the asked duration at once, so code
// that pauses runs instantly in tests; `sleeps` counts those pauses.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t unix_millis_at_start = 1'700'000'000'000);

    Instant now() const override;
    std::int64_t unix_millis() const override;
    void sleep_for(Duration d) override;

    void advance(Duration d);
    std::uint64_t sleeps() const;

private:
    mutable std::mutex mutex_;
    Duration elapsed_{};
    std::int64_t unix_start_;
    std::uint64_t sleeps_ = 0;
};

}  // namespace quellix
