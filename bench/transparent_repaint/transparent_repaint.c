// A bare WebKitGTK window with a transparent page (RGBA visual, clear view background), as the overlay has:
// a grey card that fades to 12 % opacity. Prints the window's X id, then "drawn" a second after the page
// loaded, then fades the card and prints "faded" a second later; the script beside it reads the card's
// pixels at each.
//
//   transparent_repaint never|always [damage]
//
// The argument is the web view's hardware acceleration policy. With "damage" WebKit composites only what
// changed (its feature UseDamagingInformationForCompositing) and a ring pulses beside the card without end,
// as the overlay's minimap markers do, so that every frame after the first has damage elsewhere.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void say(const char* line) {
    printf("%s\n", line);
    fflush(stdout);
}

static void on_realize(GtkWidget* window, gpointer data) {
    (void)data;
    printf("0x%lx\n", gdk_x11_window_get_xid(gtk_widget_get_window(window)));
    fflush(stdout);
}

static gboolean faded(gpointer view) {
    (void)view;
    say("faded");
    return G_SOURCE_REMOVE;
}

static gboolean fade(gpointer view) {
    const char* script = "document.getElementById('card').style.opacity = '0.12'";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, NULL, NULL, NULL, NULL, NULL);
    g_timeout_add(1000, faded, view);
    return G_SOURCE_REMOVE;
}

static gboolean drawn(gpointer view) {
    say("drawn");
    g_timeout_add(1000, fade, view);
    return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(1000, drawn, view);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const int always = argc > 1 && strcmp(argv[1], "always") == 0;
    const int damage = argc > 2 && strcmp(argv[2], "damage") == 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_visual(window, gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)));
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_resize(GTK_WINDOW(window), 800, 600);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(
        settings, always ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); i++) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (strcmp(webkit_feature_get_identifier(feature), "UseDamagingInformationForCompositing") == 0)
            webkit_settings_set_feature_enabled(settings, feature, damage);
    }
    webkit_feature_list_unref(features);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), NULL);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              damage ? "<body style='margin:0;background:transparent'>"
                                       "<div id=card style='position:fixed;left:360px;top:24px;width:360px;"
                                       "height:200px;background:#ccc;transition:opacity .12s'></div>"
                                       "<div style='position:fixed;left:100px;top:400px;width:36px;height:36px;"
                                       "border:1px solid #fc0;border-radius:50%;will-change:transform,opacity;"
                                       "animation:pulse 1.4s ease-out infinite'></div><style>@keyframes pulse{"
                                       "from{opacity:.78;transform:scale(.72)}to{opacity:0;transform:scale(1.42)}}"
                                       "</style></body>"
                                     : "<body style='margin:0;background:transparent'>"
                                       "<div id=card style='position:fixed;left:360px;top:24px;width:360px;"
                                       "height:200px;background:#ccc;transition:opacity .12s'></div></body>",
                              NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
