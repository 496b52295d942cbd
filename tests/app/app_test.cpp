// The real executable on a virtual display with a private session bus: the main window, close-to-tray,
// the hand-over to a running copy, the tray menu, the overlay-host mode and its supervision by the main
// mode, game mode over the fake game's window, and a fatal start-up failure.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../eventually.h"
#include "../file_shapes.h"
#include "../temp_dir.h"
#include "agent/managed_agent.h"
#include "overlay/supervisor/loop.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/env.h"
#include "support/json.h"
#include "tray_probe.h"
#include "x_display.h"

namespace quellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

// The first start of a managed agent holds the start-up (and so the main window and the GSI synchronisation that
// follow it) for as long as the program allows it: one attempt and up to three retries of 15 s each, after pauses
// of 0.5, 1 and 2 s. With the slack of a loaded machine.
constexpr auto kAgentStartLimit = 4 * 15s + 3500ms + 15s;

// The X server, read the way a window manager would.
class Display {
public:
    Display() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~Display() { xcb_disconnect(connection_); }
    bool ok() const { return xcb_connection_has_error(connection_) == 0; }

    xcb_atom_t atom(const char* name) {
        auto reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, strlen(name), name), nullptr);
        xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(reply);
        return value;
    }

    // Top-level windows whose _NET_WM_PID is `pid` and whose name is `title`.
    std::vector<xcb_window_t> windows_of(platform::ProcessId pid, const std::string& title) {
        std::vector<xcb_window_t> found;
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        auto tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
        if (tree == nullptr) return found;
        xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto owner = cardinal(children[i], "_NET_WM_PID");
            if (owner && *owner == pid && property_text(children[i], "_NET_WM_NAME") == title) {
                found.push_back(children[i]);
            }
        }
        free(tree);
        return found;
    }

    std::vector<xcb_window_t> viewable_windows_of(platform::ProcessId pid, const std::string& title) {
        auto all = windows_of(pid, title);
        std::erase_if(all, [&](xcb_window_t w) { return !viewable(w); });
        return all;
    }

    bool viewable(xcb_window_t window) {
        auto reply =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        bool mapped = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return mapped;
    }

    // Mapped, with its inner area on the screen: "shown X,Y WxH" or "hidden ...".
    std::string placement(xcb_window_t window) {
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        auto corner = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root, 0, 0), nullptr);
        auto [width, height] = size(window);
        std::string text = (viewable(window) ? "shown " : "hidden ");
        if (corner) text += std::to_string(corner->dst_x) + "," + std::to_string(corner->dst_y);
        free(corner);
        return text + " " + std::to_string(width) + "x" + std::to_string(height);
    }

    std::pair<int, int> size(xcb_window_t window) {
        auto reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        std::pair<int, int> wh = reply ? std::pair<int, int>{reply->width, reply->height} : std::pair<int, int>{0, 0};
        free(reply);
        return wh;
    }

    // The window's pixels as the screen shows them.
    std::string picture(xcb_window_t window) {
        auto [width, height] = size(window);
        auto reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0u),
            nullptr);
        std::string pixels;
        if (reply != nullptr) {
            pixels.assign(reinterpret_cast<const char*>(xcb_get_image_data(reply)),
                          static_cast<std::size_t>(xcb_get_image_data_length(reply)));
        }
        free(reply);
        return pixels;
    }

    // What a window manager sends for the close button.
    void request_close(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

private:
    std::optional<std::uint32_t> cardinal(xcb_window_t window, const char* name) {
        auto reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<std::uint32_t> value;
        if (reply && xcb_get_property_value_length(reply) == 4) {
            value = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
        }
        free(reply);
        return value;
    }
    std::string property_text(xcb_window_t window, const char* name) {
        auto reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr);
        std::string text;
        if (reply) {
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        }
        free(reply);
        return text;
    }

    xcb_connection_t* connection_;
};

// One user session: its own runtime, data and home folders.
class Session {
public:
    Session() {
        for (const char* dir : {"run", "data", "cache", "home"}) fs::create_directories(root_ / dir);
        ::chmod((root_ / "run").c_str(), 0700);
    }
    const fs::path& root() const { return root_; }

    platform::SpawnOptions options(std::vector<std::string> args = {}) const {
        platform::SpawnOptions o;
        o.program = QUELLIX_EXE;
        o.args = std::move(args);
        o.environment = Env::real().all();
        o.environment["XDG_RUNTIME_DIR"] = (root_ / "run").string();
        o.environment["XDG_DATA_HOME"] = (root_ / "data").string();
        o.environment["XDG_CACHE_HOME"] = (root_ / "cache").string();
        o.environment["HOME"] = (root_ / "home").string();
        o.stdin_mode = platform::Stdio::null;
        o.stderr_mode = platform::Stdio::pipe;
        return o;
    }

private:
    test_support::TempDir dir_;
    const fs::path root_ = dir_.path();
};

// A started copy that is killed when the test leaves, however it leaves.
class Running {
public:
    explicit Running(platform::Child child) : child_(std::move(child)) {}
    ~Running() {
        (void)child_.kill();
        (void)child_.wait();
    }
    platform::Child* operator->() { return &child_; }
    platform::Child& operator*() { return child_; }

private:
    platform::Child child_;
};

Running start(const platform::SpawnOptions& options) {
    auto child = platform::spawn(options);
    if (!child.ok()) {
        ADD_FAILURE() << child.error();
        std::abort();
    }
    return Running(std::move(child.value()));
}

std::optional<platform::ExitStatus> ended_within(platform::Child& child, std::chrono::milliseconds limit) {
    auto status = child.wait_for(limit);
    if (!status || !status.value()) return std::nullopt;
    return *status.value();
}

std::string read_all(platform::UniqueFd fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// What a pipe holds so far, without waiting for more.
std::string read_available(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Reads `fd` into `said` until it holds every one of `lines`; false when `limit` passes first.
bool comes_to_say(int fd, std::string& said, std::initializer_list<std::string_view> lines,
                  std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            said += read_available(fd);
            for (std::string_view line : lines) {
                if (said.find(line) == std::string::npos) return false;
            }
            return true;
        },
        limit);
}

// The unique session-bus names that `pid` holds.
std::vector<std::string> bus_names_of(platform::ProcessId pid) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::vector<std::string> found;
    if (bus == nullptr) return found;
    GVariant* names =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ListNames", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (names != nullptr) {
        GVariantIter* iter;
        const char* name;
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name)) {
            if (name[0] != ':') continue;
            GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                          g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                          2000, nullptr, nullptr);
            guint32 owner_pid = 0;
            if (owner != nullptr) {
                g_variant_get(owner, "(u)", &owner_pid);
                g_variant_unref(owner);
            }
            if (owner_pid == pid) found.push_back(name);
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    g_object_unref(bus);
    return found;
}

TEST(App, MainWindowHidesOnCloseAndASecondStartBringsItBack) {
    Display display;
    ASSERT_TRUE(display.ok());
    Session session;
    auto first = start(session.options());
    // The toolkit keeps unmapped helper windows of the same name; the main window is the one that maps.
    std::vector<xcb_window_t> windows;
    ASSERT_TRUE(eventually([&] {
        windows = display.viewable_windows_of(first->pid(), "Quellix");
        return windows.size() == 1;
    })) << "the main window did not map";
    EXPECT_EQ(display.size(windows[0]), (std::pair<int, int>{1180, 760}));

    display.request_close(windows[0]);
    ASSERT_TRUE(eventually([&] { return !display.viewable(windows[0]); })) << "close did not hide the window";

    // The first copy, still running after the close, answers the second start.
    auto second = start(session.options());
    auto status = ended_within(*second, 10s);
    ASSERT_TRUE(status.has_value()) << "the second start did not end";
    EXPECT_EQ(*status, platform::ExitStatus::exited(0));
    EXPECT_TRUE(display.windows_of(second->pid(), "Quellix").empty()) << "the second copy made a window";
    EXPECT_TRUE(eventually([&] { return display.viewable(windows[0]); })) << "the first copy did not show again";
    EXPECT_FALSE(ended_within(*first, 0ms).has_value()) << "closing the window ended the program";
}

TEST(App, TrayMenuHasItsItemsInOrderAndQuitEndsWithZero) {
    Session session;
    auto app = start(session.options());
    std::optional<gui_test::TrayProbe> probe;
    Result<gui_test::ExportedTray> tray = err("no session-bus connection");
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : bus_names_of(app->pid())) {
            probe.emplace(name);
            tray = probe->read();
            if (tray.ok() && tray->items.size() == 2) return true;
        }
        return false;
    })) << (tray.ok() ? "wrong items" : tray.error());
    EXPECT_EQ(tray->items[0].label, "Открыть Quellix");
    EXPECT_EQ(tray->items[1].label, "Выход");
    EXPECT_TRUE(tray->items[0].enabled && tray->items[1].enabled);

    // A quit may end the program before its reply to the click leaves: no reply is no failure here.
    auto clicked = probe->click(tray.value(), tray->items[1].id);
    if (!clicked.ok()) {
        EXPECT_NE(clicked.error().find("NoReply"), std::string::npos) << clicked.error();
    }
    auto status = ended_within(*app, 10s);
    ASSERT_TRUE(status.has_value()) << "quit did not end the program";
    EXPECT_EQ(*status, platform::ExitStatus::exited(0));
}

// The job's keeper is a child of the main process with the program's own name; web processes are not.
bool has_keeper(platform::ProcessId pid) {
    auto snapshot = platform::snapshot_processes();
    if (!snapshot) return false;
    for (const auto& p : platform::descendants_of(pid, snapshot.value())) {
        if (p.name == "quellix") return true;
    }
    return false;
}

TEST(App, OverlayHostModeRunsWithoutGuardOrJob) {
    Session session;
    auto main = start(session.options());
    ASSERT_TRUE(eventually([&] { return has_keeper(main->pid()); })) << "the main mode has no containment job";

    // Any number of hosts may run beside it and beside each other. Each has a parent that keeps its
    // standard input open, as the supervisor does: a host ends when its input ends.
    auto host_options = [&](std::vector<std::string> args) {
        auto options = session.options(std::move(args));
        options.stdin_mode = platform::Stdio::pipe;
        options.stdout_mode = platform::Stdio::pipe;
        return options;
    };
    auto host_a = start(host_options({"--overlay-host"}));
    auto host_b = start(host_options({"x", "--overlay-host"}));
    // Each answers a ping sent once both run: neither took the other or the main mode for a running copy.
    std::vector<platform::UniqueFd> inputs;  // kept open: a host ends at the end of its input or output
    std::vector<platform::UniqueFd> outputs;
    for (Running* host : {&host_a, &host_b}) {
        SCOPED_TRACE((*host)->pid());
        inputs.push_back((*host)->take_stdin());
        const std::string ping = "{\"type\":\"ping\",\"sequence\":7}\n";
        ASSERT_EQ(::write(inputs.back().get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
        outputs.push_back((*host)->take_stdout());
        std::string said;
        EXPECT_TRUE(comes_to_say(
            outputs.back().get(), said,
            {"{\"type\":\"booted\",\"protocol_version\":1,\"pid\":" + std::to_string((*host)->pid()) + "}\n",
             "{\"type\":\"pong\",\"sequence\":7}\n"},
            30s))
            << said;
    }
    EXPECT_FALSE(ended_within(*host_a, 0ms).has_value());
    EXPECT_FALSE(ended_within(*host_b, 0ms).has_value());
    EXPECT_FALSE(has_keeper(host_a->pid()));
    EXPECT_FALSE(has_keeper(host_b->pid()));
    Display display;
    EXPECT_TRUE(display.viewable_windows_of(host_a->pid(), "Quellix").empty()) << "a host has no main window";
}

// One runtime folder, one running copy, however `XDG_RUNTIME_DIR` spells the folder.
TEST(App, ALaterStartHandsOverWhateverTheSpellingOfTheRuntimeFolder) {
    Session session;
    auto first = start(session.options());
    ASSERT_TRUE(eventually([&] { return has_keeper(first->pid()); })) << "the first copy did not start";
    const fs::path run = session.root() / "run";
    fs::create_directory_symlink(run, session.root() / "run-link");
    for (const std::string& spelling :
         {run.string() + "/", session.root().string() + "//./run", (session.root() / "run-link").string()}) {
        SCOPED_TRACE(spelling);
        auto options = session.options();
        options.environment["XDG_RUNTIME_DIR"] = spelling;
        auto later = start(options);
        auto status = ended_within(*later, 10s);
        ASSERT_TRUE(status.has_value()) << "the later start runs beside the first";
        EXPECT_EQ(*status, platform::ExitStatus::exited(0));
    }
    EXPECT_FALSE(ended_within(*first, 0ms).has_value()) << "the first copy ended";
}

TEST(App, AGuardThatCannotBeCreatedIsFatal) {
    Session session;
    // The activation event's place is taken by a folder, so it cannot be opened.
    fs::create_directories(session.root() / "run" / "Quellix.Main.7A49F521-1E89-49F8-8DC2-2266856A8D0C.Activate");
    auto app = start(session.options());
    std::string stderr_text = read_all(app->take_stderr());
    auto status = ended_within(*app, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, platform::ExitStatus::exited(101));
    EXPECT_EQ(stderr_text.rfind("failed to initialize single-instance guard: ", 0), 0u) << stderr_text;
    EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), 1) << stderr_text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fake agent's request log: every `/status` request, in order, as "anonymous:401" or "bearer:200".
std::vector<std::string> status_requests(const fs::path& log) {
    std::vector<std::string> out;
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);) {
        auto entry = Json::parse(line, nullptr, false);
        if (!entry.is_object() || entry.value("event", "") != "request" || entry.value("path", "") != "/status") {
            continue;
        }
        std::string auth = entry.value("auth", "absent");
        out.push_back((auth == "absent" ? "anonymous:" : "bearer-" + auth + ":") +
                      std::to_string(entry.value("status", 0)));
    }
    return out;
}

TEST(App, StartsTheAgentAndPointsDotaAtIt) {
    Session session;
    fs::path data = session.root() / "agent";
    fs::path gsi = session.root() / "dota" / "game" / "dota" / "cfg" / "gamestate_integration";
    fs::create_directories(gsi);
    auto options = session.options();
    options.stdout_mode = platform::Stdio::pipe;
    options.environment["MORVASH_GSI_AGENT_EXE"] = QUELLIX_FAKE_AGENT;
    options.environment["GSI_AGENT_DATA_DIR"] = data.string();
    options.environment["DOTA_GSI_CONFIG_DIR"] = gsi.string();
    auto app = start(options);

    fs::path config = gsi / "gamestate_integration_morvash.cfg";
    ASSERT_TRUE(eventually([&] { return fs::exists(config); }, kAgentStartLimit))
        << "no GSI file was written at start-up";
    std::string text = read_text(config);
    std::string port = read_text(data / "local-api-port");
    std::string token = read_text(data / "gsi-auth-token");
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    EXPECT_NE(text.find("http://127.0.0.1:" + port + "/gsi"), std::string::npos) << text;
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);

    // Readiness was proved by the anonymous probe first, then the bearer probe.
    auto requests = status_requests(data / "fake-agent-requests.jsonl");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], "anonymous:401");
    EXPECT_EQ(requests[1], "bearer-match:200");

    ASSERT_TRUE(app->kill().ok());
    ASSERT_TRUE(app->wait().ok());
    std::string output = read_all(app->take_stdout()) + read_all(app->take_stderr());
    std::string secret = token.substr(0, token.find_first_of("\r\n"));
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(output.find(secret), std::string::npos) << "the GSI token was printed";
}

// Per-user data goes under the home folder, whatever the environment says, never under the folder the program
// was started from: relative XDG folders are ignored, and a home whose name is not UTF-8 is a home too.
TEST(App, DataGoesUnderTheHomeAndNeverUnderTheCurrentFolder) {
    Display display;
    ASSERT_TRUE(display.ok());
    struct Case {
        const char* what;
        std::string home_name;
        bool web_storage;  // WebKit keeps names as UTF-8: for another home the web views keep nothing on disk
    };
    const Case cases[] = {{"relative XDG folders", "home", true}, {"a home that is not UTF-8", "home-\xff\xfe", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session session;
        const fs::path home = session.root() / c.home_name;
        const fs::path started_in = session.root() / "started-in";
        fs::create_directories(home);
        fs::create_directories(started_in);
        auto options = session.options();
        options.environment["HOME"] = home.string();
        options.environment["XDG_DATA_HOME"] = "data";
        options.environment["XDG_CACHE_HOME"] = "cache";
        options.environment["MORVASH_GSI_AGENT_EXE"] = "/nonexistent/agent";
        options.working_dir = started_in.string();
        auto app = start(options);

        const fs::path agent = home / ".local/share/Quellix/gsi-agent";
        ASSERT_TRUE(eventually([&] { return display.viewable_windows_of(app->pid(), "Quellix").size() == 1; }))
            << "the main window did not map";
        EXPECT_TRUE(
            eventually([&] { return fs::exists(agent / "gsi-auth-token") && fs::exists(agent / "local-api-port"); }));
        if (c.web_storage) {
            EXPECT_TRUE(eventually([&] { return fs::is_directory(home / ".local/share/gg.morvash.quellix/webkit"); }));
            EXPECT_TRUE(eventually([&] { return fs::is_directory(home / ".cache/gg.morvash.quellix/webkit"); }));
        }
        std::vector<std::string> stray;
        for (const auto& entry : fs::recursive_directory_iterator(started_in)) stray.push_back(entry.path().string());
        EXPECT_TRUE(stray.empty()) << stray.front();
    }
}

// Every line of the fake agent's request log that is about `event`.
std::vector<Json> agent_log(const fs::path& log, const std::string& event) {
    std::vector<Json> out;
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);) {
        auto entry = Json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("event", "") == event) out.push_back(std::move(entry));
    }
    return out;
}

bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::vector<std::string> command_line(platform::ProcessId pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

// The processes under `main` that run as overlay hosts (the children of its containment keeper), ended
// ones left out. A host's fork shows the host's command line until it execs its web or network process, which
// on a loaded machine can take a while: one under a host is not a host.
std::vector<platform::ProcessId> overlay_hosts_of(platform::ProcessId main) {
    std::vector<platform::ProcessInfo> named;
    auto table = platform::snapshot_processes();
    if (!table) return {};
    for (const auto& p : platform::descendants_of(main, table.value())) {
        if (p.state == 'Z') continue;
        auto args = command_line(p.pid);
        if (std::find(args.begin(), args.end(), "--overlay-host") != args.end()) named.push_back(p);
    }
    std::vector<platform::ProcessId> hosts;
    for (const auto& p : named) {
        if (std::none_of(named.begin(), named.end(), [&](const auto& q) { return q.pid == p.parent_pid; }))
            hosts.push_back(p.pid);
    }
    return hosts;
}

// The kernel names of the threads of `pid`.
std::vector<std::string> thread_names(platform::ProcessId pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = read_text(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}
bool runs_thread(platform::ProcessId pid, std::string_view name) {
    auto names = thread_names(pid);
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<platform::ProcessId> zombie_children_of(platform::ProcessId parent) {
    std::vector<platform::ProcessId> found;
    auto table = platform::snapshot_processes();
    if (!table) return found;
    for (const auto& p : table.value()) {
        if (p.parent_pid == parent && p.state == 'Z') found.push_back(p.pid);
    }
    return found;
}

// Handles to what `root` has started, so their end can be seen after they are orphaned.
std::vector<platform::ProcessHandle> handles_of_descendants(platform::ProcessId root) {
    std::vector<platform::ProcessHandle> handles;
    auto table = platform::snapshot_processes();
    if (!table) return handles;
    for (const auto& p : platform::descendants_of(root, table.value())) {
        if (p.state == 'Z') continue;
        if (auto handle = platform::ProcessHandle::open(p.pid, p.start_time))
            handles.push_back(std::move(handle).value());
    }
    return handles;
}

// A host under `main` other than `old` that runs its web process, and how long after `since` it was first
// seen. A fork of the killed host that has not yet exec'd is left to the keeper and looks like a host until
// it does; it never gets a web process of its own.
struct Replacement {
    platform::ProcessId host;
    std::chrono::milliseconds after;
};
std::optional<Replacement> replacement_of(platform::ProcessId main, platform::ProcessId old,
                                          std::chrono::steady_clock::time_point since) {
    std::map<platform::ProcessId, std::chrono::steady_clock::time_point> first_seen;
    platform::ProcessId found = 0;
    bool came = eventually(
        [&] {
            auto hosts = overlay_hosts_of(main);
            for (auto pid : hosts) first_seen.emplace(pid, std::chrono::steady_clock::now());
            if (hosts.size() != 1 || hosts[0] == old || handles_of_descendants(hosts[0]).empty()) return false;
            found = hosts[0];
            return true;
        },
        30s, 5ms);
    if (!came) return std::nullopt;
    return Replacement{found, std::chrono::duration_cast<std::chrono::milliseconds>(first_seen[found] - since)};
}

// The first agent start blocks the event loop for up to a minute; a signal must not wait for it. The agent
// here never becomes ready.
TEST(App, ATerminationSignalDuringTheFirstAgentStartEndsTheProgramAtOnce) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Session session;
        const fs::path data = session.root() / "agent";
        auto options = session.options();
        options.environment["MORVASH_GSI_AGENT_EXE"] = QUELLIX_FAKE_AGENT;
        options.environment["GSI_AGENT_DATA_DIR"] = data.string();
        options.environment["FAKE_AGENT_READY_AFTER_MS"] = "600000";
        // Mesa's shader-cache thread finishes its disk write before the process can end, which on a loaded
        // machine takes longer than everything of ours: not what this test measures.
        options.environment["MESA_SHADER_CACHE_DISABLE"] = "true";
        auto app = start(options);
        // The start is under way once the agent has been asked whether it is ready.
        ASSERT_TRUE(
            eventually([&] { return !status_requests(data / "fake-agent-requests.jsonl").empty(); }, kAgentStartLimit));
        auto agents = agent_log(data / "fake-agent-requests.jsonl", "start");
        ASSERT_EQ(agents.size(), 1u);
        const int agent_pid = agents[0].value("pid", 0);

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(app->terminate(signal).ok());
        auto status = ended_within(*app, 10s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        ASSERT_TRUE(status.has_value()) << "still running 10 s after the signal";
        // An end that waited for the start would come after the attempt's 15 s readiness deadline.
        EXPECT_LT(took, 5s) << took.count() << " ms from the signal to the end";
        EXPECT_EQ(*status, platform::ExitStatus::exited(0));
        EXPECT_EQ(agent_log(data / "fake-agent-requests.jsonl", "start").size(), 1u) << "another agent was started";
        EXPECT_TRUE(eventually([&] { return !process_exists(agent_pid); })) << "the agent outlived the program";
        // The start was cut short because the user asked to quit: nothing failed.
        platform::UniqueFd errors = app->take_stderr();
        const std::string said = read_available(errors.get());
        EXPECT_EQ(said.find("Failed to start Quellix gsi-agent"), std::string::npos) << said;
    }
}

// A program of another account (`nobody`) that takes 127.0.0.1:`port` as soon as it is free (it tries again
// every millisecond) and prints every connection and every byte it receives.
class OtherAccountListener {
public:
    explicit OtherAccountListener(std::uint16_t port) {
        platform::SpawnOptions o;
        o.program = "/usr/bin/setpriv";
        o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "node", "-e", kScript, std::to_string(port)};
        o.environment = {{"PATH", "/usr/bin:/bin"}};
        o.working_dir = "/";
        o.stdin_mode = platform::Stdio::null;
        o.stdout_mode = platform::Stdio::pipe;
        auto child = platform::spawn(o);
        if (!child.ok()) {
            ADD_FAILURE() << child.error();
            std::abort();
        }
        child_.emplace(std::move(child.value()));
        out_ = (*child_)->take_stdout();
    }
    // Everything it printed so far: "listening", then "connection" and "data <bytes>" lines.
    const std::string& said() {
        said_ += read_available(out_.get());
        return said_;
    }
    bool listening() { return said().find("listening\n") != std::string::npos; }

private:
    static constexpr const char* kScript =
        "const net = require('net'); const port = Number(process.argv[1]);"
        "const say = (t) => process.stdout.write(t + '\\n');"
        "const attempt = () => { const s = net.createServer((c) => { say('connection');"
        "  c.on('data', (d) => say('data ' + JSON.stringify(d.toString('latin1')))); c.on('error', () => {}); });"
        "  s.once('error', () => setTimeout(attempt, 1));"
        "  s.listen({ port, host: '127.0.0.1', exclusive: true }, () => say('listening')); };"
        "attempt();";
    std::optional<Running> child_;
    platform::UniqueFd out_;
    std::string said_;
};

std::uint16_t free_port() {
    auto listener = platform::LoopbackListener::bind(0);
    return listener.ok() ? listener->port() : 0;
}

std::uint16_t stored_port(const fs::path& data) {
    return static_cast<std::uint16_t>(std::stoi("0" + read_text(data / "local-api-port")));
}

// Another account on the agent's port: before the start it holds the stored port, so the agent moves to a new
// one and the pages use that; when the agent dies it takes the new port at once, and the pages, which reconnect
// every 2 s, send it nothing (no token, no body: not even a connection).
TEST(App, AnotherAccountOnTheAgentsPortGetsNothingAndDoesNotStopTheAgent) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running a program as another account needs root";
    }
    Display display;
    ASSERT_TRUE(display.ok());
    Session session;
    const fs::path data = session.root() / "agent";
    const fs::path gsi = session.root() / "dota" / "game" / "dota" / "cfg" / "gamestate_integration";
    fs::create_directories(gsi);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    const std::uint16_t stored = free_port();
    ASSERT_NE(stored, 0);
    std::ofstream(data / "local-api-port") << stored;
    OtherAccountListener before(stored);
    ASSERT_TRUE(eventually([&] { return before.listening(); }, 20s)) << before.said();

    auto options = session.options();
    options.environment["MORVASH_GSI_AGENT_EXE"] = QUELLIX_FAKE_AGENT;
    options.environment["GSI_AGENT_DATA_DIR"] = data.string();
    options.environment["DOTA_GSI_CONFIG_DIR"] = gsi.string();
    auto app = start(options);
    platform::UniqueFd errors = app->take_stderr();
    const std::string moved = "stored gsi-agent port " + std::to_string(stored) +
                              " is held by another user's program (uid 65534); the agent moves to port ";
    std::string said;
    ASSERT_TRUE(comes_to_say(errors.get(), said, {moved}, 20s)) << said;
    const std::uint16_t port = stored_port(data);
    EXPECT_NE(port, stored);
    EXPECT_NE(said.find(moved + std::to_string(port) + " "), std::string::npos) << said;
    const fs::path config = gsi / "gamestate_integration_morvash.cfg";
    ASSERT_TRUE(
        eventually([&] { return read_text(config).find(":" + std::to_string(port) + "/gsi") != std::string::npos; },
                   kAgentStartLimit))
        << "the GSI file does not follow the new port";
    // The page talks to the agent on the new port: its event stream is in, with the token.
    const fs::path log = data / "fake-agent-requests.jsonl";
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& upgrade : agent_log(log, "upgrade")) {
                if (upgrade.value("auth", "") == "match" && upgrade.value("accepted", false)) return true;
            }
            return false;
        },
        kAgentStartLimit))
        << "the page did not connect to the agent";
    EXPECT_EQ(before.said(), "listening\n") << "the listener on the old port received something";

    // A request already on its way when the agent dies goes wherever the port leads then: the check is made
    // before each send, not inside the kernel. So the agent dies once the pages have gone quiet (no request
    // or socket of theirs for 3 s, longer than their reconnect period).
    auto page_traffic = [&] {
        std::size_t count = agent_log(log, "upgrade").size();
        for (const auto& request : agent_log(log, "request"))
            count += request.contains("origin") && !request["origin"].is_null();
        return count;
    };
    std::size_t traffic = std::numeric_limits<std::size_t>::max();
    ASSERT_TRUE(eventually(
        [&] {
            const std::size_t now = page_traffic();
            return std::exchange(traffic, now) == now;
        },
        kAgentStartLimit, 3s))
        << "the pages never went quiet";

    // The agent dies; the other account takes its port before anything of ours can. The monitor holds the
    // port of an agent that died as soon as it sees the death, so on a loaded machine it could win that race
    // and the test would stage another one: the program stays stopped until the other account listens.
    OtherAccountListener after(port);
    auto agents = agent_log(log, "start");
    ASSERT_EQ(agents.size(), 1u);
    const int agent_pid = agents[0].value("pid", 0);
    ASSERT_TRUE(runs_thread(app->pid(), agent::kMonitorKernelName)) << "no agent monitor";
    ASSERT_TRUE(app->terminate(SIGSTOP).ok());
    const bool killed = ::kill(agent_pid, SIGKILL) == 0;
    const bool taken = killed && eventually([&] { return after.listening(); }, 20s);
    ASSERT_TRUE(app->terminate(SIGCONT).ok());
    ASSERT_TRUE(killed) << "the agent could not be killed";
    ASSERT_TRUE(taken) << "the other account never got the port";
    // The monitor sees the death within its interval, pauses before the restart and then, with the port
    // taken, gives up: its thread ends, and no agent can come after that.
    EXPECT_TRUE(eventually([&] { return !runs_thread(app->pid(), agent::kMonitorKernelName); },
                           agent::kMonitorInterval + agent::kRetryPauses[0] + 15s))
        << "the agent's monitor went on";
    EXPECT_EQ(agent_log(log, "start").size(), 1u) << "an agent was started on a port another account holds";
    // Nothing announces that nothing came: the pages ask for the agent again every 2 s, so the watch lasts
    // five of their reconnect periods.
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(after.said(), "listening\n") << "something of ours reached another account's program";
    EXPECT_FALSE(ended_within(*app, 0ms).has_value()) << "the program ended";
}

// Without XDG_RUNTIME_DIR, a folder that another account made in advance at the old shared place changes
// nothing: the window opens and a second start hands over to the first.
TEST(App, WithoutARuntimeFolderAnotherAccountsFolderInTmpChangesNothing) {
    Display display;
    ASSERT_TRUE(display.ok());
    const fs::path shared = "/tmp/quellix-" + std::to_string(::geteuid());
    // Only a folder this test made is given away and removed again; one that is there already stays as it is.
    bool made = ::mkdir(shared.c_str(), 0700) == 0;
    if (made && ::geteuid() == 0) {
        ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    }
    struct Remove {
        bool made;
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            if (made) fs::remove_all(path, ignored);
        }
    } remove{made, shared};
    Session session;
    auto options = session.options();
    options.environment.erase("XDG_RUNTIME_DIR");
    options.environment["MORVASH_GSI_AGENT_EXE"] = "/nonexistent/agent";
    auto first = start(options);
    ASSERT_TRUE(eventually([&] { return display.viewable_windows_of(first->pid(), "Quellix").size() == 1; }, 20s))
        << "the main window did not map";
    const fs::path guard = session.root() / "cache" / "quellix" / "runtime";
    EXPECT_EQ(fs::status(guard).permissions() & fs::perms::all, fs::perms::owner_all);
    auto later = start(options);
    auto status = ended_within(*later, 10s);
    ASSERT_TRUE(status.has_value()) << "the later start runs beside the first";
    EXPECT_EQ(*status, platform::ExitStatus::exited(0));
    EXPECT_FALSE(ended_within(*first, 0ms).has_value()) << "the first copy ended";
}

// The folders WebKit keeps the pages' data and caches in are the user's alone, also one that was open before.
TEST(App, TheWebViewsDataAndCacheFoldersArePrivate) {
    Display display;
    ASSERT_TRUE(display.ok());
    Session session;
    const fs::path old = session.root() / "data" / "gg.morvash.quellix" / "webkit";
    fs::create_directories(old);
    fs::permissions(session.root() / "data" / "gg.morvash.quellix", fs::perms(0755));
    fs::permissions(old, fs::perms(0755));
    auto options = session.options();
    options.environment["MORVASH_GSI_AGENT_EXE"] = "/nonexistent/agent";
    auto app = start(options);
    ASSERT_TRUE(eventually([&] { return display.viewable_windows_of(app->pid(), "Quellix").size() == 1; }, 20s))
        << "the main window did not map";
    for (const char* base : {"data", "cache"}) {
        const fs::path own = session.root() / base / "gg.morvash.quellix";
        for (const fs::path& dir : {own, own / "webkit"}) {
            ASSERT_TRUE(eventually([&] { return fs::is_directory(dir); })) << dir;
            EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
        }
    }
}

// A token file that a copy or a restore left readable by others is made private and used: the program starts, its
// agent gets that token and Dota is pointed at it.
TEST(App, ATokenFileOpenToOthersIsMadePrivateAndUsed) {
    Display display;
    ASSERT_TRUE(display.ok());
    Session session;
    const fs::path data = session.root() / "agent";
    const fs::path gsi = session.root() / "dota" / "game" / "dota" / "cfg" / "gamestate_integration";
    fs::create_directories(gsi);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    const std::string token(64, 'c');
    std::ofstream(data / "gsi-auth-token") << token;
    fs::permissions(data / "gsi-auth-token", fs::perms(0644));
    auto options = session.options();
    options.environment["MORVASH_GSI_AGENT_EXE"] = QUELLIX_FAKE_AGENT;
    options.environment["GSI_AGENT_DATA_DIR"] = data.string();
    options.environment["DOTA_GSI_CONFIG_DIR"] = gsi.string();
    auto app = start(options);
    platform::UniqueFd errors = app->take_stderr();

    ASSERT_TRUE(
        eventually([&] { return display.viewable_windows_of(app->pid(), "Quellix").size() == 1; }, kAgentStartLimit))
        << "the main window did not map";
    const fs::path config = gsi / "gamestate_integration_morvash.cfg";
    ASSERT_TRUE(eventually([&] { return fs::exists(config); }, kAgentStartLimit))
        << "no GSI file was written at start-up";
    EXPECT_NE(read_text(config).find(token), std::string::npos) << "Dota was not given the stored token";
    EXPECT_EQ(fs::status(data / "gsi-auth-token").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string line =
        "Made " + (data / "gsi-auth-token").string() + " private to this user: its mode was 0644, now 0600\n";
    std::string said;
    EXPECT_TRUE(comes_to_say(errors.get(), said, {line}, 5s)) << said;
    EXPECT_EQ(said.find(token), std::string::npos) << "the token was printed";
    EXPECT_FALSE(ended_within(*app, 0ms).has_value()) << "the program ended";
}

TEST(App, AnAgentThatCannotStartLeavesTheMainWindowWorking) {
    Display display;
    ASSERT_TRUE(display.ok());
    Session session;
    auto options = session.options();
    options.environment["MORVASH_GSI_AGENT_EXE"] = QUELLIX_FAKE_AGENT;
    options.environment["GSI_AGENT_DATA_DIR"] = (session.root() / "agent").string();
    options.environment["FAKE_AGENT_EXIT_AFTER_MS"] = "0";
    options.environment["FAKE_AGENT_EXIT_CODE"] = "3";
    auto app = start(options);
    platform::UniqueFd errors = app->take_stderr();

    // Four attempts and their pauses, then one line (the toolkit may print its own lines around it).
    const std::string line = "Failed to start Quellix gsi-agent: gsi-agent exited before readiness: exit code: 3\n";
    std::string said;
    EXPECT_TRUE(comes_to_say(errors.get(), said, {line}, kAgentStartLimit)) << said;

    std::vector<xcb_window_t> windows;
    ASSERT_TRUE(eventually([&] {
        windows = display.viewable_windows_of(app->pid(), "Quellix");
        return windows.size() == 1;
    })) << "the main window did not map";
    display.request_close(windows[0]);
    ASSERT_TRUE(eventually([&] { return !display.viewable(windows[0]); })) << "close did not hide the window";
    // Still running: it answers a later start by showing its window again.
    auto later = start(session.options());
    auto status = ended_within(*later, 10s);
    ASSERT_TRUE(status.has_value()) << "the later start did not hand over";
    EXPECT_EQ(*status, platform::ExitStatus::exited(0));
    EXPECT_TRUE(eventually([&] { return display.viewable(windows[0]); })) << "the running copy did not answer";
    EXPECT_FALSE(ended_within(*app, 0ms).has_value()) << "the program ended";
    EXPECT_TRUE(overlay_hosts_of(app->pid()).empty()) << "without an agent no overlay host starts";
}

// An external agent is not ours to start: an invalid configuration is said on standard error, and the overlay
// supervisor and the GSI synchronisation still start; the synchronisation writes nothing for the fallback
// endpoint, so no GSI file sends Dota to port 1.
TEST(App, AnInvalidExternalEndpointStillStartsTheOverlayAndTheGsiSynchronisation) {
    Session session;
    const fs::path gsi = session.root() / "dota" / "game" / "dota" / "cfg" / "gamestate_integration";
    fs::create_directories(gsi);
    auto options = session.options();
    options.environment["MORVASH_GSI_AGENT_MANAGED"] = "0";
    options.environment["GSI_AGENT_ENDPOINT"] = "http://localhost:3000";
    options.environment["GSI_AGENT_LOCAL_API_TOKEN"] = std::string(40, 'k');
    options.environment["DOTA_GSI_CONFIG_DIR"] = gsi.string();
    auto app = start(options);
    platform::UniqueFd errors = app->take_stderr();

    const std::string error = "gsi-agent endpoint must be an explicit IPv4 loopback HTTP port";
    const std::string lines[] = {"Failed to start Quellix gsi-agent: " + error + "\n",
                                 "Failed to synchronize Dota GSI config: " + error + "\n"};
    std::string said;
    EXPECT_TRUE(comes_to_say(errors.get(), said, {lines[0], lines[1]}, 20s)) << said;
    EXPECT_TRUE(eventually([&] { return overlay_hosts_of(app->pid()).size() == 1; }, 20s))
        << "the overlay supervisor did not start a host";
    EXPECT_FALSE(ended_within(*app, 0ms).has_value()) << "the program ended";
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(gsi)) written.push_back(entry.path().string());
    EXPECT_TRUE(written.empty()) << written.front();
}

// Whatever stands where the port file or the GSI file should be, start-up says so at once, goes on as it would
// with a port file it cannot use (no agent) or replaces the GSI file, and the copy that runs answers a later
// start: nothing waits on a FIFO or reads a device or a huge file to its end.
TEST(App, AFileThatIsNotWhatItSeemsIsReportedAndQuellixStaysUsable) {
    Display display;
    ASSERT_TRUE(display.ok());
    for (bool port_file : {true, false}) {
        for (const auto& shape : test_support::hostile_file_shapes()) {
            const std::string what = std::string(port_file ? "port file: " : "GSI file: ") + shape.what;
            SCOPED_TRACE(what);
            Session session;
            const fs::path data = session.root() / "agent";
            const fs::path gsi = session.root() / "dota" / "game" / "dota" / "cfg" / "gamestate_integration";
            fs::create_directories(data);
            fs::create_directories(gsi);
            ::chmod(data.c_str(), 0700);
            const fs::path file = port_file ? data / "local-api-port" : gsi / "gamestate_integration_morvash.cfg";
            shape.make(file);
            auto options = session.options();
            options.environment["MORVASH_GSI_AGENT_EXE"] = QUELLIX_FAKE_AGENT;
            options.environment["GSI_AGENT_DATA_DIR"] = data.string();
            options.environment["DOTA_GSI_CONFIG_DIR"] = gsi.string();
            const auto started = std::chrono::steady_clock::now();
            auto app = start(options);
            platform::UniqueFd errors = app->take_stderr();

            // The port file's refusal, the GSI file's replacement, or the refusal to put a file over a folder.
            const bool folder = std::string(shape.what) == "a directory";
            const std::string line =
                port_file ? "Failed to start Quellix gsi-agent: failed to read stored gsi-agent port; refusing to "
                            "replace it: " +
                                shape.refusal(file, 64) + "\n"
                : folder ? "Failed to synchronize Dota GSI config: Is a directory (os error 21)\n"
                         : "";
            std::string said;
            std::optional<std::chrono::steady_clock::time_point> agent_up;  // the synchronisation starts after it
            auto settled = [&] {
                said += read_available(errors.get());
                if (!agent_up && fs::exists(data / "fake-agent-requests.jsonl"))
                    agent_up = std::chrono::steady_clock::now();
                if (!line.empty()) return said.find(line) != std::string::npos;
                std::error_code error;
                return fs::is_regular_file(fs::symlink_status(file)) && fs::file_size(file, error) < 4096 &&
                       read_text(file).find("/gsi\"") != std::string::npos;
            };
            ASSERT_TRUE(eventually(settled, kAgentStartLimit)) << said;
            const auto now = std::chrono::steady_clock::now();
            auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
            std::cout << "[ shape    ] " << what << ": settled " << ms(now - started) << " ms after the start";
            if (!port_file && agent_up) std::cout << ", " << ms(now - *agent_up) << " ms after the agent's first line";
            std::cout << "\n";

            std::vector<xcb_window_t> windows;
            ASSERT_TRUE(eventually([&] {
                windows = display.viewable_windows_of(app->pid(), "Quellix");
                return windows.size() == 1;
            })) << "the main window did not map";
            display.request_close(windows[0]);
            ASSERT_TRUE(eventually([&] { return !display.viewable(windows[0]); }));
            auto later = start(session.options());
            auto status = ended_within(*later, 10s);
            ASSERT_TRUE(status.has_value()) << "the later start did not hand over";
            EXPECT_EQ(*status, platform::ExitStatus::exited(0));
            EXPECT_TRUE(eventually([&] { return display.viewable(windows[0]); })) << "the running copy did not answer";
            if (port_file) {
                EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << "the port file was replaced";
                EXPECT_FALSE(fs::exists(data / "fake-agent-requests.jsonl")) << "an agent was started";
            }
        }
    }
}

// The web processes that `pid` started itself (the overlay host's run under the job's keeper).
std::vector<platform::ProcessId> own_web_processes(platform::ProcessId pid) {
    std::vector<platform::ProcessId> found;
    auto table = platform::snapshot_processes();
    if (!table) return found;
    for (const auto& p : table.value()) {
        if (p.parent_pid == pid && p.state != 'Z' && p.name == "WebKitWebProces") found.push_back(p.pid);
    }
    return found;
}

std::string joined_names(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += name + " ";
    return text;
}

// From the moment the window is there, a termination request takes the quit path: exit 0, nothing that the
// program started left running, no file of its tray left behind. A start after a run that was killed while
// it wrote its tray icon removes what that run left.
TEST(App, ATerminationRequestAtTheWindowsMapQuitsAndLeavesNothing) {
    Display display;
    ASSERT_TRUE(display.ok());
    Session session;
    const fs::path tray = session.root() / "run" / "gg.morvash.quellix-tray";
    auto options = session.options();
    options.environment["MORVASH_GSI_AGENT_MANAGED"] = "0";
    options.environment["GSI_AGENT_ENDPOINT"] = "http://127.0.0.1:9";
    options.environment["GSI_AGENT_LOCAL_API_TOKEN"] = std::string(40, 'k');
    auto tray_files = [&] {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(tray, error)) names.push_back(entry.path().filename());
        return names;
    };
    for (int signal : {SIGTERM, SIGINT, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        auto app = start(options);
        ASSERT_TRUE(eventually([&] { return !display.viewable_windows_of(app->pid(), "Quellix").empty(); }, 20s, 1ms))
            << "the main window did not map";
        auto started = handles_of_descendants(app->pid());
        ASSERT_TRUE(app->terminate(signal).ok());
        auto status = ended_within(*app, 10s);
        ASSERT_TRUE(status.has_value()) << "still running 10 s after the signal";
        EXPECT_EQ(*status, platform::ExitStatus::exited(0));
        EXPECT_TRUE(platform::wait_all_exited(started, 5s)) << "something the program started outlived it";
        for (const auto& name : tray_files()) EXPECT_EQ(name.find(".png."), std::string::npos) << name;
    }

    // What a run killed in the middle of its icon's write leaves, and its finished icon.
    fs::create_directories(tray);
    fs::permissions(tray, fs::perms::owner_all);
    std::ofstream(tray / "quellix-main-tray-1.png.X3V9QZ") << "half an icon";
    std::ofstream(tray / "quellix-main-tray-4.png") << "an icon";
    auto app = start(options);
    EXPECT_TRUE(eventually(
        [&] {
            auto names = tray_files();
            return std::none_of(names.begin(), names.end(), [](const std::string& name) {
                return name.find("X3V9QZ") != std::string::npos || name == "quellix-main-tray-4.png";
            });
        },
        20s))
        << joined_names(tray_files());
}

// How this machine lets a test mount a file system of its own: a mount namespace (root with the privilege to
// mount), else one inside a user namespace of its own (where unprivileged user namespaces are allowed); none
// when neither works (a container that allows neither).
std::optional<std::vector<std::string>> namespace_flags() {
    static const std::optional<std::vector<std::string>> flags = []() -> std::optional<std::vector<std::string>> {
        for (const char* user : {"", "--user --map-root-user "}) {
            const std::string probe = std::string("/usr/bin/unshare ") + user +
                                      "--mount --propagation private /bin/sh -c 'mount -t tmpfs -o size=4k q /tmp' "
                                      ">/dev/null 2>&1";
            if (std::system(probe.c_str()) != 0) continue;
            std::vector<std::string> out;
            if (*user != '\0') out = {"--user", "--map-root-user"};
            out.insert(out.end(), {"--mount", "--propagation", "private"});
            return out;
        }
        return std::nullopt;
    }();
    return flags;
}

// `options` run with `folder` on a small file system of its own that is full: a tmpfs mounted in a mount
// namespace of the program's own, through which it is then started (its process id stays the same).
std::optional<platform::SpawnOptions> with_full_disk(platform::SpawnOptions options, const fs::path& folder) {
    auto flags = namespace_flags();
    if (!flags) return std::nullopt;
    std::vector<std::string> args = *flags;
    args.insert(args.end(), {"/bin/sh", "-c",
                             "mount -t tmpfs -o size=64k,mode=0700 quellix-full \"$1\" || exit 77; "
                             "cat /dev/zero >\"$1/filler\" 2>/dev/null; shift; exec \"$@\"",
                             "sh", folder.string(), options.program});
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.program = "/usr/bin/unshare";
    options.args = std::move(args);
    return options;
}

// A full disk under the runtime folder costs the tray its picture and nothing else; under the agent's data
// folder or Dota's GSI folder, the message names the file and what to do.
TEST(App, AFullDiskIsSaidWithItsPlaceAndAFullRuntimeFolderOnlyCostsTheTrayItsPicture) {
    Display display;
    ASSERT_TRUE(display.ok());
    // The folder's mount or the namespace refused after all.
    auto mount_failed = [](Running& app, std::string& said, int fd) {
        auto status = ended_within(*app, 0ms);
        said += read_available(fd);
        return (status && *status == platform::ExitStatus::exited(77)) || said.rfind("unshare: ", 0) == 0;
    };
    const std::string advice = ": free some space on the disk that holds ";
    const std::string no_space = "No space left on device (os error 28) writing ";
    {
        SCOPED_TRACE("the runtime folder");
        Session session;
        auto options = session.options();
        options.environment["MORVASH_GSI_AGENT_MANAGED"] = "0";
        options.environment["GSI_AGENT_ENDPOINT"] = "http://127.0.0.1:9";
        options.environment["GSI_AGENT_LOCAL_API_TOKEN"] = std::string(40, 'k');
        auto full = with_full_disk(options, session.root() / "run");
        if (!full) GTEST_SKIP() << "this machine lets no test mount a file system";
        auto app = start(*full);
        platform::UniqueFd errors = app->take_stderr();
        std::string said;
        bool mapped = eventually(
            [&] {
                said += read_available(errors.get());
                return display.viewable_windows_of(app->pid(), "Quellix").size() == 1 ||
                       ended_within(*app, 0ms).has_value();
            },
            30s);
        ASSERT_FALSE(mount_failed(app, said, errors.get())) << said;
        ASSERT_TRUE(mapped && !ended_within(*app, 0ms).has_value()) << "the main window did not open: " << said;
        // The tray is there, its menu and its quit with it.
        std::optional<gui_test::TrayProbe> probe;
        Result<gui_test::ExportedTray> tray = err("no session-bus connection");
        EXPECT_TRUE(eventually([&] {
            for (const auto& name : bus_names_of(app->pid())) {
                probe.emplace(name);
                tray = probe->read();
                if (tray.ok() && tray->items.size() == 2) return true;
            }
            return false;
        })) << (tray.ok() ? "wrong items" : tray.error());
        const std::string line = "The Quellix tray icon shows no picture: ";
        ASSERT_TRUE(comes_to_say(errors.get(), said, {line}, 5s)) << said;
        EXPECT_NE(said.find("No space left on device", said.find(line)), std::string::npos) << said;
        // The tray is built once, early in the start-up; the overlay supervision, which comes after it,
        // starting a host shows that the start-up is past it.
        EXPECT_TRUE(eventually([&] { return !overlay_hosts_of(app->pid()).empty(); }, 20s))
            << "no overlay host started";
        said += read_available(errors.get());
        EXPECT_EQ(said.find(line), said.rfind(line)) << "said more than once: " << said;
    }
    {
        SCOPED_TRACE("the agent's data folder");
        Session session;
        auto options = session.options();
        options.environment["MORVASH_GSI_AGENT_EXE"] = QUELLIX_FAKE_AGENT;
        const fs::path data = session.root() / "data";
        auto full = with_full_disk(options, data);
        if (!full) GTEST_SKIP() << "this machine lets no test mount a file system";
        auto app = start(*full);
        platform::UniqueFd errors = app->take_stderr();
        auto status = ended_within(*app, 30s);
        std::string said;
        ASSERT_FALSE(mount_failed(app, said, errors.get())) << said;
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, platform::ExitStatus::exited(101));
        const fs::path agent = data / "Quellix" / "gsi-agent";
        EXPECT_NE(said.find("failed to initialize local agent credentials: " + no_space +
                            (agent / "local-api-port").string() + advice + agent.string() +
                            " and try again; fallback failed: " + no_space + (agent / "gsi-auth-token").string() +
                            advice + agent.string() + " and try again\n"),
                  std::string::npos)
            << said;
    }
    {
        SCOPED_TRACE("Dota's GSI folder");
        Session session;
        const fs::path gsi = session.root() / "dota";
        fs::create_directories(gsi);
        auto options = session.options();
        options.environment["MORVASH_GSI_AGENT_EXE"] = QUELLIX_FAKE_AGENT;
        options.environment["GSI_AGENT_DATA_DIR"] = (session.root() / "agent").string();
        options.environment["DOTA_GSI_CONFIG_DIR"] = gsi.string();
        auto full = with_full_disk(options, gsi);
        if (!full) GTEST_SKIP() << "this machine lets no test mount a file system";
        auto app = start(*full);
        platform::UniqueFd errors = app->take_stderr();
        std::string said;
        const std::string line = "Failed to synchronize Dota GSI config: " + no_space +
                                 (gsi / "gamestate_integration_morvash.cfg").string() + advice + gsi.string() +
                                 " and try again\n";
        bool told = comes_to_say(errors.get(), said, {line}, 30s);
        ASSERT_FALSE(mount_failed(app, said, errors.get())) << said;
        EXPECT_TRUE(told) << said;
        EXPECT_FALSE(ended_within(*app, 0ms).has_value()) << "the program ended";
    }
}

// The main mode with an external agent, which it neither starts nor probes, and its standard error.
class OverlaySupervision : public ::testing::Test {
protected:
    void SetUp() override {
        auto options = session_.options();
        options.environment["MORVASH_GSI_AGENT_MANAGED"] = "0";
        options.environment["GSI_AGENT_ENDPOINT"] = "http://127.0.0.1:9";
        options.environment["GSI_AGENT_LOCAL_API_TOKEN"] = std::string(40, 'k');
        auto child = platform::spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        app_.emplace(std::move(child).value());
        errors_ = (*app_)->take_stderr();
    }

    platform::ProcessId main_pid() { return (*app_)->pid(); }
    // The one host once there is exactly one.
    std::optional<platform::ProcessId> only_host(std::chrono::milliseconds limit = 20s) {
        std::vector<platform::ProcessId> hosts;
        if (!eventually([&] { return (hosts = overlay_hosts_of(main_pid())).size() == 1; }, limit, 5ms)) return {};
        return hosts[0];
    }
    std::optional<Replacement> replaced(platform::ProcessId old, std::chrono::steady_clock::time_point since) {
        return replacement_of(main_pid(), old, since);
    }
    // The lines of standard error that begin with `prefix`, read so far.
    std::vector<std::string> lines_starting(const std::string& prefix) {
        said_ += read_available(errors_.get());
        std::vector<std::string> out;
        std::istringstream lines(said_);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }

    Session session_;
    std::optional<Running> app_;
    platform::UniqueFd errors_;
    std::string said_;
};

TEST_F(OverlaySupervision, OneHostIsReplacedAfterAKillUntilThreeQuickKills) {
    // On a loaded machine a host can miss one of the supervisor's limits on a start and be replaced before any
    // kill, as the supervisor must: start from one host that has run its pages for as long as those limits
    // take to judge it, with such failures out of the window in which three of them end the supervision.
    using overlay::supervisor::kHostStartTimeout, overlay::supervisor::kSurfaceUnhealthyLimit;
    platform::ProcessId steady = 0;
    auto steady_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            auto hosts = overlay_hosts_of(main_pid());
            if (hosts.size() != 1 || handles_of_descendants(hosts[0]).empty()) {
                steady = 0;
                return false;
            }
            if (steady != hosts[0]) steady = hosts[0], steady_since = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - steady_since >= kHostStartTimeout + kSurfaceUnhealthyLimit;
        },
        120s, 100ms))
        << "no single host running its pages for " << (kHostStartTimeout + kSurfaceUnhealthyLimit).count() << " s";
    const std::size_t slow_starts = lines_starting("overlay host stopped: ").size();
    if (slow_starts > 0) {
        ASSERT_LT(slow_starts, 3u) << "the supervision gave up before any kill: " << said_;
        std::cout << "[ settle   ] " << slow_starts << " start(s) replaced before the kills; waiting out "
                  << overlay::supervisor::kQuickFailureWindow.count() << " s\n";
        std::this_thread::sleep_for(overlay::supervisor::kQuickFailureWindow + 1s);
    }
    auto host = only_host();
    ASSERT_TRUE(host.has_value()) << "no overlay host started";
    EXPECT_EQ(command_line(*host), (std::vector<std::string>{fs::canonical(QUELLIX_EXE).string(), "--overlay-host"}));
    EXPECT_EQ(platform::process_exe(*host).value_or("?"), platform::process_exe(main_pid()).value_or("!"));
    // Named as the program in ps and top, not after the /proc/self/exe it was started through.
    EXPECT_TRUE(eventually([&] { return platform::process_comm(*host).value_or("?") == "quellix"; }))
        << platform::process_comm(*host).value_or("?");
    EXPECT_EQ(platform::process_comm(main_pid()).value_or("!"), "quellix");
    // Once the host runs its pages it is past its start; a second host would have come with it.
    ASSERT_TRUE(eventually([&] { return !handles_of_descendants(*host).empty(); }, 20s)) << "no web process";
    EXPECT_EQ(overlay_hosts_of(main_pid()), std::vector<platform::ProcessId>{*host}) << "exactly one host";
    ASSERT_TRUE(runs_thread(main_pid(), overlay::supervisor::kSupervisorKernelName))
        << "no supervision thread among " << ::testing::PrintToString(thread_names(main_pid()));

    // The first failure is followed by a new host after 500 ms, the second after 1 s, the third by none. The
    // pauses are the lower bounds; what follows them (seeing the end, starting a process) is the machine's.
    const std::chrono::milliseconds pauses[] = {500ms, 1000ms};
    constexpr auto kSlack = 5s;
    for (int kill = 0; kill < 3; ++kill) {
        SCOPED_TRACE(kill);
        auto since = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(static_cast<pid_t>(*host), SIGKILL), 0);
        if (kill < 2) {
            auto next = replaced(*host, since);
            ASSERT_TRUE(next.has_value()) << "no new host";
            EXPECT_GE(next->after, pauses[kill] - 100ms)
                << "what the program said: " << lines_starting("").size() << " lines\n"
                << said_;
            EXPECT_LE(next->after, pauses[kill] + kSlack);
            // Past its start, which a kill in the middle of would fail instead: running its pages.
            host = next->host;
        }
        EXPECT_TRUE(
            eventually([&] { return lines_starting("overlay host stopped: ").size() == slow_starts + kill + 1u; }, 5s));
    }
    // Giving up ends the supervision thread, the only starter of hosts; one that went on would pause 2 s
    // instead and start another.
    EXPECT_TRUE(
        eventually([&] { return !runs_thread(main_pid(), overlay::supervisor::kSupervisorKernelName); }, kSlack))
        << "supervision did not give up";
    EXPECT_TRUE(overlay_hosts_of(main_pid()).empty()) << "supervision gave up";
    EXPECT_FALSE(ended_within(**app_, 0ms).has_value()) << "the main process ended";
    // Found ended by the poll, or by the ping that could not be written to it.
    const auto stops = lines_starting("overlay host stopped: ");
    for (const auto& line :
         std::vector<std::string>(stops.begin() + static_cast<std::ptrdiff_t>(slow_starts), stops.end())) {
        EXPECT_TRUE(line == "overlay host stopped: overlay_host_exited:signal: 9 (SIGKILL)" ||
                    line == "overlay host stopped: overlay_host_ping_failed:Broken pipe (os error 32)")
            << line;
    }
    EXPECT_TRUE(zombie_children_of(main_pid()).empty());
}

TEST_F(OverlaySupervision, AStoppedHostTimesOutAndLeavesNothing) {
    auto host = only_host();
    ASSERT_TRUE(host.has_value()) << "no overlay host started";
    // Stopped as soon as it runs a web process: before its pages are ready, so that only the heartbeat can
    // fail it (pages that report no health would fail a ready host too).
    std::vector<platform::ProcessHandle> web;
    ASSERT_TRUE(eventually([&] { return !(web = handles_of_descendants(*host)).empty(); }, 20s, 2ms))
        << "the host started no web process";
    auto since = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(*host), SIGSTOP), 0);
    web = handles_of_descendants(*host);
    const std::string timeout = "overlay host stopped: overlay_host_heartbeat_timeout";
    ASSERT_TRUE(eventually([&] { return !lines_starting("overlay host stopped: ").empty(); }, 30s)) << said_;
    auto took = std::chrono::steady_clock::now() - since;
    EXPECT_EQ(lines_starting("overlay host stopped: "), std::vector<std::string>{timeout});
    // A ping goes every 2 s, a little later on a loaded machine: the last pong came at most some 2 s before
    // the stop.
    EXPECT_GE(took, 5s) << "the limit is 8 s after the last pong";
    // 8 s, the stop's grace for what the host started (1.5 s) and its wait for the killed ones (1 s), and the
    // slack of a loaded machine.
    EXPECT_LE(took, 8s + 2500ms + 5s);
    // Stopped and reaped before the line was written, with what it started.
    EXPECT_FALSE(platform::process_info(*host).ok()) << "the host is still there, maybe as a zombie";
    EXPECT_TRUE(platform::wait_all_exited(web, 0ms)) << "a web process of the host outlived it";
}

// The containment keeper stopped: a killed host is replaced all the same, under a new keeper, once the silent
// one has been ended; and a termination request with the next keeper stopped ends the program in bounded
// time with exit code 0, leaving nothing it started.
TEST_F(OverlaySupervision, AStoppedKeeperHoldsNeitherARestartNorAQuit) {
    auto host = only_host();
    ASSERT_TRUE(host.has_value()) << "no overlay host started";
    ASSERT_TRUE(eventually([&] { return !handles_of_descendants(*host).empty(); }, 20s));
    auto first_tree = handles_of_descendants(*host);
    const platform::ProcessId first_keeper = platform::process_info(*host).value().parent_pid;
    ASSERT_NE(first_keeper, main_pid());
    auto keeper_handle =
        platform::ProcessHandle::open(first_keeper, platform::process_start_time(first_keeper).value());
    ASSERT_TRUE(keeper_handle.ok());
    ASSERT_TRUE(keeper_handle->terminate(SIGSTOP).ok());
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(*host), SIGKILL), 0);

    // Noticed by the next ping or poll, then the keeper's few seconds to answer, the take-over and the pause.
    auto next = replaced(*host, killed);
    ASSERT_TRUE(next.has_value()) << said_;
    std::cout << "[ replace  ] a new host " << next->after.count() << " ms after the kill with the keeper stopped\n";
    const platform::ProcessId second_keeper = platform::process_info(next->host).value().parent_pid;
    EXPECT_NE(second_keeper, first_keeper);
    EXPECT_TRUE(keeper_handle->wait_exit_for(5s)) << "the silent keeper was left";
    EXPECT_TRUE(platform::wait_all_exited(first_tree, 5s)) << "what the killed host started outlived it";
    EXPECT_EQ(lines_starting("child process containment: ").size(), 1u) << said_;
    EXPECT_NE(
        said_.find("its keeper (process " + std::to_string(first_keeper) + ") did not answer within 3 s and was ended"),
        std::string::npos)
        << said_;

    auto everything = handles_of_descendants(main_pid());
    ASSERT_EQ(::kill(static_cast<pid_t>(second_keeper), SIGSTOP), 0);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE((*app_)->terminate(SIGTERM).ok());
    auto status = ended_within(**app_, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after the signal: " << read_available(errors_.get());
    std::cout << "[ quit     ] " << took.count() << " ms from the signal to the end with the keeper stopped\n";
    EXPECT_EQ(*status, platform::ExitStatus::exited(0));
    EXPECT_TRUE(platform::wait_all_exited(everything, 5s)) << "something the main process started outlived it";
    // The keeper that the quit's take-over started ends with the program too.
    said_ += read_available(errors_.get());
    const std::string taken =
        "its keeper (process " + std::to_string(second_keeper) + ") did not answer within 3 s and was ended; the ";
    const auto at = said_.find(taken);
    ASSERT_NE(at, std::string::npos) << said_;
    const std::string marker = "a new keeper (process ";
    const auto third = said_.find(marker, at);
    ASSERT_NE(third, std::string::npos) << said_;
    const platform::ProcessId third_keeper = std::stoll(said_.substr(third + marker.size()));
    EXPECT_TRUE(eventually([&] { return !process_exists(static_cast<int>(third_keeper)); }, 5s))
        << "the last keeper outlived the program";
}

// The main process stopped for 10 s (a stopped terminal, a loaded machine) while its host runs on: the host's
// pongs and its readiness wait unread in the pipe, and its start limit has passed. The resumed supervisor reads
// them before it judges, and keeps the host.
TEST_F(OverlaySupervision, AHostOutlivesAPauseOfTheMainProcess) {
    auto host = only_host();
    ASSERT_TRUE(host.has_value()) << "no overlay host started";
    ASSERT_TRUE(eventually([&] { return !handles_of_descendants(*host).empty(); }, 20s));
    ASSERT_TRUE((*app_)->terminate(SIGSTOP).ok());
    std::this_thread::sleep_for(10s);  // the pause itself, not a wait for anything
    ASSERT_TRUE((*app_)->terminate(SIGCONT).ok());
    // Judged one ping interval after the resume; a failure would be written at once.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(lines_starting("overlay host stopped: ").empty()) << said_;
    EXPECT_EQ(overlay_hosts_of(main_pid()), std::vector<platform::ProcessId>{*host});
}

TEST_F(OverlaySupervision, KillingTheMainProcessLeavesNoHostOrWebProcess) {
    auto host = only_host();
    ASSERT_TRUE(host.has_value()) << "no overlay host started";
    ASSERT_TRUE(eventually([&] { return !handles_of_descendants(*host).empty(); }, 20s));
    auto everything = handles_of_descendants(main_pid());
    ASSERT_GE(everything.size(), 3u) << "the keeper, the host and web processes";
    ASSERT_TRUE((*app_)->kill().ok());
    EXPECT_TRUE(platform::wait_all_exited(everything, 5s)) << "something the main process started outlived it";
}

// The fake agent as an external agent: started by the test with the test's token, on a port it chooses.
class ExternalAgent {
public:
    ExternalAgent(const fs::path& data, std::string token) : data_(data), token_(std::move(token)) {
        fs::create_directories(data_);
        fs::permissions(data_, fs::perms::owner_all);
        platform::SpawnOptions o;
        o.program = QUELLIX_FAKE_AGENT;
        o.environment = Env::real().all();
        o.environment["GSI_AGENT_HOST"] = "127.0.0.1";
        o.environment["GSI_AGENT_PORT"] = "0";
        o.environment["GSI_AGENT_LOCAL_API_TOKEN"] = token_;
        o.environment["GSI_AGENT_DATA_DIR"] = data_.string();
        o.stdin_mode = platform::Stdio::null;
        o.stdout_mode = platform::Stdio::null;
        auto child = platform::spawn(o);
        if (!child.ok()) {
            ADD_FAILURE() << child.error();
            return;
        }
        child_.emplace(std::move(child).value());
        EXPECT_TRUE(eventually([&] {
            auto listening = agent_log(log(), "listening");
            if (!listening.empty()) port_ = listening[0].value("port", 0);
            return port_ != 0;
        })) << "the fake agent did not listen";
    }

    fs::path log() const { return data_ / "fake-agent-requests.jsonl"; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Sends the pages' event sockets an event of `type`; true once the agent took it.
    bool push(const std::string& type) { return control("push", Json{{"type", type}}); }

    // A request of the agent's control API; true once the agent took it.
    bool control(const std::string& what, const Json& request) {
        auto stream = platform::LoopbackStream::connect(port_, 2s);
        if (!stream || !stream->set_read_timeout(5s)) return false;
        const std::string body = request.dump();
        if (!stream->write_all("POST /__control/" + what + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                               token_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)) {
            return false;
        }
        std::string reply;
        char buffer[1024];
        for (auto n = stream->read_some(buffer); n && n.value() > 0; n = stream->read_some(buffer)) {
            reply.append(buffer, n.value());
        }
        return reply.rfind("HTTP/1.1 200", 0) == 0;
    }

    // The test page's reports of `step`, in order.
    std::vector<Json> reports(const std::string& step) {
        std::vector<Json> out;
        for (auto& entry : agent_log(log(), "request")) {
            if (entry.value("path", "") != "/__control/report" || entry.value("method", "") != "POST") continue;
            Json body = entry.value("body", Json());
            if (body.is_object() && body.value("step", "") == step) out.push_back(std::move(body));
        }
        return out;
    }
    std::optional<Json> report(const std::string& step, std::chrono::milliseconds limit) {
        std::vector<Json> found;
        if (!eventually([&] { return !(found = reports(step)).empty(); }, limit)) return std::nullopt;
        return found[0];
    }

private:
    fs::path data_;
    std::string token_;
    std::uint16_t port_ = 0;
    std::optional<Running> child_;
};

// Every request of the agent's log to `path` that a page made with the agent's token, which only the bridge
// gives it.
std::size_t page_reads(const fs::path& log, const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : agent_log(log, "request")) {
        if (entry.value("path", "") == path && entry.value("auth", "") == "match" &&
            entry.value("origin", Json()) == Json("quellix://localhost")) {
            ++n;
        }
    }
    return n;
}

// The main window's web process is killed (the kernel's out-of-memory killer takes it first): the page comes
// back, asks the bridge for its connection again and reads its state afresh from the agent. Signed out before
// and signed in meanwhile, it now shows the home screen where the account screen was.
// WebKit's allocator period (milliseconds) as process `pid` holds it: the library loaded here tells where the
// variable lies in it, the process's own mapping of that library where the library lies there.
std::optional<double> allocator_period_of(platform::ProcessId pid) {
    void* library = ::dlopen("libjavascriptcoregtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL);
    void* symbol = library == nullptr ? nullptr : ::dlsym(library, "pas_scavenger_period_in_milliseconds");
    Dl_info info{};
    if (symbol == nullptr || ::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    const auto offset =
        static_cast<std::uint64_t>(static_cast<const char*>(symbol) - static_cast<const char*>(info.dli_fbase));
    std::error_code error;
    const fs::path name = fs::canonical(info.dli_fname, error).filename();
    if (error) return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, file_offset, device, inode, path;
        fields >> range >> perms >> file_offset >> device >> inode >> path;
        if (path.empty() || fs::path(path).filename() != name || std::stoull(file_offset, nullptr, 16) != 0) continue;
        const std::uint64_t base = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        platform::UniqueFd memory(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
        double period = 0;
        if (!memory.valid() ||
            ::pread(memory.get(), &period, sizeof period, static_cast<off_t>(base + offset)) != sizeof period) {
            return std::nullopt;
        }
        return period;
    }
    return std::nullopt;
}

// WebKit's allocator hands memory back every 100 ms after any allocation; the main process sets once a second
// for itself, and its web process gets the same from our extension beside the executable.
TEST(App, TheMainProcessAndItsWebProcessHandMemoryBackOnceASecond) {
    Display display;
    ASSERT_TRUE(display.ok());
    Session session;
    auto options = session.options();
    options.environment["MORVASH_GSI_AGENT_EXE"] = "/nonexistent/agent";
    auto app = start(options);
    ASSERT_TRUE(eventually([&] { return display.viewable_windows_of(app->pid(), "Quellix").size() == 1; }, 20s))
        << "the main window did not map";
    std::vector<platform::ProcessId> web;
    ASSERT_TRUE(eventually([&] { return (web = own_web_processes(app->pid())).size() == 1; }))
        << web.size() << " web processes";
    EXPECT_EQ(allocator_period_of(app->pid()), std::optional<double>(1000));
    std::optional<double> period;
    EXPECT_TRUE(eventually([&] { return (period = allocator_period_of(web[0])) == std::optional<double>(1000); }))
        << "the web process's period is " << (period ? std::to_string(*period) : std::string("unreadable"));
}

TEST(App, TheMainPageComesBackAfterItsWebProcessIsKilled) {
    Display display;
    ASSERT_TRUE(display.ok());
    Session session;
    const std::string token(40, 'k');
    ExternalAgent agent(session.root() / "agent", token);
    ASSERT_TRUE(agent.control("state", Json{{"session", {{"authenticated", false}, {"account", nullptr}}}}));
    auto options = session.options();
    options.environment["MORVASH_GSI_AGENT_MANAGED"] = "0";
    options.environment["GSI_AGENT_ENDPOINT"] = agent.endpoint();
    options.environment["GSI_AGENT_LOCAL_API_TOKEN"] = token;
    auto app = start(options);
    platform::UniqueFd errors = app->take_stderr();

    std::vector<xcb_window_t> windows;
    ASSERT_TRUE(
        eventually([&] { return (windows = display.viewable_windows_of(app->pid(), "Quellix")).size() == 1; }, 20s))
        << "the main window did not map";
    ASSERT_TRUE(eventually([&] { return page_reads(agent.log(), "/account/session") > 0; }, 30s))
        << "the page did not read the session";
    // The account screen, drawn: the picture no longer changes.
    std::string before;
    ASSERT_TRUE(eventually(
        [&] {
            std::string now = display.picture(windows[0]);
            bool settled = !now.empty() && now == before;
            before = std::move(now);
            return settled;
        },
        20s, 300ms));
    ASSERT_EQ(page_reads(agent.log(), "/coaching/progress"), 0u) << "signed out, the page has no coaching to read";

    ASSERT_TRUE(agent.control(
        "state", Json{{"session", {{"authenticated", true}, {"account", {{"id", "a"}, {"email", "p@example.com"}}}}}}));
    std::vector<platform::ProcessId> web;
    ASSERT_TRUE(eventually([&] { return (web = own_web_processes(app->pid())).size() == 1; }))
        << web.size() << " web processes";
    const std::size_t sessions = page_reads(agent.log(), "/account/session");
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(web[0]), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return page_reads(agent.log(), "/account/session") > sessions; }, 10s))
        << "the page did not come back to read the session";
    EXPECT_TRUE(eventually([&] { return page_reads(agent.log(), "/coaching/progress") == 1; }, 10s))
        << "the page does not show the signed-in home screen";
    EXPECT_TRUE(eventually([&] { return display.picture(windows[0]) != before; }, 10s))
        << "the window still shows the account screen";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    std::cout << "[ page     ] back " << took.count() << " ms after the kill\n";
    EXPECT_LE(took, 10s);
    EXPECT_NE(own_web_processes(app->pid()), web) << "no new web process";
    std::string said = read_available(errors.get());
    EXPECT_NE(said.find("the web process of window main ended"), std::string::npos) << said;
    EXPECT_EQ(said.find("keeps ending"), std::string::npos) << said;
    EXPECT_FALSE(ended_within(*app, 0ms).has_value()) << "the program ended";
}

// The overlay windows of host `host` as the X server shows them: content first, then the controls.
std::vector<std::string> overlay_placements(Display& display, platform::ProcessId host) {
    std::vector<std::string> out;
    for (const char* title : {"Quellix Overlay", "Quellix Overlay Controls"}) {
        auto shown = display.viewable_windows_of(host, title);
        out.push_back(shown.size() == 1 ? display.placement(shown[0])
                      : shown.empty()   ? "hidden"
                                        : std::to_string(shown.size()) + " shown");
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += part + "; ";
    return text;
}

// Game mode entered from the page of the main mode `app`, whose one overlay host (`hosts`) then shows its windows
// at `over_game` (content, then controls).
void enter_game_mode_over(ExternalAgent& agent, Display& display, platform::ProcessId app,
                          const std::vector<std::string>& over_game, std::vector<platform::ProcessId>& hosts) {
    ASSERT_TRUE(eventually([&] { return (hosts = overlay_hosts_of(app)).size() == 1; }, 20s));
    // A host that a loaded machine does not bring up within the 12 s it is given fails the entry that waited
    // for it, and is replaced: the entry is asked again of the next one.
    const Json not_ready = {
        {"step", "test:enter"}, {"ok", false}, {"error", "Оверлей не успел подготовиться к окну Dota 2."}};
    Json entered;
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(agent.push("test:enter"));
        std::vector<Json> answers;
        ASSERT_TRUE(eventually([&] { return (answers = agent.reports("test:enter")).size() >= attempt; }, 40s))
            << "the entry did not answer";
        entered = answers.back();
        if (entered != not_ready) break;
        std::cout << "[ retry    ] the entry found no ready host\n";
    }
    EXPECT_EQ(entered, (Json{{"step", "test:enter"}, {"ok", true}, {"value", true}}));
    ASSERT_TRUE(eventually([&] { return (hosts = overlay_hosts_of(app)).size() == 1; }, 20s));
    EXPECT_TRUE(eventually([&] { return overlay_placements(display, hosts[0]) == over_game; }))
        << joined(overlay_placements(display, hosts[0]));
}

// The main mode of `session` running the game-mode test page `shell`, with `agent` as its external agent.
platform::SpawnOptions game_mode_shell_options(const Session& session, const char* shell, const ExternalAgent& agent,
                                               const std::string& token) {
    auto options = session.options();
    options.program = shell;
    options.stderr_mode = platform::Stdio::inherit;
    options.environment["MORVASH_GSI_AGENT_MANAGED"] = "0";
    options.environment["GSI_AGENT_ENDPOINT"] = agent.endpoint();
    options.environment["GSI_AGENT_LOCAL_API_TOKEN"] = token;
    return options;
}

// The main mode with the game-mode test page in its windows (the main window's page enters and leaves game
// mode when the test pushes a step through the agent) and an external agent.
class GameModeOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = std::getenv("QUELLIX_GAME_MODE_SHELL");
        if (shell_ == nullptr) GTEST_SKIP() << "no build of the game-mode test page";
        ASSERT_TRUE(display.ok());
        agent_ = std::make_unique<ExternalAgent>(session.root() / "agent", token);
    }

    ExternalAgent& external_agent() { return *agent_; }
    platform::SpawnOptions options() const { return game_mode_shell_options(session, shell_, *agent_, token); }
    // Once the main window's page has started, the game takes the focus.
    void focus_when_started(test::FakeWindow& game) {
        ASSERT_TRUE(agent_->report("listening", 30s)) << "the main window's page did not start";
        game.command("focus");
    }

    Display display;
    Session session;
    const std::string token = std::string(40, 'k');

private:
    const char* shell_ = nullptr;
    std::unique_ptr<ExternalAgent> agent_;
};

// The fake window program as the game, at 120 dpi.
TEST_F(GameModeOverlay, BothWindowsCoverTheFocusedGameInGameModeAgainAfterTheHostIsKilledAndHideOnLeave) {
    ASSERT_EQ(std::system("echo 'Xft.dpi: 120' | xrdb -merge"), 0);
    struct Resources {
        ~Resources() { (void)std::system("xrdb -remove"); }
    } resources;
    test::FakeWindow game;
    game.command("map 100 50 1600 900");
    auto app = start(options());
    ASSERT_NO_FATAL_FAILURE(focus_when_started(game));
    ExternalAgent& agent = external_agent();
    // 1600x900 at 100,50, and the controls at the content's top right corner, 50x95 at 120 dpi.
    const std::vector<std::string> over_game = {"shown 100,50 1600x900", "shown 1620,80 50x95"};
    std::vector<platform::ProcessId> hosts;
    ASSERT_NO_FATAL_FAILURE(enter_game_mode_over(agent, display, app->pid(), over_game, hosts));

    // A host killed during game mode is replaced, and the new one is told the activation and shows it.
    ASSERT_EQ(::kill(static_cast<pid_t>(hosts[0]), SIGKILL), 0);
    auto next = replacement_of(app->pid(), hosts[0], std::chrono::steady_clock::now());
    ASSERT_TRUE(next.has_value()) << "no new host";
    hosts = {next->host};
    EXPECT_TRUE(eventually([&] { return overlay_placements(display, hosts[0]) == over_game; }, 30s))
        << joined(overlay_placements(display, hosts[0]));

    ASSERT_TRUE(agent.push("test:leave"));
    auto left = agent.report("test:leave", 10s);
    ASSERT_TRUE(left.has_value()) << "the leave did not answer";
    EXPECT_EQ(*left, (Json{{"step", "test:leave"}, {"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(overlay_placements(display, hosts[0]), (std::vector<std::string>{"hidden", "hidden"}))
        << "the leave answers once the host confirmed the hide";
    EXPECT_TRUE(eventually([&] { return agent.reports("resumed").size() == 1; }, 5s)) << "the page heard of it";

    // The quit path, from a termination request: it ends with 0, leaving no host.
    ASSERT_TRUE(app->terminate(SIGTERM).ok());
    auto status = ended_within(*app, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, platform::ExitStatus::exited(0));
    EXPECT_TRUE(eventually([&] { return test_support::process_gone(hosts[0]); }, 5s));
}

// The overlay pages' web process is killed during game mode: the stale advice leaves the screen at once, and the
// host that has no pages any more is replaced within the supervisor's own limits, showing the overlay again.
TEST_F(GameModeOverlay, AKilledOverlayWebProcessHidesTheOverlayAtOnceAndItsHostIsReplaced) {
    test::FakeWindow game;
    game.command("map 100 50 1600 900");
    auto app = start(options());
    ASSERT_NO_FATAL_FAILURE(focus_when_started(game));
    ExternalAgent& agent = external_agent();
    const std::vector<std::string> over_game = {"shown 100,50 1600x900", "shown 1636,74 40x76"};
    std::vector<platform::ProcessId> hosts;
    ASSERT_NO_FATAL_FAILURE(enter_game_mode_over(agent, display, app->pid(), over_game, hosts));

    std::vector<platform::ProcessId> web;
    ASSERT_TRUE(eventually([&] { return (web = own_web_processes(hosts[0])).size() == 1; }))
        << web.size() << " web processes";
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(web[0]), SIGKILL), 0);
    auto since_kill = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    };
    // The host hides its windows and ends as soon as WebKit tells it of the end, which on a loaded machine can
    // take a second or two; a host that missed it would show the stale advice until the supervisor found its
    // pages silent for their health limit, which is the bound.
    using overlay::supervisor::kSurfaceUnhealthyLimit;
    const std::vector<std::string> hidden = {"hidden", "hidden"};
    ASSERT_TRUE(
        eventually([&] { return overlay_placements(display, hosts[0]) == hidden; }, kSurfaceUnhealthyLimit, 5ms))
        << joined(overlay_placements(display, hosts[0]));
    const auto hidden_after = since_kill();
    auto next = replacement_of(app->pid(), hosts[0], killed);
    ASSERT_TRUE(next.has_value()) << "no new host";
    hosts = {next->host};
    const auto replaced_after = next->after;
    // Reported by the host itself, so replaced after the first pause (500 ms), not after the health limit.
    EXPECT_GE(replaced_after, 400ms);
    EXPECT_LT(replaced_after, kSurfaceUnhealthyLimit);
    std::cout << "[ overlay  ] hidden " << hidden_after.count() << " ms, a new host " << replaced_after.count()
              << " ms after the kill\n";
    EXPECT_TRUE(eventually([&] { return overlay_placements(display, hosts[0]) == over_game; }, 30s))
        << joined(overlay_placements(display, hosts[0]));
}

// The native Linux client as Steam installs it: the fake window program under the client's name in a library's
// game folder. The main mode takes it for the running game and names its folder first; the overlay host
// follows its window.
TEST_F(GameModeOverlay, TheNativeLinuxClientIsTheRunningGame) {
    const fs::path game = session.root() / "library/steamapps/common/dota 2 beta/game";
    fs::create_directories(game / "dota/cfg");
    fs::create_directories(game / "bin/linuxsteamrt64");
    fs::copy_file(QUELLIX_FAKE_WINDOW, game / "bin/linuxsteamrt64/dota2");
    test::FakeWindow client({}, (game / "bin/linuxsteamrt64/dota2").string());
    client.command("map 200 100 1280 720");
    auto options = this->options();
    options.environment.erase("DOTA_GSI_CONFIG_DIR");
    auto app = start(options);
    ASSERT_NO_FATAL_FAILURE(focus_when_started(client));
    ExternalAgent& agent = external_agent();

    // The library is no Steam library of this home: the folder comes from the running client alone.
    ASSERT_TRUE(agent.push("test:gsi-dirs"));
    auto dirs = agent.report("test:gsi-dirs", 10s);
    ASSERT_TRUE(dirs.has_value()) << "the page did not list the GSI folders";
    EXPECT_EQ(*dirs, (Json{{"step", "test:gsi-dirs"},
                           {"ok", true},
                           {"value", Json::array({(game / "dota/cfg/gamestate_integration").string()})}}));

    // 1280x720 at 200,100, the controls 40x76 at 96 dpi in its top right corner.
    const std::vector<std::string> over_game = {"shown 200,100 1280x720", "shown 1416,124 40x76"};
    std::vector<platform::ProcessId> hosts;
    ASSERT_NO_FATAL_FAILURE(enter_game_mode_over(agent, display, app->pid(), over_game, hosts));

    ASSERT_TRUE(app->terminate(SIGTERM).ok());
    auto status = ended_within(*app, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, platform::ExitStatus::exited(0));
}

}  // namespace
}  // namespace quellix
