// The window queries against a real X server (Xvfb, no window manager) and a separate program that owns
// the window, so its owner is another process, as the game's would be.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../eventually.h"
#include "../temp_dir.h"
#include "dota/process_identity.h"
#include "dota/system.h"
#include "platform/process.h"
#include "platform/window_query.h"
#include "support/env.h"
#include "x_display.h"

namespace quellix::platform {
namespace {

namespace fs = std::filesystem;
using test::Display;
using test::FakeWindow;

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
    // Without the names, the rest is the same.
    auto plain = q.inspect(fake.id(), WindowNames::skip);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->title, "");
    EXPECT_EQ(plain->class_name, "");
    EXPECT_EQ(std::tie(plain->pid, plain->visible, plain->x, plain->y, plain->width, plain->height),
              std::tie(listed->pid, listed->visible, listed->x, listed->y, listed->width, listed->height));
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

    FakeWindow shown_one({"0", "0", "50", "50", "shown"});
    EXPECT_EQ(q.shown({fake.id(), shown_one.id(), 0}), (std::vector<bool>{false, true, false}));

    fake.command("restore");
    auto restored = q.inspect(fake.id());
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->minimised);
    EXPECT_TRUE(restored->visible);
    EXPECT_TRUE(find(q.list_windows(), fake.id()));
    EXPECT_EQ(q.shown({fake.id(), shown_one.id()}), (std::vector<bool>{true, true}));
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
    // With the focus on nothing, on the root or following the pointer, keys go to the window under the
    // pointer: that one is in front, and nothing when the pointer is over the bare root.
    FakeWindow other({"200", "0", "100", "100", "other"});
    for (xcb_window_t focus : {xcb_window_t{XCB_INPUT_FOCUS_POINTER_ROOT}, xcb_window_t{XCB_WINDOW_NONE}, root_}) {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_NONE, focus, XCB_CURRENT_TIME);
        xcb_warp_pointer(c_, XCB_WINDOW_NONE, root_, 0, 0, 0, 0, 50, 50);
        sync();
        EXPECT_EQ(q.foreground_window(), fake.id()) << "focus " << focus;
        xcb_warp_pointer(c_, XCB_WINDOW_NONE, root_, 0, 0, 0, 0, 250, 50);
        sync();
        EXPECT_EQ(q.foreground_window(), other.id()) << "focus " << focus;
        xcb_warp_pointer(c_, XCB_WINDOW_NONE, root_, 0, 0, 0, 0, 900, 900);
        sync();
        EXPECT_EQ(q.foreground_window(), std::nullopt) << "focus " << focus;
    }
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

// A look answers what the single questions answer, and once it has seen the desktop, a look at a desktop
// that did not change costs one round trip, whatever the way to the foreground window. The cases run on
// one connection one after the other, so each first look starts from the previous case's guesses.
TEST_F(Display, ALookAnswersAsTheSingleQuestionsInOneRoundTrip) {
    FakeWindow game({"100", "50", "400", "300", "game"});
    FakeWindow other({"0", "0", "100", "100", "other"});
    std::string resources = "Xft.dpi:\t144\n";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(resources.size()), resources.data());
    xcb_warp_pointer(c_, XCB_WINDOW_NONE, root_, 0, 0, 0, 0, 321, 123);
    sync();
    auto q = query();
    const std::optional<ScreenPoint> pointer = ScreenPoint{321, 123};
    const std::optional<std::uint32_t> game_pid = game.pid(), other_pid = other.pid();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<WindowId> foreground;
        std::optional<std::uint32_t> foreground_pid;
    };
    const std::vector<Case> cases = {
        {"the game focused", [&] { game.command("focus"); }, game.id(), game_pid},
        {"a child of the game focused", [&] { game.command("focus-child"); }, game.id(), game_pid},
        {"another program focused", [&] { other.command("focus"); }, other.id(), other_pid},
        {"the focus following the pointer, which rests on the game",
         [&] {
             xcb_set_input_focus(c_, XCB_INPUT_FOCUS_NONE, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
             sync();
         },
         game.id(), game_pid},
        {"a window manager's active window",
         [&] {
             pretend_window_manager({game.id(), other.id()});
             set_windows(root_, "_NET_ACTIVE_WINDOW", {other.id()});
         },
         other.id(), other_pid},
        {"the window manager's active window changed", [&] { set_windows(root_, "_NET_ACTIVE_WINDOW", {game.id()}); },
         game.id(), game_pid},
        {"the window manager gone, the focus on the game again",
         [&] {
             set_windows(root_, "_NET_SUPPORTING_WM_CHECK", {});
             game.command("focus");
         },
         game.id(), game_pid},
    };
    for (const auto& c : cases) {
        c.arrange();
        const WindowLook first = q.look(game.id(), true);
        const std::uint64_t trips = q.round_trips();
        const WindowLook again = q.look(game.id(), true);
        EXPECT_EQ(q.round_trips() - trips, 1u) << c.name;
        EXPECT_EQ(again, first) << c.name;
        EXPECT_EQ(again, q.WindowSystem::look(game.id(), true)) << c.name;
        EXPECT_EQ(again.window, q.inspect(game.id(), WindowNames::skip)) << c.name;
        EXPECT_EQ(again.foreground, c.foreground) << c.name;
        EXPECT_EQ(again.foreground_pid, c.foreground_pid) << c.name;
        EXPECT_EQ(again.dpi, 144u) << c.name;
        EXPECT_EQ(again.cursor, pointer) << c.name;
    }

    // Without the pointer, and for a window that is gone: still one round trip, the rest answered.
    const std::uint64_t trips = q.round_trips();
    const WindowLook plain = q.look(game.id(), false);
    EXPECT_EQ(q.round_trips() - trips, 1u);
    EXPECT_EQ(plain.cursor, std::nullopt);
    ASSERT_TRUE(plain.window);
    EXPECT_EQ(plain.window->x, 100);
    EXPECT_EQ(plain.window->pid, game_pid);
    const WindowId gone = game.id();
    game.command("destroy");
    const WindowLook after = q.look(gone, false);
    EXPECT_EQ(after.window, std::nullopt);
    EXPECT_EQ(after.dpi, 144u);
}

// The change question follows the root window's events: a top-level window made, mapped, unmapped or
// destroyed, or a window manager's client list, turns it true once; moves, the focus, messages to the
// window manager and other root properties do not.
TEST_F(Display, TheTopLevelWindowsChangeWhenAWindowComesOrGoesAndOnlyThen) {
    auto q = query();
    ASSERT_TRUE(q.available()) << q.unavailable_reason();
    EXPECT_TRUE(q.take_top_level_change()) << "the first question cannot know";
    // The server sends an event before the reply to any later request, so after one reply every event of
    // the steps before is in.
    auto changed = [&] {
        (void)q.dpi();
        return q.take_top_level_change();
    };
    EXPECT_FALSE(changed()) << "nothing happened";
    const std::uint64_t requests = q.requests();
    EXPECT_FALSE(q.take_top_level_change());
    EXPECT_EQ(q.requests(), requests) << "asking sends nothing";

    FakeWindow fake({"10", "10", "200", "100", "game"});
    xcb_window_t check = make_window();
    auto set_text = [&](xcb_atom_t name, const std::string& text) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, name, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(text.size()), text.data());
        sync();
    };
    struct Case {
        const char* name;
        std::function<void()> act;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"a window made and mapped", [] {}, true},
        {"moved", [&] { fake.command("move 30 40"); }, false},
        {"resized", [&] { fake.command("resize 300 200"); }, false},
        {"focused, asking a window manager to activate it", [&] { fake.command("focus"); }, false},
        {"marked hidden, still mapped", [&] { fake.command("hidden"); }, false},
        {"minimised", [&] { fake.command("iconify"); }, true},
        {"restored", [&] { fake.command("restore"); }, true},
        {"unmapped", [&] { fake.command("unmap"); }, true},
        {"mapped", [&] { fake.command("map"); }, true},
        {"the resources", [&] { set_text(XCB_ATOM_RESOURCE_MANAGER, "Xft.dpi:\t96\n"); }, false},
        {"the active window", [&] { set_windows(root_, "_NET_ACTIVE_WINDOW", {fake.id()}); }, false},
        {"a window manager's client list", [&] { set_windows(root_, "_NET_CLIENT_LIST", {fake.id()}); }, true},
        {"its stacking list", [&] { set_windows(root_, "_NET_CLIENT_LIST_STACKING", {fake.id()}); }, true},
        {"a window manager's check window", [&] { set_windows(check, "_NET_SUPPORTING_WM_CHECK", {check}); }, false},
        {"destroyed", [&] { fake.command("destroy"); }, true},
    };
    for (const auto& c : cases) {
        c.act();
        EXPECT_EQ(changed(), c.changed) << c.name;
        EXPECT_FALSE(changed()) << c.name << ": told once";
    }
}

// A reparenting window manager that publishes no client lists (twm: ICCCM only) puts each program's window
// into a frame of its own: the program's window is still the one listed, and the one with the focus.
TEST_F(Display, UnderAFramingWindowManagerWithoutClientListsTheClientWindowsCount) {
    FakeWindow game({"100", "50", "640", "360", "Dota 2"});
    test_support::TempDir dir;
    // Windows keep where they asked to be (twm would otherwise wait for the user to place each new one), and
    // the fonts are the one that every X server has.
    const fs::path rc = dir.path() / "twmrc";
    { std::ofstream(rc) << "RandomPlacement\nUsePPosition \"on\"\n"; }
    SpawnOptions options;
    options.program = "/usr/bin/twm";
    options.args = {"-f", rc.string()};
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
        if (auto value = Env::real().get(name)) options.environment[name] = *value;
    }
    options.environment["HOME"] = dir.path().string();
    options.stdout_mode = Stdio::null;
    options.stderr_mode = Stdio::null;
    auto twm = spawn(options);
    ASSERT_TRUE(twm.ok()) << "twm: " << twm.error() << " (scripts/setup installs it)";
    auto parent_of = [&](xcb_window_t window) -> xcb_window_t {
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr);
        xcb_window_t parent = tree != nullptr ? tree->parent : xcb_window_t{XCB_WINDOW_NONE};
        std::free(tree);
        return parent;
    };
    ASSERT_TRUE(test_support::eventually([&] { return parent_of(game.id()) != root_; }))
        << "twm did not frame the window";
    // A window mapped while the manager runs is framed as it maps.
    FakeWindow later({"300", "200", "200", "100", "later"});
    ASSERT_TRUE(test_support::eventually([&] { return parent_of(later.id()) != root_; }));

    auto q = query();
    auto windows = q.top_level_windows();
    for (WindowId id : {game.id(), later.id()}) {
        EXPECT_NE(std::find(windows.begin(), windows.end(), id), windows.end()) << "window " << id << " not listed";
        EXPECT_EQ(std::find(windows.begin(), windows.end(), parent_of(id)), windows.end()) << "its frame is listed";
    }
    auto listed = find(q.list_windows(), game.id());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->pid, game.pid());
    EXPECT_TRUE(listed->visible);
    EXPECT_EQ(listed->width, 640);
    EXPECT_EQ(listed->height, 360);
    // The client area's corner on the screen, inside the frame's border and title.
    auto* corner = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, game.id(), root_, 0, 0), nullptr);
    ASSERT_NE(corner, nullptr);
    EXPECT_EQ(listed->x, corner->dst_x);
    EXPECT_EQ(listed->y, corner->dst_y);
    std::free(corner);

    game.command("focus");
    EXPECT_EQ(q.foreground_window(), game.id());
    // A focused child counts as the client window, not as the frame around it.
    game.command("focus-child");
    EXPECT_EQ(q.foreground_window(), game.id());
    const WindowLook look = q.look(game.id(), false);
    EXPECT_EQ(look.foreground, game.id());
    EXPECT_EQ(look.foreground_pid, game.pid());
    later.command("focus");
    EXPECT_EQ(q.look(game.id(), false).foreground_pid, later.pid());
    // twm hands the focus to the pointer (PointerRoot) when it leaves a frame: the client window in the
    // frame under the pointer is in front, and a look at a desktop that stays so costs one round trip.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_NONE, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
    xcb_warp_pointer(c_, XCB_WINDOW_NONE, game.id(), 0, 0, 0, 0, 320, 180);
    sync();
    EXPECT_EQ(q.look(game.id(), false).foreground, game.id());
    const std::uint64_t trips = q.round_trips();
    const WindowLook resting = q.look(game.id(), true);
    EXPECT_EQ(q.round_trips() - trips, 1u);
    EXPECT_EQ(resting.foreground, game.id());
    EXPECT_EQ(resting.foreground_pid, game.pid());
    xcb_warp_pointer(c_, XCB_WINDOW_NONE, later.id(), 0, 0, 0, 0, 100, 50);
    sync();
    EXPECT_EQ(q.look(game.id(), false).foreground, later.id());

    (void)twm->kill();
    (void)twm->wait();
    // The manager's frames are gone once the server gives its clients back to the root, before the next test.
    EXPECT_TRUE(test_support::eventually([&] { return parent_of(game.id()) == root_; }));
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

    // Asked again and again on one kept connection: every call sees the desktop as it is then.
    auto game_size = [&]() -> std::pair<std::int64_t, std::int64_t> {
        for (const auto& w : system.processes.top_level_windows()) {
            if (w.pid == game.pid() && w.visible) return {w.client_width, w.client_height};
        }
        return {0, 0};
    };
    game.command("resize 640 480");
    EXPECT_TRUE(test_support::eventually([&] {
        return game_size() == std::pair<std::int64_t, std::int64_t>{640, 480};
    }));
    game.command("unmap");
    EXPECT_TRUE(test_support::eventually([&] { return game_size() == std::pair<std::int64_t, std::int64_t>{0, 0}; }));
    (void)sleeper->kill();
    (void)sleeper->wait();
}

// A hidden child of the root is asked once: the root's events tell of any map after that. A shown window,
// one below another window and any window before the events are selected are asked every time.
TEST_F(Display, AWindowFoundHiddenIsAskedAgainOnlyAfterAnEventAboutIt) {
    FakeWindow fake({"10", "10", "200", "100", "overlay"});
    fake.command("unmap");
    auto q = query();
    ASSERT_TRUE(q.available()) << q.unavailable_reason();
    auto trips_of = [&](const std::vector<WindowId>& windows, std::vector<bool> expected) {
        const std::uint64_t trips = q.round_trips();
        EXPECT_EQ(q.shown(windows), expected);
        return q.round_trips() - trips;
    };
    EXPECT_EQ(trips_of({fake.id()}, {false}), 1u);
    EXPECT_EQ(trips_of({fake.id()}, {false}), 1u) << "the root's events are not selected yet";

    (void)q.take_top_level_change();
    EXPECT_EQ(trips_of({fake.id()}, {false}), 1u);
    EXPECT_EQ(trips_of({fake.id()}, {false}), 0u);
    fake.command("map");
    (void)q.dpi();  // every event before this reply is in
    EXPECT_EQ(trips_of({fake.id()}, {true}), 1u);
    EXPECT_EQ(trips_of({fake.id()}, {true}), 1u) << "a shown window is always asked";
    fake.command("unmap");
    (void)q.dpi();  // an unmap taken after the answer would only cost one more question
    EXPECT_EQ(trips_of({fake.id()}, {false}), 1u);
    EXPECT_EQ(trips_of({fake.id()}, {false}), 0u);

    // Moved under another window: the root hears of the move, and of nothing below it.
    xcb_window_t parent = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, parent, root_, 0, 0, 300, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_reparent_window(c_, fake.id(), parent, 0, 0);
    sync();
    (void)q.dpi();
    EXPECT_EQ(trips_of({fake.id()}, {false}), 1u);
    EXPECT_EQ(trips_of({fake.id()}, {false}), 1u);
    xcb_reparent_window(c_, fake.id(), root_, 0, 0);
    sync();
    (void)q.dpi();
    EXPECT_EQ(trips_of({fake.id()}, {false}), 1u);

    // Known hidden, then gone: asked again, and all windows asked in one round trip.
    FakeWindow other({"10", "10", "50", "50", "other"});
    const WindowId gone = fake.id();
    fake.command("destroy");
    (void)q.dpi();
    EXPECT_EQ(trips_of({gone, other.id()}, {false, true}), 1u);
}

// Any event for the query's connection shows on its news descriptor; the pending question takes what came
// and tells only of changes of the top-level windows, which it leaves for `take_top_level_change`.
TEST_F(Display, NewsShowsOnTheDescriptorAndOnlyTopLevelChangesArePending) {
    auto q = query();
    ASSERT_TRUE(q.available()) << q.unavailable_reason();
    EXPECT_EQ(q.news_fd(), -1) << "no events selected yet";
    EXPECT_TRUE(q.top_level_change_pending());
    (void)q.take_top_level_change();
    const int fd = q.news_fd();
    ASSERT_GE(fd, 0);
    auto readable = [&](int timeout_ms) {
        pollfd news{fd, POLLIN, 0};
        return ::poll(&news, 1, timeout_ms) == 1;
    };
    EXPECT_FALSE(q.top_level_change_pending());
    EXPECT_FALSE(readable(0));

    FakeWindow fake({"10", "10", "200", "100", "game"});
    EXPECT_TRUE(readable(10'000)) << "a window made and mapped";
    EXPECT_TRUE(q.top_level_change_pending());
    EXPECT_TRUE(q.top_level_change_pending()) << "left for the change question";
    (void)q.dpi();  // every event of the map is in
    EXPECT_TRUE(q.take_top_level_change());
    EXPECT_FALSE(q.top_level_change_pending());
    EXPECT_FALSE(readable(0)) << "what came was taken";

    set_windows(root_, "_NET_ACTIVE_WINDOW", {fake.id()});
    EXPECT_TRUE(readable(10'000)) << "any news shows";
    EXPECT_FALSE(q.top_level_change_pending()) << "only a change of the top-level windows is pending";
    EXPECT_FALSE(readable(0));
}

}  // namespace
}  // namespace quellix::platform
