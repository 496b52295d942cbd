#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace quellix::gui_test {

struct ExportedItem {
    int id = 0;
    std::string label;
    bool enabled = true;
};

struct ExportedTray {
    std::string item_path;                          // org.kde.StatusNotifierItem
    std::string menu_path;                          // com.canonical.dbusmenu
    std::map<std::string, std::string> properties;  // the item's string properties
    std::vector<ExportedItem> items;
};

// Looks at the tray that `bus_name` exports, the way a StatusNotifier host would: over its own
// session-bus connection. Blocking; call it off the main thread while the loop runs.
class TrayProbe {
public:
    explicit TrayProbe(std::string bus_name) : bus_name_(std::move(bus_name)) {}
    ~TrayProbe();

    Result<ExportedTray> read();
    Result<void> click(const ExportedTray& tray, int item_id);
    Result<void> secondary_activate(const ExportedTray& tray);

private:
    Result<void> connect();
    GDBusConnection* connection_ = nullptr;
    std::string bus_name_;
};

}  // namespace quellix::gui_test
