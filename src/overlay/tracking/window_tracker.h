#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dota/process_identity.h"
#include "overlay/tracking/placement.h"
#include "platform/window_query.h"
#include "support/clock.h"

// Finding the Dota 2 window that the overlay lies over. Runs on the surface loop's thread only.
namespace quellix::overlay::host {

struct DotaWindow {
    platform::WindowId window = 0;
    // The client area: its top-left corner on the screen and its size.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // At least 96.
    std::uint32_t dpi = kBaseDpi;
    // The foreground window belongs to a Dota process (any of them, not necessarily this window's).
    bool foreground = false;

    ScreenRect client() const { return {x, y, width, height}; }
    bool operator==(const DotaWindow&) const = default;
};

// What one surface loop remembers between its searches. The process list is the costly part (a walk of
// the whole process table), so it is read again at most once a second, and only when it can have news: a
// Dota window is followed (its game may have ended), the last reading failed, or the top-level windows
// changed since the last reading (a game that starts shows a window). A known window is looked at again
// before all windows are.
class DotaWindowTracker {
public:
    DotaWindowTracker(const platform::WindowSystem& windows, const dota::DotaProcessSource& processes,
                      const Clock& clock)
        : windows(windows), processes(processes), clock(clock) {}

    const platform::WindowSystem& windows;
    const dota::DotaProcessSource& processes;
    const Clock& clock;

    std::optional<platform::WindowId> cached_window;
    dota::DotaProcessIds pids;
    std::optional<Clock::Instant> pids_refreshed_at;
    // The last reading failed: counted as no Dota, and read again a second later.
    bool pids_failed = false;

    // Set before a search when the pointer may matter to the caller: it is then read along with the
    // window, and `cursor` holds it after a search that found one (none when it could not be read).
    bool cursor_wanted = false;
    std::optional<platform::ScreenPoint> cursor;
};

// Whether the last search can only change with news of the window system: it read the process list,
// found no Dota process and did not fail, so only a window that appears can bring a game.
inline bool only_news_can_bring_dota(const DotaWindowTracker& tracker) {
    return tracker.pids_refreshed_at.has_value() && tracker.pids.empty() && !tracker.pids_failed;
}

// How often the Dota process list is read again at most.
inline constexpr Clock::Duration kDotaPidsRefreshInterval = std::chrono::seconds(1);

std::optional<DotaWindow> find_dota_window(DotaWindowTracker& tracker);

// `window` when it is a shown, not minimised top-level window of a Dota process with a client area.
// With `cursor`, the pointer is read in the same look and put there when the window is found.
std::optional<DotaWindow> inspect_dota_window(const platform::WindowSystem& windows, platform::WindowId window,
                                              const dota::DotaProcessIds& pids,
                                              std::optional<platform::ScreenPoint>* cursor = nullptr);

// One step of the window enumeration: adds `window` to `candidates` when it passes the tests of
// `inspect_dota_window` (its foreground flag false). Always true: the enumeration goes on.
bool collect_dota_window(const platform::WindowSystem& windows, platform::WindowId window,
                         std::vector<DotaWindow>& candidates, const dota::DotaProcessIds& pids);

// None for no window and for a window whose owner the system cannot name.
std::optional<std::uint32_t> window_process_id(const platform::WindowSystem& windows,
                                               std::optional<platform::WindowId> window);

// The candidate with the largest client area; of equal areas the one enumerated last. None when empty.
const DotaWindow* best_dota_window(const std::vector<DotaWindow>& candidates);

}  // namespace quellix::overlay::host
