#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/assets.h"

namespace quellix::shell {

// A toplevel is managed by the window manager. A popup is not: it never takes the focus, shows in no
// taskbar and sits exactly where it is placed (the overlay windows).
enum class WindowKind { toplevel, popup };

// One window of the build-time window table. Sizes are inner sizes in logical pixels.
struct WindowConfig {
    std::string label;
    std::string url;  // page path relative to the app origin, e.g. "index.html"
    std::string title;
    WindowKind kind = WindowKind::toplevel;
    int width = 800;
    int height = 600;
    bool create = true;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool drag_drop = true;
    std::optional<bool> devtools;  // none: the framework's default (off in release builds)
};

struct PackageInfo {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string authors;
    std::string description;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct UpdaterConfig {
    bool active = false;
    bool dialog = false;
    std::vector<std::string> endpoints;
    std::string pubkey;
};

// Pages of these windows may call these framework operations ("<module>:<operation>").
struct Grant {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> operations;
};

struct SecurityConfig {
    std::vector<std::pair<std::string, std::string>> csp;  // directive -> sources, in order
    bool freeze_prototype = true;
    // The game's image CDN ("https://host"): the last source of img-src, and the pages' image addresses.
    std::string image_cdn_origin;
};

// Everything the framework needs before the first window opens; read-only while the process runs.
struct AppContext {
    PackageInfo package;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::optional<Icon> window_icon;
    UpdaterConfig updater;
    std::vector<Grant> grants;
    const AssetTable* assets = nullptr;
    // The user's data and cache folders (absolute), under which the web views keep their website data per
    // application identifier. Empty: the web views keep nothing on disk.
    std::filesystem::path user_data_dir;
    std::filesystem::path user_cache_dir;
};

// The answer to a page's request for `path` ("/index.html") from the context's asset table: the file with the
// content type of its extension, and for a page the security policy with the script hashes added.
AssetResponse serve_asset(const AppContext& context, const std::string& path);

}  // namespace quellix::shell
