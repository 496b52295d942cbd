#pragma once

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window_query.h"

namespace quellix::test_support {

// A desktop as a script: the windows in enumeration order (every one is listed, whatever its state, so
// the code under test must do the filtering), the foreground window, the DPI and the pointer. It counts
// the questions, so a test can tell that a search did not enumerate.
class FakeWindowSystem final : public platform::WindowSystem {
public:
    using WindowId = platform::WindowId;

    // A shown Dota-sized window of `pid` at (x, y).
    static platform::WindowInfo window(WindowId id, std::uint32_t pid, std::int32_t width = 1600,
                                       std::int32_t height = 900, std::int32_t x = 100, std::int32_t y = 50) {
        platform::WindowInfo info;
        info.id = id;
        info.pid = pid;
        info.visible = true;
        info.x = x;
        info.y = y;
        info.width = width;
        info.height = height;
        return info;
    }

    FakeWindowSystem& add(platform::WindowInfo info) {
        windows.push_back(std::move(info));
        windows_changed = true;
        return *this;
    }
    platform::WindowInfo& at(WindowId id) {
        return *std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.id == id; });
    }
    void remove(WindowId id) {
        windows.erase(std::remove_if(windows.begin(), windows.end(), [&](const auto& w) { return w.id == id; }),
                      windows.end());
        windows_changed = true;
    }

    bool available() const override { return unavailable.empty(); }
    const std::string& unavailable_reason() const override { return unavailable; }
    std::vector<WindowId> top_level_windows() const override {
        ++enumerations;
        std::vector<WindowId> ids;
        for (const auto& w : windows) ids.push_back(w.id);
        return ids;
    }
    std::optional<platform::WindowInfo> inspect(WindowId id, platform::WindowNames) const override {
        ++inspections;
        if (before_inspect) before_inspect(id);
        for (const auto& w : windows) {
            if (w.id == id) return w;
        }
        return std::nullopt;
    }
    std::optional<std::uint32_t> window_pid(WindowId id) const override {
        ++pid_reads;
        for (const auto& w : windows) {
            if (w.id == id) return w.pid;
        }
        return std::nullopt;
    }
    // As the interface's default (always true) unless the test opts in with `tells_changes`: then whether
    // `windows_changed` was set (by `add`, `remove` or the test) since the last question.
    bool take_top_level_change() const override {
        if (!tells_changes) return true;
        return std::exchange(windows_changed, false);
    }
    // With `tells_changes`: `news` (the read end of a test's non-blocking pipe) as the descriptor of news,
    // which the pending question drains, as a real one takes what came.
    int news_fd() const override { return tells_changes ? news : -1; }
    bool top_level_change_pending() const override {
        if (!tells_changes) return true;
        char bytes[64];
        while (news >= 0 && ::read(news, bytes, sizeof bytes) > 0) {
        }
        return windows_changed;
    }
    std::optional<WindowId> foreground_window() const override { return foreground; }
    std::uint32_t dpi() const override { return desktop_dpi; }
    std::optional<platform::ScreenPoint> cursor_position() const override {
        ++cursor_reads;
        return cursor;
    }

    std::vector<platform::WindowInfo> windows;
    std::optional<WindowId> foreground;
    std::uint32_t desktop_dpi = 0;
    std::optional<platform::ScreenPoint> cursor;
    std::string unavailable;  // not empty: there is no display
    bool tells_changes = false;
    int news = -1;
    mutable bool windows_changed = true;
    // Runs before each inspection answers (a test changes a window between two looks here).
    std::function<void(WindowId)> before_inspect;

    mutable int enumerations = 0;
    mutable int inspections = 0;
    mutable int cursor_reads = 0;
    mutable int pid_reads = 0;  // owners asked alone, not within an inspection
};

}  // namespace quellix::test_support
