#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "overlay/protocol/messages.h"
#include "overlay/supervisor/host_launcher.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/clock.h"

// Overlay hosts played by the test over real pipes, for the supervisor's tests: what the supervisor writes
// is read back as commands, and the test writes the host's events.
namespace quellix::test_support {

using overlay::protocol::HostEvent;
using overlay::protocol::ParentCommand;
using overlay::supervisor::HostLauncher;
using overlay::supervisor::HostProcess;
using overlay::supervisor::LaunchedHost;
using platform::ExitStatus;
using platform::UniqueFd;

inline std::pair<UniqueFd, UniqueFd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline std::uint64_t ping_of(const ParentCommand& command) {
    auto* ping = std::get_if<ParentCommand::Ping>(&command.message);
    return ping ? ping->sequence : 0;
}

// The other end of a host's pipes, played by the test: it reads what the supervisor wrote, answers pings
// when asked to, writes events, and ends as a process would. Its end shows on a descriptor of its own, as a
// process's end shows on its pidfd: a pipe whose write end closes.
class ScriptedHost {
public:
    ScriptedHost(platform::ProcessId pid, UniqueFd commands, UniqueFd events, std::atomic<std::size_t>& written)
        : pid_(pid), commands_(std::move(commands)), events_(std::move(events)), written_(written) {
        ::fcntl(commands_.get(), F_SETFL, O_NONBLOCK);
        std::tie(exit_read_, exit_write_) = make_pipe();
    }

    platform::ProcessId pid() const { return pid_; }
    bool answers_pings = true;

    // Reads what has been written so far, at the clock's time; answers each ping when `answers_pings`.
    void take_commands(Clock::Instant now) {
        std::lock_guard lock(mutex_);
        for (const auto& command : drain(now)) {
            if (answers_pings && ping_of(command) != 0) write(HostEvent::Pong{ping_of(command)});
        }
    }
    void send(const HostEvent& event) {
        std::lock_guard lock(mutex_);
        write(event);
    }
    // The process ends by itself: its output closes, and polls see `status`.
    void exit_with(ExitStatus status) {
        std::lock_guard lock(mutex_);
        end(status);
        events_.reset();
    }
    // The process ends while something it started still holds its output open.
    void exit_keeping_output(ExitStatus status) {
        std::lock_guard lock(mutex_);
        end(status);
    }
    // Its output closes and the process lives on.
    void close_output() {
        std::lock_guard lock(mutex_);
        events_.reset();
    }
    // Its output closes, and the process ends a moment later: during the first poll that waits for it.
    void close_output_then_exit_when_waited_for(ExitStatus status) {
        std::lock_guard lock(mutex_);
        exit_when_waited_for_ = status;
        events_.reset();
    }
    // Runs when the supervisor kills it, before the kill takes effect.
    void on_kill(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_kill_ = std::move(hook);
    }
    // How many polls have waited for its end.
    int end_waits() {
        std::lock_guard lock(mutex_);
        return end_waits_;
    }
    int exit_descriptor() const { return exit_read_.get(); }
    // Runs inside the next polls, before they answer.
    void on_poll(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_poll_ = std::move(hook);
    }

    std::vector<ParentCommand> commands() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<std::uint64_t> pings() {
        std::vector<std::uint64_t> out;
        for (const auto& c : commands()) {
            if (ping_of(c) != 0) out.push_back(ping_of(c));
        }
        return out;
    }
    // When each ping arrived, from the clock's start.
    std::vector<Clock::Duration> ping_times(Clock::Instant start) {
        std::lock_guard lock(mutex_);
        std::vector<Clock::Duration> out;
        for (std::size_t i = 0; i < received_.size(); ++i) {
            if (ping_of(received_[i]) != 0) out.push_back(received_at_[i] - start);
        }
        return out;
    }
    // The supervisor closed its end of our input.
    bool input_closed() {
        std::lock_guard lock(mutex_);
        return input_closed_;
    }
    bool killed() {
        std::lock_guard lock(mutex_);
        return killed_;
    }
    // Whether the supervisor's end of our input was still open when it read our tree, if it did.
    std::optional<bool> input_open_at_tree_read() {
        std::lock_guard lock(mutex_);
        return input_open_at_tree_read_;
    }

    // What the supervisor's `HostProcess` does. A real host ends at the end of its input, so a tree read
    // after that would find nothing: record what the reading would have seen.
    void read_tree(Clock::Instant now) {
        std::lock_guard lock(mutex_);
        drain(now);
        input_open_at_tree_read_ = !input_closed_ && !killed_;
    }

    // What the supervisor's `HostProcess` does.
    Result<std::optional<ExitStatus>> poll() {
        std::lock_guard lock(mutex_);
        if (on_poll_) on_poll_();
        return exit_;
    }
    // A poll that gives the process up to `timeout` of real time to end.
    Result<std::optional<ExitStatus>> wait_exit(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ++end_waits_;
        if (exit_when_waited_for_ && !exit_) end(*exit_when_waited_for_);
        ended_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
        if (on_poll_) on_poll_();
        return exit_;
    }
    void kill(Clock::Instant now) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = on_kill_;
        }
        if (hook) hook();
        std::lock_guard lock(mutex_);
        drain(now);
        killed_ = true;
        if (!exit_) end(ExitStatus::killed(SIGKILL));
        commands_.reset();
        events_.reset();
    }

private:
    void end(ExitStatus status) {
        exit_ = status;
        exit_write_.reset();
        ended_.notify_all();
    }
    std::vector<ParentCommand> drain(Clock::Instant now) {
        std::vector<ParentCommand> fresh;
        if (!commands_.valid()) return fresh;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(commands_.get(), buffer, sizeof buffer);
            if (n == 0) input_closed_ = true;
            if (n <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        for (auto feed = pending_.find('\n'); feed != std::string::npos; feed = pending_.find('\n')) {
            auto decoded = overlay::protocol::decode_parent_command(std::string_view(pending_).substr(0, feed));
            pending_.erase(0, feed + 1);
            EXPECT_TRUE(decoded.ok()) << decoded.error();
            if (!decoded) continue;
            fresh.push_back(decoded.value());
            received_.push_back(decoded.value());
            received_at_.push_back(now);
        }
        return fresh;
    }
    void write(const HostEvent& event) {
        if (!events_.valid()) return;
        if (platform::write_all(events_.get(), overlay::protocol::encode_host_event(event) + "\n")) ++written_;
    }

    const platform::ProcessId pid_;
    std::mutex mutex_;
    std::condition_variable ended_;
    UniqueFd commands_;
    UniqueFd events_;
    UniqueFd exit_read_;
    UniqueFd exit_write_;
    std::atomic<std::size_t>& written_;
    std::string pending_;
    std::vector<ParentCommand> received_;
    std::vector<Clock::Instant> received_at_;
    std::optional<ExitStatus> exit_;
    std::optional<ExitStatus> exit_when_waited_for_;
    std::function<void()> on_poll_;
    std::function<void()> on_kill_;
    int end_waits_ = 0;
    bool input_closed_ = false;
    bool killed_ = false;
    std::optional<bool> input_open_at_tree_read_;
};

class ScriptedProcess final : public HostProcess {
public:
    ScriptedProcess(std::shared_ptr<ScriptedHost> host, Clock& clock) : host_(std::move(host)), clock_(clock) {}
    platform::ProcessId pid() const override { return host_->pid(); }
    Result<std::optional<ExitStatus>> try_wait() override { return host_->poll(); }
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout) override {
        return host_->wait_exit(timeout);
    }
    int exit_descriptor() const override { return host_->exit_descriptor(); }
    std::vector<platform::ProcessHandle> descendants() override {
        host_->read_tree(clock_.now());
        return {};
    }
    void kill() override { host_->kill(clock_.now()); }

private:
    std::shared_ptr<ScriptedHost> host_;
    Clock& clock_;
};

// Starts scripted hosts over real pipes; refuses the next starts with the texts in `failures`.
class ScriptedLauncher final : public HostLauncher {
public:
    ScriptedLauncher(Clock& clock, std::atomic<std::size_t>& written) : clock_(clock), written_(written) {}

    Result<LaunchedHost> launch() override {
        std::lock_guard lock(mutex_);
        attempts_.push_back(clock_.now());
        if (!failures.empty()) {
            auto text = failures.front();
            failures.pop_front();
            return err(text);
        }
        auto [host_in, our_in] = make_pipe();
        auto [our_out, host_out] = make_pipe();
        auto host = std::make_shared<ScriptedHost>(40'000 + static_cast<platform::ProcessId>(hosts_.size()),
                                                   std::move(host_in), std::move(host_out), written_);
        host->answers_pings = answers_pings;
        hosts_.push_back(host);
        return LaunchedHost{std::make_unique<ScriptedProcess>(host, clock_), std::move(our_in), std::move(our_out)};
    }

    std::vector<std::shared_ptr<ScriptedHost>> hosts() {
        std::lock_guard lock(mutex_);
        return hosts_;
    }
    // When each start was tried, from the clock's start.
    std::vector<Clock::Duration> attempts(Clock::Instant start) {
        std::lock_guard lock(mutex_);
        std::vector<Clock::Duration> out;
        for (auto t : attempts_) out.push_back(t - start);
        return out;
    }

    std::deque<std::string> failures;
    bool answers_pings = true;

private:
    Clock& clock_;
    std::atomic<std::size_t>& written_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ScriptedHost>> hosts_;
    std::vector<Clock::Instant> attempts_;
};

}  // namespace quellix::test_support
