// The overlay host as its parent sees it: the real executable on a virtual display, fed through a pipe on its
// standard input and read on its standard output. Independent cases run in hosts of their own, two at a time.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../eventually.h"
#include "../temp_dir.h"
#include "overlay/protocol/messages.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "platform/window_query.h"
#include "support/env.h"
#include "support/json.h"

namespace quellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a loaded machine starts a web view slowly.
constexpr auto kStartLimit = 30s;
// A host whose parent fell silent ends itself when 15 s have passed; with a margin.
constexpr auto kSilenceEndLimit = 30s;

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

// Whether the test's parent pings the host every 2 s, as the supervisor does, from its start on: a host ends
// itself after 15 s of parent silence, and a loaded machine can take longer than that to bring up its pages.
enum class Parent { pings, silent };

// One host and the parent's three pipes. A reader thread keeps both outputs drained, so a chatty host never
// blocks on a full pipe, and gathers standard output as lines.
class Host {
public:
    explicit Host(const Session& session, std::map<std::string, std::string> extra_env = {},
                  Parent parent = Parent::pings) {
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
        if (parent == Parent::pings) {
            pinger_ = std::thread([this] {
                std::unique_lock lock(ping_mutex_);
                // Numbered apart from the pings the tests send themselves.
                for (std::uint64_t sequence = 1'000'001; !ping_stop_.wait_for(lock, 2s, [this] { return !pinging_; });
                     ++sequence) {
                    write_all(R"({"type":"ping","sequence":)" + std::to_string(sequence) + "}\n");
                }
            });
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() {
        stop_pings();
        (void)child_->kill();
        (void)child_->wait();
        reader_.join();
    }

    platform::ProcessId pid() const { return child_->pid(); }
    int stdin_fd() const { return stdin_.get(); }
    int stdout_fd() const { return stdout_.get(); }

    // Whole, never in between a ping.
    void send(const std::string& bytes) {
        std::lock_guard lock(ping_mutex_);
        if (!write_all(bytes)) ADD_FAILURE() << "cannot write to the host: " << std::strerror(errno);
    }
    // From here on the test's parent says nothing more of its own accord.
    void stop_pings() {
        {
            std::lock_guard lock(ping_mutex_);
            pinging_ = false;
        }
        ping_stop_.notify_all();
        if (pinger_.joinable()) pinger_.join();
    }
    void close_stdin() {
        stop_pings();
        stdin_ = platform::UniqueFd();
    }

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

    // The lines so far.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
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
    bool write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(stdin_.get(), bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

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

    Clock::time_point ended_;
    std::optional<platform::Child> child_;
    platform::UniqueFd stdin_;
    platform::UniqueFd stdout_;
    platform::UniqueFd stderr_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
    std::string errors_;
    bool outputs_closed_ = false;
    std::mutex ping_mutex_;  // also held by every write to the host
    std::condition_variable ping_stop_;
    bool pinging_ = true;
    std::thread pinger_;
};

std::string booted_line(platform::ProcessId pid) {
    return R"({"type":"booted","protocol_version":1,"pid":)" + std::to_string(pid) + "}";
}

std::string error_line(const std::string& code) {
    return R"({"type":"error","code":")" + code + R"(","recoverable":false})";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string initialize(const std::string& endpoint, const std::string& token, int version = 1) {
    return R"({"type":"initialize","protocol_version":)" + std::to_string(version) + R"(,"agent_endpoint":")" +
           endpoint + R"(","local_api_token":")" + token + "\"}\n";
}

const std::string kToken(32, 't');

// The host's first line is its `booted`, with its own pid.
void expect_booted(Host& host) {
    auto first = host.wait_line([](const std::string&) { return true; });
    ASSERT_TRUE(first.has_value()) << "no line from the host; its errors: " << host.stderr_text();
    ASSERT_EQ(*first, 0u);
    EXPECT_EQ(host.snapshot().at(0), booted_line(host.pid()));
}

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
    // As a parent does: without it the pages report their start failed after 10 s.
    for (Host* host : {&first, &second}) host->send(initialize("http://127.0.0.1:49152", kToken));

    for (Host* host : {&first, &second}) {
        SCOPED_TRACE("host " + std::to_string(host->pid()));
        for (const auto& [title, width, height] :
             {std::tuple{"Quellix Overlay", 1, 1}, std::tuple{"Quellix Overlay Controls", 40, 76}}) {
            SCOPED_TRACE(title);
            // The class comes a moment after the window itself.
            std::vector<HostWindow> windows;
            test_support::eventually(
                [&] {
                    windows = windows_named(x, query, host->pid(), title);
                    return windows.size() == 1 && windows[0].info.class_name == title;
                },
                kStartLimit, 50ms);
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
    // Both come all the way up beside each other.
    for (Host* host : {&first, &second}) {
        EXPECT_TRUE(host->wait_line(R"({"type":"ready"})").has_value()) << "the host's errors: " << host->stderr_text();
    }
    EXPECT_FALSE(first.exit_within(0ms).has_value()) << "the first host ended beside the second";
    EXPECT_FALSE(second.exit_within(0ms).has_value()) << "the second host ended beside the first";
}

// --- the parent link ---------------------------------------------------------------------------------------

// "pipe:[inode]" of each of `fds`, as /proc shows a descriptor that refers to it.
std::set<std::string> pipe_names(std::initializer_list<int> fds) {
    std::set<std::string> names;
    for (int fd : fds) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) names.insert("pipe:[" + std::to_string(st.st_ino) + "]");
    }
    return names;
}

// What `pid`'s descriptors refer to, by number.
std::map<int, std::string> descriptors(platform::ProcessId pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = fs::read_symlink(entry.path(), ec);
        if (!ec) out[std::stoi(entry.path().filename().string())] = target.string();
    }
    return out;
}

bool close_on_exec(platform::ProcessId pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string key; info >> key;) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return (std::stoul(octal, nullptr, 8) & O_CLOEXEC) != 0;
        }
    }
    return false;
}

// Every accepted form of a ping is answered, the pages come up, and nothing but protocol lines reaches standard
// output, even with GLib's debug output switched on for the host and all it starts. Its web processes hold no end
// of either protocol pipe, and the host itself keeps them off its standard descriptors.
TEST(OverlayHost, AnswersEveryPingFormKeepsItsOutputCleanAndItsPipesToItself) {
    Session session;
    Host host(session, {{"G_MESSAGES_DEBUG", "all"}});
    expect_booted(host);
    // The pages take the endpoint too, and their address parser, unlike the host's check, refuses a signed port.
    host.send(initialize("http://127.0.0.1:49152", kToken));
    const std::vector<std::pair<std::string, std::string>> pings = {
        {"{\"type\":\"ping\",\"sequence\":41}\n", "41"},
        {"{\"type\":\"ping\",\"sequence\":42}\r\n", "42"},
        {"{\"sequence\":43,\"type\":\"ping\"}\n", "43"},
        {"[\"ping\",44]\n", "44"},
        {" {\"type\" : \"ping\",\t\"sequence\":45}  \n", "45"},
        {"{\"type\":\"ping\",\"sequence\":18446744073709551615}\n", "18446744073709551615"},
    };
    std::size_t after = 0;
    for (const auto& [line, sequence] : pings) {
        SCOPED_TRACE(line);
        host.send(line);
        const std::string pong = R"({"type":"pong","sequence":)" + sequence + "}";
        auto at = host.wait_line([&](const std::string& l) { return l == pong; }, kStartLimit, after);
        ASSERT_TRUE(at.has_value()) << "no pong; the host's errors: " << host.stderr_text();
        after = *at + 1;
    }
    ASSERT_TRUE(host.wait_line(R"({"type":"ready"})").has_value()) << "the pages did not come up";

    // Read while it runs: its web processes are up once both pages have reported ready.
    const auto protocol_pipes = pipe_names({host.stdin_fd(), host.stdout_fd()});
    ASSERT_EQ(protocol_pipes.size(), 2u);
    auto own = descriptors(host.pid());
    for (int standard : {0, 1}) {
        EXPECT_EQ(protocol_pipes.count(own[standard]), 0u) << "fd " << standard << " is a protocol pipe";
    }
    std::set<std::string> held;
    for (const auto& [fd, target] : own) {
        if (protocol_pipes.count(target) == 0) continue;
        held.insert(target);
        EXPECT_TRUE(close_on_exec(host.pid(), fd)) << "fd " << fd << " is inherited by what the host starts";
    }
    EXPECT_EQ(held, protocol_pipes) << "the host does not hold both pipes";
    auto snapshot = platform::snapshot_processes();
    ASSERT_TRUE(snapshot.ok());
    auto children = platform::descendants_of(host.pid(), snapshot.value());
    EXPECT_FALSE(children.empty()) << "no web process started";
    for (const auto& child : children) {
        for (const auto& [fd, target] : descriptors(child.pid)) {
            EXPECT_EQ(protocol_pipes.count(target), 0u) << child.name << " (" << child.pid << ") holds " << target;
        }
    }

    // Shutdown ends it, its input still open and the pings going on: nothing else would, as its watchdog
    // ends with the shutdown. The bound only keeps a broken host from holding the test.
    host.send("{\"type\":\"shutdown\"}\n");
    auto status = host.exit_within(kStartLimit);
    ASSERT_TRUE(status.has_value()) << "still running " << kStartLimit.count() << " s after shutdown";
    EXPECT_EQ(*status, platform::ExitStatus::exited(0));

    auto lines = host.lines();
    EXPECT_EQ(host.unterminated(), "");
    for (const auto& line : lines) {
        EXPECT_TRUE(starts_with(line, "{\"type\":\"")) << line;
        EXPECT_TRUE(overlay::protocol::decode_host_event(line).ok()) << line;
        EXPECT_FALSE(starts_with(line, "{\"type\":\"error\"")) << line;
    }
    auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count(R"({"type":"surface_loaded","surface":"content"})"), 1);
    EXPECT_EQ(count(R"({"type":"surface_loaded","surface":"controls"})"), 1);
    EXPECT_EQ(count(R"({"type":"surface_ready","surface":"content"})"), 1);
    EXPECT_EQ(count(R"({"type":"surface_ready","surface":"controls"})"), 1);
    EXPECT_EQ(count(R"({"type":"ready"})"), 1);
    // The libraries did speak, on standard error.
    EXPECT_NE(host.stderr_text().find("-DEBUG"), std::string::npos);
}

struct Case {
    std::string what;
    std::string input;  // sent after `booted`; none: its input is closed instead
    int code;
    // The code of the one error it writes, which must be its last line; none: it writes no error.
    std::optional<std::string> error;
    bool error_is_prefix = false;
};

// The code of an error line, written as the host writes it; none for another line.
std::optional<std::string> error_code(const std::string& line) {
    auto event = Json::parse(line, nullptr, false);
    if (!event.is_object() || event.value("type", "") != "error" || !event["code"].is_string()) return std::nullopt;
    std::string code = event["code"];
    if (line != error_line(code)) return std::nullopt;
    return code;
}

// Runs the cases in hosts of their own, two at a time. The pings stop with each case's input, so a host that
// failed to end by itself would be ended by its watchdog within 17 s, with its own code: the wait is bounded
// by that with a margin, and the code tells which ended it.
void run_side_by_side(const std::vector<Case>& cases) {
    constexpr std::size_t kAtOnce = 2;
    Session session;
    for (std::size_t first = 0; first < cases.size(); first += kAtOnce) {
        const std::size_t end = std::min(cases.size(), first + kAtOnce);
        std::vector<std::unique_ptr<Host>> hosts;
        for (std::size_t i = first; i < end; ++i) hosts.push_back(std::make_unique<Host>(session));
        for (std::size_t i = first; i < end; ++i) {
            SCOPED_TRACE(cases[i].what);
            Host& host = *hosts[i - first];
            expect_booted(host);
            if (cases[i].input.empty()) {
                host.close_stdin();
            } else {
                host.send(cases[i].input);
                host.stop_pings();
            }
        }
        for (std::size_t i = first; i < end; ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.what);
            Host& host = *hosts[i - first];
            auto status = host.exit_within(kSilenceEndLimit);
            ASSERT_TRUE(status.has_value()) << "still running " << kSilenceEndLimit.count() << " s after its input";
            EXPECT_EQ(*status, platform::ExitStatus::exited(c.code)) << host.stderr_text();
            auto lines = host.lines();
            std::vector<std::string> errors;
            for (const auto& line : lines) {
                if (starts_with(line, "{\"type\":\"error\"")) errors.push_back(line);
            }
            if (!c.error) {
                EXPECT_TRUE(errors.empty()) << errors[0];
                continue;
            }
            std::string all;
            for (const auto& error : errors) all += error + "\n";
            ASSERT_EQ(errors.size(), 1u) << all;
            EXPECT_EQ(lines.back(), errors[0]) << "it wrote on after its error";
            auto code = error_code(errors[0]);
            ASSERT_TRUE(code.has_value()) << "not an error as the host writes one: " << errors[0];
            if (c.error_is_prefix) {
                EXPECT_TRUE(starts_with(*code, *c.error)) << *code;
            } else {
                EXPECT_EQ(*code, *c.error);
            }
        }
    }
}

TEST(OverlayHost, EachBadCredentialEndsWith21) {
    const std::string valid = initialize("http://127.0.0.1:49152", kToken);
    const std::string invalid = "overlay_connection_credentials_invalid";
    run_side_by_side({
        {"a trailing slash", initialize("http://127.0.0.1:49152/", kToken), 21, invalid},
        {"localhost", initialize("http://localhost:49152", kToken), 21, invalid},
        {"no port", initialize("http://127.0.0.1", kToken), 21, invalid},
        {"port 0", initialize("http://127.0.0.1:0", kToken), 21, invalid},
        {"port 65536", initialize("http://127.0.0.1:65536", kToken), 21, invalid},
        {"a 31-byte token", initialize("http://127.0.0.1:49152", std::string(31, 't')), 21, invalid},
        {"version 2", initialize("http://127.0.0.1:49152", kToken, 2), 21, "overlay_protocol_version_mismatch"},
        {"a second initialize", valid + valid, 21, "overlay_connection_already_initialized"},
    });
}

// A JSON text of exactly `bytes` bytes that is a shutdown.
std::string shutdown_of_size(std::size_t bytes) {
    const std::string head = R"({"type":"shutdown","pad":")";
    return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
}

// The end of its input ends the host quietly. The frame limit counts the line with its end, a carriage return
// included; an unreadable line ends the host with 22 and the reader's own text.
TEST(OverlayHost, EndsWithZeroAtTheEndOfItsInputAnd22OnAnUnreadableLine) {
    const std::string too_long = "invalid_parent_frame:overlay protocol frame exceeds the size limit";
    ASSERT_EQ(shutdown_of_size(65536).size(), 65536u);
    run_side_by_side({
        {"the end of its input", "", 0, std::nullopt},
        {"65,536 bytes", shutdown_of_size(65536) + "\n", 0, std::nullopt},
        {"65,535 bytes and CR LF", shutdown_of_size(65535) + "\r\n", 0, std::nullopt},
        {"65,537 bytes", shutdown_of_size(65537) + "\n", 22, too_long},
        {"65,536 bytes and CR LF", shutdown_of_size(65536) + "\r\n", 22, too_long},
        {"an empty line", "\n", 22, "invalid_parent_frame:EOF while parsing a value at line 1 column 0"},
        {"a tag in capitals", "{\"type\":\"Ping\",\"sequence\":1}\n", 22,
         "invalid_parent_frame:unknown variant `Ping`, expected one of `initialize`, `activate`, `deactivate`, "
         "`set_voice_playback_blocked`, `ping`, `shutdown` at line 1 column ",
         true},
    });
}

// The watchdog ends a host whose parent has said nothing for more than 15 s, as soon as it has. The parent
// says one thing first: a page that gets no agent connection within 10 s reports its start failed.
TEST(OverlayHost, ParentSilenceEndsWith23) {
    Session session;
    Host host(session, {}, Parent::silent);
    expect_booted(host);
    host.send(initialize("http://127.0.0.1:49152", kToken));
    const auto said = Clock::now();
    auto status = host.exit_within(30s);
    ASSERT_TRUE(status.has_value()) << "still running 30 s after its parent fell silent";
    EXPECT_EQ(*status, platform::ExitStatus::exited(23)) << host.stderr_text();
    // The host took the message a moment after it was sent, and ends 15 s after that: soon after, on a loaded
    // machine, and long before another 15 s.
    EXPECT_GT(host.ended() - said, 15s);
    EXPECT_LT(host.ended() - said, 22s);
    for (const auto& line : host.lines()) EXPECT_FALSE(starts_with(line, "{\"type\":\"error\"")) << line;
}

// --- the content page against an agent ----------------------------------------------------------------------

// The fake agent in a folder of its own, with a token of its own. Its log is JSON lines; the control API is
// reached over loopback HTTP with the token.
class FakeAgent {
public:
    FakeAgent() {
        platform::SpawnOptions options;
        options.program = QUELLIX_FAKE_AGENT;
        options.environment = {{"PATH", Env::real().get("PATH").value_or("/usr/bin:/bin")},
                               {"GSI_AGENT_PORT", "0"},
                               {"GSI_AGENT_LOCAL_API_TOKEN", token},
                               {"GSI_AGENT_DATA_DIR", dir_.path().string()}};
        options.stdout_mode = platform::Stdio::null;
        auto child = platform::spawn(options);
        if (!child.ok()) {
            ADD_FAILURE() << child.error();
            std::abort();
        }
        child_.emplace(std::move(child.value()));
        test_support::eventually(
            [&] {
                for (const auto& record : log())
                    if (record["event"] == "listening" && record["port"].is_number()) port_ = record["port"];
                return port_ != 0;
            },
            15s, 50ms);
        if (port_ == 0) ADD_FAILURE() << "the fake agent did not start";
    }
    ~FakeAgent() {
        (void)child_->kill();
        (void)child_->wait();
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<Json> log() const {
        std::vector<Json> records;
        std::ifstream in(dir_.path() / "fake-agent-requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto record = Json::parse(line, nullptr, false);
            if (record.is_object()) records.push_back(std::move(record));
        }
        return records;
    }

    // POST /__control/<path> with `body`; the status line of the answer.
    std::string control(const std::string& path, const Json& body) {
        auto stream = platform::LoopbackStream::connect(static_cast<std::uint16_t>(port_), 5s);
        if (!stream.ok()) return stream.error();
        (void)stream.value().set_read_timeout(5s);
        const std::string text = json_dump(body);
        (void)stream.value().write_all(
            "POST /__control/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\nConnection: close\r\n\r\n" + text);
        std::string reply;
        char buffer[4096];
        for (;;) {
            auto n = stream.value().read_some(buffer);
            if (!n.ok() || n.value() == 0) break;
            reply.append(buffer, n.value());
        }
        return reply.substr(0, reply.find("\r\n"));
    }

    const std::string token = std::string(64, 'c');

private:
    test_support::TempDir dir_;
    std::optional<platform::Child> child_;
    int port_ = 0;
};

std::string iso_time(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text) + millis;
}

// The parent as the supervisor plays it: `initialize` first, then whatever the test sends besides, one line
// at a time; the host's own pings go on meanwhile.
class Driver {
public:
    Driver(Host& host, const FakeAgent& agent) : host_(host) { send(initialize(agent.endpoint(), agent.token)); }
    void send(const std::string& line) { host_.send(line); }

private:
    Host& host_;
};

// The texts the logging espeak-ng stand-in was asked to speak, in the order of its calls.
std::vector<std::string> spoken_texts(const fs::path& dir) {
    std::vector<std::pair<fs::file_time_type, std::string>> calls;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto name = entry.path().filename().string();
        if (!starts_with(name, "call.") || name.size() < 6 || name.find(".part") != std::string::npos) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // NUL-separated arguments; the text comes last.
        if (!args.empty() && args.back() == '\0') args.pop_back();
        calls.emplace_back(entry.last_write_time(), args.substr(args.rfind('\0') + 1));
    }
    std::sort(calls.begin(), calls.end());
    std::vector<std::string> texts;
    for (auto& call : calls) texts.push_back(std::move(call.second));
    return texts;
}

// The content page reads the agent with the token, reports a live match to the host and, with the
// activation on, speaks a pushed advice once through the host's speech; the match ends for the host 35 s
// after the last payload, with no newer one from the agent.
TEST(OverlayContent, ReadsTheAgentReportsTheMatchAndSpeaksEachAdviceOnce) {
    FakeAgent agent;
    const auto payload_at = std::chrono::system_clock::now();
    const auto payload_steady = Clock::now();
    auto status = [&](bool connected) {
        return Json::parse(R"({"status":{"gsi":{"connected":)" + std::string(connected ? "true" : "false") +
                           R"(,"lastPayloadAt":")" + iso_time(payload_at) +
                           R"("},"game":{"phase":"in_progress","gameTimeSec":600,"matchId":"M1"}}})");
    };
    ASSERT_EQ(agent.control("state", status(true)), "HTTP/1.1 200 OK");

    test_support::TempDir speech;
    fs::create_directories(speech.path() / "bin");
    fs::create_symlink(QUELLIX_FAKE_ESPEAK, speech.path() / "bin/espeak-ng");
    fs::create_directories(speech.path() / "calls");
    Session session;
    Host host(session,
              {{"PATH", (speech.path() / "bin").string() + ":" + Env::real().get("PATH").value_or("/usr/bin:/bin")},
               {"FAKE_ESPEAK_DIR", (speech.path() / "calls").string()}});
    Driver driver(host, agent);
    ASSERT_TRUE(host.wait_line(R"({"type":"ready"})").has_value()) << host.stderr_text();
    ASSERT_TRUE(host.wait_line(R"({"type":"activation_changed","allowed":true})", 20s).has_value())
        << "the page reported no live match; its errors: " << host.stderr_text();

    // Requests of the content page: the token on each, and its event socket with both subprotocols.
    auto text = [](const Json& r, const char* key) {
        return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
    };
    std::set<std::string> read;
    bool socket = false;
    for (const auto& r : agent.log()) {
        if (text(r, "event") == "request" && text(r, "origin") == "quellix://localhost" && text(r, "method") == "GET") {
            read.insert(text(r, "path"));
            EXPECT_EQ(text(r, "auth"), "match") << r.dump();
        }
        if (text(r, "event") == "upgrade" && text(r, "path") == "/events" &&
            r.value("protocols", Json::array()) == Json::array({"quellix-v1", "quellix-auth.match"}) &&
            r.value("accepted", false))
            socket = true;
    }
    EXPECT_EQ(read, (std::set<std::string>{"/account/session", "/settings", "/status"}));
    EXPECT_TRUE(socket) << "no /events socket with the token";

    driver.send("{\"type\":\"activate\",\"generation\":1}\n");
    const fs::path calls = speech.path() / "calls";
    auto push = [&](const std::string& id, const std::string& text) {
        EXPECT_EQ(
            agent.control("push", {{"type", "tts_command"}, {"payload", {{"adviceMessageId", id}, {"text", text}}}}),
            "HTTP/1.1 200 OK");
    };
    // The activation reaches the page's gate through the host's playback state; until it has, the page drops
    // an advice unspoken and untaken, so the same one is pushed again until it is spoken. With `fresh`, each
    // push is another advice with a text of its own (the page may take one and drop it when a block it hears of
    // late comes in between): the text that was spoken is given back.
    auto pushed_until_spoken = [&](const std::string& id, const std::string& text,
                                   bool fresh = false) -> std::optional<std::string> {
        std::optional<std::string> said;
        int attempt = 0;
        test_support::eventually(
            [&] {
                ++attempt;
                const std::string this_text = fresh ? text + " " + std::to_string(attempt) : text;
                push(fresh ? id + "-" + std::to_string(attempt) : id, this_text);
                return test_support::eventually(
                    [&] {
                        for (const auto& spoken : spoken_texts(calls)) {
                            if (fresh ? starts_with(spoken, text + " ") : spoken == text) said = spoken;
                        }
                        return said.has_value();
                    },
                    500ms, 50ms);
            },
            30s, 0ms);
        return said;
    };
    // Once the host has answered a ping sent after a command, it has applied the command.
    std::uint64_t sequence = 0;
    auto applied = [&](const std::string& command) {
        driver.send(command);
        const std::string pong = R"({"type":"pong","sequence":)" + std::to_string(++sequence) + "}";
        driver.send(R"({"type":"ping","sequence":)" + std::to_string(sequence) + "}\n");
        return host.wait_line(pong).has_value();
    };
    ASSERT_TRUE(pushed_until_spoken("a1", "Проверка связи").has_value())
        << "nothing was spoken; the host's errors: " << host.stderr_text();
    // The same advice again, and another with the same text: neither is spoken. A different text pushed after
    // them is, which shows that they were taken.
    push("a1", "Проверка связи");
    push("a2", "Проверка связи");
    ASSERT_TRUE(pushed_until_spoken("a3", "Ещё совет").has_value());
    EXPECT_EQ(spoken_texts(calls), (std::vector<std::string>{"Проверка связи", "Ещё совет"}));
    // Blocked by the parent, an advice is dropped, not kept for later: after the block is lifted only the next
    // one is spoken.
    ASSERT_TRUE(applied("{\"type\":\"set_voice_playback_blocked\",\"blocked\":true}\n"));
    push("a4", "Новый текст");
    // The page takes the agent's events in order and asks the host in order: once it has reported the
    // match gone for a status sent after the advice, it has had its answer for the advice too. The same
    // payload time again brings the match back with the same end.
    auto reported = [&](bool allowed, std::size_t from, std::chrono::milliseconds limit = 20s) {
        const std::string line =
            std::string(R"({"type":"activation_changed","allowed":)") + (allowed ? "true" : "false") + "}";
        return host.wait_line([&](const std::string& l) { return l == line; }, limit, from);
    };
    std::size_t seen = host.snapshot().size();
    ASSERT_EQ(agent.control("state", status(false)), "HTTP/1.1 200 OK");
    auto gone = reported(false, seen);
    ASSERT_TRUE(gone.has_value()) << "the page did not report the match gone";
    ASSERT_EQ(agent.control("state", status(true)), "HTTP/1.1 200 OK");
    auto back = reported(true, *gone + 1);
    ASSERT_TRUE(back.has_value()) << "the page did not report the match back";
    ASSERT_TRUE(applied("{\"type\":\"set_voice_playback_blocked\",\"blocked\":false}\n"));
    auto last = pushed_until_spoken("a5", "Последний совет", true);
    ASSERT_TRUE(last.has_value());
    // One or more of the later advices (a slow one may be spoken after the next was pushed), never the dropped one.
    auto spoken = spoken_texts(calls);
    ASSERT_GE(spoken.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(spoken.begin(), spoken.begin() + 2),
              (std::vector<std::string>{"Проверка связи", "Ещё совет"}));
    for (std::size_t i = 2; i < spoken.size(); ++i)
        EXPECT_TRUE(starts_with(spoken[i], "Последний совет ")) << spoken[i];

    ASSERT_TRUE(reported(false, *back + 1, 45s).has_value()) << "the match never ended for the host";
    const auto after = Clock::now() - payload_steady;
    EXPECT_GE(after, 35s);
    EXPECT_LE(after, 35s + 5s) << "the slack of a loaded machine";
    for (const auto& line : host.snapshot()) EXPECT_FALSE(starts_with(line, "{\"type\":\"error\"")) << line;
}

}  // namespace
}  // namespace quellix
