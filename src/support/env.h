#pragma once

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

}  // namespace quellix
