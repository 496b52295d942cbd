#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dota/process_identity.h"
#include "dota/system.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

// Keeps Dota 2's GSI configuration pointed at the agent, and tells the main page how things stand.
namespace quellix::dota {

// What one run of the program remembers between synchronisations.
struct GsiSyncState {
    // A current file whose mode cannot be made private is said once per run, not at every synchronisation.
    bool mode_kept_said = false;
};

// Serialises every synchronisation; broken for good when one ends abnormally while holding it.
using GsiSyncLock = Guarded<GsiSyncState>;

// The process-wide lock.
GsiSyncLock& gsi_sync_lock();

// Writes the configuration into the first candidate folder when it is missing or not current, keeps the
// restart marker in step, moves a legacy duplicate that points at a loopback address aside, and tries
// once more when the running Dota changed meanwhile. A current file is never written again: a mode open to
// others is tightened in place. Answers the file's path as text, or none when there is no candidate folder.
// A target on the agent's fallback configuration fails with its configuration error, writing nothing.
Result<std::optional<std::string>> sync_gsi_config(const DotaSystem& system, const GsiTarget& target,
                                                   GsiSyncLock& lock = gsi_sync_lock());

// Body of `install_gsi_config`: the path, or an error when there is no folder to write.
Result<Json> install_gsi_config(const DotaSystem& system, const GsiTarget& target, GsiSyncLock& lock = gsi_sync_lock());

// Body of `gsi_config_status`: {installed, configPath, candidateDirs, dotaRunning, dotaRestartRequired}.
// Takes no lock; it may write or delete the restart marker.
Result<Json> gsi_config_status(const DotaSystem& system, const GsiTarget& target);

// Body of the start-up thread: one synchronisation; an error goes to standard error.
void run_gsi_config_sync(const DotaSystem& system, const GsiTarget& target);

// Starts the detached thread "quellix-gsi-config-sync" with that body. What `system` refers to must live
// as long as the process. Fails with the system's text when the thread cannot be created.
[[nodiscard]] Result<void> start_gsi_config_sync(DotaSystem system, GsiTarget target);

// The first configuration file among the first `n` folders that is current.
std::optional<Path> find_current_gsi_config(PathStyle style, const std::vector<Path>& folders, std::size_t n,
                                            std::string_view address, std::string_view token);

// Both absent, or both present with equal pid, creation time and executable (component by component).
bool same_dota_process(PathStyle style, const std::optional<DotaProcessIdentity>& a,
                       const std::optional<DotaProcessIdentity>& b);

}  // namespace quellix::dota
