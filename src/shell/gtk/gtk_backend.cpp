// The backend's life: attaching to GTK, the tray, and the event loop with its queue. Windows live in
// gtk_window.cpp, pages in gtk_web_view.cpp.

#include "shell/gtk/gtk_backend.h"

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>

#include "shell/gtk/allocator_scavenger.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "support/env.h"

namespace quellix::shell {
namespace {

// A unix-fd source on the default context, the one `gtk_main` runs; GLib makes attaching and destroying it
// safe from any thread.
class FdSourceWatch final : public DescriptorWatch {
public:
    explicit FdSourceWatch(GSource* source) : source_(source) {}
    FdSourceWatch(const FdSourceWatch&) = delete;
    FdSourceWatch& operator=(const FdSourceWatch&) = delete;
    ~FdSourceWatch() override {
        // Also for a source its callback has ended already: ours holds a reference.
        g_source_destroy(source_);
        g_source_unref(source_);
    }

private:
    GSource* source_;
};

gboolean on_fd_ready(gint, GIOCondition condition, gpointer data) {
    const bool failed = (condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0;
    return (*static_cast<DescriptorReady*>(data))(failed) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

GtkBackend::GtkBackend() : impl_(std::make_unique<Impl>()) {}

GtkBackend::~GtkBackend() {
    Impl& s = *impl_;
    s.queue->end();
    s.host = nullptr;
    if (!s.initialised || !s.queue->on_main_thread()) return;
    if (s.compositing_handler != 0) g_signal_handler_disconnect(s.compositing_screen, s.compositing_handler);
    s.tray.reset();
    std::vector<GtkWidget*> open;
    for (auto& [label, w] : s.windows) {
        if (w->window != nullptr) open.push_back(w->window);
    }
    for (GtkWidget* widget : open) gtk_widget_destroy(widget);
    s.windows.clear();
    s.closed.clear();
    if (s.web_context != nullptr) g_object_unref(s.web_context);
}

void GtkBackend::attach(BackendHost& host, const AppContext& context) {
    Impl& s = *impl_;
    s.queue->bind_to_current_thread();
    s.host = &host;
    s.identifier = context.package.identifier.empty() ? "quellix" : context.package.identifier;

    // Before GTK starts, so the X11 class and the folders below carry the identifier. No GtkApplication:
    // its D-Bus uniqueness would fight the application's own single-instance rule.
    g_set_prgname(s.identifier.c_str());
    // GLib takes one application name per process; a second backend (tests) keeps the first.
    static bool named = false;
    if (!named && !context.package.product_name.empty()) {
        g_set_application_name(context.package.product_name.c_str());
        named = true;
    }
    // WebKit's own monitor wakes every 5 s to read /proc/meminfo a byte at a time; the application watches
    // the kernel's pressure reports instead and calls `release_memory`. Read by WebKit when it starts.
    set_own_variable("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
    gtk::slow_down_allocator_scavenger();
    // Composited pages (the transparent ones) paint their layers with the CPU, not through GL: without a
    // GPU, software-rasterised GL takes seconds for such a page's first frame after it is shown. Read by the
    // web processes, which WebKit starts with this process's environment.
    set_own_variable("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    // WebKit opens a GL display for this process when the web context is made. Only composited views use it
    // (see `add_web_view`), and only transparent windows have those; without a GPU the display alone costs
    // about 13 MiB of this process's memory (Mesa and llvmpipe's LLVM). With no EGL vendor to find, glvnd
    // fails that display once and for good. Set before GTK starts its threads; the web processes start
    // later, with the environment as it was: they cannot paint without a display.
    bool composites = std::any_of(context.windows.begin(), context.windows.end(),
                                  [](const WindowConfig& window) { return window.transparent; });
    {
        ScopedOwnVariable no_gl("__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent", !composites);
        // Window placement, ids and input shapes are X11 facts (XWayland on a Wayland session).
        gdk_set_allowed_backends("x11");
        if (!gtk_init_check(nullptr, nullptr)) {
            s.init_error = "cannot open the X11 display";
            return;
        }
        s.open_web_context(context);
    }

    if (const auto& icon = context.window_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    s.initialised = true;
}

Result<void> GtkBackend::build_tray(const TraySpec& spec) {
    Impl& s = *impl_;
    if (!s.initialised) return err(s.init_error);
    if (!s.tray) s.tray = std::make_unique<gtk::Tray>();
    return s.tray->build(spec, s.identifier);
}

int GtkBackend::run_loop() {
    Impl& s = *impl_;
    bool quit_first = false;
    {
        std::lock_guard lock(s.quit_mutex);
        quit_first = s.quit_requested;
    }
    if (!quit_first) {
        if (!s.initialised) {
            std::fprintf(stderr, "cannot run the event loop: %s\n", s.init_error.c_str());
            s.queue->end();
            return 1;
        }
        s.in_loop = true;
        gtk_main();
        s.in_loop = false;
    }
    s.queue->end();
    std::lock_guard lock(s.quit_mutex);
    return s.exit_code;
}

void GtkBackend::quit(int code) {
    Impl& s = *impl_;
    {
        // The first request decides the code; a later one only repeats the quit.
        std::lock_guard lock(s.quit_mutex);
        if (!s.quit_requested) {
            s.quit_requested = true;
            s.exit_code = code;
        }
    }
    Impl* impl = impl_.get();
    s.queue->post([impl] {
        if (impl->in_loop && gtk_main_level() > 0) gtk_main_quit();
    });
}

bool GtkBackend::post(std::function<void()> task) { return impl_->queue->post(std::move(task)); }

bool GtkBackend::on_main_thread() const { return impl_->queue->on_main_thread(); }

Result<std::unique_ptr<DescriptorWatch>> GtkBackend::watch_descriptor(int fd, DescriptorCondition condition,
                                                                      DescriptorReady on_ready) {
    if (fd < 0) return err("no descriptor to watch");
    auto wanted = static_cast<GIOCondition>((condition == DescriptorCondition::urgent ? G_IO_PRI : G_IO_IN) | G_IO_ERR |
                                            G_IO_HUP);
    GSource* source = g_unix_fd_source_new(fd, wanted);
    // The callback is freed with the source, after a dispatch that is under way when the watch goes.
    g_source_set_callback(source, G_SOURCE_FUNC(on_fd_ready), new DescriptorReady(std::move(on_ready)),
                          [](gpointer data) { delete static_cast<DescriptorReady*>(data); });
    g_source_attach(source, nullptr);
    return std::unique_ptr<DescriptorWatch>(std::make_unique<FdSourceWatch>(source));
}

void GtkBackend::release_memory() {
    Impl& s = *impl_;
    if (!s.initialised || s.web_context == nullptr) return;
    // The web processes drop their memory caches; the pages themselves are served from memory anyway.
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(s.web_context);
    webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
}

}  // namespace quellix::shell
