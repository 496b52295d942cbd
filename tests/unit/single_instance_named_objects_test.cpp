/*
 * Checks Windows-style named objects, a mutex and auto-reset events, that live in a private folder
 * on Linux. The path runs from the environment to a runtime folder, which is checked and opened as
 * a scope, and from the scope and a name to an object that can be set and waited on. The tests
 * follow it in that order: names first, then the choice and the refusal of folders, then events.
 * Folders are real ones under temporary directories, so modes, owners and links are those the
 * kernel reports.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../temp_dir.h"
#include "platform/named_objects.h"

namespace quellix::platform {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The converter and the Linux objects must give this same text, so a bad name reads alike wherever
// it is refused.
constexpr const char* kNulRefused = "Windows object name contains a NUL character";
constexpr const char* kNotUtf8 = "Windows object name is not valid UTF-8";

using test_support::TempDir;

TEST(SingleInstanceObjectName, ConvertsUtf8ToNulTerminatedUtf16) {
    struct Case {
        std::string name;
        std::u16string units;
    };
    // The last two cases sit at the limit of a single unit. U+FFFF still fits in one. U+1F600 less
    // 0x10000 is 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give
    // DE00.
    const Case cases[] = {
        {"Local\\Quellix.Main.7A49F521-1E89-49F8-8DC2-2266856A8D0C.Mutex",
         u"Local\\Quellix.Main.7A49F521-1E89-49F8-8DC2-2266856A8D0C.Mutex"s},
        {"", u""s},
        {"Ключ-é", u"Ключ-é"s},
        {"a\xF0\x9F\x98\x80", u"a\xD83D\xDE00"s},  // outside the BMP: a surrogate pair
        {"\xEF\xBF\xBF", u"\xFFFF"s},
    };
    for (const auto& c : cases) {
        auto converted = to_windows_object_name(c.name);
        ASSERT_TRUE(converted) << c.name << ": " << converted.error();
        // The terminator is part of the result, so the empty name converts to one unit and not to
        // none.
        EXPECT_EQ(*converted, c.units + u'\0') << c.name;
    }
}

TEST(SingleInstanceObjectName, RefusesNulAndMalformedText) {
    struct Case {
        std::string name;
        const char* error;
    };
    // The s suffix keeps the NULs in the names; as plain literals they would end at the first one.
    // "tail\0" must be refused as well, since a reader that stops at the NUL would take it for the
    // name "tail".
    const Case cases[] = {
        {"Quellix\0Mutex"s, kNulRefused},
        {"\0"s, kNulRefused},
        {"tail\0"s, kNulRefused},
        {"\xC3\x28", kNotUtf8},          // a continuation missing
        {"\xE2\x82", kNotUtf8},          // cut short
        {"\xC0\xAF", kNotUtf8},          // overlong '/'
        {"\xED\xA0\x80", kNotUtf8},      // a lone surrogate
        {"\xF4\x90\x80\x80", kNotUtf8},  // past U+10FFFF
        {"\x80", kNotUtf8},
    };
    for (const auto& c : cases) {
        auto converted = to_windows_object_name(c.name);
        // PrintToString shows NULs and malformed bytes as escapes, so a failure message stays
        // readable.
        ASSERT_FALSE(converted) << testing::PrintToString(c.name);
        EXPECT_EQ(converted.error(), c.error) << testing::PrintToString(c.name);
    }
}

TEST(SingleInstanceObjectName, LinuxObjectsRefuseNulNamesBeforeTouchingTheFolder) {
    TempDir dir;
    auto opened = open_object_scope(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    const ObjectScope& scope = opened.value();
    auto mutex = NamedMutex::create(scope, "lock\0name"s);
    auto event = AutoResetEvent::create_named(scope, "event\0name"s);
    ASSERT_FALSE(mutex);
    ASSERT_FALSE(event);
    EXPECT_EQ(mutex.error(), kNulRefused);
    EXPECT_EQ(event.error(), kNulRefused);
    // The scope is open by now and both creations were tried. An empty folder shows that neither
    // left a file behind, not even one under the part of the name before the NUL.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SingleInstanceRuntimeDir, TakesAnAbsoluteXdgRuntimeDirElseAPrivateFolderOfTheUsersCache) {
    TempDir runtime;
    TempDir home;
    const fs::path cache = home.path() / "xdg-cache";
    const fs::path fallback = cache / "quellix" / "runtime";
    const fs::path home_fallback = home.path() / ".cache" / "quellix" / "runtime";
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> cache;
        fs::path expected;
    };
    // An absolute XDG_RUNTIME_DIR is taken exactly as spelled, with its trailing slash. Unset,
    // empty and relative values all count as not given, and the same rule then decides between
    // XDG_CACHE_HOME and the .cache folder under HOME.
    const Case cases[] = {
        {runtime.path().string(), cache.string(), runtime.path()},
        {runtime.path().string() + "/", cache.string(), runtime.path().string() + "/"},
        {std::nullopt, cache.string(), fallback},
        {"", cache.string(), fallback},
        {"run/user/4242", cache.string(), fallback},
        // No cache folder named: the one under the home.
        {std::nullopt, std::nullopt, home_fallback},
        {std::nullopt, "relative/cache", home_fallback},
    };
    for (const auto& c : cases) {
        // The environment is a map made for the case, so the variables of the test process play no
        // part and a case that leaves one out really has it unset.
        MapEnv env({{"HOME", home.path().string()}});
        if (c.xdg) env.set("XDG_RUNTIME_DIR", *c.xdg);
        if (c.cache) env.set("XDG_CACHE_HOME", *c.cache);
        auto scope = session_object_scope(env);
        ASSERT_TRUE(scope) << c.xdg.value_or("(unset)") << ": " << scope.error();
        EXPECT_EQ(scope->runtime_dir, c.expected) << c.xdg.value_or("(unset)");
        ASSERT_TRUE(scope->dir && scope->dir->valid());
    }
    // Not only the last folder: the cache folder and the "quellix" level did not exist before
    // either, and they must come out as 0700 too. lstat makes sure that these are real folders and
    // not links.
    for (const auto& made : {fallback, home_fallback, cache, cache / "quellix"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
    // A fallback folder open to others is refused as any runtime folder is, never used.
    ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
    auto open = session_object_scope(MapEnv({{"XDG_CACHE_HOME", cache.string()}}));
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "runtime folder " + fallback.string() + " is not safe: its mode is 0755, not 0700");
}

// Whatever spelling names it, the runtime folder must be the user's own and private: another account that
// could add entries to it could answer for the running copy.
TEST(SingleInstanceRuntimeDir, AnXdgRuntimeDirMustBeOurOwnPrivateDirectory) {
    // A case changes a fresh temporary folder in one respect, so the error names that change and
    // nothing else. The first case changes nothing and relies on TempDir making its folder 0700.
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> make;
        std::string error;  // after "runtime folder <dir> is not safe: "; empty: accepted
        bool needs_root = false;
    };
    const Case cases[] = {
        {"own 0700 folder", [](auto&) {}, ""},
        {"mode 0755", [](auto& d) { fs::permissions(d, fs::perms(0755)); }, "its mode is 0755, not 0700"},
        {"mode 01777, as /tmp", [](auto& d) { ASSERT_EQ(::chmod(d.c_str(), 01777), 0); }, "its mode is 1777, not 0700"},
        {"owned by another user", [](auto& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
         "it is owned by another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a folder to another user takes root, so for anyone else the case is passed over.
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir dir;
        c.make(dir.path());
        // The second spelling adds "//." and leads to the same folder. The verdict must not depend
        // on it, and the message repeats the path as it was given, not a tidied form.
        for (const std::string& spelling : {dir.path().string(), dir.path().string() + "//."}) {
            auto scope = session_object_scope(MapEnv({{"XDG_RUNTIME_DIR", spelling}}));
            if (c.error.empty()) {
                EXPECT_TRUE(scope) << scope.error();
            } else {
                ASSERT_FALSE(scope);
                EXPECT_EQ(scope.error(), "runtime folder " + spelling + " is not safe: " + c.error);
            }
        }
    }
    TempDir parent;
    std::ofstream(parent.path() / "file").put('x');
    auto file = session_object_scope(MapEnv({{"XDG_RUNTIME_DIR", (parent.path() / "file").string()}}));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(),
              "runtime folder " + (parent.path() / "file").string() + " is not safe: it is not a directory");
    // A missing XDG_RUNTIME_DIR is an error and is not created; only the fallback folder is made
    // on demand.
    auto missing = session_object_scope(MapEnv({{"XDG_RUNTIME_DIR", (parent.path() / "missing").string()}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "runtime folder " + (parent.path() / "missing").string() +
                                   " cannot be opened: No such file or directory (os error 2)");
}

// The same demands on a folder that ensure_private_dir may create itself. Here a symbolic link is
// refused as well, even one that leads to a folder which would pass on its own.
TEST(SingleInstanceRuntimeDir, FallbackFolderMustBeOurOwnPrivateDirectory) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir, const fs::path& aside)> make;
        std::string error;  // empty: accepted
        bool needs_root = false;
    };
    // The chmod after mkdir sets the exact mode whatever the umask is, and also the sticky bit of
    // 01700. A failed ASSERT in here ends the lambda, not the test that calls it.
    auto make_dir = [](const fs::path& p, mode_t mode) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    const Case cases[] = {
        {"missing: created", [](auto&, auto&) {}, ""},
        {"own 0700 folder", [&](auto& d, auto&) { make_dir(d, 0700); }, ""},
        {"symlink to an own 0700 folder",
         [&](auto& d, auto& aside) {
             make_dir(aside, 0700);
             fs::create_directory_symlink(aside, d);
         },
         "it is a symbolic link"},
        {"dangling symlink", [](auto& d, auto& aside) { fs::create_symlink(aside, d); }, "it is a symbolic link"},
        {"regular file", [](auto& d, auto&) { std::ofstream(d).put('x'); }, "it is not a directory"},
        {"mode 0755", [&](auto& d, auto&) { make_dir(d, 0755); }, "its mode is 0755, not 0700"},
        {"mode 0770", [&](auto& d, auto&) { make_dir(d, 0770); }, "its mode is 0770, not 0700"},
        {"sticky 0700", [&](auto& d, auto&) { make_dir(d, 01700); }, "its mode is 1700, not 0700"},
        {"owned by another user",
         [&](auto& d, auto&) {
             make_dir(d, 0700);
             ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         },
         "it is owned by another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir parent;
        // Neither this path nor "aside" exists yet; the case decides what ensure_private_dir finds
        // there.
        fs::path dir = parent.path() / "quellix-1000";
        c.make(dir, parent.path() / "aside");
        auto ready = ensure_private_dir(dir);
        if (c.error.empty()) {
            ASSERT_TRUE(ready) << ready.error();
            // Looks at the result even where the folder was there before, so that acceptance means
            // a real 0700 folder in both the created and the existing case.
            struct stat info {};
            ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        } else {
            ASSERT_FALSE(ready);
            EXPECT_EQ(ready.error(), "runtime folder " + dir.string() + " is not safe: " + c.error);
        }
    }
}

TEST(SingleInstanceRuntimeDir, AFolderMadeUnderAStrictUmaskIsStillTheOwnersAlone) {
    TempDir parent;
    fs::path dir = parent.path() / "quellix-1000";
    // Takes the owner's write and search bits too; mkdir alone would leave 0400, which the check refuses.
    mode_t old = ::umask(0377);
    // The mask covers this one call. It goes back before the first ASSERT, which could otherwise
    // leave the test with the strict mask still set for the process.
    auto ready = ensure_private_dir(dir);
    ::umask(old);
    ASSERT_TRUE(ready) << ready.error();
    struct stat info {};
    ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A new folder and scope for every test, so the name "Activate" in one test never meets the event
// of another. dir_ must stay above scope_: members are made in this order and the scope opens that
// folder.
class SingleInstanceEvents : public testing::Test {
protected:
    TempDir dir_;
    ObjectScope scope_ = open_object_scope(dir_.path()).value();

    // Calling this twice with one name gives two handles to the same event. A failure is reported
    // here and an empty event returned, so the test goes on to fail in its own checks.
    AutoResetEvent named(const char* name = "Activate") {
        auto event = AutoResetEvent::create_named(scope_, name);
        EXPECT_TRUE(event) << event.error();
        return event ? std::move(event).value() : AutoResetEvent();
    }
    static AutoResetEvent unnamed() {
        auto event = AutoResetEvent::create_unnamed();
        EXPECT_TRUE(event) << event.error();
        return event ? std::move(event).value() : AutoResetEvent();
    }
    // The order of the arguments is the order of preference, and the result is an index into it.
    // 99 lies outside both indexes, so a failed wait cannot pass for a woken event.
    static std::size_t wait(AutoResetEvent& first, AutoResetEvent& second) {
        std::array<AutoResetEvent*, 2> events{&first, &second};
        auto woken = wait_any(events);
        EXPECT_TRUE(woken) << woken.error();
        return woken ? *woken : 99;
    }
};

// stop is set before activation, yet index 0 is answered: the place in the array counts, not the
// time. The second wait gives 1 because the first cleared activation and left stop set.
TEST_F(SingleInstanceEvents, LowestSetEventWinsAndOnlyItIsCleared) {
    auto activation = named();
    auto stop = unnamed();
    ASSERT_TRUE(stop.set());
    ASSERT_TRUE(activation.set());
    EXPECT_EQ(wait(activation, stop), 0u);
    EXPECT_EQ(wait(activation, stop), 1u);
    // Both are clear now: a fresh set of either is what the next wait sees.
    ASSERT_TRUE(stop.set());
    // A leftover mark on activation would win here with 0.
    EXPECT_EQ(wait(activation, stop), 1u);
}

TEST_F(SingleInstanceEvents, SetsBeforeAWaitCountAsOneEvenWhenTheFifoIsFull) {
    auto activation = named();
    auto stop = unnamed();
    // 70000 is above the 65536 bytes a Linux pipe holds by default, so later sets meet a full one.
    // They must still succeed without blocking, since nobody reads during the loop.
    for (int round : {3, 70000}) {  // more marks than a pipe buffer holds
        SCOPED_TRACE(round);
        for (int i = 0; i < round; ++i) ASSERT_TRUE(activation.set());
        ASSERT_TRUE(stop.set());
        EXPECT_EQ(wait(activation, stop), 0u);
        // One wait has to take every mark of activation at once. If a single one stayed, this
        // would answer 0 again.
        EXPECT_EQ(wait(activation, stop), 1u);
    }
}

TEST_F(SingleInstanceEvents, NamedEventIsSharedByNameAndKeepsMarksOfClosedSetters) {
    auto holder = named();
    auto other_name = named("Other");
    auto stop = unnamed();
    {
        auto setter = named();
        ASSERT_TRUE(setter.set());
    }
    // The setter is closed by now and its mark is still there, because holder kept the event open.
    // other_name comes first in the order, so answering 1 also shows that the two names do not
    // share a mark.
    EXPECT_EQ(wait(other_name, holder), 1u);
    ASSERT_TRUE(stop.set());
    // The wait above used the mark up; otherwise holder would win over stop.
    EXPECT_EQ(wait(holder, stop), 1u);
}

// Here nobody holds the event between the two blocks. The next one created under the name starts
// clear, so a set from an earlier run is not taken for a new activation.
TEST_F(SingleInstanceEvents, MarksGoWithTheLastHolder) {
    {
        auto only = named();
        ASSERT_TRUE(only.set());
    }
    auto activation = named();
    auto stop = unnamed();
    ASSERT_TRUE(stop.set());
    EXPECT_EQ(wait(activation, stop), 1u);
}

// A handler that does nothing still interrupts a blocking call. Ignoring the signal with SIG_IGN
// would not, and the test would then prove nothing.
void ignore_signal(int) {}

TEST_F(SingleInstanceEvents, InterruptedWaitIsResumed) {
    struct sigaction action {
    }, previous{};
    // The flags stay zero, so SA_RESTART is not set and the kernel does not resume an interrupted
    // call by itself where it otherwise could.
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    auto activation = named();
    auto stop = unnamed();
    std::atomic<std::size_t> woken{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        woken = wait(activation, stop);
        done = true;
    });
    // Up to 20 signals, a millisecond apart, because the first may arrive before the thread has
    // begun to wait. The loop stops early if the wait ends, as there is then no waiting thread
    // left to signal.
    for (int i = 0; i < 20 && !done; ++i) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(done) << "the wait ended on a signal";
    ASSERT_TRUE(activation.set());
    // The join also makes sure that woken is written before it is read and that no thread is left
    // when the old handler goes back.
    waiter.join();
    EXPECT_EQ(woken, 0u);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// Neither event is ever set, so a wait that passed over the closed one would block on activation
// for good. One closed event refuses the whole wait, even with an open one beside it.
TEST_F(SingleInstanceEvents, ClosedEventIsRefusedRatherThanWaitedOnForever) {
    auto activation = named();
    auto stop = unnamed();
    stop.close();
    std::array<AutoResetEvent*, 2> events{&activation, &stop};
    auto woken = wait_any(events);
    ASSERT_FALSE(woken);
    EXPECT_EQ(woken.error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace quellix::platform
