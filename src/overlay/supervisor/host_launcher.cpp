/*
 * Starts the overlay host as a child process with pipes on its standard input and output. launch
 * picks the command, spawns through the process job, assigns the child to that job, and hands back
 * both pipe ends together with a HostProcess that owns the child.
 */
#include "overlay/supervisor/host_launcher.h"

#include <utility>

namespace quellix::overlay::supervisor {
namespace {

class ChildHostProcess final : public HostProcess {
public:
    explicit ChildHostProcess(platform::Child child) : child_(std::move(child)) {}

    platform::ProcessId pid() const override { return child_.pid(); }
    Result<std::optional<platform::ExitStatus>> try_wait() override { return child_.try_wait(); }
    Result<std::optional<platform::ExitStatus>> wait_for(std::chrono::milliseconds timeout) override {
        return child_.wait_for(timeout);
    }
    int exit_descriptor() const override { return child_.native_handle(); }

    std::vector<platform::ProcessHandle> descendants() override {
        // A host that ended already left its descendants to another parent: its tree mark still finds them.
        auto found = platform::freeze_tree(child_);
        // A failed search looks the same to the caller as a host without descendants.
        if (!found) return {};
        return std::move(found).value();
    }

    // Waits after the kill so that the ended child is reaped; the call blocks until then.
    void kill() override {
        (void)child_.kill();
        (void)child_.wait();
    }

private:
    platform::Child child_;
};

}  // namespace

Result<HostCommand> own_host_command() {
    auto path = platform::process_exe(platform::current_process_id());
    if (!path) return std::move(path).take_error();
    // On Linux /proc/self/exe leads to the running image even if the file at its path has been
    // replaced. The resolved path serves only as the name shown in arg0.
    return HostCommand{"/proc/self/exe", std::move(path).value(), {"--overlay-host"}};
}

ProcessHostLauncher::ProcessHostLauncher(const Env& env, std::shared_ptr<const process_job::ProcessJob> job,
                                         std::optional<HostCommand> command)
    : env_(env), job_(std::move(job)), command_(std::move(command)) {}

Result<LaunchedHost> ProcessHostLauncher::launch() {
    // A command given to the constructor wins and is copied, so launch can be called again.
    auto command = command_ ? Result<HostCommand>(*command_) : own_host_command();
    if (!command) return std::move(command).take_error();

    platform::SpawnOptions options;
    options.program = command->program;
    options.arg0 = command->arg0;
    options.args = command->args;
    options.environment = env_.all();
    // The child gets the rest of the environment unchanged; env_ itself is not touched.
    for (auto name : kSecretVariables) options.environment.erase(std::string(name));
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::inherit;
    auto child = job_->spawn(std::move(options));
    if (!child) return std::move(child).take_error();
    // The child is already running at this point, so a failed assignment has to end it and its
    // descendants, or they would go on outside the job.
    if (auto assigned = job_->assign(child.value()); !assigned) {
        (void)platform::kill_tree(child.value());
        return err(std::string(process_job::assign_failed_text));
    }
    LaunchedHost host;
    // Both pipe ends are taken before the child is moved into ChildHostProcess, after which child
    // is no longer usable.
    host.stdin_writer = child->take_stdin();
    host.stdout_reader = child->take_stdout();
    host.process = std::make_unique<ChildHostProcess>(std::move(child).value());
    return host;
}

}  // namespace quellix::overlay::supervisor
