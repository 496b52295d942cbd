#include "support/clock.h"

#include <thread>

namespace quellix {

Clock& Clock::real() {
    static RealClock clock;
    return clock;
}

Clock::Instant RealClock::now() const { return std::chrono::steady_clock::now(); }

std::int64_t RealClock::unix_millis() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void RealClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

FakeClock::FakeClock(std::int64_t unix_millis_at_start) : unix_start_(unix_millis_at_start) {}

Clock::Instant FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return Instant{} + std::chrono::hours(1) + elapsed_;
}

std::int64_t FakeClock::unix_millis() const {
    std::lock_guard lock(mutex_);
    return unix_start_ + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
}

void FakeClock::sleep_for(Duration d) {
    std::lock_guard lock(mutex_);
    if (d > Duration::zero()) elapsed_ += d;
    ++sleeps_;
}

void FakeClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
}

std::uint64_t FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace quellix
