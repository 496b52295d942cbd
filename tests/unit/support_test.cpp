/*
 * Pins down how small support helpers behave at their edges: a lock whose holder threw, thread
 * names too long for the kernel, hashing and encoding, waits on a clock, and environment
 * variables. The tests build their own objects and share only process-wide state, namely the
 * thread names already handed out and the environment, whose variables they set or unset before
 * reading them. Tests of waiting block a second thread on a fake clock, poll until it is
 * registered there, then set a flag or move the clock, and collect the answer through a future.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "../eventually.h"
#include "support/clock.h"
#include "support/digest.h"
#include "support/env.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/stop_flag.h"
#include "support/thread_name.h"

namespace quellix {
namespace {

TEST(Guarded, BrokenLockRefusesLaterUsersWithTheirOwnText) {
    Guarded<int> counter(1);
    // `with` wraps a plain return value in a result, so the callback's 2 arrives through
    // `value()`.
    auto added = counter.with("counter is unavailable", [](int& v) { return ++v; });
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(added.value(), 2);

    // The exception reaches the caller unchanged, but leaving the callback that way also marks the
    // object as broken for good measure of later calls.
    EXPECT_THROW(counter.with("first",
                              [](int& v) -> int {
                                  v = 100;
                                  throw std::runtime_error("fails while holding the lock");
                              }),
                 std::runtime_error);
    EXPECT_TRUE(counter.broken());

    // The 100 written before the throw may be half of a change, so neither way in hands it out.
    // The refusal carries the text passed to that very call, not "first" from the call that broke
    // it.
    auto a = counter.with("TTS dedupe state is unavailable", [](int& v) { return v; });
    auto b = counter.lock("speech playback lock is unavailable");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "TTS dedupe state is unavailable");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "speech playback lock is unavailable");
}

TEST(Guarded, NormalUseAndResultsPassThrough) {
    Guarded<std::string> text("a");
    // A callback that itself returns a result is not wrapped a second time: its "no" comes out
    // directly, and the text "broken" is left for a lock that cannot be used.
    auto failed = text.with("broken", [](std::string&) -> Result<int> { return err("no"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no");
    EXPECT_FALSE(text.broken()) << "an error result is not an abnormal end";
    {
        // The inner braces end the hold before the next `with` asks for the same lock. Access
        // takes two steps, `**lock`: one through the result, one through the held lock.
        auto lock = text.lock("broken");
        ASSERT_TRUE(lock.ok());
        **lock += "b";
    }
    EXPECT_EQ(text.with("broken", [](std::string& s) { return s; }).value(), "ab");
}

// Four threads add 10000 each, so one increment lost to an unguarded read and write would leave
// the total below 40000.
TEST(Guarded, SerialisesWriters) {
    Guarded<long> total(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) (void)total.with("x", [](long& v) { return ++v; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total.with("x", [](long& v) { return v; }).value(), 40000);
}

TEST(ThreadName, KernelNamesFitAndStayUnique) {
    struct Case {
        const char* full;
        unsigned serial;
        const char* kernel;
    };
    // A leading "quellix-" becomes "qlx-", and a result that fits stays whole.
    // "qlx-single-instance" has 19 characters, so it is cut to 13 and "~1" brings it to 15. Serial
    // 0 still gives "~1" when a name is cut, while serial 7 gives "~7".
    const Case cases[] = {
        {"quellix-blocking", 0, "qlx-blocking"},
        {"quellix-single-instance", 0, "qlx-single-in~1"},
        {"quellix-overlay-supervisor", 0, "qlx-overlay-s~1"},
        {"quellix-overlay-host-protocol", 7, "qlx-overlay-h~7"},
        {"worker", 0, "worker"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernel_thread_name(c.full, c.serial), c.kernel) << c.full;
        // Linux keeps 16 bytes for a thread name including the closing null, which leaves 15
        // characters.
        EXPECT_LE(kernel_thread_name(c.full, c.serial).size(), 15u);
    }

    // Names with a long common beginning get distinct kernel names; the full names are kept.
    std::vector<std::string> names = {"quellix-overlay-events-1", "quellix-overlay-events-2",
                                      "quellix-overlay-events-3"};
    std::set<std::string> kernel;
    // All three shorten to the same "qlx-overlay-e", so only the serial can tell them apart. Each
    // thread is joined before the next starts: `kernel` needs no lock, and a serial must not come
    // back into use just because its thread has ended.
    for (const auto& name : names) {
        std::thread([&] {
            set_current_thread_name(name);
            EXPECT_EQ(current_thread_name(), name);
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            kernel.insert(buffer);
        }).join();
    }
    EXPECT_EQ(kernel.size(), names.size());

    // A chosen kernel name is used as it is while it is free; a second user gets a serial.
    std::vector<std::string> chosen;
    // The first thread is gone when the second asks, yet the chosen name still counts as taken.
    for (int i = 0; i < 2; ++i) {
        std::thread([&] {
            set_current_thread_name("quellix-overlay-host-protocol", "qlx-test-proto");
            EXPECT_EQ(current_thread_name(), "quellix-overlay-host-protocol");
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            chosen.push_back(buffer);
        }).join();
    }
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0], "qlx-test-proto");
    EXPECT_NE(chosen[1], chosen[0]);
    // Only the first 12 characters are compared, which leaves three of the 15 for "~" and a serial
    // of one or two digits, whatever earlier threads have used up.
    EXPECT_EQ(chosen[1].rfind("qlx-test-pro", 0), 0u) << chosen[1];
    EXPECT_NE(chosen[1].find('~'), std::string::npos) << chosen[1];
}

TEST(Digest, Sha256KnownAnswers) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave too little room in a 64-byte block for the padding byte and the 8-byte
    // length, so the padding must run into a second block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes is exactly 15625 blocks, so the padding fills a block of its own.
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Fed in odd pieces, across block boundaries.
    std::string text(200, 'x');
    Sha256 pieces;
    // 200 bytes make 28 pieces of 7 and a last one of 4. The piece starting at 63 straddles the
    // first block boundary at 64.
    for (std::size_t i = 0; i < text.size(); i += 7) pieces.update(std::string_view(text).substr(i, 7));
    auto digest = pieces.finish();
    EXPECT_EQ(hex_lower(digest.data(), digest.size()), sha256_hex(text));
}

TEST(Digest, Base64WithPadding) {
    // One leftover byte gives two "=", two give one, and none gives no padding. The last case has
    // bytes above 0x7F and needs "/" from the standard alphabet.
    const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
    }
}

TEST(Json, StringLiteralIsDataNotCode) {
    // Holds what could end a script string or its surrounding element early: a quote, a closing
    // script tag, a newline, and U+2028 and U+2029, which older JavaScript treats as line ends.
    const std::string tricky = "\");alert(1);//</script>\u2028\u2029\n\\'`${x}";
    std::string literal = json_string_literal(tricky);
    EXPECT_EQ(literal.front(), '"');
    EXPECT_EQ(literal.back(), '"');
    // `unsigned char` matters: as a signed `char`, a byte above 0x7F would be negative and pass
    // the check.
    for (unsigned char c : literal) EXPECT_LT(c, 0x80) << "non-ASCII stays escaped";
    EXPECT_EQ(literal.find('\n'), std::string::npos);
    EXPECT_EQ(Json::parse(literal).get<std::string>(), tricky);
    EXPECT_EQ(json_dump(Json("\xff")), "\"\xEF\xBF\xBD\"") << "invalid UTF-8 is replaced, not thrown";
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
    FakeClock clock(5000);
    auto start = clock.now();
    EXPECT_EQ(clock.now(), start);
    // A sleep moves the clock at once and is counted; `advance` moves it uncounted. So 5000 + 1500
    // + 500 gives 7000, with one sleep.
    clock.sleep_for(std::chrono::milliseconds(1500));
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(clock.unix_millis(), 7000);
    EXPECT_EQ(clock.sleeps(), 1u);
}

// True once a thread waits on `clock`; false when none has after 10 s.
bool waits(FakeClock& clock) {
    // Called before a notify or an advance, so that the other thread is really waiting and not
    // still about to start.
    return test_support::eventually([&] { return !clock.waiting_until().empty(); }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(1));
}

TEST(Clock, AWaitOnTheFakeClockEndsWhenNotifiedOrWhenTheClockReachesItsDeadline) {
    FakeClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    bool flag = false;
    const auto deadline = clock.now() + std::chrono::seconds(10);
    // The caller's loop, as every user of a deadline writes it: true once the deadline is reached.
    auto wait = [&] {
        std::unique_lock lock(mutex);
        while (!flag) {
            if (clock.wait_until(lock, changed, deadline)) return true;
        }
        return false;
    };

    auto notified = std::async(std::launch::async, wait);
    EXPECT_TRUE(waits(clock));
    EXPECT_EQ(clock.waiting_until(), std::vector{deadline});
    {
        // Set under the mutex, so the change cannot fall between the waiter's look at the flag and
        // its sleep, where the notify would be lost.
        std::lock_guard lock(mutex);
        flag = true;
    }
    changed.notify_all();
    EXPECT_FALSE(notified.get()) << "woken before its deadline";
    EXPECT_EQ(clock.now(), deadline - std::chrono::seconds(10)) << "a wait does not move the clock";

    // No lock is needed here: `get()` has seen the first waiter finish, and the second has not
    // started.
    flag = false;
    auto timed_out = std::async(std::launch::async, wait);
    EXPECT_TRUE(waits(clock));
    // One nanosecond short of the deadline the waiter must still be blocked, which 30 ms of real
    // time gives it a chance to disprove.
    clock.advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
    EXPECT_EQ(timed_out.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    clock.advance(std::chrono::nanoseconds(1));
    EXPECT_TRUE(timed_out.get());
    EXPECT_TRUE(clock.waiting_until().empty());
}

// The waiter sleeps until the flag is set, not in slices that look at it: the wait ends at the set, and
// a wait that nothing interrupts lasts its whole duration.
TEST(StopFlag, AWaitEndsWhenTheFlagIsSetOrWhenItsTimeHasPassed) {
    FakeClock clock;
    StopFlag stop;
    // The result is true when the full time passed and false when the flag cut the wait short.
    auto stopped = std::async(std::launch::async, [&] { return stop.wait_unless_set(clock, std::chrono::hours(1)); });
    EXPECT_TRUE(waits(clock));
    stop.set();
    EXPECT_FALSE(stopped.get());
    EXPECT_FALSE(stop.wait_unless_set(clock, std::chrono::seconds(1))) << "a set flag ends every wait at once";
    EXPECT_EQ(clock.now(), FakeClock().now()) << "nothing waited for the clock";

    // The flag stays set until cleared; without this the next wait would return false at once.
    stop.clear();
    auto passed = std::async(std::launch::async, [&] { return stop.wait_unless_set(clock, std::chrono::seconds(2)); });
    EXPECT_TRUE(waits(clock));
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(passed.get());

    // On the real clock, a set from another thread wakes a long wait within moments.
    StopFlag real;
    const auto began = std::chrono::steady_clock::now();
    auto woken =
        std::async(std::launch::async, [&] { return real.wait_unless_set(Clock::real(), std::chrono::seconds(30)); });
    // Gives the other thread time to enter its wait, so the set has a sleeper to wake. The 5 s
    // limit below is generous for a slow machine yet well under the 30 s wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    real.set();
    EXPECT_FALSE(woken.get());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST(Env, MapAndRealEnvironment) {
    MapEnv env(std::map<std::string, std::string>{{"A", "1"}});
    env.set("B", "").unset("A");
    EXPECT_EQ(env.get("A"), std::nullopt);
    EXPECT_EQ(env.get("B"), "") << "set but empty differs from unset";
    ::setenv("QUELLIX_TEST_VAR", "x=y", 1);
    EXPECT_EQ(Env::real().get("QUELLIX_TEST_VAR"), "x=y");
    EXPECT_EQ(Env::real().all().at("QUELLIX_TEST_VAR"), "x=y");
}

// What the process sets for its own libraries stays out of its children's environment; what its parent gave
// it is passed on untouched.
TEST(Env, OwnVariablesReachThisProcessOnly) {
    ::unsetenv("QUELLIX_TEST_OWN");
    ::setenv("QUELLIX_TEST_GIVEN", "parent", 1);
    set_own_variable("QUELLIX_TEST_OWN", "1");
    // The parent's value wins: the call leaves an existing variable alone.
    set_own_variable("QUELLIX_TEST_GIVEN", "mine");
    EXPECT_EQ(Env::real().get("QUELLIX_TEST_OWN"), "1") << "the process's libraries read it";
    EXPECT_EQ(Env::real().all().count("QUELLIX_TEST_OWN"), 0u) << "no child gets it";
    EXPECT_EQ(Env::real().get("QUELLIX_TEST_GIVEN"), "parent");
    EXPECT_EQ(Env::real().all().at("QUELLIX_TEST_GIVEN"), "parent");
}

// A variable held for a moment reaches this process's libraries then and only then, and no child of that
// moment; afterwards the environment is what it was, whether the variable was unset, given by the parent or
// already one of the process's own.
TEST(Env, ScopedOwnVariableHoldsOnlyForItsScope) {
    ::unsetenv("QUELLIX_TEST_HELD");
    {
        ScopedOwnVariable held("QUELLIX_TEST_HELD", "/nonexistent");
        EXPECT_EQ(Env::real().get("QUELLIX_TEST_HELD"), "/nonexistent");
        EXPECT_EQ(Env::real().all().count("QUELLIX_TEST_HELD"), 0u) << "no child started meanwhile gets it";
    }
    EXPECT_EQ(Env::real().get("QUELLIX_TEST_HELD"), std::nullopt);

    ::setenv("QUELLIX_TEST_HELD", "parent", 1);
    {
        // Unlike `set_own_variable`, a scoped hold does override the parent's value. Meanwhile
        // `all()` omits the name altogether instead of showing "parent".
        ScopedOwnVariable held("QUELLIX_TEST_HELD", "mine");
        EXPECT_EQ(Env::real().get("QUELLIX_TEST_HELD"), "mine");
        EXPECT_EQ(Env::real().all().count("QUELLIX_TEST_HELD"), 0u);
    }
    EXPECT_EQ(Env::real().get("QUELLIX_TEST_HELD"), "parent");
    EXPECT_EQ(Env::real().all().at("QUELLIX_TEST_HELD"), "parent") << "the parent's value is passed on again";

    {
        ScopedOwnVariable idle("QUELLIX_TEST_HELD", "mine", false);
        EXPECT_EQ(Env::real().get("QUELLIX_TEST_HELD"), "parent") << "an inactive hold changes nothing";
    }

    ::unsetenv("QUELLIX_TEST_HELD_OWN");
    // The destructor must restore more than the value "1": if the mark as an own variable were
    // lost, `all()` would start to list it.
    set_own_variable("QUELLIX_TEST_HELD_OWN", "1");
    { ScopedOwnVariable held("QUELLIX_TEST_HELD_OWN", "2"); }
    EXPECT_EQ(Env::real().get("QUELLIX_TEST_HELD_OWN"), "1");
    EXPECT_EQ(Env::real().all().count("QUELLIX_TEST_HELD_OWN"), 0u) << "an own variable stays the process's own";
}

// Where per-user data goes: never relative to wherever the program was started.
TEST(Env, XdgBaseFoldersAreAbsoluteOrNone) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<std::filesystem::path> expected;
    };
    // An absolute XDG_DATA_HOME is taken as it is, without the suffix and even without HOME. A
    // relative or empty one falls back to HOME plus the suffix, and a relative HOME gives none.
    // Bytes that are not UTF-8 pass through unchanged.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg"},
        {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
        {{{"HOME", "/home/\xff\xfe"}}, "/home/\xff\xfe/.local/share"},
        {{{"XDG_DATA_HOME", "/d\xff"}}, "/d\xff"},
        {{{"XDG_DATA_HOME", "data"}, {"HOME", "home"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xdg_base_dir(MapEnv(c.vars), "XDG_DATA_HOME", ".local/share"), c.expected)
            << (c.expected ? c.expected->string() : "none");
    }
}

}  // namespace
}  // namespace quellix
