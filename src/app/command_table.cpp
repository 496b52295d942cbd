#include "app/command_table.h"

#include "app/main_window.h"

namespace quellix::app {
namespace {

void answer(const shell::Invocation& call, Result<Json> result) {
    if (result.ok()) {
        call.resolve(std::move(result.value()));
    } else {
        call.reject(result.error());
    }
}

// A command without page arguments.
template <class F>
Command action(std::string_view name, F body) {
    return {name, Command::Runs::main_thread,
            [body](shell::App& app, const shell::Invocation&, const CommandArgs&) -> Result<CommandBody> {
                return CommandBody([app, body]() mutable { return body(app); });
            }};
}

Result<Json> null_or_error(Result<void> done) {
    if (!done) return std::move(done).take_error();
    return Json(nullptr);
}

}  // namespace

bool invoke_command(const CommandTable& table, shell::App& app, const shell::Invocation& call) {
    const Command* command = nullptr;
    for (const auto& entry : table) {
        if (entry.name == call.command()) command = &entry;
    }
    if (command == nullptr) return false;
    CommandArgs args(call.command(), call.args());
    auto body = command->prepare(app, call, args);
    if (!body) {
        call.reject(body.error());
        return true;
    }
    if (command->runs == Command::Runs::main_thread) {
        answer(call, body.value()());
    } else {
        app.spawn_blocking([call, body = std::move(body.value())] { answer(call, body()); });
    }
    return true;
}

const CommandTable& main_commands() {
    static const CommandTable table = {
        action("minimize_main_window", [](shell::App& app) { return null_or_error(minimize_main_window(app)); }),
        action("close_main_window", [](shell::App& app) { return null_or_error(close_main_window(app)); }),
        action("start_main_window_drag", [](shell::App& app) { return null_or_error(start_main_window_drag(app)); }),
        action("open_debug_window", [](shell::App&) { return null_or_error(open_debug_window()); }),
        {"open_external_url", Command::Runs::main_thread,
         [](shell::App&, const shell::Invocation&, const CommandArgs& args) -> Result<CommandBody> {
             auto url = args.string("url");
             if (!url) return std::move(url).take_error();
             return CommandBody([url = std::move(url.value())] { return null_or_error(open_external_url(url)); });
         }},
    };
    return table;
}

const CommandTable& overlay_host_commands() {
    static const CommandTable table = {};
    return table;
}

}  // namespace quellix::app
