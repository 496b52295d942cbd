/*
 * Starts real child processes through the platform layer and compares what the kernel and /proc
 * then show with what was asked for: streams, open descriptors, signal state, exit status and
 * parent links. The usual path is to fill SpawnOptions, spawn, take the pipe ends out of the
 * child, read to the end and then wait, since a child stuck on a full pipe would not exit. A start
 * time goes along with the pid where a reused id could be mistaken for the old process. Tests on a
 * whole tree learn the grandchildren's pids from a line the probe prints.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "../eventually.h"
#include "platform/io_error.h"
#include "platform/process.h"
#include "platform/process_procfs_linux.h"
#include "process_support.h"

namespace quellix::platform {
namespace {

using namespace std::chrono_literals;
using test::open_all;
using test::parse_pids;
using test::probe;
using test::read_line;
using test::read_to_end;

using SpawnTest = test::ProcessTest;
using PipesTest = test::ProcessTest;
using ChildTest = test::ProcessTest;
using ProcessTreeTest = test::ProcessTest;
using ProcessIdentityTest = test::ProcessTest;

// One row of the table: read_from must name the stream that options sets to Stdio::pipe, because a
// stream in another mode has no end to take and the row would stop at the validity check.
struct SpawnCase {
    const char* name;
    SpawnOptions options;
    int read_from;  // 1 or 2
    std::string output;
    ExitStatus status;
};

TEST_F(SpawnTest, StreamsEnvironmentFolderAndStatus) {
    // The folder is resolved first because pwd prints the real path; with a symbolic link in the
    // temporary path the two strings would differ.
    auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
    const SpawnCase cases[] = {
        {"only the given environment",
         {"/usr/bin/env", {}, {{"A", "1"}, {"B", "x y"}}, {}, Stdio::null, Stdio::pipe, Stdio::inherit, {}},
         1,
         "A=1\nB=x y\n",
         ExitStatus::exited(0)},
        {"working folder",
         {"/bin/pwd", {}, {}, folder.string(), Stdio::null, Stdio::pipe, Stdio::inherit, {}},
         1,
         folder.string() + "\n",
         ExitStatus::exited(0)},
        {"null input reads as empty",
         {"/bin/cat", {}, {}, {}, Stdio::null, Stdio::pipe, Stdio::inherit, {}},
         1,
         "",
         ExitStatus::exited(0)},
        {"error stream piped, output null",
         {"/bin/sh", {"-c", "echo out; echo oops >&2"}, {}, {}, Stdio::null, Stdio::null, Stdio::pipe, {}},
         2,
         "oops\n",
         ExitStatus::exited(0)},
        {"exit code",
         {"/bin/sh", {"-c", "echo x; exit 3"}, {}, {}, Stdio::null, Stdio::pipe, Stdio::inherit, {}},
         1,
         "x\n",
         ExitStatus::exited(3)},
        {"killed by a signal",
         {"/bin/sh", {"-c", "kill -TERM $$"}, {}, {}, Stdio::null, Stdio::pipe, Stdio::inherit, {}},
         1,
         "",
         ExitStatus::killed(SIGTERM)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn(c.options);
        ASSERT_TRUE(child.ok()) << child.error();
        auto stream = c.read_from == 1 ? child->take_stdout() : child->take_stderr();
        ASSERT_TRUE(stream.valid());
        // Reading comes before the wait and runs to end-of-file, so this also shows that the
        // parent kept no copy of the child's writing end, which would hold the stream open.
        EXPECT_EQ(read_to_end(stream.get()), c.output);
        auto status = child->wait();
        ASSERT_TRUE(status.ok()) << status.error();
        // The comparison tells an exit code from a signal: the last row signals the shell itself,
        // so the status must be killed(SIGTERM) and not the code 143 (128 + 15) that an outer
        // shell would report.
        EXPECT_EQ(status.value(), c.status);
    }
}

TEST_F(SpawnTest, FailureIsTheSystemText) {
    // The pid in the name keeps test processes that run at the same time from sharing the file.
    auto plain_file = std::filesystem::temp_directory_path() / ("quellix-not-executable-" + std::to_string(::getpid()));
    {
        // fopen creates the file without an execute bit, so running it fails with EACCES (13),
        // even for root.
        std::FILE* f = std::fopen(plain_file.c_str(), "w");
        std::fclose(f);
    }
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent/program", "No such file or directory (os error 2)"},
        {plain_file.string(), "Permission denied (os error 13)"},
    };
    for (const auto& [program, text] : cases) {
        SpawnOptions options;
        options.program = program;
        auto child = spawn(options);
        // The failed exec has to come back as the error of spawn itself, not as a child that
        // starts and then exits with some code.
        ASSERT_FALSE(child.ok()) << program;
        EXPECT_EQ(child.error(), text);
    }
    std::filesystem::remove(plain_file);
    EXPECT_EQ(io_error_text(EPIPE), "Broken pipe (os error 32)");
}

TEST_F(SpawnTest, OnlyStandardStreamsReachTheChild) {
    // One of each kind a process may hold, two of them opened without close-on-exec on purpose.
    int leaky = ::open("/dev/null", O_RDONLY);
    // pipe() sets no close-on-exec flag, so both ends would pass through an exec unless spawn
    // closes them; the socket below does carry the flag.
    int leaky_pipe[2];
    ASSERT_EQ(::pipe(leaky_pipe), 0);
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Below 3 a descriptor would sit in the place of a standard stream, and a leak of it could not
    // be told from the expected "0 1 2".
    ASSERT_GE(leaky, 3);
    ASSERT_GE(socket, 3);

    const std::pair<const char*, Stdio> modes[] = {{"inherited", Stdio::inherit}, {"piped", Stdio::pipe}};
    for (const auto& [name, mode] : modes) {
        SCOPED_TRACE(name);
        // The list of descriptors comes back over standard output, so that one stays a pipe in
        // both rounds while the other two change mode. In the piped round the parent's own pipe
        // ends must stay out of the child as well.
        auto options = probe({"fds"});
        options.stdin_mode = mode;
        options.stdout_mode = Stdio::pipe;
        options.stderr_mode = mode;
        auto child = spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        auto out = child->take_stdout();
        EXPECT_EQ(read_to_end(out.get()), "0 1 2\n");
        EXPECT_EQ(child->wait().value(), ExitStatus::exited(0));
    }
    ::close(leaky);
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);
    ::close(socket);
}

TEST_F(SpawnTest, SignalsAtDefaultAndUnblocked) {
    // Ignored signals and the signal mask both survive an exec, so the parent takes on an unusual
    // state here that the child must not inherit.
    struct sigaction ignore {
    }, old_pipe, old_hup;
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGHUP, &ignore, &old_hup);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    // grep reads its own status file, so the masks are those of the new program after the exec,
    // not those of the parent.
    SpawnOptions options{
        "/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {}, {}, Stdio::null, Stdio::pipe, Stdio::inherit,
        {}};
    auto child = spawn(options);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    // The check waits until the parent's mask and handlers are restored: a failed ASSERT returns
    // at once and would leave the altered state to the tests that follow.
    ASSERT_TRUE(child.ok()) << child.error();
    auto out = child->take_stdout();
    auto text = read_to_end(out.get());
    ASSERT_TRUE(text.has_value());
    unsigned long long blocked_mask = 0, ignored_mask = 0;
    ASSERT_EQ(std::sscanf(text->c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_mask, &ignored_mask), 2) << *text;
    // Signal n is bit n-1 of the mask. An inherited ignore of SIGHUP (1) and SIGPIPE (13) would
    // show below as 0x1001, while signals 32 and 33 are bits 31 and 32, together the 0x180000000
    // that is masked out.
    EXPECT_EQ(blocked_mask, 0u);
    // glibc's spawn leaves its two internal signals (32 and 33) ignored; every other one is at its default.
    EXPECT_EQ(ignored_mask & ~0x180000000ull, 0u) << *text;
    (void)child->wait();
}

TEST_F(PipesTest, CarryDataBothWaysAndEndWithTheChild) {
    SpawnOptions options{"/bin/cat", {}, {}, {}, Stdio::pipe, Stdio::pipe, Stdio::inherit, {}};
    auto child = spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    ASSERT_TRUE(in.valid() && out.valid());
    // Taking an end hands it over, so a second take gives an invalid one; standard error was
    // inherited and had no end to begin with.
    EXPECT_FALSE(child->take_stdin().valid());
    EXPECT_FALSE(child->take_stderr().valid());
    // Without close-on-exec on the parent's ends, another child started meanwhile could hold the
    // input open, and cat would wait for more data after the reset below.
    EXPECT_TRUE(::fcntl(in.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC);

    // More than a pipe holds, so both directions must flow at once.
    std::string data;
    for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\n";
    // Writing needs its own thread. If one thread wrote everything first, cat would block on its
    // full output pipe, stop reading, and the write would block too.
    std::thread writer([&] {
        for (std::size_t done = 0; done < data.size();) {
            // A write may take just a part, so the loop goes on from the bytes already done. On an
            // error it gives up, and the comparison of the echo then fails.
            ssize_t n = ::write(in.get(), data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        in.reset();  // cat sees end-of-file only if no copy of this end leaked anywhere
    });
    auto echoed = read_to_end(out.get());
    writer.join();
    EXPECT_EQ(echoed, data);
    EXPECT_EQ(child->wait().value(), ExitStatus::exited(0));
}

TEST_F(PipesTest, EndOfFileWhenTheChildIsKilled) {
    auto options = probe({"sleep"});
    options.stdin_mode = Stdio::pipe;
    options.stdout_mode = Stdio::pipe;
    auto child = spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto in = child->take_stdin();  // held open: the end must come from the child's side
    auto out = child->take_stdout();
    ASSERT_TRUE(child->kill().ok());
    // The empty string means that end-of-file arrived within the 2 s; a read that ran out of time
    // would give no value and fail the comparison.
    EXPECT_EQ(read_to_end(out.get(), 2s), "");
    EXPECT_EQ(child->wait().value(), ExitStatus::killed(SIGKILL));
}

TEST_F(ChildTest, WaitsKillsAndKeepsTheStatus) {
    auto child = spawn(probe({"sleep"}));
    ASSERT_TRUE(child.ok()) << child.error();
    // A running child is not an error: the result is ok and holds no status. The same goes for the
    // 50 ms wait that runs out.
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
    EXPECT_EQ(child->wait_for(50ms).value(), std::nullopt);
    // terminate sends whichever signal it is given, which is why another test can use it to stop a
    // process instead of ending it.
    ASSERT_TRUE(child->terminate(SIGTERM).ok());
    EXPECT_EQ(child->wait_for(2s).value(), ExitStatus::killed(SIGTERM));
    // Reaped: the answers stay, and signals to it are no error and reach nobody else.
    EXPECT_EQ(child->try_wait().value(), ExitStatus::killed(SIGTERM));
    EXPECT_EQ(child->wait().value(), ExitStatus::killed(SIGTERM));
    // After the reap the pid may belong to another process, so kill has to answer ok without
    // sending a signal to that number.
    EXPECT_TRUE(child->kill().ok());
}

// A zombie keeps its /proc entry with state Z; a reaped process has none, or the id now names another.
bool gone_and_reaped(ProcessId pid, std::uint64_t start_time) {
    // Comparing start times settles the reuse of a pid: the same pid with another start time
    // counts as gone, while a zombie still has its old start time and gives false.
    auto info = process_info(pid);
    return !info.ok() || info->start_time != start_time;
}

TEST_F(ChildTest, DroppedWithoutWaitLeavesNoZombie) {
    // The two rows take different paths: in the first the child ends after its owner is gone, in
    // the second it is already a zombie when the drop happens.
    struct Case {
        const char* name;
        std::vector<std::string> script;
        bool ended_before_drop;
    };
    const Case cases[] = {
        {"still running when dropped", {"-c", "sleep 0.2"}, false},
        {"already ended when dropped", {"-c", "exit 0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options{"/bin/sh", c.script, {}, {}, Stdio::null, Stdio::null, Stdio::inherit, {}};
        auto child = spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        // Both values are copied now because the child is moved away below and can no longer be
        // asked.
        ProcessId pid = child->pid();
        std::uint64_t start = child->start_time();
        if (c.ended_before_drop) {
            // The poll reports the end of the process without reaping it, so the state read next
            // must be Z. A wait here would collect the status and spoil the case.
            pollfd p{child->native_handle(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 2000), 1);
            ASSERT_EQ(process_info(pid)->state, 'Z');
        }
        { auto dropped = std::move(child).value(); }
        // The inner scope above has destroyed the Child. The check repeats for up to 3 s because
        // the first row's shell still sleeps 0.2 s at that point and has to be collected after it
        // ends.
        EXPECT_TRUE(test_support::eventually([&] { return gone_and_reaped(pid, start); }, 3s));
    }
}

TEST_F(ProcessTreeTest, DescendantsFollowParentLinks) {
    // Entries start at 5 unless told otherwise, so parent and child usually tie and a tie must
    // count as a child. Entry 40 starts at 4, before its parent 10 at 5, and must be left out.
    auto entry = [](ProcessId pid, ProcessId parent, std::uint64_t start = 5) {
        return ProcessInfo{pid, parent, pid, pid, 'S', start, "p"};
    };
    // 10 -> 11 -> 30 -> 5 (a child with a lower id, as after pid wrap-around); 10 -> 12; 20 -> 21 unrelated.
    // 40 and 41 name 10 and 30 as their parent but started before them: those ids passed to younger processes
    // since, so they are no children of theirs. 42 started with its parent, which counts.
    const std::vector<ProcessInfo> snapshot = {entry(1, 0, 1),   entry(5, 30, 6),  entry(10, 1),    entry(11, 10),
                                               entry(12, 10),    entry(20, 1),     entry(21, 20),   entry(30, 11),
                                               entry(40, 10, 4), entry(41, 30, 4), entry(42, 12, 5)};
    auto ids = [](const std::vector<ProcessInfo>& list) {
        std::vector<ProcessId> out;
        for (const auto& p : list) out.push_back(p.pid);
        return out;
    };
    // The expected lists run by ascending pid, not by distance from the root: 5 is reached through
    // 11 and 30 yet comes first for root 10. The root itself is not listed, and an id missing from
    // the snapshot, such as 99, gives an empty list.
    const std::pair<ProcessId, std::vector<ProcessId>> cases[] = {
        {10, {5, 11, 12, 30, 42}}, {11, {5, 30}}, {12, {42}}, {20, {21}}, {30, {5}}, {99, {}}};
    for (const auto& [root, expected] : cases) {
        EXPECT_EQ(ids(descendants_of(root, snapshot)), expected) << "root " << root;
    }
}

// Owns the child, while the pids are plain numbers that keep nothing alive or reserved; a test
// that must follow the grandchildren opens handles on them.
struct Tree {
    Child child;
    std::vector<ProcessId> pids;  // the child, its grandchild, its grandchild in a session of its own
};

// The result goes through a parameter because ASSERT macros need a function returning void.
// Callers wrap the call in ASSERT_NO_FATAL_FAILURE, since a failure here returns from this
// function alone.
void start_tree(std::optional<Tree>& tree) {
    auto options = probe({"tree"});
    options.stdout_mode = Stdio::pipe;
    auto child = spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto out = child->take_stdout();
    // Waiting for the line also makes sure that the three processes exist before a test acts on
    // them.
    auto line = read_line(out.get());
    ASSERT_TRUE(line.has_value());
    tree.emplace(Tree{std::move(child).value(), parse_pids(line.value())});
    ASSERT_EQ(tree->pids.size(), 3u);
    // The third process leads a session of its own, so a signal to the child's process group would
    // miss it; that makes it the hard case for the tree tests.
    ASSERT_EQ(process_info(tree->pids[2])->session, tree->pids[2]);
}

TEST_F(ProcessTreeTest, KillTreeEndsTheChildAndAllItsDescendants) {
    std::optional<Tree> tree;
    ASSERT_NO_FATAL_FAILURE(start_tree(tree));
    // The handles are opened before the kill, while the pids still name these processes. The child
    // is left out because its Child object reports its end.
    auto& handles = watch({tree->pids[1], tree->pids[2]});
    ASSERT_EQ(handles.size(), 2u);
    ASSERT_TRUE(kill_tree(tree->child).ok());
    // The status must be there without waiting, so kill_tree may not return before the child
    // itself has ended.
    EXPECT_EQ(tree->child.try_wait().value(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(wait_all_exited(handles, 1s));
}

// A process stopped in the middle of fork shows its new child only once it really is stopped: a reading
// taken before that misses the child, which then outlives the kill in a session of its own.
TEST_F(ProcessTreeTest, KillTreeCatchesEveryChildOfAForkLoop) {
    // The tag carries this process's pid, so the search below does not count fork loops of another
    // test run.
    const std::string tag = "fork-loop-" + std::to_string(::getpid());
    std::vector<ProcessId> escaped;
    // Whether a fork falls into the gap is a matter of timing, so one round proves little. The
    // loop stops at the first round in which something escapes.
    for (int round = 0; round < 40 && escaped.empty(); ++round) {
        auto options = probe({"fork-loop", tag});
        options.stdout_mode = Stdio::pipe;
        auto child = spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        auto out = child->take_stdout();
        ASSERT_EQ(read_line(out.get()), "ready");
        ASSERT_TRUE(kill_tree(child.value()).ok());
        escaped = test::tagged_processes(tag);
        if (!escaped.empty()) ADD_FAILURE() << "round " << round << ": " << escaped.size() << " escaped";
    }
    watch(escaped);
}

TEST_F(ProcessTreeTest, DescendantsOpenedBeforeTheParentEndsCanBeAwaitedAndKilled) {
    std::optional<Tree> tree;
    ASSERT_NO_FATAL_FAILURE(start_tree(tree));
    // The stop keeps the child from forking or ending while its descendants are looked up.
    ASSERT_TRUE(tree->child.terminate(SIGSTOP).ok());
    auto descendants = open_descendants(tree->child.pid(), Freeze::no);
    ASSERT_TRUE(descendants.ok()) << descendants.error();
    std::vector<ProcessId> found;
    for (const auto& d : descendants.value()) found.push_back(d.pid());
    EXPECT_EQ(found, (std::vector<ProcessId>{tree->pids[1], tree->pids[2]}));

    // SIGKILL ends a stopped process too, so no SIGCONT has to come first.
    ASSERT_TRUE(tree->child.kill().ok());
    ASSERT_TRUE(tree->child.wait().ok());
    // Orphaned now, and they stay: they have to be ended one by one.
    EXPECT_FALSE(wait_all_exited(descendants.value(), 100ms));
    for (auto& d : descendants.value()) EXPECT_TRUE(d.kill().ok());
    EXPECT_TRUE(wait_all_exited(descendants.value(), 1s));
}

TEST_F(ProcessTreeTest, HandleOpensOnlyTheProcessOfThatStartTime) {
    auto child = spawn(probe({"sleep"}));
    ASSERT_TRUE(child.ok()) << child.error();
    // One tick off stands for a pid that has passed to another process; the answer must be the
    // text for a missing process, not a handle on the wrong one.
    auto other = ProcessHandle::open(child->pid(), child->start_time() + 1);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "No such process (os error 3)");
    auto same = ProcessHandle::open(child->pid(), child->start_time());
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_FALSE(same->has_exited());
    ASSERT_TRUE(same->kill().ok());
    // Waiting through the handle sees the exit but leaves the status uncollected, so the Child
    // below can still read it.
    EXPECT_TRUE(same->wait_exit_for(1s));
    EXPECT_EQ(child->wait().value(), ExitStatus::killed(SIGKILL));
}

// The tree marks are whole entries of another process's environment, read in pieces.
TEST_F(ProcessIdentityTest, EnvironmentEntriesAreMatchedWhole) {
    const std::string mark = "QUELLIX_CONTAINMENT=tok.1";
    // The mark straddles the first piece the reader takes.
    const std::string padding(4096 - 10 - std::string("A_PAD=").size() - 1, 'x');
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string prefix;
        // The byte that follows the prefix: 0 when the entry ends there, a character such as '.'
        // when it goes on, and -1 when no entry begins with the prefix.
        int after;
    };
    const Case cases[] = {
        {"the whole entry", {{"A", "x"}, {"QUELLIX_CONTAINMENT", "tok.1"}}, mark, 0},
        {"the token of any member", {{"A", "x"}, {"QUELLIX_CONTAINMENT", "tok.1"}}, "QUELLIX_CONTAINMENT=tok", '.'},
        {"another member whose number starts alike", {{"QUELLIX_CONTAINMENT", "tok.10"}}, mark, '0'},
        {"the text inside another entry", {{"B", mark}}, mark, -1},
        {"no such entry", {{"A", "x"}}, mark, -1},
        {"across the pieces", {{"A_PAD", padding}, {"QUELLIX_CONTAINMENT", "tok.1"}}, mark, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = probe({"sleep"});
        options.environment = c.environment;
        auto child = spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        // Just after the spawn its new environment may not be in place yet.
        int after = procfs::environ_empty;
        test_support::eventually(
            [&] {
                // environ_empty means "ask again", not "no such entry", so the polling goes on
                // until another answer comes or the 2 s are over.
                after = procfs::environ_entry_after(static_cast<int>(child->pid()), c.prefix.data(), c.prefix.size());
                return after != procfs::environ_empty;
            },
            2s, 1ms);
        EXPECT_EQ(after, c.after);
        ASSERT_TRUE(child->kill().ok());
        ASSERT_TRUE(child->wait().ok());
        EXPECT_EQ(procfs::environ_entry_after(static_cast<int>(child->pid()), c.prefix.data(), c.prefix.size()), -1)
            << "a reaped process has none";
    }
}

TEST_F(ProcessIdentityTest, NameWithParenthesesAndSpaces) {
    // The table's line holds the name in parentheses; this one would fool a reader that stops at the first ')'.
    auto folder = std::filesystem::temp_directory_path() / ("quellix-identity-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto link = folder / "a) b (c";
    // The link gives the two names apart: the kernel takes the short process name from the path
    // that was started, while the exe entry leads to the file behind the link.
    std::filesystem::create_symlink(test::probe_path(), link);
    SpawnOptions options{link.string(), {"sleep"}, {}, {}, Stdio::null, Stdio::null, Stdio::inherit, {}};
    auto child = spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();

    auto snapshot = snapshot_processes();
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    // In the table this line reads "(a) b (c) S ...", so the parent and start time checked below
    // come out right just when the name is taken up to the last ')'.
    auto entry = std::find_if(snapshot->begin(), snapshot->end(), [&](auto& p) { return p.pid == child->pid(); });
    ASSERT_NE(entry, snapshot->end());
    EXPECT_EQ(entry->name, "a) b (c");
    EXPECT_EQ(entry->parent_pid, current_process_id());
    EXPECT_EQ(entry->start_time, child->start_time());
    EXPECT_EQ(process_comm(child->pid()).value(), "a) b (c");
    EXPECT_EQ(process_exe(child->pid()).value(), std::filesystem::canonical(test::probe_path()).string());
    EXPECT_EQ(process_owner_uid(child->pid()).value(), ::getuid());
    EXPECT_EQ(process_start_time(child->pid()).value(), child->start_time());

    ASSERT_TRUE(child->kill().ok());
    ASSERT_TRUE(child->wait().ok());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quellix::platform
