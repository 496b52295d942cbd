#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../eventually.h"
#include "../manual_clock.h"
#include "../scripted_host.h"
#include "overlay/protocol/fd_stream.h"
#include "overlay/supervisor/activation.h"
#include "overlay/supervisor/loop.h"
#include "overlay/supervisor/supervisor.h"

namespace quellix::overlay::supervisor {
namespace {

using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::UniqueFd;
using protocol::DeactivateReason;
using protocol::HostEvent;
using protocol::ParentCommand;
using test_support::make_pipe;
using test_support::ManualClock;
using test_support::ScriptedHost;
using test_support::ScriptedLauncher;

const agent::AgentCredentials kCredentials{"http://127.0.0.1:3000", std::string(40, 't'), "gsi"};

// A supervisor with scripted hosts on a clock that the test moves.
class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the product: a host that is gone makes writes fail, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        SupervisorOptions options;
        options.diagnostics = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
        options.host_write_timeout = 100ms;
        options.event_handled = [this](std::uint64_t, const HostEvent&) { ++handled_; };
        options.first_start_hold = first_start_hold_;
        options.on_check = [this](Clock::Instant now) {
            std::lock_guard lock(mutex_);
            checks_.push_back(now - clock_.start());
        };
        state_ = std::make_shared<OverlaySupervisorState>(clock_, launcher_, std::move(options));
    }

    void TearDown() override {
        if (loop_.joinable()) {
            shutdown_overlay_supervisor(*state_);
            // It ends at its next check, or after the pause it is in.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!finished_ && std::chrono::steady_clock::now() < deadline) {
                if (auto wake = clock_.next_wake()) {
                    clock_.advance_to(*wake);
                } else {
                    std::this_thread::sleep_for(1ms);
                }
            }
            loop_.join();
        }
        // The events threads end with their hosts' output; they hold the state until then.
        for (auto& host : launcher_->hosts()) host->kill(clock_.now());
        EXPECT_TRUE(test_support::eventually([&] { return state_.use_count() == 1; }, 5s, 1ms));
        // What a detached loop recorded, under this lock, comes before the fixture goes.
        std::lock_guard lock(mutex_);
    }

    // Runs the supervisor loop and lets it reach its first pause.
    bool start() {
        loop_ = std::thread([this] {
            run_overlay_supervisor(state_, kCredentials, leave_);
            finished_ = true;
        });
        return settle();
    }

    // Where the loop will wake next; none once it has ended. A wait on the status is given up and taken
    // again at every notification, so the loop is looked at until it is back in one.
    std::optional<Clock::Instant> next_wake() {
        std::optional<Clock::Instant> wake;
        test_support::eventually([&] { return finished_ || (wake = clock_.next_wake()).has_value(); }, 5s, 1ms);
        return finished_ ? std::nullopt : wake;
    }
    // Waits until the loop pauses (or has ended), then lets each host read what it was sent and answer,
    // and waits until every event written has been handled.
    bool settle() {
        if (loop_.joinable() && !test_support::eventually([&] { return finished_ || clock_.next_wake(); }, 5s, 1ms)) {
            return false;
        }
        for (auto& host : launcher_->hosts()) host->take_commands(clock_.now());
        return test_support::eventually([&] { return handled_ == written_; }, 5s, 1ms);
    }
    // From one check (or pause) of the loop to the next.
    bool step() {
        auto wake = next_wake();
        if (!wake) return false;
        clock_.advance_to(*wake);
        return settle();
    }
    // Every check up to `t` after the clock's start.
    bool run_until(Clock::Duration t) {
        for (auto wake = next_wake(); wake && *wake <= clock_.start() + t; wake = next_wake()) {
            if (!step()) return false;
        }
        return true;
    }
    // Moves the clock to `t` after its start, where no pause of the loop ends.
    void move_to(Clock::Duration t) { clock_.advance_to(clock_.start() + t); }
    // Does `what`, which must make the loop check at once, and waits until that check is done.
    bool checked_after(const std::function<void()>& what) {
        const auto before = checks().size();
        what();
        return test_support::eventually([&] { return checks().size() > before; }, 5s, 1ms) && settle();
    }
    // Writes an event of host `i` that the loop must check at once, and waits until it has.
    bool react(std::size_t i, const HostEvent& event) {
        return checked_after([&] { host(i)->send(event); });
    }
    // When each check of a running host began, from the clock's start.
    std::vector<Clock::Duration> checks() {
        std::lock_guard lock(mutex_);
        return checks_;
    }
    Clock::Duration elapsed() { return clock_.now() - clock_.start(); }
    std::shared_ptr<ScriptedHost> host(std::size_t i) {
        auto hosts = launcher_->hosts();
        return i < hosts.size() ? hosts[i] : nullptr;
    }
    // Writes an event of host `i` and waits until it has been applied, before the loop's next check.
    bool send(std::size_t i, const HostEvent& event) {
        host(i)->send(event);
        return test_support::eventually([&] { return handled_ == written_; }, 5s, 1ms);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<DeactivateReason> leaves() {
        std::lock_guard lock(mutex_);
        return leaves_;
    }
    OverlaySupervisorStatus status() { return *state_->supervisor_status.lock(kPoisonedLockText).value(); }

    std::function<void()> on_leave;
    // Game mode's leave as the supervisor's threads call it.
    const LeaveAndResume leave_ = [this](DeactivateReason reason) {
        if (on_leave) on_leave();
        std::lock_guard lock(mutex_);
        leaves_.push_back(reason);
    };
    std::optional<Clock::Duration> first_start_hold_;
    ManualClock clock_;
    std::atomic<std::size_t> written_{0};
    std::atomic<std::size_t> handled_{0};
    std::shared_ptr<ScriptedLauncher> launcher_ = std::make_shared<ScriptedLauncher>(clock_, written_);
    std::shared_ptr<OverlaySupervisorState> state_;
    std::thread loop_;
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<DeactivateReason> leaves_;
    std::vector<Clock::Duration> checks_;
};

// The kernel names of this process's threads, one for each thread.
std::multiset<std::string> kernel_thread_names() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name)) names.insert(name);
    }
    return names;
}

std::vector<Clock::Duration> times(std::initializer_list<std::chrono::milliseconds> list) {
    return {list.begin(), list.end()};
}

// --- the rules of one check and of a failure, at their boundaries

TEST(SupervisorRules, HostChecksAtTheirLimits) {
    const Clock::Instant t0 = Clock::Instant{} + 1h;
    OverlaySupervisorStatus fresh;
    fresh.host_ok = true;
    fresh.last_pong = t0;
    auto ready = fresh;
    ready.host_ready = true;
    ready.surface_healthy = true;
    auto unhealthy = ready;
    unhealthy.surface_healthy = false;
    auto fatal = ready;
    fatal.host_ok = false;
    auto silent = ready;
    silent.last_pong.reset();
    auto unhealthy_not_ready = unhealthy;
    unhealthy_not_ready.host_ready = false;
    unhealthy_not_ready.last_pong = t0 + 9s;
    auto answering = fresh;  // pongs come, but no `ready`
    answering.last_pong = t0 + 5s;
    auto unhealthy_answering = unhealthy;
    unhealthy_answering.last_pong = t0 + 10s;

    struct Case {
        const char* name;
        OverlaySupervisorStatus status;
        Clock::Duration now;  // after t0, which is also the start
        std::optional<Clock::Duration> unhealthy_since;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"pong exactly 8 s old", ready, 8s, {}, {}},
        {"pong 8 s + 1 ns old", ready, 8s + 1ns, {}, "overlay_host_heartbeat_timeout"},
        {"no pong at all", silent, 0s, {}, "overlay_host_heartbeat_timeout"},
        {"fatal first", fatal, 9s, {}, "overlay_host_reported_fatal_error"},
        {"not ready exactly 12 s", answering, 12s, {}, {}},
        {"not ready 12 s + 1 ns", answering, 12s + 1ns, {}, "overlay_host_start_timeout"},
        {"heartbeat before start", fresh, 12s + 1ns, {}, "overlay_host_heartbeat_timeout"},
        {"unhealthy exactly 8 s", unhealthy_answering, 10s, 2s, {}},
        {"unhealthy 8 s + 1 ns", unhealthy_answering, 10s + 1ns, 2s, "overlay_surface_heartbeat_timeout"},
        {"unhealthy pages of a host not ready never fail it", unhealthy_not_ready, 10s, 1s, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Clock::Instant> since;
        if (c.unhealthy_since) since = t0 + *c.unhealthy_since;
        auto check = check_host(c.status, t0 + c.now, t0, since);
        EXPECT_EQ(check.failure, c.failure);
    }

    // The measure of unhealthy pages starts at the first check that sees them and holds while they stay so.
    EXPECT_EQ(check_host(unhealthy, t0 + 3s, t0, std::nullopt).unhealthy_since, t0 + 3s);
    EXPECT_EQ(check_host(unhealthy, t0 + 5s, t0, t0 + 3s).unhealthy_since, t0 + 3s);
    EXPECT_EQ(check_host(ready, t0 + 5s, t0, t0 + 3s).unhealthy_since, std::nullopt) << "healthy again";
    EXPECT_EQ(check_host(unhealthy_not_ready, t0 + 5s, t0, t0 + 3s).unhealthy_since, std::nullopt);

    // In the grace after a pause of the loop no age is judged, a fatal report still is; at its end all are.
    const Clock::Instant grace_end = t0 + 16s;
    for (const auto& status : {fresh, unhealthy, silent}) {
        EXPECT_EQ(check_host(status, grace_end - 1ns, t0, t0, grace_end).failure, std::nullopt);
        EXPECT_TRUE(check_host(status, grace_end, t0, t0, grace_end).failure.has_value());
    }
    EXPECT_EQ(check_host(fatal, t0 + 1s, t0, std::nullopt, grace_end).failure, "overlay_host_reported_fatal_error");
}

TEST(SupervisorRules, TheNextCheckIsWhenAPingIsDueOrALimitRunsOut) {
    const Clock::Instant t0 = Clock::Instant{} + 1h;
    OverlaySupervisorStatus starting;
    starting.host_ok = true;
    starting.last_pong = t0;
    auto answering = starting;
    answering.last_pong = t0 + 5s;
    auto ready = answering;
    ready.host_ready = ready.surface_healthy = true;
    auto unhealthy = ready;
    unhealthy.surface_healthy = false;
    unhealthy.last_pong = t0 + 10s;

    struct Case {
        const char* name;
        OverlaySupervisorStatus status;
        Clock::Duration next_ping;  // after t0, which is also the start
        std::optional<Clock::Duration> unhealthy_since;
        Clock::Duration next;
        std::optional<std::string> failure;  // what a check finds at `next`
    };
    const Case cases[] = {
        {"a ping first", starting, 2s, {}, 2s, {}},
        {"the pong limit first", starting, 10s, {}, 8s + 1ns, "overlay_host_heartbeat_timeout"},
        {"the start limit first", answering, 14s, {}, 12s + 1ns, "overlay_host_start_timeout"},
        {"no start limit once ready", ready, 14s, {}, 13s + 1ns, "overlay_host_heartbeat_timeout"},
        {"unhealthy pages first", unhealthy, 20s, 1s, 9s + 1ns, "overlay_surface_heartbeat_timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Clock::Instant> since;
        if (c.unhealthy_since) since = t0 + *c.unhealthy_since;
        const Clock::Instant next = next_check_at(c.status, t0, t0 + c.next_ping, since);
        EXPECT_EQ(next - t0, c.next);
        // Nothing to find before it, so a wait until then misses nothing.
        EXPECT_EQ(check_host(c.status, next - 1ns, t0, since).failure, std::nullopt);
        EXPECT_EQ(check_host(c.status, next, t0, since).failure, c.failure);
    }

    // Limits that ran out during a pause of the loop wait for the end of its grace; a ping due first does not.
    EXPECT_EQ(next_check_at(starting, t0, t0 + 16s, std::nullopt, t0 + 14s) - t0, 14s);
    EXPECT_EQ(next_check_at(starting, t0, t0 + 13s, std::nullopt, t0 + 14s) - t0, 13s);
}

TEST(SupervisorRules, FailuresPauseThenGiveUp) {
    struct Case {
        std::uint32_t streak;
        std::optional<Clock::Duration> ran_for;  // none: the start failed
        std::uint32_t next_streak;
        std::optional<Clock::Duration> pause;  // none: give up
    };
    const Case cases[] = {
        {0, 1s, 1, 500ms},           {1, 29s, 2, 1000ms},          {2, 29s, 3, {}},
        {1, 30s, 2, 1000ms},         {1, 30s + 1ns, 1, 500ms},     {2, 31s, 1, 500ms},
        {0, std::nullopt, 1, 500ms}, {1, std::nullopt, 2, 1000ms}, {2, std::nullopt, 3, {}},
        {0, 31s, 1, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "streak " << c.streak << ", ran "
                                        << (c.ran_for ? std::to_string(c.ran_for->count()) : "-") << " ns");
        auto outcome = after_failure(c.streak, c.ran_for);
        EXPECT_EQ(outcome.failure_streak, c.next_streak);
        EXPECT_EQ(outcome.pause, c.pause);
    }
    EXPECT_EQ(next_generation(UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(next_generation(0), 1u);
}

// --- events, failures and commands of one host

class HostOperations : public Supervision {
protected:
    // Starts host generation `g` by hand, with its events read by their thread.
    void spawn(std::uint64_t g) {
        auto reader = spawn_overlay_host(*state_, g, kCredentials);
        ASSERT_TRUE(reader.ok()) << reader.error();
        spawn_host_events_reader(state_, g, std::move(reader).value(), leave_);
    }
    void set(const std::function<void(OverlaySupervisorStatus&)>& change) {
        change(*state_->supervisor_status.lock(kPoisonedLockText).value());
    }
};

TEST_F(HostOperations, AStartSendsTheCredentialsTheVoiceFlagAndTheCurrentActivation) {
    ASSERT_TRUE(set_overlay_voice_blocked(*state_, true).ok()) << "no host yet: kept for the next one";
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    ASSERT_TRUE(settle());
    EXPECT_EQ(
        host(0)->commands(),
        (std::vector<ParentCommand>{ParentCommand::Initialize{1, kCredentials.endpoint, kCredentials.local_api_token},
                                    ParentCommand::SetVoicePlaybackBlocked{true}}));
    auto s = status();
    EXPECT_EQ(s.host_generation, 1u);
    EXPECT_TRUE(s.host_ok);
    EXPECT_EQ(s.host_pid, 40'000u);
    EXPECT_EQ(s.last_pong, clock_.now());

    // A host started while an activation is on gets it as well; the previous one has its input closed.
    set([](auto& s) {
        s.activation_active = true;
        s.activation_generation = 7;
        s.host_ready = s.surface_healthy = s.overlay_visible = true;
        s.visible_generation = 6;
        s.last_error = "overlay_position_failed";
    });
    ASSERT_NO_FATAL_FAILURE(spawn(2));
    ASSERT_TRUE(settle());
    EXPECT_EQ(
        host(1)->commands(),
        (std::vector<ParentCommand>{ParentCommand::Initialize{1, kCredentials.endpoint, kCredentials.local_api_token},
                                    ParentCommand::SetVoicePlaybackBlocked{true}, ParentCommand::Activate{7}}));
    EXPECT_TRUE(host(0)->input_closed());
    EXPECT_FALSE(host(0)->killed()) << "a replaced host ends by itself";
    s = status();
    EXPECT_EQ(s.host_generation, 2u);
    EXPECT_EQ(s.host_pid, 40'001u);
    EXPECT_FALSE(s.host_ready || s.surface_healthy || s.overlay_visible);
    EXPECT_EQ(s.visible_generation, 0u);
    EXPECT_EQ(s.last_error, std::nullopt);
    EXPECT_TRUE(s.activation_active) << "the activation survives the restart";

    // The voice flag reaches a healthy host at once.
    ASSERT_TRUE(set_overlay_voice_blocked(*state_, false).ok());
    ASSERT_TRUE(settle());
    EXPECT_EQ(host(1)->commands().back(), ParentCommand(ParentCommand::SetVoicePlaybackBlocked{false}));
}

TEST_F(HostOperations, EventsChangeTheStatusOfTheirOwnHostOnly) {
    ASSERT_NO_FATAL_FAILURE(spawn(3));
    set([](auto& s) { s.activation_generation = 7; });
    const auto base = status();
    struct Case {
        const char* name;
        HostEvent event;
        std::function<void(OverlaySupervisorStatus&)> expect;
    };
    const Case cases[] = {
        {"booted", HostEvent::Booted{1, 4321}, [](auto& s) { s.host_pid = 4321; }},
        {"booted with another version", HostEvent::Booted{2, 4321},
         [](auto& s) {
             s.last_error = "overlay_protocol_version_mismatch";
             s.host_ok = false;
         }},
        {"surface loaded", HostEvent::SurfaceLoaded{protocol::OverlaySurface::content}, [](auto&) {}},
        {"surface ready", HostEvent::SurfaceReady{protocol::OverlaySurface::controls}, [](auto&) {}},
        {"health", HostEvent::SurfaceHealthChanged{true}, [](auto& s) { s.surface_healthy = true; }},
        {"ready", HostEvent::Ready{}, [](auto& s) { s.host_ready = true; }},
        {"activation allowed", HostEvent::ActivationChanged{true}, [](auto& s) { s.activation_allowed = true; }},
        {"dota window", HostEvent::DotaWindowChanged{true}, [](auto& s) { s.dota_window_available = true; }},
        {"visibility of the current activation", HostEvent::VisibilityChanged{7, true},
         [](auto& s) {
             s.overlay_visible = true;
             s.visible_generation = 7;
         }},
        {"visibility of another activation", HostEvent::VisibilityChanged{6, true}, [](auto&) {}},
        {"match state", HostEvent::MatchStateChanged{false}, [](auto&) {}},
        {"recoverable error", HostEvent::Error{"overlay_position_failed", true},
         [](auto& s) { s.last_error = "overlay_position_failed"; }},
        {"fatal error", HostEvent::Error{"overlay_preparation_failed", false},
         [](auto& s) {
             s.last_error = "overlay_preparation_failed";
             s.host_ok = false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set([&](auto& s) { s = base; });
        handle_host_event(*state_, 2, c.event, leave_);
        EXPECT_EQ(status(), base) << "an event of an earlier host is dropped";
        handle_host_event(*state_, 3, c.event, leave_);
        auto expected = base;
        c.expect(expected);
        EXPECT_EQ(status(), expected);
    }

    // Any pong is a sign of life, whatever its number.
    set([&](auto& s) { s = base; });
    clock_.advance_to(clock_.now() + 5s);
    handle_host_event(*state_, 3, HostEvent::Pong{12345}, leave_);
    EXPECT_EQ(status().last_pong, clock_.now());
    EXPECT_TRUE(leaves().empty()) << "a match that ends while no activation is on leaves nothing";
}

TEST_F(HostOperations, AMatchThatEndsDuringAnActivationLeavesGameModeWithNoLockHeld) {
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    set([](auto& s) { s.activation_active = true; });
    // Game mode's leave takes the supervisor's locks itself: another thread must get the status lock while
    // the leave runs.
    std::thread probe;
    std::atomic<bool> took{false};
    bool free_during_leave = false;
    on_leave = [&] {
        probe = std::thread([&] {
            auto status = state_->supervisor_status.lock(kPoisonedLockText);
            took = true;
        });
        free_during_leave = test_support::eventually([&] { return took.load(); }, 2s, 1ms);
    };
    handle_host_event(*state_, 1, HostEvent::MatchStateChanged{false}, leave_);
    probe.join();
    EXPECT_TRUE(free_during_leave);
    EXPECT_EQ(leaves(), (std::vector<DeactivateReason>{DeactivateReason::match_ended}));
    handle_host_event(*state_, 1, HostEvent::MatchStateChanged{true}, leave_);
    EXPECT_EQ(leaves().size(), 1u);
}

TEST_F(HostOperations, AnUnreadableLineFailsItsHostOnly) {
    set([](auto& s) {
        s.host_generation = 4;
        s.host_ok = true;
        s.activation_generation = 9;
        s.overlay_visible = true;
        s.host_pid = 77;
    });
    auto read = [&](std::uint64_t g, std::string bytes) {
        auto [out, in] = make_pipe();
        ASSERT_TRUE(platform::write_all(in.get(), bytes).ok());
        in.reset();
        read_host_events(state_, g, {std::move(out), {}}, leave_);
    };
    ASSERT_NO_FATAL_FAILURE(read(3, "{\"type\":\"ready\"}\nnot json\n"));
    EXPECT_TRUE(status().host_ok) << "an earlier host's stream changes nothing";
    EXPECT_FALSE(status().host_ready);

    ASSERT_NO_FATAL_FAILURE(read(4, "{\"type\":\"ready\"}\nnot json\n{\"type\":\"pong\",\"sequence\":1}\n"));
    auto s = status();
    EXPECT_EQ(s.last_error, "invalid_overlay_host_event:" + protocol::decode_host_event("not json").error());
    EXPECT_FALSE(s.host_ok || s.host_ready || s.overlay_visible);
    EXPECT_EQ(s.visible_generation, 9u) << "a failed host confirms the hide of the current activation";
    EXPECT_EQ(s.host_pid, std::nullopt);
    EXPECT_EQ(s.last_pong, std::nullopt) << "nothing after the bad line is read";
    EXPECT_EQ(check_host(s, clock_.now(), clock_.now(), std::nullopt).failure, "overlay_host_reported_fatal_error");

    record_host_failure(*state_, 3, "overlay_host_heartbeat_timeout");
    EXPECT_EQ(status().last_error, s.last_error) << "the failure of an earlier host is dropped";
}

TEST_F(HostOperations, PollsNameHowTheHostEnded) {
    EXPECT_EQ(poll_overlay_host(*state_), "overlay_host_process_missing");
    const std::pair<ExitStatus, const char*> cases[] = {
        {ExitStatus::exited(0), "overlay_host_exited:exit code: 0"},
        {ExitStatus::exited(22), "overlay_host_exited:exit code: 22"},
        {ExitStatus::killed(SIGKILL), "overlay_host_exited:signal: 9 (SIGKILL)"},
    };
    for (const auto& [exit, text] : cases) {
        ASSERT_NO_FATAL_FAILURE(spawn(1));
        auto current = launcher_->hosts().back();
        EXPECT_EQ(poll_overlay_host(*state_), std::nullopt) << "still running";
        current->exit_with(exit);
        EXPECT_EQ(poll_overlay_host(*state_), text);
    }
    EXPECT_EQ(send_parent_command(*state_, ParentCommand::Ping{1}).ok(), true);
    stop_overlay_host(*state_);
    EXPECT_EQ(send_parent_command(*state_, ParentCommand::Ping{1}).error(), kNotConnectedText);
    EXPECT_EQ(poll_overlay_host(*state_), "overlay_host_process_missing");
}

// A host ends at the end of its input, and its orphans then belong to another parent: every stop, the
// shut-down's too, holds the host's tree before its input closes.
TEST_F(HostOperations, AStopReadsTheHostsTreeBeforeItsInputCloses) {
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    stop_overlay_host(*state_);
    EXPECT_EQ(host(0)->input_open_at_tree_read(), true);
    EXPECT_TRUE(host(0)->input_closed() || host(0)->killed());

    ASSERT_NO_FATAL_FAILURE(spawn(2));
    shutdown_overlay_supervisor(*state_);
    EXPECT_EQ(host(1)->input_open_at_tree_read(), true);
    EXPECT_TRUE(host(1)->killed());
}

// The supervisor thread and the quit may both stop the host: the one that finds the slot empty returns only
// once the other has ended it, so the quit cannot end the program in the middle of a stop.
TEST_F(HostOperations, ASecondStopReturnsOnlyOnceTheFirstHasEndedTheHost) {
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    std::promise<void> killing;
    std::promise<void> go_on;
    auto released = go_on.get_future().share();
    host(0)->on_kill([&] {
        killing.set_value();
        released.wait();
    });
    auto first = std::async(std::launch::async, [&] { stop_overlay_host(*state_); });
    killing.get_future().wait();
    std::promise<platform::ProcessId> asking;
    auto second = std::async(std::launch::async, [&] {
        asking.set_value(test_support::current_thread_id());
        stop_overlay_host(*state_);
    });
    EXPECT_TRUE(test_support::blocks(asking.get_future().get())) << "the second stop waits";
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
    go_on.set_value();
    first.get();
    second.get();
    EXPECT_TRUE(host(0)->killed());
    host(0)->on_kill(nullptr);
}

TEST_F(HostOperations, AHostThatStopsReadingFailsAWriteInBoundedTime) {
    ASSERT_NO_FATAL_FAILURE(spawn(1));
    // The test's host never reads: the pipe fills, then a write waits at most the write timeout.
    Result<void> sent = ok();
    int count = 0;
    auto began = std::chrono::steady_clock::now();
    for (; count < 100'000 && sent; ++count) sent = send_parent_command(*state_, ParentCommand::Ping{1});
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), protocol::kWriteTimedOut);
    EXPECT_GT(count, 100) << "the pipe took a good many first";
    EXPECT_LT(took, 3s);
    // Nothing is left waiting on the writer: the flag is stored and the stop ends the host.
    auto voice = std::async(std::launch::async, [&] { return set_overlay_voice_blocked(*state_, true); });
    ASSERT_EQ(voice.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(voice.get().error(), protocol::kWriteTimedOut);
    stop_overlay_host(*state_);
    EXPECT_TRUE(host(0)->killed());
}

// --- the loop over the scripted hosts

TEST_F(Supervision, TheThreadStartsOnceAndTheKernelKnowsItsThreadsByName) {
    ASSERT_TRUE(start_supervisor_thread(state_, kCredentials, leave_).ok());
    ASSERT_TRUE(start_supervisor_thread(state_, kCredentials, leave_).ok()) << "a second start does nothing";
    ASSERT_TRUE(test_support::eventually([&] { return clock_.next_wake().has_value(); }, 5s, 1ms));
    // A new thread has its creator's name until it names itself.
    EXPECT_TRUE(test_support::eventually(
        [&] {
            auto names = kernel_thread_names();
            return names.count("qlx-ovl-superv") == 1 && names.count("qlx-ovl-ev-1") == 1;
        },
        5s))
        << "the supervisor and the first events thread of generation 1 in this process";
    EXPECT_EQ(launcher_->attempts(clock_.start()).size(), 1u);

    shutdown_overlay_supervisor(*state_);
    EXPECT_TRUE(test_support::eventually([&] { return kernel_thread_names().count("qlx-ovl-superv") == 0; }, 5s))
        << "it ends at once, with no move of the clock";
    EXPECT_TRUE(test_support::eventually([&] { return kernel_thread_names().count("qlx-ovl-ev-1") == 0; }, 5s))
        << "the events thread ends with its host's output";
}

TEST_F(Supervision, PingsAreNumberedFromOneForEachHost) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(3s));
    move_to(3100ms);
    ASSERT_TRUE(checked_after([&] { host(0)->exit_with(ExitStatus::exited(0)); }));
    ASSERT_TRUE(run_until(6s));

    EXPECT_EQ(host(0)->pings(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(host(0)->ping_times(clock_.start()), times({0ms, 2000ms}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"overlay host stopped: overlay_host_exited:exit code: 0"}));
    EXPECT_EQ(launcher_->attempts(clock_.start()), times({0ms, 3600ms}))
        << "found when it exits at 3.1 s, 500 ms later a new one";
    auto second = host(1)->commands();
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[0],
              ParentCommand(ParentCommand::Initialize{1, kCredentials.endpoint, kCredentials.local_api_token}));
    EXPECT_EQ(second[1], ParentCommand(ParentCommand::SetVoicePlaybackBlocked{false}));
    EXPECT_EQ(host(1)->pings(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(host(1)->ping_times(clock_.start()), times({3600ms, 5600ms}));
    EXPECT_EQ(status().host_generation, 2u);
}

TEST_F(Supervision, BetweenPingsTheLoopSleepsAndPongsRunNoCheck) {
    ASSERT_TRUE(start());
    for (int ping = 1; ping <= 5; ++ping) {
        SCOPED_TRACE(ping);
        EXPECT_EQ(next_wake(), clock_.start() + ping * 2s) << "the next ping, not a tick";
        ASSERT_TRUE(step());
    }
    EXPECT_EQ(host(0)->pings(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(handled_.load(), 6u) << "every pong came back and was applied";
    EXPECT_EQ(status().last_pong, clock_.now());
    EXPECT_EQ(checks(), times({0ms, 2000ms, 4000ms, 6000ms, 8000ms, 10000ms})) << "one check per ping, none per pong";
}

TEST_F(Supervision, AHostWithoutPongsFailsAfterEightSecondsAndNotBefore) {
    launcher_->answers_pings = false;
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(8s));
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(host(0)->killed());
    ASSERT_TRUE(step());
    EXPECT_EQ(elapsed(), 8s + 1ns) << "the first instant past the limit";
    EXPECT_EQ(checks(), (std::vector<Clock::Duration>{0s, 2s, 4s, 6s, 8s, 8s + 1ns}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"overlay host stopped: overlay_host_heartbeat_timeout"}));
    EXPECT_TRUE(host(0)->killed());
    auto s = status();
    EXPECT_EQ(s.last_error, "overlay_host_heartbeat_timeout");
    EXPECT_FALSE(s.host_ok);
    EXPECT_EQ(s.host_pid, std::nullopt);
}

// The loop itself paused (its process stopped, a busy machine) wakes long after it asked to, with what the
// host wrote meanwhile unread: it pings at once and judges nothing until one ping interval later.
TEST_F(Supervision, AfterAPauseOfTheLoopTheHostHasOnePingIntervalToAnswer) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(2s));
    move_to(14s);  // due at 4 s; the last pong came at 2 s, and no `ready` since the start
    ASSERT_TRUE(settle());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(next_wake(), clock_.start() + 16s);
    ASSERT_TRUE(react(0, HostEvent::Ready{}));
    ASSERT_TRUE(react(0, HostEvent::SurfaceHealthChanged{true}));
    ASSERT_TRUE(run_until(20s));
    EXPECT_TRUE(lines().empty()) << "its answers came within the interval";
    EXPECT_FALSE(host(0)->killed());
    EXPECT_EQ(host(0)->ping_times(clock_.start()), times({0ms, 2000ms, 14000ms, 16000ms, 18000ms, 20000ms}));
}

// A host that does not answer after the pause is judged when the interval ends.
TEST_F(Supervision, AfterAPauseAHostThatDoesNotAnswerFailsWhenTheIntervalEnds) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(2s));
    host(0)->answers_pings = false;
    move_to(14s);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(lines().empty());
    ASSERT_TRUE(step());
    EXPECT_EQ(elapsed(), 16s);
    EXPECT_EQ(lines(), (std::vector<std::string>{"overlay host stopped: overlay_host_heartbeat_timeout"}));
}

// Late again at the end of that interval, the loop gets no second one: a loop that is late at every wake
// still judges.
TEST_F(Supervision, ALoopThatIsLateAgainGetsNoSecondInterval) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(2s));
    host(0)->answers_pings = false;
    move_to(14s);
    ASSERT_TRUE(settle());
    move_to(17500ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(lines(), (std::vector<std::string>{"overlay host stopped: overlay_host_heartbeat_timeout"}));
    EXPECT_EQ(checks(), times({0ms, 2000ms, 14000ms, 17500ms}));
}

TEST_F(Supervision, AHostThatIsNotReadyFailsAfterTwelveSeconds) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(12s));
    EXPECT_TRUE(lines().empty());
    ASSERT_TRUE(step());
    EXPECT_EQ(elapsed(), 12s + 1ns);
    EXPECT_EQ(lines(), (std::vector<std::string>{"overlay host stopped: overlay_host_start_timeout"}));
}

TEST_F(Supervision, UnhealthyPagesFailAReadyHostAfterEightSecondsOnEnd) {
    ASSERT_TRUE(start());
    move_to(1s);
    ASSERT_TRUE(react(0, HostEvent::Ready{}));  // ready with no healthy report yet: unhealthy since 1 s
    ASSERT_TRUE(send(0, HostEvent::SurfaceHealthChanged{false}));
    ASSERT_TRUE(run_until(5s));
    move_to(5s);
    ASSERT_TRUE(react(0, HostEvent::SurfaceHealthChanged{true}));
    ASSERT_TRUE(run_until(6s));
    ASSERT_TRUE(react(0, HostEvent::SurfaceHealthChanged{false}));  // unhealthy since 6 s
    ASSERT_TRUE(run_until(14s));
    EXPECT_TRUE(lines().empty()) << "healthy pages in between started the measure afresh";
    ASSERT_TRUE(step());
    EXPECT_EQ(elapsed(), 14s + 1ns);
    EXPECT_EQ(lines(), (std::vector<std::string>{"overlay host stopped: overlay_surface_heartbeat_timeout"}));
    EXPECT_EQ(checks(), (std::vector<Clock::Duration>{0s, 1s, 2s, 4s, 5s, 6s, 6s, 8s, 10s, 12s, 14s, 14s + 1ns}))
        << "each change of health looked at when reported; an unchanged one not at all";
}

TEST_F(Supervision, AFatalReportFailsTheHostWhenItComes) {
    ASSERT_TRUE(start());
    move_to(500ms);
    ASSERT_TRUE(send(0, HostEvent::Error{"overlay_position_failed", true}));  // recoverable: no check
    move_to(1s);
    ASSERT_TRUE(react(0, HostEvent::Error{"overlay_preparation_failed", false}));
    ASSERT_TRUE(run_until(1500ms));
    move_to(2s);
    ASSERT_TRUE(react(1, HostEvent::Booted{2, 4321}));
    ASSERT_TRUE(run_until(3s));

    EXPECT_EQ(checks(), times({0ms, 1000ms, 1500ms, 2000ms, 3000ms}));
    EXPECT_EQ(lines(), std::vector<std::string>(2, "overlay host stopped: overlay_host_reported_fatal_error"));
    EXPECT_EQ(launcher_->attempts(clock_.start()), times({0ms, 1500ms, 3000ms}));
}

TEST_F(Supervision, AHostWhoseProcessEndsIsReplacedAtOnce) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(2s));
    move_to(2500ms);
    // What it started still holds its output open: only its end shows it.
    ASSERT_TRUE(checked_after([&] { host(0)->exit_keeping_output(ExitStatus::exited(21)); }));
    ASSERT_TRUE(run_until(3s));
    EXPECT_EQ(lines(), (std::vector<std::string>{"overlay host stopped: overlay_host_exited:exit code: 21"}));
    EXPECT_EQ(checks(), times({0ms, 2000ms, 2500ms, 3000ms}));
    EXPECT_EQ(launcher_->attempts(clock_.start()), times({0ms, 3000ms}));
}

TEST_F(Supervision, AnOutputThatEndsJustBeforeItsProcessIsNamedAsTheExit) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(2s));
    move_to(2500ms);
    // Not yet ended when the check first asks, ended while it waits.
    ASSERT_TRUE(checked_after([&] { host(0)->close_output_then_exit_when_waited_for(ExitStatus::killed(SIGKILL)); }));
    ASSERT_TRUE(run_until(3s));
    EXPECT_EQ(host(0)->end_waits(), 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"overlay host stopped: overlay_host_exited:signal: 9 (SIGKILL)"}));
    EXPECT_EQ(launcher_->attempts(clock_.start()), times({0ms, 3000ms}));
}

TEST_F(Supervision, AHostThatClosesItsOutputAndLivesOnFailsOnItsPongLimit) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(2s));
    move_to(3s);
    ASSERT_TRUE(checked_after([&] { host(0)->close_output(); }));
    ASSERT_TRUE(run_until(10s));
    EXPECT_TRUE(lines().empty());
    ASSERT_TRUE(step());
    EXPECT_EQ(elapsed(), 10s + 1ns) << "8 s after the pong to the ping at 2 s";
    EXPECT_EQ(lines(), (std::vector<std::string>{"overlay host stopped: overlay_host_heartbeat_timeout"}));
    EXPECT_EQ(checks(), (std::vector<Clock::Duration>{0s, 2s, 3s, 4s, 6s, 8s, 10s, 10s + 1ns}))
        << "one look when the output ended, then the deadlines only";
    EXPECT_EQ(host(0)->end_waits(), 1) << "its end waited for once";
}

TEST_F(Supervision, ThreeQuickFailuresPauseHalfASecondThenASecondThenGiveUp) {
    launcher_->answers_pings = false;
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(60s));
    EXPECT_TRUE(finished_);
    EXPECT_EQ(launcher_->attempts(clock_.start()), (std::vector<Clock::Duration>{0s, 8500ms + 1ns, 17500ms + 2ns}));
    EXPECT_EQ(lines(), std::vector<std::string>(3, "overlay host stopped: overlay_host_heartbeat_timeout"));
    EXPECT_EQ(leaves(), (std::vector<DeactivateReason>{DeactivateReason::readiness_failed}));
    EXPECT_EQ(status().last_error, "overlay_host_heartbeat_timeout");
    EXPECT_EQ(send_parent_command(*state_, ParentCommand::Ping{1}).error(), kNotConnectedText)
        << "no host is supervised any more";
}

TEST_F(Supervision, StartFailuresCountWithoutTheQuickFailureTest) {
    launcher_->failures = {"no such program", "no such program", "no such program"};
    ASSERT_TRUE(start());
    ASSERT_TRUE(run_until(10s));
    EXPECT_TRUE(finished_);
    EXPECT_EQ(launcher_->attempts(clock_.start()), times({0ms, 500ms, 1500ms}));
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back("overlay host failed to start: no such program");
        expected.push_back("overlay host stopped: no such program");
    }
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(leaves(), (std::vector<DeactivateReason>{DeactivateReason::readiness_failed}));
}

TEST_F(Supervision, AHostThatRanLongerThanThirtySecondsStartsTheCountAfresh) {
    auto exits = [&](std::size_t i) { return checked_after([&] { host(i)->exit_with(ExitStatus::exited(3)); }); };
    ASSERT_TRUE(start());
    move_to(1s);
    ASSERT_TRUE(exits(0));  // found at 1 s; the next starts at 1.5 s
    ASSERT_TRUE(run_until(1500ms));
    ASSERT_TRUE(react(1, HostEvent::Ready{}));
    ASSERT_TRUE(react(1, HostEvent::SurfaceHealthChanged{true}));
    ASSERT_TRUE(run_until(32700ms));
    move_to(32700ms);
    ASSERT_TRUE(exits(1));  // found at 32.7 s after 31.2 s: the count starts afresh
    ASSERT_TRUE(run_until(34s));
    move_to(34s);
    ASSERT_TRUE(exits(2));  // found at 34 s: second of the new count
    ASSERT_TRUE(run_until(35s));
    move_to(35200ms);
    ASSERT_TRUE(exits(3));  // the third: supervision ends
    ASSERT_TRUE(run_until(60s));

    EXPECT_EQ(launcher_->attempts(clock_.start()), times({0ms, 1500ms, 33200ms, 35000ms}));
    EXPECT_EQ(lines(), std::vector<std::string>(4, "overlay host stopped: overlay_host_exited:exit code: 3"));
    EXPECT_TRUE(finished_);
    EXPECT_EQ(leaves(), (std::vector<DeactivateReason>{DeactivateReason::readiness_failed}));
}

TEST_F(Supervision, ShutDownEndsTheWaitAtOnceAndNothingIsWrittenAfterIt) {
    ASSERT_TRUE(start());
    move_to(1s);
    const auto before = host(0)->commands().size();
    shutdown_overlay_supervisor(*state_);
    shutdown_overlay_supervisor(*state_);
    EXPECT_TRUE(test_support::eventually([&] { return finished_.load(); }, 5s, 1ms))
        << "the loop ended without its wait for the next ping running out";
    EXPECT_EQ(elapsed(), 1s);
    EXPECT_TRUE(host(0)->killed());
    // The loop wakes as soon as the quit has begun and tells the host to end as well, unless the quit's own
    // stop came first: only the switch-off, once, and the order to end reach it.
    auto commands = host(0)->commands();
    const ParentCommand off = ParentCommand::Deactivate{1, DeactivateReason::main_window_closing};
    const ParentCommand end = ParentCommand::Shutdown{};
    std::vector<ParentCommand> after(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end());
    EXPECT_LE(std::count(after.begin(), after.end(), off), 1);
    EXPECT_GE(std::count(after.begin(), after.end(), end), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), off) + std::count(after.begin(), after.end(), end),
              static_cast<std::ptrdiff_t>(after.size()));
    EXPECT_EQ(checks(), times({0ms, 1000ms}));
    EXPECT_EQ(launcher_->hosts().size(), 1u);
    EXPECT_EQ(host(0)->commands().size(), commands.size());
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(leaves().empty());
    EXPECT_FALSE(status().activation_active);
    EXPECT_EQ(status().activation_generation, 1u);
}

TEST_F(Supervision, AFailureFoundAfterShutDownRecordsNothing) {
    ASSERT_TRUE(start());
    move_to(1s);
    // The quit comes while the loop finds the host ended.
    host(0)->on_poll([this] { state_->shutdown_requested = true; });
    host(0)->exit_with(ExitStatus::exited(0));
    EXPECT_TRUE(test_support::eventually([&] { return finished_.load(); }, 5s, 1ms));
    EXPECT_EQ(elapsed(), 1s) << "found when it ended";
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(status().last_error, std::nullopt);
    EXPECT_TRUE(status().host_ok) << "no failure recorded";
    EXPECT_TRUE(host(0)->killed());
    EXPECT_EQ(launcher_->hosts().size(), 1u);
}

// --- a first start held back until the main page has loaded

class HeldSupervision : public Supervision {
protected:
    HeldSupervision() { first_start_hold_ = 3s; }

    // Holds until one second in, then does `at_one_second` (nothing when empty); true when that went through.
    bool start_then_at_one_second(const std::function<void(OverlaySupervisorState&)>& at_one_second) {
        if (!start() || !launcher_->attempts(clock_.start()).empty()) return false;
        clock_.advance_to(clock_.start() + 1s);
        if (at_one_second) {
            at_one_second(*state_);
            // The hold's own wait may still be listed when the loop has already gone on.
            if (!test_support::eventually([&] { return !launcher_->attempts(clock_.start()).empty(); }, 5s, 1ms)) {
                return false;
            }
        }
        return settle() && run_until(6s);
    }
    // After its start, the host is pinged every 2 s, as without a hold.
    void expect_supervised_from(Clock::Duration first) {
        EXPECT_EQ(launcher_->attempts(clock_.start()), std::vector<Clock::Duration>{first});
        ASSERT_TRUE(host(0));
        std::vector<Clock::Duration> pings;
        for (auto at = first; at <= 6s; at += 2s) pings.push_back(at);
        EXPECT_EQ(host(0)->ping_times(clock_.start()), pings);
        EXPECT_TRUE(lines().empty());
    }
};

TEST_F(HeldSupervision, AReleaseStartsTheFirstHostAtOnce) {
    ASSERT_TRUE(start_then_at_one_second(release_first_host_start));
    expect_supervised_from(1s);
}

TEST_F(HeldSupervision, AnActivationStartsTheFirstHostAtOnce) {
    ASSERT_TRUE(start_then_at_one_second([](OverlaySupervisorState& s) { (void)begin_overlay_activation(s); }));
    expect_supervised_from(1s);
}

TEST_F(HeldSupervision, WithoutEitherTheHoldEndsAfterThreeSeconds) {
    ASSERT_TRUE(start_then_at_one_second(nullptr));
    expect_supervised_from(3s);
}

TEST_F(HeldSupervision, ShutDownDuringTheHoldStartsNoHost) {
    ASSERT_TRUE(start());
    shutdown_overlay_supervisor(*state_);
    EXPECT_TRUE(test_support::eventually([&] { return finished_.load(); }, 5s, 1ms));
    EXPECT_TRUE(launcher_->attempts(clock_.start()).empty());
    EXPECT_EQ(elapsed(), Clock::Duration::zero());
}

TEST_F(HeldSupervision, AReleaseBeforeTheSupervisorRunsIsKept) {
    release_first_host_start(*state_);
    ASSERT_TRUE(start());
    EXPECT_EQ(launcher_->attempts(clock_.start()), times({0ms}));
}

}  // namespace
}  // namespace quellix::overlay::supervisor
