// Preloaded into a WebKitGTK program (LD_PRELOAD) to mark the first frame of its page after the page's
// Vue application has mounted: writes the line "first-paint" on the program's standard output once.
//
// Both programs that the footprint bench compares get the very same marker, so it costs both alike and
// neither program carries code for the bench. It hooks the first page load: before it goes on, the view's
// content manager gets a script in an isolated world (the page's own scripts and its frozen prototypes do
// not reach it) that watches the mount point for Vue's mark, then waits for the next animation frame and
// the task after it, when that frame has been drawn, and posts a message.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char kWorld[] = "footprint-first-paint";
static const char kScript[] =
    "(() => {\n"
    "  const mounted = () => document.getElementById('app')?.hasAttribute('data-v-app') === true;\n"
    "  const report = () => requestAnimationFrame(() =>\n"
    "    setTimeout(() => window.webkit.messageHandlers.firstPaint.postMessage('painted'), 0));\n"
    "  if (mounted()) return report();\n"
    "  const observer = new MutationObserver(() => {\n"
    "    if (!mounted()) return;\n"
    "    observer.disconnect();\n"
    "    report();\n"
    "  });\n"
    "  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-v-app'] });\n"
    "})();\n";

// The web processes start from this process's environment: they are not measured with the hook.
__attribute__((constructor)) static void leave_children_alone(void) { unsetenv("LD_PRELOAD"); }

static void on_painted(WebKitUserContentManager* manager, JSCValue* value, gpointer data) {
    (void)manager;
    (void)value;
    (void)data;
    static gboolean said = FALSE;
    if (said) return;
    said = TRUE;
    static const char line[] = "first-paint\n";
    if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) return;
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    typedef void (*Load)(WebKitWebView*, const gchar*);
    static Load load = NULL;
    static gboolean hooked = FALSE;
    if (load == NULL) {
        void* next = dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
        memcpy(&load, &next, sizeof load);
    }
    if (!hooked) {
        hooked = TRUE;
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
        webkit_user_content_manager_register_script_message_handler_in_world(manager, "firstPaint", kWorld);
        g_signal_connect(manager, "script-message-received::firstPaint", G_CALLBACK(on_painted), NULL);
        WebKitUserScript* script = webkit_user_script_new_for_world(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                    kWorld, NULL, NULL);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    load(view, uri);
}
