#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/app.h"
#include "support/json.h"
#include "support/result.h"

// Page commands: each module lists its own beside its code, and a mode joins the lists into the table its
// command handler answers from.
namespace quellix::shell {

// Reads a command's page arguments by exact key. A required argument must be present with its JSON type; an
// optional one may be absent or null. Every refusal names the command and the key.
class CommandArgs {
public:
    CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    // Any JSON number, integer or not, as a 64-bit floating-point value.
    Result<double> number(std::string_view key) const;
    // A JSON array of numbers, each as `number` reads it.
    Result<std::vector<double>> numbers(std::string_view key) const;
    Result<std::optional<std::int32_t>> optional_i32(std::string_view key) const;
    Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    // One of `words`.
    Result<std::string> word(std::string_view key, std::initializer_list<std::string_view> words) const;
    // An object with exactly `keys` (values are checked by the caller through `nested`).
    Result<Json> record(std::string_view key, std::initializer_list<std::string_view> keys) const;
    // Reads the fields of a record obtained from `record`, with refusals that still name the outer key.
    CommandArgs nested(std::string_view key, const Json& record) const;
    // A required argument as it came (null included), for a type with a decoder of its own; `invalid` wraps that
    // decoder's refusal as the other argument errors are wrapped.
    Result<Json> value(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view refusal) const;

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

// One page command. A main-thread command reads its arguments and runs to its end inside the handler. An
// asynchronous one reads its arguments on the main thread, so a refusal ends the call before anything
// starts, and leaves its job to the blocking pool, which answers when the job ends.
struct Command {
    using Job = std::function<Result<Json>()>;
    using Body = std::function<Result<Json>(App& app, const Invocation& call, const CommandArgs& args)>;
    using Start = std::function<Result<Job>(App& app, const Invocation& call, const CommandArgs& args)>;
    // An asynchronous command's answer on the main thread, when nothing is left to wait for: a call asked
    // again and again then costs no worker's round trip. None hands the call on to the start.
    using Now = std::function<std::optional<Result<Json>>(App& app, const Invocation& call, const CommandArgs& args)>;

    std::string name;
    std::variant<Body, Start> run;
    Now now;
};

// A main-thread command without page arguments: a name and a body.
Command command(std::string name, std::function<Result<Json>(App& app)> body);
// A main-thread command that reads page arguments.
Command command(std::string name, Command::Body body);
Command asynchronous_command(std::string name, Command::Start start);
// An asynchronous command that `now` answers at once while it can.
Command asynchronous_command(std::string name, Command::Now now, Command::Start start);

using CommandTable = std::vector<Command>;

// The commands of several modules in one table, in the order given. A name listed twice is a fault in the
// mode's wiring that would leave one body unreachable: it ends the process at start-up.
CommandTable join_commands(std::initializer_list<CommandTable> tables);

// Handles one call against `table`: false when the name is not in it.
bool invoke_command(const CommandTable& table, App& app, const Invocation& call);

// A command handler that answers from `table`.
CommandHandler command_handler(CommandTable table);

// The answer of an action: null when it is done, else its error text.
Result<Json> null_or_error(Result<void> done);

}  // namespace quellix::shell
