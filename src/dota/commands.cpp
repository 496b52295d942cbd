/*
 * Binds the Dota functions to the command names that the pages call. The handlers fetch the
 * DotaSystem state from the application, those made by gsi_command also ask the mode for the GSI
 * target, and the first step that fails becomes the command's error. One function builds the
 * layout command, so both tables offer the same one.
 */
#include "dota/commands.h"

#include "dota/gsi_sync.h"
#include "dota/hud_layout.h"
#include "dota/steam.h"

namespace quellix::dota {
namespace {

shell::Command hud_layout_command() {
    return shell::command(
        "dota_hud_layout",
        [](shell::App& app, const shell::Invocation&, const shell::CommandArgs& args) -> Result<Json> {
            // An argument that cannot be read is answered before the state is looked up.
            auto steam_id = args.optional_string("steamId");
            if (!steam_id) return std::move(steam_id).take_error();
            auto system = app.state<DotaSystem>();
            if (!system) return std::move(system).take_error();
            return dota_hud_layout(*system.value(), steam_id.value());
        });
}

// A command over the machine and the GSI file's target.
template <class Body>
shell::Command gsi_command(std::string name, GsiTargetSource target, Body body) {
    // The handler runs after commands() has returned, so it holds its own target source and body.
    // The source is asked on each call, not once when the table is built.
    return shell::command(std::move(name), [target = std::move(target), body](shell::App& app) -> Result<Json> {
        auto system = app.state<DotaSystem>();
        if (!system) return std::move(system).take_error();
        auto where = target(app);
        if (!where) return std::move(where).take_error();
        return body(*system.value(), where.value());
    });
}

}  // namespace

shell::CommandTable commands(GsiTargetSource target) {
    return {
        shell::command("find_dota_gsi_dirs",
                       [](shell::App& app) -> Result<Json> {
                           auto system = app.state<DotaSystem>();
                           if (!system) return std::move(system).take_error();
                           return find_dota_gsi_dirs(*system.value());
                       }),
        gsi_command("gsi_config_status", target,
                    [](const DotaSystem& system, const GsiTarget& to) { return gsi_config_status(system, to); }),
        gsi_command("install_gsi_config", target,
                    [](const DotaSystem& system, const GsiTarget& to) { return install_gsi_config(system, to); }),
        hud_layout_command(),
    };
}

shell::CommandTable hud_layout_commands() { return {hud_layout_command()}; }

}  // namespace quellix::dota
