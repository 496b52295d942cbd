/*
 * Decides whether a window may run a plugin command. parse_operation splits the command into
 * module and name, and operation_allowed then looks for a single grant that lists both the window
 * and the matching permission. What no grant covers is refused.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quellix::shell {
namespace {

constexpr std::string_view kPrefix = "plugin:";

// The operations of "core:default" that this framework answers.
constexpr std::array<std::string_view, 2> kCoreDefault = {"app:allow-version", "resources:allow-close"};

bool names(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::optional<Operation> parse_operation(std::string_view command) {
    if (command.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    std::string_view rest = command.substr(kPrefix.size());
    auto bar = rest.find('|');
    // Prefixed but malformed, such as "plugin:app" or "plugin:|x": the empty module makes
    // operation_allowed refuse it, while nullopt means the prefix was absent.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return Operation{};
    return Operation{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

bool operation_allowed(const std::vector<Grant>& grants, std::string_view window, const Operation& op) {
    if (op.module.empty()) return false;
    // Operations are called in snake case ("start_dragging"), permissions are named in kebab case.
    std::string permission = op.module + ":allow-" + op.name;
    // Starts past the module, whose own underscores must survive: "my_mod" with "do_it" gives
    // "my_mod:allow-do-it".
    std::replace(permission.begin() + static_cast<std::ptrdiff_t>(op.module.size()), permission.end(), '_', '-');
    for (const auto& grant : grants) {
        // Names match exactly, so "*" in a grant is no wildcard.
        if (!names(grant.windows, window)) continue;
        if (names(grant.operations, permission)) return true;
        if (names(grant.operations, "core:default") &&
            std::find(kCoreDefault.begin(), kCoreDefault.end(), permission) != kCoreDefault.end()) {
            return true;
        }
    }
    return false;
}

}  // namespace quellix::shell
