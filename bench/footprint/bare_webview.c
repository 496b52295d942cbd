// The floor of the stack: one undecorated GTK window with one web view and nothing else.
//
// It shows the very pages Quellix shows, fetched the same way: through a custom scheme answered by the
// UI process, registered secure and CORS-enabled. Both web processes then parse, run and paint the
// same bytes, so the difference left is the shell. file:// would not do: the pages use absolute
// /assets/ paths and module scripts, which a file:// page cannot load by default. All else is WebKit's
// default: default context, settings and cache model.
#include <string.h>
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

int main(int argc, char** argv) {
    const char* dist = argc > 1 ? argv[1] : BARE_WEB_DIST;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    webkit_web_context_register_uri_scheme(context, "bare", serve, (gpointer)dist, NULL);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    // Shown before the load starts, in Quellix's order, so both do the same work ahead of the map.
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_main();
    return 0;
}
