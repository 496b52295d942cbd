// The web side of a window: pages served from the app scheme, the navigation policy, and the bridge's
// messages with their replies.

#include <libsoup/soup.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "shell/bridge.h"
#include "shell/gtk/allocator_scavenger.h"
#include "shell/gtk/app_uri.h"
#include "shell/gtk/gtk_backend_impl.h"

namespace quellix::shell {

using gtk::MainQueue;
using gtk::Window;

namespace {

// The reply of one page message, held until the core answers it, which may be long after the signal
// handler has returned (async commands). The envelope goes as its JSON text in the reply's error message,
// which the bridge script parses: that is the one reply WebKit makes from a plain text. A value needs a
// JavaScript context: WebKit's shared one is dropped after about 10 s without messages (a reply held
// longer, as an entry into game mode is, destroyed it while WebKit's newer one was in use), a string made
// in a context of our own ended the process within minutes of a live match (a double free in WebKit's
// allocator), and an object reaches the page through WebKit's copy of it, which keeps no key order.
class PendingReply {
public:
    PendingReply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply)
        : queue_(std::move(queue)), reply_(webkit_script_message_reply_ref(reply)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Main thread.
    void answer(const std::string& envelope) {
        if (reply_ == nullptr) return;
        webkit_script_message_reply_return_error_message(reply_, envelope.c_str());
        webkit_script_message_reply_unref(reply_);
        reply_ = nullptr;
    }

    // Any thread: a reply dropped unanswered off the main thread is released there.
    ~PendingReply() {
        if (reply_ == nullptr) return;
        if (queue_->on_main_thread()) {
            webkit_script_message_reply_unref(reply_);
        } else {
            // If the loop has ended the reference stays with the ending process.
            queue_->post([reply = reply_] { webkit_script_message_reply_unref(reply); });
        }
    }

private:
    std::shared_ptr<MainQueue> queue_;
    WebKitScriptMessageReply* reply_;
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
    // Only `WindowOp::NewWebProcess` ends a process through the API: its pages load afresh, in a new one.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        if (w->notice == nullptr) w->impl->load_page(*w, w->url);
        return;
    }
    WebProcessEnd end{reason == WEBKIT_WEB_PROCESS_CRASHED                 ? WebProcessEnd::Reason::crashed
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? WebProcessEnd::Reason::memory_limit
                                                                           : WebProcessEnd::Reason::terminated};
    std::string label = w->label;
    std::fprintf(stderr, "the web process of window %s ended (%s)\n", label.c_str(),
                 std::string(to_string(end.reason)).c_str());
    if (w->impl->host != nullptr) w->impl->host->handle_web_process_end(label, end);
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
    auto pending = std::make_shared<PendingReply>(impl->queue, reply);
    std::string label = w->label;
    impl->host->handle_message(label, uri != nullptr ? uri : "", message,
                               [pending](const std::string& envelope) { pending->answer(envelope); });
    return TRUE;
}

}  // namespace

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
    // The overlay plays its cue tones without ever getting a user gesture: audio may start by itself.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    WebKitWebView* view = nullptr;
    if (process_peer != nullptr) {
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", process_peer, "user-content-manager",
                                            content, "settings", settings, "website-policies", policies, nullptr));
        if (webkit_web_view_get_user_content_manager(view) != content) {
            std::fprintf(stderr, "a related web view lost its own content manager; using a separate web process\n");
            g_object_ref_sink(view);
            g_object_unref(view);
            view = nullptr;
        }
    }
    if (view == nullptr) {
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", settings, "website-policies", policies, nullptr));
    }
    g_object_unref(policies);
    return view;
}

namespace {

// WebKit makes its files readable by all (0644 in 0755 folders): the folder we hand it, and the one of the
// identifier above it, are made owner-only, new or old, so no other account reads the pages' storage.
void make_web_folder_private(const std::filesystem::path& base, const std::string& identifier) {
    const std::filesystem::path own = base / identifier;
    for (const auto& dir : {own, own / "webkit"}) {
        if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return;
        // Not through a link: only a folder of this user's is changed.
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0700) {
            (void)::fchmod(fd, 0700);
        }
        ::close(fd);
    }
}

}  // namespace

void GtkBackend::Impl::open_web_context(const AppContext& context) {
    // Persistent and per application identifier, so the main mode and the overlay host keep apart.
    // The folders come chosen: never under the current folder, whatever the environment holds.
    WebKitWebsiteDataManager* manager = nullptr;
    if (context.user_data_dir.empty() || context.user_cache_dir.empty()) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        make_web_folder_private(context.user_data_dir, identifier);
        make_web_folder_private(context.user_cache_dir, identifier);
        std::string data_dir = (context.user_data_dir / identifier / "webkit").string();
        std::string cache_dir = (context.user_cache_dir / identifier / "webkit").string();
        manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                  cache_dir.c_str(), nullptr);
    }
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Our extension beside the executable, where there is one, before any web process starts.
    std::error_code missing;
    const auto extensions =
        std::filesystem::read_symlink("/proc/self/exe", missing).parent_path() / gtk::kWebExtensionsFolder;
    if (!missing && std::filesystem::is_directory(extensions, missing)) {
        webkit_web_context_set_web_extensions_directory(web_context, extensions.c_str());
    }
    // The pages come from memory: no page cache or back-forward cache is worth its memory.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    std::string scheme(kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
    g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void GtkBackend::Impl::add_web_view(Window& w, const WindowConfig& config) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    w.content = content;
    std::string bridge(bridge_script());
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                     &w);

    bool devtools = config.devtools.value_or(false);
    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-developer-extras", devtools, "enable-write-console-messages-to-stdout", devtools,
                 "javascript-can-open-windows-automatically", FALSE, nullptr);
    // An opaque page is never composited: its view's tree holds about a third less memory on a desktop with
    // a compositor. A transparent one is: without compositing WebKit blends each repaint over the pixels it
    // drew before, so whatever grows more transparent (the overlay's stack faded under the pointer, a moving
    // marker) keeps its old picture. Its layers are painted by the CPU all the same (see `attach`).
    webkit_settings_set_hardware_acceleration_policy(settings, config.transparent
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitWebView* view = new_view(content, settings);
    g_object_unref(settings);
    w.view = view;
    if (process_peer == nullptr) process_peer = view;
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    if (!w.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), config.width, config.height);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
}

void GtkBackend::Impl::load_page(Window& w, const std::string& url) {
    w.url = url;
    webkit_web_view_load_uri(w.view, app_uri(url).c_str());
}

void GtkBackend::Impl::show_notice(Window& w, const std::string& text) {
    if (w.notice == nullptr) {
        GtkWidget* view = GTK_WIDGET(w.view);
        gint width = -1;
        gint height = -1;
        gtk_widget_get_size_request(view, &width, &height);
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(w.window), view);
        w.notice = gtk_label_new(nullptr);
        GtkLabel* label = GTK_LABEL(w.notice);
        gtk_label_set_line_wrap(label, TRUE);
        gtk_label_set_justify(label, GTK_JUSTIFY_CENTER);
        gtk_label_set_max_width_chars(label, 60);
        gtk_label_set_selectable(label, TRUE);
        // The window keeps its size: a fixed-size one is as large as what it holds asks to be.
        gtk_widget_set_size_request(w.notice, width, height);
        gtk_container_add(GTK_CONTAINER(w.window), w.notice);
        gtk_widget_show(w.notice);
    }
    gtk_label_set_text(GTK_LABEL(w.notice), text.c_str());
}

Result<void> GtkBackend::evaluate_script(const std::string& label, const std::string& script) {
    Window* w = impl_->find(label);
    if (w == nullptr) return err("window not found: " + label);
    if (w->notice != nullptr) return err("the page of window " + label + " is not running");
    // Scripts to one view reach its web process over one channel, so they run in call order.
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return ok();
}

}  // namespace quellix::shell
