#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "../eventually.h"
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
            // The worker has finished the job; the next one goes to it once it waits again.
            ASSERT_TRUE(test_support::eventually([&] { return pool.idle_workers() == 1; }, std::chrono::seconds(10),
                                                 std::chrono::milliseconds(1)));
        }
        EXPECT_TRUE(test_support::eventually([&] { return pool.idle_workers() == 0; }, std::chrono::seconds(5),
                                             std::chrono::milliseconds(1)))
            << "an idle worker ends after its limit";
    }  // the destructor waits for the workers to end
    EXPECT_EQ(threads.size(), 1u) << "sequential jobs reuse the idle worker";
}

}  // namespace
}  // namespace quellix::shell
