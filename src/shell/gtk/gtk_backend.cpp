#include "shell/gtk/gtk_backend.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "shell/bridge.h"
#include "shell/gtk/app_uri.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/main_queue.h"

namespace quellix::shell {

using gtk::MainQueue;

namespace {

struct Window {
    GtkBackend::Impl* impl = nullptr;
    std::string label;
    bool closable = true;
    bool focusable = true;
    GdkWMFunction functions = GDK_FUNC_ALL;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // our own reference
    int x = INT_MIN;
    int y = INT_MIN;
    int width = -1;
    int height = -1;

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        if (content != nullptr) g_object_unref(content);
    }
};

// The reply of one page message, held until the core answers it, which may be long after the signal
// handler has returned (async commands).
class PendingReply {
public:
    PendingReply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
        : queue_(std::move(queue)),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Main thread.
    void answer(const std::string& envelope) {
        if (reply_ == nullptr) return;
        JSCValue* value = jsc_value_new_from_json(context_, envelope.c_str());
        if (value == nullptr) {
            value = jsc_value_new_from_json(context_, R"({"ok":false,"error":"the reply could not be read"})");
        }
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        release(reply_, context_);
        reply_ = nullptr;
        context_ = nullptr;
    }

    // Any thread: a reply dropped unanswered off the main thread is released there.
    ~PendingReply() {
        if (reply_ == nullptr) return;
        if (queue_->on_main_thread()) {
            release(reply_, context_);
        } else {
            // If the loop has ended the references stay with the ending process.
            queue_->post([reply = reply_, context = context_] { release(reply, context); });
        }
    }

private:
    static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    std::shared_ptr<MainQueue> queue_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Every text asset is UTF-8; saying so keeps an HTML page without a charset declaration readable.
std::string content_type(const std::string& mime) {
    bool text = mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml";
    if (text && mime.find(';') == std::string::npos) return mime + "; charset=utf-8";
    return mime;
}

void finish_request(WebKitURISchemeRequest* request, const AssetResponse& response) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status),
                                          soup_status_get_phrase(static_cast<guint>(response.status)));
    std::string type = content_type(response.mime);
    webkit_uri_scheme_response_set_content_type(reply, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Nothing is ever saved to disk on a page's behalf.
    webkit_download_cancel(download);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Also covers redirects, dropped files and frames: only the app origin is ever loaded.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && is_app_uri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    std::fprintf(stderr, "the web process of window %s ended (%s)\n", w->label.c_str(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                      : "terminated");
}

}  // namespace

struct GtkBackend::Impl {
    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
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

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    WebKitWebView* new_view(WebKitUserContentManager* content, WebKitSettings* settings);
    void forget(Window* w);
};

void GtkBackend::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = uri != nullptr ? app_path(uri) : std::nullopt;
    AssetResponse response;
    if (path && impl->host != nullptr) {
        response = impl->host->serve(*path);
    } else {
        response.status = 404;
        response.mime = "text/plain";
        response.body = "not found";
    }
    finish_request(request, response);
}

// Later views share the first one's web process, yet each keeps its own content manager, which is
// what tells the windows' messages apart. Should WebKit ever hand the peer's manager to a related
// view, the view gets a process of its own instead.
WebKitWebView* GtkBackend::Impl::new_view(WebKitUserContentManager* content, WebKitSettings* settings) {
    if (process_peer != nullptr) {
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", process_peer,
                                                  "user-content-manager", content, "settings", settings, nullptr));
        if (webkit_web_view_get_user_content_manager(view) == content) return view;
        std::fprintf(stderr, "a related web view lost its own content manager; using a separate web process\n");
        g_object_ref_sink(view);
        g_object_unref(view);
    }
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, nullptr));
}

void GtkBackend::Impl::forget(Window* w) {
    g_signal_handlers_disconnect_by_data(w->content, w);
    if (w->view != nullptr) g_signal_handlers_disconnect_by_data(w->view, w);
    if (w->view == process_peer) {
        process_peer = nullptr;
        for (auto& [label, other] : windows) {
            if (other.get() != w && other->view != nullptr) {
                process_peer = other->view;
                break;
            }
        }
    }
    {
        std::lock_guard lock(native_mutex);
        native_ids.erase(w->label);
    }
    w->view = nullptr;
    w->window = nullptr;
    // Kept until the backend goes: a signal emission in progress may still hold the pointer.
    auto it = windows.find(w->label);
    if (it != windows.end() && it->second.get() == w) {
        closed.push_back(std::move(it->second));
        windows.erase(it);
    }
}

namespace {

void emit_window_event(Window* w, WindowEvent& event) {
    if (w->impl->host == nullptr) return;
    std::string label = w->label;  // the hook may close the window
    w->impl->host->handle_window_event(label, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event(WindowEvent::Kind::close_requested);
    emit_window_event(w, event);
    return event.close_prevented() || !w->closable;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowEvent event(WindowEvent::Kind::focused);
    emit_window_event(static_cast<Window*>(data), event);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowEvent event(WindowEvent::Kind::unfocused);
    emit_window_event(static_cast<Window*>(data), event);
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    auto* w = static_cast<Window*>(data);
    bool moved = configure->x != w->x || configure->y != w->y;
    bool resized = configure->width != w->width || configure->height != w->height;
    w->x = configure->x;
    w->y = configure->y;
    w->width = configure->width;
    w->height = configure->height;
    if (moved) {
        WindowEvent event(WindowEvent::Kind::moved);
        emit_window_event(w, event);
    }
    if (resized && w->window != nullptr) {
        WindowEvent event(WindowEvent::Kind::resized);
        emit_window_event(w, event);
    }
    return FALSE;
}

void on_realize(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GdkWindow* native = gtk_widget_get_window(widget);
    if (native == nullptr) return;
    gdk_window_set_functions(native, w->functions);
    if (GDK_IS_X11_WINDOW(native)) {
        std::lock_guard lock(w->impl->native_mutex);
        w->impl->native_ids[w->label] = gdk_x11_window_get_xid(native);
    }
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkBackend::Impl* impl = w->impl;
    std::string label = w->label;
    impl->forget(w);
    if (impl->host != nullptr) {
        WindowEvent event(WindowEvent::Kind::destroyed);
        impl->host->handle_window_event(label, event);
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
    if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED) return;
    auto* w = static_cast<Window*>(data);
    if (w->impl->host == nullptr) return;
    const char* uri = webkit_web_view_get_uri(view);
    PageLoad load{load_event == WEBKIT_LOAD_STARTED ? PageLoad::Kind::started : PageLoad::Kind::finished,
                  uri != nullptr ? uri : ""};
    std::string label = w->label;
    w->impl->host->handle_page_load(label, load);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkBackend::Impl* impl = w->impl;
    if (impl->host == nullptr || w->view == nullptr) return FALSE;  // WebKit answers undefined
    gchar* json = jsc_value_to_json(value, 0);
    std::string message = json != nullptr ? json : "null";
    g_free(json);
    const char* uri = webkit_web_view_get_uri(w->view);
    auto pending = std::make_shared<PendingReply>(impl->queue, reply, jsc_value_get_context(value));
    std::string label = w->label;
    impl->host->handle_message(label, uri != nullptr ? uri : "", message,
                               [pending](const std::string& envelope) { pending->answer(envelope); });
    return TRUE;
}

GdkWMFunction window_functions(const WindowConfig& config) {
    int functions = GDK_FUNC_MOVE;
    if (config.resizable) functions |= GDK_FUNC_RESIZE;
    if (config.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (config.closable) functions |= GDK_FUNC_CLOSE;
    return static_cast<GdkWMFunction>(functions);
}

}  // namespace

GtkBackend::GtkBackend() : impl_(std::make_unique<Impl>()) {}

GtkBackend::~GtkBackend() {
    Impl& s = *impl_;
    s.queue->end();
    s.host = nullptr;
    if (!s.initialised || !s.queue->on_main_thread()) return;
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
    // Window placement, ids and input shapes are X11 facts (XWayland on a Wayland session).
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        s.init_error = "cannot open the X11 display";
        return;
    }

    // Persistent and per application identifier, so the main mode and the overlay host keep apart.
    // The folders come chosen: never under the current folder, whatever the environment holds.
    WebKitWebsiteDataManager* manager = nullptr;
    if (context.user_data_dir.empty() || context.user_cache_dir.empty()) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        std::string data_dir = (context.user_data_dir / s.identifier / "webkit").string();
        std::string cache_dir = (context.user_cache_dir / s.identifier / "webkit").string();
        manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                  cache_dir.c_str(), nullptr);
    }
    s.web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The pages come from memory: no page cache or back-forward cache is worth its memory.
    webkit_web_context_set_cache_model(s.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    std::string scheme(kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(s.web_context, scheme.c_str(), &Impl::on_scheme_request, &s, nullptr);
    g_signal_connect(s.web_context, "download-started", G_CALLBACK(on_download_started), nullptr);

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

Result<void> GtkBackend::create_window(const WindowConfig& config) {
    Impl& s = *impl_;
    if (!s.initialised) return err(s.init_error);
    if (s.windows.count(config.label) != 0) return err("a window labelled " + config.label + " already exists");

    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->impl = &s;
    w->label = config.label;
    w->closable = config.closable;
    w->focusable = config.focusable;
    w->functions = window_functions(config);

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    w->window = widget;
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_deletable(window, config.closable);
    if (!config.focusable) gtk_window_set_accept_focus(window, FALSE);
    if (!config.focusable || !config.focus) gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
    if (config.resizable) gtk_window_set_default_size(window, config.width, config.height);
    if (config.transparent) {
        // Without a compositor the alpha shows as black; the page still draws over it.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
            gtk_widget_set_visual(widget, rgba);
        }
        gtk_widget_set_app_paintable(widget, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    w->content = content;
    std::string bridge(bridge_script());
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                     w);

    bool devtools = config.devtools.value_or(false);
    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-developer-extras", devtools, "enable-write-console-messages-to-stdout", devtools,
                 "javascript-can-open-windows-automatically", FALSE, nullptr);
    WebKitWebView* view = s.new_view(content, settings);
    g_object_unref(settings);
    w->view = view;
    if (s.process_peer == nullptr) s.process_peer = view;
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), config.width, config.height);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), w);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect_after(widget, "realize", G_CALLBACK(on_realize), w);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), w);
    s.windows.emplace(config.label, std::move(owned));

    gtk_widget_show(GTK_WIDGET(view));
    if (config.visible) {
        gtk_widget_show(widget);
        if (config.focus && config.focusable) gtk_window_present(window);
    } else {
        // Realized even while hidden, so its native id is known and a close request reaches it.
        gtk_widget_realize(widget);
    }
    webkit_web_view_load_uri(view, app_uri(config.url).c_str());
    return ok();
}

Result<void> GtkBackend::window_op(const std::string& label, WindowOp op) {
    Window* w = impl_->find(label);
    if (w == nullptr) return err("window not found: " + label);
    GtkWindow* window = GTK_WINDOW(w->window);
    switch (op) {
        case WindowOp::show:
            gtk_widget_show(w->window);
            if (w->focusable) gtk_window_present(window);
            break;
        case WindowOp::hide: gtk_widget_hide(w->window); break;
        case WindowOp::minimize: gtk_window_iconify(window); break;
        case WindowOp::unminimize: gtk_window_deiconify(window); break;
        case WindowOp::set_focus: gtk_window_present(window); break;
        case WindowOp::start_dragging: {
            if (!gtk_widget_get_visible(w->window)) return err("window " + label + " is not shown");
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
            GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
            if (pointer == nullptr) return err("there is no pointer to drag window " + label + " with");
            gint x = 0;
            gint y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
            break;
        }
        // The same request the window manager's close button makes, so the close hook decides.
        case WindowOp::close: gtk_window_close(window); break;
    }
    return ok();
}

Result<void> GtkBackend::evaluate_script(const std::string& label, const std::string& script) {
    Window* w = impl_->find(label);
    if (w == nullptr) return err("window not found: " + label);
    // Scripts to one view reach its web process over one channel, so they run in call order.
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return ok();
}

Result<void> GtkBackend::build_tray(const TraySpec& spec) {
    Impl& s = *impl_;
    if (!s.initialised) return err(s.init_error);
    if (!s.tray) s.tray = std::make_unique<gtk::Tray>();
    return s.tray->build(spec, s.identifier);
}

Result<unsigned long> GtkBackend::native_window(const std::string& label) {
    std::lock_guard lock(impl_->native_mutex);
    auto it = impl_->native_ids.find(label);
    if (it == impl_->native_ids.end()) return err("window not found: " + label);
    return it->second;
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

}  // namespace quellix::shell
