#pragma once

#include <memory>

#include "agent/managed_agent.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/json.h"
#include "support/result.h"

// The agent as the application sees it: built at start-up, registered as the managed state `ManagedAgent`,
// started by the setup sequence, stopped by the tray's quit, read by the page commands.
namespace quellix::agent {

// Start-up: the agent over `env` and `clock` (both must outlive it) and the paths of this process. The
// error is the complete fatal message ("failed to initialize local agent credentials: {}; fallback failed:
// {}"), for standard error and exit 101.
Result<std::shared_ptr<ManagedAgent>> build_managed_agent(const Env& env, Clock& clock);

// The setup step. Needs the `ManagedAgent` and `process_job::ProcessJob` states. On an error the setup
// sequence writes "Failed to start Quellix gsi-agent: {}" and ends early, successfully.
Result<void> start_managed_agent(const shell::App& app);

// The tray's quit step, after game mode and the overlay supervisor have stopped.
void stop_managed_agent(const shell::App& app);

// The bodies of the main commands of the same names.
Result<Json> agent_connection(const shell::App& app);
Result<Json> agent_endpoint(const shell::App& app);
Result<Json> agent_lifecycle_status(const shell::App& app);

// The main mode's agent commands: `agent_connection`, `agent_endpoint`, `agent_lifecycle_status`.
shell::CommandTable commands();

// For the overlay supervisor and the GSI file: endpoint, local API token and GSI token.
Result<AgentCredentials> agent_credentials(const shell::App& app);

}  // namespace quellix::agent
