/*
 * Reads a tray icon and its menu over D-Bus and sends them input, as a desktop's tray host would.
 * A read opens the connection on first use, walks the object tree of the bus name to find the item
 * and the menu, then asks each for its contents. The result carries both object paths, and the
 * click and the secondary activation send their calls to them. Those two do not connect by
 * themselves, so a successful read must come first. Each method call waits up to five seconds for
 * its reply, and errors come back as text.
 */
#include "tray_probe.h"

#include <gio/gio.h>

namespace quellix::gui_test {

namespace {

// Frees the error after copying its message. The caller's pointer is passed by value and is not
// cleared, so it must not be used afterwards.
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Paths and the interfaces each carries, found by introspecting from "/".
void walk(GDBusConnection* connection, const std::string& name, const std::string& path,
          std::map<std::string, std::vector<std::string>>& found, int depth) {
    // Bounds the recursion, whatever tree the other side describes: "/" is depth 0, and objects
    // down to depth 16 are still asked.
    if (depth > 16) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(),
                                                  "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // An object that does not answer is left out and the walk goes on with its siblings; if the
    // item or the menu is missed this way, the read reports it.
    if (reply == nullptr) {
        g_clear_error(&error);
        return;
    }
    // The text is borrowed from the reply, so it is parsed before the reply is released.
    const char* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(reply);
    if (node == nullptr) return;
    for (GDBusInterfaceInfo** i = node->interfaces; i != nullptr && *i != nullptr; ++i) {
        found[path].push_back((*i)->name);
    }
    for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child) {
        // The root needs its own case: "/" and "a" give "/a", then "/a" and "b" give "/a/b".
        // Joined the same way, the first would be "//a", which is not a valid object path.
        std::string sub = path == "/" ? "/" + std::string((*child)->path) : path + "/" + (*child)->path;
        walk(connection, name, sub, found, depth + 1);
    }
    g_dbus_node_info_unref(node);
}

// Accepts a plain string or an object path. A missing key and a value of another type both give an
// empty string. The result is a copy, so it outlives the dictionary.
std::string string_property(GVariant* dict, const char* key) {
    const char* value = nullptr;
    if (g_variant_lookup(dict, key, "&s", &value)) return value;
    if (g_variant_lookup(dict, key, "&o", &value)) return value;
    return "";
}

}  // namespace

TrayProbe::~TrayProbe() {
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

Result<void> TrayProbe::connect() {
    if (connection_ != nullptr) return ok();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return err("no session bus: " + take_error(error));
    // A connection made from the address is private to this probe, unlike the shared one g_bus_get
    // returns, so the destructor can close it. The message bus flag makes it register with the bus
    // and get a name of its own.
    connection_ =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) return err("cannot connect to the session bus: " + take_error(error));
    return ok();
}

Result<ExportedTray> TrayProbe::read() {
    auto connected = connect();
    if (!connected) return std::move(connected).take_error();
    std::map<std::string, std::vector<std::string>> found;
    walk(connection_, bus_name_, "/", found, 0);
    ExportedTray tray;
    // The map is sorted by path, so if several objects carry the same interface the last path
    // wins.
    for (const auto& [path, interfaces] : found) {
        for (const auto& name : interfaces) {
            if (name == "org.kde.StatusNotifierItem") tray.item_path = path;
            if (name == "com.canonical.dbusmenu") tray.menu_path = path;
        }
    }
    if (tray.item_path.empty()) return err("no StatusNotifierItem is exported by " + bus_name_);
    if (tray.menu_path.empty()) return err("no dbusmenu is exported by " + bus_name_);

    GError* error = nullptr;
    GVariant* all = g_dbus_connection_call_sync(
        connection_, bus_name_.c_str(), tray.item_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (all == nullptr) return err("cannot read the item's properties: " + take_error(error));
    GVariant* dict = g_variant_get_child_value(all, 0);
    // Every key gets an entry, empty when the item does not have the property.
    for (const char* key : {"Id", "Title", "Status", "IconName", "IconThemePath", "Menu"}) {
        tray.properties[key] = string_property(dict, key);
    }
    g_variant_unref(dict);
    g_variant_unref(all);

    // Asks from the root item, id 0, to any depth (-1), with an empty list of names, which means
    // all properties. The reply is a revision and the root as id, properties and children.
    GVariant* layout_reply =
        g_dbus_connection_call_sync(connection_, bus_name_.c_str(), tray.menu_path.c_str(), "com.canonical.dbusmenu",
                                    "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                    G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (layout_reply == nullptr) return err("cannot read the menu layout: " + take_error(error));
    GVariant* root = g_variant_get_child_value(layout_reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    // Only the root's direct children are listed; entries of submenus are in the reply but are not
    // read.
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Children come wrapped in variants, and each step of unwrapping returns a new reference,
        // released at the end of the pass.
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* props = g_variant_get_child_value(child, 1);
        ExportedItem item;
        g_variant_get_child(child, 0, "i", &item.id);
        item.label = string_property(props, "label");
        // A dbusmenu leaves out properties that have their default value, so an absent one means
        // enabled. GLib writes a gboolean, which is an int, so the bool field cannot be passed to
        // it directly.
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
        tray.items.push_back(item);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout_reply);
    return tray;
}

// Takes an id from the items of an earlier read. Success means that the menu answered the call,
// not that the action behind the item has finished.
Result<void> TrayProbe::click(const ExportedTray& tray, int item_id) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, bus_name_.c_str(), tray.menu_path.c_str(), "com.canonical.dbusmenu",
                                    "Event", g_variant_new("(isvu)", item_id, "clicked", g_variant_new_int32(0), 0u),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) return err("the click was not taken: " + take_error(error));
    g_variant_unref(reply);
    return ok();
}

// Goes to the item's path, not the menu's; the two zeros are the screen position that the call
// requires.
Result<void> TrayProbe::secondary_activate(const ExportedTray& tray) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, bus_name_.c_str(), tray.item_path.c_str(), "org.kde.StatusNotifierItem", "SecondaryActivate",
        g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) return err("the secondary activation was not taken: " + take_error(error));
    g_variant_unref(reply);
    return ok();
}

}  // namespace quellix::gui_test
