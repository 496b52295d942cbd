#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/events.h"
#include "support/result.h"

namespace quellix::shell::gtk {

// The tray icon as an Ayatana AppIndicator: a StatusNotifierItem whose menu is exported over D-Bus.
// Main thread only.
class Tray {
public:
    Tray();
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Replaces any earlier tray. `folder_name` names the private folder that holds the icon file.
    Result<void> build(const TraySpec& spec, const std::string& folder_name);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quellix::shell::gtk
