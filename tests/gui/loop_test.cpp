// The event loop's contract, with no windows at all.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "test_support.h"

namespace quellix::shell {
namespace {

constexpr int kStuck = 99;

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
    if (source != 0 && !fired) g_source_remove(source);
    return code;
}

TEST(GtkLoop, QuitEndsTheLoopWithItsCode) {
    struct Case {
        const char* name;
        int code;
        bool from_worker;
    };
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
        if (worker.joinable()) worker.join();
        ASSERT_TRUE(code.ok()) << code.error();
        EXPECT_EQ(code.value(), c.code);
    }
}

TEST(GtkLoop, FirstQuitDecidesTheCode) {
    GtkBackend backend;
    auto code = run_app(backend, [](App& app) {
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
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quellix::shell
