/*
 * Checks how the command line, environment and exit text of the gsi-agent child process are worked
 * out, without starting a process. The fixture lays out an installation in a temporary folder, and
 * the tests place files of chosen sizes in it and pass variables through MapEnv, so the results do
 * not hang on the real machine. Launch results, good or bad, go through one text form so that a
 * table of cases can compare them as strings. The last tests need no files and compare plain
 * values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../temp_dir.h"
#include "agent/launch.h"

namespace quellix::agent {
namespace {

namespace fs = std::filesystem;

class AgentLaunchTree : public ::testing::Test {
protected:
    // Only the bin folder exists at the start. The lib/quellix folder appears when a test puts
    // something in it, so a search that finds nothing there is the normal state.
    void SetUp() override {
        paths.executable = dir / "app" / "bin" / "quellix";
        fs::create_directories(dir / "app" / "bin");
    }
    // A sparse file of exactly `size` bytes.
    fs::path file_of_size(const fs::path& path, std::uintmax_t size) {
        fs::create_directories(path.parent_path());
        // resize_file needs an existing file, so one byte is written first. The stream is a
        // temporary and closes at the end of this statement, before the size is changed.
        std::ofstream(path).put('x');
        fs::resize_file(path, size);
        return path;
    }
    fs::path resources() const { return dir / "app" / "lib" / "quellix"; }
    fs::path exe_dir() const { return dir / "app" / "bin"; }

    test_support::TempDir temp;
    // Initialised from temp, so it has to stay declared after it.
    fs::path dir = temp.path();
    HostPaths paths;
};

// Puts a launch outcome into one line: "code: message" for an error, otherwise the program, its
// arguments and, if one is set, " in " and the working folder. An agent run directly therefore
// shows as its bare path.
std::string describe(const AgentOutcome<AgentLaunchCommand>& outcome) {
    if (!outcome) return outcome.error().code + ": " + outcome.error().message;
    const auto& c = outcome.value();
    std::string text = c.program;
    for (const auto& a : c.args) text += " " + a;
    if (c.working_dir) text += " in " + c.working_dir->string();
    return text;
}

TEST_F(AgentLaunchTree, PackagedCandidatesInTheirOrder) {
    // Spelt out instead of using kPackagedAgentName, so that a changed file name fails here.
    const std::string name = "morvash-gsi-agent-x86_64-unknown-linux-gnu";
    std::vector<fs::path> expected{resources() / name, resources() / "binaries" / name, exe_dir() / name,
                                   exe_dir() / "resources" / name, exe_dir() / "binaries" / name};
    EXPECT_EQ(packaged_candidates(paths), expected);
    EXPECT_TRUE(packaged_candidates(HostPaths{}).empty());
}

TEST_F(AgentLaunchTree, TheFirstCandidateOfAtLeastFiveMillionBytesIsUsed) {
    const std::string name(kPackagedAgentName);
    // One byte short of the limit, in the folder that is searched first: it must be passed over.
    file_of_size(resources() / name, 4'999'999);
    fs::create_directories(resources() / "binaries" / name);  // a folder is not a candidate
    auto exact = file_of_size(exe_dir() / name, 5'000'000);
    // Larger than the exact one but later in the order. Position decides among files that are big
    // enough, not size.
    file_of_size(exe_dir() / "resources" / name, 9'000'000);
    EXPECT_EQ(describe(resolve_launch_command(MapEnv(), paths)), exact.string());

    fs::remove(exact);
    EXPECT_EQ(describe(resolve_launch_command(MapEnv(), paths)), (exe_dir() / "resources" / name).string());
}

TEST_F(AgentLaunchTree, ResolutionOrder) {
    const std::string name(kPackagedAgentName);
    // The workspace cases expect this folder as the working folder, so it must exist before
    // anything is resolved.
    fs::create_directories(dir / "ws" / "apps" / "gsi-agent");
    const std::string ws = (dir / "ws").string();
    const std::string exe = (dir / "missing-agent").string();
    struct Case {
        std::string name;
        std::map<std::string, std::string> vars;
        bool packaged;
        std::string expected;
    };
    // In the first case the executable is not on disk while a packaged agent and a workspace both
    // are, and its path still comes back unchanged. The later cases take away one source at a time
    // until none is left.
    const Case cases[] = {
        {"an explicit executable skips every search, even a missing one",
         {{"MORVASH_GSI_AGENT_EXE", exe}, {"MORVASH_WORKSPACE_ROOT", ws}},
         true,
         exe},
        {"with its working folder",
         {{"MORVASH_GSI_AGENT_EXE", exe}, {"MORVASH_GSI_AGENT_CWD", "/srv"}},
         false,
         exe + " in /srv"},
        {"the packaged agent before the workspace",
         {{"MORVASH_WORKSPACE_ROOT", ws}},
         true,
         (exe_dir() / name).string()},
        {"the workspace with bun",
         {{"MORVASH_WORKSPACE_ROOT", ws}},
         false,
         "bun run start in " + (dir / "ws" / "apps" / "gsi-agent").string()},
        {"the workspace with BUN_EXE",
         {{"MORVASH_WORKSPACE_ROOT", ws}, {"BUN_EXE", "/opt/bun/bin/bun"}},
         false,
         "/opt/bun/bin/bun run start in " + (dir / "ws" / "apps" / "gsi-agent").string()},
        {"nothing at all",
         {},
         false,
         "agent_command_unavailable: Не нашёл workspace для запуска gsi-agent. Задай MORVASH_GSI_AGENT_EXE."},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // The cases share one tree, so a packaged agent left by the case before would win over the
        // workspace. The error code keeps a failed removal from throwing.
        fs::remove(exe_dir() / name, ignored);
        if (c.packaged) file_of_size(exe_dir() / name, kPackagedAgentMinSize);
        EXPECT_EQ(describe(resolve_launch_command(MapEnv(c.vars), paths)), c.expected) << c.name;
    }
}

TEST_F(AgentLaunchTree, BareProgramNamesAreFoundOnlyInAbsolutePathFolders) {
    auto tool_dir = dir / "tools";
    auto bun = file_of_size(tool_dir / "bun", 10);
    // A file made through ofstream has no execute permission. Without this line the bun in tools
    // would be passed over just like the one in plain.
    fs::permissions(bun, fs::perms(0755));
    // The same folder named relative to the current one: never searched.
    const std::string relative = fs::relative(tool_dir, fs::current_path()).string();
    auto plain = file_of_size(dir / "plain" / "bun", 10);  // not executable
    struct Case {
        std::string path;
        std::string expected;
    };
    // The first case puts a dot, a folder whose bun is not executable and an empty entry ahead of
    // the right folder; the search must get past all three. An empty PATH gives the same error as
    // a failed search.
    const Case cases[] = {
        {".:" + (dir / "plain").string() + "::" + tool_dir.string(), bun.string()},
        {".:" + relative, "No such file or directory (os error 2)"},
        {"", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto found = resolve_program("bun", MapEnv({{"PATH", c.path}}));
        EXPECT_EQ(found ? found.value() : found.error(), c.expected) << c.path;
    }
    // A name with a slash is returned as it is: no such file was made here and no PATH is set.
    EXPECT_EQ(resolve_program("./bun", MapEnv()).value(), "./bun");
}

TEST(AgentChildEnvironment, ParentLessTheAgentsOwnVariablesPlusItsSettings) {
    // Three groups are mixed here. PATH and the device token go through, API_AUTH_TOKEN and the
    // DOTA paths are dropped, and the debug flag, both tokens and the port are replaced: port 1
    // must become 4100, taken from the endpoint below.
    const std::map<std::string, std::string> parent{
        {"PATH", "/usr/bin"},
        {"MORVASH_GSI_AGENT_EXE", "/x"},
        {"FAKE_AGENT_MODE", "ok"},
        {"API_AUTH_TOKEN", "leak-1"},
        {"GSI_AGENT_DATABASE_PATH", "/db"},
        {"GSI_AGENT_GAME_LOGS_ENABLED", "1"},
        {"GSI_AGENT_GAME_LOG_DIR", "/logs"},
        {"GSI_AGENT_DEBUG_ENABLED", "true"},
        {"GSI_AGENT_LOCAL_API_TOKEN", "leak-2"},
        {"GSI_AUTH_TOKEN", "leak-3"},
        {"DOTA_INSTALL_DIR", "/dota"},
        {"DOTA_VPK_PATH", "/vpk"},
        {"GSI_AGENT_DEVICE_TOKEN", " device "},
        {"GSI_AGENT_PORT", "1"},
    };
    const AgentCredentials credentials{"http://127.0.0.1:4100", "local-token", "gsi-token"};
    const std::map<std::string, std::string> expected{
        {"PATH", "/usr/bin"},
        {"MORVASH_GSI_AGENT_EXE", "/x"},
        {"FAKE_AGENT_MODE", "ok"},
        {"GSI_AGENT_HOST", "127.0.0.1"},
        {"GSI_AGENT_PORT", "4100"},
        {"GSI_AGENT_TTS_ENABLED", "true"},
        {"GSI_AGENT_DEBUG_ENABLED", "false"},
        {"GSI_PUBLIC_ENDPOINT", "http://127.0.0.1:4100/gsi"},
        {"GSI_AGENT_LOCAL_API_TOKEN", "local-token"},
        {"GSI_AUTH_TOKEN", "gsi-token"},
        {"GSI_AGENT_CLOUD_URL", "https://cloud.example"},
        {"GSI_AGENT_DEVICE_TOKEN", " device "},
        {"GSI_AGENT_DEV_AUTH_BYPASS", "false"},
        {"GSI_AGENT_DATA_DIR", "/data/agent"},
    };
    EXPECT_EQ(agent_child_environment(parent, credentials, "/data/agent", "https://cloud.example"), expected);

    // A device token of blanks, or one that is not valid UTF-8, becomes empty, while " device "
    // above keeps its spaces. The variable is still set in each case, since at() would throw if it
    // were missing.
    for (std::string device : {"   ", "\xff"}) {
        auto env = agent_child_environment({{"GSI_AGENT_DEVICE_TOKEN", device}}, credentials, "/d", "");
        EXPECT_EQ(env.at("GSI_AGENT_DEVICE_TOKEN"), "");
    }
    EXPECT_EQ(agent_child_environment({}, credentials, "/d", "").at("GSI_AGENT_DEVICE_TOKEN"), "");
}

TEST(AgentExitStatus, TextOfHowTheAgentEnded) {
    EXPECT_EQ(exit_status_text(platform::ExitStatus::exited(1)), "exit code: 1");
    EXPECT_EQ(exit_status_text(platform::ExitStatus::exited(0)), "exit code: 0");
    // The negative code is shown as its unsigned 32-bit value in hex: 4294967296 - 1073741819 =
    // 3221225477, which is 0xc0000005. Small codes stay decimal.
    EXPECT_EQ(exit_status_text(platform::ExitStatus::exited(-1073741819)), "exit code: 0xc0000005");
    EXPECT_EQ(exit_status_text(platform::ExitStatus::killed(9)), "signal: 9 (SIGKILL)");
    // A signal without a known name is given by its number alone.
    EXPECT_EQ(exit_status_text(platform::ExitStatus::killed(64)), "signal: 64");
}

TEST(AgentStartCodes, TheFourRetryableOnes) {
    for (auto code :
         {"agent_spawn_failed", "agent_process_exited", "agent_readiness_timeout", "agent_process_check_failed"})
        EXPECT_TRUE(is_retryable_start_code(code)) << code;
    for (auto code : {"agent_command_unavailable", "agent_configuration_failed", "agent_job_assignment_failed",
                      "agent_start_cancelled", "agent_port_unavailable", ""})
        EXPECT_FALSE(is_retryable_start_code(code)) << code;
}

}  // namespace
}  // namespace quellix::agent
