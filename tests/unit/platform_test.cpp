// The platform's descriptor loops, its owner-only folders and the window queries without a display.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "platform/files.h"
#include "platform/memory_pressure.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/window_query.h"

namespace quellix::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// F_GETFD changes nothing and fails for a number that is not open. The answer holds only until
// something else is opened, since the kernel gives closed numbers out again.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The mask 07777 keeps the set-id and sticky bits as well, so a stray one would fail a comparison
// with 0700. A path that cannot be read gives 0, which matches no mode expected here.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Both ends of a pipe, each owned separately so that a test can close or move one alone. It aborts
// on failure because an ASSERT, which returns from the function around it, cannot be used in a
// constructor.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

TEST(UniqueFd, ClosesWhatItHoldsWhenReplacedOrDropped) {
    Pipe p;
    int first = p.read.get();
    int second = p.write.get();
    {
        UniqueFd taken = std::move(p.read);
        EXPECT_FALSE(p.read.valid());
        EXPECT_EQ(taken.get(), first);
        // Assigning over a held descriptor has to close the old one, here first, before taking
        // second; otherwise it would leak with nobody left to close it.
        taken = std::move(p.write);
        EXPECT_FALSE(is_open(first)) << "the descriptor it held before";
        EXPECT_TRUE(is_open(second));
    }
    EXPECT_FALSE(is_open(second));
    // Made after the last check for a closed number, since these new descriptors may well get the
    // numbers of first and second again.
    Pipe q;
    // release() gives up ownership: the descriptor stays open and the test has to close it by
    // hand.
    int kept = q.read.release();
    EXPECT_TRUE(is_open(kept));
    ::close(kept);
}

// The text is 1 << 20 = 1048576 bytes, while a Linux pipe holds 65536 by default. write_all
// therefore blocks until the other end reads, which is why it needs a thread of its own.
TEST(FdLoops, WriteAllPassesMoreThanAPipeHoldsAndReadAllTakesItToTheEnd) {
    Pipe p;
    std::string bytes(1 << 20, '\0');
    // The step of 7 runs through all 256 byte values before it repeats, so NUL and bytes above 127
    // are sent too and a shifted or lost piece shows up in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
        EXPECT_TRUE(write_all(p.write.get(), bytes).ok());
        // Closing the write end is what lets read_all see the end; with it open the read would
        // wait for more and the test would hang.
        p.write.reset();
    });
    auto read = read_all(p.read.get());
    // Joined before the first ASSERT, because leaving the test with a joinable thread would
    // terminate the process.
    writer.join();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), bytes);
}

TEST(FdLoops, FailuresAreTheSystemsText) {
    // Without MSG_NOSIGNAL a closed peer would end this test with SIGPIPE.
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    UniqueFd ours(sockets[0]);
    ::close(sockets[1]);
    auto sent = send_all(ours.get(), "to nobody");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "Broken pipe (os error 32)");

    auto written = write_all(-1, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Bad file descriptor (os error 9)");
    auto read = read_all(-1);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "Bad file descriptor (os error 9)");
    // Success on descriptor -1 shows that an empty text makes no system call: a real write would
    // have failed as the one above did.
    EXPECT_TRUE(write_all(-1, "").ok()) << "nothing to write is no write";
}

// Sets a umask for one test and puts the old one back.
class Umask {
public:
    // The umask belongs to the whole process, so it must go back on every way out, a failed ASSERT
    // included. In the test below it is declared after the TempDir and so is undone before that
    // folder is cleaned up.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PrivateFolders, AreOwnerOnlyWhateverTheUmaskAndLeaveExistingFoldersAlone) {
    TempDir t;
    // Made and given mode 0750 before the mask is set. It stands for a folder that was there
    // already and must keep its mode.
    fs::create_directory(t.path() / "shared");
    fs::permissions(t.path() / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // A umask that also takes the owner's write and search bits.
    Umask mask(0377);
    fs::path deep = t.path() / "shared" / "a" / "b";
    // Under the mask 0377 a mkdir with 0700 leaves 0400, in which an ordinary user cannot create
    // "b". The mode of "a" must therefore be put right before the next level is made, not at the
    // end.
    ASSERT_TRUE(create_private_directories(deep).ok());
    EXPECT_EQ(mode_of(t.path() / "shared"), 0750u);
    EXPECT_EQ(mode_of(t.path() / "shared" / "a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    EXPECT_TRUE(create_private_directories(deep).ok()) << "an existing folder is no error";

    auto made = make_private_dir(t.path() / "one");
    ASSERT_TRUE(made.ok());
    // The value tells who made the folder: true when this call created it, false for one that was
    // there, which is no error either.
    EXPECT_TRUE(made.value());
    EXPECT_EQ(mode_of(t.path() / "one"), 0700u);
    auto again = make_private_dir(t.path() / "one");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value());

    // Three folders from one prefix must differ. The name is the prefix followed by six
    // characters, and the set would shrink if two were equal.
    std::set<fs::path> temps;
    for (int i = 0; i < 3; ++i) {
        auto temp = create_private_temp_dir(t.path(), "morvash-tts.");
        ASSERT_TRUE(temp.ok()) << temp.error();
        EXPECT_EQ(temp->parent_path(), t.path());
        EXPECT_EQ(temp->filename().string().rfind("morvash-tts.", 0), 0u);
        EXPECT_EQ(temp->filename().string().size(), std::string("morvash-tts.").size() + 6);
        EXPECT_EQ(mode_of(*temp), 0700u);
        temps.insert(*temp);
    }
    EXPECT_EQ(temps.size(), 3u);
}

TEST(PrivateFolders, AFileInTheWayOrAMissingRootIsAnError) {
    TempDir t;
    std::ofstream(t.path() / "file") << "x";
    auto blocked = create_private_directories(t.path() / "file");
    ASSERT_FALSE(blocked.ok());
    // A plain mkdir would say that the name exists. The expected text shows that what stands there
    // is looked at, so a file is not taken for an existing folder.
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
    auto below = create_private_directories(t.path() / "file" / "below");
    ASSERT_FALSE(below.ok());
    EXPECT_EQ(below.error(), "Not a directory (os error 20)");
    // Unlike create_private_directories, this one does not make missing parents; the root has to
    // exist.
    auto missing = create_private_temp_dir(t.path() / "missing", "x.");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(WindowQuery, WithoutADisplayEveryQueryAnswersNothingAndSaysWhy) {
    struct Case {
        std::optional<std::string> display;
        std::string reason;
    };
    const Case cases[] = {
        {std::nullopt, "no display: DISPLAY is not set"},
        {"", "no display: DISPLAY is not set"},
        // No server listens there: its socket would be /tmp/.X11-unix/X4093.
        {":4093", "cannot connect to the display :4093"},
        {"not a display", "cannot connect to the display not a display"},
    };
    for (const auto& c : cases) {
        // The display is handed in, so the outcome does not depend on the DISPLAY of the machine
        // that runs the test. An unset and an empty one give the same reason.
        WindowQuery query(c.display);
        EXPECT_FALSE(query.available());
        EXPECT_EQ(query.unavailable_reason(), c.reason);
        EXPECT_TRUE(query.top_level_windows().empty());
        EXPECT_TRUE(query.list_windows().empty());
        EXPECT_FALSE(query.inspect(42));
        EXPECT_FALSE(query.window_pid(42));
        EXPECT_FALSE(query.foreground_window());
        // Zero means that no value is known, as it does for xft_dpi_of below.
        EXPECT_EQ(query.dpi(), 0u);
        EXPECT_FALSE(query.cursor_position());
        // It cannot tell, so it never says "unchanged".
        EXPECT_TRUE(query.take_top_level_change());
        EXPECT_TRUE(query.take_top_level_change());
    }
}

// The key must be exactly "Xft.dpi", and blanks or a carriage return around the value are dropped.
// Fractions are rounded, so 96.6 gives 97. The whole value has to be a number above zero: "120
// dots" and -96 both give 0, not a partial or wrapped value.
TEST(WindowQuery, XftDpiIsReadFromTheResourceText) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"Xft.dpi:\t120\n", 120},
        {"Xft.antialias:\t1\nXft.dpi:   144  \nXft.hinting:\t1\n", 144},
        {"Xft.dpi:\t96.6", 97},
        {"Xft.dpi:\t192\r\n", 192},
        {"", 0},
        {"Xft.dpiX:\t120\n", 0},
        {"*dpi:\t120\n", 0},
        {"Xft.dpi:\n", 0},
        {"Xft.dpi:\tlarge\n", 0},
        {"Xft.dpi:\t120 dots\n", 0},
        {"Xft.dpi:\t-96\n", 0},
        {"Xft.dpi:\t0\n", 0},
    };
    for (const auto& [text, dpi] : cases) EXPECT_EQ(xft_dpi_of(text), dpi) << text;
}

TEST(MemoryPressure, ATriggerIsArmedOnTheKernelsFile) {
    if (!fs::exists(kMemoryPressureFile)) GTEST_SKIP() << "this kernel has no pressure-stall information";
    auto trigger = arm_memory_pressure_trigger();
    ASSERT_TRUE(trigger.ok()) << trigger.error();
    ASSERT_TRUE(trigger.value().valid());
    // The timeout of 0 makes this a look at the state, not a wait for pressure. POLLPRI may be set
    // or not depending on the machine, so only the error bits are checked; poll reports those
    // without being asked.
    pollfd polled{trigger.value().get(), POLLPRI, 0};
    ASSERT_GE(::poll(&polled, 1, 0), 0);
    EXPECT_EQ(polled.revents & (POLLERR | POLLNVAL), 0) << "an armed trigger, not a failed one";
}

// The two cases fail at different steps, opening the file and writing the trigger to it, and the
// message names the step, the file and the system's reason.
TEST(MemoryPressure, WithoutAUsableFileThereIsNoWatchAndTheReasonSaysWhy) {
    test_support::TempDir dir;
    const struct {
        fs::path file;
        std::string error;
    } cases[] = {
        {dir.path() / "pressure" / "memory",
         "cannot open " + (dir.path() / "pressure" / "memory").string() + ": No such file or directory (os error 2)"},
        // Opens, but refuses the trigger's text.
        {"/dev/full", "cannot arm a trigger on /dev/full: No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        auto trigger = arm_memory_pressure_trigger(c.file);
        ASSERT_FALSE(trigger.ok()) << c.file;
        EXPECT_EQ(trigger.error(), c.error);
    }
}

// A thread that a library started under the old name (WebKit does, before main) takes the process's new
// name; one that named itself keeps its own.
TEST(ProcessName, ThreadsStillUnderTheOldNameTakeTheNew) {
    // A new thread inherits the name of the thread that starts it, so the unnamed one below begins
    // as "qlx-old-name".
    ASSERT_EQ(::prctl(PR_SET_NAME, "qlx-old-name", 0, 0, 0), 0);
    auto comm_of = [](pid_t tid) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    auto start = [&](const char* own_name) {
        std::promise<pid_t> started;
        auto tid = started.get_future();
        std::thread thread([&started, finished, own_name] {
            if (own_name) ::prctl(PR_SET_NAME, own_name, 0, 0, 0);
            started.set_value(::gettid());
            finished.wait();
        });
        // tid.get() returns after the thread has taken its own name, if it has one, so both names
        // are settled before the process is renamed.
        return std::make_pair(std::move(thread), tid.get());
    };
    auto [unnamed, unnamed_tid] = start(nullptr);
    auto [named, named_tid] = start("qlx-own-name");

    set_process_name("qlx-new-name-that-is-long");
    // Linux keeps 15 characters of a thread name, so the long name is cut to "qlx-new-name-th".
    EXPECT_EQ(comm_of(::gettid()), "qlx-new-name-th");
    EXPECT_EQ(comm_of(unnamed_tid), "qlx-new-name-th");
    EXPECT_EQ(comm_of(named_tid), "qlx-own-name");
    // The threads were held alive until here because the comm file of a thread goes away with it.
    // Joining before this call would wait forever.
    done.set_value();
    unnamed.join();
    named.join();
}

}  // namespace
}  // namespace quellix::platform
