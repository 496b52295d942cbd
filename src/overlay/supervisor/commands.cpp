/*
 * Connects the supervisor to the application: each function fetches the managed
 * OverlaySupervisorState from the app and passes it to the supervisor's own functions. A missing
 * state is an error for the start and the command, but not for the shutdown.
 */
#include "overlay/supervisor/commands.h"

#include "agent/commands.h"
#include "overlay/supervisor/loop.h"

namespace quellix::overlay::supervisor {

Result<void> start_overlay_supervisor(const shell::App& app, LeaveAndResume leave) {
    auto state = app.state<OverlaySupervisorState>();
    if (!state) return std::move(state).take_error();
    // State and credentials are both fetched before the thread is started, so a failure of either
    // leaves nothing running.
    auto credentials = agent::agent_credentials(app);
    if (!credentials) return std::move(credentials).take_error();
    return start_supervisor_thread(std::move(state).value(), std::move(credentials).value(), std::move(leave));
}

void shutdown_overlay_supervisor(const shell::App& app) {
    // Calls the overload that takes the state, not this function again.
    if (auto state = app.state<OverlaySupervisorState>()) shutdown_overlay_supervisor(*state.value());
}

shell::CommandTable commands() {
    return {
        shell::command("set_overlay_voice_blocked",
                       [](shell::App& app, const shell::Invocation&, const shell::CommandArgs& args) -> Result<Json> {
                           auto blocked = args.boolean("blocked");
                           // The argument is checked first, so a bad one is reported even when the
                           // state is missing.
                           if (!blocked) return std::move(blocked).take_error();
                           auto state = app.state<OverlaySupervisorState>();
                           if (!state) return std::move(state).take_error();
                           return shell::null_or_error(set_overlay_voice_blocked(*state.value(), blocked.value()));
                       }),
    };
}

}  // namespace quellix::overlay::supervisor
