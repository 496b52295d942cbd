#pragma once

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/app_config.h"
#include "shell/assets.h"

namespace quellix::generated {
extern const shell::AssetTable test_assets;
}

namespace quellix::gui_test {

// The product's policy, minus the directives these pages do not need.
inline std::vector<std::pair<std::string, std::string>> policy() {
    return {{"default-src", "'self'"},
            {"script-src", "'self'"},
            {"object-src", "'none'"},
            {"base-uri", "'none'"},
            {"frame-ancestors", "'none'"}};
}

// A small RGBA image whose pixels differ, so a mangled copy shows.
inline shell::Icon icon(int width, int height) {
    shell::Icon image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.rgba.push_back(static_cast<std::uint8_t>(x * 255 / width));
            image.rgba.push_back(static_cast<std::uint8_t>(y * 255 / height));
            image.rgba.push_back(0x80);
            image.rgba.push_back(0xff);
        }
    }
    return image;
}

// A plain decorated toplevel of the window table, shown at start.
inline shell::WindowConfig window(std::string label, std::string url, std::string title, int width, int height) {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    config.title = std::move(title);
    config.width = width;
    config.height = height;
    return config;
}

// Shaped like the product's overlay windows (a toplevel unless the caller makes it a popup): hidden at
// start, bare, of fixed size, never focused, above the others and out of the taskbar.
inline shell::WindowConfig overlay_shaped(std::string label, std::string url, std::string title, int width,
                                          int height) {
    shell::WindowConfig config = window(std::move(label), std::move(url), std::move(title), width, height);
    config.visible = false;
    config.decorations = false;
    config.resizable = false;
    config.maximizable = false;
    config.minimizable = false;
    config.closable = false;
    config.focus = false;
    config.focusable = false;
    config.transparent = true;
    config.always_on_top = true;
    config.skip_taskbar = true;
    config.devtools = false;
    return config;
}

inline shell::AppContext context(std::string identifier) {
    shell::AppContext context;
    context.package.product_name = "Quellix GUI test";
    context.package.version = "0.0.1";
    context.package.identifier = std::move(identifier);
    context.security.csp = policy();
    context.assets = &generated::test_assets;
    context.window_icon = icon(32, 32);
    context.user_data_dir = g_get_user_data_dir();
    context.user_cache_dir = g_get_user_cache_dir();
    return context;
}

// The storage test runs the app in child processes of the test binary, started with this first argument.
inline constexpr const char* kStorageChild = "--storage-child";
int storage_child(const std::string& identifier, const std::string& value, const std::string& out_file);

}  // namespace quellix::gui_test
