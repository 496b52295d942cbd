#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "overlay/tracking/window_tracker.h"
#include "platform/window_query.h"
#include "shell/app.h"
#include "support/result.h"

// The host's own two windows as the surface loop prepares, places and hides them. The toolkit is touched
// on the main thread only: each operation is handed to it and waited for, at most
// `kMainThreadAnswerLimit`, so a stuck main thread becomes an error text rather than a stuck loop. Whether
// a window is really hidden is asked of the window system (the loop's own connection), not of the toolkit.
namespace quellix::overlay::host {

inline constexpr std::chrono::milliseconds kMainThreadAnswerLimit{2000};

inline constexpr std::string_view kPrepareFailedText = "Не удалось подготовить окно оверлея Windows.";
inline constexpr std::string_view kPlaceFailedText = "Не удалось расположить оверлей поверх окна Dota 2.";

// One of the two framework windows, by its label, with the extended style it now has.
struct OverlayWindow {
    std::string label;
    std::uint64_t ex_style = 0;
};

// Gives the window its overlay style (see `overlay_ex_style`) and puts it, still hidden, above other
// windows at the screen's origin.
Result<void> prepare_overlay_window(const shell::App& app, OverlayWindow& window, bool click_through);

// The content window over the whole client area, the controls window in its top-right corner, both
// shown without taking the focus and kept above.
Result<void> place_overlay_windows(const shell::App& app, const OverlayWindow& content, const OverlayWindow& controls,
                                   const DotaWindow& dota);

// Hides the window; true when the window system no longer shows it.
Result<bool> hide_native_window(const shell::App& app, const platform::WindowSystem& windows,
                                const OverlayWindow& window);

struct SurfaceHide {
    bool hidden = false;  // confirmed hidden
    bool failed = false;  // the hide was not carried out
    bool operator==(const SurfaceHide&) const = default;
};

// `hide_native_window` for the surface named `surface` ("content" or "controls"); a failure is written
// to standard error.
SurfaceHide hide_overlay_surface(const shell::App& app, const platform::WindowSystem& windows,
                                 const OverlayWindow& window, std::string_view surface);

struct SurfaceHides {
    SurfaceHide content;
    SurfaceHide controls;
};

// `hide_overlay_surface` for "content", then for "controls", with one visit to the main thread and one
// question to the window system for both: the loop hides both on every pass while the overlay is off.
// `known_hidden`: both were confirmed hidden and nothing of ours has shown them since. The window system
// is then asked first, and only a window that it shows is hidden through the main thread, so a host at
// rest does not wake its main thread on every pass.
SurfaceHides hide_overlay_surfaces(const shell::App& app, const platform::WindowSystem& windows,
                                   const OverlayWindow& content, const OverlayWindow& controls,
                                   bool known_hidden = false);

}  // namespace quellix::overlay::host
