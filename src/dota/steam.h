#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dota/system.h"
#include "support/json.h"

// Steam libraries and the folders Dota 2 reads GSI configuration files from. Nothing here writes; every
// call searches afresh and never fails: a source that cannot be read adds nothing.
namespace quellix::dota {

// The library paths named by the "path" lines of one libraryfolders.vdf text, in line order.
std::vector<Path> parse_library_folders(std::string_view text);

// The value of an environment variable, when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const Env& env, std::string_view name);

// Windows: for each drive C: to Z: whose root exists, its Steam and SteamLibrary folders.
std::vector<Path> windows_drive_steam_roots(const FileView& files);
// Linux: Steam's usual places under $HOME (the link Steam keeps, its own folder, Flatpak's and Snap's), each
// real folder once, by its real path; places that do not exist are left out.
std::vector<Path> linux_home_steam_roots(const Env& env, const FileView& files);

// The roots: `ProgramFiles(x86)`, `ProgramFiles` and `USERPROFILE` joined with "Steam", when set, then
// the system's own roots.
std::vector<Path> steam_roots(const DotaSystem& system);

// The roots and every library their libraryfolders.vdf names, sorted in path order, without duplicates.
std::vector<Path> steam_library_dirs(const DotaSystem& system);

// Appends `path` when it or its parent folder exists.
void push_existing_candidate(const DotaSystem& system, std::vector<Path>& list, Path path);

// Puts the ASCII-lower-cased text of `path` into `seen`; true when it was not there before.
bool insert_lowercase_path(std::set<std::string>& seen, const Path& path);

// The candidate GSI folders in order of preference (the first is the one written): the running Dota's
// own, `DOTA_GSI_CONFIG_DIR`, then each Steam library's, the library with Dota's app manifest first.
std::vector<Path> dota_gsi_dirs(const DotaSystem& system, const std::optional<DotaProcessIdentity>& identity);

// Body of `find_dota_gsi_dirs`: the candidates for the running Dota (none when it cannot be identified),
// as texts.
Json find_dota_gsi_dirs(const DotaSystem& system);

}  // namespace quellix::dota
