#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "shell/app.h"
#include "shell/fake/fake_backend.h"

namespace quellix::test_support {

// Runs an application on its own "main" thread with the fake toolkit: `configure` registers what the test
// needs, and the handle is kept by a setup step that runs before the test's own.
class FakeApp {
public:
    explicit FakeApp(std::function<void(shell::AppBuilder&)> configure, shell::AppContext context) {
        builder.setup([this](shell::App& app) -> Result<void> {
            handle.emplace(app);
            return ok();
        });
        if (configure) configure(builder);
        loop = std::thread([this, context = std::move(context)]() mutable {
            result.set_value(builder.run(std::move(context), fake));
        });
        outcome = result.get_future();
        fake.wait_running(std::chrono::seconds(2));
    }
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;
    ~FakeApp() {
        fake.quit(0);
        loop.join();
    }

    shell::App& app() { return *handle; }

    // The reply envelope of a call from window `label`, or the text "no reply".
    Json call(const std::string& label, const std::string& command, Json args = Json::object()) {
        auto reply = fake.call(label, command, std::move(args));
        return reply ? *reply : Json("no reply");
    }

    shell::AppBuilder builder;
    shell::FakeBackend fake;
    std::optional<shell::App> handle;
    std::promise<Result<int>> result;
    std::future<Result<int>> outcome;
    std::thread loop;
};

// A context with one window for each label, in order.
inline shell::AppContext windows_context(std::initializer_list<const char*> labels) {
    shell::AppContext context;
    for (const char* label : labels) {
        shell::WindowConfig window;
        window.label = label;
        window.url = "index.html";
        context.windows.push_back(window);
    }
    return context;
}

}  // namespace quellix::test_support
