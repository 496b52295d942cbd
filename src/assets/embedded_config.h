#pragma once

#include "shell/app_config.h"

namespace quellix::assets {

// The build-time configuration with the embedded pages. Throws when the embedded configuration is
// malformed, which only a broken build can cause; start-up turns that into exit code 101.
shell::AppContext generate_context();

// The same from a configuration text and an asset table (tests).
shell::AppContext parse_context(std::string_view config_json, const shell::AssetTable* assets);

}  // namespace quellix::assets
