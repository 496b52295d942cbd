/*
 * Encodes the payload twice, as JSON and then as a string literal, so `__dispatch` receives text.
 */
#include "shell/bridge.h"

namespace quellix::shell {

std::string dispatch_script(std::string_view event, const Json& payload) {
    return "window." + std::string(kBridgeGlobal) + ".__dispatch(" + json_string_literal(event) + "," +
           json_string_literal(json_dump(payload)) + ");";
}

}  // namespace quellix::shell
