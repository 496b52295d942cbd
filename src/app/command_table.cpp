/*
 * Maps the command names that pages call to functions and answers with JSON or an error. A call
 * has two stages: prepare reads the page arguments and returns a body that owns what it needs,
 * then the body does the work, either at once or on a blocking task. There are two tables, and a
 * name found in only one of them is unknown to the other. Commands that need the Dota system share
 * one object, built at first use.
 */
#include "app/command_table.h"

#include "agent/commands.h"
#include "app/main_window.h"
#include "dota/gsi_sync.h"
#include "dota/hud_layout.h"
#include "dota/steam.h"
#include "dota/system.h"
#include "tts/speech_control.h"

namespace quellix::app {
namespace {

// Takes the result by value so that the JSON can be moved into the answer. Both kinds of command
// end here, on whichever thread ran the body.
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
    // The entry stays in a static table and prepare can run many times, so body is copied into
    // each call's work; moving it would leave nothing for the next call.
    return {name, Command::Runs::main_thread,
            [body](shell::App& app, const shell::Invocation&, const CommandArgs&) -> Result<CommandBody> {
                // The lambda holds its own copy of app, and mutable lets body receive that copy as
                // a non-const reference.
                return CommandBody([app, body]() mutable { return body(app); });
            }};
}

// For commands with nothing to report: success reaches the page as null, while a failure keeps its
// error and becomes a rejection.
Result<Json> null_or_error(Result<void> done) {
    if (!done) return std::move(done).take_error();
    return Json(nullptr);
}

}  // namespace

const dota::DotaSystem& dota_system() {
    // Built at the first call and kept until the process ends. The language runs this
    // initialisation once, even if two threads arrive together.
    static const dota::DotaSystem system = dota::native_dota_system(Env::real());
    return system;
}

// The agent's address and GSI token, and the folder that holds the restart marker.
dota::GsiTarget gsi_target(const shell::App& app) {
    // Not cached: the commands call this inside their bodies, so each status or install call works
    // with the credentials as they are at that moment.
    auto credentials = agent::agent_credentials(app);
    return {credentials.endpoint, credentials.gsi_auth_token,
            agent::agent_data_dir(Env::real(), agent::HostPaths::of_this_process())};
}

namespace {

Command find_dota_gsi_dirs_command() {
    return {"find_dota_gsi_dirs", Command::Runs::main_thread,
            [](shell::App&, const shell::Invocation&, const CommandArgs&) -> Result<CommandBody> {
                return CommandBody([]() -> Result<Json> { return dota::find_dota_gsi_dirs(dota_system()); });
            }};
}

Command dota_hud_layout_command() {
    return {"dota_hud_layout", Command::Runs::main_thread,
            [](shell::App&, const shell::Invocation&, const CommandArgs& args) -> Result<CommandBody> {
                // An absent or null steamId gives an empty optional, which is passed on as it is.
                // A value of another type ends the command here, before a body exists.
                auto steam_id = args.optional_string("steamId");
                if (!steam_id) return std::move(steam_id).take_error();
                return CommandBody([steam_id = std::move(steam_id.value())]() -> Result<Json> {
                    return dota::dota_hud_layout(dota_system(), steam_id);
                });
            }};
}

// The overlay host's speech commands.
Command speak_text_command() {
    return {"speak_text", Command::Runs::asynchronous,
            [](shell::App&, const shell::Invocation&, const CommandArgs& args) -> Result<CommandBody> {
                // Arguments are read in this order and the first refusal is the answer: with text
                // missing and rate of the wrong type, the page hears only about text.
                auto text = args.string("text");
                if (!text) return std::move(text).take_error();
                auto rate = args.optional_i32("rate");
                if (!rate) return std::move(rate).take_error();
                auto volume = args.optional_u32("volume");
                if (!volume) return std::move(volume).take_error();
                auto voice = args.optional_string("voice");
                if (!voice) return std::move(voice).take_error();
                // Taken here, on the main thread, so a later call is always the newer speech.
                auto job = tts::speak_text(tts::host_speech(), text.value(), rate.value(), volume.value(),
                                           std::move(voice.value()));
                // Only job() is left for the blocking task. Its result decides between null and a
                // rejection, so the page gets its answer when the job returns, not when it is
                // taken.
                return CommandBody([job = std::move(job)] { return null_or_error(job()); });
            }};
}

Command cancel_speech_command() {
    // Runs on the main thread, as the taking of a speech job does, so a cancel keeps its place
    // among the speak_text calls instead of queueing behind their tasks.
    return action("cancel_speech", [](shell::App&) -> Result<Json> {
        tts::cancel_speech(tts::host_speech());
        return Json(nullptr);
    });
}

Command claim_tts_advice_command() {
    return {"claim_tts_advice", Command::Runs::main_thread,
            [](shell::App&, const shell::Invocation&, const CommandArgs& args) -> Result<CommandBody> {
                auto id = args.string("adviceMessageId");
                if (!id) return std::move(id).take_error();
                auto text = args.string("text");
                if (!text) return std::move(text).take_error();
                // A plain string: the claim answers false for blank or blocked advice before it looks at it.
                auto policy = args.string("ttsDedupePolicy");
                if (!policy) return std::move(policy).take_error();
                return CommandBody([id = std::move(id.value()), text = std::move(text.value()),
                                    policy = std::move(policy.value())]() -> Result<Json> {
                    // A claim that is turned down is a normal answer of false; the page sees a
                    // rejection only when the claim itself returns an error.
                    auto claimed = tts::claim_tts_advice(tts::host_speech(), id, text, policy);
                    if (!claimed) return std::move(claimed).take_error();
                    return Json(claimed.value());
                });
            }};
}

}  // namespace

// False means that the name is not in the table and that the call is still unanswered, which is
// left to the caller. True means that it has been answered or handed to a task that will answer
// it.
bool invoke_command(const CommandTable& table, shell::App& app, const shell::Invocation& call) {
    const Command* command = nullptr;
    for (const auto& entry : table) {
        // The loop runs to the end, so of two entries with the same name the later one would be
        // used.
        if (entry.name == call.command()) command = &entry;
    }
    if (command == nullptr) return false;
    // This reader only refers to the call's JSON and ends with this function. A body must
    // therefore own the values it uses, because an asynchronous one can run after the return.
    CommandArgs args(call.command(), call.args());
    // Runs on the calling thread for both kinds of command, so a refused argument is reported
    // without starting a task.
    auto body = command->prepare(app, call, args);
    if (!body) {
        call.reject(body.error());
        return true;
    }
    if (command->runs == Command::Runs::main_thread) {
        answer(call, body.value()());
    } else {
        // The call is copied and the body moved into the task, since this function can return
        // before the task starts.
        app.spawn_blocking([call, body = std::move(body.value())] {
            // A task that ends abnormally is still answered, as a command on the main thread would be.
            try {
                answer(call, body());
            } catch (const std::exception& e) {
                call.reject("command failed: " + std::string(e.what()));
            } catch (...) {
                call.reject("command failed");
            }
        });
    }
    return true;
}

const CommandTable& main_commands() {
    // The entries hold no app of their own; it is handed in with each call. Looking up speak_text
    // here finds nothing, so invoke_command answers false.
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
        action("agent_connection", [](shell::App& app) -> Result<Json> { return agent::agent_connection(app); }),
        action("agent_endpoint", [](shell::App& app) -> Result<Json> { return agent::agent_endpoint(app); }),
        action("agent_lifecycle_status", [](shell::App& app) { return agent::agent_lifecycle_status(app); }),
        find_dota_gsi_dirs_command(),
        action("gsi_config_status",
               [](shell::App& app) { return dota::gsi_config_status(dota_system(), gsi_target(app)); }),
        action("install_gsi_config",
               [](shell::App& app) { return dota::install_gsi_config(dota_system(), gsi_target(app)); }),
        dota_hud_layout_command(),
    };
    return table;
}

const CommandTable& overlay_host_commands() {
    // dota_hud_layout is in both tables, made by the same function, so a change to its arguments
    // reaches the callers of both.
    static const CommandTable table = {
        speak_text_command(),
        cancel_speech_command(),
        claim_tts_advice_command(),
        dota_hud_layout_command(),
    };
    return table;
}

}  // namespace quellix::app
