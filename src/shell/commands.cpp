/*
 * Turns a page's call into a command run and an answer. The handler from command_handler() looks
 * the call up by name through invoke_command() and wraps its arguments in CommandArgs, whose
 * readers give a typed value or a refusal. A main-thread body is answered on the spot; an
 * asynchronous command is first offered to its `now`, if it has one, and otherwise its `start`
 * builds a job for the blocking pool. Results pass through answer(), which resolves or rejects the
 * call, while a refused start or an exception in a job rejects it directly.
 */
#include "shell/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

namespace quellix::shell {

// Null stands for an absent key and also for arguments that are no object at all, so a required
// read then reports a missing argument. The pointer leads into `args_`, so it is valid only as
// long as that value is.
const Json* CommandArgs::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
}

Error CommandArgs::missing(std::string_view key) const {
    return err("command " + command_ + ": missing required argument `" + prefix_ + std::string(key) + "`");
}

Error CommandArgs::refused(std::string_view key, std::string_view expected) const {
    return err("command " + command_ + ": invalid argument `" + prefix_ + std::string(key) + "`: expected " +
               std::string(expected));
}

// Only absence is an error here: a JSON null passes through, where the typed readers below treat
// it as missing.
Result<Json> CommandArgs::value(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return missing(key);
    return *value;
}

Error CommandArgs::invalid(std::string_view key, std::string_view refusal) const {
    return err("command " + command_ + ": invalid argument `" + prefix_ + std::string(key) +
               "`: " + std::string(refusal));
}

Result<std::string> CommandArgs::string(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return missing(key);
    if (!value->is_string()) return refused(key, "a string");
    return value->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return refused(key, "a string");
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return missing(key);
    if (!value->is_boolean()) return refused(key, "a boolean");
    return value->get<bool>();
}

Result<double> CommandArgs::number(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return missing(key);
    if (!value->is_number()) return refused(key, "a number");
    return value->get<double>();
}

Result<std::vector<double>> CommandArgs::numbers(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return missing(key);
    if (!value->is_array()) return refused(key, "an array of numbers");
    std::vector<double> numbers;
    numbers.reserve(value->size());
    for (const Json& item : *value) {
        if (!item.is_number()) return refused(key, "an array of numbers");
        numbers.push_back(item.get<double>());
    }
    return numbers;
}

// Range checks are made in 64 bits before the cast, so a value too large for T is refused instead
// of wrapped. For a 32-bit unsigned T, 4294967295 passes and 4294967296 is refused; for a signed
// one, 3000000000 is refused.
template <class T>
Result<std::optional<T>> CommandArgs::optional_integer(std::string_view key, std::string_view expected) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    // A fraction arrives as a floating-point number and is refused, even with a zero fraction part.
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return refused(key, expected);
        return std::optional<T>(static_cast<T>(n));
    }
    // Negative integers come this way, as the unsigned branch has returned by now. For an unsigned
    // T the minimum is 0, so -1 is refused here.
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            return refused(key, expected);
        }
        return std::optional<T>(static_cast<T>(n));
    }
    return refused(key, expected);
}

Result<std::optional<std::int32_t>> CommandArgs::optional_i32(std::string_view key) const {
    return optional_integer<std::int32_t>(key, "a signed 32-bit integer");
}

Result<std::optional<std::uint32_t>> CommandArgs::optional_u32(std::string_view key) const {
    return optional_integer<std::uint32_t>(key, "an unsigned 32-bit integer");
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
    auto value = optional_u32(key);
    if (!value) return std::move(value).take_error();
    // The outer result holds a type or range refusal, the inner optional an absent or null
    // argument; only the second becomes a missing argument.
    if (!value.value()) return missing(key);
    return *value.value();
}

// The match is exact and case-sensitive. The list of words is built up front because two different
// refusals quote it.
Result<std::string> CommandArgs::word(std::string_view key, std::initializer_list<std::string_view> words) const {
    std::string expected = "one of";
    for (auto w : words) expected += std::string(" \"") + std::string(w) + "\"";
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return missing(key);
    if (!value->is_string()) return refused(key, expected);
    auto text = value->get<std::string>();
    if (std::find(words.begin(), words.end(), text) == words.end()) return refused(key, expected);
    return text;
}

Result<Json> CommandArgs::record(std::string_view key, std::initializer_list<std::string_view> keys) const {
    std::string expected = "an object with exactly the keys";
    for (auto k : keys) expected += " `" + std::string(k) + "`";
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return missing(key);
    // Equal size together with the presence of each key rules out extras, provided `keys` has no
    // duplicates. For keys x and y, {x, y, z} fails on size and {x, z} fails on the missing y.
    if (!value->is_object() || value->size() != keys.size()) return refused(key, expected);
    for (auto k : keys) {
        if (!value->contains(std::string(k))) return refused(key, expected);
    }
    return *value;
}

// Prefixes add up over levels: reading `x` inside `area` reports `area.x`, and one level deeper
// `outer.area.x`. The result refers to `record` without copying it, so the record must outlive it.
CommandArgs CommandArgs::nested(std::string_view key, const Json& record) const {
    CommandArgs inner(command_, record);
    inner.prefix_ = prefix_ + std::string(key) + ".";
    return inner;
}

namespace {

void answer(const Invocation& call, Result<Json> result) {
    if (result.ok()) {
        call.resolve(std::move(result.value()));
    } else {
        call.reject(result.error());
    }
}

}  // namespace

// The wrapper drops the call and its arguments. Naming Command::Body settles which variant
// alternative is stored, and invoke_command() chooses the main-thread road by that.
Command command(std::string name, std::function<Result<Json>(App& app)> body) {
    return {
        std::move(name),
        Command::Body([body = std::move(body)](App& app, const Invocation&, const CommandArgs&) { return body(app); }),
        {}};
}

Command command(std::string name, Command::Body body) { return {std::move(name), std::move(body), {}}; }

Command asynchronous_command(std::string name, Command::Start start) { return {std::move(name), std::move(start), {}}; }

Command asynchronous_command(std::string name, Command::Now now, Command::Start start) {
    return {std::move(name), std::move(start), std::move(now)};
}

CommandTable join_commands(std::initializer_list<CommandTable> tables) {
    CommandTable joined;
    for (const auto& table : tables) {
        for (const auto& entry : table) {
            // Two bodies under one name would leave one of them unreachable: a fault in the mode's wiring.
            for (const auto& earlier : joined) {
                if (earlier.name == entry.name) {
                    std::fprintf(stderr, "command %s is listed twice\n", entry.name.c_str());
                    std::abort();
                }
            }
            joined.push_back(entry);
        }
    }
    return joined;
}

// True means the name was found and the call is answered or handed to the pool, even when the
// answer is a refusal.
bool invoke_command(const CommandTable& table, App& app, const Invocation& call) {
    auto found = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == call.command(); });
    if (found == table.end()) return false;
    // `args` ends with this function, while a job may run later: a start has to copy what its job
    // needs and not capture the reader.
    CommandArgs args(call.command(), call.args());
    if (const auto* body = std::get_if<Command::Body>(&found->run)) {
        answer(call, (*body)(app, call, args));
        return true;
    }
    // An empty optional means there is no immediate answer, and control falls through to the
    // start. An error returned by `now` is an answer too and ends the call here.
    if (found->now) {
        if (auto answered = found->now(app, call, args)) {
            answer(call, std::move(*answered));
            return true;
        }
    }
    auto job = std::get<Command::Start>(found->run)(app, call, args);
    if (!job) {
        call.reject(job.error());
        return true;
    }
    // The call is captured by copy, since this function has normally returned before the worker
    // answers.
    app.spawn_blocking([call, job = std::move(job.value())] {
        // A job that ends abnormally is still answered, as a command on the main thread would be.
        try {
            answer(call, job());
        } catch (const std::exception& e) {
            call.reject("command failed: " + std::string(e.what()));
        } catch (...) {
            call.reject("command failed");
        }
    });
    return true;
}

// The table is held through a shared pointer, so copying the handler copies a pointer and not the
// commands.
CommandHandler command_handler(CommandTable table) {
    auto shared = std::make_shared<const CommandTable>(std::move(table));
    return [shared](App& app, const Invocation& call) { return invoke_command(*shared, app, call); };
}

// Success carries no data, so the page receives a JSON null; a failure keeps its own error.
Result<Json> null_or_error(Result<void> done) {
    if (!done) return std::move(done).take_error();
    return Json(nullptr);
}

}  // namespace quellix::shell
