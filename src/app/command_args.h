#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "support/json.h"
#include "support/result.h"

namespace quellix::app {

// Reads a command's page arguments by exact key. A required argument must be present with its JSON type; an
// optional one may be absent or null. Every refusal names the command and the key.
class CommandArgs {
public:
    CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<std::int32_t>> optional_i32(std::string_view key) const;
    Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    // One of `words`.
    Result<std::string> word(std::string_view key, std::initializer_list<std::string_view> words) const;
    // An object with exactly `keys` (values are checked by the caller through `nested`).
    Result<Json> record(std::string_view key, std::initializer_list<std::string_view> keys) const;
    // Reads the fields of a record obtained from `record`, with refusals that still name the outer key.
    CommandArgs nested(std::string_view key, const Json& record) const;

private:
    const Json* find(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error refused(std::string_view key, std::string_view expected) const;
    template <class T>
    Result<std::optional<T>> optional_integer(std::string_view key, std::string_view expected) const;

    std::string command_;
    std::string prefix_;  // the outer key of a nested record, with a dot
    const Json& args_;
};

}  // namespace quellix::app
