#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dota/system.h"
#include "platform/files.h"
#include "support/result.h"

// The GSI configuration file that makes Dota 2 post its game state to the agent.
namespace quellix::dota {

inline constexpr std::string_view kGsiConfigFileName = "gamestate_integration_morvash.cfg";
inline constexpr std::string_view kLegacyGsiConfigFileName = "gamestate_integration_harnwick.cfg";
inline constexpr std::string_view kLegacyBackupSuffix = ".disabled-by-morvash";
// Ours holds about 600 bytes; a user's edits get room, a FIFO or a link to a device in its place none.
inline constexpr platform::SmallFile kGsiConfigFile{16 * 1024};

// The address Dota posts to: the agent endpoint followed by "/gsi".
std::string gsi_address(std::string_view endpoint);

// The file's exact text. The auth block is written only when the trimmed token is not empty.
std::string gsi_config_text(std::string_view address, std::string_view token);

// True when `value` can stand between double quotes of the file as it is: the file has no escapes, so a
// double quote, a line break or a NUL would end the value early or add lines Dota would read.
bool gsi_config_value_is_writable(std::string_view value);

// The second quoted string of the first line whose first quoted string is `key` (ASCII case ignored),
// trimmed of Unicode white space.
std::optional<std::string> find_quoted_value(std::string_view text, std::string_view key);

// The file at `path` names this address and token and every expected setting. Any problem: false.
bool gsi_config_is_current(const Path& path, std::string_view address, std::string_view token);

// http://127.0.0.1, localhost or [::1] with a port from 1 to 65535 and the path /gsi.
bool is_loopback_gsi_uri(std::string_view text);

// Creates the target's folders, then replaces the target atomically (see platform/files.h).
Result<void> write_file_atomically(PathStyle style, const Path& target, std::string_view bytes);

// The legacy file's name with ".disabled-by-morvash", or with ".1", ".2", ... after that: the first that
// does not exist.
Path legacy_backup_path(const DotaSystem& system, const Path& legacy);

}  // namespace quellix::dota
