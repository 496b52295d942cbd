#include "app/mode.h"

#include <algorithm>

namespace quellix::app {

bool is_overlay_host_mode(const std::vector<std::string_view>& args) {
    return std::find(args.begin(), args.end(), kOverlayHostSwitch) != args.end();
}

void keep_main_window(std::vector<shell::WindowConfig>& windows) {
    std::erase_if(windows, [](const shell::WindowConfig& w) { return w.label != "main"; });
}

void keep_overlay_windows(std::vector<shell::WindowConfig>& windows) {
    std::erase_if(windows,
                  [](const shell::WindowConfig& w) { return w.label != "overlay" && w.label != "overlay-control"; });
}

}  // namespace quellix::app
