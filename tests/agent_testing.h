#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/managed_agent.h"
#include "support/clock.h"

namespace quellix::agent {

// Lifecycle records in test failures.
inline void PrintTo(const AgentLifecycleRecord& r, std::ostream* os) {
    *os << "{" << (r.running ? "running" : "-") << "," << (r.ready ? "ready" : "-") << ","
        << (r.pid ? std::to_string(*r.pid) : "no pid") << "," << r.error.value_or("no error") << ","
        << int(r.restart_attempts) << "}";
}

namespace test_support {

// Lifecycle records as they were written, each with the time of its write.
using RecordHistory = std::vector<std::pair<AgentLifecycleRecord, Clock::Instant>>;

// The writes, with repeats of the same record folded into one.
inline std::vector<AgentLifecycleRecord> transitions_of(const RecordHistory& history) {
    std::vector<AgentLifecycleRecord> out;
    for (const auto& [r, t] : history)
        if (out.empty() || !(out.back() == r)) out.push_back(r);
    return out;
}

// Real time, running `scale` times faster: the product's constants, in a fraction of their time. Socket
// timeouts stay real.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(int scale) : scale_(scale), base_(std::chrono::steady_clock::now()) {}
    Instant now() const override { return base_ + (std::chrono::steady_clock::now() - base_) * scale_; }
    std::int64_t unix_millis() const override { return Clock::real().unix_millis(); }
    void sleep_for(Duration d) override { std::this_thread::sleep_for(d / scale_); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) override {
        const Instant at = now();
        if (at >= deadline) return true;
        cv.wait_for(lock, (deadline - at) / scale_);
        return now() >= deadline;
    }

private:
    int scale_;
    Instant base_;
};

}  // namespace test_support
}  // namespace quellix::agent
