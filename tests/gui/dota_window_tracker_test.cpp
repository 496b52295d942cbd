// The search for the Dota window against a real X server and the real process table: the fake window
// program plays the game (its process is named dota2.exe), copies of it under other names play other
// programs. The tracker's clock is a fake one, so the once-a-second reading of the process table is
// stepped by the test.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "dota/system.h"
#include "overlay/host/window_tracker.h"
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
        return find_dota_window(tracker_);
    }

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
    // The process started after the last reading: not known until the next one.
    EXPECT_EQ(find_dota_window(tracker_), std::nullopt);
    clock_.advance(kDotaPidsRefreshInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(find_dota_window(tracker_), std::nullopt);
    clock_.advance(std::chrono::milliseconds(1));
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
    EXPECT_EQ(find_dota_window(tracker_)->hwnd, game.id());
}

TEST_F(DotaWindowSearch, OnlyAProcessNamedDota2ExeInAnyCaseIsTheGame) {
    FakeWindow other({"0", "0", "1920", "1080", "Dota 2"}, copy_named("notdota.exe"));
    FakeWindow longer({"0", "0", "1920", "1080", "Dota 2"}, copy_named("dota2.exe.old"));
    other.command("focus");
    EXPECT_EQ(find_after_refresh(), std::nullopt);

    FakeWindow upper({"10", "20", "640", "480", "Dota 2"}, copy_named("DOTA2.EXE"));
    auto found = find_after_refresh();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->hwnd, upper.id());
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
    EXPECT_EQ(find_after_refresh()->hwnd, older.id());

    // A window manager's order wins over the server's, and so does its active window over the focus.
    pretend_window_manager({newer.id(), older.id()});
    set_windows(root_, "_NET_ACTIVE_WINDOW", {older.id()});
    DotaWindowTracker fresh(windows_, system_.processes, clock_);
    auto found = find_dota_window(fresh);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->hwnd, newer.id());
    EXPECT_TRUE(found->foreground);
}

}  // namespace
}  // namespace quellix::overlay::host
