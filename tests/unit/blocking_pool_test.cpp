#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "shell/blocking_pool.h"

namespace quellix::shell {
namespace {

TEST(BlockingPool, AJobThatWaitsForALaterJobDoesNotDeadlock) {
    BlockingPool pool;
    std::promise<void> second_ran;
    std::promise<void> first_done;
    pool.spawn([&] {
        second_ran.get_future().wait();  // blocks until the next job runs
        first_done.set_value();
    });
    pool.spawn([&] { second_ran.set_value(); });
    EXPECT_EQ(first_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(BlockingPool, IdleWorkersAreReusedAndRetire) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
        BlockingPool pool(std::chrono::milliseconds(200));
        for (int i = 0; i < 20; ++i) {
            std::promise<void> done;
            pool.spawn([&] {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
                done.set_value();
            });
            done.get_future().wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the worker go idle
        }
    }  // the destructor waits for the workers to end
    EXPECT_LE(threads.size(), 2u) << "sequential jobs reuse an idle worker";
}

}  // namespace
}  // namespace quellix::shell
