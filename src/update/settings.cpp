/*
 * Takes the update feed and key from the built-in configuration and, in a build that allows it,
 * lets environment variables replace them.
 */
#include "update/settings.h"

namespace quellix::update {

bool reads_test_settings() {
#ifdef QUELLIX_UPDATE_TEST_SETTINGS
    return true;
#else
    return false;
#endif
}

UpdateSettings update_settings(const shell::UpdaterConfig& config, const Env& env) {
    UpdateSettings settings;
    // Later endpoints are ignored; with none, the endpoint stays empty and a check is rejected.
    if (!config.endpoints.empty()) settings.endpoint = config.endpoints.front();
    settings.pubkey = config.pubkey;
    if (!reads_test_settings()) return settings;
    auto set = [&](const char* name) {
        auto value = env.get(name);
        // An empty variable counts as unset.
        return value && !value->empty() ? value : std::nullopt;
    };
    if (auto endpoint = set("QUELLIX_UPDATE_ENDPOINT")) settings.endpoint = *endpoint;
    if (auto pubkey = set("QUELLIX_UPDATE_PUBKEY")) settings.pubkey = *pubkey;
    settings.ca_file = set("QUELLIX_UPDATE_CA_FILE");
    return settings;
}

}  // namespace quellix::update
