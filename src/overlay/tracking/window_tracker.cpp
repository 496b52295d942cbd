#include "overlay/tracking/window_tracker.h"

#include <algorithm>

#include "platform/process.h"

namespace quellix::overlay::host {
namespace {

// The tests that a Dota window passes: it exists, is shown and not minimised, a Dota process owns it,
// and its client area is not empty. Foreground and DPI are left to the caller.
std::optional<DotaWindow> client_area_of(const std::optional<platform::WindowInfo>& info, platform::WindowId window,
                                         const dota::DotaProcessIds& pids) {
    if (!info || !info->visible || info->minimised) return std::nullopt;
    if (!info->pid || *info->pid == 0 || pids.count(*info->pid) == 0) return std::nullopt;
    if (info->width <= 0 || info->height <= 0) return std::nullopt;
    return DotaWindow{window, info->x, info->y, info->width, info->height, kBaseDpi, false};
}

std::optional<DotaWindow> dota_client_area(const platform::WindowSystem& windows, platform::WindowId window,
                                           const dota::DotaProcessIds& pids) {
    if (window == 0) return std::nullopt;
    return client_area_of(windows.inspect(window, platform::WindowNames::skip), window, pids);
}

std::uint32_t window_dpi(const platform::WindowSystem& windows) { return std::max(windows.dpi(), kBaseDpi); }

}  // namespace

std::optional<std::uint32_t> window_process_id(const platform::WindowSystem& windows,
                                               std::optional<platform::WindowId> window) {
    if (!window || *window == 0) return std::nullopt;
    auto pid = windows.window_pid(*window);
    if (!pid || *pid == 0) return std::nullopt;
    return pid;
}

bool collect_dota_window(const platform::WindowSystem& windows, platform::WindowId window,
                         std::vector<DotaWindow>& candidates, const dota::DotaProcessIds& pids) {
    if (pids.empty()) return true;
    if (auto found = dota_client_area(windows, window, pids)) {
        found->dpi = window_dpi(windows);
        candidates.push_back(*found);
    }
    return true;
}

std::optional<DotaWindow> inspect_dota_window(const platform::WindowSystem& windows, platform::WindowId window,
                                              const dota::DotaProcessIds& pids,
                                              std::optional<platform::ScreenPoint>* cursor) {
    if (cursor) cursor->reset();
    if (window == 0) return std::nullopt;
    // One look for all that a pass needs of the desktop: the foreground, the DPI and the pointer are
    // asked along with the window, and are simply not used when the window fails its tests.
    auto look = windows.look(window, cursor != nullptr);
    auto found = client_area_of(look.window, window, pids);
    if (!found) return std::nullopt;
    auto foreground_pid = look.foreground && *look.foreground != 0 ? look.foreground_pid : std::nullopt;
    // The overlay's own windows lie over the game and never take it from the player: where the window under
    // the pointer is in front (a focus that follows the pointer), the pointer on them leaves Dota in front.
    const bool own =
        foreground_pid && static_cast<platform::ProcessId>(*foreground_pid) == platform::current_process_id();
    found->foreground = foreground_pid && *foreground_pid != 0 && (pids.count(*foreground_pid) != 0 || own);
    found->dpi = std::max(look.dpi, kBaseDpi);
    if (cursor) *cursor = look.cursor;
    return found;
}

const DotaWindow* best_dota_window(const std::vector<DotaWindow>& candidates) {
    const DotaWindow* best = nullptr;
    std::uint64_t best_area = 0;
    for (const auto& candidate : candidates) {
        std::uint64_t area = std::uint64_t{static_cast<std::uint32_t>(candidate.width)} *
                             std::uint64_t{static_cast<std::uint32_t>(candidate.height)};
        if (best == nullptr || area >= best_area) {
            best = &candidate;
            best_area = area;
        }
    }
    return best;
}

std::optional<DotaWindow> find_dota_window(DotaWindowTracker& tracker) {
    std::optional<platform::ScreenPoint>* cursor = tracker.cursor_wanted ? &tracker.cursor : nullptr;
    tracker.cursor.reset();
    const Clock::Instant now = tracker.clock.now();
    if (!tracker.pids_refreshed_at || now - *tracker.pids_refreshed_at >= kDotaPidsRefreshInterval) {
        // Asked before the snapshot, so a window that appears after the question is news for the next
        // reading; a change within the second waits for this one. A Dota process without a window yet is
        // found when its window appears; its end changes nothing the search answers, so only a Dota window
        // that is followed has the table read every second (its game may have ended).
        const bool windows_changed = tracker.windows.take_top_level_change();
        if (windows_changed || !tracker.pids_refreshed_at || tracker.cached_window || tracker.pids_failed) {
            // A failed snapshot counts as no Dota running until the next one.
            auto pids = dota::find_dota_process_ids(tracker.processes);
            tracker.pids_failed = !pids;
            tracker.pids = pids ? std::move(pids).value() : dota::DotaProcessIds{};
            tracker.pids_refreshed_at = tracker.clock.now();
        }
    }
    if (tracker.pids.empty()) {
        tracker.cached_window.reset();
        return std::nullopt;
    }
    if (tracker.cached_window) {
        if (auto window = inspect_dota_window(tracker.windows, *tracker.cached_window, tracker.pids, cursor)) {
            return window;
        }
        tracker.cached_window.reset();
    }
    std::vector<DotaWindow> candidates;
    for (platform::WindowId window : tracker.windows.top_level_windows()) {
        collect_dota_window(tracker.windows, window, candidates, tracker.pids);
    }
    const DotaWindow* best = best_dota_window(candidates);
    if (best == nullptr) return std::nullopt;
    // Looked at again: the window may have changed since the enumeration saw it. When it no longer
    // passes, the answer is none and the next search forgets it.
    tracker.cached_window = best->window;
    return inspect_dota_window(tracker.windows, best->window, tracker.pids, cursor);
}

}  // namespace quellix::overlay::host
