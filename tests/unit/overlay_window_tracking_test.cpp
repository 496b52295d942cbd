/*
 * Checks the placement helpers with tables of worked values, then drives the window tracker
 * against a fake desktop, a scripted process list and a hand-moved clock. The tracker's search
 * takes the process ids counted as Dota, looks at its cached window or enumerates for the largest
 * candidate, and answers with geometry, DPI and foreground state. That cache, the last process
 * reading and the pending window news outlive a call, so in the tracker tests the order of
 * searches, clock steps and desktop changes is part of what is tested. Counters on the fakes show
 * which reads a search avoided.
 */
#include <gtest/gtest.h>

#include <limits>

#include "../dota_test_support.h"
#include "../fake_window_system.h"
#include "overlay/tracking/placement.h"
#include "overlay/tracking/window_tracker.h"
#include "platform/process.h"
#include "support/clock.h"

namespace quellix::overlay::host {
namespace {

using dota::test::FakeProcess;
using dota::test::FakeProcessSource;
using dota::test::ProcessState;
using platform::ScreenPoint;
using test_support::FakeWindowSystem;

TEST(OverlayExStyle, ContentLetsTheMouseThroughAndControlsNeverDo) {
    struct Case {
        std::uint64_t old;
        bool click_through;
        std::uint64_t expected;
    };
    // The two flag values differ in one bit, 0x20: click-through sets it and the controls window
    // clears it even if it was set before. The remaining bits of 0x8080080 are added in both
    // cases. So 0x40120 without click-through loses 0x20, keeps 0x40000 and 0x100, and becomes
    // 0x80C0180.
    const Case cases[] = {
        {0, true, 0x80800A0},
        {0, false, 0x8080080},
        // Other bits stay; the controls window loses only the transparency.
        {0x100, true, 0x80801A0},
        {0x80800A0, false, 0x8080080},
        {0x20 | 0x40000 | 0x100, false, 0x80C0180},
        {0xFFFF'FFFF'FFFF'FFFF, false, 0xFFFF'FFFF'FFFF'FFDF},
        {0xFFFF'FFFF'FFFF'FFDF, true, 0xFFFF'FFFF'FFFF'FFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overlay_ex_style(c.old, c.click_through), c.expected) << std::hex << c.old << " " << c.click_through;
        // A second preparation changes nothing.
        EXPECT_EQ(overlay_ex_style(c.expected, c.click_through), c.expected);
    }
    EXPECT_EQ(kOverlayExStyle, 0x80800A0u);
}

TEST(ControlsRect, SitsInTheTopRightCornerScaledByTheDpi) {
    // The client area starts away from the origin, so a result that forgot to add its position
    // would fail. Its right edge is 100 + 1600 = 1700, from which the scaled margin and width are
    // taken; the top is 50 plus the scaled margin.
    const ScreenRect client{100, 50, 1600, 900};
    struct Case {
        std::uint32_t dpi;
        ScreenRect expected;
    };
    // At 120 DPI the factor is 1.25: margin 24 becomes 30, width 40 becomes 50 and height 76
    // becomes 95. That gives x = 1700 - 30 - 50 = 1620 and y = 50 + 30 = 80.
    const Case cases[] = {
        {96, {100 + 1600 - (24 + 40), 50 + 24, 40, 76}},
        {120, {1620, 80, 50, 95}},
        {144, {100 + 1600 - (36 + 60), 50 + 36, 60, 114}},
        {192, {100 + 1600 - (48 + 80), 50 + 48, 80, 152}},
        // No DPI, or less than 96, counts as 96.
        {0, {1636, 74, 40, 76}},
        {72, {1636, 74, 40, 76}},
        // Rounded half up: 40 * 108 / 96 = 45, 76 * 108 / 96 = 85.5, 24 * 108 / 96 = 27.
        {108, {100 + 1600 - (27 + 45), 50 + 27, 45, 86}},
    };
    for (const auto& c : cases) EXPECT_EQ(controls_rect(client, c.dpi), c.expected) << c.dpi;
}

TEST(AdviceHover, TheLeftAndTopEdgesBelongToTheStackTheOthersDoNot) {
    const ScreenPoint origin{100, 100};
    struct Case {
        ScreenPoint cursor;
        bool hovered;
    };
    // The stack starts at 100 + 10 = 110 across and 100 + 20 = 120 down, and measures 100 by 50.
    // It therefore covers x from 110 to 209 and y from 120 to 169; 210 and 170 are the first
    // positions outside.
    const Case cases[] = {
        {{110, 120}, true}, {{210, 120}, false}, {{110, 170}, false},
        {{209, 169}, true}, {{109, 120}, false}, {{110, 119}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cursor_over_advice(origin, 10, 20, 100, 50, c.cursor), c.hovered) << c.cursor.x << "," << c.cursor.y;
    }
    // Sums stop at the ends of the range instead of wrapping round.
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    // The right edge, max - 5 + 100, is held at max. As that edge is exclusive, max - 1 is still
    // inside but max itself is not. A wrapped sum would be negative and would make even this point
    // miss.
    EXPECT_TRUE(cursor_over_advice({max - 5, 0}, 0, 0, 100, 10, {max - 1, 5}));
    EXPECT_FALSE(cursor_over_advice({max - 5, 0}, 0, 0, 100, 10, {max, 5}));
    EXPECT_FALSE(cursor_over_advice({max - 5, 0}, 0, 0, 100, 10, {std::numeric_limits<std::int32_t>::min(), 5}));
}

TEST(BestDotaWindow, TheLargestAreaWinsAndOfEqualOnesTheLaterEnumerated) {
    // Only the id and the size vary; position, DPI and foreground are fixed, since the choice is
    // to rest on area and order alone.
    auto w = [](platform::WindowId id, std::int32_t width, std::int32_t height) {
        return DotaWindow{id, 0, 0, width, height, 96, false};
    };
    // An empty list yields a null pointer, so callers have to test the result before reading
    // through it.
    EXPECT_EQ(best_dota_window({}), nullptr);
    struct Case {
        std::vector<DotaWindow> candidates;
        platform::WindowId best;
    };
    // The tie in the fifth case is between different shapes: 1600 x 900 and 900 x 1600 are both
    // 1,440,000, so the later one wins. In the last case 65536 x 65536 is exactly 2^32, which 32
    // bits would cut to 0, letting the smaller window win.
    const Case cases[] = {
        {{w(1, 800, 600)}, 1},
        {{w(1, 1920, 1080), w(2, 1280, 720)}, 1},
        {{w(1, 1280, 720), w(2, 1920, 1080)}, 2},
        {{w(1, 1600, 900), w(2, 1600, 900)}, 2},
        {{w(1, 1600, 900), w(2, 900, 1600), w(3, 100, 100)}, 2},
        // Areas beyond 32 bits compare as 64-bit products.
        {{w(1, 65536, 65536), w(2, 65535, 65535)}, 1},
    };
    for (const auto& c : cases) {
        const DotaWindow* best = best_dota_window(c.candidates);
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(best->window, c.best);
    }
}

constexpr std::uint32_t kDotaPid = 4242;
constexpr std::uint32_t kOtherDotaPid = 4343;
constexpr std::uint32_t kForeignPid = 777;

// Two processes count as Dota, one of them with its name in capitals. The editor is listed too, so
// its windows are turned down for what the process is, not because its id is missing from the
// table.
ProcessState dota_running() {
    return ProcessState::of({FakeProcess(kDotaPid, 1, "/games/dota2.exe"),
                             FakeProcess(kOtherDotaPid, 2, "/games/DOTA2.EXE", "DOTA2.EXE"),
                             FakeProcess(kForeignPid, 3, "/usr/bin/editor", "editor")});
}

// Puts a tracker on top of fakes that the tests go on changing between searches. The script holds
// the process table's successive readings, one state for each; by default there is a single
// reading with Dota running. The tracker is declared last because members are built in declaration
// order and it is handed the other three.
struct Rig {
    explicit Rig(std::vector<ProcessState> script = {dota_running()}) : processes(std::move(script)) {}
    std::optional<DotaWindow> find() { return find_dota_window(tracker); }

    FakeWindowSystem desktop;
    FakeProcessSource processes;
    FakeClock clock;
    DotaWindowTracker tracker{desktop, processes, clock};
};

TEST(DotaWindowTracker, WithoutADotaProcessNoWindowIsLookedAtAndTheCacheIsForgotten) {
    for (const auto& state : {ProcessState::none(), ProcessState::failing("the process table is gone")}) {
        Rig rig({state});
        // The window carries Dota's id and is cached beforehand, so only the process reading can
        // rule it out. Both an empty table and a failed reading must end the search before the
        // desktop is asked anything.
        rig.desktop.add(FakeWindowSystem::window(10, kDotaPid));
        rig.tracker.cached_window = 10;
        EXPECT_EQ(rig.find(), std::nullopt);
        EXPECT_EQ(rig.tracker.cached_window, std::nullopt);
        EXPECT_EQ(rig.desktop.enumerations, 0);
        EXPECT_EQ(rig.desktop.inspections, 0);
    }
}

TEST(DotaWindowTracker, OnlyAShownUnminimisedDotaWindowWithAClientAreaIsACandidate) {
    // Starts from a window that qualifies and changes one property, so each rejected case has a
    // single cause.
    auto with = [](auto change) {
        auto info = FakeWindowSystem::window(10, kDotaPid);
        change(info);
        return info;
    };
    struct Case {
        const char* what;
        platform::WindowInfo window;
        bool found;
    };
    const Case cases[] = {
        {"shown", with([](auto&) {}), true},
        {"DOTA2.EXE owns it", with([](auto& w) { w.pid = kOtherDotaPid; }), true},
        {"not shown", with([](auto& w) { w.visible = false; }), false},
        {"minimised", with([](auto& w) { w.minimised = true; }), false},
        {"another program's", with([](auto& w) { w.pid = kForeignPid; }), false},
        {"no owner known", with([](auto& w) { w.pid = std::nullopt; }), false},
        {"owner 0", with([](auto& w) { w.pid = 0; }), false},
        {"no width", with([](auto& w) { w.width = 0; }), false},
        {"no height", with([](auto& w) { w.height = 0; }), false},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case keeps a cached window or an earlier process reading from
        // leaking into the next one.
        Rig rig;
        rig.desktop.add(c.window);
        auto found = rig.find();
        EXPECT_EQ(found.has_value(), c.found) << c.what;
        // The cache must follow the outcome: a rejected window is not remembered either.
        EXPECT_EQ(rig.tracker.cached_window.has_value(), c.found) << c.what;
    }
}

TEST(DotaWindowTracker, AnswersTheClientAreaTheDpiAndWhetherADotaProcessHasTheForeground) {
    Rig rig;
    // The editor's window is the largest of the three, so ownership has to be checked before area.
    // Of the two Dota windows, 1600 x 900 beats 10 x 10.
    rig.desktop.add(FakeWindowSystem::window(5, kForeignPid, 3000, 2000))
        .add(FakeWindowSystem::window(10, kDotaPid, 1600, 900, 100, 50))
        .add(FakeWindowSystem::window(11, kOtherDotaPid, 10, 10));
    rig.desktop.foreground = 5;
    EXPECT_EQ(rig.find(), (DotaWindow{10, 100, 50, 1600, 900, 96, false}));

    rig.desktop.desktop_dpi = 120;
    rig.desktop.foreground = 10;
    // Taken after the first search, which had to read owners while enumerating. The next search
    // begins from the cached window, so the count should stay where it is.
    const int pid_reads = rig.desktop.pid_reads;
    EXPECT_EQ(rig.find(), (DotaWindow{10, 100, 50, 1600, 900, 120, true}));
    EXPECT_EQ(rig.desktop.pid_reads, pid_reads) << "the game's own window in front: its owner is known already";
    // Any Dota process in the foreground counts, not only the owner of this window.
    rig.desktop.foreground = 11;
    EXPECT_TRUE(rig.find()->foreground);
    rig.desktop.foreground = std::nullopt;
    EXPECT_FALSE(rig.find()->foreground);
    // The overlay's own windows over the game (in front where the focus follows the pointer) leave Dota in
    // front.
    rig.desktop.add(FakeWindowSystem::window(12, static_cast<std::uint32_t>(platform::current_process_id()), 40, 76));
    // This window belongs to the test's own process, which is not among the listed Dota processes.
    // It counts as foreground by a separate rule, without which a click on the overlay's controls
    // would make the game seem to have left the front.
    rig.desktop.foreground = 12;
    EXPECT_TRUE(rig.find()->foreground);
}

TEST(DotaWindowTracker, ThePointerIsReadWithTheWindowOnlyWhenWantedAndKeptOnlyWhenOneIsFound) {
    Rig rig;
    rig.desktop.add(FakeWindowSystem::window(10, kDotaPid));
    rig.desktop.cursor = platform::ScreenPoint{7, 8};
    ASSERT_TRUE(rig.find());
    EXPECT_EQ(rig.desktop.cursor_reads, 0);
    EXPECT_EQ(rig.tracker.cursor, std::nullopt);

    rig.tracker.cursor_wanted = true;
    ASSERT_TRUE(rig.find());
    EXPECT_EQ(rig.tracker.cursor, (platform::ScreenPoint{7, 8}));
    rig.desktop.cursor = std::nullopt;
    ASSERT_TRUE(rig.find());
    EXPECT_EQ(rig.tracker.cursor, std::nullopt) << "a pointer that cannot be read";
    // Puts a position back into the tracker first, so that the next search has something to clear
    // when the window is hidden.
    rig.desktop.cursor = platform::ScreenPoint{7, 8};
    ASSERT_TRUE(rig.find());
    rig.desktop.at(10).visible = false;
    EXPECT_EQ(rig.find(), std::nullopt);
    EXPECT_EQ(rig.tracker.cursor, std::nullopt) << "no window, no pointer";
    rig.desktop.at(10).visible = true;
    ASSERT_TRUE(rig.find());
    // The desktop still has a readable pointer here. Once it is no longer wanted, the search has
    // to drop the stored position and also leave this count unchanged.
    const int reads = rig.desktop.cursor_reads;
    rig.tracker.cursor_wanted = false;
    ASSERT_TRUE(rig.find());
    EXPECT_EQ(rig.tracker.cursor, std::nullopt) << "an earlier answer is not kept";
    EXPECT_EQ(rig.desktop.cursor_reads, reads);
}

TEST(DotaWindowTracker, AKnownWindowIsLookedAtAgainWithoutEnumeratingAndAClosedOneIsReplacedInTheSameCall) {
    Rig rig;
    rig.desktop.add(FakeWindowSystem::window(10, kDotaPid));
    ASSERT_EQ(rig.find()->window, 10u);
    EXPECT_EQ(rig.desktop.enumerations, 1);
    // Moving the window shows that only its identity is cached: the new position comes back
    // although the enumeration count stays at 1.
    rig.desktop.at(10).x = 300;
    EXPECT_EQ(rig.find()->x, 300);
    EXPECT_EQ(rig.desktop.enumerations, 1);

    // The cached window fails its look, and the same call falls back to enumeration, which raises
    // the count to 2 and finds the replacement without an empty answer in between.
    rig.desktop.remove(10);
    rig.desktop.add(FakeWindowSystem::window(20, kDotaPid));
    EXPECT_EQ(rig.find()->window, 20u);
    EXPECT_EQ(rig.desktop.enumerations, 2);
    EXPECT_EQ(rig.tracker.cached_window, 20u);

    // Minimised: the known window fails its check and no other one is a candidate.
    rig.desktop.at(20).minimised = true;
    EXPECT_EQ(rig.find(), std::nullopt);
    EXPECT_EQ(rig.tracker.cached_window, std::nullopt);
}

TEST(DotaWindowTracker, AWindowThatChangesBetweenEnumerationAndItsSecondLookIsNoneUntilTheNextSearch) {
    Rig rig;
    rig.desktop.add(FakeWindowSystem::window(10, kDotaPid));
    int looks = 0;
    // The hook runs before an inspection. The first look at window 10 is part of the enumeration
    // and passes; the second rechecks the chosen window, and by then it is hidden.
    rig.desktop.before_inspect = [&](platform::WindowId id) {
        if (id == 10 && ++looks == 2) rig.desktop.at(10).visible = false;
    };
    EXPECT_EQ(rig.find(), std::nullopt);
    // The choice was cached before the recheck failed, so the id survives this call. The next
    // search looks at it, finds it hidden, enumerates without a candidate and only then clears the
    // cache.
    EXPECT_EQ(rig.tracker.cached_window, 10u);
    EXPECT_EQ(rig.find(), std::nullopt);
    EXPECT_EQ(rig.tracker.cached_window, std::nullopt);
}

TEST(DotaWindowTracker, TheProcessListIsReadAgainOnlyOnceAWholeSecondHasPassed) {
    // Readings fall at 0, 1000 and 2000 ms. At 999 ms the first answer is still used, and at 1500
    // ms the second one is, which keeps the window found until the third reading reports no Dota.
    Rig rig({ProcessState::none(), dota_running(), ProcessState::none()});
    rig.desktop.add(FakeWindowSystem::window(10, kDotaPid));
    EXPECT_EQ(rig.find(), std::nullopt);
    rig.clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(rig.find(), std::nullopt);
    EXPECT_EQ(rig.processes.listings(), 1u);
    rig.clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(rig.find());
    EXPECT_EQ(rig.processes.listings(), 2u);
    // Dota ends: noticed at the next reading, a second later.
    rig.clock.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(rig.find());
    rig.clock.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(rig.find(), std::nullopt);
    EXPECT_EQ(rig.processes.listings(), 3u);
}

// With a desktop that tells when its top-level windows change, the process table is read only when it
// can have news, and never more than once a second.
TEST(DotaWindowTracker, TheProcessTableIsReadOnlyAfterAWindowChangeOrWhileDotaIsKnown) {
    using namespace std::chrono_literals;
    // Each reading takes the next state.
    Rig rig({ProcessState::none(), ProcessState::none(), dota_running(), dota_running(), ProcessState::none()});
    rig.desktop.tells_changes = true;
    auto reads = [&] { return rig.processes.listings(); };

    EXPECT_EQ(rig.find(), std::nullopt);
    EXPECT_EQ(reads(), 1u) << "the first search reads it";
    // Five whole seconds pass, so the one-second limit alone would allow a reading each time; it
    // is the lack of window news that holds them back.
    for (int second = 0; second < 5; ++second) {
        rig.clock.advance(1s);
        EXPECT_EQ(rig.find(), std::nullopt);
    }
    EXPECT_EQ(reads(), 1u) << "no Dota known and no window changed: not read again";

    // Another program's window: read at once, as more than a second has passed.
    rig.desktop.add(FakeWindowSystem::window(5, kForeignPid));
    EXPECT_EQ(rig.find(), std::nullopt);
    EXPECT_EQ(reads(), 2u);
    // The game's window, half a second later: pending until a second has passed since that reading.
    rig.clock.advance(500ms);
    // The search that follows sees the change too early to read the table. The news must be
    // remembered over that call and the one at 999 ms, or the reading at 1000 ms would never come
    // and the game would stay unfound.
    rig.desktop.add(FakeWindowSystem::window(10, kDotaPid));
    EXPECT_EQ(rig.find(), std::nullopt);
    rig.clock.advance(499ms);
    EXPECT_EQ(rig.find(), std::nullopt);
    EXPECT_EQ(reads(), 2u);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.find()->window, 10u);
    EXPECT_EQ(reads(), 3u);

    // While Dota is known the table is read every second, so its end is noticed within one.
    rig.clock.advance(999ms);
    EXPECT_TRUE(rig.find());
    EXPECT_EQ(reads(), 3u);
    rig.clock.advance(1ms);
    EXPECT_TRUE(rig.find());
    EXPECT_EQ(reads(), 4u);
    rig.clock.advance(1s);
    EXPECT_EQ(rig.find(), std::nullopt) << "Dota ended";
    EXPECT_EQ(reads(), 5u);
    for (int second = 0; second < 3; ++second) {
        rig.clock.advance(1s);
        EXPECT_EQ(rig.find(), std::nullopt);
    }
    EXPECT_EQ(reads(), 5u) << "no Dota known again: quiet again";
}

TEST(DotaWindowTracker, AReadingThatFailedIsTriedAgainASecondLaterWithoutAWindowChange) {
    using namespace std::chrono_literals;
    Rig rig({ProcessState::failing("the process table is gone"), dota_running()});
    rig.desktop.tells_changes = true;
    rig.desktop.add(FakeWindowSystem::window(10, kDotaPid));
    EXPECT_EQ(rig.find(), std::nullopt);
    // Shows that the first search already used up the news of the added window. The later reading
    // can then only come from the failure being remembered, not from a change still waiting.
    ASSERT_FALSE(rig.desktop.take_top_level_change());
    rig.clock.advance(1s);
    EXPECT_EQ(rig.find()->window, 10u) << "the game that was there all along";
    EXPECT_EQ(rig.processes.listings(), 2u);
}

// A Dota process that has no window yet is known, so it is looked for again every second, and its
// window is found as soon as it maps.
TEST(DotaWindowTracker, ADotaProcessWhoseWindowMapsLaterIsFoundThen) {
    using namespace std::chrono_literals;
    Rig rig;
    rig.desktop.tells_changes = true;
    EXPECT_EQ(rig.find(), std::nullopt);
    // Only 300 ms have passed, too soon for another reading. The window is still found at once,
    // because its owner's id was in the set read at the start.
    rig.clock.advance(300ms);
    rig.desktop.add(FakeWindowSystem::window(10, kDotaPid));
    EXPECT_EQ(rig.find()->window, 10u);
    EXPECT_EQ(rig.processes.listings(), 1u) << "the set read before is used";
}

// A Dota process without a window on this desktop (starting, or shown on another display) is no reason
// to walk the process table every second: only news of the windows is.
TEST(DotaWindowTracker, AWindowlessDotaHasTheTableReadOnlyAfterWindowNews) {
    using namespace std::chrono_literals;
    Rig rig({dota_running(), dota_running(), ProcessState::none()});
    rig.desktop.tells_changes = true;
    EXPECT_EQ(rig.find(), std::nullopt);
    // Dota's process is known throughout, yet with no window to follow and no news the count stays
    // at 1.
    for (int second = 0; second < 4; ++second) {
        rig.clock.advance(1s);
        EXPECT_EQ(rig.find(), std::nullopt);
    }
    EXPECT_EQ(rig.processes.listings(), 1u);
    rig.clock.advance(1s);
    rig.desktop.add(FakeWindowSystem::window(10, kDotaPid));
    EXPECT_EQ(rig.find()->window, 10u) << "the window's news has the table read again";
    EXPECT_EQ(rig.processes.listings(), 2u);
    // Followed now: its game's end is noticed within a second.
    rig.clock.advance(1s);
    // The window itself has not changed; it is dropped because the third reading no longer lists
    // its owner.
    EXPECT_EQ(rig.find(), std::nullopt);
    EXPECT_EQ(rig.processes.listings(), 3u);
}

}  // namespace
}  // namespace quellix::overlay::host
