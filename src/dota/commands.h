#pragma once

#include <functional>

#include "dota/system.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "support/result.h"

// The Dota integration's page commands. They read the machine through the `DotaSystem` state that the mode
// registers.
namespace quellix::dota {

// Where the GSI file must point; the mode knows it from the agent.
using GsiTargetSource = std::function<Result<GsiTarget>(const shell::App& app)>;

// The main mode's: `find_dota_gsi_dirs`, `gsi_config_status`, `install_gsi_config`, `dota_hud_layout`.
shell::CommandTable commands(GsiTargetSource target);

// The one the overlay host offers as well: `dota_hud_layout`.
shell::CommandTable hud_layout_commands();

}  // namespace quellix::dota
