#include "support/env.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quellix {

const Env& Env::real() {
    static RealEnv env;
    return env;
}

std::optional<std::string> RealEnv::get(std::string_view name) const {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::map<std::string, std::string> RealEnv::all() const {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (eq == nullptr || eq == *entry) continue;
        vars.emplace(std::string(*entry, std::size_t(eq - *entry)), std::string(eq + 1));
    }
    return vars;
}

std::optional<std::string> MapEnv::get(std::string_view name) const {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

MapEnv& MapEnv::set(std::string name, std::string value) {
    vars_[std::move(name)] = std::move(value);
    return *this;
}

MapEnv& MapEnv::unset(const std::string& name) {
    vars_.erase(name);
    return *this;
}

}  // namespace quellix
