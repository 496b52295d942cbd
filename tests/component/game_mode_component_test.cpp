// Game mode over the real overlay supervisor: hosts played by the test over real pipes, a clock that only the
// test moves, and the fake toolkit for the main window and its page.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../eventually.h"
#include "../fake_app.h"
#include "../manual_clock.h"
#include "../scripted_host.h"
#include "app/main_window.h"
#include "game_mode/commands.h"
#include "game_mode/game_mode.h"
#include "overlay/supervisor/activation.h"

namespace quellix::game_mode {
namespace {

using namespace std::chrono_literals;
using overlay::protocol::HostEvent;
using overlay::protocol::ParentCommand;
using test_support::eventually;
using test_support::ManualClock;
using test_support::ScriptedLauncher;
namespace activation = overlay::supervisor;

// Runs page commands on their own threads against the real supervisor, and plays the other side
// from the test thread. A command blocks until a host event arrives or the manual clock reaches
// its deadline. The test sends events through a scripted host, the reader thread applies them and
// counts them as handled, and the commands the supervisor wrote are read back from the same host.
// Hosts are indexed from 0 in order of start, while their generations start at 1. Real time serves
// only as a limit on polling; deadlines are checked exactly on the manual clock.
const agent::AgentCredentials kCredentials{"http://127.0.0.1:3000", std::string(40, 't'), "gsi"};

// The envelope of a command that succeeded. One without a result, such as a leave, carries null as
// its value.
Json answered(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json refused(std::string_view text) { return Json{{"ok", false}, {"error", std::string(text)}}; }

ParentCommand deactivate(std::uint64_t generation, DeactivateReason reason) {
    return ParentCommand::Deactivate{generation, reason};
}

class GameMode : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the product: a host that is gone makes writes fail, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        overlay::supervisor::SupervisorOptions options;
        options.host_write_timeout = 100ms;
        // Runs on the reader threads, hence the atomic counter. send() compares it with the number
        // of events written.
        options.event_handled = [this](std::uint64_t, const HostEvent&) { ++handled_; };
        overlay_ = std::make_shared<OverlaySupervisorState>(clock_, launcher_, std::move(options));
        app_.emplace(
            [this](shell::AppBuilder& builder) {
                builder.manage(game_);
                // This is the second lasting owner of the supervisor, which TearDown counts on.
                builder.manage(overlay_);
                builder.invoke_handler(shell::command_handler(game_mode::commands()));
                builder.setup(app::build_tray);
            },
            test_support::windows_context({"main"}));
    }
    void TearDown() override {
        // The events threads end with their hosts' output; then nothing but the test and the app holds the
        // supervisor, and nothing calls into the app any more.
        for (auto& host : launcher_->hosts()) host->kill(clock_.now());
        // The two owners left are overlay_ and the app. The app may go only after this, because a
        // reader thread's leave callback still uses it.
        EXPECT_TRUE(eventually([&] { return overlay_.use_count() == 2; }, 5s, 1ms));
        app_.reset();
    }

    // Starts host generation `g`, its events read by their thread with game mode's leave.
    void spawn(std::uint64_t g) {
        // A failed assertion returns from this helper alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test too.
        auto reader = activation::spawn_overlay_host(*overlay_, g, kCredentials);
        ASSERT_TRUE(reader.ok()) << reader.error();
        activation::spawn_host_events_reader(overlay_, g, std::move(reader).value(),
                                             [this](DeactivateReason reason) { leave_and_resume(app(), reason); });
    }
    shell::App& app() { return app_->app(); }

    // A page's call from the main window; its reply envelope once the command answers.
    std::future<Json> call(const std::string& command) {
        // The launch policy forces a thread of its own, because the command may block until the
        // test acts. The returned future joins in its destructor, so a test that drops an
        // unanswered call waits there until the call ends.
        return std::async(std::launch::async, [this, command] {
            auto reply = app_->fake.call("main", command, Json::object(), std::nullopt, 60s);
            return reply ? *reply : Json("no reply");
        });
    }
    // Polls without consuming the answer. It must not be used after get(), which leaves the future
    // without a state.
    static bool ready(std::future<Json>& answer) { return answer.wait_for(0s) == std::future_status::ready; }

    Clock::Duration elapsed() { return clock_.now() - clock_.start(); }
    // Moves the clock from one wake of a waiting thread to the next until `answer` comes, never past `limit`
    // after the start; the answer, or "pending". `wakes_` keeps where the clock stopped.
    Json run_until_answered(std::future<Json>& answer, Clock::Duration limit) {
        for (;;) {
            std::optional<Clock::Instant> wake;
            // Waits in real time for either outcome. The answer is tested first, so an old wake
            // time is not taken once the command has finished.
            bool moved = eventually([&] { return ready(answer) || (wake = clock_.next_wake()).has_value(); }, 5s, 1ms);
            if (ready(answer)) return answer.get();
            // The clock is left alone when the next wake lies past the limit. With retries every
            // 50 ms and a limit of 1200 ms, it stops at 1200 because the next wake would be 1250.
            if (!moved || *wake > clock_.start() + limit) return Json("pending");
            // Moving exactly to the wake, never beyond, is what lets tests compare deadlines for
            // equality.
            clock_.advance_to(*wake);
            wakes_.push_back(*wake - clock_.start());
        }
    }
    // Whether a thread waits in the clock until `t` after the start.
    bool waits_until(Clock::Duration t) {
        // Does not move the clock. With no waiter the optional is empty and unequal to any time,
        // so the poll continues.
        return eventually([&] { return clock_.next_wake() == clock_.start() + t; }, 5s, 1ms);
    }

    // Everything host `i` has been sent so far.
    std::vector<ParentCommand> commands(std::size_t i) {
        auto host = launcher_->hosts().at(i);
        // Picks up what has arrived since the last look; the host keeps the whole list. A command
        // still being written can be missed, so tests poll when they expect one.
        host->take_commands(clock_.now());
        return host->commands();
    }
    // Everything host `i` has been sent, once that is at least `count` commands.
    std::vector<ParentCommand> commands_once(std::size_t i, std::size_t count) {
        std::vector<ParentCommand> seen;
        // Only a lower bound: callers that need an exact number check the size themselves. On
        // timeout the failure is recorded and whatever came is returned.
        EXPECT_TRUE(eventually([&] { return (seen = commands(i)).size() >= count; }, 5s, 1ms))
            << seen.size() << " commands";
        return seen;
    }
    // The generation of the last `activate` host `i` was sent, 0 for none.
    std::uint64_t last_activate(std::size_t i) {
        auto all = commands(i);
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (auto* a = std::get_if<ParentCommand::Activate>(&it->message)) return a->generation;
        }
        return 0;
    }
    // Host `i` writes `event`; true once it has been applied.
    bool send(std::size_t i, const HostEvent& event) {
        launcher_->hosts().at(i)->send(event);
        // Equal counts mean that nothing written by any host is still on its way, so the state can
        // be read without further polling.
        return eventually([&] { return handled_ == written_; }, 5s, 1ms);
    }
    // Host `i` reports everything that an activation waits for before it can be shown.
    void make_ready(std::size_t i) {
        for (const HostEvent& event :
             {HostEvent(HostEvent::Ready{}), HostEvent(HostEvent::SurfaceHealthChanged{true}),
              HostEvent(HostEvent::ActivationChanged{true}), HostEvent(HostEvent::DotaWindowChanged{true})}) {
            ASSERT_TRUE(send(i, event));
        }
    }
    // Enters game mode with host `i` ready and showing the overlay; the activation generation.
    std::uint64_t enter_and_show(std::size_t i) {
        // The order matters: the entry stays blocked until the overlay is shown, and the
        // visibility report must carry the generation from its activate command. A failure here is
        // recorded without stopping, since fatal assertions need a function that returns void.
        auto enter = call("enter_game_mode");
        std::uint64_t a = 0;
        EXPECT_TRUE(eventually([&] { return (a = last_activate(i)) != 0; }, 5s, 1ms));
        make_ready(i);
        EXPECT_TRUE(send(i, HostEvent::VisibilityChanged{a, true}));
        EXPECT_EQ(enter.get(), answered(true));
        return a;
    }

    // The resume events the page has had; posted from other threads, so the loop's queue is emptied first
    // while it runs.
    std::size_t resumes() {
        if (!app_->fake.exit_code()) app_->fake.run_on_loop([] {});
        auto scripts = app_->fake.scripts("main");
        return static_cast<std::size_t>(std::count(scripts.begin(), scripts.end(), std::string(kResumeScript)));
    }
    // The guard is a temporary that lives until the end of the return expression, so the copy is
    // made under the lock. On a poisoned lock there is no guard to read through.
    GameModeStatus game() { return *game_->status.lock(kPoisonedLockText).value(); }
    activation::OverlaySupervisorStatus overlay() {
        return *overlay_->supervisor_status.lock(kPoisonedLockText).value();
    }

    // The clock and the counters are declared before the launcher, supervisor and app that use
    // them, so they are destroyed after them.
    ManualClock clock_;
    std::atomic<std::size_t> written_{0};
    std::atomic<std::size_t> handled_{0};
    std::shared_ptr<ScriptedLauncher> launcher_ = std::make_shared<ScriptedLauncher>(clock_, written_);
    std::shared_ptr<OverlaySupervisorState> overlay_;
    std::shared_ptr<GameModeState> game_ = std::make_shared<GameModeState>();
    std::optional<test_support::FakeApp> app_;
    std::vector<Clock::Duration> wakes_;
};

TEST(GameModeRules, TheGenerationNeverReturnsToZero) {
    EXPECT_EQ(next_game_generation(0), 1u);
    EXPECT_EQ(next_game_generation(41), 42u);
    // Adding one to the largest value wraps to 0, which is skipped in favour of 1.
    EXPECT_EQ(next_game_generation(UINT64_MAX), 1u);
}

TEST_F(GameMode, WithoutAHostAnEntryRetriesEveryFiftyMillisecondsThenSaysSoAtFiveSeconds) {
    auto enter = call("enter_game_mode");
    EXPECT_EQ(run_until_answered(enter, 10s), refused(activation::kNotConnectedText));
    EXPECT_EQ(elapsed(), 5s) << "exactly at the end of the window, not one attempt later";
    // One hundred waits of 50 ms make up the 5 s window; the last wake is the deadline itself.
    ASSERT_EQ(wakes_.size(), 100u);
    for (std::size_t i = 0; i < wakes_.size(); ++i) EXPECT_EQ(wakes_[i], (i + 1) * 50ms) << i;

    EXPECT_FALSE(game().active) << "the failed entry left game mode";
    // Entering took generation 1 and the leave after the failure took 2.
    EXPECT_EQ(game().generation, 2u);
    EXPECT_EQ(overlay().activation_generation, 2u) << "its own activation switched off";
    EXPECT_FALSE(overlay().activation_active);
    EXPECT_EQ(resumes(), 0u);
}

TEST_F(GameMode, AHostThatStartsDuringTheRetriesIsWrittenToAtOnceAndTheEntryEndsShown) {
    auto enter = call("enter_game_mode");
    ASSERT_EQ(run_until_answered(enter, 1200ms), Json("pending"));
    ASSERT_EQ(elapsed(), 1200ms);
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    // The start sends the activation that is on, and the woken retry writes it too (perhaps before the
    // start's first line), with no time passed.
    auto sent = commands_once(0, 4);
    // The start's own lines include one initialize and one activate; the retry adds the second
    // activate. Their relative order is not fixed, so the checks count instead of comparing the
    // sequence.
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), ParentCommand(ParentCommand::Activate{1})), 2);
    EXPECT_EQ(
        std::count(sent.begin(), sent.end(),
                   ParentCommand(ParentCommand::Initialize{1, kCredentials.endpoint, kCredentials.local_api_token})),
        1);
    // The deadline runs from the delivery at 1200 ms, not from the moment the page called.
    EXPECT_TRUE(waits_until(1200ms + activation::kReadyTimeout)) << "then it waits for the host to be ready";
    EXPECT_EQ(elapsed(), 1200ms);

    make_ready(0);
    EXPECT_TRUE(waits_until(1200ms + activation::kVisibleTimeout)) << "then for the overlay to show";
    ASSERT_TRUE(send(0, HostEvent::VisibilityChanged{0, true}));
    EXPECT_FALSE(ready(enter)) << "a report of another activation is not this one's";
    ASSERT_TRUE(send(0, HostEvent::VisibilityChanged{1, true}));
    EXPECT_EQ(enter.get(), answered(true));
    EXPECT_TRUE(game().active);
    EXPECT_EQ(game().generation, 1u);
    EXPECT_EQ(resumes(), 0u);
}

TEST_F(GameMode, AnOvertakenActivationIsNeverWrittenAndEachSwitchOffIsItsOwn) {
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    // Remembers how many commands the start itself wrote, so that the last comparison covers just
    // what came after.
    const auto first = commands_once(0, 2).size();
    auto begun = activation::begin_overlay_activation(*overlay_);
    ASSERT_TRUE(begun.ok());
    EXPECT_EQ(begun.value(), 1u);
    EXPECT_EQ(activation::deactivate_overlay(*overlay_, DeactivateReason::match_ended), 2u);
    EXPECT_EQ(activation::deactivate_overlay(*overlay_, DeactivateReason::match_ended), 3u);

    // The fallback of true makes an error fail this check too: only a plain false, meaning
    // overtaken, passes.
    EXPECT_EQ(activation::send_activate(*overlay_, 1).value_or(true), false);
    EXPECT_EQ(activation::wait_overlay_ready(*overlay_, 1).value_or(true), false);
    EXPECT_EQ(activation::wait_overlay_visible(*overlay_, 1).value_or(true), false);
    EXPECT_TRUE(activation::wait_overlay_hidden(*overlay_, 2).ok()) << "a newer switch-off overtook it";
    auto none = activation::deactivate_overlay_if_current(*overlay_, 1, DeactivateReason::readiness_failed);
    ASSERT_TRUE(none.ok());
    // The current generation is 3 by now, so a switch-off meant for 1 does nothing and takes no
    // new generation.
    EXPECT_EQ(none.value(), std::nullopt);
    // These calls run on the test's own thread. One that waited on the clock would hang, since
    // nobody else moves it.
    EXPECT_FALSE(clock_.next_wake().has_value()) << "none of them waited";

    auto sent = commands_once(0, first + 2);
    EXPECT_EQ(std::vector<ParentCommand>(sent.begin() + static_cast<std::ptrdiff_t>(first), sent.end()),
              (std::vector<ParentCommand>{deactivate(2, DeactivateReason::match_ended),
                                          deactivate(3, DeactivateReason::match_ended)}));
}

TEST_F(GameMode, ASecondEntryAnswersAtOnceAndALeaveOvertakesTheFirstWhileItWaits) {
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    auto first = call("enter_game_mode");
    // Makes sure the first entry is already waiting before the second starts; otherwise it would
    // be open which of them switches game mode on.
    ASSERT_TRUE(waits_until(activation::kReadyTimeout)) << "the first entry waits for the host to be ready";
    auto second = call("enter_game_mode");
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), answered(true)) << "game mode is on already";
    EXPECT_FALSE(ready(first));

    auto leave = call("leave_game_mode");
    EXPECT_EQ(first.get(), answered(false)) << "overtaken: no error, and no time passed";
    // The entry took generation 1, so the leave switches off under 2, and the hide report below
    // must carry 2 to count.
    EXPECT_TRUE(
        eventually([&] { return commands(0).back() == deactivate(2, DeactivateReason::match_ended); }, 5s, 1ms));
    EXPECT_FALSE(ready(leave)) << "the leave waits for the hide";
    ASSERT_TRUE(send(0, HostEvent::VisibilityChanged{2, false}));
    EXPECT_EQ(leave.get(), answered(nullptr));

    EXPECT_FALSE(game().active);
    EXPECT_EQ(game().generation, 2u) << "the overtaken entry left nothing more";
    EXPECT_EQ(resumes(), 1u);
    EXPECT_EQ(commands(0).back(), deactivate(2, DeactivateReason::match_ended)) << "nothing switched off twice";
    EXPECT_EQ(elapsed(), 0s);
}

TEST_F(GameMode, ALeaveWhileOffStillMovesTheGenerationAndTellsThePageNothing) {
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    auto leave = call("leave_game_mode");
    EXPECT_TRUE(
        eventually([&] { return commands(0).back() == deactivate(1, DeactivateReason::match_ended); }, 5s, 1ms));
    ASSERT_TRUE(send(0, HostEvent::VisibilityChanged{1, false}));
    EXPECT_EQ(leave.get(), answered(nullptr));
    EXPECT_EQ(game().generation, 1u);
    EXPECT_FALSE(game().active);

    // With no host nobody confirms the hide: the leave fails at exactly 3 s.
    activation::stop_overlay_host(*overlay_);
    auto unconfirmed = call("leave_game_mode");
    // The 10 s is just a ceiling for the helper. The first leave used no clock time, so the total
    // equals the hide timeout exactly.
    EXPECT_EQ(run_until_answered(unconfirmed, 10s), refused(activation::kHiddenTimeoutText));
    EXPECT_EQ(elapsed(), activation::kHiddenTimeout);
    EXPECT_EQ(game().generation, 2u);
    // Game mode was off before both leaves, so neither the confirmed nor the failed one sends a
    // resume event.
    EXPECT_EQ(resumes(), 0u);
}

TEST_F(GameMode, AnEntryThatTimesOutAnswersWhyAndLeavesWithoutAWordToThePage) {
    struct Case {
        const char* what;
        std::vector<HostEvent> events;  // written once the activation has been delivered
        // Time from the call to the expected failure, measured on the manual clock.
        Clock::Duration after;
        std::string answer;
    };
    // In the second case the recoverable error does not end the entry early: it still waits for
    // the ready deadline, then answers with the host's error text instead of the timeout text.
    const Case cases[] = {
        {"never ready", {}, activation::kReadyTimeout, std::string(activation::kReadyTimeoutText)},
        {"placement failed, which the host can recover from",
         {HostEvent::Error{"overlay_position_failed", true}},
         activation::kReadyTimeout,
         "overlay_position_failed"},
        {"ready but never shown",
         {HostEvent::Ready{}, HostEvent::SurfaceHealthChanged{true}, HostEvent::ActivationChanged{true},
          HostEvent::DotaWindowChanged{true}},
         activation::kVisibleTimeout,
         std::string(activation::kVisibleTimeoutText)},
    };
    std::size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(spawn(i + 1));
        // The clock is not reset between cases, so each one measures from its own start.
        const auto began = elapsed();
        auto enter = call("enter_game_mode");
        std::uint64_t a = 0;
        // Events are sent only once the activation has reached the host, so they count towards
        // this entry and not towards the state before it.
        ASSERT_TRUE(eventually([&] { return (a = last_activate(i)) != 0; }, 5s, 1ms));
        for (const auto& event : c.events) ASSERT_TRUE(send(i, event));
        // Confirms that the entry has taken in the events and reached its last wait before the
        // clock moves.
        ASSERT_TRUE(waits_until(began + c.after)) << "the entry waits in its last step";
        EXPECT_EQ(run_until_answered(enter, began + 60s), refused(c.answer));
        EXPECT_EQ(elapsed() - began, c.after) << "failed exactly at the deadline";
        EXPECT_FALSE(game().active);
        // The failed entry switches off under the next generation: in the first case the
        // activation is 1 and the switch-off 2.
        EXPECT_EQ(commands(i).back(), deactivate(a + 1, DeactivateReason::readiness_failed));
        EXPECT_EQ(resumes(), 0u);
        ++i;
    }
}

TEST_F(GameMode, AMatchThatEndsDuringGameModeLeavesAtOnceAndTellsThePage) {
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    const auto a = enter_and_show(0);
    // The reader thread makes the leave through the callback given in spawn(), with no page
    // command involved.
    ASSERT_TRUE(send(0, HostEvent::MatchStateChanged{false}));
    EXPECT_FALSE(game().active);
    EXPECT_EQ(resumes(), 1u);
    EXPECT_EQ(commands_once(0, 1).back(), deactivate(a + 1, DeactivateReason::match_ended));
    EXPECT_FALSE(clock_.next_wake().has_value()) << "nothing waits for the hide";

    const auto generation = game().generation;
    // A second report while off must not take a generation, unlike an explicit leave command,
    // which does even then.
    ASSERT_TRUE(send(0, HostEvent::MatchStateChanged{false}));
    EXPECT_EQ(game().generation, generation) << "a match end while off changes nothing";
    EXPECT_EQ(resumes(), 1u);
}

TEST_F(GameMode, QuitLeavesThenSwitchesOffForTheWindowThenShutsTheHostDown) {
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    const auto a = enter_and_show(0);
    const auto before = commands(0).size();
    app_->fake.menu("quit-application");
    EXPECT_EQ(app_->fake.exit_code(), 0);

    auto after = commands(0);
    // The order is part of the check: after activation 1, the leave switches off under 2 and the
    // closing window under 3, and only then comes the shutdown.
    EXPECT_EQ(std::vector<ParentCommand>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              (std::vector<ParentCommand>{deactivate(a + 1, DeactivateReason::match_ended),
                                          deactivate(a + 2, DeactivateReason::main_window_closing),
                                          ParentCommand::Shutdown{}}));
    EXPECT_TRUE(launcher_->hosts().at(0)->killed());
    EXPECT_FALSE(game().active);
    // The loop has ended by now, so resumes() reads the scripts without queuing anything on it.
    EXPECT_EQ(resumes(), 0u) << "the page hears nothing at quit";
}

TEST_F(GameMode, ABrokenGameModeLockRefusesTheCommandsAndLeavesNothing) {
    try {
        // The exception destroys the guard while unwinding, which leaves the lock poisoned for
        // later users.
        auto held = game_->status.lock(kPoisonedLockText);
        throw std::runtime_error("a task failed inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(call("enter_game_mode").get(), refused(kPoisonedLockText));
    EXPECT_EQ(call("leave_game_mode").get(), refused(kPoisonedLockText));
    // These two return no error to the caller, so the checks below look for side effects instead.
    leave_and_resume(app(), DeactivateReason::match_ended);
    force_leave(app());
    // The supervisor's status has a lock of its own and stays readable; game() could not be used
    // here.
    EXPECT_EQ(overlay().activation_generation, 0u) << "nothing was switched off";
    EXPECT_EQ(resumes(), 0u);
}

}  // namespace
}  // namespace quellix::game_mode
