// The surface loop over a scripted desktop and process table, the fake toolkit as the windows' side and a
// fake clock, with the parent's side of the protocol on real pipes. Passes are driven one at a time.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../dota_test_support.h"
#include "../eventually.h"
#include "../fake_window_system.h"
#include "../overlay_host_testing.h"
#include "overlay/host/overlay_host.h"
#include "overlay/host/surface_loop.h"
#include "overlay/protocol/messages.h"
#include "shell/bridge.h"
#include "support/clock.h"
#include "support/thread_name.h"
#include "tts/speech_control.h"

namespace quellix::overlay::host {
namespace {

using namespace std::chrono_literals;
using dota::test::FakeProcess;
using dota::test::FakeProcessSource;
using dota::test::ProcessState;
using protocol::HostEvent;
using test_support::FakeWindowSystem;
using Lines = std::vector<std::string>;

constexpr platform::WindowId kDota = 500;
constexpr platform::WindowId kEditor = 600;
constexpr std::uint32_t kDotaPid = 4242;
constexpr std::uint32_t kEditorPid = 777;

std::string line(const HostEvent& event) { return protocol::encode_host_event(event); }
std::string health(bool healthy) { return line(HostEvent::SurfaceHealthChanged{healthy}); }
std::string dota(bool available) { return line(HostEvent::DotaWindowChanged{available}); }
std::string match(bool active) { return line(HostEvent::MatchStateChanged{active}); }
std::string visibility(std::uint64_t generation, bool visible) {
    return line(HostEvent::VisibilityChanged{generation, visible});
}
std::string error(std::string_view code) { return line(HostEvent::Error{std::string(code), true}); }
std::string match_ended() { return shell::dispatch_script(kMatchEndedEvent, nullptr); }
std::string hover(bool hovered) { return shell::dispatch_script(kAdviceHoverEvent, Json{{"hovered", hovered}}); }

const Lines kPlaced = {
    "overlay:place 100,50 1600x900",       "overlay:show_without_focus",         "overlay:keep_above on",
    "overlay-control:place 1636,74 40x76", "overlay-control:show_without_focus", "overlay-control:keep_above on"};
const Lines kHidden = {"overlay:hide", "overlay-control:hide"};

// One host state with a surface loop over it; the Dota window lies at (100, 50), 1600 x 900, in front.
struct Rig {
    explicit Rig(std::initializer_list<const char*> windows = {"overlay", "overlay-control"}, bool dota_runs = true)
        : processes{{dota_runs ? ProcessState::of({FakeProcess(kDotaPid, 1, "/g/dota2.exe"),
                                                   FakeProcess(kEditorPid, 2, "/e", "editor")})
                               : ProcessState::of({FakeProcess(kEditorPid, 2, "/e", "editor")})}},
          host(
              [this](shell::AppBuilder& builder, platform::StandardStreams parent, ThreadStarter start_thread) {
                  builder.manage(
                      std::make_shared<OverlayHostState>(clock, speech, std::move(parent), std::move(start_thread)));
              },
              test_support::windows_context(windows)),
          loop(host.app.app(), "overlay", "overlay-control", desktop, processes, clock) {
        desktop.add(FakeWindowSystem::window(kEditor, kEditorPid, 800, 600, 0, 0));
        desktop.add(FakeWindowSystem::window(kDota, kDotaPid, 1600, 900, 100, 50));
        desktop.foreground = kDota;
        // The fake toolkit's windows 1 and 2, as the window system sees them after a hide.
        for (platform::WindowId own : {1u, 2u}) {
            auto window = FakeWindowSystem::window(own, 1, 1, 1, 0, 0);
            window.visible = false;
            desktop.add(window);
        }
    }

    OverlayHostState& state() { return host.state(); }
    template <class F>
    void change(F&& body) {
        body(*state().status.lock("broken").value());
    }
    // Both pages loaded, ready and beating now.
    void pages_healthy() {
        change([&](OverlayHostStatus& s) {
            s.content_loaded = s.controls_loaded = s.content_ready = s.controls_ready = true;
            s.content_heartbeat = s.controls_heartbeat = clock.now();
        });
    }
    void activation(std::uint64_t generation, bool active) {
        change([&](OverlayHostStatus& s) {
            s.activation_generation = generation;
            s.activation_active = active;
        });
    }
    void runtime(bool on) {
        change([&](OverlayHostStatus& s) { s.runtime = {on, on, on}; });
    }
    // Everything that lets the overlay show.
    void open(std::uint64_t generation = 1) {
        pages_healthy();
        runtime(true);
        activation(generation, true);
    }

    // One pass: the wait it chose, then what the parent received.
    Lines pass(std::optional<Clock::Duration> wait) {
        EXPECT_EQ(loop.pass(), wait);
        return host.parent.lines_until_quiet(20ms);
    }
    // What reached the content page, and the window operations, since the last look.
    Lines page_events() {
        host.fake().run_on_loop([] {});
        auto all = host.fake().scripts("overlay");
        Lines fresh(all.begin() + static_cast<std::ptrdiff_t>(scripts_seen_), all.end());
        scripts_seen_ = all.size();
        return fresh;
    }
    Lines ops() {
        Lines fresh;
        auto all = host.fake().ops();
        for (std::size_t i = ops_seen_; i < all.size(); ++i) {
            if (all[i].find(":create") == std::string::npos) fresh.push_back(all[i]);
        }
        ops_seen_ = all.size();
        return fresh;
    }

    FakeClock clock;
    std::shared_ptr<tts::SpeechState> speech = std::make_shared<tts::SpeechState>(
        clock, [](const tts::SpeechRequest&, const std::function<bool()>&) -> Result<void> { return ok(); });
    FakeWindowSystem desktop;
    FakeProcessSource processes;
    test_support::FakeHost host;
    SurfaceLoop loop;

private:
    std::size_t scripts_seen_ = 0;
    std::size_t ops_seen_ = 0;
};

TEST(SurfaceLoop, BeforeThePagesAreHealthyOnlyTheDotaWindowIsReportedAndBothWindowsAreHidden) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    EXPECT_EQ(rig.ops(), (Lines{"overlay:click_through on", "overlay:place 0,0 1x1", "overlay:keep_above on",
                                "overlay-control:click_through off", "overlay-control:place 0,0 1x1",
                                "overlay-control:keep_above on"}));
    EXPECT_EQ(rig.pass(kIdlePassInterval), (Lines{dota(true)}));
    EXPECT_EQ(rig.ops(), kHidden);
    EXPECT_EQ(rig.page_events(), Lines{});
    EXPECT_EQ(rig.pass(kIdlePassInterval), Lines{});
    EXPECT_EQ(rig.ops(), Lines{}) << "confirmed hidden, and the window system still says so";
    // An activation while the pages are not healthy: the parent learns that it stays hidden, once.
    rig.activation(1, true);
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{visibility(1, false)}));
    EXPECT_EQ(rig.pass(kActivePassInterval), Lines{});
}

TEST(SurfaceLoop, OpenShowsOverTheClientAreaAndBackgroundHidesWithoutEndingTheMatch) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.ops();
    rig.open();
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{health(true), dota(true), match(true), visibility(1, true)}));
    EXPECT_EQ(rig.ops(), kPlaced);
    // Placed again on every pass, so the windows follow the game; nothing new to report.
    rig.desktop.at(kDota).x = 300;
    EXPECT_EQ(rig.pass(kActivePassInterval), Lines{});
    EXPECT_EQ(rig.ops().front(), "overlay:place 300,50 1600x900");

    rig.desktop.foreground = kEditor;
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{visibility(1, false)}));
    EXPECT_EQ(rig.ops(), kHidden);
    EXPECT_EQ(rig.page_events(), Lines{});
    rig.desktop.foreground = kDota;
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{visibility(1, true)}));
    auto status = *rig.state().status.lock("broken").value();
    EXPECT_TRUE(status.overlay_visible);
    EXPECT_EQ(status.visible_generation, 1u);
}

TEST(SurfaceLoop, TheHoverFollowsThePointerOverTheAdviceUntilThePanelIsCollapsed) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.open();
    rig.change([](OverlayHostStatus& s) { s.advice_bounds = {true, 10, 20, 100, 50}; });
    // The bounds are relative to the client area at (100, 50).
    rig.desktop.cursor = platform::ScreenPoint{110, 70};
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.page_events(), (Lines{hover(true)}));
    EXPECT_TRUE(rig.state().status.lock("broken").value()->advice_hovered);
    rig.desktop.cursor = platform::ScreenPoint{210, 70};
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.page_events(), (Lines{hover(false)}));

    rig.desktop.cursor = platform::ScreenPoint{209, 119};
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.page_events(), (Lines{hover(true)}));
    rig.ops();
    rig.change([](OverlayHostStatus& s) { s.panel_collapsed = true; });
    const int reads = rig.desktop.cursor_reads;
    EXPECT_EQ(rig.pass(kActivePassInterval), Lines{});
    EXPECT_EQ(rig.page_events(), (Lines{hover(false)}));
    EXPECT_EQ(rig.ops(), kPlaced) << "the windows stay shown";
    EXPECT_EQ(rig.desktop.cursor_reads, reads) << "the pointer is not read when it cannot matter";
}

TEST(SurfaceLoop, DotaClosedWhileShownEndsTheMatchAndHidesInOnePass) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.open();
    rig.change([](OverlayHostStatus& s) { s.advice_bounds = {true, 0, 0, 50, 50}; });
    rig.desktop.cursor = platform::ScreenPoint{120, 60};
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.page_events(), (Lines{hover(true)}));
    rig.ops();

    rig.desktop.remove(kDota);
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{dota(false), match(false), visibility(1, false)}));
    EXPECT_EQ(rig.page_events(), (Lines{match_ended(), hover(false)}));
    EXPECT_EQ(rig.ops(), kHidden);
}

TEST(SurfaceLoop, DeactivateEndsTheMatchAndReportsTheNewGenerationHidden) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.open(1);
    rig.pass(kActivePassInterval);
    rig.page_events();
    rig.ops();
    rig.activation(2, false);
    EXPECT_EQ(rig.pass(kIdlePassInterval), (Lines{match(false), visibility(2, false)}));
    EXPECT_EQ(rig.page_events(), (Lines{match_ended()}));
    EXPECT_EQ(rig.ops(), kHidden);
    // Each part of eligible ends a match as well: here the page's runtime flags.
    rig.activation(3, true);
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{match(true), visibility(3, true)}));
    rig.runtime(false);
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{match(false), visibility(3, false)}));
}

TEST(SurfaceLoop, OnceAShownMatchIsOverForThePagesTheirWebProcessIsMadeAnewOnce) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.ops();
    // Pages that never showed keep their process.
    rig.pages_healthy();
    rig.activation(1, true);
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.ops(), kHidden);

    rig.runtime(true);
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.ops(), kPlaced);
    // Ended by the game mode while the pages still count the match as live: it may come back at once.
    rig.activation(2, false);
    rig.pass(kIdlePassInterval);
    EXPECT_EQ(rig.ops(), kHidden);
    rig.activation(3, true);
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.ops(), kPlaced);

    // Over for the pages: hidden first, then a new process, once however many passes follow.
    rig.runtime(false);
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{match(false), visibility(3, false)}));
    Lines over = kHidden;
    over.push_back("overlay:new_web_process");
    EXPECT_EQ(rig.ops(), over);
    rig.pages_healthy();
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.ops(), Lines{});

    // The next match shows and ends the same way.
    rig.runtime(true);
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.ops(), kPlaced);
    rig.runtime(false);
    rig.pass(kActivePassInterval);
    EXPECT_EQ(rig.ops(), over);
}

TEST(SurfaceLoop, AGenerationThatMovesDuringThePassIsLeftToTheNextPass) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.open(1);
    bool moved = false;
    rig.desktop.before_inspect = [&](platform::WindowId) {
        if (!moved) rig.activation(2, true);
        moved = true;
    };
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{health(true), dota(true), match(true)}));
    EXPECT_EQ(rig.state().status.lock("broken").value()->visible_generation, 0u);
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{visibility(2, true)}));
}

TEST(SurfaceLoop, AnErrorCodeIsSentOnceUntilAPassSucceedsOrAnotherCodeCameBetween) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.open();
    testing::internal::CaptureStderr();
    Lines sent;
    for (int i = 0; i < 3; ++i) {
        rig.host.fake().fail_next("overlay", shell::WindowOp::Place{}, "refused");
        for (auto& l : rig.pass(kActivePassInterval)) sent.push_back(l);
    }
    const std::string failed =
        "overlay window positioning failed: Не удалось расположить оверлей поверх окна Dota 2.\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), failed + failed + failed);
    EXPECT_EQ(sent, (Lines{health(true), dota(true), match(true), error(kPositionFailed)}));
    EXPECT_EQ(rig.state().status.lock("broken").value()->visible_generation, 0u) << "no visibility while failing";

    // A success forgets the code, so the next failure sends it again.
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{visibility(1, true)}));
    rig.host.fake().fail_next("overlay", shell::WindowOp::Place{}, "refused");
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{error(kPositionFailed)}));

    // Then the hides: a window that stays shown, then one that cannot be hidden at all.
    rig.desktop.foreground = kEditor;
    rig.desktop.at(1).visible = true;
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{error(kHideUnconfirmed)}));
    EXPECT_EQ(rig.pass(kActivePassInterval), Lines{});
    rig.host.fake().close("overlay-control");
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{error(kHideFailed)}));
    EXPECT_EQ(rig.pass(kActivePassInterval), Lines{});
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("overlay controls window hide failed: window not found: overlay-control\n"),
              std::string::npos)
        << written;
}

// Once both windows are confirmed hidden and nothing of ours has shown them, a pass that hides asks the
// window system first and visits the main thread only for a window that it shows.
TEST(SurfaceLoop, AHideAfterAConfirmedOneAsksTheWindowSystemBeforeTheMainThread) {
    Rig rig;
    // The window system sees the toolkit's windows as the toolkit has them.
    rig.desktop.before_inspect = [&](platform::WindowId id) {
        if (id == 1 || id == 2) {
            rig.desktop.at(id).visible = rig.host.fake().window(id == 1 ? "overlay" : "overlay-control")->visible;
        }
    };
    ASSERT_TRUE(rig.loop.prepare());
    rig.ops();
    auto visits = [&] { return rig.host.fake().posts(); };

    std::uint64_t before = visits();
    EXPECT_EQ(rig.pass(kIdlePassInterval), (Lines{dota(true)}));
    EXPECT_EQ(rig.ops(), kHidden) << "the first hide after start goes through the main thread";
    EXPECT_EQ(visits() - before, 1u);
    for (int pass = 0; pass < 3; ++pass) {
        before = visits();
        EXPECT_EQ(rig.pass(kIdlePassInterval), Lines{});
        EXPECT_EQ(visits(), before) << "no visit while the window system says hidden";
        EXPECT_EQ(rig.ops(), Lines{});
    }

    // Something else shows the controls window: only it is hidden, in one visit.
    rig.host.fake().run_on_loop([&] {
        ASSERT_TRUE(rig.host.app.app().window_op("overlay-control", shell::WindowOp::show_without_focus).ok());
    });
    rig.ops();
    before = visits();
    EXPECT_EQ(rig.pass(kIdlePassInterval), Lines{});
    EXPECT_EQ(rig.ops(), (Lines{"overlay-control:hide"}));
    EXPECT_EQ(visits() - before, 1u);
    EXPECT_EQ(rig.pass(kIdlePassInterval), Lines{});
    EXPECT_EQ(rig.ops(), Lines{});

    // After a placement every hide goes through the main thread again, once.
    rig.open();
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{health(true), match(true), visibility(1, true)}));
    EXPECT_EQ(rig.ops(), kPlaced);
    rig.desktop.foreground = kEditor;
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{visibility(1, false)}));
    EXPECT_EQ(rig.ops(), kHidden);
    EXPECT_EQ(rig.pass(kActivePassInterval), Lines{});
    EXPECT_EQ(rig.ops(), Lines{});

    // A window still shown after its hide is reported, and hidden through the main thread on every pass
    // until it is confirmed hidden again.
    rig.desktop.before_inspect = nullptr;
    rig.desktop.at(2).visible = true;
    EXPECT_EQ(rig.pass(kActivePassInterval), (Lines{error(kHideUnconfirmed)}));
    EXPECT_EQ(rig.ops(), (Lines{"overlay-control:hide"}));
    EXPECT_EQ(rig.pass(kActivePassInterval), Lines{});
    EXPECT_EQ(rig.ops(), kHidden);
    rig.desktop.at(2).visible = false;
    EXPECT_EQ(rig.pass(kActivePassInterval), Lines{});
    EXPECT_EQ(rig.ops(), kHidden);
    EXPECT_EQ(rig.pass(kActivePassInterval), Lines{});
    EXPECT_EQ(rig.ops(), Lines{});
}

TEST(SurfaceLoop, AHeartbeatExactlyThirtySecondsOldIsStillHealthy) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.pages_healthy();
    EXPECT_EQ(rig.pass(kIdlePassInterval), (Lines{health(true), dota(true)}));
    rig.clock.advance(30s);
    EXPECT_EQ(rig.pass(kIdlePassInterval), Lines{});
    rig.clock.advance(1ns);
    EXPECT_EQ(rig.pass(kIdlePassInterval), (Lines{health(false)}));
    // One page's heartbeat is enough to fall.
    rig.change([&](OverlayHostStatus& s) { s.content_heartbeat = rig.clock.now(); });
    EXPECT_EQ(rig.pass(kIdlePassInterval), Lines{});
}

TEST(SurfaceLoop, WindowsThatCannotBePreparedEndTheHostWithCode25AfterFiveSeconds) {
    Rig rig({"overlay-control"});
    const Clock::Instant start = rig.clock.now();
    EXPECT_FALSE(rig.loop.prepare());
    EXPECT_EQ(rig.clock.now() - start, 5s);
    EXPECT_EQ(rig.clock.sleeps(), 100u);
    EXPECT_EQ(rig.host.parent.lines_until_quiet(20ms),
              (Lines{line(HostEvent::Error{"overlay_native_window_unavailable:window not found: overlay", false})}));
    EXPECT_EQ(rig.host.ended(), kHostExitNoNativeWindow);
}

// A fatal error is the last line the parent reads: the loop does no more window work and reports nothing,
// and a wait under way ends at once.
TEST(SurfaceLoop, OnceTheHostAsksToEndTheLoopEndsAndNothingFollowsTheLastError) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.open();
    ASSERT_EQ(rig.pass(kActivePassInterval), (Lines{health(true), dota(true), match(true), visibility(1, true)}));
    auto waiting = std::async(std::launch::async, [&] { return rig.loop.wait(kIdlePassInterval); });
    ASSERT_TRUE(test_support::eventually([&] { return !rig.clock.waiting_until().empty(); }));
    (void)rig.ops();

    const HostEvent::Error fatal{"overlay_connection_already_initialized", false};
    ASSERT_TRUE(send_last_host_event(rig.host.app.app(), fatal).ok());
    end_host(rig.host.app.app(), kHostExitCommandFailed);
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the wait ends with the exit request";
    rig.activation(2, false);  // a pass would now hide both windows and report it
    EXPECT_EQ(rig.loop.pass(), std::nullopt);
    EXPECT_TRUE(send_host_event(rig.host.app.app(), HostEvent::Ready{}).ok()) << "a late report is dropped quietly";
    EXPECT_EQ(rig.host.parent.lines_until_quiet(20ms), Lines{line(fatal)});
    EXPECT_EQ(rig.ops(), Lines{});
    EXPECT_EQ(rig.host.ended(), kHostExitCommandFailed);
}

// After the parent's shutdown the loop reports nothing more either, while a ping is still answered.
TEST(SurfaceLoop, AfterShutdownTheLoopReportsNothingButPongsStillGoOut) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.open();
    ASSERT_EQ(rig.pass(kActivePassInterval), (Lines{health(true), dota(true), match(true), visibility(1, true)}));
    (void)rig.ops();
    rig.state().shutdown = true;
    rig.activation(2, false);
    EXPECT_EQ(rig.loop.pass(), std::nullopt);
    EXPECT_TRUE(send_running_host_event(rig.host.app.app(), HostEvent::Ready{}).ok());
    EXPECT_TRUE(send_host_event(rig.host.app.app(), HostEvent::Pong{9}).ok());
    EXPECT_EQ(rig.host.parent.lines_until_quiet(20ms), Lines{line(HostEvent::Pong{9})});
    EXPECT_EQ(rig.ops(), Lines{});
}

TEST(SurfaceLoop, TheWaitEndsAtItsTimeAtAChangeOfTheStatusOrAtShutdown) {
    Rig rig;
    auto waiting = [&](Clock::Duration interval) {
        return std::async(std::launch::async, [&rig, interval] { return rig.loop.wait(interval); });
    };
    auto settled = [&] { return test_support::eventually([&] { return !rig.clock.waiting_until().empty(); }); };

    auto timed = waiting(kIdlePassInterval);
    ASSERT_TRUE(settled());
    rig.clock.advance(999ms);
    EXPECT_EQ(timed.wait_for(50ms), std::future_status::timeout);
    rig.clock.advance(1ms);
    EXPECT_TRUE(timed.get());

    auto woken = waiting(kIdlePassInterval);
    ASSERT_TRUE(settled());
    rig.runtime(true);
    rig.state().status_changed.notify_all();
    EXPECT_TRUE(woken.get());

    // A pass reads the status afresh, so the next wait starts from what it read.
    ASSERT_TRUE(rig.loop.pass());
    auto stopped = waiting(kIdlePassInterval);
    ASSERT_TRUE(settled());
    rig.state().shutdown = true;
    rig.state().status_changed.notify_all();
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(rig.loop.pass(), std::nullopt) << "the next pass ends the loop";
}

// A heartbeat counts for the wait only by the health it gives: a beat of pages that are healthy wakes the
// wait, which goes on; one that makes them healthy again ends it, so that the next pass reports it at once.
TEST(SurfaceLoop, AHeartbeatEndsTheWaitOnlyWhenItMakesThePagesHealthyAgain) {
    Rig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.pages_healthy();
    ASSERT_EQ(rig.pass(kIdlePassInterval), (Lines{health(true), dota(true)}));
    auto beat = [&] {
        rig.change([&](OverlayHostStatus& s) { s.content_heartbeat = s.controls_heartbeat = rig.clock.now(); });
        rig.state().status_changed.notify_all();
    };
    auto waiting = [&] { return std::async(std::launch::async, [&rig] { return rig.loop.wait(kIdlePassInterval); }); };

    // One beat between the pass and its wait, one during the wait: it waits on to its deadline.
    rig.clock.advance(2ms);
    beat();
    auto healthy = waiting();
    ASSERT_TRUE(test_support::eventually([&] { return !rig.clock.waiting_until().empty(); }));
    beat();
    // Two more entries into the clock's wait: the wait has looked at the status since the beat.
    const std::uint64_t entered = rig.clock.waits();
    ASSERT_TRUE(test_support::eventually([&] { return rig.clock.waits() >= entered + 2; }));
    EXPECT_EQ(healthy.wait_for(0s), std::future_status::timeout) << "a beat of healthy pages ends no wait";
    rig.clock.advance(kIdlePassInterval);
    EXPECT_TRUE(healthy.get());

    // The beats stop for more than 30 s: unhealthy. The first beat after that ends the wait.
    rig.clock.advance(31s);
    ASSERT_EQ(rig.pass(kIdlePassInterval), (Lines{health(false)}));
    auto stale = waiting();
    ASSERT_TRUE(test_support::eventually([&] { return !rig.clock.waiting_until().empty(); }));
    beat();
    EXPECT_EQ(stale.wait_for(5s), std::future_status::ready) << "health restored";
    EXPECT_TRUE(stale.get());
    EXPECT_EQ(rig.pass(kIdlePassInterval), (Lines{health(true)}));
}

// A pipe whose read end stands for the window system's news descriptor.
struct NewsPipe {
    NewsPipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~NewsPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void tell() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
    int fds[2] = {-1, -1};
};

// A desktop with no Dota process (unless told otherwise) and a window system that tells of new windows:
// with healthy pages, the hidden overlay and no activation, a pass there leaves nothing to follow.
// The pipe comes first, so it outlives the loop that polls it.
struct RestingRig : NewsPipe, Rig {
    explicit RestingRig(bool dota_runs = false) : Rig({"overlay", "overlay-control"}, dota_runs) {
        desktop.tells_changes = true;
        desktop.news = fds[0];
    }
};

TEST(SurfaceLoop, AtRestTheWaitLastsUntilNewsAStatusChangeOrTheHealthCanRunOut) {
    RestingRig rig;
    ASSERT_TRUE(rig.loop.prepare());
    rig.pages_healthy();
    const Clock::Instant beat = rig.clock.now();
    ASSERT_EQ(rig.pass(kIdlePassInterval), (Lines{health(true)}));
    ASSERT_EQ(rig.loop.resting_until(), beat + kHeartbeatLimit + 1ns) << "until the first heartbeat is too old";
    auto waiting = [&] { return std::async(std::launch::async, [&rig] { return rig.loop.wait(kIdlePassInterval); }); };
    auto settled = [&] { return test_support::eventually([&] { return !rig.clock.waiting_until().empty(); }); };
    auto still_waiting = [](std::future<bool>& wait) { return wait.wait_for(100ms) == std::future_status::timeout; };
    auto ends = [](std::future<bool>& wait) { return wait.wait_for(10s) == std::future_status::ready && wait.get(); };

    auto rest = waiting();
    ASSERT_TRUE(settled());
    rig.clock.advance(kIdlePassInterval + 5s);
    EXPECT_TRUE(still_waiting(rest)) << "on past the plain interval";
    rig.tell();
    EXPECT_TRUE(ends(rest)) << "news ends the rest";

    // News before the rest began waits for the plain interval: a stream of it costs a pass a second.
    ASSERT_EQ(rig.pass(kIdlePassInterval), Lines{});
    rig.tell();
    auto early = waiting();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(still_waiting(early));
    rig.clock.advance(kIdlePassInterval);
    EXPECT_TRUE(ends(early));

    ASSERT_EQ(rig.pass(kIdlePassInterval), Lines{});
    auto changed = waiting();
    ASSERT_TRUE(settled());
    rig.clock.advance(2s);
    EXPECT_TRUE(still_waiting(changed));
    rig.runtime(true);
    rig.state().status_changed.notify_all();
    EXPECT_TRUE(ends(changed)) << "a change of the status ends the rest";

    ASSERT_EQ(rig.pass(kIdlePassInterval), Lines{});
    ASSERT_EQ(rig.loop.resting_until(), beat + kHeartbeatLimit + 1ns);
    auto ageing = waiting();
    ASSERT_TRUE(settled());
    rig.clock.advance(*rig.loop.resting_until() - rig.clock.now() - 1ns);
    EXPECT_TRUE(still_waiting(ageing));
    rig.clock.advance(1ns);
    EXPECT_TRUE(ends(ageing));
    EXPECT_EQ(rig.pass(kIdlePassInterval), (Lines{health(false)}));
    EXPECT_EQ(rig.loop.resting_until(), std::nullopt) << "pages that are not healthy are followed every second";
}

TEST(SurfaceLoop, TheLoopRestsOnlyWhenNothingIsLeftToFollow) {
    struct Case {
        const char* name;
        bool dota_runs;
        std::function<void(RestingRig&)> before_second_pass;
        bool rests;
    };
    const std::vector<Case> cases = {
        {"nothing to follow", false, [](RestingRig&) {}, true},
        {"a Dota process runs", true, [](RestingRig&) {}, false},
        {"the window system tells no news", false, [](RestingRig& r) { r.desktop.tells_changes = false; }, false},
        // Within the second of the last reading the process list is not read again: the change waits.
        {"a window came since the process list was read", false,
         [](RestingRig& r) { r.desktop.add(FakeWindowSystem::window(700, kEditorPid)); }, false},
        {"an activation is on", false, [](RestingRig& r) { r.activation(1, true); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestingRig rig(c.dota_runs);
        ASSERT_TRUE(rig.loop.prepare());
        rig.pages_healthy();
        (void)rig.loop.pass();
        c.before_second_pass(rig);
        (void)rig.loop.pass();
        EXPECT_EQ(rig.loop.resting_until().has_value(), c.rests);
    }
}

TEST(SurfaceLoop, LeavingHidesBothWindowsThroughTheFramework) {
    Rig rig;
    rig.open();
    std::thread running([&] { rig.loop.run(); });
    ASSERT_TRUE(test_support::eventually([&] { return !rig.clock.waiting_until().empty(); }));
    rig.ops();
    rig.state().shutdown = true;
    rig.state().status_changed.notify_all();
    running.join();
    rig.host.fake().run_on_loop([] {});
    EXPECT_EQ(rig.ops(), kHidden);
}

TEST(SurfaceLoop, RunsAsTheHostsSecondThreadOverTheRegisteredDesktop) {
    FakeClock clock;
    auto speech = std::make_shared<tts::SpeechState>(clock, tts::SpeechRunner());
    FakeWindowSystem desktop;
    desktop.add(FakeWindowSystem::window(kDota, kDotaPid));
    FakeProcessSource processes{{ProcessState::of({FakeProcess(kDotaPid, 1, "/g/dota2.exe")})}};
    test_support::FakeHost host(
        [&](shell::AppBuilder& builder, platform::StandardStreams parent, ThreadStarter start_thread) {
            builder.manage(
                std::make_shared<OverlayHostState>(clock, speech, std::move(parent), std::move(start_thread)));
            builder.manage(std::make_shared<SurfaceDesktop>(
                SurfaceDesktop{[&desktop] { return std::make_unique<FakeWindowSystem>(desktop); }, processes}));
            builder.setup(start_overlay_host);
        },
        test_support::windows_context({"overlay", "overlay-control"}));
    ASSERT_TRUE(host.parent.read_line());  // booted
    EXPECT_EQ(host.parent.read_line(), dota(true));
    ASSERT_EQ(host.threads.started(), 2u);
    EXPECT_EQ(thread_name(host.threads.id(1)), "quellix-dota-window-monitor");
    EXPECT_EQ(host.threads.kernel_name(1), "qlx-dota-mon");
}

}  // namespace
}  // namespace quellix::overlay::host
