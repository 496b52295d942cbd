/*
 * Checks the file primitives that replace, create, rename and remove files, with real files in a
 * temporary folder. Threads race on one target to show that a reader meets whole contents, and
 * forked children are killed just before the final move to show what an interrupted write leaves
 * behind. Most tests end by listing the folder, so a leftover temporary file fails them. The hooks
 * that stop a writer or select named temporaries are state shared within a process, which is why
 * the killing hook is set in the child alone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "../dota_test_support.h"
#include "platform/files.h"

namespace quellix::platform {
namespace {

using dota::test::TempDir;
namespace fs = std::filesystem;

// Lists hidden names too, so dot-prefixed temporary files show up. The sort is needed because
// directory iteration has no defined order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFileWrite, ReadersSeeTheOldOrTheWholeNewFileWhileWritersRace) {
    TempDir t;
    fs::path target = t.path() / "shared.json";
    // Two uniform contents of equal length: a mixture of both, or a short read, equals neither.
    const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
    // The file has to exist before the reader starts, as a failed read counts as a failure.
    ASSERT_TRUE(replace_file_atomically(target, a).ok());

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Needs no lock: the reader thread is its sole writer, and the test looks at it after joining
    // that thread. It is filled only when the reader's failure is the first one counted.
    std::string seen_wrong;
    std::thread reader([&] {
        while (!done) {
            auto bytes = read_file(target);
            if (!bytes || (bytes.value() != a && bytes.value() != b)) {
                if (failures++ == 0) seen_wrong = bytes ? std::to_string(bytes->size()) + " bytes" : bytes.error();
            }
        }
    });
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < 150; ++i) {
            if (!replace_file_atomically(target, content).ok()) ++failures;
        }
    };
    std::thread wa(writer, a), wb(writer, b);
    wa.join();
    wb.join();
    // Set after both writers are joined, so the reader keeps checking during all 300 replacements.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0) << seen_wrong;
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"shared.json"});
}

// A writer killed between writing and the move, in a forked child; answers its pid.
pid_t killed_writer(const fs::path& target, bool exclusive) {
    pid_t child = ::fork();
    if (child == 0) {
        // The hook is installed after the fork and so exists in the child's memory alone. SIGKILL
        // cannot be caught, so no cleanup code in the child gets to run.
        test_hooks::set_before_commit_hook([](const char*) { ::raise(SIGKILL); });
        if (exclusive) {
            (void)create_file_exclusively(target, std::string(1 << 20, 'n'));
        } else {
            (void)replace_file_atomically(target, std::string(1 << 20, 'n'));
        }
        ::_exit(0);  // not reached: the hook ends the process between write and move
    }
    int status = 0;
    // waitpid also reaps the child. Until then its pid would still exist as a zombie, and the
    // tests need the pid of a writer that is gone.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        ADD_FAILURE() << "the writer was not killed before its move";
    }
    return child;
}

TEST(AtomicFileWrite, AWriterKilledBeforeTheMoveLeavesTheOldFileWholeAndNothingElse) {
    for (bool named : {false, true}) {
        // Both kinds of temporary file are covered. Unnamed ones vanish with the killed process,
        // while named ones stay behind in the folder.
        SCOPED_TRACE(named ? "named temporary files" : "unnamed temporary files");
        test_hooks::use_named_temporaries(named);
        TempDir t;
        fs::path target = t.path() / "gamestate_integration_morvash.cfg";
        ASSERT_TRUE(replace_file_atomically(target, "old and whole").ok());
        fs::path port = t.path() / "local-api-port";

        pid_t replacer = killed_writer(target, false);
        pid_t creator = killed_writer(port, true);
        EXPECT_EQ(dota::test::read_file(target), "old and whole");
        EXPECT_FALSE(fs::exists(port)) << "a first run killed on its way left a port file";
        auto left = names_in(t.path());
        if (named) {
            // Where the file system has no unnamed files, the next write of each target clears them.
            ASSERT_EQ(left.size(), 3u);
            // A dot sorts before letters, so the two temporaries come first and the old target
            // last. Their names hold the target's name and then the writer's pid, which lets a
            // later write tell whose file it is.
            EXPECT_EQ(left[0].rfind(".gamestate_integration_morvash.cfg." + std::to_string(replacer) + ".", 0), 0u)
                << left[0];
            EXPECT_EQ(left[1].rfind(".local-api-port." + std::to_string(creator) + ".", 0), 0u) << left[1];
        } else {
            EXPECT_EQ(left, std::vector<std::string>{"gamestate_integration_morvash.cfg"});
        }

        // Each of these two calls has to clear the leftover of its own target, and the listing
        // below then shows just the two finished files.
        ASSERT_TRUE(replace_file_atomically(target, "next").ok());
        auto created = create_file_exclusively(port, "8080");
        ASSERT_TRUE(created.ok()) << created.error();
        EXPECT_TRUE(created.value());
        EXPECT_EQ(dota::test::read_file(target), "next");
        EXPECT_EQ(names_in(t.path()),
                  (std::vector<std::string>{"gamestate_integration_morvash.cfg", "local-api-port"}));
    }
    // The switch outlives the loop, so it is turned off again for the tests that follow.
    test_hooks::use_named_temporaries(false);
}

TEST(AtomicFileWrite, OnlyTemporaryFilesOfGoneWritersOfTheSameTargetAreRemoved) {
    TempDir t;
    fs::path target = t.path() / "dota-gsi-restart-required.json";
    pid_t gone = ::fork();
    // The child ends at once and is reaped on the next line, which gives a pid that no longer
    // belongs to a running process.
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone), alive = std::to_string(::getppid()),
                      own = std::to_string(::getpid());
    // Removal needs all of these together: the same target, the exact temporary name form and a
    // writer that is gone. Each name here breaks one of them.
    const std::vector<std::string> kept = {
        ".dota-gsi-restart-required.json." + alive + ".17.tmp",     // its writer still runs
        ".dota-gsi-restart-required.json." + own + ".17.tmp",       // ours: another thread may be writing it
        ".other.json." + dead + ".17.tmp",                          // another target's
        ".dota-gsi-restart-required.json." + dead + ".17.tmp.bak",  // not a temporary name
        ".dota-gsi-restart-required.json." + dead + ".x.tmp",
        "dota-gsi-restart-required.json." + dead + ".17.tmp",
    };
    const std::string stale = ".dota-gsi-restart-required.json." + dead + ".1765962000123456789.tmp";
    for (const auto& name : kept) dota::test::write_file(t.path() / name, "x");
    dota::test::write_file(t.path() / stale, "x");
    // The name matches in full, but the entry is a directory, so it must stay.
    fs::create_directory(t.path() / (".dota-gsi-restart-required.json." + dead + ".18.tmp"));

    // One ordinary write triggers the sweep; there is no separate cleanup call.
    ASSERT_TRUE(replace_file_atomically(target, "{}").ok());
    auto expected = kept;
    expected.push_back(".dota-gsi-restart-required.json." + dead + ".18.tmp");  // a folder is no file of ours
    expected.push_back("dota-gsi-restart-required.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(t.path()), expected);
}

TEST(AtomicFileWrite, NewFilesArePrivateUnlessAskedOtherwise) {
    TempDir t;
    ASSERT_TRUE(replace_file_atomically(t.path() / "private", "x").ok());
    ASSERT_TRUE(replace_file_atomically(t.path() / "shared", "x", {0644}).ok());
    struct stat st {};
    ASSERT_EQ(::stat((t.path() / "private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((t.path() / "shared").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back on the next line.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The requested mode is still subject to the process mask: with 022 the result is 0644, with
    // 077 it is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(AtomicFileWrite, ExclusiveCreationNeverOverwrites) {
    TempDir t;
    fs::path token = t.path() / "gsi-auth-token";
    auto first = create_file_exclusively(token, "first");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first.value());
    auto second = create_file_exclusively(token, "second");
    ASSERT_TRUE(second.ok()) << second.error();
    // An existing file is not an error: the call succeeds and answers false, and the content stays
    // as the first caller wrote it.
    EXPECT_FALSE(second.value());
    EXPECT_EQ(dota::test::read_file(token), "first");
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"gsi-auth-token"});

    // Many creators at once: exactly one wins and its content is whole.
    fs::path port = t.path() / "local-api-port";
    std::atomic<int> winners{0};
    std::vector<std::thread> creators;
    for (int i = 0; i < 8; ++i) {
        creators.emplace_back([&, i] {
            // Each thread writes its own letter 4096 times, so comparing the file with its first
            // letter repeated reveals any mixing.
            auto created = create_file_exclusively(port, std::string(4096, static_cast<char>('a' + i)));
            if (created && created.value()) ++winners;
        });
    }
    for (auto& c : creators) c.join();
    EXPECT_EQ(winners.load(), 1);
    std::string content = dota::test::read_file(port);
    ASSERT_EQ(content.size(), 4096u);
    EXPECT_EQ(content, std::string(4096, content[0]));
    EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"gsi-auth-token", "local-api-port"}));
}

TEST(AtomicFileWrite, RenameWithoutReplaceAndRemove) {
    TempDir t;
    dota::test::write_file(t.path() / "from", "from");
    dota::test::write_file(t.path() / "to", "to");
    // An occupied destination gives success with the value false, and both files keep their
    // contents.
    auto refused = rename_no_replace(t.path() / "from", t.path() / "to");
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused.value());
    EXPECT_EQ(dota::test::read_file(t.path() / "from"), "from");
    EXPECT_EQ(dota::test::read_file(t.path() / "to"), "to");

    auto moved = rename_no_replace(t.path() / "from", t.path() / "free");
    ASSERT_TRUE(moved.ok());
    EXPECT_TRUE(moved.value());
    EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"free", "to"}));

    // True means a file was removed, false that there was none. A directory is an error instead,
    // with the system's message.
    EXPECT_TRUE(remove_file(t.path() / "free").value());
    EXPECT_FALSE(remove_file(t.path() / "free").value());
    fs::create_directory(t.path() / "dir");
    auto folder = remove_file(t.path() / "dir");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace quellix::platform
