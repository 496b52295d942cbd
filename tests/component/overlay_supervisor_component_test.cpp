#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../eventually.h"
#include "../temp_dir.h"
#include "overlay/supervisor/loop.h"
#include "overlay/supervisor/supervisor.h"
#include "process_support.h"

namespace quellix::overlay::supervisor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::eventually;
using test_support::process_gone;

const agent::AgentCredentials kCredentials{"http://127.0.0.1:3000", std::string(40, 't'), "gsi"};

// Gives nullopt when the file cannot be opened, so polling has_value() waits for the file to
// appear; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Zombies whose parent is this process or its containment's keeper, which starts the hosts: children that
// ended and were never reaped.
std::vector<platform::ProcessId> our_zombies(platform::ProcessId keeper) {
    std::vector<platform::ProcessId> found;
    auto table = platform::snapshot_processes();
    if (!table) return found;
    for (const auto& p : table.value()) {
        if ((p.parent_pid == platform::current_process_id() || p.parent_pid == keeper) && p.state == 'Z') {
            found.push_back(p.pid);
        }
    }
    return found;
}

// Hosts of the stand-in program, started by the real launcher inside a real containment job.
class HostProcesses : public test::ProcessTest {
protected:
    // SIGPIPE is ignored so that writing to a dead host's pipe fails with an error instead of
    // ending the test process. An ignored signal stays ignored across exec, which is why the
    // report test checks that the host has it at its default.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        auto job = process_job::ProcessJob::create();
        ASSERT_TRUE(job.ok()) << job.error();
        job_ = std::make_shared<process_job::ProcessJob>(std::move(job).value());
        env_ = MapEnv(Env::real().all());
        // Put into the launcher's environment on purpose: "no token" in the report test then means
        // the token was kept from the host, not that there was none to inherit.
        env_.set("GSI_AGENT_LOCAL_API_TOKEN", kCredentials.local_api_token);
    }

    std::shared_ptr<OverlaySupervisorState> supervisor(const std::string& role, SupervisorOptions options = {}) {
        HostCommand command{QUELLIX_FAKE_OVERLAY_HOST, std::nullopt, {"--overlay-host", role, dir_.path().string()}};
        auto launcher = std::make_shared<ProcessHostLauncher>(env_, job_, command);
        return std::make_shared<OverlaySupervisorState>(Clock::real(), launcher, std::move(options));
    }
    // Starts host generation `g` and reads its events.
    static void spawn(const std::shared_ptr<OverlaySupervisorState>& state, std::uint64_t g) {
        auto reader = spawn_overlay_host(*state, g, kCredentials);
        // A fatal assertion leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(reader.ok()) << reader.error();
        spawn_host_events_reader(state, g, std::move(reader).value(), nullptr);
    }
    // The ids the host wrote once what it started runs.
    std::vector<platform::ProcessId> started_pids() {
        std::optional<std::string> line;
        // The assignment inside the condition keeps the text of the successful poll. On a timeout
        // the result is an empty list, which the callers' size checks turn into a fatal failure.
        EXPECT_TRUE(eventually([&] { return (line = read_file(dir_ / "pids")).has_value(); }, 5s));
        return line ? test::parse_pids(*line) : std::vector<platform::ProcessId>{};
    }
    std::optional<platform::ProcessId> host_pid(OverlaySupervisorState& state) {
        return state.supervisor_status.lock(kPoisonedLockText).value()->host_pid;
    }
    // Stops the host and answers how long that took.
    static std::chrono::milliseconds timed_stop(OverlaySupervisorState& state) {
        auto began = std::chrono::steady_clock::now();
        stop_overlay_host(state);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }

    test_support::TempDir dir_;
    MapEnv env_;
    std::shared_ptr<process_job::ProcessJob> job_;
};

TEST_F(HostProcesses, AHostGetsPipesAndNoSecretAndTalksTheProtocol) {
    auto state = supervisor("report");
    ASSERT_NO_FATAL_FAILURE(spawn(state, 1));
    std::optional<std::string> report;
    ASSERT_TRUE(eventually([&] { return (report = read_file(dir_ / "report")).has_value(); }, 5s));
    EXPECT_EQ(*report, "--overlay-host\n0 1 2\nno token\nsigpipe default\n")
        << "no pipe end of ours beyond its own two, the token over the pipe only, SIGPIPE at its default";

    // Taken before the ping, so that any later change of last_pong must come from an answer
    // received after this point.
    const auto first = state->supervisor_status.lock(kPoisonedLockText).value()->last_pong;
    ASSERT_TRUE(send_parent_command(*state, protocol::ParentCommand::Ping{1}).ok());
    EXPECT_TRUE(
        eventually([&] { return state->supervisor_status.lock(kPoisonedLockText).value()->last_pong != first; }, 5s))
        << "its pong came back through the events thread";
    auto pid = host_pid(*state);
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(poll_overlay_host(*state), std::nullopt);
    stop_overlay_host(*state);
    EXPECT_TRUE(process_gone(static_cast<platform::ProcessId>(*pid)));
    EXPECT_EQ(poll_overlay_host(*state), "overlay_host_process_missing");
}

TEST_F(HostProcesses, ADescendantThatEndsByItselfIsLeftToEnd) {
    auto state = supervisor("child-ends-by-itself");
    ASSERT_NO_FATAL_FAILURE(spawn(state, 1));
    auto pids = started_pids();
    ASSERT_EQ(pids.size(), 1u);
    // Watched before the stop, while the child still has a process to refer to.
    auto& watched = watch(pids);
    auto took = timed_stop(*state);
    EXPECT_TRUE(read_file(dir_ / "marker").has_value()) << "it ended cleanly within the grace";
    // A zero timeout makes this a check and not a wait: the child must be gone by the time the
    // stop returns.
    EXPECT_TRUE(platform::wait_all_exited(watched, 0ms));
    EXPECT_GE(took, 250ms) << "the stop waited for it";
    // A stop that waited out the grace would take all of it.
    EXPECT_LT(took, kDescendantGrace) << "the stop waits no longer than it has to";
}

TEST_F(HostProcesses, DescendantsThatWouldNotEndAreKilledAfterTheGrace) {
    for (const char* role : {"child-stays", "grandchild-stays"}) {
        SCOPED_TRACE(role);
        // Both roles share one directory, and started_pids() returns as soon as the file exists; a
        // leftover file would give the first role's dead processes.
        fs::remove(dir_ / "pids");
        auto state = supervisor(role);
        ASSERT_NO_FATAL_FAILURE(spawn(state, 1));
        auto pids = started_pids();
        // "child-stays" lists one process, "grandchild-stays" two: the child and the one it
        // started.
        ASSERT_EQ(pids.size(), std::string(role) == "child-stays" ? 1u : 2u);
        auto& watched = watch(pids);
        auto took = timed_stop(*state);
        EXPECT_TRUE(platform::wait_all_exited(watched, 0ms)) << "a grandchild is found through its parent too";
        // The lower bound shows that nobody was killed before the grace had run out.
        EXPECT_GE(took, kDescendantGrace);
        // The grace, the wait for the killed ones, and the slack of a loaded machine.
        EXPECT_LT(took, kDescendantGrace + kDescendantKillWait + 2s);
    }
}

TEST_F(HostProcesses, WhatAHostKilledFromOutsideLeftBehindIsEndedByTheStop) {
    auto state = supervisor("child-stays");
    ASSERT_NO_FATAL_FAILURE(spawn(state, 1));
    auto pids = started_pids();
    ASSERT_EQ(pids.size(), 1u);
    auto& watched = watch(pids);
    auto pid = host_pid(*state);
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return poll_overlay_host(*state).has_value(); }, 5s));
    // Polled a second time after the wait above: the reason for the end stays available and is not
    // used up by the first answer.
    EXPECT_EQ(poll_overlay_host(*state), "overlay_host_exited:signal: 9 (SIGKILL)");
    EXPECT_FALSE(platform::wait_all_exited(watched, 0ms)) << "its orphan still runs";
    stop_overlay_host(*state);
    EXPECT_TRUE(platform::wait_all_exited(watched, 0ms)) << "found by its tree's mark, though orphaned";
}

TEST_F(HostProcesses, TwentyRestartsLeaveNoZombie) {
    auto state = supervisor("serve");
    std::vector<platform::ProcessId> hosts;
    // No stop between generations: each start has to replace the host before it.
    for (std::uint64_t g = 1; g <= 20; ++g) {
        ASSERT_NO_FATAL_FAILURE(spawn(state, g));
        // Noted at once, because the next start puts its own host's pid into the status.
        hosts.push_back(static_cast<platform::ProcessId>(*host_pid(*state)));
    }
    // Each start closed the previous host's input: it ended by itself, and nobody waited for it.
    stop_overlay_host(*state);
    EXPECT_TRUE(eventually(
        [&] {
            for (auto pid : hosts) {
                if (!process_gone(pid)) return false;
            }
            // The job's process group id serves as the keeper's pid here, so zombies left under
            // the keeper count as well as those under this process.
            return our_zombies(job_->process_group()).empty();
        },
        10s))
        << our_zombies(job_->process_group()).size() << " zombies";
}

// The loop itself over real hosts: a killed host is found by its end, not by the next ping, which would fail on
// its closed input. Also when what it started keeps its output open, so that only its pidfd shows the end.
TEST_F(HostProcesses, TheLoopFindsAKilledHostByItsEnd) {
    for (const char* role : {"serve", "child-holds-output"}) {
        SCOPED_TRACE(role);
        fs::remove(dir_ / "pids");
        // Guards lines, which the loop's thread appends to while the test reads copies of it.
        std::mutex mutex;
        std::vector<std::string> lines;
        SupervisorOptions options;
        options.diagnostics = [&](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        auto state = supervisor(role, std::move(options));
        std::thread loop([&] { run_overlay_supervisor(state, kCredentials, nullptr); });
        auto said = [&] {
            std::lock_guard lock(mutex);
            return lines;
        };
        auto status = [&] { return *state->supervisor_status.lock(kPoisonedLockText).value(); };

        // Right after the first pong, so the next ping is due some 2 s after the kill.
        Instant started{};
        // The first value of last_pong is there before any ping was answered, with Instant{}
        // standing for none. The next wait looks for a change from it, which is the first real
        // pong.
        ASSERT_TRUE(eventually([&] { return (started = status().last_pong.value_or(Instant{})) != Instant{}; }, 5s));
        ASSERT_TRUE(eventually([&] { return status().last_pong.value_or(Instant{}) != started; }, 5s))
            << "no pong to the first ping";
        // Stays null for "serve", which has no descendant to check after the stop.
        std::vector<platform::ProcessHandle>* watched = nullptr;
        if (std::string(role) == "child-holds-output") {
            auto pids = started_pids();
            ASSERT_EQ(pids.size(), 1u);
            watched = &watch(pids);
        }
        auto pid = host_pid(*state);
        ASSERT_TRUE(pid.has_value());
        // Read before the kill, so the measured time can come out too long but never too short.
        const auto killed_at = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
        EXPECT_TRUE(eventually([&] { return !said().empty(); }, 10s));
        EXPECT_EQ(said(), std::vector<std::string>{"overlay host stopped: overlay_host_exited:signal: 9 (SIGKILL)"});
        if (std::string(role) == "serve") {
            EXPECT_LT(std::chrono::steady_clock::now() - killed_at, kPingInterval) << "found before the next ping";
        }
        if (watched) {
            // Checked without waiting once the line has arrived: the loop must end the descendants
            // before it reports the stop.
            EXPECT_TRUE(platform::wait_all_exited(*watched, 0ms)) << "the stop ended what it started";
        }

        // The shutdown comes first because the join waits for the loop to return. The join must
        // finish within this round, since the loop's thread uses the mutex, lines and state
        // declared in it.
        shutdown_overlay_supervisor(*state);
        loop.join();
    }
}

}  // namespace
}  // namespace quellix::overlay::supervisor
