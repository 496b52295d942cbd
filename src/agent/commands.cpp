#include "agent/commands.h"

#include "agent/config.h"
#include "platform/loopback.h"
#include "process_job/process_job.h"

namespace quellix::agent {

Result<std::shared_ptr<ManagedAgent>> build_managed_agent(const Env& env, Clock& clock) {
    return ManagedAgent::build(env, clock, HostPaths::of_this_process());
}

Result<void> start_managed_agent(const shell::App& app) {
    auto agent = app.state<ManagedAgent>();
    if (!agent) return std::move(agent).take_error();
    auto job = app.state<process_job::ProcessJob>();
    if (!job) return std::move(job).take_error();
    auto host = std::make_shared<ProcessAgentHost>(
        agent.value()->env(), *job.value(),
        ProcessAgentHost::Options{HostPaths::of_this_process(), ProcessAgentHost::default_cloud_url()});
    return agent.value()->start(std::move(host));
}

void stop_managed_agent(const shell::App& app) {
    // A mode without an agent has nothing to stop.
    if (auto agent = app.state<ManagedAgent>()) agent.value()->stop();
}

Result<Json> agent_connection(const shell::App& app) {
    auto agent = app.state<ManagedAgent>();
    if (!agent) return std::move(agent).take_error();
    auto connection = agent.value()->connection();
    if (!connection) return std::move(connection).take_error();
    Json json = connection_json(connection.value());
    // A managed agent's connection is answered only while the agent listens. An external one is not
    // watched, so the page is told when nothing listens on its port: it then opens no event stream that
    // could only be refused, and asks again at its next retry.
    bool listening = true;
    if (!is_agent_managed(agent.value()->env())) {
        if (auto port = endpoint_port(connection.value().endpoint)) {
            auto socket = platform::loopback_listener(port.value());
            listening = !socket || socket.value().has_value();
        }
    }
    json["listening"] = listening;
    return json;
}

Result<Json> agent_endpoint(const shell::App& app) {
    auto agent = app.state<ManagedAgent>();
    if (!agent) return std::move(agent).take_error();
    return Json(agent.value()->credentials().endpoint);
}

Result<Json> agent_lifecycle_status(const shell::App& app) {
    auto agent = app.state<ManagedAgent>();
    if (!agent) return std::move(agent).take_error();
    auto status = agent.value()->lifecycle_status();
    if (!status) return std::move(status).take_error();
    return lifecycle_status_json(status.value());
}

shell::CommandTable commands() {
    return {
        shell::command("agent_connection", agent_connection),
        shell::command("agent_endpoint", agent_endpoint),
        shell::command("agent_lifecycle_status", agent_lifecycle_status),
    };
}

Result<AgentCredentials> agent_credentials(const shell::App& app) {
    auto agent = app.state<ManagedAgent>();
    if (!agent) return std::move(agent).take_error();
    return agent.value()->credentials();
}

}  // namespace quellix::agent
