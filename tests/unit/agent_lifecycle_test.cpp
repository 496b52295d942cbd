/*
 * Drives the managed gsi-agent through start, monitoring, restart and stop with no real process
 * and hardly any real waiting. A scripted host hands out launches in order, and each launched
 * agent answers probes from its own list of steps, while a fake clock carries the pauses. The rig
 * collects the records the agent writes with their fake times, so tests compare whole histories
 * and exact gaps. A test makes the rig, calls build, which ties the host to the agent's stop flag,
 * and then start. When a script runs out the prober blocks, which gives the test a quiet moment to
 * look. The last tests call the readiness wait of one launch directly, without the rig.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "../agent_testing.h"
#include "../eventually.h"
#include "../temp_dir.h"
#include "agent/managed_agent.h"
#include "support/thread_name.h"

namespace quellix::agent {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ExitStatus;

AgentLifecycleRecord idle() { return {}; }
// The record of an agent that is not running, with the code of its last failure. The attempts are
// the restarts used so far: a first failure has 0, and the pending restart that follows has 1.
AgentLifecycleRecord down(std::string code, std::uint8_t attempts) {
    return {false, false, std::nullopt, std::move(code), attempts};
}
AgentLifecycleRecord up(std::uint32_t pid, std::uint8_t attempts) { return {true, true, pid, std::nullopt, attempts}; }

// A fake clock whose pauses can be watched, so a test can act "during" one.
class TestClock final : public Clock {
public:
    Instant now() const override { return inner_.now(); }
    std::int64_t unix_millis() const override { return inner_.unix_millis(); }
    void sleep_for(Duration d) override {
        // The hook runs on the sleeping thread before the inner clock takes the pause, so now()
        // inside it still gives the time at which the pause began.
        if (on_sleep) on_sleep(d);
        inner_.sleep_for(d);
    }
    // A wait is a pause the test can watch, to its deadline: a stop during it is seen when it ends.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable&, Instant deadline) override {
        // The caller's lock is let go as a real condition variable would do. Otherwise a hook that
        // waits for another thread to call stop() could hang, if that call needs the same mutex.
        lock.unlock();
        sleep_for(deadline - now());
        lock.lock();
        // True means the deadline was reached. The condition variable is ignored, so a
        // notification does not shorten the pause.
        return now() >= deadline;
    }
    // Called for pauses on any thread, the start's as well as the monitor's, so a hook has to
    // check for itself which pause it is in.
    std::function<void(Duration)> on_sleep;

private:
    FakeClock inner_;
};

// One scripted probe answer: healthy, failing, a gate that holds the prober until the test opens it, or the
// agent ending by itself.
struct Step {
    enum class Kind { answer, gate, exit } kind = Kind::answer;
    std::string failure;  // empty: healthy
    // How many probes in a row get this answer. A gate does not use it: it is taken off the list
    // after one passage.
    int times = 1;
    // Read for Kind::exit alone.
    ExitStatus exit = ExitStatus::exited(0);
};
Step healthy(int times = 1) { return {Step::Kind::answer, "", times}; }
Step failing(int times = 1) { return {Step::Kind::answer, "agent_status_connect_failed", times}; }
// 1 << 30 is more than a thousand million answers, while a readiness wait of 15 s uses about 150,
// so the script cannot run out and block the start.
Step never_ready() { return failing(1 << 30); }
// The failure is what the held probe answers once the gate opens; empty means healthy.
Step gate(std::string failure = "") { return {Step::Kind::gate, std::move(failure)}; }
// The probe that ends the agent also fails itself, as the connection would. The exit status is
// there for the next liveness check to find.
Step exits(ExitStatus status) { return {Step::Kind::exit, "agent_status_connect_failed", 1, status}; }

// A tree that takes its time to die: its kill holds until the test lets it end (at most 5 s).
class SlowDeath {
public:
    void die() {
        std::unique_lock lock(mutex_);
        dying_ = true;
        changed_.notify_all();
        // The time limit lets the kill go on even if the test fails before it releases it. A
        // release that came first is remembered in the flag, so the order of the two calls does
        // not matter.
        changed_.wait_for(lock, 5s, [&] { return released_; });
    }
    // False if no kill has begun within 5 s.
    bool wait_dying() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return dying_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool dying_ = false;
    bool released_ = false;
};

struct Launch {
    // When set, the launch returns this error and makes no agent, so the other fields are not
    // read.
    std::optional<AgentError> error;
    std::deque<Step> probes;
    std::optional<std::string> wait_error;  // every liveness check fails with this
    std::shared_ptr<SlowDeath> slow_death;  // its kill takes until released
};
Launch launch(std::deque<Step> probes) { return {std::nullopt, std::move(probes), std::nullopt, nullptr}; }
// The message is built from the code, so a test can tell that start() passes on the text of the
// launch itself.
Launch launch_fails(std::string code) { return {AgentError{code, "message of " + code}, {}, std::nullopt, nullptr}; }

// Held both by the host's list and by the process object given to the code under test, so a test
// can still see whether an agent was killed after its process object is gone.
struct FakeAgentState {
    platform::ProcessId pid = 0;
    std::deque<Step> probes;
    std::optional<ExitStatus> exited;
    bool killed = false;
    // Makes the liveness check throw on the monitor thread, while the same check from a test's
    // status call or start goes on as usual.
    bool throw_on_wait = false;
    std::optional<std::string> wait_error;
    std::shared_ptr<SlowDeath> slow_death;
};

// Scripted launches and probes. Once an agent's script is used up its prober blocks until the stop flag is
// set, so the monitor rests there and the record can be read at leisure.
class FakeHost final : public AgentHost {
public:
    explicit FakeHost(Clock& clock, std::vector<Launch> script)
        : clock_(clock), script_(script.begin(), script.end()) {}

    AgentOutcome<std::unique_ptr<AgentProcess>> start_process(const AgentCredentials&,
                                                              platform::LoopbackListener) override {
        std::lock_guard lock(mutex_);
        // Noted before the script is looked at, so launches that fail are counted and timed too.
        launch_times.push_back(clock_.now());
        // This code is a retryable one: a start with too short a script goes through its restart
        // pauses before it fails.
        if (script_.empty()) return AgentError{"agent_spawn_failed", "no scripted launch left"};
        Launch next = std::move(script_.front());
        script_.pop_front();
        if (next.error) return *next.error;
        auto agent = std::make_shared<FakeAgentState>();
        // Process ids count up from 1000 in the order of the agents made, and a launch that fails
        // takes none. up(1001, 1) is thus the second agent, after one restart.
        agent->pid = 1000 + static_cast<platform::ProcessId>(agents.size());
        agent->probes = std::move(next.probes);
        agent->wait_error = next.wait_error;
        agent->slow_death = next.slow_death;
        agents.push_back(agent);
        return std::unique_ptr<AgentProcess>(std::make_unique<Process>(*this, agent));
    }

    Result<void> check_health(const AgentCredentials&, const AgentProcessIdentity& identity) override {
        std::unique_lock lock(mutex_);
        // One entry for each probe, made on entry, so a probe that is still blocked is already
        // counted.
        probe_threads.push_back(current_thread_name().value_or(""));
        std::shared_ptr<FakeAgentState> agent;
        for (auto& a : agents)
            if (a->pid == identity.pid) agent = a;
        if (!agent) return err("unknown agent");
        auto& steps = agent->probes;
        // Stays here while the script is empty or a gate is shut. The wait is in real time and
        // leaves the fake clock alone, so a resting monitor does not use up health time.
        while (steps.empty() || steps.front().kind == Step::Kind::gate) {
            bool at_gate = !steps.empty();
            // Openings are counted, not flagged, so a gate opened before the prober reaches it
            // still lets it through.
            if (at_gate && gates_opened_ > gates_passed_) {
                ++gates_passed_;
                Step step = steps.front();
                steps.pop_front();
                blocked_ = false;
                if (step.failure.empty()) return ok();
                return err(step.failure);
            }
            blocked_ = true;
            // Wakes wait_blocked, which waits on the same condition variable.
            changed_.notify_all();
            // Opening a gate sends no notification and the stop flag belongs to the agent, so it
            // is this 1 ms poll that notices both.
            changed_.wait_for(lock, 1ms);
            // Called with the host's mutex held, so the callback must not call back into the
            // host's locking methods.
            if (stopped && stopped()) {
                blocked_ = false;
                return err("stopped");
            }
        }
        Step& step = steps.front();
        // Copied out because the step may be removed from the list before the answer is returned.
        std::string failure = step.failure;
        // Set under the mutex that try_wait takes, so the liveness check after this probe sees the
        // ended process.
        if (step.kind == Step::Kind::exit) agent->exited = step.exit;
        if (--step.times == 0) steps.pop_front();
        if (failure.empty()) return ok();
        return err(failure);
    }

    // Waits until a prober rests at a gate or at the end of its script.
    bool wait_blocked(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return blocked_; });
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        ++gates_opened_;
        // Cleared here and not just in the prober, so that a wait_blocked right after this call
        // does not return because of the rest that is now over.
        blocked_ = false;
    }
    // Null when there has been no such launch, so a test can assert on it before reading the
    // state.
    std::shared_ptr<FakeAgentState> agent(std::size_t i) {
        std::lock_guard lock(mutex_);
        return i < agents.size() ? agents[i] : nullptr;
    }
    // Runs f under the host's mutex, for reading or changing the public vectors while the monitor
    // is live. f must use the members directly: agent() or a nested locked() would take the same
    // non-recursive mutex twice.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex_);
        return f();
    }

    // Must be set before a probe can run out of script, because without it that probe would go on
    // polling with no end.
    std::function<bool()> stopped;
    std::vector<Clock::Instant> launch_times;
    std::vector<std::string> probe_threads;
    std::vector<std::shared_ptr<FakeAgentState>> agents;

private:
    class Process final : public AgentProcess {
    public:
        Process(FakeHost& host, std::shared_ptr<FakeAgentState> state) : host_(host), state_(std::move(state)) {}
        AgentProcessIdentity identity() const override { return {state_->pid, 1}; }
        Result<std::optional<ExitStatus>> try_wait() override {
            std::lock_guard lock(host_.mutex_);
            // The condition on the thread name puts the failure in the monitor, so a status call
            // from the test does not throw by its own check.
            if (state_->throw_on_wait && current_thread_name() == kMonitorThreadName) {
                throw std::runtime_error("liveness check failed abnormally");
            }
            // Goes before the exit status: an agent that cannot be inspected does not show as
            // ended even if it has.
            if (state_->wait_error) return err(*state_->wait_error);
            return state_->exited;
        }
        void kill_tree() override {
            // Done before the host's mutex is taken. A slow death can last seconds, and holding
            // the mutex for that long would block the probes and each look the test takes at the
            // host.
            if (state_->slow_death) state_->slow_death->die();
            std::lock_guard lock(host_.mutex_);
            state_->killed = true;
            // An agent that ended by itself keeps its own exit status when its tree is killed
            // afterwards.
            if (!state_->exited) state_->exited = ExitStatus::killed(9);
        }

    private:
        FakeHost& host_;
        std::shared_ptr<FakeAgentState> state_;
    };

    Clock& clock_;
    std::deque<Launch> script_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blocked_ = false;
    // A gate lets a probe through while this is above gates_passed_. Both counts run over all
    // agents of the host, not per agent.
    int gates_opened_ = 0;
    int gates_passed_ = 0;
};

// A managed agent over a temporary data folder, a fake clock and a scripted host, with every record write
// kept in order.
class Rig {
public:
    explicit Rig(std::vector<Launch> script, std::map<std::string, std::string> vars = {}) : env_(std::move(vars)) {
        // Points the agent's data at the temporary folder, so tests share no saved state with each
        // other or with the user's own agent.
        env_.set("GSI_AGENT_DATA_DIR", (dir_ / "data").string());
        host = std::make_shared<FakeHost>(clock, std::move(script));
    }
    ~Rig() {
        // The record observer writes to history_ under mutex_, and both are declared after agent
        // and so destroyed before it. Stopping here ends the monitor while they still exist.
        if (agent) agent->stop();
    }

    // Can be called again after agent is reset, for a second run over the same folder and
    // environment.
    ManagedAgent& build() {
        ManagedAgentOptions options;
        // Handed over before the agent exists, so the history starts with the very first write. It
        // is called from the start and from the monitor, hence the mutex.
        options.record_observer = [this](const AgentLifecycleRecord& r) {
            std::lock_guard lock(mutex_);
            history_.push_back({r, clock.now()});
        };
        auto built = ManagedAgent::build(env_, clock, HostPaths{}, std::move(options));
        EXPECT_TRUE(built.ok()) << built.error();
        agent = std::move(built).value();
        // A plain pointer, so that the host, which the agent is given a share of, does not own the
        // agent in turn. It is good for as long as this agent lives.
        host->stopped = [a = agent.get()] { return a->stop_requested(); };
        return *agent;
    }
    Result<void> start() { return agent->start(host); }

    // The writes, with repeats of the same record folded into one.
    std::vector<AgentLifecycleRecord> transitions() {
        std::lock_guard lock(mutex_);
        return test_support::transitions_of(history_);
    }
    // Keeps the repeats, for tests that count how often the record is written.
    std::vector<AgentLifecycleRecord> writes() {
        std::lock_guard lock(mutex_);
        std::vector<AgentLifecycleRecord> out;
        for (auto& [r, t] : history_) out.push_back(r);
        return out;
    }
    // When `r` was first written.
    Clock::Instant first_write(const AgentLifecycleRecord& r) {
        std::lock_guard lock(mutex_);
        for (auto& [w, t] : history_)
            if (w == r) return t;
        ADD_FAILURE() << "never written";
        return {};
    }
    // Looks at the newest write alone. A record that is soon overwritten can be missed, so wait
    // for one at which the agent comes to rest.
    bool wait_for_record(const AgentLifecycleRecord& r, std::chrono::milliseconds timeout = 5s) {
        return quellix::test_support::eventually(
            [&] {
                std::lock_guard lock(mutex_);
                return !history_.empty() && history_.back().first == r;
            },
            timeout, 1ms);
    }
    AgentLifecycleRecord last() {
        std::lock_guard lock(mutex_);
        // With nothing written yet this equals idle().
        return history_.empty() ? AgentLifecycleRecord{} : history_.back().first;
    }
    std::size_t launches() {
        return host->locked([&] { return host->launch_times.size(); });
    }
    Clock::Instant launch_time(std::size_t i) {
        return host->locked([&] { return host->launch_times.at(i); });
    }
    fs::path data_dir() const { return dir_ / "data"; }

    // Declared first, so it is destroyed after the host and the agent, which both use it by
    // reference.
    TestClock clock;
    std::shared_ptr<FakeHost> host;
    std::shared_ptr<ManagedAgent> agent;

private:
    MapEnv env_;
    quellix::test_support::TempDir temp_;
    // Taken from temp_, which must stay declared before it.
    fs::path dir_ = temp_.path();
    std::mutex mutex_;
    test_support::RecordHistory history_;
};

TEST(AgentLifecycle, ReadyAtOnceThenEachHealthyProbeRewritesTheRecordFromTheMonitorThread) {
    // The first healthy answer is used by the readiness wait in start(), the next two by the
    // monitor: one up record from the start and two rewrites.
    Rig rig({launch({healthy(), healthy(2)})});
    rig.build();
    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(rig.host->wait_blocked());
    EXPECT_EQ(rig.writes(), (std::vector{idle(), up(1000, 0), up(1000, 0), up(1000, 0)}));
    auto threads = rig.host->locked([&] { return rig.host->probe_threads; });
    // One readiness probe, two healthy monitor probes, and the one now blocked at the end of the
    // script.
    ASSERT_EQ(threads.size(), 4u);
    EXPECT_NE(threads[0], "quellix-gsi-agent-monitor") << "the readiness probe runs in the start itself";
    for (std::size_t i = 1; i < threads.size(); ++i) EXPECT_EQ(threads[i], "quellix-gsi-agent-monitor");
    auto status = rig.agent->lifecycle_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(json_dump(lifecycle_status_json(status.value())),
              R"({"managed":true,"running":true,"ready":true,"pid":1000,"error":null,"restartAttempts":0})");
}

TEST(AgentLifecycle, TimeoutThenSuccessAndThirtySecondsOfHealthRestoreTheBudget) {
    // The monitor probes every 2 s, so sixteen healthy answers cover 32 s, just enough to pass the
    // 30 s that give the restarts back.
    Rig rig({launch({never_ready()}), launch({healthy(), healthy(16)})});
    rig.build();
    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(rig.host->wait_blocked());
    EXPECT_EQ(rig.transitions(), (std::vector{idle(), down("agent_readiness_timeout", 0),
                                              down("agent_restart_pending", 1), up(1001, 1), up(1001, 0)}));
    EXPECT_TRUE(rig.host->agent(0)->killed);
    EXPECT_EQ(rig.first_write(down("agent_readiness_timeout", 0)) - rig.launch_time(0), 15s);
    EXPECT_EQ(rig.launch_time(1) - rig.first_write(down("agent_restart_pending", 1)), 500ms);
    // Both records have the same process id; the attempts alone fall from 1 to 0, with no new
    // launch. At 2 s a probe, the fifteenth brings 30 s of health, so the budget must come back
    // before the sixteenth.
    auto healthy_for = rig.first_write(up(1001, 0)) - rig.first_write(up(1001, 1));
    EXPECT_GE(healthy_for, 30s);
    EXPECT_LT(healthy_for, 32s);
}

TEST(AgentLifecycle, FourTimeoutsEndTheStartWithNoMonitor) {
    Rig rig({launch({never_ready()}), launch({never_ready()}), launch({never_ready()}), launch({never_ready()})});
    rig.build();
    auto started = rig.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "gsi-agent did not pass its authenticated readiness check in time");
    // Attempts end at 3: the first launch and three restarts. A start that uses them all keeps its
    // last failure as the record, while agent_restart_exhausted comes from the monitor.
    EXPECT_EQ(rig.transitions(), (std::vector{idle(), down("agent_readiness_timeout", 0),
                                              down("agent_restart_pending", 1), down("agent_readiness_timeout", 1),
                                              down("agent_restart_pending", 2), down("agent_readiness_timeout", 2),
                                              down("agent_restart_pending", 3), down("agent_readiness_timeout", 3)}));
    ASSERT_EQ(rig.launches(), 4u);
    // Each gap is the 15 s readiness wait plus the pause before the next launch, which doubles:
    // 0.5 s, 1 s, then 2 s.
    EXPECT_EQ(rig.launch_time(1) - rig.launch_time(0), 15500ms);
    EXPECT_EQ(rig.launch_time(2) - rig.launch_time(1), 16s);
    EXPECT_EQ(rig.launch_time(3) - rig.launch_time(2), 17s);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(rig.host->agent(i)->killed) << i;
    auto threads = rig.host->locked([&] { return rig.host->probe_threads; });
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "quellix-gsi-agent-monitor"), 0);
}

// The token is never sent to a listener outside the agent's tree; when that is why the agent never became ready,
// the record and the start's message say so, instead of only "in time".
TEST(AgentLifecycle, AListenerTheTokenMustNotReachEndsTheWaitWithItsOwnReason) {
    struct Case {
        std::string probe;  // what every bearer probe met
        std::string code;
        std::string_view message;
    };
    const Case cases[] = {
        {"agent_status_listener_not_agent", "agent_listener_not_agent", kListenerNotAgentText},
        {"agent_status_listener_uninspectable", "agent_listener_uninspectable", kListenerUninspectableText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Repeated like never_ready(), but with a probe answer that has its own code in the
        // record.
        const Step refused{Step::Kind::answer, c.probe, 1 << 30};
        Rig rig({launch({refused}), launch({refused}), launch({refused}), launch({refused})});
        rig.build();
        auto started = rig.start();
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), std::string(c.message));
        EXPECT_EQ(rig.transitions(), (std::vector{idle(), down(c.code, 0), down("agent_restart_pending", 1),
                                                  down(c.code, 1), down("agent_restart_pending", 2), down(c.code, 2),
                                                  down("agent_restart_pending", 3), down(c.code, 3)}));
        EXPECT_EQ(rig.first_write(down(c.code, 0)) - rig.launch_time(0), 15s) << "the wait is the readiness wait";
    }
}

TEST(AgentLifecycle, OnlyRetryableFailuresAreTriedAgain) {
    struct Case {
        std::string code;
        std::size_t launches;
    };
    const Case cases[] = {
        {"agent_command_unavailable", 1},  {"agent_configuration_failed", 1}, {"agent_job_assignment_failed", 1},
        {"agent_start_cancelled", 1},      {"agent_spawn_failed", 4},         {"agent_process_exited", 4},
        {"agent_process_check_failed", 4},
    };
    for (const auto& c : cases) {
        Rig rig({launch_fails(c.code), launch_fails(c.code), launch_fails(c.code), launch_fails(c.code)});
        rig.build();
        auto started = rig.start();
        ASSERT_FALSE(started.ok());
        // The error of start() is the message of the launch, and the code goes to the record.
        EXPECT_EQ(started.error(), "message of " + c.code);
        EXPECT_EQ(rig.launches(), c.launches) << c.code;
        // The attempts are the launches less the first: four launches leave 3, a single one leaves
        // 0.
        EXPECT_EQ(rig.last(), down(c.code, static_cast<std::uint8_t>(c.launches - 1))) << c.code;
        if (c.launches == 1) {
            EXPECT_EQ(rig.transitions(), (std::vector{idle(), down(c.code, 0)})) << "no pause: " << c.code;
            // The fake clock has not moved since the launch, so there was no pause at all.
            EXPECT_EQ(rig.clock.now(), rig.launch_time(0));
        }
    }
}

TEST(AgentLifecycle, AHungAgentIsKilledAfterThreeFailedProbesAndReplaced) {
    // One answer for readiness, one good monitor probe, then the three failures in a row that
    // condemn the agent.
    Rig rig({launch({healthy(), healthy(), failing(3)}), launch({healthy(), healthy()})});
    rig.build();
    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(rig.host->wait_blocked());
    // Failed probes one and two leave the record as it was.
    EXPECT_EQ(rig.transitions(), (std::vector{idle(), up(1000, 0), down("agent_healthcheck_failed", 0),
                                              down("agent_restart_pending", 1), up(1001, 1)}));
    EXPECT_TRUE(rig.host->agent(0)->killed);
    // Four monitor probes 2 s apart: the healthy one and three failures. The record changes at the
    // last.
    EXPECT_EQ(rig.first_write(down("agent_healthcheck_failed", 0)) - rig.first_write(up(1000, 0)), 8s);
    EXPECT_EQ(rig.launch_time(1) - rig.first_write(down("agent_restart_pending", 1)), 500ms);
}

TEST(AgentLifecycle, TheStatusAnswersAtOnceWhileTheMonitorKillsASlowDyingAgent) {
    auto death = std::make_shared<SlowDeath>();
    Launch hung = launch({healthy(), healthy(), failing(3)});
    hung.slow_death = death;
    Rig rig({hung, launch({healthy(), healthy()})});
    rig.build();
    ASSERT_TRUE(rig.start().ok());
    // From here the monitor is inside the kill and stays there until release(), so the status call
    // below is sure to overlap it.
    ASSERT_TRUE(death->wait_dying()) << "the monitor condemned the hung agent";

    // The page's status command, as the main thread runs it, while the tree is still dying; the tree dies
    // after a second, as a real one may.
    const auto asked = std::chrono::steady_clock::now();
    // Asked on another thread so that this one can still end the kill. If the status were stuck
    // behind it, the release after one second would free it, and the test would fail on the time
    // taken instead of hanging.
    auto answer = std::async(std::launch::async, [&] {
        auto status = rig.agent->lifecycle_status();
        return std::make_pair(std::move(status), std::chrono::steady_clock::now() - asked);
    });
    (void)answer.wait_for(1s);
    death->release();
    auto [status, took] = answer.get();
    EXPECT_LT(took, 100ms) << "the status waited "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms behind the kill";
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->record, up(1000, 0)) << "the failure is recorded once the tree has ended";

    ASSERT_TRUE(rig.wait_for_record(up(1001, 1)));
    EXPECT_EQ(rig.transitions(), (std::vector{idle(), up(1000, 0), down("agent_healthcheck_failed", 0),
                                              down("agent_restart_pending", 1), up(1001, 1)}));
    EXPECT_TRUE(rig.host->agent(0)->killed);
}

TEST(AgentLifecycle, AnAgentKilledFromOutsideShowsAsExitedAtOnceAndIsReplaced) {
    // The gate holds the monitor inside its second probe, so it cannot notice the exit before the
    // test asks for the status.
    Rig rig({launch({healthy(), healthy(), gate("agent_status_connect_failed")}), launch({healthy(), healthy()})});
    rig.build();
    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(rig.host->wait_blocked());
    rig.host->locked([&] { return rig.host->agents[0]->exited = ExitStatus::killed(9); });

    // With the monitor held, it is this call that finds the ended process and puts the exit in its
    // answer, with no process id.
    auto status = rig.agent->lifecycle_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(
        json_dump(lifecycle_status_json(status.value())),
        R"({"managed":true,"running":false,"ready":false,"pid":null,"error":"agent_process_exited","restartAttempts":0})");
    // The status runs on the main thread: a tree kill, which may wait, is left to the monitor.
    EXPECT_FALSE(rig.host->locked([&] { return rig.host->agents[0]->killed; }));

    // The held probe now fails, and the monitor goes on to handle the exit. The same failure shows
    // once in the transitions, whoever wrote it first.
    rig.host->open_gate();
    ASSERT_TRUE(rig.wait_for_record(up(1001, 1)));
    EXPECT_EQ(rig.transitions(), (std::vector{idle(), up(1000, 0), down("agent_process_exited", 0),
                                              down("agent_restart_pending", 1), up(1001, 1)}));
    // Its own end leaves what it started orphaned: that tree is ended before the replacement starts.
    EXPECT_TRUE(rig.host->agent(0)->killed) << "the tree of an ended agent is killed";
}

TEST(AgentLifecycle, TheRestartBudgetRunsOut) {
    struct Case {
        std::string name;
        std::vector<Launch> script;
        std::vector<AgentLifecycleRecord> expected;
    };
    // Ready once, then ended with exit code 1 by the monitor's first probe, far too soon for the
    // restarts to be given back.
    auto dies = [] { return launch({healthy(), exits(ExitStatus::exited(1))}); };
    // Start and monitor draw on the same three restarts. In the second case the start has used
    // them all, so the first death under the monitor ends at once in agent_restart_exhausted.
    const Case cases[] = {
        {"three quick failures after a clean start",
         {dies(), dies(), dies(), dies()},
         {idle(), up(1000, 0), down("agent_process_exited", 0), down("agent_restart_pending", 1), up(1001, 1),
          down("agent_process_exited", 1), down("agent_restart_pending", 2), up(1002, 2),
          down("agent_process_exited", 2), down("agent_restart_pending", 3), up(1003, 3),
          down("agent_process_exited", 3), down("agent_restart_exhausted", 3)}},
        {"a first start that used every retry",
         {launch({never_ready()}), launch({never_ready()}), launch({never_ready()}), dies()},
         {idle(), down("agent_readiness_timeout", 0), down("agent_restart_pending", 1),
          down("agent_readiness_timeout", 1), down("agent_restart_pending", 2), down("agent_readiness_timeout", 2),
          down("agent_restart_pending", 3), up(1003, 3), down("agent_process_exited", 3),
          down("agent_restart_exhausted", 3)}},
    };
    for (const auto& c : cases) {
        Rig rig(c.script);
        rig.build();
        ASSERT_TRUE(rig.start().ok()) << c.name;
        ASSERT_TRUE(rig.wait_for_record(down("agent_restart_exhausted", 3))) << c.name;
        EXPECT_EQ(rig.transitions(), c.expected) << c.name;
        EXPECT_EQ(rig.launches(), 4u) << c.name;
    }
    // A run of its own for the length of the pauses: restarts by the monitor wait 0.5 s, 1 s and 2
    // s, the same as those during a start.
    Rig rig({dies(), dies(), dies(), dies()});
    rig.build();
    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(rig.wait_for_record(down("agent_restart_exhausted", 3)));
    EXPECT_EQ(rig.launch_time(1) - rig.first_write(down("agent_restart_pending", 1)), 500ms);
    EXPECT_EQ(rig.launch_time(2) - rig.first_write(down("agent_restart_pending", 2)), 1s);
    EXPECT_EQ(rig.launch_time(3) - rig.first_write(down("agent_restart_pending", 3)), 2s);
}

TEST(AgentLifecycle, QuitDuringARestartPauseEndsTheMonitorWithoutExhaustingIt) {
    Rig rig({launch({healthy(), failing(3)})});
    rig.build();
    std::thread quitter;
    rig.clock.on_sleep = [&](Clock::Duration) {
        // Pauses come from the start's thread too, and the monitor may pause again after the quit
        // has begun. The hook acts once, on the monitor alone.
        if (quitter.joinable() || current_thread_name() != "quellix-gsi-agent-monitor") return;
        if (!(rig.last() == down("agent_restart_pending", 1))) return;
        // The hook runs on the monitor's own thread, where a stop that waits for the monitor to
        // end would wait for itself.
        quitter = std::thread([&] { rig.agent->stop(); });
        // Holds the pause open until the stop flag is set, so the quit is certain to fall inside
        // it.
        EXPECT_TRUE(quellix::test_support::eventually([&] { return rig.agent->stop_requested(); }, 10s, 1ms));
    };
    ASSERT_TRUE(rig.start().ok());
    // start() has already recorded the running agent, so idle as the newest record can come from
    // the quit alone.
    ASSERT_TRUE(rig.wait_for_record(idle()));
    quitter.join();
    // The hook refers to quitter, which is destroyed before the rig.
    rig.clock.on_sleep = nullptr;
    EXPECT_EQ(rig.transitions(), (std::vector{idle(), up(1000, 0), down("agent_healthcheck_failed", 0),
                                              down("agent_restart_pending", 1), idle()}));
    EXPECT_EQ(rig.launches(), 1u);
    auto status = rig.agent->lifecycle_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->record, idle());
}

// A termination signal may come just before the start clears the stop flag: the start is cancelled all the same.
TEST(AgentLifecycle, AStartAfterTheCancellationForExitIsCancelled) {
    Rig rig({launch({healthy()})});
    auto& agent = rig.build();
    // Comes before start(), whose scripted agent would be healthy, so nothing but the earlier
    // cancellation can make it fail.
    agent.cancel_for_exit();
    auto started = rig.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), std::string(kStartCancelledText));
    EXPECT_FALSE(rig.last().running);
}

TEST(AgentLifecycle, QuitEndsARunningAgentAndClearsTheRecord) {
    Rig rig({launch({healthy()})});
    rig.build();
    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(rig.host->wait_blocked());
    rig.agent->stop();
    EXPECT_TRUE(rig.host->agent(0)->killed);
    EXPECT_EQ(rig.last(), idle());
    // A second start after a quit is a fresh start.
    EXPECT_FALSE(rig.start().ok()) << "no scripted launch is left";
}

TEST(AgentLifecycle, TheFallbackIsRecordedAndNothingIsStarted) {
    // Port 0 lets the system choose a free port. The holder keeps it bound for the whole test.
    auto holder = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(holder.ok());
    Rig rig({launch({healthy()})});
    // The saved port has to be in the folder before build() reads it. It names the port held
    // above, so the agent cannot bind it and falls back.
    fs::create_directories(rig.data_dir());
    {
        std::FILE* f = std::fopen((rig.data_dir() / "local-api-port").c_str(), "w");
        std::fputs(std::to_string(holder->port()).c_str(), f);
        std::fclose(f);
    }
    auto& agent = rig.build();
    ASSERT_TRUE(agent.initialization_error().has_value());
    auto status = agent.lifecycle_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->record, down("agent_initialization_failed", 0));

    auto started = rig.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), *agent.initialization_error());
    // The failure is the first record and there is no idle one before it; start() returns the same
    // error without adding a transition.
    EXPECT_EQ(rig.transitions(), (std::vector{down("agent_initialization_failed", 0)}));
    EXPECT_EQ(rig.launches(), 0u);
}

TEST(AgentLifecycle, AnExternalAgentIsNeitherStartedNorProbed) {
    // The value "Docker" marks the agent as run by someone else. The scripted launch would
    // succeed, so a count of zero shows that no start was tried.
    Rig rig({launch({healthy()})},
            {{"MORVASH_GSI_AGENT_MANAGED", "Docker"}, {"GSI_AGENT_LOCAL_API_TOKEN", std::string(40, 'e')}});
    rig.build();
    ASSERT_TRUE(rig.start().ok());
    EXPECT_EQ(rig.launches(), 0u);
    EXPECT_TRUE(rig.host->locked([&] { return rig.host->probe_threads.empty(); }));
    auto status = rig.agent->lifecycle_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(json_dump(lifecycle_status_json(status.value())),
              R"({"managed":false,"running":false,"ready":false,"pid":null,"error":null,"restartAttempts":0})");
    // The pages get an address and a token although no process of ours is running. For a managed
    // agent the same call is refused until one is.
    auto connection = rig.agent->connection();
    ASSERT_TRUE(connection.ok());
    EXPECT_EQ(json_dump(connection_json(connection.value())),
              R"({"endpoint":"http://127.0.0.1:3000","localApiToken":")" + std::string(40, 'e') + R"("})");
}

// An external agent is not ours to start: on its fallback configuration the start succeeds at once, so the rest
// of the set-up runs, and the record keeps the initialization failure. Nothing is launched or probed.
TEST(AgentLifecycle, AnExternalAgentOnItsFallbackIsNeitherStartedNorProbedAndTheSetUpGoesOn) {
    struct Case {
        const char* what;
        std::string endpoint;
        std::string token;
        std::string fallback_endpoint;
        std::string error;
    };
    // The two failures leave different endpoints. A refused endpoint is replaced by the one on
    // port 1, while a refused token leaves the valid endpoint as it was given.
    const Case cases[] = {
        {"a host name", "http://localhost:3000", std::string(40, 'e'), "http://127.0.0.1:1",
         std::string(kInvalidEndpointText)},
        {"a token the pages cannot send", "http://127.0.0.1:3000", std::string(40, 'e') + "/=", "http://127.0.0.1:3000",
         std::string(kExternalTokenCharactersText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig({launch({healthy()})}, {{"MORVASH_GSI_AGENT_MANAGED", "no"},
                                        {"GSI_AGENT_ENDPOINT", c.endpoint},
                                        {"GSI_AGENT_LOCAL_API_TOKEN", c.token}});
        auto& agent = rig.build();
        EXPECT_EQ(agent.credentials().endpoint, c.fallback_endpoint);
        EXPECT_EQ(agent.initialization_error(), c.error);
        auto started = rig.start();
        EXPECT_TRUE(started.ok()) << started.error();
        auto status = agent.lifecycle_status();
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_FALSE(status->managed);
        EXPECT_EQ(status->record, (AgentLifecycleRecord{false, false, std::nullopt, "agent_initialization_failed", 0}));
        EXPECT_EQ(rig.launches(), 0u);
        EXPECT_TRUE(rig.host->locked([&] { return rig.host->probe_threads.empty(); }));
    }
}

TEST(AgentLifecycle, AFailureInsideTheProcessSlotBreaksItForGood) {
    Rig rig({launch({healthy(), gate()}), launch({healthy()})});
    rig.build();
    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(rig.host->wait_blocked());
    // Set while the monitor rests at the gate, and under the mutex that try_wait takes, so it is
    // in force for the first liveness check after the gate opens.
    rig.host->locked([&] { return rig.host->agents[0]->throw_on_wait = true; });
    rig.host->open_gate();

    // The monitor's next liveness check fails abnormally while it holds the slot.
    ASSERT_TRUE(rig.wait_for_record(down("agent_state_unavailable", 0), 0ms) ||
                quellix::test_support::eventually(
                    [&] {
                        auto status = rig.agent->lifecycle_status();
                        return status && status->record == down("agent_state_unavailable", 0);
                    },
                    5s, 1ms));
    // The monitor ends on its own soon after; until then a start says it is still active.
    Result<void> again = err("");
    // Calls start() again until it no longer answers that the monitor is active. The answer after
    // that carries how the monitor ended.
    ASSERT_TRUE(quellix::test_support::eventually(
        [&] {
            again = rig.start();
            return again.ok() || again.error() != kMonitorActiveText;
        },
        5s, 1ms));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "gsi-agent monitor thread panicked");
    EXPECT_EQ(rig.last(), down("agent_state_unavailable", 0));

    // A new agent cannot be kept in a broken slot: it is killed at once.
    auto third = rig.start();
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error(), "poisoned lock: another task failed inside");
    // The second agent exists, so the launch itself went through and it was the slot that refused
    // it.
    EXPECT_TRUE(rig.host->agent(1)->killed);
    // A further start does not clear this record, unlike a start after an ordinary quit.
    EXPECT_EQ(rig.last(), down("agent_state_unavailable", 0));
}

TEST(AgentLifecycle, CredentialsAreTheSameForOneRunAndNewForTheNext) {
    // No launches are scripted: the test builds agents without starting one.
    Rig rig({});
    auto& first = rig.build();
    // No agent of ours holds the port: the pages get nothing to send.
    auto refused = first.connection();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kAgentUnavailableText);
    // These are copies, since the agent they come from is destroyed before they are compared.
    const auto endpoint = first.credentials().endpoint;
    const auto gsi = first.credentials().gsi_auth_token;
    const auto token = first.credentials().local_api_token;
    // The first agent must be gone before the second is built, because both use the same endpoint
    // and port.
    rig.agent.reset();  // the next run of the main mode
    auto& second = rig.build();
    // The endpoint and the GSI token outlast the run, so whatever was set up with them still fits.
    // The local token changes, so one from the last run is no longer valid.
    EXPECT_EQ(second.credentials().endpoint, endpoint);
    EXPECT_EQ(second.credentials().gsi_auth_token, gsi);
    EXPECT_NE(second.credentials().local_api_token, token);
    auto json = connection_json({second.credentials().endpoint, second.credentials().local_api_token});
    EXPECT_EQ(json.begin().key(), "endpoint");
    EXPECT_EQ(json["localApiToken"], second.credentials().local_api_token);
}

// The readiness wait of one launch.
class AgentReadiness : public ::testing::Test {
protected:
    AgentOutcome<std::unique_ptr<AgentProcess>> spawn(std::vector<Launch> script, bool stopped = false) {
        host = std::make_shared<FakeHost>(clock, std::move(script));
        // With no monitor to rest, a probe past the end of the script should answer "stopped" and
        // not block the test. This is separate from the stop flag that is passed to spawn_agent.
        host->stopped = [] { return true; };
        if (stopped) {
            stop.set();
        } else {
            stop.clear();
        }
        // Taken right before the call, so that clock.now() - started is the length of the
        // readiness wait.
        started = clock.now();
        return spawn_agent(*host, clock, AgentCredentials{}, platform::LoopbackListener::bind(0).value(), stop);
    }
    static std::string error_of(const AgentOutcome<std::unique_ptr<AgentProcess>>& r) {
        return r ? "ready" : r.error().code + ": " + r.error().message;
    }

    FakeClock clock;
    std::shared_ptr<FakeHost> host;
    StopFlag stop;
    Clock::Instant started;
};

TEST_F(AgentReadiness, AHealthyAnswerWinsEvenWhenItArrivesAtTheDeadline) {
    // Polls are 100 ms apart: 150 failures fall at 0 s to 14.9 s, and the healthy answer comes
    // exactly at 15 s. It counts as ready, so the deadline must not be tested before that last
    // probe's answer.
    auto r = spawn({launch({failing(150), healthy()})});
    EXPECT_EQ(error_of(r), "ready");
    EXPECT_EQ(clock.now() - started, 15s);
    EXPECT_FALSE(host->agent(0)->killed);
}

TEST_F(AgentReadiness, EndingsBeforeReadiness) {
    struct Case {
        std::string name;
        std::deque<Step> probes;
        std::optional<std::string> wait_error;
        bool stopped;
        std::string expected;
    };
    // The stopped case has a healthy agent and is still cancelled, so the stop flag is looked at
    // before the first probe. The one that cannot be inspected fails at once, with the system's
    // text in its message, and does not wait for the deadline.
    const Case cases[] = {
        {"exit code 1",
         {failing(3), exits(ExitStatus::exited(1))},
         {},
         false,
         "agent_process_exited: gsi-agent exited before readiness: exit code: 1"},
        {"killed",
         {exits(ExitStatus::killed(9))},
         {},
         false,
         "agent_process_exited: gsi-agent exited before readiness: signal: 9 (SIGKILL)"},
        {"cannot be inspected",
         {failing(1)},
         "No child processes (os error 10)",
         false,
         "agent_process_check_failed: failed to inspect gsi-agent process: No child processes (os error 10)"},
        {"stopped before the first poll",
         {healthy()},
         {},
         true,
         "agent_start_cancelled: gsi-agent startup was cancelled"},
        {"never ready",
         {never_ready()},
         {},
         false,
         "agent_readiness_timeout: gsi-agent did not pass its authenticated readiness check in time"},
    };
    for (const auto& c : cases) {
        Launch scripted = launch(c.probes);
        scripted.wait_error = c.wait_error;
        auto result = spawn({scripted}, c.stopped);
        EXPECT_EQ(error_of(result), c.expected) << c.name;
        // Holds for the stopped case as well: the process is launched before the flag is seen, so
        // it too has to be killed.
        ASSERT_TRUE(host->agent(0)) << c.name;
        EXPECT_TRUE(host->agent(0)->killed) << c.name << ": the tree is ended after every failure";
    }
}

}  // namespace
}  // namespace quellix::agent
