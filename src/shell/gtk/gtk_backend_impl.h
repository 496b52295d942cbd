#pragma once

// The GTK backend's own state, shared by its files: gtk_backend.cpp (attach, loop, post),
// gtk_window.cpp (windows and their operations) and gtk_web_view.cpp (pages, scheme, messages).
// Main thread only, unless a member says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/main_queue.h"

namespace quellix::shell {

namespace gtk {

struct Window {
    GtkBackend::Impl* impl = nullptr;
    std::string label;
    std::string title;
    bool popup = false;
    bool closable = true;
    bool focusable = true;
    bool focus_on_map = true;
    bool resizable = true;
    bool kept_above = false;  // asked to stay above other windows
    GdkWMFunction functions = GDK_FUNC_ALL;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // our own reference
    std::string url;                              // the page the window was made with
    // The native text shown in place of a page that cannot run; the page's view is then out of the window,
    // kept alive by our own reference so that calls on it stay harmless.
    GtkWidget* notice = nullptr;
    int x = INT_MIN;
    int y = INT_MIN;
    int width = -1;
    int height = -1;
    // What the page draws (none: everything), and the bounding shape last given to the window system
    // (none: no shape).
    std::optional<std::vector<WindowOp::DrawnArea::Rect>> drawn_area;
    std::optional<std::vector<WindowOp::DrawnArea::Rect>> shape;
    // Part of the drawn area waits for a paint of the window that has drawn it.
    bool shape_waits_for_paint = false;
    // Where the primary button was last pressed on the page, on the screen.
    int press_x = 0;
    int press_y = 0;
    // Our own move, where the window manager offers none to ask for: the window follows the pointer's
    // delta from the press, in the window's own position on the screen (its client area's corner).
    struct Move {
        bool following = false;  // the button is held
        int pointer_x = 0;       // at the press
        int pointer_y = 0;
        int origin_x = 0;  // the window's position then
        int origin_y = 0;
        int frame_x = 0;  // and the one the window system moves it by
        int frame_y = 0;
        int target_x = 0;  // where the pointer wants the window now
        int target_y = 0;
        int at_x = 0;  // and where it was last seen
        int at_y = 0;
        bool asked = false;  // a move is asked and its configure has not come yet
        int asked_x = 0;     // where that move aims the window
        int asked_y = 0;
        int corrections = 0;  // asked again for the same target
    } move;
    // What the window manager adds to a position it is asked for (its frame's border, counted twice or not
    // at all), learnt from its answers and kept for later moves.
    int move_error_x = 0;
    int move_error_y = 0;
    // The position last asked of GTK for our own move.
    int move_request_x = INT_MIN;
    int move_request_y = INT_MIN;

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        if (content != nullptr) g_object_unref(content);
        if (notice != nullptr && view != nullptr) g_object_unref(view);
    }
};

}  // namespace gtk

struct GtkBackend::Impl {
    using Window = gtk::Window;

    std::shared_ptr<gtk::MainQueue> queue = std::make_shared<gtk::MainQueue>();
    BackendHost* host = nullptr;
    bool initialised = false;
    std::string init_error = "the backend is not attached";
    std::string identifier;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::vector<std::unique_ptr<Window>> closed;
    // The view whose web process later views share.
    WebKitWebView* process_peer = nullptr;
    std::unique_ptr<gtk::Tray> tray;
    // The screen whose compositing the drawn areas follow, once a window has one.
    GdkScreen* compositing_screen = nullptr;
    gulong compositing_handler = 0;

    // Any thread.
    std::mutex native_mutex;
    std::map<std::string, unsigned long, std::less<>> native_ids;

    std::mutex quit_mutex;
    bool quit_requested = false;
    int exit_code = 0;
    bool in_loop = false;

    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() || it->second->window == nullptr ? nullptr : it->second.get();
    }

    // gtk_web_view.cpp
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    // The web context every view shares: website data per identifier, the app scheme, no downloads.
    void open_web_context(const AppContext& context);
    WebKitWebView* new_view(WebKitUserContentManager* content, WebKitSettings* settings);
    // Gives `w` its web view inside `w.window`, with the bridge and the page's signals; loads nothing yet.
    void add_web_view(Window& w, const WindowConfig& config);
    void load_page(Window& w, const std::string& url);
    // Puts `text` in the window in place of its page, for good.
    void show_notice(Window& w, const std::string& text);

    // gtk_window.cpp
    void forget(Window* w);
    // Gives every window with a drawn area the shape that the screen's compositing now calls for.
    void follow_compositing();
};

}  // namespace quellix::shell
