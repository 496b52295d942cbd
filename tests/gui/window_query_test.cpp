// The window queries against a real X server (Xvfb, no window manager) and a separate program that owns
// the window, so its owner is another process, as the game's would be.
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../component/process_support.h"
#include "../eventually.h"
#include "../temp_dir.h"
#include "dota/process_identity.h"
#include "dota/system.h"
#include "platform/process.h"
#include "platform/window_query.h"
#include "support/env.h"

namespace quellix::platform {
namespace {

namespace fs = std::filesystem;

// The fake window program, steered by line: each command is answered "ok <window id>".
class FakeWindow {
public:
    FakeWindow(std::vector<std::string> args) {
        SpawnOptions options;
        options.program = QUELLIX_FAKE_WINDOW;
        options.args = std::move(args);
        options.environment = Env::real().all();
        options.stdin_mode = Stdio::pipe;
        options.stdout_mode = Stdio::pipe;
        auto started = spawn(options);
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        child_ = std::make_unique<Child>(std::move(started).value());
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        id_ = answer();
    }
    ~FakeWindow() {
        if (!child_) return;
        in_.reset();
        if (!child_->wait_for(std::chrono::seconds(2)).value_or(std::nullopt)) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    WindowId command(const std::string& line) {
        EXPECT_TRUE(write_all(in_.get(), line + "\n").ok());
        return answer();
    }
    WindowId id() const { return id_; }
    std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }

private:
    WindowId answer() {
        auto line = test::read_line(out_.get());
        if (!line || line->rfind("ok ", 0) != 0) {
            ADD_FAILURE() << "the fake window answered " << line.value_or("nothing");
            return 0;
        }
        return static_cast<WindowId>(std::strtoul(line->c_str() + 3, nullptr, 10));
    }

    std::unique_ptr<Child> child_;
    UniqueFd in_;
    UniqueFd out_;
    WindowId id_ = 0;
};

// The test's own connection, standing in for a window manager where one is needed.
class Display : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_)) << "no X display (run under xvfb-run)";
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    void TearDown() override {
        // The root outlives the test: what it was given is taken back.
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST",
                                 "_NET_ACTIVE_WINDOW", "RESOURCE_MANAGER"}) {
            xcb_delete_property(c_, root_, atom(name));
        }
        sync();
        xcb_disconnect(c_);
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    void set_windows(xcb_window_t on, const char* name, std::vector<xcb_window_t> windows) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, on, atom(name), XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(windows.size()), windows.data());
        sync();
    }
    // An unmapped window of our own, as a window manager's check window is.
    xcb_window_t make_window() {
        xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        sync();
        return w;
    }

    WindowQuery query() { return WindowQuery(Env::real().get("DISPLAY")); }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
};

std::optional<WindowInfo> find(const std::vector<WindowInfo>& windows, WindowId id) {
    for (const auto& w : windows) {
        if (w.id == id) return w;
    }
    return std::nullopt;
}

TEST_F(Display, AnotherProgramsWindowIsListedWithItsOwnerPlaceAndTitle) {
    FakeWindow fake({"100", "50", "640", "360", "Dota 2 — проба"});
    auto q = query();
    ASSERT_TRUE(q.available()) << q.unavailable_reason();
    EXPECT_EQ(q.unavailable_reason(), "");
    auto listed = find(q.list_windows(), fake.id());
    ASSERT_TRUE(listed) << "window " << fake.id() << " not among the top-level windows";
    EXPECT_EQ(listed->pid, fake.pid());
    EXPECT_EQ(listed->title, "Dota 2 — проба");
    EXPECT_EQ(listed->class_name, "FakeWindow");
    EXPECT_TRUE(listed->visible);
    EXPECT_FALSE(listed->minimised);
    EXPECT_EQ(listed->x, 100);
    EXPECT_EQ(listed->y, 50);
    EXPECT_EQ(listed->width, 640);
    EXPECT_EQ(listed->height, 360);
    EXPECT_EQ(q.window_pid(fake.id()), fake.pid());
    // Newer windows lie above older ones: topmost first.
    FakeWindow above({"0", "0", "10", "10", "above"});
    auto order = q.top_level_windows();
    auto at = [&](WindowId id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_LT(at(above.id()), at(fake.id()));
}

TEST_F(Display, TheServersOwnerWinsOverWhatTheWindowClaims) {
    FakeWindow fake({"0", "0", "200", "100", "claims another pid", "1"});
    auto q = query();
    if (std::getenv("QUELLIX_NO_XRES")) {
        // A server without X-Resource: the window's own claim is all there is.
        EXPECT_EQ(q.window_pid(fake.id()), 1u);
    } else {
        EXPECT_EQ(q.window_pid(fake.id()), fake.pid());
    }
}

TEST_F(Display, MinimisedIsWmStateIconicOrTheHiddenState) {
    FakeWindow fake({"10", "10", "300", "200", "minimise me"});
    auto q = query();
    fake.command("hidden");
    auto hidden = q.inspect(fake.id());
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->minimised);
    EXPECT_TRUE(hidden->visible);

    fake.command("restore");
    fake.command("iconify");
    auto iconic = q.inspect(fake.id());
    ASSERT_TRUE(iconic);
    EXPECT_TRUE(iconic->minimised);
    EXPECT_FALSE(iconic->visible);
    // Without a window manager an unmapped window is no top-level window of the desktop.
    EXPECT_FALSE(find(q.list_windows(), fake.id()));

    fake.command("restore");
    auto restored = q.inspect(fake.id());
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->minimised);
    EXPECT_TRUE(restored->visible);
    EXPECT_TRUE(find(q.list_windows(), fake.id()));
}

TEST_F(Display, AWindowThatIsGoneIsNone) {
    auto q = query();
    WindowId gone = 0;
    {
        FakeWindow fake({"0", "0", "50", "50", "short-lived"});
        gone = fake.id();
        ASSERT_TRUE(q.inspect(gone));
    }
    // The server drops a client's windows once it sees the connection closed.
    EXPECT_TRUE(test_support::eventually([&] { return !q.inspect(gone); }, std::chrono::seconds(5)));
    EXPECT_FALSE(q.window_pid(gone));
    EXPECT_FALSE(q.inspect(0));
}

TEST_F(Display, TheForegroundWindowIsTheFocusedTopLevelWindow) {
    FakeWindow fake({"0", "0", "100", "100", "focused"});
    auto q = query();
    fake.command("focus");
    EXPECT_EQ(q.foreground_window(), fake.id());
    // A focused child counts as its top-level window.
    fake.command("focus-child");
    EXPECT_EQ(q.foreground_window(), fake.id());
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_NONE, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
    sync();
    EXPECT_EQ(q.foreground_window(), std::nullopt);
}

TEST_F(Display, AWindowManagersListsAreUsedOnlyWhileItsCheckWindowAnswers) {
    FakeWindow lower({"0", "0", "100", "100", "lower"});
    FakeWindow upper({"0", "0", "100", "100", "upper"});
    lower.command("focus");
    xcb_window_t check = make_window();
    set_windows(check, "_NET_SUPPORTING_WM_CHECK", {check});
    set_windows(root_, "_NET_SUPPORTING_WM_CHECK", {check});
    // Bottom to top, as the manager publishes it: its order, not the server's (where `upper` is above),
    // and its active window, not the one with the input focus.
    set_windows(root_, "_NET_CLIENT_LIST_STACKING", {upper.id(), lower.id()});
    set_windows(root_, "_NET_ACTIVE_WINDOW", {upper.id()});
    auto q = query();
    EXPECT_EQ(q.top_level_windows(), (std::vector<WindowId>{lower.id(), upper.id()}));
    EXPECT_EQ(q.foreground_window(), upper.id());

    // A list left behind by a manager that is gone is not believed.
    xcb_destroy_window(c_, check);
    sync();
    EXPECT_EQ(q.top_level_windows(), (std::vector<WindowId>{upper.id(), lower.id()}));
    EXPECT_EQ(q.foreground_window(), lower.id());
}

TEST_F(Display, DpiComesFromTheResourceDatabase) {
    auto q = query();
    EXPECT_EQ(q.dpi(), 0u);
    std::string resources = "Xft.antialias:\t1\nXft.dpi:\t120\n";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(resources.size()), resources.data());
    sync();
    EXPECT_EQ(q.dpi(), 120u);
}

TEST_F(Display, TheCursorPositionIsInScreenCoordinates) {
    xcb_warp_pointer(c_, XCB_WINDOW_NONE, root_, 0, 0, 0, 0, 321, 123);
    sync();
    EXPECT_EQ(query().cursor_position(), (ScreenPoint{321, 123}));
}

// The Dota integration's window list: the owner of the largest visible window is the Dota process, even
// when a newer one without a window runs beside it.
TEST_F(Display, TheDotaWindowOwnerIsTheCurrentDotaProcess) {
    FakeWindow game({"0", "0", "800", "600", "Dota 2"});
    test_support::TempDir dir;
    fs::path newer = dir.path() / "dota2.exe";
    fs::copy_file("/bin/sleep", newer);
    SpawnOptions options;
    options.program = newer.string();
    options.args = {"60"};
    auto sleeper = spawn(options);
    ASSERT_TRUE(sleeper.ok()) << sleeper.error();
    ASSERT_TRUE(test_support::eventually([&] { return process_comm(sleeper->pid()).value_or("") == "dota2.exe"; }));

    MapEnv env;
    dota::DotaSystem system = dota::native_dota_system(env);
    auto windows = system.processes.top_level_windows();
    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.pid == game.pid(); });
    ASSERT_NE(it, windows.end());
    EXPECT_TRUE(it->visible);
    EXPECT_EQ(it->client_width, 800);
    EXPECT_EQ(it->client_height, 600);

    auto current = dota::current_dota_process(system.processes);
    ASSERT_TRUE(current.ok()) << current.error();
    ASSERT_TRUE(current.value());
    EXPECT_EQ(current.value()->pid, game.pid());
    (void)sleeper->kill();
    (void)sleeper->wait();
}

}  // namespace
}  // namespace quellix::platform
