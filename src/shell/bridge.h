#pragma once

#include <string>
#include <string_view>

#include "support/json.h"

namespace quellix::shell {

// The page-side global through which pages call commands and receive events.
inline constexpr std::string_view kBridgeGlobal = "__QUELLIX_BRIDGE__";
// The script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "quellix";

// The document-start script of every page (bridge.js, embedded at build time).
std::string_view bridge_script();

// A script that hands `event` and `payload` to the page's listeners; both travel as string literals.
std::string dispatch_script(std::string_view event, const Json& payload);

}  // namespace quellix::shell
