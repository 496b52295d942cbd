#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_app.h"
#include "overlay/host/overlay_host.h"
#include "platform/std_streams.h"
#include "platform/unique_fd.h"
#include "shell/app.h"

// The overlay host's parent, as a test plays it: the two protocol pipes, and the host's threads kept
// joinable so a test ends them before its objects go.
namespace quellix::test_support {

class ParentLink {
public:
    ParentLink() {
        int to_host[2];
        int from_host[2];
        if (::pipe2(to_host, O_CLOEXEC) != 0 || ::pipe2(from_host, O_CLOEXEC) != 0) std::abort();
        host_.input.reset(to_host[0]);
        to_host_.reset(to_host[1]);
        from_host_.reset(from_host[0]);
        host_.output.reset(from_host[1]);
    }

    // The host's ends, handed in once.
    platform::StandardStreams host_side() { return std::move(host_); }

    // Writes `bytes` as they are; a line of JSON needs its own "\n".
    void send(std::string_view bytes) {
        if (!platform::write_all(to_host_.get(), bytes).ok()) std::abort();
    }
    void send_line(std::string_view json) { send(std::string(json) + "\n"); }
    // The parent closes the host's standard input.
    void close_input() { to_host_.reset(); }
    // The parent stops reading: the host's writes fail.
    void close_output() { from_host_.reset(); }

    // The next line the host wrote, without its line feed; none when no whole line came within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto feed = pending_.find('\n'); feed != std::string::npos) {
                std::string line = pending_.substr(0, feed);
                pending_.erase(0, feed + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_host_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(from_host_.get(), buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Every line the host writes until it closes its end or `quiet` passes without a byte.
    std::vector<std::string> lines_until_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
        std::vector<std::string> lines;
        while (auto line = read_line(quiet)) lines.push_back(*line);
        return lines;
    }

private:
    platform::StandardStreams host_;
    platform::UniqueFd to_host_;
    platform::UniqueFd from_host_;
    std::string pending_;
};

// Starts the host's threads joinable. `join` waits for them; the host must have been told to end them.
class HostThreads {
public:
    HostThreads() = default;
    HostThreads(const HostThreads&) = delete;
    HostThreads& operator=(const HostThreads&) = delete;
    ~HostThreads() { join(); }

    overlay::host::ThreadStarter starter() {
        return [this](std::function<void()> body) -> Result<void> {
            std::lock_guard lock(mutex_);
            threads_.emplace_back(std::move(body));
            return ok();
        };
    }

    std::size_t started() {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

    // The kernel's name of the n-th thread while it runs.
    std::string kernel_name(std::size_t n) {
        std::lock_guard lock(mutex_);
        char buffer[16] = {};
        pthread_getname_np(threads_.at(n).native_handle(), buffer, sizeof buffer);
        return buffer;
    }
    std::thread::id id(std::size_t n) {
        std::lock_guard lock(mutex_);
        return threads_.at(n).get_id();
    }

    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// An overlay host on the fake toolkit, fed by a test through real pipes. `configure` registers the host
// with the host's ends of the pipes and a starter that keeps its threads joinable; when the host goes, its
// threads are ended (the watchdog by the shutdown flag, the protocol thread by the end of its input) and
// joined before the application.
class FakeHost {
public:
    using Configure = std::function<void(shell::AppBuilder& builder, platform::StandardStreams parent,
                                         overlay::host::ThreadStarter start_thread)>;

    FakeHost(const Configure& configure, shell::AppContext context)
        : app([&](shell::AppBuilder& builder) { configure(builder, parent.host_side(), threads.starter()); },
              std::move(context)) {}
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;
    ~FakeHost() {
        if (auto* host = app.app().try_state<overlay::host::OverlayHostState>()) {
            host->shutdown = true;
            { auto passed = host->status.lock("broken"); }
            host->status_changed.notify_all();
        }
        parent.close_input();
        threads.join();
    }

    overlay::host::OverlayHostState& state() { return *app.app().try_state<overlay::host::OverlayHostState>(); }
    shell::FakeBackend& fake() { return app.fake; }
    // The reply envelope of a call from window `label`.
    Json call(const std::string& label, const std::string& command, Json args = Json::object()) {
        return app.call(label, command, std::move(args));
    }
    // The exit code, once the loop has ended (within `limit`).
    std::optional<int> ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (!code_ && app.outcome.valid() && app.outcome.wait_for(limit) == std::future_status::ready) {
            auto result = app.outcome.get();
            code_ = result.ok() ? result.value() : -1;
        }
        return code_;
    }

    ParentLink parent;
    HostThreads threads;
    FakeApp app;

private:
    std::optional<int> code_;
};

}  // namespace quellix::test_support
