// The search for the Dota window against a real X server and the real process table: the fake window
// program plays the game (its process is named dota2.exe), copies of it under other names play other
// programs. The tracker's clock is a fake one, so the once-a-second reading of the process table is
// stepped by the test.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "dota/system.h"
#include "overlay/tracking/window_tracker.h"
#include "support/clock.h"
#include "support/env.h"
#include "x_display.h"

namespace quellix::overlay::host {
namespace {

namespace fs = std::filesystem;
using test::FakeWindow;

class DotaWindowSearch : public test::Display {
protected:
    DotaWindowSearch() : system_(dota::native_dota_system(env_)), tracker_(windows_, system_.processes, clock_) {}

    // The search as the surface loop makes it, once the next reading of the process table is due.
    std::optional<DotaWindow> find_after_refresh() {
        clock_.advance(kDotaPidsRefreshInterval);
        settle();
        return find_dota_window(tracker_);
    }

    // A round trip on the tracker's connection: its reply comes after the events of every step before, so
    // the next search sees that a window came.
    void settle() { (void)windows_.dpi(); }

    // The fake window program under another name.
    std::string copy_named(const std::string& name) {
        fs::path copy = dir_.path() / name;
        fs::copy_file(QUELLIX_FAKE_WINDOW, copy);
        return copy.string();
    }

    test_support::TempDir dir_;
    MapEnv env_;
    dota::DotaSystem system_;
    platform::WindowQuery windows_{Env::real().get("DISPLAY")};
    FakeClock clock_;
    DotaWindowTracker tracker_;
};

TEST_F(DotaWindowSearch, TheGamesWindowIsFoundOnceTheProcessTableIsReadAgainAndFollowedAfterwards) {
    ASSERT_TRUE(windows_.available()) << windows_.unavailable_reason();
    EXPECT_EQ(find_dota_window(tracker_), std::nullopt);
    FakeWindow game;
    game.command("map 100 50 1600 900");
    // Away from the game: with the focus on nothing, the window under the pointer would be in front.
    game.command("pointer 1800 1000");
    // The process started after the last reading: not known until the next one.
    EXPECT_EQ(find_dota_window(tracker_), std::nullopt);
    clock_.advance(kDotaPidsRefreshInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(find_dota_window(tracker_), std::nullopt);
    clock_.advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(find_dota_window(tracker_), (DotaWindow{game.id(), 100, 50, 1600, 900, 96, false}));

    game.command("focus");
    EXPECT_EQ(find_dota_window(tracker_), (DotaWindow{game.id(), 100, 50, 1600, 900, 96, true}));
    game.command("move 300 200");
    game.command("resize 1280 720");
    EXPECT_EQ(find_dota_window(tracker_), (DotaWindow{game.id(), 300, 200, 1280, 720, 96, true}));

    for (const char* away : {"iconify", "hidden", "unmap"}) {
        game.command(away);
        EXPECT_EQ(find_dota_window(tracker_), std::nullopt) << away;
        game.command("restore");
        EXPECT_TRUE(find_dota_window(tracker_)) << "after " << away;
    }

    platform::WindowId first = game.id();
    game.command("destroy");
    EXPECT_EQ(find_dota_window(tracker_), std::nullopt);
    // Opened again: a new window, found at once.
    game.command("map 0 0 800 600");
    EXPECT_NE(game.id(), first);
    EXPECT_EQ(find_dota_window(tracker_)->window, game.id());
}

TEST_F(DotaWindowSearch, OnlyAProcessNamedDota2ExeInAnyCaseIsTheGame) {
    FakeWindow other({"0", "0", "1920", "1080", "Dota 2"}, copy_named("notdota.exe"));
    FakeWindow longer({"0", "0", "1920", "1080", "Dota 2"}, copy_named("dota2.exe.old"));
    other.command("focus");
    EXPECT_EQ(find_after_refresh(), std::nullopt);

    FakeWindow upper({"10", "20", "640", "480", "Dota 2"}, copy_named("DOTA2.EXE"));
    auto found = find_after_refresh();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->window, upper.id());
    // Another program has the foreground.
    EXPECT_FALSE(found->foreground);
}

TEST_F(DotaWindowSearch, TheDpiIsTheDesktopsXftDpi) {
    FakeWindow game({"0", "0", "800", "600", "Dota 2"});
    EXPECT_EQ(find_after_refresh()->dpi, 96u);
    ASSERT_EQ(std::system("echo 'Xft.dpi: 120' | xrdb -merge"), 0);
    EXPECT_EQ(find_dota_window(tracker_)->dpi, 120u);
    ASSERT_EQ(std::system("echo 'Xft.dpi: 72' | xrdb -merge"), 0);
    EXPECT_EQ(find_dota_window(tracker_)->dpi, 96u);
}

TEST_F(DotaWindowSearch, OfTwoEqualWindowsTheOneLowerInTheStackIsChosen) {
    FakeWindow older({"0", "0", "800", "600", "Dota 2"});
    FakeWindow newer({"0", "0", "800", "600", "Dota 2"});
    // Without a window manager the newer window lies above.
    EXPECT_EQ(find_after_refresh()->window, older.id());

    // A window manager's order wins over the server's, and so does its active window over the focus.
    pretend_window_manager({newer.id(), older.id()});
    set_windows(root_, "_NET_ACTIVE_WINDOW", {older.id()});
    DotaWindowTracker fresh(windows_, system_.processes, clock_);
    auto found = find_dota_window(fresh);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->window, newer.id());
    EXPECT_TRUE(found->foreground);
}

// The real process table with only the processes of `pids`, so that Dota processes of other tests on
// this machine do not count.
class OnlyProcesses final : public dota::DotaProcessSource {
public:
    explicit OnlyProcesses(const dota::DotaProcessSource& real) : real_(real) {}
    Result<std::vector<Entry>> processes() const override {
        ++listings;
        auto all = real_.processes();
        if (!all) return all;
        std::vector<Entry> kept;
        for (auto& entry : all.value()) {
            if (pids.count(entry.pid) != 0) kept.push_back(std::move(entry));
        }
        return kept;
    }
    Result<std::unique_ptr<Process>> open(std::uint32_t pid) const override { return real_.open(pid); }
    std::vector<dota::TopLevelWindow> top_level_windows() const override { return real_.top_level_windows(); }

    std::set<std::uint32_t> pids;
    mutable int listings = 0;

private:
    const dota::DotaProcessSource& real_;
};

// The cost of the search: without a Dota process no X request (but the one that selects the root's
// events, once) and no reading of the process table until a window appears; one round trip for a known
// window, with or without the pointer, the game in front or behind, with or without a window manager.
TEST_F(DotaWindowSearch, WithoutTheGameNoRequestAndAKnownWindowInOneRoundTrip) {
    ASSERT_TRUE(windows_.available()) << windows_.unavailable_reason();
    OnlyProcesses processes(system_.processes);
    DotaWindowTracker tracker(windows_, processes, clock_);
    FakeWindow game({"100", "50", "1600", "900", "Dota 2"});
    const std::uint64_t requests = windows_.requests();
    for (int pass = 0; pass < 3; ++pass) {
        clock_.advance(kDotaPidsRefreshInterval);
        EXPECT_EQ(find_dota_window(tracker), std::nullopt);
        EXPECT_EQ(find_dota_window(tracker), std::nullopt);
    }
    EXPECT_EQ(windows_.requests(), requests + 1) << "no Dota process: no X request but the first search's";
    EXPECT_EQ(processes.listings, 1) << "nothing changed on the desktop: the process table is not read again";

    // The game's process counts from now on; the editor's window that appears is the change that has the
    // table read again.
    processes.pids = {game.pid()};
    clock_.advance(kDotaPidsRefreshInterval);
    FakeWindow editor({"0", "0", "300", "200", "editor"}, copy_named("editor"));
    xcb_warp_pointer(c_, XCB_WINDOW_NONE, root_, 0, 0, 0, 0, 150, 60);
    sync();
    settle();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool cursor_wanted;
        bool foreground;
    };
    const std::vector<Case> cases = {
        {"in front", [&] { game.command("focus"); }, false, true},
        {"in front, the pointer wanted", [] {}, true, true},
        {"behind another program", [&] { editor.command("focus"); }, true, false},
        {"a window manager's active window",
         [&] {
             pretend_window_manager({editor.id(), game.id()});
             set_windows(root_, "_NET_ACTIVE_WINDOW", {game.id()});
         },
         true, true},
        {"behind the window manager's active window", [&] { set_windows(root_, "_NET_ACTIVE_WINDOW", {editor.id()}); },
         false, false},
    };
    EXPECT_TRUE(find_dota_window(tracker));
    for (const auto& c : cases) {
        c.arrange();
        tracker.cursor_wanted = c.cursor_wanted;
        // The first search after a change may need a second trip; from then on one does.
        EXPECT_TRUE(find_dota_window(tracker)) << c.name;
        for (int pass = 0; pass < 2; ++pass) {
            const std::uint64_t trips = windows_.round_trips();
            auto found = find_dota_window(tracker);
            EXPECT_EQ(windows_.round_trips() - trips, 1u) << c.name;
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(*found, (DotaWindow{game.id(), 100, 50, 1600, 900, 96, c.foreground})) << c.name;
            EXPECT_EQ(tracker.cursor, c.cursor_wanted ? std::optional<platform::ScreenPoint>({150, 60}) : std::nullopt)
                << c.name;
        }
    }
}

}  // namespace
}  // namespace quellix::overlay::host
