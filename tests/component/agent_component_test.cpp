/*
 * Runs a managed agent against real child processes of a fake agent program and checks how it is
 * launched, probed, replaced and ended. Tests that use the whole manager set variables in the
 * fixture's environment, build the manager, start it with a host and then wait for its lifecycle
 * record to change. Evidence comes from three places: the records the manager reports, the log the
 * fake agent writes in its data folder, and the operating system's process table. The process job
 * is shared by the whole fixture, while the environment, data folder and record history belong to
 * one test. Variables meant for the agent must be set before the start.
 */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../agent_testing.h"
#include "../eventually.h"
#include "../temp_dir.h"
#include "agent/managed_agent.h"
#include "platform/process.h"
#include "process_job/process_job.h"

namespace quellix::agent {

namespace {

using quellix::test_support::eventually;
using quellix::test_support::process_gone;
using test_support::ScaledClock;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFakeAgent = QUELLIX_FAKE_AGENT;

// The real host, remembering every process it started: a slow machine may end an agent before it could log.
class RecordingHost final : public AgentHost {
public:
    explicit RecordingHost(std::shared_ptr<AgentHost> inner) : inner_(std::move(inner)) {}
    // Passes the launch on unchanged and notes the process id only when it succeeded, so a failed
    // launch leaves no entry. The lock is taken after the inner call, so a slow launch does not
    // block a reader of pids().
    AgentOutcome<std::unique_ptr<AgentProcess>> start_process(const AgentCredentials& credentials,
                                                              platform::LoopbackListener reserved) override {
        auto started = inner_->start_process(credentials, std::move(reserved));
        if (started) {
            std::lock_guard lock(mutex_);
            pids_.push_back(started.value()->identity().pid);
        }
        return started;
    }
    Result<void> check_health(const AgentCredentials& credentials, const AgentProcessIdentity& process) override {
        return inner_->check_health(credentials, process);
    }
    // Gives a copy made under the lock, so the caller can walk it while further launches are
    // added.
    std::vector<platform::ProcessId> pids() {
        std::lock_guard lock(mutex_);
        return pids_;
    }

private:
    std::shared_ptr<AgentHost> inner_;
    std::mutex mutex_;
    std::vector<platform::ProcessId> pids_;
};

// Gives each test its own environment, data folder and record history over one job for the whole
// suite. A test calls build() and then starts the agent with host(); current(), transitions() and
// first_write() read what the manager reported, and log() reads what the agents themselves wrote.
class AgentComponent : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created before any thread of ours runs: it forks its keeper.
        auto created = process_job::ProcessJob::create();
        ASSERT_TRUE(created.ok()) << created.error();
        job_ = new process_job::ProcessJob(std::move(created).value());
    }

    void SetUp() override {
        // Checked first, because without its packages the fake agent could not run and the tests
        // would fail later with misleading timeouts.
        ASSERT_TRUE(fs::exists(kFakeAgent.parent_path() / "node_modules" / "ws"))
            << "the fake agent's packages are missing: run scripts/setup";
        env = MapEnv(RealEnv().all());
        for (const auto& [name, value] : RealEnv().all()) {
            // rfind(prefix, 0) == 0 is a prefix test: GSI_AUTH_TOKEN is dropped, while a name with
            // GSI_ further inside stays. Settings of the machine that runs the tests would
            // otherwise steer the manager or the fake agent.
            if (name.rfind("MORVASH_", 0) == 0 || name.rfind("GSI_", 0) == 0 || name.rfind("FAKE_AGENT_", 0) == 0 ||
                name == "LOCALAPPDATA" || name == "API_AUTH_TOKEN") {
                env.unset(name);
            }
        }
        // The data folder lies in this test's temporary folder, so the request log holds only
        // agents of this test and counts of its entries can be exact.
        env.set("MORVASH_GSI_AGENT_EXE", kFakeAgent.string()).set("GSI_AGENT_DATA_DIR", data_dir().string());
    }

    void TearDown() override {
        // The agent is null when a test never got as far as build(). It must be stopped and
        // released here: the members declared after it, among them the clock, the mutex and the
        // history its observer uses, are destroyed before it.
        if (agent) agent->stop();
        agent.reset();
    }

    // Makes the manager from the current environment and keeps it in the fixture. Nothing is
    // launched yet, so a test can still read the generated credentials and add variables before it
    // calls start().
    ManagedAgent& build(Clock& clock) {
        ManagedAgentOptions options;
        // Stamps each record with the manager's own clock, so under a scaled clock the times in
        // the history are scaled too. The lock is needed because records can arrive while the test
        // thread reads the history.
        options.record_observer = [this, &clock](const AgentLifecycleRecord& r) {
            std::lock_guard lock(mutex_);
            history_.push_back({r, clock.now()});
        };
        auto built = ManagedAgent::build(env, clock, HostPaths::of_this_process(), options);
        EXPECT_TRUE(built.ok()) << built.error();
        agent = std::move(built).value();
        return *agent;
    }
    // Each call makes a new host over the same job, so call it once the environment is complete.
    std::shared_ptr<ProcessAgentHost> host() {
        return std::make_shared<ProcessAgentHost>(
            env, *job_, ProcessAgentHost::Options{HostPaths::of_this_process(), "https://cloud.test"});
    }

    fs::path data_dir() const { return dir_ / "data"; }
    fs::path dir() const { return dir_; }

    // The fake agent's log: every request and start of every agent started on the data folder.
    std::vector<Json> log(std::string_view event = "") const {
        std::vector<Json> entries;
        // Read anew on each call, so a polling test sees entries as they are added. Before an
        // agent has written anything the file is missing, the loop does not run and the result is
        // empty.
        std::ifstream in(data_dir() / "fake-agent-requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto entry = Json::parse(line, nullptr, false);
            // Parsing without exceptions turns a line caught half written into a discarded value.
            // It is skipped, and the next call can read it whole.
            if (entry.is_discarded()) continue;
            if (event.empty() || entry.value("event", "") == event) entries.push_back(entry);
        }
        return entries;
    }
    // Keeps the order of the log, so index 0 is the first status request that agent received.
    // Filtering by process keeps a replaced agent's requests apart from its successor's.
    std::vector<Json> status_requests_of(std::int64_t pid) const {
        std::vector<Json> out;
        for (auto& e : log("request"))
            if (e["pid"] == pid && e["path"] == "/status") out.push_back(e);
        return out;
    }

    std::vector<AgentLifecycleRecord> transitions() {
        std::lock_guard lock(mutex_);
        return test_support::transitions_of(history_);
    }
    // The time, on the manager's clock, of the earliest record that matches, or nothing when none
    // does. Tests subtract two such times to measure a pause without depending on how often they
    // poll.
    std::optional<Clock::Instant> first_write(const std::function<bool(const AgentLifecycleRecord&)>& match) {
        std::lock_guard lock(mutex_);
        for (auto& [r, t] : history_)
            if (match(r)) return t;
        return std::nullopt;
    }
    // A ready agent other than `pid` took its place within `limit`.
    bool replaced_within(platform::ProcessId pid, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                // One record is taken and all three conditions are judged on it; separate calls
                // could mix the state before and after a replacement.
                auto r = current();
                return r.ready && r.pid && *r.pid != pid;
            },
            limit);
    }
    AgentLifecycleRecord current() {
        auto status = agent->lifecycle_status();
        EXPECT_TRUE(status.ok());
        // A failed status marks the test as failed but still yields a default record. That record
        // equals the one of a stopped agent, so polling goes on instead of crashing.
        return status ? status->record : AgentLifecycleRecord{};
    }

    // A faster clock for the slow rules; it lives as long as the agent that uses it.
    Clock& scaled_clock(int scale) { return scaled_.emplace(scale); }
    // The containment's keeper, the agent's parent.
    static platform::ProcessId keeper() { return job_->process_group(); }

    MapEnv env;
    std::shared_ptr<ManagedAgent> agent;

private:
    // Holds one clock only: a second scaled_clock() call in a test would destroy the clock that an
    // agent already built still refers to.
    std::optional<ScaledClock> scaled_;
    static process_job::ProcessJob* job_;
    quellix::test_support::TempDir temp_;
    // Must stay below temp_, since members are initialised in the order of their declaration and
    // this one takes its path from it.
    fs::path dir_ = temp_.path();
    std::mutex mutex_;
    test_support::RecordHistory history_;
};

process_job::ProcessJob* AgentComponent::job_ = nullptr;

std::uint16_t port_of(const std::string& endpoint) { return endpoint_port(endpoint).value(); }

TEST_F(AgentComponent, TheAgentIsProbedAnonymouslyFirstThenWithTheBearerToken) {
    auto& managed = build(Clock::real());
    ASSERT_TRUE(managed.start(host()).ok());
    auto record = current();
    ASSERT_TRUE(record.ready);
    ASSERT_TRUE(record.pid.has_value());

    auto requests = status_requests_of(*record.pid);
    // At least two rather than exactly two, because the monitor may already have added its own
    // probes. The order of the first two is what matters: a request without a token must be
    // refused with 401 before the token is sent.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0]["auth"], "absent");
    EXPECT_EQ(requests[0]["status"], 401);
    EXPECT_EQ(requests[1]["auth"], "match");
    EXPECT_EQ(requests[1]["headers"]["authorization"], "match");
    EXPECT_EQ(requests[1]["status"], 200);
    EXPECT_EQ(requests[1]["headers"]["host"], "127.0.0.1:" + std::to_string(port_of(managed.credentials().endpoint)));
    auto listening = log("listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0]["port"], port_of(managed.credentials().endpoint));
    EXPECT_EQ(log("start")[0]["ppid"], keeper()) << "started by the containment's keeper";
}

TEST_F(AgentComponent, TheAgentsEnvironmentLosesItsOwnVariablesAndGetsItsSettings) {
    // All nine names are set in the parent. Six must not reach the agent at all; the debug switch,
    // the local API token and the GSI token must arrive with the manager's values instead.
    const std::map<std::string, std::string> leaks{
        {"API_AUTH_TOKEN", "parent-secret-1"},
        {"GSI_AGENT_DATABASE_PATH", "/db"},
        {"GSI_AGENT_GAME_LOGS_ENABLED", "1"},
        {"GSI_AGENT_GAME_LOG_DIR", "/logs"},
        {"GSI_AGENT_DEBUG_ENABLED", "true"},
        {"GSI_AGENT_LOCAL_API_TOKEN", "parent-secret-2"},
        {"GSI_AUTH_TOKEN", "parent-secret-3"},
        {"DOTA_INSTALL_DIR", "/dota"},
        {"DOTA_VPK_PATH", "/vpk"},
    };
    for (const auto& [name, value] : leaks) env.set(name, value);
    // The spaces around the device token are deliberate: the expected secrets below hold the same
    // text, so a trimmed token would not match.
    env.set("GSI_AGENT_DEVICE_TOKEN", " device-secret ").set("QUELLIX_TEST_PASSTHROUGH", "kept");
    auto& managed = build(Clock::real());
    const auto& credentials = managed.credentials();
    {
        // The fake agent logs "match" for a secret equal to the one in this file, so the log can
        // be checked without holding the secrets. The file can only be written after build(),
        // which makes the credentials, and must exist before the start.
        Json expected = {{"GSI_AGENT_LOCAL_API_TOKEN", credentials.local_api_token},
                         {"GSI_AUTH_TOKEN", credentials.gsi_auth_token},
                         {"GSI_AGENT_DEVICE_TOKEN", " device-secret "}};
        std::ofstream(dir() / "expected-secrets.json") << expected.dump();
    }
    env.set("FAKE_AGENT_EXPECT_SECRETS_FILE", (dir() / "expected-secrets.json").string());
    // Taken after the last change to the environment, so the name of the secrets file counts among
    // those the agent should inherit.
    const auto parent = env.all();
    ASSERT_TRUE(managed.start(host()).ok());

    auto starts = log("start");
    ASSERT_EQ(starts.size(), 1u);
    const Json& logged = starts[0]["env"];
    const std::string port = std::to_string(port_of(credentials.endpoint));
    const std::map<std::string, std::string> settings{
        {"GSI_AGENT_HOST", "127.0.0.1"},
        {"GSI_AGENT_PORT", port},
        {"GSI_AGENT_TTS_ENABLED", "true"},
        {"GSI_AGENT_DEBUG_ENABLED", "false"},
        {"GSI_PUBLIC_ENDPOINT", "http://127.0.0.1:" + port + "/gsi"},
        {"GSI_AGENT_LOCAL_API_TOKEN", "match"},
        {"GSI_AUTH_TOKEN", "match"},
        {"GSI_AGENT_CLOUD_URL", "https://cloud.test"},
        {"GSI_AGENT_DEVICE_TOKEN", "match"},
        {"GSI_AGENT_DEV_AUTH_BYPASS", "false"},
        {"GSI_AGENT_DATA_DIR", data_dir().string()},
    };
    // Parent names without the leaks, then the settings, then the job's mark. GSI_AUTH_TOKEN, for
    // example, is left out by the first loop and comes back through the second.
    std::set<std::string> expected_names;
    for (const auto& [name, value] : parent) {
        if (!leaks.count(name)) expected_names.insert(name);
    }
    for (const auto& [name, value] : settings) expected_names.insert(name);
    expected_names.insert("QUELLIX_CONTAINMENT");  // the job's mark, which the agent's descendants inherit
    std::set<std::string> names;
    for (auto it = logged.begin(); it != logged.end(); ++it) names.insert(it.key());
    // Comparing whole sets finds a variable too many as well as one missing; the values are
    // checked separately below.
    EXPECT_EQ(names, expected_names);
    for (const auto& [name, value] : settings) EXPECT_EQ(logged.value(name, "(absent)"), value) << name;
    EXPECT_EQ(logged.value("QUELLIX_TEST_PASSTHROUGH", ""), "kept");
    EXPECT_EQ(logged.value("MORVASH_GSI_AGENT_EXE", ""), kFakeAgent.string());
}

TEST_F(AgentComponent, AnAgentKilledFromOutsideIsReplacedOnTheSamePortAfterThePause) {
    auto& managed = build(Clock::real());
    ASSERT_TRUE(managed.start(host()).ok());
    const auto first = current();
    ASSERT_TRUE(first.pid.has_value());

    // Read before the kill, so the delay measured from it can only be too long, never too short.
    const auto killed_at = Clock::real().now();
    ASSERT_EQ(::kill(static_cast<pid_t>(*first.pid), SIGKILL), 0);
    // The bounds are the product's own, with a margin for a loaded machine: the monitor's next look, then
    // the pause and a launch that is ready within its readiness deadline.
    ASSERT_TRUE(replaced_within(*first.pid, kMonitorInterval + 2s + kReadinessDeadline + 5s));
    const auto second = current();
    EXPECT_EQ(second.restart_attempts, 1);

    auto pending = first_write([](auto& r) { return r.error == "agent_restart_pending"; });
    auto replaced = first_write([&](auto& r) { return r.ready && r.pid == second.pid; });
    // Both times are needed before they are dereferenced. With pending at 6.0 s, for example, the
    // new agent may not be ready before 6.5 s.
    ASSERT_TRUE(pending && replaced);
    EXPECT_GE(*replaced - *pending, 500ms) << "the policy's pause comes first";
    EXPECT_LT(*replaced - *pending, 500ms + kReadinessDeadline) << "the new agent was ready within the deadline";
    EXPECT_LT(*pending - killed_at, kMonitorInterval + 2s) << "noticed at the monitor's next look";

    auto listening = log("listening");
    ASSERT_EQ(listening.size(), 2u);
    EXPECT_EQ(listening[1]["pid"], *second.pid);
    // The endpoint belongs to the manager's credentials and outlives one agent, so the new process
    // has to listen where the first one did.
    EXPECT_EQ(listening[1]["port"], listening[0]["port"]);
    auto requests = status_requests_of(*second.pid);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1]["auth"], "match") << "the same token after the restart";
}

// Its stopped keeper never reports the end: the monitor still sees it, once the keeper has been taken over
// from for its silence, and the new agent runs under the new keeper.
TEST_F(AgentComponent, AnAgentKilledWhileItsKeeperIsStoppedIsReplacedUnderANewKeeper) {
    auto& managed = build(Clock::real());
    ASSERT_TRUE(managed.start(host()).ok());
    const auto first = current();
    ASSERT_TRUE(first.pid.has_value());
    // Kept now, because keeper() gives the new process once the job has been taken over.
    const platform::ProcessId stopped = keeper();
    // The keeper is stopped before the agent is killed; in the other order it could still report
    // the agent's end and the test would not reach the takeover.
    ASSERT_EQ(::kill(static_cast<pid_t>(stopped), SIGSTOP), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(*first.pid), SIGKILL), 0);

    // The monitor's next look, the keeper's few seconds to answer, then the pause and a ready launch.
    ASSERT_TRUE(replaced_within(*first.pid, kMonitorInterval + 3s + 2s + kReadinessDeadline + 5s));
    EXPECT_TRUE(eventually([&] { return process_gone(stopped); })) << "the silent keeper was left";
    EXPECT_NE(keeper(), stopped);
    // The process table is asked for the parent, which shows that the new agent really was started
    // by the new keeper and not only that a keeper exists.
    auto info = platform::process_info(*current().pid);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->parent_pid, keeper());
}

TEST_F(AgentComponent, AnAgentThatStopsAnsweringIsReplacedAfterThreeFailedProbes) {
    // Readiness and the first monitor probe take four requests; after that the first agent hangs.
    env.set("FAKE_AGENT_STOP_AFTER_PROBES", "4").set("FAKE_AGENT_STOP_MODE", "hang").set("FAKE_AGENT_FAULTS_ONCE", "1");
    auto& managed = build(scaled_clock(10));
    ASSERT_TRUE(managed.start(host()).ok());
    const auto first = current();
    ASSERT_TRUE(first.pid.has_value());

    ASSERT_TRUE(replaced_within(*first.pid, 10s));
    const auto second = current();
    // A slow first start may have needed a retry: the budget then starts lower.
    auto t = transitions();
    // Starts the comparison at the first agent's ready record and leaves out earlier launch
    // records. If that launch took no retry, a is 0 and the attempts run 0, 0, 1, 1; after one
    // retry they run 1, 1, 2, 2.
    auto at = std::find_if(t.begin(), t.end(), [&](auto& r) { return r.ready && r.pid == first.pid; });
    ASSERT_NE(at, t.end());
    const std::uint8_t a = at->restart_attempts;
    EXPECT_EQ(std::vector(at, t.end()), (std::vector<AgentLifecycleRecord>{
                                            {true, true, first.pid, std::nullopt, a},
                                            {false, false, std::nullopt, "agent_healthcheck_failed", a},
                                            {false, false, std::nullopt, "agent_restart_pending", std::uint8_t(a + 1)},
                                            {true, true, second.pid, std::nullopt, std::uint8_t(a + 1)}}));
    int hung = 0;
    for (auto& r : status_requests_of(*first.pid)) hung += r.value("hung", false) ? 1 : 0;
    // A probe begins with the anonymous request, and when that hangs the one with the token does
    // not follow, so three failed probes leave three hung requests.
    EXPECT_EQ(hung, 3) << "three probes went unanswered before the agent was condemned";
    EXPECT_TRUE(process_gone(*first.pid));
}

TEST_F(AgentComponent, AnAgentThatNeverBecomesReadyEndsTheStartWithTheTimeout) {
    env.set("FAKE_AGENT_READY_AFTER_MS", "600000");
    auto& managed = build(scaled_clock(20));
    // Needed for the exact count below, as an agent ended early may be absent from the fake
    // agent's own log.
    auto recording = std::make_shared<RecordingHost>(host());
    auto started = managed.start(recording);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "gsi-agent did not pass its authenticated readiness check in time");
    EXPECT_EQ(current(), (AgentLifecycleRecord{false, false, std::nullopt, "agent_readiness_timeout", 3}));
    const auto pids = recording->pids();
    // One first launch and three restarts, which agrees with the 3 attempts in the final record.
    // Each must be gone, not only the last.
    ASSERT_EQ(pids.size(), 4u);
    for (auto pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
    // Checked in one direction only: each logged start must be a recorded process, but a recorded
    // process may have logged nothing.
    for (auto& s : log("start")) {
        EXPECT_NE(std::find(pids.begin(), pids.end(), s["pid"].get<platform::ProcessId>()), pids.end()) << s["pid"];
    }
    for (auto& r : log("request")) EXPECT_NE(r["status"], 200);
}

TEST_F(AgentComponent, QuitEndsTheAgentAndWhatItStarted) {
    env.set("FAKE_AGENT_GRANDCHILD", "detached");
    auto& managed = build(Clock::real());
    ASSERT_TRUE(managed.start(host()).ok());
    const auto pid = current().pid;
    ASSERT_TRUE(pid.has_value());
    // The agent can be ready before its child is logged, so the test waits for the entry before it
    // reads the child's id.
    ASSERT_TRUE(eventually([&] { return !log("grandchild").empty(); }));
    const auto grandchild = log("grandchild")[0]["child"].get<platform::ProcessId>();
    // Without this the check after the stop would also pass for a child that had ended by itself.
    ASSERT_FALSE(process_gone(grandchild));

    managed.stop();
    // No waiting here: the agent has to be gone when stop() returns. Its detached child gets up to
    // two seconds.
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 2s));
    // A requested stop leaves the default record, with no error and no attempts counted.
    EXPECT_EQ(current(), AgentLifecycleRecord{});
}

// Who holds the listener decides, and a connection that no process has accepted cannot be traced to one.
TEST(AgentListener, TheListenersProcessIsFoundOrSaidToBeUnknown) {
    auto listener = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(listener.ok()) << listener.error();
    const auto self = platform::current_process_id();
    auto started = platform::process_start_time(self);
    ASSERT_TRUE(started.ok()) << started.error();
    // The start time goes with the id because the system reuses process ids; the pair names one
    // process.
    const AgentProcessIdentity us{self, started.value()};

    // The kernel completes a loopback connection as soon as it is in the listener's queue, so this
    // succeeds before accept() is called.
    auto waiting = platform::LoopbackStream::connect(listener->port(), 750ms);
    ASSERT_TRUE(waiting.ok()) << waiting.error();
    EXPECT_EQ(listener_of_process_tree(waiting.value(), us), ListenerVerdict::uninspectable) << "not accepted yet";

    auto accepted = listener->accept(1s);
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    EXPECT_EQ(listener_of_process_tree(waiting.value(), us), ListenerVerdict::trusted);
    // The same listener, judged for a process tree it is not in.
    platform::SpawnOptions options;
    // Any process outside this test's own tree would do; it only has to live through the next
    // check and is then killed.
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.stdin_mode = platform::Stdio::null;
    auto other = platform::spawn(options);
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(listener_of_process_tree(waiting.value(), AgentProcessIdentity{other->pid(), other->start_time()}),
              ListenerVerdict::not_agent);
    (void)other->kill();
    (void)other->wait();
}

// Every agent ends by itself 3 s after its start and leaves what it started behind; none lives long enough to
// restore the budget. The tree of each dead agent ends, the last one's too, after which no restart follows.
TEST_F(AgentComponent, WhenTheRestartsAreSpentTheLastDeadAgentsTreeIsEndedToo) {
    env.set("FAKE_AGENT_EXIT_AFTER_MS", "3000").set("FAKE_AGENT_GRANDCHILD", "detached");
    auto& managed = build(scaled_clock(4));
    ASSERT_TRUE(managed.start(host()).ok());
    // Exhaustion is the last state, so once it is seen no further launch can add a child to the
    // log read below.
    ASSERT_TRUE(eventually([&] { return current().error == "agent_restart_exhausted"; }, 60s))
        << current().error.value_or("no error");
    auto grandchildren = log("grandchild");
    EXPECT_EQ(grandchildren.size(), 4u) << "one first start and three restarts";
    for (const auto& entry : grandchildren) {
        const auto pid = entry["child"].get<platform::ProcessId>();
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 2s)) << "a dead agent's child still runs: " << pid;
    }
}

// An answering socket in this process, on the port the agent was given: the agent does not own it.
TEST_F(AgentComponent, TheBearerTokenIsNeverSentToAListenerOutsideTheAgentsTree) {
    // Keeps the fake agent off its port, so that this process can bind it again after the
    // reservation has been handed over.
    env.set("FAKE_AGENT_LISTEN", "0");
    auto reservation = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(reservation.ok());
    const std::uint16_t port = reservation->port();
    const AgentCredentials credentials{"http://127.0.0.1:" + std::to_string(port), std::string(64, 'b'), ""};
    auto agent_host = host();
    auto started = agent_host->start_process(credentials, std::move(reservation).value());
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto process = std::move(started).value();

    auto impostor = platform::LoopbackListener::bind(port);
    ASSERT_TRUE(impostor.ok()) << impostor.error();
    std::vector<std::string> seen;
    std::thread server([&] {
        // Two connections are expected: the anonymous request and the one meant to carry the
        // token. An accept that times out ends the thread, so the join below cannot hang.
        for (int i = 0; i < 2; ++i) {
            auto stream = impostor->accept(3s);
            if (!stream) return;
            (void)stream->set_read_timeout(1s);
            std::string request;
            char buffer[512];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto n = stream->read_some(buffer);
                // A peer that closes without sending gives zero bytes. The empty text is still
                // recorded below, and that is how the refused second connection shows up.
                if (!n || n.value() == 0) break;
                request.append(buffer, n.value());
            }
            seen.push_back(request);
            // Answers as a real agent would, 401 without the header and 200 with it, so a token
            // that was sent would bring the health check to success and fail the test.
            bool bearer = request.find("Authorization:") != std::string::npos;
            (void)stream->write_all(bearer ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.1 401 U\r\n\r\n");
        }
    });
    auto health = agent_host->check_health(credentials, process->identity());
    // Joined before seen is read, since the server thread fills it without a lock. The process is
    // ended before the assertions too, so a failing one does not leave it running.
    server.join();
    process->kill_tree();

    ASSERT_FALSE(health.ok());
    EXPECT_EQ(health.error(), "agent_status_listener_not_agent");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].find("Authorization"), std::string::npos);
    EXPECT_EQ(seen[1], "") << "the connection was refused before anything was written";
}

// Reads both streams of a child to their end.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> fds{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[] = {&out, &err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // Waits at most 100 ms at a time, so the deadline is looked at even when the child is
        // silent.
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                // poll() ignores negative descriptors, so a finished stream no longer wakes the
                // loop. The descriptor itself stays open and belongs to the caller.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
}

TEST_F(AgentComponent, NoTokenReachesStandardOutputOrErrorOverARunWithRestarts) {
    // Every agent fails once it has answered six requests, and one is killed from outside.
    env.set("FAKE_AGENT_STOP_AFTER_PROBES", "6").set("FAKE_AGENT_STOP_MODE", "error");
    env.set("API_AUTH_TOKEN", "parent-secret-api").set("GSI_AGENT_LOCAL_API_TOKEN", "parent-secret-local");
    env.set("GSI_AUTH_TOKEN", "parent-secret-gsi").set("GSI_AGENT_DEVICE_TOKEN", "parent-secret-device");
    // The manager runs in a separate program here, so that everything it writes to either stream
    // can be captured through pipes.
    platform::SpawnOptions options;
    options.program = QUELLIX_AGENT_HARNESS;
    options.args = {(dir() / "tokens").string(), "10"};
    options.environment = env.all();
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto out_fd = child->take_stdout();
    auto err_fd = child->take_stderr();
    std::string out, err;
    read_both(out_fd.get(), err_fd.get(), out, err, 60s);
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status.ok() && status.value());
    EXPECT_EQ(*status.value(), platform::ExitStatus::exited(0)) << err;

    std::ifstream tokens(dir() / "tokens");
    std::string local, gsi;
    std::getline(tokens, local);
    std::getline(tokens, gsi);
    // A token file that is missing or cut short stops the test here, before the search below would
    // run with the wrong text.
    ASSERT_EQ(local.size(), 64u);
    ASSERT_EQ(gsi.size(), 64u);
    const std::string output = out + err;
    // These three errors show that the run went through an outside kill, failed probes and spent
    // restarts, and that its messages were captured. With empty output the search for secrets
    // would prove nothing.
    EXPECT_NE(output.find("agent_process_exited"), std::string::npos) << output;
    EXPECT_NE(output.find("agent_healthcheck_failed"), std::string::npos) << output;
    EXPECT_NE(output.find("agent_restart_exhausted"), std::string::npos) << output;
    for (const std::string& secret : {local, gsi, std::string("parent-secret-api"), std::string("parent-secret-local"),
                                      std::string("parent-secret-gsi"), std::string("parent-secret-device")}) {
        // Compares positions, so a failure prints an offset and not the secret.
        EXPECT_EQ(output.find(secret), std::string::npos) << "a secret was written out";
    }
}

}  // namespace
}  // namespace quellix::agent
