#pragma once

#include <optional>
#include <string>

#include "shell/app_config.h"
#include "support/env.h"

namespace quellix::update {

// Where updates come from and the key they must be signed with.
struct UpdateSettings {
    std::string endpoint;
    std::string pubkey;
    // A PEM file of trusted certificates in place of the system's store.
    std::optional<std::string> ca_file;
};

// The feed and key of the build-time configuration. A build with QUELLIX_UPDATE_TEST_SETTINGS takes
// QUELLIX_UPDATE_ENDPOINT, QUELLIX_UPDATE_PUBKEY and QUELLIX_UPDATE_CA_FILE from `env` where they are set;
// any other build reads none of them.
UpdateSettings update_settings(const shell::UpdaterConfig& config, const Env& env);

// Whether this build takes the settings above from the environment.
bool reads_test_settings();

}  // namespace quellix::update
