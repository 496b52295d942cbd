/*
 * Picks the running Dota client and reads its identity. The process list is first narrowed to a
 * set of ids; the visible windows then choose one of them, or, when none qualifies, the creation
 * times do. Each identity is read by opening the process at that moment, so one that ended since
 * the listing shows up as an error rather than as old data.
 */
#include "dota/process_identity.h"
#include "support/utf8.h"

#include <algorithm>

namespace quellix::dota {
namespace {

constexpr std::string_view kNativeClientName = "dota2";

// Only a process's name comes with the list; its executable is read only for the few named as the native
// client. One that ended meanwhile, or whose link cannot be read, is simply not the game.
bool runs_native_client(const DotaProcessSource& source, std::uint32_t pid) {
    auto process = source.open(pid);
    if (!process) return false;
    auto executable = process.value()->executable_path();
    if (!executable) return false;
    auto name = file_name(PathStyle::posix, executable.value());
    // The name is tested here as well because `dota_game_folder` also accepts "dota2.exe", which
    // does not make a process the native client.
    return name && *name == kNativeClientName && dota_game_folder(PathStyle::posix, executable.value());
}

}  // namespace

std::optional<Path> dota_game_folder(PathStyle style, std::string_view executable) {
    auto name = file_name(style, executable);
    const bool native = style == PathStyle::posix && name && *name == kNativeClientName;
    // The lossy text serves the comparison only; the folder returned below is cut from the
    // original bytes.
    if (!name || (!native && !equals_ignore_ascii_case(lossy_text(*name), "dota2.exe"))) return std::nullopt;
    std::optional<Path> game = Path(executable);
    // From "/s/game/bin/linuxsteamrt64/dota2" the three steps give "/s/game/bin/linuxsteamrt64",
    // "/s/game/bin" and "/s/game". A path that is too short runs out of parents and ends the loop
    // with none.
    for (int up = 0; up < 3 && game; ++up) game = parent_path(style, *game);
    if (!game) return std::nullopt;
    auto game_name = file_name(style, *game);
    if (!game_name || !equals_ignore_ascii_case(lossy_text(*game_name), "game")) return std::nullopt;
    return game;
}

Result<DotaProcessIds> find_dota_process_ids(const DotaProcessSource& source) {
    auto entries = source.processes();
    if (!entries) return err("failed to enumerate Dota processes: " + entries.error());
    DotaProcessIds ids;
    for (const auto& entry : entries.value()) {
        if (equals_ignore_ascii_case(lossy_text(entry.image_name), "dota2.exe") ||
            (entry.image_name == kNativeClientName && runs_native_client(source, entry.pid))) {
            ids.insert(entry.pid);
        }
    }
    return ids;
}

// Creation time and executable are read through the same opened process, and failing to get either
// fails the whole identity, so no half-filled one is returned.
Result<DotaProcessIdentity> identify_dota_process(const DotaProcessSource& source, std::uint32_t pid) {
    auto process = source.open(pid);
    if (!process) return err("failed to inspect Dota process " + std::to_string(pid) + ": " + process.error());
    auto created = process.value()->creation_time_100ns();
    if (!created) return err("failed to read Dota process creation time: " + created.error());
    auto executable = process.value()->executable_path();
    if (!executable) return err("failed to read Dota executable path: " + executable.error());
    return DotaProcessIdentity{pid, created.value(), std::move(executable).value()};
}

void find_largest_dota_window(const TopLevelWindow& window, LargestWindowSearch& search) {
    if (!window.visible) return;
    if (search.ids.count(window.pid) == 0) return;
    // Must come before the casts below, since a negative size would turn into a huge unsigned area
    // and win.
    if (window.client_width <= 0 || window.client_height <= 0) return;
    auto area = static_cast<std::uint64_t>(window.client_width) * static_cast<std::uint64_t>(window.client_height);
    // A 1920 by 1080 window, area 2073600, replaces one of 1280 by 720, area 921600; an equal area
    // does not.
    if (!search.found || area > search.area) {
        search.found = true;
        search.area = area;
        search.pid = window.pid;
    }
}

Result<std::optional<DotaProcessIdentity>> current_dota_process(const DotaProcessSource& source) {
    auto ids = find_dota_process_ids(source);
    if (!ids) return std::move(ids).take_error();
    if (ids->empty()) return std::optional<DotaProcessIdentity>();

    // The search keeps a reference to the id set, so `ids` has to outlive it.
    LargestWindowSearch search{ids.value()};
    for (const auto& window : source.top_level_windows()) find_largest_dota_window(window, search);
    if (search.found) {
        // Once a window has chosen the process, failing to read it is the answer; the other ids
        // are not tried.
        auto identity = identify_dota_process(source, search.pid);
        if (!identity) return std::move(identity).take_error();
        return std::optional<DotaProcessIdentity>(std::move(identity).value());
    }

    std::vector<DotaProcessIdentity> identities;
    std::optional<Error> first_error;
    for (std::uint32_t pid : ids.value()) {
        auto identity = identify_dota_process(source, pid);
        if (identity) {
            identities.push_back(std::move(identity).value());
        } else if (!first_error) {
            // Unreadable processes are tolerated as long as one can be read; only the first error
            // is kept for the case that none can.
            first_error = std::move(identity).take_error();
        }
    }
    // The id set is not empty here and each id left either an identity or an error, so with no
    // identities `first_error` is set.
    if (identities.empty()) return std::move(*first_error);
    // Ids come out of the set in ascending order and the sort is stable, so of equal creation
    // times the higher pid ends up last and is taken.
    std::stable_sort(identities.begin(), identities.end(),
                     [](const auto& a, const auto& b) { return a.creation_time_100ns < b.creation_time_100ns; });
    return std::optional<DotaProcessIdentity>(std::move(identities.back()));
}

}  // namespace quellix::dota
