/*
 * Runs each job on a detached thread that is reused while jobs keep coming. One mutex guards the
 * queue, both counters and the stop flag; it is released while a job runs.
 */
#include "shell/blocking_pool.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "support/thread_name.h"

namespace quellix::shell {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    done_.wait(lock, [&] { return workers_ == 0; });
}

void BlockingPool::spawn(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Jobs queued earlier already claim an idle worker each. With 1 idle and 1 job waiting, the
    // new one makes the size 2, and 1 > 1 fails, so a thread starts.
    if (idle_ > jobs_.size() - 1) {
        wake_.notify_one();
        return;
    }
    ++workers_;
    std::thread([this] { work(); }).detach();
}

unsigned BlockingPool::idle_workers() {
    std::lock_guard lock(mutex_);
    return idle_;
}

void BlockingPool::work() {
    set_current_thread_name("quellix-blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = wake_.wait_for(lock, idle_limit_, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "blocking job failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "blocking job failed\n");
        }
        lock.lock();
    }
    // The threads are detached, so this count is what the destructor waits on instead of joining.
    --workers_;
    done_.notify_all();
}

}  // namespace quellix::shell
