#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "app/command_args.h"
#include "dota/system.h"
#include "shell/app.h"
#include "support/json.h"
#include "support/result.h"

namespace quellix::app {

// A command's body, with its arguments already read. Answers JSON (null for an action) or an error text.
using CommandBody = std::function<Result<Json>()>;

struct Command {
    enum class Runs { main_thread, asynchronous };
    std::string_view name;
    Runs runs;
    // Reads the page arguments and binds the body; a refused argument ends the call before the body runs.
    std::function<Result<CommandBody>(shell::App&, const shell::Invocation&, const CommandArgs&)> prepare;
};

using CommandTable = std::vector<Command>;

// Handles one call against `table`: false when the name is not in it. Main-thread bodies run to their end
// here; asynchronous ones run on the blocking pool and answer when they end.
bool invoke_command(const CommandTable& table, shell::App& app, const shell::Invocation& call);

// The machine as the Dota integration sees it; the environment is read again at every search.
const dota::DotaSystem& dota_system();
// What the GSI file must point at: the agent's address and GSI token, and the agent's data folder.
dota::GsiTarget gsi_target(const shell::App& app);

// Both tables of the system, in the order their owners list them.
const CommandTable& main_commands();
const CommandTable& overlay_host_commands();

}  // namespace quellix::app
