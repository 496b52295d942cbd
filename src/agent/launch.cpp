/*
 * Finds the program to run as the agent, starts it as a child process and waits until it answers
 * an authenticated health check. spawn_agent drives this through the AgentHost interface:
 * start_process resolves the command, builds the environment, gives up the reserved port and
 * spawns into the job, then a loop alternates exit checks with health probes. Each probe ties the
 * connection to the child's process tree by socket inode. Failures come back as a code and a
 * message, and is_retryable_start_code tells a caller whether another attempt makes sense.
 */
#include "agent/launch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "agent/status_probe.h"
#include "platform/io_error.h"
#include "support/text.h"
#include "support/utf8.h"

#ifndef QUELLIX_AGENT_CLOUD_URL
#define QUELLIX_AGENT_CLOUD_URL "https://api.morvash.gg"
#endif

namespace quellix::agent {
namespace {

// The two listener codes are readiness timeouts with their reason: retried as those are.
constexpr std::string_view kRetryableCodes[] = {"agent_spawn_failed",       "agent_process_exited",
                                                "agent_readiness_timeout",  "agent_process_check_failed",
                                                "agent_listener_not_agent", "agent_listener_uninspectable"};

// Sole owner of the child handle behind the interface. The start time goes out with the pid
// because the system may give the same pid to a later process.
class ChildAgentProcess final : public AgentProcess {
public:
    explicit ChildAgentProcess(platform::Child child) : child_(std::move(child)) {}

    const platform::Child& child() const { return child_; }
    AgentProcessIdentity identity() const override { return {child_.pid(), child_.start_time()}; }
    Result<std::optional<platform::ExitStatus>> try_wait() override { return child_.try_wait(); }
    // Results are dropped because the interface reports nothing. The wait comes last, so it never
    // blocks on a child that has not yet been told to end.
    void kill_tree() override {
        (void)platform::kill_tree(child_);
        // Covers a tree kill that could not run; an ended child makes both no-ops.
        (void)child_.kill();
        (void)child_.wait();
    }

private:
    platform::Child child_;
};

// Uses Linux's common numbering, where 7 is SIGBUS. A signal not listed gives nullptr, and
// exit_status_text then prints the bare number.
const char* signal_name(int signal) {
    switch (signal) {
        case 1: return "SIGHUP";
        case 2: return "SIGINT";
        case 3: return "SIGQUIT";
        case 4: return "SIGILL";
        case 6: return "SIGABRT";
        case 7: return "SIGBUS";
        case 8: return "SIGFPE";
        case 9: return "SIGKILL";
        case 11: return "SIGSEGV";
        case 13: return "SIGPIPE";
        case 14: return "SIGALRM";
        case 15: return "SIGTERM";
        default: return nullptr;
    }
}

// Follows symbolic links, and refuses a folder even though folders usually carry execute bits. One
// execute bit of the three is enough, so this only picks a candidate; whether this user may run it
// shows at the spawn.
bool is_executable_file(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status)) return false;
    auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (status.permissions() & exec) != fs::perms::none;
}

}  // namespace

// Exact match against the list. Codes outside it, such as agent_configuration_failed or
// agent_start_cancelled, end the attempts, since the same start would not go better a moment later
// or is no longer wanted.
bool is_retryable_start_code(std::string_view code) {
    return std::find(std::begin(kRetryableCodes), std::end(kRetryableCodes), code) != std::end(kRetryableCodes);
}

std::optional<fs::path> find_large_candidate(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        std::error_code error;
        auto size = fs::file_size(candidate, error);
        // The error test is needed: on failure file_size returns the largest value of its type,
        // which would pass the size test.
        if (!error && size >= kPackagedAgentMinSize) return candidate;
    }
    return std::nullopt;
}

// The order is the preference, since find_large_candidate takes the first match. Nothing is
// checked for existence here. An executable /opt/app/host adds /opt/app/<name>,
// /opt/app/resources/<name> and /opt/app/binaries/<name> after the resource folder's two paths.
std::vector<fs::path> packaged_candidates(const HostPaths& paths) {
    const std::string name(kPackagedAgentName);
    std::vector<fs::path> candidates;
    if (auto resources = paths.resource_dir()) {
        candidates.push_back(*resources / name);
        candidates.push_back(*resources / "binaries" / name);
    }
    if (paths.executable && paths.executable->has_parent_path()) {
        fs::path dir = paths.executable->parent_path();
        candidates.push_back(dir / name);
        candidates.push_back(dir / "resources" / name);
        candidates.push_back(dir / "binaries" / name);
    }
    return candidates;
}

// Tries three sources in order: the explicit override, a packaged binary, then a source workspace.
// The override is taken unchecked, so a wrong path fails later as a spawn error instead of quietly
// falling through to another agent.
AgentOutcome<AgentLaunchCommand> resolve_launch_command(const Env& env, const HostPaths& paths) {
    if (auto exe = env_text(env, "MORVASH_GSI_AGENT_EXE")) {
        std::optional<fs::path> cwd;
        // The working folder override counts only together with the program override; the other
        // two sources ignore it.
        if (auto dir = env_text(env, "MORVASH_GSI_AGENT_CWD")) cwd = fs::path(*dir);
        return AgentLaunchCommand{*exe, {}, cwd};
    }
    if (auto packaged = find_large_candidate(packaged_candidates(paths))) {
        return AgentLaunchCommand{packaged->string(), {}, std::nullopt};
    }
    if (auto root = find_workspace_root(env, paths)) {
        // Amounts to "bun run start" in the agent's workspace folder. A bare "bun" has no slash,
        // so resolve_program looks it up on PATH.
        return AgentLaunchCommand{
            env_text(env, "BUN_EXE").value_or("bun"), {"run", "start"}, *root / "apps" / "gsi-agent"};
    }
    return AgentError{"agent_command_unavailable", std::string(kCommandUnavailableText)};
}

// With PATH "/usr/bin::bin:/opt/bin" only /usr/bin and /opt/bin are searched: the empty entry and
// "bin" are relative and would depend on the current folder. An empty name, or one found nowhere,
// gives the text for ENOENT.
Result<std::string> resolve_program(const std::string& program, const Env& env) {
    if (program.find('/') != std::string::npos) return program;
    if (!program.empty()) {
        // Owns the text that the view below walks through, so it has to live as long as the loop.
        // A missing PATH becomes one empty entry, which is skipped.
        const std::string search = env_text(env, "PATH").value_or("");
        std::string_view path = search;
        while (true) {
            auto colon = path.find(':');
            fs::path dir(std::string(path.substr(0, colon)));
            if (dir.is_absolute() && is_executable_file(dir / program)) return (dir / program).string();
            // Tested after the entry was tried, so the last folder, which has no colon behind it,
            // is searched too.
            if (colon == std::string_view::npos) break;
            path.remove_prefix(colon + 1);
        }
    }
    return err(platform::io_error_text(ENOENT));
}

std::map<std::string, std::string> agent_child_environment(std::map<std::string, std::string> parent,
                                                           const AgentCredentials& credentials,
                                                           const fs::path& data_dir, std::string_view cloud_url) {
    // The parent's device token is passed on as it was, surrounding whitespace included, but only
    // if it is valid UTF-8 and not blank. Otherwise the child gets an empty value in place of the
    // inherited one.
    std::string device_token;
    if (auto it = parent.find("GSI_AGENT_DEVICE_TOKEN");
        it != parent.end() && is_valid_utf8(it->second) && !trim_unicode_whitespace(it->second).empty()) {
        device_token = it->second;
    }
    // Must run before the assignments below, because some removed names, such as GSI_AUTH_TOKEN,
    // are set again there. Others, such as DOTA_INSTALL_DIR, stay absent from the child.
    for (auto name : kRemovedAgentVariables) parent.erase(std::string(name));
    auto port = endpoint_port(credentials.endpoint);
    parent["GSI_AGENT_HOST"] = "127.0.0.1";
    // An endpoint without a readable port gives an empty value, which still replaces an inherited
    // port.
    parent["GSI_AGENT_PORT"] = port ? std::to_string(port.value()) : std::string();
    parent["GSI_AGENT_TTS_ENABLED"] = "true";
    parent["GSI_AGENT_DEBUG_ENABLED"] = "false";
    parent["GSI_PUBLIC_ENDPOINT"] = credentials.endpoint + "/gsi";
    parent["GSI_AGENT_LOCAL_API_TOKEN"] = credentials.local_api_token;
    parent["GSI_AUTH_TOKEN"] = credentials.gsi_auth_token;
    parent["GSI_AGENT_CLOUD_URL"] = std::string(cloud_url);
    parent["GSI_AGENT_DEVICE_TOKEN"] = device_token;
    parent["GSI_AGENT_DEV_AUTH_BYPASS"] = "false";
    parent["GSI_AGENT_DATA_DIR"] = data_dir.string();
    return parent;
}

// A code with its top bit set is printed in hex: -1 becomes "exit code: 0xffffffff", while 3 stays
// "exit code: 3". Without a code the signal is used: 9 gives "signal: 9 (SIGKILL)", and an empty
// status gives "signal: 0".
std::string exit_status_text(const platform::ExitStatus& status) {
    if (status.code) {
        auto code = static_cast<std::uint32_t>(*status.code);
        if (code & 0x80000000u) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", code);
            return std::string("exit code: ") + hex;
        }
        return "exit code: " + std::to_string(code);
    }
    int signal = status.signal.value_or(0);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = signal_name(signal)) text += std::string(" (") + name + ")";
    return text;
}

std::string ProcessAgentHost::default_cloud_url() { return QUELLIX_AGENT_CLOUD_URL; }

ProcessAgentHost::ProcessAgentHost(const Env& env, const process_job::ProcessJob& job, Options options)
    : env_(env), job_(job), options_(std::move(options)) {}

AgentOutcome<std::unique_ptr<AgentProcess>> ProcessAgentHost::start_process(const AgentCredentials& credentials,
                                                                            platform::LoopbackListener reserved) {
    auto command = resolve_launch_command(env_, options_.paths);
    if (!command) return std::move(command).take_error();
    auto& launch = command.value();

    // The folder and the environment are prepared while the port is still reserved, so a
    // configuration failure returns before the spawn is tried.
    const fs::path data_dir = agent_data_dir(env_, options_.paths);
    if (auto created = create_private_directories(data_dir); !created) {
        return AgentError{"agent_configuration_failed", created.error()};
    }

    platform::SpawnOptions options;
    options.environment = agent_child_environment(env_.all(), credentials, data_dir, options_.cloud_url);
    options.args = launch.args;
    if (launch.working_dir) options.working_dir = launch.working_dir->string();
    options.stdin_mode = platform::Stdio::null;
    options.stdout_mode = platform::Stdio::null;
    options.stderr_mode = platform::Stdio::null;
    // Looked up before the port is released, so that the search through PATH does not lengthen the
    // time in which the port is free. The result is judged after the release.
    auto program = resolve_program(launch.program, env_);

    // The port is free from here until the agent binds it.
    reserved.close();
    if (!program) return AgentError{"agent_spawn_failed", program.error()};
    options.program = program.value();
    auto child = job_.spawn(std::move(options));
    if (!child) return AgentError{"agent_spawn_failed", child.error()};
    // Wrapped before the job assignment, so that the failure path below can end the whole tree and
    // not just the child.
    auto process = std::make_unique<ChildAgentProcess>(std::move(child).value());
    // An agent outside the containment job is not handed out. This code is not in the retryable
    // list, so the start ends here.
    if (auto assigned = job_.assign(process->child()); !assigned) {
        process->kill_tree();
        return AgentError{"agent_job_assignment_failed", std::string(process_job::assign_failed_text)};
    }
    return std::unique_ptr<AgentProcess>(std::move(process));
}

// The callback lets the health check ask, on the very connection it opened, whether the accepting
// process belongs to this agent.
Result<void> ProcessAgentHost::check_health(const AgentCredentials& credentials, const AgentProcessIdentity& process) {
    return check_agent_health(
        credentials.endpoint, credentials.local_api_token,
        [&](const platform::LoopbackStream& stream) { return listener_of_process_tree(stream, process); });
}

ListenerVerdict listener_of_process_tree(const platform::LoopbackStream& stream, const AgentProcessIdentity& root) {
    auto inode = stream.peer_socket_inode(kProbeStepTimeout);
    // Not knowing the other end's socket is kept apart from knowing that it is foreign;
    // spawn_agent reports the two differently.
    if (!inode) return ListenerVerdict::uninspectable;
    return socket_of_process_tree(inode.value(), root).verdict;
}

SocketHolder socket_of_process_tree(std::uint64_t inode, const AgentProcessIdentity& root) {
    // The id must still name the process we started, or its tree is someone else's.
    auto started = platform::process_start_time(root.pid);
    if (!started || started.value() != root.start_time) return {ListenerVerdict::not_agent, std::nullopt};
    // Set once a process refuses inspection. It matters only if no holder turns up: an unreadable
    // root with a child that holds the socket is still trusted, an unreadable root with no holder
    // found is uninspectable.
    bool blind = false;
    auto holds = [&](platform::ProcessId pid) {
        auto inodes = platform::socket_inodes_of_process(pid);
        if (!inodes) {
            blind = true;
            return false;
        }
        return std::find(inodes->begin(), inodes->end(), inode) != inodes->end();
    };
    // The root is asked first, which spares the snapshot of the process table when the agent
    // itself holds the socket.
    if (holds(root.pid)) return {ListenerVerdict::trusted, root.pid};
    auto table = platform::snapshot_processes();
    if (!table) return {ListenerVerdict::uninspectable, std::nullopt};
    for (const auto& descendant : platform::descendants_of(root.pid, table.value())) {
        if (holds(descendant.pid)) return {ListenerVerdict::trusted, descendant.pid};
    }
    return {blind ? ListenerVerdict::uninspectable : ListenerVerdict::not_agent, std::nullopt};
}

void kill_agent_tree(AgentProcess& process) { process.kill_tree(); }

AgentOutcome<std::unique_ptr<AgentProcess>> spawn_agent(AgentHost& host, Clock& clock,
                                                        const AgentCredentials& credentials,
                                                        platform::LoopbackListener reserved, const StopFlag& stop) {
    auto started = host.start_process(credentials, std::move(reserved));
    if (!started) return std::move(started).take_error();
    auto process = std::move(started).value();

    // Every failure after the start leaves through here, so the tree is ended before the caller
    // sees the error and a retry does not run beside it.
    auto fail = [&](std::string code, std::string message) -> AgentOutcome<std::unique_ptr<AgentProcess>> {
        kill_agent_tree(*process);
        return AgentError{std::move(code), std::move(message)};
    };
    // Taken after start_process returns, so time spent on spawning does not shorten the wait.
    const auto deadline = clock.now() + kReadinessDeadline;
    for (;;) {
        // Looked at before the exit check, so a cancelled start is reported as cancelled even if
        // the agent has ended as well.
        if (stop.is_set()) return fail("agent_start_cancelled", std::string(kStartCancelledText));
        auto status = process->try_wait();
        if (!status)
            return fail("agent_process_check_failed", "failed to inspect gsi-agent process: " + status.error());
        if (status.value()) {
            return fail("agent_process_exited",
                        "gsi-agent exited before readiness: " + exit_status_text(*status.value()));
        }
        // A healthy answer wins even past the deadline: the deadline is looked at only after the probe.
        auto health = host.check_health(credentials, process->identity());
        if (health) return std::unique_ptr<AgentProcess>(std::move(process));
        if (clock.now() >= deadline) {
            // Only the last probe's error decides the code. A foreign listener seen early on does
            // not count if the final probe failed for another reason.
            if (health.error() == kListenerNotAgentCode) {
                return fail("agent_listener_not_agent", std::string(kListenerNotAgentText));
            }
            if (health.error() == kListenerUninspectableCode) {
                return fail("agent_listener_uninspectable", std::string(kListenerUninspectableText));
            }
            return fail("agent_readiness_timeout", std::string(kReadinessTimeoutText));
        }
        clock.sleep_for(kReadinessPoll);
    }
}

}  // namespace quellix::agent
