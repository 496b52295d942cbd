// The event loop's contract, with no windows at all.

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../pipe.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "test_support.h"

namespace quellix::shell {
namespace {

// Runs the GTK backend's loop through App without a window and checks how it quits, how it runs
// posted tasks and how it watches descriptors. Each test starts its loop with run_app, whose
// ten-second guard ends a stuck loop with the code below, so a hang shows up as a wrong exit code.
// Worker threads act on the loop from outside and are joined once it has ended, before the
// assertions: a failed ASSERT returns at once, and destroying a thread that is still joinable ends
// the process.
constexpr int kStuck = 99;

// Data for the guard timer, owned by the timer's source and deleted by its destroy callback. The
// flag lives on run_app's stack, so the source must not outlast that call.
struct Guard {
    App app;
    bool* fired;
};

// Runs an application without windows; `start` gets it in setup. A loop that never ends fails the test.
Result<int> run_app(GtkBackend& backend, std::function<void(App&)> start) {
    AppBuilder builder;
    bool fired = false;
    guint source = 0;
    builder.setup([&](App& app) -> Result<void> {
        auto* guard = new Guard{app, &fired};
        source = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, 10,
            [](gpointer data) {
                auto* g = static_cast<Guard*>(data);
                *g->fired = true;
                g->app.exit(kStuck);
                return G_SOURCE_REMOVE;
            },
            guard, [](gpointer data) { delete static_cast<Guard*>(data); });
        start(app);
        return ok();
    });
    auto code = builder.run(gui_test::context("org.quellix.guitest.loop"), backend);
    // A fired timer has already removed itself, and 0 means setup never armed one. In the
    // remaining case the removal also deletes the Guard.
    if (source != 0 && !fired) g_source_remove(source);
    return code;
}

TEST(GtkLoop, QuitEndsTheLoopWithItsCode) {
    struct Case {
        const char* name;
        int code;
        bool from_worker;
    };
    // The first case checks that a quit asked for before the loop starts is remembered: the loop
    // must still end, and with 7.
    for (const Case& c : {Case{"asked in setup, before the loop runs", 7, false},
                          Case{"asked from a worker while the loop runs", 5, true}}) {
        SCOPED_TRACE(c.name);
        GtkBackend backend;
        std::thread worker;
        auto code = run_app(backend, [&](App& app) {
            if (!c.from_worker) {
                app.exit(c.code);
                return;
            }
            // A task posted in setup runs only once the loop runs: the worker quits after it has.
            auto running = std::make_shared<std::promise<void>>();
            app.post([running] { running->set_value(); });
            worker = std::thread([app, code = c.code, running = running->get_future()]() mutable {
                (void)running.wait_for(std::chrono::seconds(10));
                app.exit(code);
            });
        });
        // Only the second case starts a worker, and joining a thread that was never started would
        // throw.
        if (worker.joinable()) worker.join();
        ASSERT_TRUE(code.ok()) << code.error();
        EXPECT_EQ(code.value(), c.code);
    }
}

TEST(GtkLoop, FirstQuitDecidesTheCode) {
    GtkBackend backend;
    auto code = run_app(backend, [](App& app) {
        // Both quits come from one task, so the second is made before the loop has had a chance to
        // end. The code has to stay 11.
        app.post([app] {
            app.exit(11);
            app.exit(12);
        });
    });
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(code.value(), 11);
}

TEST(GtkLoop, TasksPostedFromAWorkerRunOnTheMainThreadInOrder) {
    constexpr int kTasks = 500;
    GtkBackend backend;
    // Filled by tasks on the loop and read only after the loop has ended, so it needs no lock. The
    // flag below is atomic because it would be set off the main thread in just the case it is
    // there to catch.
    std::vector<int> order;
    std::atomic<bool> off_main{false};
    std::thread worker;
    auto code = run_app(backend, [&](App& app) {
        worker = std::thread([&, app] {
            for (int i = 0; i < kTasks; ++i) {
                app.post([&, i] {
                    if (!backend.on_main_thread()) off_main = true;
                    order.push_back(i);
                });
            }
            // Posted last, so with tasks run in order all 500 have run before the loop is told to
            // quit.
            app.post([app] { app.exit(0); });
        });
    });
    worker.join();
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(code.value(), 0);
    EXPECT_FALSE(off_main) << "a posted task ran off the main thread";
    std::vector<int> expected(kTasks);
    for (int i = 0; i < kTasks; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(GtkLoop, PostAfterTheLoopEndedIsRefusedAndNeverRuns) {
    GtkBackend backend;
    auto code = run_app(backend, [](App& app) { app.exit(0); });
    ASSERT_TRUE(code.ok()) << code.error();
    bool ran = false;
    EXPECT_FALSE(backend.post([&] { ran = true; }));
    // Runs whatever is still queued on the default context. Without this, a task that had been
    // queued in spite of the refusal would go unnoticed.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
}

// What a watch's reports saw, told to a worker that waits for them.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool failed = false;
    bool off_main = false;
    void add(bool on_main, bool was_failed) {
        std::lock_guard lock(mutex);
        ++count;
        // Both flags stick: one failed or misplaced report marks the whole series.
        failed = failed || was_failed;
        off_main = off_main || !on_main;
        changed.notify_all();
    }
    bool wait_for(int reports) {
        std::unique_lock lock(mutex);
        // The condition is on the count, so a report that came before the wait began is not
        // missed. The answer is false when five seconds pass without enough reports.
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return count >= reports; });
    }
    int seen() {
        std::lock_guard lock(mutex);
        return count;
    }
};

// A task run on the main loop and waited for: whatever was ready before it has been dispatched by then.
void round_trip(const App& app) {
    // Shared with the task because the wait below may give up first, and the task must still find
    // a live promise if it runs later.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    app.post([done] { done->set_value(); });
    (void)finished.wait_for(std::chrono::seconds(5));
}

// The loop sleeps on watched descriptors beside its other sources: a continuing watch reports each time its
// descriptor is ready, a watch that answers false reports once however long the descriptor stays ready, a
// watch that is gone reports nothing, and a hung-up descriptor reports as failed.
TEST(GtkLoop, DescriptorWatchesReportOnTheMainThreadUntilTheyEnd) {
    GtkBackend backend;
    test_support::Pipe continuing, once, dropped, hung;
    Reports continuing_reports, once_reports, dropped_reports, hung_reports;
    // Builds the callback for one watch: keep is the answer it gives, and drain says whether it
    // empties the pipe first.
    auto watcher = [&](Reports& reports, int fd, bool keep, bool drain) -> DescriptorReady {
        return [&reports, &backend, fd, keep, drain](bool failed) {
            char byte;
            if (drain) {
                // Reads until a read brings no byte. That relies on an empty pipe's read end
                // returning at once instead of blocking the main loop.
                while (::read(fd, &byte, 1) == 1) {
                }
            }
            reports.add(backend.on_main_thread(), failed);
            return keep;
        };
    };
    // Holds the watches for the length of the run, since a watch that is dropped stops reporting.
    std::vector<std::unique_ptr<DescriptorWatch>> watches;
    std::thread worker;
    std::optional<std::string> failure;
    auto code = run_app(backend, [&](App& app) {
        // The one-shot watch does not read its byte, so its descriptor stays ready and only the
        // false answer can stop further reports.
        for (auto [pipe, reports, keep, drain] :
             {std::tuple{&continuing, &continuing_reports, true, true}, std::tuple{&once, &once_reports, false, false},
              std::tuple{&hung, &hung_reports, false, true}}) {
            auto watch = app.watch_descriptor(pipe->fds[0], DescriptorCondition::readable,
                                              watcher(*reports, pipe->fds[0], keep, drain));
            ASSERT_TRUE(watch.ok()) << watch.error();
            watches.push_back(std::move(watch).value());
        }
        worker = std::thread([&, app] {
            // Made and dropped off the main thread, before its descriptor is ever ready.
            {
                auto dropped_watch = app.watch_descriptor(dropped.fds[0], DescriptorCondition::readable,
                                                          watcher(dropped_reports, dropped.fds[0], true, true));
                if (!dropped_watch) failure = dropped_watch.error();
            }
            dropped.put();
            continuing.put();
            // Waits before writing again. Two bytes written together could be drained by a single
            // report, and the count would then stay at 1.
            if (!continuing_reports.wait_for(1)) failure = "no first report";
            continuing.put();
            if (!continuing_reports.wait_for(2)) failure = "no second report";
            once.put();
            if (!once_reports.wait_for(1)) failure = "no one-shot report";
            // With the only byte source closed, the read end is hung up, which is the case that
            // must be reported as failed.
            hung.close_writer();
            if (!hung_reports.wait_for(1)) failure = "no report of the hang-up";
            // Gives reports that should not come, from the dropped or the finished watches, time
            // to be dispatched before the counts are checked.
            round_trip(app);
            round_trip(app);
            app.exit(0);
        });
    });
    worker.join();
    watches.clear();
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(code.value(), 0);
    EXPECT_EQ(failure, std::nullopt);
    // Exact counts, because the waits above accept more reports than they ask for.
    EXPECT_EQ(continuing_reports.seen(), 2);
    EXPECT_EQ(once_reports.seen(), 1) << "its descriptor stayed readable, unread";
    EXPECT_EQ(dropped_reports.seen(), 0);
    EXPECT_TRUE(hung_reports.failed);
    // The dropped watch is left out, as it must have no reports to judge.
    for (Reports* r : {&continuing_reports, &once_reports, &hung_reports}) EXPECT_FALSE(r->off_main);
}

}  // namespace
}  // namespace quellix::shell
