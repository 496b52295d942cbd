/*
 * Searches for the folders that can hold Dota's GSI configuration. Environment variables and the
 * system's own hook give Steam roots, each root's library list adds more libraries, and
 * dota_gsi_dirs turns these into candidates behind the running game's folder and the configured
 * one. Library order passes through a sort and a partition, while the order in which candidates
 * are pushed sets their preference. Sources that give nothing are skipped, so the result may be
 * empty.
 */
#include "dota/steam.h"

#include <algorithm>

#include "dota/text_lines.h"
#include "support/text.h"
#include "support/utf8.h"

namespace quellix::dota {
namespace {

constexpr std::string_view kLibraryFoldersFile = "steamapps/libraryfolders.vdf";
constexpr std::string_view kSteamGsiFolder = "steamapps/common/dota 2 beta/game/dota/cfg/gamestate_integration";
constexpr std::string_view kGameGsiFolder = "dota/cfg/gamestate_integration";
constexpr std::string_view kDotaManifestFile = "steamapps/appmanifest_570.acf";

}  // namespace

std::vector<Path> parse_library_folders(std::string_view text) {
    std::vector<Path> paths;
    for_each_line(text, [&](std::string_view raw) {
        std::string_view line = trim_unicode_whitespace(raw);
        if (line.size() < 6 || line.substr(0, 6) != "\"path\"") return;
        auto pieces = split_at_quotes(line);
        // The line "path" "D:\\Games", quotes included, splits into an empty piece, path, a space,
        // D:\\Games and an empty piece, so the value is at index 3. Fewer than four pieces means
        // no value was opened.
        if (pieces.size() < 4) return;
        std::string_view value = pieces[3];
        Path path;
        for (std::size_t i = 0; i < value.size(); ++i) {
            path += value[i];
            // A doubled backslash stands for one: the first is copied and the second skipped, so
            // D:\\Games becomes D:\Games and four in a row become two. A single backslash is kept.
            if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
        }
        paths.push_back(std::move(path));
    });
    return paths;
}

std::optional<std::string> unicode_env(const Env& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::vector<Path> windows_drive_steam_roots(const FileView& files) {
    std::vector<Path> roots;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        Path drive = std::string(1, letter) + ":\\";
        if (!files.exists(drive)) continue;
        roots.push_back(join_path(PathStyle::windows, drive, "Steam"));
        roots.push_back(join_path(PathStyle::windows, drive, "SteamLibrary"));
    }
    return roots;
}

std::vector<Path> linux_home_steam_roots(const Env& env, const FileView& files) {
    auto home = env.get("HOME");
    // A relative HOME would be resolved against the current folder, so it gives no roots, just
    // like an unset or empty one.
    if (!home || home->empty() || home->front() != '/') return {};
    std::vector<Path> roots;
    for (std::string_view place :
         {".steam/steam", ".local/share/Steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam",
          "snap/steam/common/.local/share/Steam"}) {
        // ~/.steam/steam is mostly a link to one of the others. Each real folder counts once, by the name
        // that Steam's own library list gives it.
        auto real = files.real_path(join_path(PathStyle::posix, *home, place));
        if (real && std::find(roots.begin(), roots.end(), *real) == roots.end()) roots.push_back(std::move(*real));
    }
    return roots;
}

std::vector<Path> steam_roots(const DotaSystem& system) {
    std::vector<Path> roots;
    for (std::string_view name : {"ProgramFiles(x86)", "ProgramFiles", "USERPROFILE"}) {
        if (auto value = unicode_env(system.env, name)) roots.push_back(join_path(system.style, *value, "Steam"));
    }
    // The hook may be left unset, and calling an empty std::function throws.
    if (system.system_steam_roots) {
        for (auto& root : system.system_steam_roots(system.env, system.files)) roots.push_back(std::move(root));
    }
    return roots;
}

std::vector<Path> steam_library_dirs(const DotaSystem& system) {
    std::vector<Path> roots = steam_roots(system);
    // The roots are libraries themselves and stay listed even when their library file cannot be
    // read. Working on a copy also keeps the loop over `roots` valid while `libraries` grows;
    // libraries found this way are not searched for further lists.
    std::vector<Path> libraries = roots;
    for (const auto& root : roots) {
        auto text = system.files.read(join_path(system.style, root, kLibraryFoldersFile));
        if (!text || !is_valid_utf8(*text)) continue;
        for (auto& path : parse_library_folders(*text)) libraries.push_back(std::move(path));
    }
    auto style = system.style;
    // std::unique drops only neighbouring duplicates, so equal paths must first be sorted
    // together. The stable sort keeps the earliest of equal entries in front, so a root's spelling
    // survives over the one from a library list.
    std::stable_sort(libraries.begin(), libraries.end(),
                     [style](const Path& a, const Path& b) { return compare_paths(style, a, b) < 0; });
    libraries.erase(std::unique(libraries.begin(), libraries.end(),
                                [style](const Path& a, const Path& b) { return paths_equal(style, a, b); }),
                    libraries.end());
    return libraries;
}

void push_existing_candidate(const DotaSystem& system, std::vector<Path>& list, Path path) {
    if (system.files.exists(path)) {
        list.push_back(std::move(path));
        return;
    }
    // Lets in a folder that has yet to be created: with cfg present, cfg/gamestate_integration is
    // accepted even if missing. When cfg is missing too, the path is dropped.
    auto parent = parent_path(system.style, path);
    if (parent && system.files.exists(*parent)) list.push_back(std::move(path));
}

bool insert_lowercase_path(std::set<std::string>& seen, const Path& path) {
    return seen.insert(ascii_lower(lossy_text(path))).second;
}

std::vector<Path> dota_gsi_dirs(const DotaSystem& system, const std::optional<DotaProcessIdentity>& identity) {
    std::vector<Path> candidates;
    if (identity) {
        if (auto game = dota_game_folder(system.style, identity->executable_path)) {
            push_existing_candidate(system, candidates, join_path(system.style, *game, kGameGsiFolder));
        }
    }
    // The configured folder gets the same existence test as the others, so setting the variable
    // does not guarantee a candidate.
    if (auto configured = unicode_env(system.env, "DOTA_GSI_CONFIG_DIR")) {
        push_existing_candidate(system, candidates, *configured);
    }
    // Steam's record of where Dota is installed wins over a cfg folder left behind in another library
    // (Steam keeps folders that hold the player's own files): that library comes first, the rest keep
    // their order.
    auto libraries = steam_library_dirs(system);
    std::stable_partition(libraries.begin(), libraries.end(), [&](const Path& library) {
        return system.files.exists(join_path(system.style, library, kDotaManifestFile));
    });
    for (const auto& library : libraries) {
        push_existing_candidate(system, candidates, join_path(system.style, library, kSteamGsiFolder));
    }
    // The first of several equal paths stays, and with it the highest preference. Paths that
    // differ only in ASCII case count as equal under either path style.
    std::set<std::string> seen;
    std::vector<Path> unique;
    for (auto& candidate : candidates) {
        if (insert_lowercase_path(seen, candidate)) unique.push_back(std::move(candidate));
    }
    return unique;
}

Json find_dota_gsi_dirs(const DotaSystem& system) {
    auto identity = current_dota_process(system.processes);
    // A failed process lookup is treated like no running Dota, so the environment and the
    // libraries are still searched.
    auto dirs = dota_gsi_dirs(system, identity ? identity.value() : std::nullopt);
    Json list = Json::array();
    for (const auto& dir : dirs) list.push_back(lossy_text(dir));
    return list;
}

}  // namespace quellix::dota
