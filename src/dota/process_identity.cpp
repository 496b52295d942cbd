#include "dota/process_identity.h"
#include "support/utf8.h"

#include <algorithm>

namespace quellix::dota {

Result<DotaProcessIds> find_dota_process_ids(const DotaProcessSource& source) {
    auto entries = source.processes();
    if (!entries) return err("failed to enumerate Dota processes: " + entries.error());
    DotaProcessIds ids;
    for (const auto& entry : entries.value()) {
        if (equals_ignore_ascii_case(lossy_text(entry.image_name), "dota2.exe")) ids.insert(entry.pid);
    }
    return ids;
}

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
    if (window.client_width <= 0 || window.client_height <= 0) return;
    auto area = static_cast<std::uint64_t>(window.client_width) * static_cast<std::uint64_t>(window.client_height);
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

    LargestWindowSearch search{ids.value()};
    for (const auto& window : source.top_level_windows()) find_largest_dota_window(window, search);
    if (search.found) {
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
            first_error = std::move(identity).take_error();
        }
    }
    if (identities.empty()) return std::move(*first_error);
    std::stable_sort(identities.begin(), identities.end(),
                     [](const auto& a, const auto& b) { return a.creation_time_100ns < b.creation_time_100ns; });
    return std::optional<DotaProcessIdentity>(std::move(identities.back()));
}

}  // namespace quellix::dota
