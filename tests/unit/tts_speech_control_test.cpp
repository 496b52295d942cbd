/*
 * Drives the speech control state with a fake clock and a fake runner, so that dedupe windows,
 * block flags and playback order can be tested without an engine. Claims go through a register
 * that refuses a repeated id, or a repeated text, for 60 seconds. Speeches take two steps:
 * speak_text accepts the text and gives it a generation, and the callable it returns plays it
 * later under a playback lock. Setting a block bit, cancelling or accepting a newer speech moves
 * the generation on, and a speech whose generation has passed is stale and must stop or not start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "../eventually.h"
#include "tts/speech_control.h"

namespace quellix::tts {
namespace {

using namespace std::chrono_literals;

// A runner that plays until it is told to finish or its speech turns stale, and remembers which.
class FakeRunner {
public:
    // The callable captures this, so the FakeRunner has to outlive the SpeechState it is handed
    // to. It holds mutex_ for the whole speech except while wait_for sleeps, and those gaps are
    // what let the test thread read the lists or call finish_all.
    SpeechRunner runner() {
        return [this](const SpeechRequest& request, const std::function<bool()>& current) -> Result<void> {
            std::unique_lock lock(mutex_);
            // Recorded before the wait loop, so wait_started can return while the speech is still
            // playing.
            started_.push_back(request.text);
            changed_.notify_all();
            while (!finish_ && (current() || hold_)) changed_.wait_for(lock, 1ms);
            (current() ? finished_ : cut_).push_back(request.text);
            // Checked after the text has been filed, so a speech that ends in an error or a throw
            // still shows up in finished_ or cut_.
            if (fail_with_) return err(*fail_with_);
            if (throw_) throw std::runtime_error("runner blew up");
            return ok();
        };
    }
    // Counts all speeches started so far, so it also returns at once when the speech began before
    // the call. A timeout after 5 seconds records a failure but leaves just this helper; the
    // calling test carries on.
    void wait_started(std::size_t n) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 5s, [&] { return started_.size() >= n; }));
    }
    // Sends no notification because the runner's loop wakes every millisecond and sees the flag
    // then. Nothing resets finish_, so later speeches end at their first check of the loop.
    void finish_all() {
        std::lock_guard lock(mutex_);
        finish_ = true;
    }
    // Returns a copy taken under the lock, so a test can compare it while another thread may still
    // be adding to the list.
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<std::string> finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    std::vector<std::string> cut() {
        std::lock_guard lock(mutex_);
        return cut_;
    }

    // This and the two flags below are read by the runner under mutex_ but set by tests without
    // it, so set them before a speech starts or after it has returned.
    std::optional<std::string> fail_with_;
    bool throw_ = false;
    // Keeps playing after the speech turned stale, as an engine slow to stop would.
    bool hold_ = false;

private:
    std::mutex mutex_;
    // Notified when a speech starts, which is what wait_started waits for.
    std::condition_variable changed_;
    bool finish_ = false;
    // A started text ends up in one of the other two lists: finished_ if it was still current when
    // the loop ended, cut_ if it had turned stale.
    std::vector<std::string> started_, finished_, cut_;
};

// A state ready to claim and speak. The order of the members matters: state is built from clock
// and runner, so it must come after them, and it is then destroyed before them. A new state starts
// with the lifecycle bit set, which would refuse claims and drop speeches, so the constructor
// clears it; the generation stays at 0.
struct Unblocked {
    FakeClock clock;
    FakeRunner runner;
    SpeechState state{clock, runner.runner()};
    Unblocked() { state.clear_block(SpeechBlock::lifecycle); }
};

// ---- claims ----

struct ClaimStep {
    std::chrono::milliseconds at;  // since the scenario's start
    std::string id;
    std::string text;
    // Kept as raw text so that misspelt policies can be passed in too.
    std::string policy;
    // A bool is the expected answer, a string the expected error. The table wraps its errors in
    // std::string so that they select the second alternative.
    std::variant<bool, std::string> answer;
};

// The steps share one state, so an answer depends on the claims won before it, and their times
// must not go backwards.
struct ClaimScenario {
    const char* name;
    std::vector<ClaimStep> steps;
};

// A claim answers true when it wins and false when it repeats an earlier one. The window includes
// its end: after a win at 0 ms the same id is refused at 60,000 ms and wins at 60,001 ms. The
// policy of the new claim, not of the recorded one, decides whether texts are compared.
TEST(TtsClaim, WindowAndMatchingRules) {
    const std::string id = "message_id";
    const std::string both = "message_and_text";
    const std::vector<ClaimScenario> scenarios = {
        {"text match ignores case and spacing, only under message_and_text",
         {{0ms, "a1", "Купи  ВАРДЫ", both, true},
          {2000ms, "a2", "купи\tварды ", both, false},
          {2000ms, "a2", "купи варды", id, true}}},
        {"the same id within the window, at its end and after it",
         {{0ms, "x", "один", id, true},
          {59'999ms, "x", "другой", id, false},
          {60'000ms, "x", "третий", id, false},
          {60'001ms, "x", "четвёртый", id, true}}},
        {"a refused repeat does not extend the window",
         {{0ms, "x", "t", both, true}, {30'000ms, "x", "t", both, false}, {60'001ms, "x", "t", both, true}}},
        {"ids are compared untrimmed",
         {{0ms, "id", "первый", id, true},
          {1ms, " id", "второй", id, true},
          {2ms, "id ", "третий", id, true},
          {3ms, " id", "четвёртый", id, false}}},
        {"the earlier claim's policy does not matter",
         {{0ms, "a", "Рошан жив", id, true}, {1ms, "b", "рошан ЖИВ", both, false}, {2ms, "c", "рошан жив", id, true}}},
        {"a text match also ends with the window",
         {{0ms, "a", "Tормент", both, true},
          {60'000ms, "b", "tормент", both, false},
          {60'001ms, "c", "tормент", both, true}}},
        {"blank inputs answer false before the policy is looked at",
         {{0ms, "a", " \u00A0\t", "bogus", false},
          {0ms, "\u2003", "текст", "Message_id", false},
          {0ms, "", "текст", both, false},
          {0ms, "a", "текст", "Message_id", std::string(kUnsupportedPolicy)},
          {0ms, "a", "текст", "message_and_text ", std::string(kUnsupportedPolicy)},
          {0ms, "a", "текст", "", std::string(kUnsupportedPolicy)},
          {0ms, "a", "текст", id, true}}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A new state for each scenario, so no claim leaks from one to the next.
        Unblocked s;
        auto start = s.clock.now();
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE("at " + std::to_string(step.at.count()) + " ms, id \"" + step.id + "\"");
            // Step times count from the scenario's start while advance takes a difference. Going
            // from 59,999 ms to 60,000 ms therefore advances by 1 ms, and two steps at the same
            // time advance by zero.
            s.clock.advance(start + step.at - s.clock.now());
            auto answer = claim_tts_advice(s.state, step.id, step.text, step.policy);
            // get_if gives null when the step expects an error, which sends it to the else branch.
            if (auto expected = std::get_if<bool>(&step.answer)) {
                ASSERT_TRUE(answer.ok()) << answer.error();
                EXPECT_EQ(answer.value(), *expected);
            } else {
                ASSERT_FALSE(answer.ok());
                EXPECT_EQ(answer.error(), std::get<std::string>(step.answer));
            }
        }
    }
}

// Follows the flags through 1, 5, 4 and 0: lifecycle alone, with voice added, voice alone, then
// none. A claim can win only at 0.
TEST(TtsClaim, AnyBlockBitRefusesClaimsUntilAllAreClear) {
    FakeClock clock;
    FakeRunner runner;
    SpeechState state(clock, runner.runner());
    // A fresh host: lifecycle blocked.
    EXPECT_EQ(claim_tts_advice(state, "a", "текст", "message_id").value(), false);
    // Voice is set before lifecycle is cleared, so the flags do not pass through 0 on the way.
    state.set_block(SpeechBlock::voice);
    state.clear_block(SpeechBlock::lifecycle);
    EXPECT_EQ(claim_tts_advice(state, "a", "текст", "message_id").value(), false);
    // Blocked claims leave nothing behind: the same advice wins once unblocked.
    state.clear_block(SpeechBlock::voice);
    EXPECT_EQ(claim_tts_advice(state, "a", "текст", "message_id").value(), true);
    EXPECT_EQ(claim_tts_advice(state, "a", "текст", "message_id").value(), false);
    // A bogus policy while blocked is not an error.
    state.set_block(SpeechBlock::panel);
    // The block check comes before the policy check, so the answer is a plain false where an
    // unblocked state would report the unsupported policy.
    EXPECT_EQ(claim_tts_advice(state, "b", "текст", "bogus").value(), false);
}

// Makes 101 claims, id0 to id100, in 101 ms, far inside the window, so an entry can only vanish
// because the register is full.
TEST(TtsClaim, TheRegisterForgetsTheOldestBeyondAHundred) {
    Unblocked s;
    for (int i = 0; i <= 100; ++i) {
        s.clock.advance(1ms);
        ASSERT_EQ(claim_tts_advice(s.state, "id" + std::to_string(i), "text " + std::to_string(i), "message_and_text")
                      .value(),
                  true)
            << i;
    }
    // The first was pushed out; the second is still there.
    EXPECT_EQ(claim_tts_advice(s.state, "id0", "text 0", "message_and_text").value(), true);
    // Winning id0 again added an entry and pushed out id1, which leaves id2 as the oldest of a
    // hundred. That it is still refused shows the limit is not lower than 100, as the win of id0
    // shows it is not higher.
    EXPECT_EQ(claim_tts_advice(s.state, "id2", "other", "message_id").value(), false);
}

// Works on a bare register. At t0 + 61s the entry "old" is 61 seconds old and is dropped, while
// "young" is 31 seconds old and stays, so with "new" added the size is 2. The queue runs from
// oldest at the front to newest at the back.
TEST(TtsClaim, PruningStopsAtTheFirstYoungEntry) {
    ClaimRegister queue;
    auto t0 = Clock::Instant{} + 1h;
    ASSERT_TRUE(claim_dedupe_key(queue, "old", "a", t0, false));
    ASSERT_TRUE(claim_dedupe_key(queue, "young", "b", t0 + 30s, false));
    ASSERT_TRUE(claim_dedupe_key(queue, "new", "c", t0 + 61s, false));
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.front().message_id, "young");
    EXPECT_EQ(queue.back().text, "c");
    EXPECT_EQ(queue.back().claimed_at, t0 + 61s);
}

// Matching is by id, or by text as well when include_text is set. An age of exactly 60 seconds
// still matches and one nanosecond more does not.
TEST(TtsClaim, EntryMatching) {
    auto t0 = Clock::Instant{} + 1h;
    TtsDedupeEntry with_id{"купи варды", "a1", t0};
    // A missing id is not the same as an empty one: looking up "" without text comparison must not
    // match this entry.
    TtsDedupeEntry without_id{"купи варды", std::nullopt, t0};
    struct Case {
        const TtsDedupeEntry* entry;
        const char* id;
        const char* text;
        bool include_text;
        Clock::Duration age;
        bool matches;
    } cases[] = {
        {&with_id, "a1", "другое", false, 60s, true},     {&with_id, "a1", "другое", false, 60s + 1ns, false},
        {&with_id, "a2", "купи варды", false, 1s, false}, {&with_id, "a2", "купи варды", true, 1s, true},
        {&with_id, "a2", "Купи варды", true, 1s, false},  // the caller normalises
        {&without_id, "", "другое", false, 1s, false},    {&without_id, "", "купи варды", true, 1s, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(claim_entry_matches(*c.entry, c.id, c.text, c.include_text, t0 + c.age), c.matches)
            << c.id << " / " << c.text << " / " << c.include_text;
    }
}

// Throws from inside the locked computation once.
class ThrowingClock final : public Clock {
public:
    // Disarms itself before throwing, so just one call fails and the clock works again afterwards.
    // Otherwise the time stands still, and no claim ages out of the window.
    Instant now() const override {
        if (armed_) {
            armed_ = false;
            throw std::runtime_error("clock failed");
        }
        return Instant{} + 1h;
    }
    std::int64_t unix_millis() const override { return 0; }
    void sleep_for(Duration) override {}
    // Mutable because now() is const and still has to clear it.
    mutable bool armed_ = false;
};

// An exception during the locked step comes back as an error with the exception's own text, and
// from then on the register counts as unusable, even though the clock has recovered.
TEST(TtsClaim, ABrokenRegisterRefusesEveryLaterClaim) {
    ThrowingClock clock;
    FakeRunner runner;
    SpeechState state(clock, runner.runner());
    state.clear_block(SpeechBlock::lifecycle);
    ASSERT_EQ(claim_tts_advice(state, "a", "x", "message_id").value(), true);
    clock.armed_ = true;
    auto failed = claim_tts_advice(state, "b", "y", "message_id");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "clock failed");
    // "b" is the id whose claim failed and "c" has not been seen before. Both get the same error,
    // so it comes from the broken register and not from a match.
    for (const char* id : {"b", "c"}) {
        auto later = claim_tts_advice(state, id, "z", "message_id");
        ASSERT_FALSE(later.ok());
        EXPECT_EQ(later.error(), kDedupeStateUnavailable);
    }
    // Paths before the lock are unchanged.
    EXPECT_EQ(claim_tts_advice(state, "d", " ", "message_id").value(), false);
    // The policy is checked before the register is touched, so this error wins over the
    // unavailable state.
    EXPECT_EQ(claim_tts_advice(state, "d", "z", "bogus").error(), kUnsupportedPolicy);
}

// ---- generation and block flags ----

TEST(TtsBlockFlags, SettingMovesTheGenerationEveryTimeClearingNever) {
    FakeClock clock;
    FakeRunner runner;
    SpeechState state(clock, runner.runner());
    // The bits are 1 for lifecycle, 2 for panel and 4 for voice, so setting voice on a fresh state
    // gives 1 + 4 = 5.
    EXPECT_EQ(state.block_flags(), 1);
    EXPECT_EQ(state.generation(), 0u);
    struct Step {
        const char* what;
        std::function<void()> act;
        std::uint8_t flags;
        std::uint64_t generation;
    };
    // The steps build on one another, so a new one in the middle shifts the expected generations
    // of all that follow.
    const std::vector<Step> steps = {
        {"set voice", [&] { state.set_block(SpeechBlock::voice); }, 5, 1},
        {"set voice again", [&] { state.set_block(SpeechBlock::voice); }, 5, 2},
        {"clear lifecycle", [&] { state.clear_block(SpeechBlock::lifecycle); }, 4, 2},
        {"clear lifecycle again", [&] { state.clear_block(SpeechBlock::lifecycle); }, 4, 2},
        {"set panel", [&] { state.set_block(SpeechBlock::panel); }, 6, 3},
        {"clear voice", [&] { state.clear_block(SpeechBlock::voice); }, 2, 3},
        {"clear panel", [&] { state.clear_block(SpeechBlock::panel); }, 0, 3},
        {"cancel", [&] { cancel_speech(state); }, 0, 4},
        {"cancel", [&] { cancel_speech(state); }, 0, 5},
        // A publication: lifecycle open, panel and voice blocked.
        {"publish open, blocked, blocked",
         [&] {
             // Publishing false acts as a clear and true as a set. The two blocked bits therefore
             // move the generation from 5 to 7, and the open one leaves it alone.
             state.publish_block(SpeechBlock::lifecycle, false);
             state.publish_block(SpeechBlock::panel, true);
             state.publish_block(SpeechBlock::voice, true);
         },
         6, 7},
        {"publish the same again",
         [&] {
             // The flags stay at 6, yet the generation goes from 7 to 9, because setting a bit
             // that is already set counts again.
             state.publish_block(SpeechBlock::lifecycle, false);
             state.publish_block(SpeechBlock::panel, true);
             state.publish_block(SpeechBlock::voice, true);
         },
         6, 9},
        {"shutdown", [&] { state.set_block(SpeechBlock::lifecycle); }, 7, 10},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(state.block_flags(), step.flags) << step.what;
        EXPECT_EQ(state.generation(), step.generation) << step.what;
        EXPECT_EQ(state.blocked(), step.flags != 0) << step.what;
    }
}

// A dropped speech still yields a callable, and calling it answers ok without reaching the runner.
TEST(TtsSpeak, BlankOrBlockedSpeechIsDroppedWithoutMovingTheGeneration) {
    FakeClock clock;
    FakeRunner runner;
    SpeechState state(clock, runner.runner());
    // Fresh host: lifecycle blocked.
    EXPECT_TRUE(speak_text(state, "Привет", std::nullopt, std::nullopt, std::nullopt)().ok());
    // Opened here so that the next two speeches can be dropped for their blank text alone.
    state.clear_block(SpeechBlock::lifecycle);
    EXPECT_TRUE(speak_text(state, "   \u3000\n", std::nullopt, std::nullopt, std::nullopt)().ok());
    EXPECT_TRUE(speak_text(state, "", std::nullopt, std::nullopt, std::nullopt)().ok());
    state.set_block(SpeechBlock::panel);
    // Read after set_block, which moves the generation itself.
    std::uint64_t before = state.generation();
    EXPECT_TRUE(speak_text(state, "Привет", std::nullopt, std::nullopt, std::nullopt)().ok());
    EXPECT_EQ(state.generation(), before);
    EXPECT_TRUE(runner.started().empty());
}

// The cancel takes generation 1, so the accepted speech gets 2. Accepting trims the text but
// leaves the voice's spaces and the volume of 120 as they are; clamping belongs to
// speech_settings.
TEST(TtsSpeak, AcceptedSpeechTakesTheNextGenerationAndKeepsItsArguments) {
    Unblocked s;
    cancel_speech(s.state);
    auto request = s.state.accept("  Смотри на карту\t", -3, 120u, std::string(" Irina "));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, "Смотри на карту");
    EXPECT_EQ(request->rate, -3);
    EXPECT_EQ(request->volume, 120u);
    EXPECT_EQ(request->voice, " Irina ");
    EXPECT_EQ(request->generation, 2u);
    EXPECT_EQ(s.state.generation(), 2u);
}

TEST(TtsSpeak, PlaysWhenCurrentAndPassesTheRunnersError) {
    Unblocked s;
    // Lets the runner return at once, so the callables can run on the test's own thread.
    s.runner.finish_all();
    EXPECT_TRUE(speak_text(s.state, "раз", std::nullopt, std::nullopt, std::nullopt)().ok());
    s.runner.fail_with_ = "engine said no";
    auto failed = speak_text(s.state, "два", std::nullopt, std::nullopt, std::nullopt)();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "engine said no");
    EXPECT_EQ(s.runner.finished(), (std::vector<std::string>{"раз", "два"}));
}

// Cancelling only moves the generation on and leaves no mark for later: the next speech takes a
// newer generation and is current.
TEST(TtsSpeak, CancelWithNothingPlayingLeavesTheNextSpeechAlone) {
    Unblocked s;
    s.runner.finish_all();
    cancel_speech(s.state);
    EXPECT_TRUE(speak_text(s.state, "после отмены", std::nullopt, std::nullopt, std::nullopt)().ok());
    EXPECT_EQ(s.runner.finished(), std::vector<std::string>{"после отмены"});
}

TEST(TtsSpeak, ANewerSpeechCutsThePlayingOneAndOnlyItIsHeard) {
    Unblocked s;
    auto first = speak_text(s.state, "первая", std::nullopt, std::nullopt, std::nullopt);
    // Starts as an error so that a callable that did not run cannot pass for a success.
    Result<void> first_answer = err("not run");
    std::thread a([&] { first_answer = first(); });
    s.runner.wait_started(1);
    // The second call arrives while the first plays.
    auto second = speak_text(s.state, "вторая", std::nullopt, std::nullopt, std::nullopt);
    // Joined before finish_all, so the first speech can end only by turning stale. Accepting the
    // second one is enough for that; its callable has not run yet.
    a.join();
    EXPECT_TRUE(first_answer.ok());
    s.runner.finish_all();
    EXPECT_TRUE(second().ok());
    EXPECT_EQ(s.runner.cut(), std::vector<std::string>{"первая"});
    EXPECT_EQ(s.runner.finished(), std::vector<std::string>{"вторая"});
}

// The playing speech holds the playback lock while a second waits for it. Once the stop has made
// the waiting one stale, it must answer ok without reaching the runner when the lock comes free.
TEST(TtsSpeak, SpeechesQueuedBehindTheLockTurnStaleAndNeverPlay) {
    struct Case {
        const char* what;
        std::function<void(SpeechState&)> stop;
    } cases[] = {
        {"voice blocked", [](SpeechState& state) { state.set_block(SpeechBlock::voice); }},
        {"panel blocked", [](SpeechState& state) { state.set_block(SpeechBlock::panel); }},
        {"cancelled", [](SpeechState& state) { cancel_speech(state); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Unblocked s;
        // Accepting the queued speech already makes the first one stale. Without hold_ the first
        // would end there and free the lock, and the queued one could play before the stop.
        s.runner.hold_ = true;
        auto playing = speak_text(s.state, "играет", std::nullopt, std::nullopt, std::nullopt);
        std::thread a([&] { EXPECT_TRUE(playing().ok()); });
        s.runner.wait_started(1);
        auto queued = speak_text(s.state, "в очереди", std::nullopt, std::nullopt, std::nullopt);
        Result<void> queued_answer = err("not run");
        // Hands over b's thread id, so the test knows which thread to watch and that it is
        // running.
        std::promise<platform::ProcessId> asking;
        std::thread b([&] {
            asking.set_value(test_support::current_thread_id());
            queued_answer = queued();
        });
        // The stop has to come while b is waiting; stopping earlier would not test a speech caught
        // behind the lock.
        EXPECT_TRUE(test_support::blocks(asking.get_future().get())) << "b waits for the playback lock";
        // Must come before finish_all, which frees the lock and would let the queued speech play
        // while still current.
        c.stop(s.state);
        s.runner.finish_all();
        a.join();
        b.join();
        EXPECT_TRUE(queued_answer.ok());
        EXPECT_EQ(s.runner.started(), std::vector<std::string>{"играет"});
    }
}

// The runner's exception becomes an error with its text, and the playback lock then counts as
// broken for good.
TEST(TtsSpeak, ARunnerThatThrowsBreaksThePlaybackLockForLaterSpeeches) {
    Unblocked s;
    s.runner.finish_all();
    s.runner.throw_ = true;
    auto thrown = speak_text(s.state, "раз", std::nullopt, std::nullopt, std::nullopt)();
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error(), "runner blew up");
    // Switched off so that the next failure can come only from the lock.
    s.runner.throw_ = false;
    std::uint64_t before = s.state.generation();
    auto later = speak_text(s.state, "два", std::nullopt, std::nullopt, std::nullopt)();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), kPlaybackLockUnavailable);
    // Accepting a speech does not need the playback lock, so the generation still moves although
    // nothing plays.
    EXPECT_EQ(s.state.generation(), before + 1);
    EXPECT_EQ(s.runner.started(), std::vector<std::string>{"раз"});
}

}  // namespace
}  // namespace quellix::tts
