// The floor of the stack: undecorated GTK windows with one web view each and nothing else.
//
//   quellix_bare_webview [DIST]             one window of 1180 x 760 with index.html, shown
//   quellix_bare_webview --with-overlay [DIST]
//                                           the same, and the pair below in a child process of its own, as
//                                           the main mode runs its overlay host (the child ends with it)
//   quellix_bare_webview --overlay [DIST]   the overlay host's pair: overlay.html at 1 x 1 and
//                                           overlay-controls.html at 40 x 76, both hidden popups, the second
//                                           view related to the first so that both live in one web process;
//                                           writes {"type":"ready"} on stdout once both pages say they are up
//
// It shows the very pages Quellix shows, fetched the same way: through a custom scheme answered by the
// UI process, registered secure and CORS-enabled. Both web processes then parse, run and paint the
// same bytes, so the difference left is the shell. file:// would not do: the pages use absolute
// /assets/ paths and module scripts, which a file:// page cannot load by default. All else is WebKit's
// default: default context, settings and cache model.
//
// The pages start only once the shell has answered them (an agent connection first), and the overlay
// pages say so with a command; without a bridge they would take the plain-browser path (the main page
// would retry a socket to port 3000 every 2 s) and the programs would not compare. So every view gets the
// shell's own bridge script and the least answers that start them: a fixed connection for
// `agent_connection` (port 3000, where bench/main_idle runs a fake agent for it), null for every other command.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <webkit2/webkit2.h>

static void serve(WebKitURISchemeRequest* request, gpointer dist) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == NULL || strcmp(path, "/") == 0) path = "/index.html";
    gchar* file = g_build_filename(dist, path, NULL);
    gchar* body = NULL;
    gsize size = 0;
    GError* error = NULL;
    if (strstr(path, "..") == NULL && g_file_get_contents(file, &body, &size, &error)) {
        gchar* type = g_content_type_guess(file, NULL, 0, NULL);
        gchar* mime = g_content_type_get_mime_type(type);
        GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
        webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime);
        g_object_unref(stream);
        g_free(mime);
        g_free(type);
    } else {
        if (error == NULL) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path);
        webkit_uri_scheme_request_finish_error(request, error);
    }
    g_clear_error(&error);
    g_free(file);
}

static gboolean content_ready = FALSE;
static gboolean controls_ready = FALSE;

static gchar* property_text(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : g_strdup("");
    g_object_unref(value);
    return text;
}

// The host says `ready` once both pages have loaded and reported ready; so does this.
static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    (void)manager;
    (void)data;
    const char* answer = "{\"ok\":true,\"value\":null}";
    gchar* cmd = property_text(message, "cmd");
    if (strcmp(cmd, "agent_connection") == 0) {
        answer =
            "{\"ok\":true,\"value\":{\"endpoint\":\"http://127.0.0.1:3000\","
            "\"localApiToken\":\"bare-webview-token-bare-webview-token\"}}";
    } else if (strcmp(cmd, "overlay_surface_ready") == 0) {
        JSCValue* args = jsc_value_object_get_property(message, "args");
        gchar* surface = property_text(args, "surface");
        gboolean before = content_ready && controls_ready;
        if (strcmp(surface, "content") == 0) content_ready = TRUE;
        if (strcmp(surface, "controls") == 0) controls_ready = TRUE;
        if (!before && content_ready && controls_ready) {
            fputs("{\"type\":\"ready\"}\n", stdout);
            fflush(stdout);
        }
        g_free(surface);
        g_object_unref(args);
    }
    g_free(cmd);
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), answer);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

static WebKitUserContentManager* bridged_manager(void) {
    gchar* bridge = NULL;
    if (!g_file_get_contents(BARE_BRIDGE_JS, &bridge, NULL, NULL)) {
        fprintf(stderr, "cannot read %s\n", BARE_BRIDGE_JS);
        exit(1);
    }
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_free(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quellix", NULL);
    g_signal_connect(manager, "script-message-with-reply-received::quellix", G_CALLBACK(on_message), NULL);
    return manager;
}

// The policy FOOTPRINT_HW_POLICY_MAIN or _HOST names, when set; else WebKit's default stays.
static void apply_policy(GtkWidget* view, const char* variable) {
    const char* policy = getenv(variable);
    if (policy == NULL) return;
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_hardware_acceleration_policy(
        settings, strcmp(policy, "never") == 0    ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                  : strcmp(policy, "always") == 0 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                  : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
}

static void reap(GPid pid, gint status, gpointer data) {
    (void)status;
    (void)data;
    g_spawn_close_pid(pid);
}

static void end_with_parent(gpointer data) {
    (void)data;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// A hidden popup, realized as the host's are, with its view inside.
static void overlay_window(int width, int height, GtkWidget* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_widget_set_size_request(view, width, height);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    gtk_widget_realize(window);
}

int main(int argc, char** argv) {
    gboolean overlay = argc > 1 && strcmp(argv[1], "--overlay") == 0;
    gboolean with_overlay = argc > 1 && strcmp(argv[1], "--with-overlay") == 0;
    int rest = overlay || with_overlay ? 2 : 1;
    const char* dist = argc > rest ? argv[rest] : BARE_WEB_DIST;
    if (with_overlay) {
        gchar* child[] = {argv[0], "--overlay", (gchar*)dist, NULL};
        GError* error = NULL;
        // Reaped here, so it stays this process's child, as the host is the main mode's.
        GPid pid = 0;
        if (!g_spawn_async(NULL, child, NULL, G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD, end_with_parent,
                           NULL, &pid, &error)) {
            fprintf(stderr, "cannot start the overlay pair: %s\n", error->message);
            return 1;
        }
        g_child_watch_add(pid, reap, NULL);
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    webkit_web_context_register_uri_scheme(context, "bare", serve, (gpointer)dist, NULL);

    if (overlay) {
        GtkWidget* content = webkit_web_view_new_with_user_content_manager(bridged_manager());
        // A related view shares its peer's web process and content manager.
        GtkWidget* controls = webkit_web_view_new_with_related_view(WEBKIT_WEB_VIEW(content));
        apply_policy(content, "FOOTPRINT_HW_POLICY_HOST");
        apply_policy(controls, "FOOTPRINT_HW_POLICY_HOST");
        overlay_window(1, 1, content);
        overlay_window(40, 76, controls);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(content), "bare://localhost/overlay.html");
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(controls), "bare://localhost/overlay-controls.html");
        gtk_main();
        return 0;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(bridged_manager());
    apply_policy(view, "FOOTPRINT_HW_POLICY_MAIN");
    gtk_container_add(GTK_CONTAINER(window), view);
    // Shown before the load starts, in Quellix's order, so both do the same work ahead of the map.
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_main();
    return 0;
}
