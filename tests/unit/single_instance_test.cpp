#include "../fake_app.h"
#include "../temp_dir.h"
#include "single_instance/single_instance_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "support/digest.h"
#include "support/thread_name.h"

namespace quellix::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

// Each temp folder is a session of its own.
MapEnv session_env(const TempDir& dir) { return MapEnv({{"XDG_RUNTIME_DIR", dir.path().string()}}); }

constexpr int kFirstCopy = 10, kAnotherCopy = 11, kFailed = 12, kNoGo = 13;

int exit_code_of(const Result<AcquireOutcome>& outcome) {
    if (!outcome) return kFailed;
    return std::holds_alternative<SingleInstanceGuard>(*outcome) ? kFirstCopy : kAnotherCopy;
}

std::string describe(const Result<AcquireOutcome>& outcome) {
    if (!outcome) return "error: " + outcome.error();
    return std::holds_alternative<SingleInstanceGuard>(*outcome) ? "first copy" : "another copy";
}

// A second process: a fork of this test, made when the fixture is built (before the test starts threads,
// so the child inherits neither a lock nor a held mutex). `body` runs in it once `go` is called; its
// result is the child's exit code.
class ForkedCopy {
public:
    explicit ForkedCopy(std::function<int(int report_fd)> body) {
        int go[2], report[2];
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(report[0]);
            char byte;
            if (::read(go[0], &byte, 1) != 1) ::_exit(kNoGo);
            ::_exit(body(report[1]));
        }
        ::close(go[0]);
        ::close(report[1]);
        go_fd_ = go[1];
        report_fd_ = report[0];
    }
    ForkedCopy(const ForkedCopy&) = delete;
    ForkedCopy& operator=(const ForkedCopy&) = delete;
    ~ForkedCopy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(go_fd_);
        ::close(report_fd_);
    }

    void go() { ASSERT_EQ(::write(go_fd_, "g", 1), 1); }

    // The next byte the child reports, or 0 when none comes in time.
    char next_report() {
        pollfd polled{report_fd_, POLLIN, 0};
        char byte = 0;
        if (::poll(&polled, 1, 5000) == 1 && ::read(report_fd_, &byte, 1) == 1) return byte;
        return 0;
    }

    void kill_hard() { ::kill(pid_, SIGKILL); }

    // The exit code, or 128 + the signal that ended the child.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int go_fd_ = -1;
    int report_fd_ = -1;
};

// Records the calls of an activation callback.
class Activations {
public:
    std::function<void()> callback(std::function<void()> before = {}) {
        return [this, before] {
            if (before) before();
            std::lock_guard lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    bool wait_for(std::size_t calls, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return threads_.size() >= calls; });
    }
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread::id> threads_;
};

class SingleInstanceSession : public testing::Test {
protected:
    Result<AcquireOutcome> start() { return SingleInstanceGuard::acquire(env_); }

    std::optional<SingleInstanceGuard> start_first() {
        auto outcome = start();
        EXPECT_EQ(describe(outcome), "first copy");
        if (exit_code_of(outcome) != kFirstCopy) return std::nullopt;
        return std::get<SingleInstanceGuard>(std::move(*outcome));
    }

    fs::path object_path(std::string_view name) const { return dir_.path() / std::string(name); }

    // The application whose main loop answers the signals, made when a test first needs it.
    test_support::FakeApp& loop() {
        if (!app_) app_.emplace(nullptr, shell::AppContext{});
        return *app_;
    }
    const shell::App& app() { return loop().app(); }

    TempDir dir_;
    MapEnv env_ = session_env(dir_);
    std::optional<test_support::FakeApp> app_;
};

TEST_F(SingleInstanceSession, FirstStartWinsAndQuickLaterStartsSignalItsListener) {
    Activations activations;  // outlives the guard and its listener
    auto guard = start_first();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->start_activation_listener(app(), activations.callback()));

    for (int i = 0; i < 3; ++i) EXPECT_EQ(describe(start()), "another copy") << "start " << i;
    ASSERT_TRUE(activations.wait_for(1));
    for (const auto& thread : activations.threads()) EXPECT_EQ(thread, loop().loop.get_id()) << "on the main loop";

    // Both objects are ours alone, and sticky, which the XDG rules ask a runtime folder's clean-up to spare.
    struct stat fifo {
    }, mutex{};
    ASSERT_EQ(::lstat(object_path(kActivationEventName).c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    EXPECT_EQ(fifo.st_mode & 07777, 01600u);
    ASSERT_EQ(::lstat(object_path(kMutexName).c_str(), &mutex), 0);
    EXPECT_TRUE(S_ISREG(mutex.st_mode));
    EXPECT_EQ(mutex.st_mode & 07777, 01600u);
}

// One folder, one guard: however `XDG_RUNTIME_DIR` spells the folder, a later start finds the running copy.
TEST_F(SingleInstanceSession, LaterStartsHandOverWhateverTheSpellingOfTheRuntimeFolder) {
    Activations activations;  // outlives the guard and its listener
    auto guard = start_first();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->start_activation_listener(app(), activations.callback()));
    TempDir links;
    fs::create_directory_symlink(dir_.path(), links.path() / "runtime");
    const fs::path dir = dir_.path();
    const std::string spellings[] = {
        dir.string() + "/",
        dir.parent_path().string() + "//" + dir.filename().string(),
        dir.parent_path().string() + "/./" + dir.filename().string() + "/.",
        (links.path() / "runtime").string(),
        (links.path() / "runtime").string() + "/",
    };
    std::size_t calls = 0;
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(describe(SingleInstanceGuard::acquire(MapEnv({{"XDG_RUNTIME_DIR", spelling}}))), "another copy");
        EXPECT_TRUE(activations.wait_for(++calls));
    }
}

TEST_F(SingleInstanceSession, SignalsSentBeforeTheListenerStartsAreKept) {
    Activations activations;  // outlives the guard and its listener
    auto guard = start_first();
    ASSERT_TRUE(guard);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(describe(start()), "another copy");
    ASSERT_TRUE(guard->start_activation_listener(app(), activations.callback()));
    EXPECT_TRUE(activations.wait_for(1));
}

class SingleInstanceTwoProcesses : public SingleInstanceSession {
protected:
    ForkedCopy second_{[this](int) { return exit_code_of(start()); }};
};

TEST_F(SingleInstanceTwoProcesses, SecondProcessHandsOverAndTheFirstAnswers) {
    Activations activations;  // outlives the guard and its listener
    auto guard = start_first();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->start_activation_listener(app(), activations.callback()));
    second_.go();
    EXPECT_EQ(second_.wait(), kAnotherCopy);
    EXPECT_TRUE(activations.wait_for(1));
}

// Many later starts while a copy runs: each finds it, and a check of the mutex alone activates nothing.
TEST_F(SingleInstanceSession, LaterChecksOfTheMutexFindTheHolderWithoutActivating) {
    Activations activations;
    auto guard = start_first();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->start_activation_listener(app(), activations.callback()));
    auto scope = platform::open_object_scope(dir_.path());
    ASSERT_TRUE(scope) << scope.error();
    for (int i = 0; i < 300; ++i) {
        auto mutex = platform::NamedMutex::create(*scope, kMutexName);
        ASSERT_TRUE(mutex) << mutex.error();
        ASSERT_TRUE(mutex->already_existed());
    }
    ASSERT_EQ(describe(start()), "another copy");
    ASSERT_TRUE(activations.wait_for(1));
    EXPECT_EQ(activations.calls(), 1u);
}

// The address under which the guard's mutex once listened, in the kernel's abstract namespace that every
// account of the machine shares: named for the runtime folder's path, so anyone could work it out.
sockaddr_un predictable_address(const fs::path& runtime_dir) {
    std::string address = std::string(1, '\0') + "quellix/" + sha256_hex(runtime_dir.native()).substr(0, 32) + "/" +
                          std::string(kMutexName);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    address.copy(un.sun_path, address.size());
    return un;
}

// Another account does all it can before the first start: it takes the abstract names a guard could be
// known by and tries to put entries into the runtime folder. The start is still a first copy, and a later
// start still hands over to it.
TEST_F(SingleInstanceSession, AnotherAccountCannotKeepQuellixFromStarting) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path dir = dir_.path();
    ForkedCopy squatter([dir](int report_fd) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return kFailed;
        std::vector<int> held;
        for (const fs::path& spelling : {dir, fs::path(dir.string() + "/")}) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un un = predictable_address(spelling);
            socklen_t length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(un.sun_path + 1));
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&un), length) != 0 || ::listen(fd, 8) != 0)
                return kFailed;
            held.push_back(fd);
        }
        // The folder is 0700 and root's: nothing of this account's can appear in it.
        if (::mkfifo((dir / std::string(kActivationEventName)).c_str(), 0666) == 0) return kFailed;
        if (::open((dir / std::string(kMutexName)).c_str(), O_RDWR | O_CREAT, 0666) >= 0) return kFailed;
        if (::write(report_fd, "H", 1) != 1) return kFailed;
        for (;;) ::pause();
    });
    squatter.go();
    ASSERT_EQ(squatter.next_report(), 'H');
    Activations activations;
    auto guard = start_first();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->start_activation_listener(app(), activations.callback()));
    EXPECT_EQ(describe(start()), "another copy");
    EXPECT_TRUE(activations.wait_for(1));
}

class SingleInstanceKilledHolder : public SingleInstanceSession {
protected:
    ForkedCopy holder_{[this](int report_fd) {
        auto outcome = start();
        if (exit_code_of(outcome) != kFirstCopy) return exit_code_of(outcome);
        if (::write(report_fd, "F", 1) != 1) return kFailed;
        for (;;) ::pause();
    }};
};

TEST_F(SingleInstanceKilledHolder, SigkilledHolderFreesTheSessionAndLeavesNoStaleSignal) {
    holder_.go();
    ASSERT_EQ(holder_.next_report(), 'F');
    EXPECT_EQ(describe(start()), "another copy");
    holder_.kill_hard();
    EXPECT_EQ(holder_.wait(), 128 + SIGKILL);

    auto guard = start_first();
    ASSERT_TRUE(guard);
    // The signal above went into the dead holder's FIFO; with its last holder gone it must not survive.
    auto scope = platform::open_object_scope(dir_.path());
    ASSERT_TRUE(scope) << scope.error();
    auto activation = platform::AutoResetEvent::create_named(*scope, kActivationEventName);
    auto stop = platform::AutoResetEvent::create_unnamed();
    ASSERT_TRUE(activation && stop);
    ASSERT_TRUE(stop->set());
    std::array<platform::AutoResetEvent*, 2> events{&*activation, &*stop};
    auto woken = platform::wait_any(events);
    ASSERT_TRUE(woken) << woken.error();
    EXPECT_EQ(*woken, 1u);
}

TEST_F(SingleInstanceSession, AnotherSessionRunsAsAFirstCopy) {
    auto guard = start_first();
    ASSERT_TRUE(guard);
    TempDir other_dir;
    auto other = SingleInstanceGuard::acquire(session_env(other_dir));
    EXPECT_EQ(describe(other), "first copy");
}

TEST_F(SingleInstanceSession, ReleaseEndsTheListenerAndFreesTheSession) {
    auto guard = start_first();
    ASSERT_TRUE(guard);
    Activations entered;
    std::atomic<bool> finished{false};
    ASSERT_TRUE(guard->start_activation_listener(app(), [&] {
        entered.callback()();
        std::this_thread::sleep_for(50ms);
        finished = true;
    }));
    ASSERT_EQ(describe(start()), "another copy");
    ASSERT_TRUE(entered.wait_for(1));

    // On the main thread, as the guard's owner releases it: no report runs beside it or after it.
    loop().fake.run_on_loop([&] { guard->release(); });
    EXPECT_TRUE(finished) << "release ran while the listener was still running";
    guard->release();
    EXPECT_FALSE(guard->start_activation_listener(app(), [] {}));

    auto next = start_first();
    ASSERT_TRUE(next);
    EXPECT_EQ(describe(start()), "another copy");
    EXPECT_EQ(entered.calls(), 1u);
}

TEST_F(SingleInstanceSession, DestroyingTheGuardFreesTheSessionButAMovedFromOneDoesNot) {
    {
        std::optional<SingleInstanceGuard> kept;
        {
            auto outcome = start();
            ASSERT_EQ(describe(outcome), "first copy");
            kept.emplace(std::get<SingleInstanceGuard>(std::move(*outcome)));
        }
        EXPECT_EQ(describe(start()), "another copy") << "the moved-from guard gave the session away";
    }
    EXPECT_EQ(describe(start()), "first copy");
}

TEST_F(SingleInstanceSession, ListenerStartsOnceAndOutlivesAFailingCallback) {
    auto guard = start_first();
    ASSERT_TRUE(guard);
    Activations first, second;
    bool thrown = false;
    ASSERT_TRUE(guard->start_activation_listener(app(), [&, record = first.callback()] {
        record();
        if (!std::exchange(thrown, true)) throw std::runtime_error("window is gone");
    }));
    ASSERT_TRUE(guard->start_activation_listener(app(), second.callback()));

    // A second listener would take some of these signals away from the first.
    for (std::size_t round = 1; round <= 4; ++round) {
        ASSERT_EQ(describe(start()), "another copy");
        ASSERT_TRUE(first.wait_for(round, 2s)) << "round " << round;
    }
    EXPECT_EQ(second.calls(), 0u);
}

TEST(SingleInstanceObjects, ReplacedObjectFilesAreRefused) {
    using Make = std::function<void(const fs::path& path, const fs::path& aside)>;
    auto make_file = [](const fs::path& path, const fs::path&) { std::ofstream(path).put('x'); };
    auto make_fifo = [](const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    auto chowned = [](Make make) {
        return [make](const fs::path& path, const fs::path& aside) {
            make(path, aside);
            ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        };
    };
    auto symlink_to = [](Make make) {
        return [make](const fs::path& path, const fs::path& aside) {
            make(aside, aside);
            fs::create_symlink(aside, path);
        };
    };
    struct Case {
        const char* what;
        std::string_view object;
        Make make;
        std::string error;  // after the object's path, when it starts with a space
        bool needs_root = false;
    };
    const std::string not_fifo = " is not a FIFO owned by this user";
    const std::string not_file = " is not a regular file owned by this user";
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    const Case cases[] = {
        {"activation event is a regular file", kActivationEventName, make_file, not_fifo},
        {"activation event links to a FIFO", kActivationEventName, symlink_to(make_fifo), loop},
        {"activation event is a directory", kActivationEventName, [](auto& path, auto&) { fs::create_directory(path); },
         "Is a directory (os error 21)"},
        {"activation FIFO of another user", kActivationEventName, chowned(make_fifo), not_fifo, true},
        {"mutex is a FIFO", kMutexName, make_fifo, not_file},
        {"mutex links to a file", kMutexName, symlink_to(make_file), loop},
        {"mutex is a directory", kMutexName, [](auto& path, auto&) { fs::create_directory(path); },
         "Is a directory (os error 21)"},
        {"mutex file of another user", kMutexName, chowned(make_file), not_file, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir dir, aside_dir;
        fs::path path = dir.path() / std::string(c.object);
        c.make(path, aside_dir.path() / "aside");
        auto outcome = SingleInstanceGuard::acquire(session_env(dir));
        std::string expected = c.error.front() == ' ' ? path.string() + c.error : c.error;
        EXPECT_EQ(describe(outcome), "error: " + expected);
    }
}

}  // namespace
}  // namespace quellix::single_instance
