#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quellix {

// The process environment, injected so configuration rules are tested with a plain map.
class Env {
public:
    virtual ~Env() = default;
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    virtual std::map<std::string, std::string> all() const = 0;

    static const Env& real();
};

class RealEnv final : public Env {
public:
    std::optional<std::string> get(std::string_view name) const override;
    std::map<std::string, std::string> all() const override;
};

class MapEnv final : public Env {
public:
    MapEnv() = default;
    explicit MapEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

    std::optional<std::string> get(std::string_view name) const override;
    std::map<std::string, std::string> all() const override { return vars_; }

    MapEnv& set(std::string name, std::string value);
    MapEnv& unset(const std::string& name);

private:
    std::map<std::string, std::string> vars_;
};

// An XDG base folder: `variable` (such as XDG_DATA_HOME) when it holds an absolute path, else
// `$HOME/<under_home>` when HOME is absolute; none otherwise. Relative values are ignored, as the XDG rules
// say, so nothing lands in the current folder. Paths are bytes: a HOME that is not UTF-8 is a home too.
std::optional<std::filesystem::path> xdg_base_dir(const Env& env, std::string_view variable,
                                                  std::string_view under_home);

// Sets `name` in this process's environment for its own libraries, unless the parent already gave it a
// value (which is kept and passed on). A variable set here is left out of `RealEnv::all()`, from which
// every child's environment is built, so it does not reach the programs this process starts.
void set_own_variable(const std::string& name, const std::string& value);

// Holds `name` at `value` in this process's environment while it lives, for a library that reads the
// variable once, at a moment the caller chooses; then puts back what was there. Meanwhile the variable is
// left out of `RealEnv::all()`, so no child started in between inherits it. `active` false: does nothing.
class ScopedOwnVariable {
public:
    ScopedOwnVariable(std::string name, const std::string& value, bool active = true);
    ~ScopedOwnVariable();
    ScopedOwnVariable(const ScopedOwnVariable&) = delete;
    ScopedOwnVariable& operator=(const ScopedOwnVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
    bool active_ = false;
    bool was_own_ = false;
};

// Removes the XDG base-folder variables that hold relative paths from this process's environment, so the
// libraries and child processes that read them ignore them too. Only while no other thread runs.
void drop_relative_xdg_base_dirs();

}  // namespace quellix
