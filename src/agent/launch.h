#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/config.h"
#include "agent/status_probe.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "process_job/process_job.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/result.h"
#include "support/stop_flag.h"

// Starting one agent process and proving it ready.
namespace quellix::agent {

inline constexpr std::string_view kPackagedAgentName = "morvash-gsi-agent-x86_64-unknown-linux-gnu";
inline constexpr std::uintmax_t kPackagedAgentMinSize = 5'000'000;
inline constexpr std::chrono::seconds kReadinessDeadline{15};
inline constexpr std::chrono::milliseconds kReadinessPoll{100};

inline constexpr std::string_view kCommandUnavailableText =
    "Не нашёл workspace для запуска gsi-agent. Задай MORVASH_GSI_AGENT_EXE.";
inline constexpr std::string_view kStartCancelledText = "gsi-agent startup was cancelled";
inline constexpr std::string_view kReadinessTimeoutText =
    "gsi-agent did not pass its authenticated readiness check in time";
// The readiness wait's end when the last probe found the port answered by a listener that the token must not
// reach: the record's code and the start's message say why instead of only "in time".
inline constexpr std::string_view kListenerNotAgentText =
    "gsi-agent did not pass its authenticated readiness check in time: its port is answered by a process outside "
    "the agent's process tree, so the token was not sent. End the process that holds the port, or start the agent "
    "so that it stays a child of the program MORVASH_GSI_AGENT_EXE names (no launcher that detaches it)";
inline constexpr std::string_view kListenerUninspectableText =
    "gsi-agent did not pass its authenticated readiness check in time: the process that answers its port cannot "
    "be inspected (it may not allow it, or run in another PID namespace), so the token was not sent. Run the agent "
    "as this user in this PID namespace, or as an external agent (MORVASH_GSI_AGENT_MANAGED=0)";

// The failure of a step that starts an agent: `code` goes into the lifecycle record, `message` is what the
// start answers.
struct AgentError {
    std::string code;
    std::string message;
    bool operator==(const AgentError&) const = default;
};

template <class T>
using AgentOutcome = Result<T, AgentError>;

bool is_retryable_start_code(std::string_view code);

struct AgentLaunchCommand {
    std::string program;  // a path, or a name looked up on PATH
    std::vector<std::string> args;
    std::optional<fs::path> working_dir;  // none: the main process's current folder
    bool operator==(const AgentLaunchCommand&) const = default;
};

// The first candidate whose size (links followed) is at least 5,000,000 bytes; unreadable ones are skipped.
std::optional<fs::path> find_large_candidate(const std::vector<fs::path>& candidates);
std::vector<fs::path> packaged_candidates(const HostPaths& paths);
AgentOutcome<AgentLaunchCommand> resolve_launch_command(const Env& env, const HostPaths& paths);

// A program as the system would run it: a name without "/" is looked up in the absolute folders of PATH (never
// the current folder); anything else is taken as it stands.
Result<std::string> resolve_program(const std::string& program, const Env& env);

inline constexpr std::string_view kRemovedAgentVariables[] = {
    "API_AUTH_TOKEN",         "GSI_AGENT_DATABASE_PATH", "GSI_AGENT_GAME_LOGS_ENABLED",
    "GSI_AGENT_GAME_LOG_DIR", "GSI_AGENT_DEBUG_ENABLED", "GSI_AGENT_LOCAL_API_TOKEN",
    "GSI_AUTH_TOKEN",         "DOTA_INSTALL_DIR",        "DOTA_VPK_PATH",
};

// The agent's environment: `parent` less the agent's own variables, plus its settings.
std::map<std::string, std::string> agent_child_environment(std::map<std::string, std::string> parent,
                                                           const AgentCredentials& credentials,
                                                           const fs::path& data_dir, std::string_view cloud_url);

// "exit code: N", or the signal that ended it.
std::string exit_status_text(const platform::ExitStatus& status);

// What names one process for good: its id and its start time.
struct AgentProcessIdentity {
    platform::ProcessId pid = 0;
    std::uint64_t start_time = 0;
};

// A started agent, owned by one slot at a time.
class AgentProcess {
public:
    virtual ~AgentProcess() = default;
    virtual AgentProcessIdentity identity() const = 0;
    // None while it runs.
    virtual Result<std::optional<platform::ExitStatus>> try_wait() = 0;
    // Ends it and everything it started, and waits for it; reports nothing.
    virtual void kill_tree() = 0;
};

// What supervision needs from the system, so that its rules also run against scripted fakes.
class AgentHost {
public:
    virtual ~AgentHost() = default;
    // Resolves the command, prepares the data folder and the environment, releases `reserved` at the last
    // moment, starts the agent and puts it into the containment job.
    virtual AgentOutcome<std::unique_ptr<AgentProcess>> start_process(const AgentCredentials& credentials,
                                                                      platform::LoopbackListener reserved) = 0;
    // The authenticated status probe against the agent `process` names.
    virtual Result<void> check_health(const AgentCredentials& credentials, const AgentProcessIdentity& process) = 0;
};

// The real agent: a child process in the containment job, probed over loopback. The bearer token is sent only
// to a connection that a process of the agent's own tree accepted.
class ProcessAgentHost final : public AgentHost {
public:
    struct Options {
        HostPaths paths;
        std::string cloud_url;
    };
    // The build's online service address.
    static std::string default_cloud_url();

    // `env` and `job` must outlive the host.
    ProcessAgentHost(const Env& env, const process_job::ProcessJob& job, Options options);

    AgentOutcome<std::unique_ptr<AgentProcess>> start_process(const AgentCredentials& credentials,
                                                              platform::LoopbackListener reserved) override;
    Result<void> check_health(const AgentCredentials& credentials, const AgentProcessIdentity& process) override;

private:
    const Env& env_;
    const process_job::ProcessJob& job_;
    Options options_;
};

// Trusted when the process that accepted `stream` is `root` or one of its descendants; not the agent's when
// the listener is found elsewhere or `root` is gone; uninspectable when a process on the way cannot be looked
// into and the listener was not found.
ListenerVerdict listener_of_process_tree(const platform::LoopbackStream& stream, const AgentProcessIdentity& root);

// The same judgement of the socket `inode` (a connection's other end, or a listener), with the process of the
// tree that holds it when trusted.
struct SocketHolder {
    ListenerVerdict verdict = ListenerVerdict::not_agent;
    std::optional<platform::ProcessId> pid;
};
SocketHolder socket_of_process_tree(std::uint64_t inode, const AgentProcessIdentity& root);

void kill_agent_tree(AgentProcess& process);

// Starts one agent and waits up to 15 s, in 100 ms polls, for it to pass the health check; every failure after
// the start ends its tree. `stop` cancels the wait.
AgentOutcome<std::unique_ptr<AgentProcess>> spawn_agent(AgentHost& host, Clock& clock,
                                                        const AgentCredentials& credentials,
                                                        platform::LoopbackListener reserved, const StopFlag& stop);

}  // namespace quellix::agent
