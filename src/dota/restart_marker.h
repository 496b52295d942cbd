#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dota/process_identity.h"
#include "dota/system.h"
#include "support/json.h"
#include "support/result.h"

// The restart marker remembers which Dota process was running when which GSI configuration was written,
// so a configuration written after that process started tells that Dota must be restarted to load it.
namespace quellix::dota {

inline constexpr std::string_view kRestartMarkerFileName = "dota-gsi-restart-required.json";

struct DotaRestartMarker {
    std::uint8_t version = 1;
    std::uint32_t pid = 0;
    std::uint64_t process_creation_time_100ns = 0;
    std::string executable_path;
    std::string config_path;
    std::string config_sha256;

    bool operator==(const DotaRestartMarker&) const = default;
};

Path restart_marker_path(const std::filesystem::path& data_dir);

// Compact JSON, keys in their fixed order.
std::string restart_marker_text(const DotaRestartMarker& marker);

// One JSON value and nothing else: an object with each of the six keys exactly once (other keys are
// skipped), or an array of the six values in key order. The error describes the problem.
Result<DotaRestartMarker> parse_restart_marker(std::string_view text);

DotaRestartMarker build_restart_marker(const DotaProcessIdentity& identity, const Path& config_path,
                                       std::string config_sha256);

Result<void> write_restart_marker(PathStyle style, const std::filesystem::path& data_dir,
                                  const DotaRestartMarker& marker);
// A missing marker counts as removed.
Result<void> remove_restart_marker(const std::filesystem::path& data_dir);

// Last write, in 100 ns units since 1601 (links followed).
Result<std::uint64_t> file_modified_time(const Path& path);

// Same length and equal ignoring ASCII case; nothing else is normalised.
bool paths_equal_ignore_case(std::string_view a, std::string_view b);

// True when the running Dota (`identity`; none: not running) has to be restarted to load the file at
// `config_path`. Keeps the marker in step: writes it for a process that needs the restart, deletes a
// stale one.
Result<bool> dota_restart_required(const DotaSystem& system, const std::filesystem::path& data_dir,
                                   const Path& config_path, const std::optional<DotaProcessIdentity>& identity);

}  // namespace quellix::dota
