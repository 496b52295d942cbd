#include "support/clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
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

bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) {
    Instant at = now();
    if (at >= deadline) return true;
    cv.wait_for(lock, deadline - at);
    return now() >= deadline;
}

namespace {

// Whether `fd` turns ready within `timeout_ms` (-1: no limit); an interrupted wait answers false. A failed
// wait answers true, so the caller's read meets the failure instead of waiting again at once.
bool poll_readable(int fd, int timeout_ms) {
    pollfd polled{fd, POLLIN, 0};
    int ready = ::poll(&polled, 1, timeout_ms);
    return ready > 0 || (ready < 0 && errno != EINTR);
}

}  // namespace

bool Clock::wait_readable(int fd, std::optional<Instant> deadline) {
    if (!deadline) return poll_readable(fd, -1);
    Instant at = now();
    if (at >= *deadline) return poll_readable(fd, 0);
    // Rounded up, so the wait does not end just before its deadline and come back for a wait of 0 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - at).count();
    return poll_readable(fd, static_cast<int>(std::min<decltype(left)>(left, 24 * 3600 * 1000)));
}

FakeClock::FakeClock(std::int64_t unix_millis_at_start) : unix_start_(unix_millis_at_start) {}

Clock::Instant FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_locked();
}

Clock::Instant FakeClock::now_locked() const { return Instant{} + std::chrono::hours(1) + elapsed_; }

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

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) {
    std::multiset<Instant>::iterator entry;
    {
        std::lock_guard own(mutex_);
        ++waits_entered_;
        if (now_locked() >= deadline) return true;
        entry = waits_.insert(deadline);
    }
    // A short real wait, then back to the caller, who looks at its condition again: so neither a moved clock
    // nor a wake-up that came while this waiter was between two waits is missed for long.
    cv.wait_for(lock, std::chrono::milliseconds(1));
    std::lock_guard own(mutex_);
    waits_.erase(entry);
    return now_locked() >= deadline;
}

bool FakeClock::wait_readable(int fd, std::optional<Instant> deadline) {
    std::optional<std::multiset<Instant>::iterator> entry;
    {
        std::lock_guard own(mutex_);
        ++waits_entered_;
        if (deadline) {
            if (now_locked() >= *deadline) return poll_readable(fd, 0);
            entry = waits_.insert(*deadline);
        }
    }
    // As in `wait_until`: a short real wait, and the caller looks at the clock again.
    bool ready = poll_readable(fd, 1);
    std::lock_guard own(mutex_);
    if (entry) waits_.erase(*entry);
    return ready;
}

std::vector<Clock::Instant> FakeClock::waiting_until() const {
    std::lock_guard lock(mutex_);
    return {waits_.begin(), waits_.end()};
}

std::uint64_t FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::uint64_t FakeClock::waits() const {
    std::lock_guard lock(mutex_);
    return waits_entered_;
}

}  // namespace quellix
