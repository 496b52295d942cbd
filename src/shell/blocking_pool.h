#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace quellix::shell {

// An elastic pool for blocking work: a job never waits for another to finish. Idle workers stay a while
// for the next job and then end.
class BlockingPool {
public:
    explicit BlockingPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Waits for running jobs; queued jobs still run.
    ~BlockingPool();

    void spawn(std::function<void()> job);
    // Workers that wait for a job (tests and diagnostics).
    unsigned idle_workers();

private:
    void work();

    std::chrono::milliseconds idle_limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::function<void()>> jobs_;
    unsigned workers_ = 0;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

}  // namespace quellix::shell
