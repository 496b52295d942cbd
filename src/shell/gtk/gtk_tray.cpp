#include "shell/gtk/gtk_tray.h"

#include <errno.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

namespace quellix::shell::gtk {

namespace {

using MenuCallback = std::function<void(const MenuEvent&)>;

struct ItemData {
    std::shared_ptr<MenuCallback> callback;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    // Copied first: the callback may rebuild the tray, which destroys this item.
    auto* item = static_cast<ItemData*>(data);
    std::shared_ptr<MenuCallback> callback = item->callback;
    MenuEvent event{item->id};
    if (callback && *callback) (*callback)(event);
}

std::string safe_name(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    return name.empty() ? "quellix" : name;
}

// A folder only we can read. Under $XDG_RUNTIME_DIR (already private to the user, cleared at logout) a
// fixed name is reused across runs; under /tmp the name must be unpredictable.
Result<std::string> private_folder(const std::string& name) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && g_path_is_absolute(runtime)) {
        std::string dir = std::string(runtime) + "/" + name + "-tray";
        if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat st {};
            if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                ::chmod(dir.c_str(), 0700) == 0) {
                return dir;
            }
        }
    }
    std::string templ = "/tmp/" + name + "-tray-XXXXXX";
    if (g_mkdtemp_full(templ.data(), 0700) == nullptr) {
        return err("cannot create a folder for the tray icon: " + std::string(g_strerror(errno)));
    }
    return templ;
}

// Icon files that an earlier run left when it was killed: finished ones, and the temporary files of a write
// it was killed in ("<id>-<n>.png.XXXXXX"). One main copy runs per runtime folder, so none is in use.
void remove_earlier_icons(const std::string& folder, const std::string& id) {
    GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
    if (dir == nullptr) return;
    const std::string prefix = id + "-";
    while (const gchar* name = g_dir_read_name(dir)) {
        std::string_view entry(name);
        if (entry.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = entry.substr(prefix.size());
        std::size_t digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string_view::npos) continue;
        std::string_view suffix = rest.substr(digits);
        if (suffix != ".png" && suffix.substr(0, 5) != ".png.") continue;
        std::string path = folder + "/" + std::string(entry);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) g_unlink(path.c_str());
    }
    g_dir_close(dir);
}

Result<void> write_png(const Icon& icon, const std::string& path) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
        return err("the tray icon is not a " + std::to_string(icon.width) + "x" + std::to_string(icon.height) +
                   " RGBA image");
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gchar* png = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return err("cannot encode the tray icon: " + text);
    }
    // The StatusNotifier host reads the file whenever it likes: replace it whole, never rewrite in place.
    gboolean written = g_file_set_contents_full(path.c_str(), png, static_cast<gssize>(size),
                                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error);
    g_free(png);
    if (!written) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return err("cannot write the tray icon: " + text);
    }
    return ok();
}

}  // namespace

struct Tray::State {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string folder;
    std::string icon_file;
    unsigned generation = 0;

    void drop_indicator() {
        if (indicator != nullptr) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
            indicator = nullptr;
        }
        if (menu != nullptr) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
            menu = nullptr;
        }
    }
    void drop_icon() {
        if (!icon_file.empty()) g_unlink(icon_file.c_str());
        icon_file.clear();
    }
};

Tray::Tray() : state_(std::make_unique<State>()) {}

Tray::~Tray() {
    state_->drop_indicator();
    state_->drop_icon();
    if (!state_->folder.empty()) g_rmdir(state_->folder.c_str());
}

Result<void> Tray::build(const TraySpec& spec, const std::string& folder_name) {
    if (spec.id.empty()) return err("the tray needs an id");
    State& s = *state_;

    std::string icon_name = "application-x-executable";
    std::string icon_file;
    if (spec.icon) {
        if (s.folder.empty()) {
            auto folder = private_folder(safe_name(folder_name));
            if (!folder) return std::move(folder).take_error();
            s.folder = folder.value();
            remove_earlier_icons(s.folder, safe_name(spec.id));
        }
        // A new name per build: hosts cache icons by name.
        icon_name = safe_name(spec.id) + "-" + std::to_string(++s.generation);
        icon_file = s.folder + "/" + icon_name + ".png";
        auto written = write_png(*spec.icon, icon_file);
        if (!written) return written;
    }

    s.drop_indicator();
    s.drop_icon();
    s.icon_file = icon_file;

    auto callback = std::make_shared<MenuCallback>(spec.on_menu_event);
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    GtkWidget* first = nullptr;
    for (const auto& entry : spec.menu) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        g_signal_connect_data(
            item, "activate", G_CALLBACK(on_item_activate), new ItemData{callback, entry.id},
            [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        if (first == nullptr) first = item;
    }
    gtk_widget_show_all(menu);

    if (spec.icon) {
        // Without a StatusNotifier host AppIndicator falls back to a GtkStatusIcon and scans the icon
        // theme's search path for this folder, reading past the end of the list when it is absent.
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        gchar** paths = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &paths, &count);
        bool listed = false;
        for (gint i = 0; i < count; ++i) listed = listed || s.folder == paths[i];
        g_strfreev(paths);
        if (!listed) gtk_icon_theme_append_search_path(theme, s.folder.c_str());
    }
    AppIndicator* indicator =
        spec.icon ? app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, s.folder.c_str())
                  : app_indicator_new(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // AppIndicator has no tooltip; the title is what hosts show on hover.
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_icon_full(indicator, icon_name.c_str(), spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // No click events reach us through a StatusNotifier host; a middle click activates the first item.
    if (first != nullptr) app_indicator_set_secondary_activate_target(indicator, first);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

    s.indicator = indicator;
    s.menu = menu;
    return ok();
}

}  // namespace quellix::shell::gtk
