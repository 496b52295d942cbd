#include "agent/commands.h"

#include "process_job/process_job.h"

namespace quellix::agent {

Result<std::shared_ptr<ManagedAgent>> build_managed_agent() {
    return ManagedAgent::build(Env::real(), Clock::real(), HostPaths::of_this_process());
}

Result<void> start_managed_agent(const shell::App& app) {
    auto host = std::make_shared<ProcessAgentHost>(
        Env::real(), app.state<process_job::ProcessJob>(),
        ProcessAgentHost::Options{HostPaths::of_this_process(), ProcessAgentHost::default_cloud_url()});
    return app.state<ManagedAgent>().start(std::move(host));
}

void stop_managed_agent(const shell::App& app) { app.state<ManagedAgent>().stop(); }

Json agent_connection(const shell::App& app) { return connection_json(app.state<ManagedAgent>().connection()); }

Json agent_endpoint(const shell::App& app) { return Json(app.state<ManagedAgent>().credentials().endpoint); }

Result<Json> agent_lifecycle_status(const shell::App& app) {
    auto status = app.state<ManagedAgent>().lifecycle_status();
    if (!status) return std::move(status).take_error();
    return lifecycle_status_json(status.value());
}

AgentCredentials agent_credentials(const shell::App& app) { return app.state<ManagedAgent>().credentials(); }

}  // namespace quellix::agent
