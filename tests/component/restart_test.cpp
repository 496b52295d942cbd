/*
 * Runs the restart probe as a real process and compares its whole output, so the order of the
 * printed lines is the order in which the restart went. An exec keeps the pid, so the same pid
 * before and after it shows that the program was replaced in place and not started a second time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../temp_dir.h"
#include "platform/process.h"
#include "process_support.h"

namespace quellix {
namespace {

using platform::Stdio;

std::string run_probe(std::vector<std::string> args, std::string program = QUELLIX_RESTART_PROBE) {
    platform::SpawnOptions options{std::move(program), std::move(args), {}, {}, Stdio::null,
                                   Stdio::pipe,        Stdio::inherit,  {}};
    auto child = platform::spawn(options);
    EXPECT_TRUE(child.ok()) << child.error();
    if (!child) return {};
    // The stream returned by take_stdout lives to the end of this statement, which keeps the
    // descriptor open for the whole read.
    auto output = test::read_to_end(child->take_stdout().get(), std::chrono::seconds(10));
    auto status = child->wait();
    EXPECT_TRUE(status.ok() && status.value() == platform::ExitStatus::exited(0));
    return output.value_or("(no end of output)");
}

TEST(Restart, TheQuitStepsRunThenTheProgramReplacesItselfInPlace) {
    std::string output = run_probe({});
    // "started " has 8 characters, so the pid runs from there to the first line break.
    std::string pid = output.substr(8, output.find('\n') - 8);
    EXPECT_EQ(output, "started " + pid + "\nquit steps\nrestarted " + pid + "\n");
}

TEST(Restart, AProgramThatCannotBeReplacedGetsItsChildrenBackAndSaysWhy) {
    std::string output = run_probe({"--fail"});
    std::string pid = output.substr(8, output.find('\n') - 8);
    EXPECT_EQ(output, "started " + pid +
                          "\nquit steps\nchildren back\nanswered {\"ok\":false,\"error\":\"cannot restart Quellix: "
                          "Argument list too long (os error 7)\"}\n");
}

TEST(Restart, AfterAnUpdateTheRestartRunsTheNewFileAtThePathNotTheOldImage) {
    test_support::TempDir dir;
    std::filesystem::copy_file(QUELLIX_RESTART_PROBE, dir / "quellix");
    // The new program says which pid runs it and with what arguments.
    {
        std::ofstream script(dir / "new");
        // $$ is the shell's pid and $* its arguments without the script's own path.
        script << "#!/bin/sh\necho \"new $$ $*\"\n";
    }
    std::filesystem::permissions(dir / "new", std::filesystem::perms::owner_all);
    std::string output = run_probe({"--replace", dir / "new"}, dir / "quellix");
    std::string pid = output.substr(8, output.find('\n') - 8);
    EXPECT_EQ(output, "started " + pid + "\nquit steps\nnew " + pid + " --restarted\n");
}

}  // namespace
}  // namespace quellix
