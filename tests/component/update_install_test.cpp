// The install killed between each two of its steps, and in a folder it cannot write: the program's path
// always holds the old or the new file whole, and what a killed install leaves is removed at the next start.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "update/install.h"
#include "update_testing.h"

namespace quellix::update {
namespace {

namespace fs = std::filesystem;

int kill_at_step = 0;

void kill_here(int step) {
    if (step == kill_at_step) ::raise(SIGKILL);
}

std::size_t staged_count(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        count += entry.path().filename().string().starts_with(kStagingPrefix);
    }
    return count;
}

// Stages `bytes` beside `program` and installs them in a child process; its wait status.
int install_in_child(const fs::path& program, const std::string& bytes, int kill_step, bool as_nobody = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        kill_at_step = kill_step;
        test_hooks::set_install_step_hook(kill_here);
        auto staged = StagedFile::create(program);
        if (!staged) ::_exit(4);
        if (!staged->write(bytes)) ::_exit(5);
        ::_exit(staged->install_over(program) ? 0 : 6);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(UpdateInstall, AKillBetweenAnyTwoStepsLeavesTheOldOrTheNewFileWhole) {
    const std::string old_bytes = "old program " + std::string(100'000, 'o');
    const std::string new_bytes = "new program " + std::string(200'000, 'n');
    for (int step = 1; step <= 5; ++step) {
        test_support::TempDir dir;
        fs::path program = dir.path() / "quellix";
        test::spill(program, old_bytes);
        fs::permissions(program, fs::perms(0750));
        int status = install_in_child(program, new_bytes, step);
        std::string now = test::slurp(program);
        if (step <= 3) {
            EXPECT_TRUE(WIFSIGNALED(status)) << step;
            EXPECT_EQ(now, old_bytes) << "killed before the rename, at step " << step;
            EXPECT_EQ(staged_count(dir.path()), 1u) << step;
        } else {
            EXPECT_EQ(now, new_bytes) << "killed after the rename, at step " << step;
            EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750)) << step;
            EXPECT_EQ(staged_count(dir.path()), 0u) << step;
        }
        // The next start trusts nothing it finds: every staging file goes, the program stays.
        remove_leftovers(program);
        EXPECT_EQ(staged_count(dir.path()), 0u) << step;
        EXPECT_EQ(test::slurp(program), now) << step;
    }
}

TEST(UpdateInstall, AFolderThatCannotBeWrittenFailsTheUpdateAndKeepsTheOldFile) {
    test_support::TempDir dir;
    fs::path folder = dir.path() / "app";
    fs::create_directory(folder);
    fs::path program = folder / "quellix";
    test::spill(program, "old program");
    fs::permissions(program, fs::perms(0755));
    fs::permissions(folder, fs::perms(0555));
    // root writes anywhere: the child gives up root first, as a user's copy under /usr would run.
    bool as_nobody = ::geteuid() == 0;
    if (as_nobody) fs::permissions(dir.path(), fs::perms(0755));
    int status = install_in_child(program, "new program", 0, as_nobody);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4) << "the update file cannot even be created";
    EXPECT_EQ(test::slurp(program), "old program");
    EXPECT_EQ(staged_count(folder), 0u);
}

}  // namespace
}  // namespace quellix::update
