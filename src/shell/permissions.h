#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_config.h"

namespace quellix::shell {

// A framework operation as pages call it: "plugin:<module>|<name>".
struct Operation {
    std::string module;
    std::string name;
};

// The operation named by a command, or none for an application command.
std::optional<Operation> parse_operation(std::string_view command);

// True when a grant names `window` and the operation, directly ("<module>:allow-<name>") or through a
// default set ("core:default" covers the framework's own read-only operations).
bool operation_allowed(const std::vector<Grant>& grants, std::string_view window, const Operation& op);

}  // namespace quellix::shell
