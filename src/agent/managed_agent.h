#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/config.h"
#include "agent/launch.h"
#include "platform/loopback.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"
#include "support/stop_flag.h"

// The main mode's agent: its credentials, start with retries, the monitor thread with its restart budget, the
// lifecycle record and what the pages read of it.
namespace quellix::agent {

inline constexpr int kFirstStartAttempts = 4;
inline constexpr std::chrono::milliseconds kRetryPauses[] = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
inline constexpr std::chrono::seconds kMonitorInterval{2};
inline constexpr int kFailedProbesToCondemn = 3;
inline constexpr std::chrono::seconds kHealthyTimeToRestoreBudget{30};
inline constexpr std::uint8_t kRestartBudget = 3;

inline constexpr std::string_view kMonitorThreadName = "quellix-gsi-agent-monitor";
inline constexpr std::string_view kMonitorKernelName = "qlx-agent-mon";
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kLifecyclePoisonedText = "managed agent lifecycle mutex poisoned";
inline constexpr std::string_view kMonitorActiveText = "gsi-agent monitor is still active";
inline constexpr std::string_view kMonitorPanickedText = "gsi-agent monitor thread panicked";

struct AgentLifecycleRecord {
    bool running = false;
    bool ready = false;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> error;  // an agent error code
    std::uint8_t restart_attempts = 0;
    bool operator==(const AgentLifecycleRecord&) const = default;
};

struct AgentConnection {
    std::string endpoint;
    std::string local_api_token;
};

struct AgentLifecycleStatus {
    bool managed = true;
    AgentLifecycleRecord record;
};

// What the agent's state and the monitor thread share.
struct AgentShared {
    Guarded<AgentLifecycleRecord> lifecycle;
    Guarded<std::unique_ptr<AgentProcess>> child;
    // Agents found ended whose orphaned descendants are still to be ended, by a thread that may wait.
    Guarded<std::vector<std::unique_ptr<AgentProcess>>> ended;
    StopFlag stop;
    // The agent's port while no agent of ours holds it (between restarts, once they have ended), so that no
    // other program can take it and be mistaken for the agent.
    Guarded<std::optional<platform::LoopbackListener>> idle_port;
    // Sees every write of the record, in order, while the record is locked (diagnostics and tests).
    std::function<void(const AgentLifecycleRecord&)> observer;
};

void record_agent_status(AgentShared& shared, AgentLifecycleRecord record);
std::uint8_t current_restart_attempts(AgentShared& shared);
// Records the failure (with the current restart attempts) and answers its message.
std::string record_agent_error(AgentShared& shared, const AgentError& error);
// Whether the agent process lives; an ended one is taken out of its slot and recorded.
bool check_agent_process(AgentShared& shared);
// True when `duration` passed without the stop flag being set; a stop ends the wait at once.
bool wait_unless_stopped(Clock& clock, StopFlag& stop, Clock::Duration duration);
// Binds the endpoint's port into `idle_port` unless it is held there already; a port someone else holds now
// stays theirs.
void hold_idle_port(AgentShared& shared, std::string_view endpoint);
// The held port, for the next agent; else a new reservation.
Result<platform::LoopbackListener> take_idle_port(AgentShared& shared, std::string_view endpoint);

inline constexpr std::string_view kAgentUnavailableText =
    "gsi-agent is unavailable: its port is not answered by the agent that Quellix started";

struct ManagedAgentOptions {
    std::function<void(const AgentLifecycleRecord&)> record_observer;
};

class ManagedAgent {
public:
    // `env` and `clock` must outlive the agent. The error is the whole start-up message: the primary and the
    // fallback configuration both failed.
    static Result<std::shared_ptr<ManagedAgent>> build(const Env& env, Clock& clock, const HostPaths& paths,
                                                       ManagedAgentOptions options = {});

    ManagedAgent(const ManagedAgent&) = delete;
    ManagedAgent& operator=(const ManagedAgent&) = delete;
    ~ManagedAgent();

    const AgentCredentials& credentials() const { return credentials_; }
    const Env& env() const { return env_; }
    const std::optional<std::string>& initialization_error() const { return initialization_error_; }
    // The agent data folder, as the paths given to `build` name it.
    const fs::path& data_dir() const { return data_dir_; }

    // The setup step: starts a managed agent with retries, then the monitor. An external agent, or one that
    // is already ready, is left alone.
    Result<void> start(std::shared_ptr<AgentHost> host);
    // The quit step: ends the monitor and the agent's tree, and clears the record.
    void stop();

    // What the pages need to talk to the agent, only while the socket that listens on its port is the
    // agent's own (asked afresh at every call); for an external agent, always.
    Result<AgentConnection> connection();
    // Whether the listener on the agent's port belongs to the running agent's process tree. One lookup of
    // the port's listener per call; its owner is looked for in the agent's tree only when it changed.
    bool listener_is_agents();
    Result<AgentLifecycleStatus> lifecycle_status();

    bool stop_requested() const { return shared_->stop.is_set(); }
    // The process is about to end (a termination signal): from any thread, cuts a start that is under way
    // short (a wait at once, a readiness poll within its pause) and keeps any later start from beginning.
    // The quit steps still run after.
    void cancel_for_exit();

private:
    struct MonitorHandle {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
        std::shared_ptr<std::atomic<bool>> panicked;
    };
    struct StartedAgent {
        std::unique_ptr<AgentProcess> process;
        std::uint8_t attempt = 0;
    };

    ManagedAgent(const Env& env, Clock& clock, AgentConfiguration configuration,
                 std::optional<std::string> initialization_error, fs::path data_dir, ManagedAgentOptions options);

    AgentOutcome<StartedAgent> start_with_retries(AgentHost& host, platform::LoopbackListener listener);
    Result<void> start_monitor(std::shared_ptr<AgentHost> host, std::uint8_t attempts);

    const Env& env_;
    Clock& clock_;
    const AgentCredentials credentials_;
    const std::optional<std::string> initialization_error_;
    const fs::path data_dir_;
    std::shared_ptr<AgentShared> shared_;
    Guarded<std::optional<platform::LoopbackListener>> reserved_listener_;
    Guarded<std::optional<MonitorHandle>> monitor_thread_;
    struct ProvenListener {
        std::uint64_t inode = 0;
        AgentProcessIdentity agent;
    };
    // The last listener found in the agent's tree.
    Guarded<std::optional<ProvenListener>> proven_listener_;
    std::atomic<bool> exiting_{false};
};

// The body of "quellix-gsi-agent-monitor": probes every 2 s, kills an agent after three failed probes in a row,
// restarts within a budget of three attempts that 30 s of health restores.
void run_agent_monitor(std::shared_ptr<AgentShared> shared, std::shared_ptr<AgentHost> host, Clock& clock,
                       AgentCredentials credentials, std::uint8_t attempts);

// The JSON the pages read: keys and their order are part of the contract.
Json connection_json(const AgentConnection& connection);
Json lifecycle_status_json(const AgentLifecycleStatus& status);

}  // namespace quellix::agent
