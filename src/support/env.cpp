/*
 * Gives access to the process environment or to a map standing in for it, and lets the process set
 * variables for itself alone. Names set that way are recorded in one set under one mutex; listing
 * the whole environment skips them, while looking up a single name still finds them. The XDG
 * helpers accept only values that start with a slash.
 */
#include "support/env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

extern char** environ;

namespace quellix {
namespace {

std::mutex own_mutex;
// Callers hold own_mutex while they use the set.
std::set<std::string, std::less<>>& own_variables() {
    static std::set<std::string, std::less<>> names;
    return names;
}

}  // namespace

void set_own_variable(const std::string& name, const std::string& value) {
    std::lock_guard lock(own_mutex);
    // Any existing value counts, even an empty one; its name is not recorded, so children still
    // receive it.
    if (std::getenv(name.c_str()) != nullptr) return;
    if (::setenv(name.c_str(), value.c_str(), 1) == 0) own_variables().insert(name);
}

ScopedOwnVariable::ScopedOwnVariable(std::string name, const std::string& value, bool active) : name_(std::move(name)) {
    if (!active) return;
    std::lock_guard lock(own_mutex);
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (::setenv(name_.c_str(), value.c_str(), 1) != 0) return;
    active_ = true;
    // insert reports false for a name already recorded. The destructor then keeps the record, so a
    // variable that was hidden from children before this object stays hidden after it.
    was_own_ = !own_variables().insert(name_).second;
}

ScopedOwnVariable::~ScopedOwnVariable() {
    if (!active_) return;
    std::lock_guard lock(own_mutex);
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
    if (!was_own_) own_variables().erase(name_);
}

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
    std::lock_guard lock(own_mutex);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        // The first '=' splits the entry, so "A=b=c" gives name "A" and value "b=c"; entries with
        // no name are skipped.
        if (eq == nullptr || eq == *entry) continue;
        std::string name(*entry, std::size_t(eq - *entry));
        if (own_variables().count(name) != 0) continue;
        vars.emplace(std::move(name), std::string(eq + 1));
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

std::optional<std::filesystem::path> xdg_base_dir(const Env& env, std::string_view variable,
                                                  std::string_view under_home) {
    auto absolute = [&](std::string_view name) -> std::optional<std::filesystem::path> {
        auto value = env.get(name);
        if (!value || value->empty() || value->front() != '/') return std::nullopt;
        return std::filesystem::path(*value);
    };
    if (auto dir = absolute(variable)) return dir;
    // under_home must be relative, because joining an absolute path would discard HOME.
    if (auto home = absolute("HOME")) return *home / std::filesystem::path(std::string(under_home));
    return std::nullopt;
}

void drop_relative_xdg_base_dirs() {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        const char* value = std::getenv(name);
        // An empty value starts with the terminator, not a slash, so it is removed too.
        if (value != nullptr && value[0] != '/') ::unsetenv(name);
    }
}

MapEnv& MapEnv::unset(const std::string& name) {
    vars_.erase(name);
    return *this;
}

}  // namespace quellix
