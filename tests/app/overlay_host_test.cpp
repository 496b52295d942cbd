// The overlay host as its parent sees it: the real executable on a virtual display, fed through a pipe on its
// standard input and read on its standard output. Cases that need a host each run at once, side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../temp_dir.h"
#include "overlay/protocol/messages.h"
#include "platform/process.h"
#include "platform/window_query.h"
#include "support/env.h"

namespace quellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a loaded machine starts a web view slowly.
constexpr auto kStartLimit = 30s;

// A fresh user session's folders.
class Session {
public:
    Session() {
        for (const char* dir : {"run", "data", "cache", "config", "home"}) fs::create_directories(root_ / dir);
        ::chmod((root_ / "run").c_str(), 0700);
    }
    std::map<std::string, std::string> environment() const {
        auto env = Env::real().all();
        env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
        env["XDG_DATA_HOME"] = (root_ / "data").string();
        env["XDG_CACHE_HOME"] = (root_ / "cache").string();
        env["XDG_CONFIG_HOME"] = (root_ / "config").string();
        env["HOME"] = (root_ / "home").string();
        return env;
    }

private:
    test_support::TempDir dir_;
    const fs::path root_ = dir_.path();
};

// One host and the parent's three pipes. A reader thread keeps both outputs drained, so a chatty host never
// blocks on a full pipe, and gathers standard output as lines.
class Host {
public:
    explicit Host(const Session& session, std::map<std::string, std::string> extra_env = {}) {
        // A host that has ended closes its input: a write then fails, it must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        platform::SpawnOptions options;
        options.program = QUELLIX_EXE;
        options.args = {"--overlay-host"};
        options.environment = session.environment();
        for (auto& [name, value] : extra_env) options.environment[name] = value;
        options.stdin_mode = platform::Stdio::pipe;
        options.stdout_mode = platform::Stdio::pipe;
        options.stderr_mode = platform::Stdio::pipe;
        started_ = Clock::now();
        auto child = platform::spawn(options);
        if (!child.ok()) {
            ADD_FAILURE() << child.error();
            std::abort();
        }
        child_.emplace(std::move(child.value()));
        stdin_ = child_->take_stdin();
        stdout_ = child_->take_stdout();
        stderr_ = child_->take_stderr();
        reader_ = std::thread([this] { read_outputs(); });
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() {
        (void)child_->kill();
        (void)child_->wait();
        reader_.join();
    }

    platform::ProcessId pid() const { return child_->pid(); }
    Clock::time_point started() const { return started_; }
    int stdin_fd() const { return stdin_.get(); }
    int stdout_fd() const { return stdout_.get(); }

    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(stdin_.get(), bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                ADD_FAILURE() << "cannot write to the host: " << std::strerror(errno);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void close_stdin() { stdin_ = platform::UniqueFd(); }

    // The index of the first line from `from` on that `match` accepts, waiting up to `limit` for it.
    std::optional<std::size_t> wait_line(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit = kStartLimit, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (match(lines_[i])) {
                    found = i;
                    return true;
                }
            }
            return outputs_closed_;
        });
        return found;
    }
    std::optional<std::size_t> wait_line(const std::string& exact, std::chrono::milliseconds limit = kStartLimit) {
        return wait_line([&](const std::string& line) { return line == exact; }, limit);
    }

    std::optional<platform::ExitStatus> exit_within(std::chrono::milliseconds limit) {
        auto status = child_->wait_for(limit);
        if (!status || !status.value()) return std::nullopt;
        ended_ = Clock::now();
        return *status.value();
    }
    Clock::time_point ended() const { return ended_; }

    // The lines so far, and when each came.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    Clock::time_point line_time(std::size_t index) {
        std::lock_guard lock(mutex_);
        return times_.at(index);
    }

    // Everything the host has written, once both outputs have closed (or the wait ran out).
    std::vector<std::string> lines() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return outputs_closed_; });
        return lines_;
    }
    std::string unterminated() {
        std::lock_guard lock(mutex_);
        return partial_;
    }
    std::string stderr_text() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return outputs_closed_; });
        return errors_;
    }

private:
    void read_outputs() {
        pollfd fds[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buffer[8192];
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard lock(mutex_);
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open;
                } else if (i == 0) {
                    partial_.append(buffer, static_cast<std::size_t>(n));
                    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
                        lines_.push_back(partial_.substr(0, end));
                        times_.push_back(Clock::now());
                        partial_.erase(0, end + 1);
                    }
                } else {
                    errors_.append(buffer, static_cast<std::size_t>(n));
                }
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        outputs_closed_ = true;
        changed_.notify_all();
    }

    Clock::time_point started_;
    Clock::time_point ended_;
    std::optional<platform::Child> child_;
    platform::UniqueFd stdin_;
    platform::UniqueFd stdout_;
    platform::UniqueFd stderr_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> times_;
    std::string partial_;
    std::string errors_;
    bool outputs_closed_ = false;
};

// --- windows ---------------------------------------------------------------------------------------------

// The X server's view: every window directly under the root, mapped or not.
class XServer {
public:
    XServer() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~XServer() { xcb_disconnect(connection_); }
    bool ok() const { return xcb_connection_has_error(connection_) == 0; }

    std::vector<xcb_window_t> root_children() {
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        std::vector<xcb_window_t> all;
        auto tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
        if (tree == nullptr) return all;
        xcb_window_t* children = xcb_query_tree_children(tree);
        all.assign(children, children + xcb_query_tree_children_length(tree));
        free(tree);
        return all;
    }
    bool override_redirect(xcb_window_t window) {
        auto reply =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        bool set = reply != nullptr && reply->override_redirect;
        free(reply);
        return set;
    }
    int depth(xcb_window_t window) {
        auto reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        int bits = reply != nullptr ? reply->depth : 0;
        free(reply);
        return bits;
    }

private:
    xcb_connection_t* connection_;
};

struct HostWindow {
    platform::WindowInfo info;
    xcb_window_t id = 0;
};

// The host's windows named `title`.
std::vector<HostWindow> windows_named(XServer& x, const platform::WindowQuery& query, platform::ProcessId pid,
                                      const std::string& title) {
    std::vector<HostWindow> found;
    for (xcb_window_t id : x.root_children()) {
        auto info = query.inspect(id);
        if (info && info->pid == pid && info->title == title) found.push_back({*info, id});
    }
    return found;
}

// Hosts may run side by side: no application of the session is unique, so neither host ends or hands over.
TEST(OverlayHost, TwoHostsSideBySideEachKeepTheirWindowsHiddenNamedAndClassedByTitle) {
    XServer x;
    ASSERT_TRUE(x.ok());
    platform::WindowQuery query(Env::real().get("DISPLAY"));
    ASSERT_TRUE(query.available()) << query.unavailable_reason();
    Session session;
    Host first(session);
    Host second(session);

    for (Host* host : {&first, &second}) {
        SCOPED_TRACE("host " + std::to_string(host->pid()));
        for (const auto& [title, width, height] :
             {std::tuple{"Quellix Overlay", 1, 1}, std::tuple{"Quellix Overlay Controls", 40, 76}}) {
            SCOPED_TRACE(title);
            // The class comes a moment after the window itself.
            std::vector<HostWindow> windows;
            auto deadline = Clock::now() + kStartLimit;
            while (((windows = windows_named(x, query, host->pid(), title)).size() != 1 ||
                    windows[0].info.class_name != title) &&
                   Clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
            }
            ASSERT_EQ(windows.size(), 1u) << "the host's errors: " << host->stderr_text();
            const HostWindow& w = windows[0];
            EXPECT_EQ(w.info.class_name, title);
            EXPECT_FALSE(w.info.visible) << "mapped at start";
            EXPECT_EQ(std::pair(w.info.width, w.info.height), std::pair(width, height));
            // A popup: no window manager frames, places or focuses it.
            EXPECT_TRUE(x.override_redirect(w.id));
            EXPECT_EQ(x.depth(w.id), 32) << "no alpha channel";
        }
    }
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(first.exit_within(0ms).has_value()) << "the first host ended beside the second";
    EXPECT_FALSE(second.exit_within(0ms).has_value()) << "the second host ended beside the first";
}

}  // namespace
}  // namespace quellix
