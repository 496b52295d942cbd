// Preloaded into Quellix (LD_PRELOAD) to try a hardware acceleration policy without a build of its own:
// every WebKitSettings the program makes gets the policy that FOOTPRINT_HW_POLICY_MAIN (the main mode) or
// FOOTPRINT_HW_POLICY_HOST (the overlay host, which inherits the preload) names: "never", "always" or
// "on-demand". Unset: WebKit's default is left alone. The bare program reads the same variables itself.
// FOOTPRINT_FEATURES_MAIN / FOOTPRINT_FEATURES_HOST: WebKit features by identifier, comma-separated, each
// switched on, or off with a leading "!" (UseDamagingInformationForCompositing,!UnifyDamagedRegions).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static int is_host(void) {
    char buffer[4096];
    FILE* file = fopen("/proc/self/cmdline", "rb");
    if (file == NULL) return 0;
    size_t n = fread(buffer, 1, sizeof buffer - 1, file);
    fclose(file);
    for (size_t at = 0; at < n; at += strlen(buffer + at) + 1) {
        if (strncmp(buffer + at, "--overlay", 9) == 0) return 1;
    }
    return 0;
}

static void set_features(WebKitSettings* settings, const char* names) {
    if (names == NULL) return;
    WebKitFeatureList* all = webkit_settings_get_all_features();
    gchar** words = g_strsplit(names, ",", -1);
    for (gchar** word = words; *word != NULL; word++) {
        gboolean on = **word != '!';
        const char* name = on ? *word : *word + 1;
        gboolean found = FALSE;
        for (gsize i = 0; i < webkit_feature_list_get_length(all); i++) {
            WebKitFeature* feature = webkit_feature_list_get(all, i);
            if (strcmp(webkit_feature_get_identifier(feature), name) != 0) continue;
            webkit_settings_set_feature_enabled(settings, feature, on);
            found = TRUE;
        }
        if (!found && *name != '\0') fprintf(stderr, "hw_policy: no WebKit feature %s\n", name);
    }
    g_strfreev(words);
    webkit_feature_list_unref(all);
}

WebKitSettings* webkit_settings_new(void) {
    static WebKitSettings* (*real)(void) = NULL;
    if (real == NULL) {
        void* next = dlsym(RTLD_NEXT, "webkit_settings_new");
        memcpy(&real, &next, sizeof real);
    }
    WebKitSettings* settings = real();
    set_features(settings, getenv(is_host() ? "FOOTPRINT_FEATURES_HOST" : "FOOTPRINT_FEATURES_MAIN"));
    const char* policy = getenv(is_host() ? "FOOTPRINT_HW_POLICY_HOST" : "FOOTPRINT_HW_POLICY_MAIN");
    if (policy == NULL) return settings;
    WebKitHardwareAccelerationPolicy value = strcmp(policy, "never") == 0 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                             : strcmp(policy, "always") == 0
                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    webkit_settings_set_hardware_acceleration_policy(settings, value);
    return settings;
}
