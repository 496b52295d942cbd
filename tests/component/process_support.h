#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/env.h"

namespace quellix::test {

inline const char* probe_path() { return QUELLIX_JOB_PROBE; }

inline platform::SpawnOptions probe(std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = probe_path();
    options.args = std::move(args);
    return options;
}

// `program` with this process's environment and its standard input and output piped to the test; null, with
// the test failed, when it cannot start.
inline std::unique_ptr<platform::Child> spawn_piped(std::string program, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.environment = Env::real().all();
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    auto started = platform::spawn(options);
    if (!started) {
        ADD_FAILURE() << started.error();
        return nullptr;
    }
    return std::make_unique<platform::Child>(std::move(started).value());
}

// Everything up to end-of-file, or nothing when it does not come within `timeout`.
inline std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// One line without its line feed, read a byte at a time so nothing after it is consumed.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

inline std::vector<platform::ProcessId> parse_pids(const std::string& line) {
    std::istringstream in(line);
    std::vector<platform::ProcessId> pids;
    for (platform::ProcessId pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Handles to processes seen alive now, so their end can be awaited even as zombies of another parent.
inline std::vector<platform::ProcessHandle> open_all(const std::vector<platform::ProcessId>& pids) {
    std::vector<platform::ProcessHandle> handles;
    for (auto pid : pids) {
        auto start = platform::process_start_time(pid);
        if (!start) continue;
        auto handle = platform::ProcessHandle::open(pid, start.value());
        if (handle) handles.push_back(std::move(handle).value());
    }
    return handles;
}

// Processes running now, zombies left out, with `tag` as one of their arguments.
inline std::vector<platform::ProcessId> tagged_processes(const std::string& tag) {
    std::vector<platform::ProcessId> found;
    auto table = platform::snapshot_processes();
    if (!table) return found;
    for (const auto& p : table.value()) {
        if (p.state == 'Z') continue;
        std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline", std::ios::binary);
        for (std::string arg; std::getline(in, arg, '\0');) {
            if (arg == tag) {
                found.push_back(p.pid);
                break;
            }
        }
    }
    return found;
}

// Ends what a test leaves behind, passed or failed, so no process outlives the run: our descendants, and the
// processes it watched, which may have been orphaned on purpose.
class ProcessTest : public testing::Test {
protected:
    std::vector<platform::ProcessHandle>& watch(const std::vector<platform::ProcessId>& pids) {
        return watched_.emplace_back(open_all(pids));
    }

    void TearDown() override {
        auto left = platform::open_descendants(platform::current_process_id(), platform::Freeze::yes);
        if (left) {
            for (auto& p : left.value()) (void)p.kill();
        }
        for (auto& handles : watched_) {
            for (auto& h : handles) (void)h.kill();
        }
    }

private:
    std::deque<std::vector<platform::ProcessHandle>> watched_;
};

}  // namespace quellix::test
