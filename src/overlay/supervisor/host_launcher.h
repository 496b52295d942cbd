#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "process_job/process_job.h"
#include "support/env.h"
#include "support/result.h"

// The overlay host as a process: what the supervisor needs of one, and the launcher of the real one.
namespace quellix::overlay::supervisor {

// One started host. Dropping one that was not reaped leaves it running (it ends by itself once its
// standard input closes); it is reaped in the background when it ends, so no zombie stays.
class HostProcess {
public:
    virtual ~HostProcess() = default;
    virtual platform::ProcessId pid() const = 0;
    // None while it runs; once it has ended, its status, at every call.
    virtual Result<std::optional<platform::ExitStatus>> try_wait() = 0;
    // As `try_wait`, waiting up to `timeout` for the end first.
    virtual Result<std::optional<platform::ExitStatus>> wait_for(std::chrono::milliseconds timeout) = 0;
    // A descriptor that turns readable once the process has ended (Linux: its pidfd), owned by the process;
    // -1 when there is none.
    virtual int exit_descriptor() const = 0;
    // Its descendants, found now and held by handles, each stopped where it is so that none starts another
    // unseen; the host itself is stopped too. Called before `kill`: afterwards the system has handed them to
    // another parent. They go on once resumed.
    virtual std::vector<platform::ProcessHandle> descendants() = 0;
    // Ends it at once and waits until it is reaped.
    virtual void kill() = 0;
};

// A started host and our ends of its standard input and output.
struct LaunchedHost {
    std::unique_ptr<HostProcess> process;
    platform::UniqueFd stdin_writer;
    platform::UniqueFd stdout_reader;
};

class HostLauncher {
public:
    virtual ~HostLauncher() = default;
    // Starts one host with its standard input and output piped and its standard error inherited, inside
    // the containment job. The error is the text the start fails with.
    virtual Result<LaunchedHost> launch() = 0;
};

struct HostCommand {
    std::string program;
    std::optional<std::string> arg0;
    std::vector<std::string> args;
};

// This program's own executable with `--overlay-host`. It runs through /proc/self/exe, so an executable
// that an update replaced meanwhile still starts this very build, and shows under its path.
Result<HostCommand> own_host_command();

// The real host: a child in the containment job, with our environment less the agent's secrets (the host
// gets the local API token over its standard input only).
class ProcessHostLauncher final : public HostLauncher {
public:
    // `env` must outlive the launcher. Without a command, each launch starts `own_host_command`.
    ProcessHostLauncher(const Env& env, std::shared_ptr<const process_job::ProcessJob> job,
                        std::optional<HostCommand> command = std::nullopt);

    Result<LaunchedHost> launch() override;

private:
    const Env& env_;
    std::shared_ptr<const process_job::ProcessJob> job_;
    std::optional<HostCommand> command_;
};

// The environment variables that a host does not inherit.
inline constexpr std::string_view kSecretVariables[] = {"GSI_AGENT_LOCAL_API_TOKEN", "GSI_AUTH_TOKEN",
                                                        "GSI_AGENT_DEVICE_TOKEN", "API_AUTH_TOKEN"};

}  // namespace quellix::overlay::supervisor
