// Loaded by WebKit into every web process of ours, from the folder beside the executable: the only thing it
// does is give the web process's allocator the same period as ours.
#include <webkit2/webkit-web-extension.h>

#include "shell/gtk/allocator_scavenger.h"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    quellix::shell::gtk::slow_down_allocator_scavenger();
}
