/*
 * Runs a windowed application around a `Backend`: the builder gathers plugins, hooks, states and
 * handlers into one shared core, then `run` attaches the backend, creates the windows, runs the
 * setup steps and enters the event loop. A page message comes in through `handle_message`, becomes
 * an `Invocation` and goes through `dispatch` to a command handler, a built-in operation or a
 * plugin. Its answer travels back through the invocation's shared state, which lets one reply out
 * at most. `App` handles share the same core and pass window work to the main thread. Registration
 * belongs before `run`, since the lists are walked without a lock.
 */
#include "shell/app.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>

#include "shell/blocking_pool.h"
#include "shell/bridge.h"
#include "shell/commands.h"
#include "shell/permissions.h"

namespace quellix::shell {

class Core final : public BackendHost, public std::enable_shared_from_this<Core> {
public:
    // Needs a `Core` already owned by a `shared_ptr`, which the `AppBuilder` constructor provides.
    App handle() { return App(shared_from_this()); }

    AppContext context;
    // Null until `run` sets it; not owned, so the backend has to outlive its use here.
    Backend* backend = nullptr;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<SetupHook> setup_steps;
    std::vector<WindowEventHook> window_hooks;
    std::vector<PageLoadHook> page_load_hooks;
    std::vector<WebProcessEndHook> web_process_end_hooks;
    std::vector<CommandHandler> command_handlers;
    MemoryPressureSource pressure_source;
    // Labels of the windows `run` set out to create; a configured window with `create` off is not
    // in it.
    std::set<std::string, std::less<>> windows;
    std::string csp;
    // Set once `run_loop` has returned; from then on posting, descriptor watches and off-thread
    // window work are refused.
    std::atomic<bool> loop_ended{false};
    std::atomic<bool> exit_requested{false};
    // Declared last and so destroyed first, while the members above it still exist.
    BlockingPool pool;

    bool known_window(std::string_view label) const { return windows.find(label) != windows.end(); }

    // Runs `work` on the main thread: at once when already there, else posted.
    Result<void> on_main(std::string_view label, std::function<Result<void>()> work) {
        // Checked before the thread is, so an unknown label fails at once for the caller instead
        // of being logged later.
        if (!known_window(label)) return err("window not found: " + std::string(label));
        if (backend->on_main_thread()) return work();
        // Off the main thread, success means only that the work was queued. Its own result comes
        // too late for the caller and goes to stderr if it is an error.
        if (loop_ended || !backend->post([work = std::move(work)] {
                auto result = work();
                if (!result) std::fprintf(stderr, "window operation failed: %s\n", result.error().c_str());
            })) {
            return err("the event loop is not running");
        }
        return ok();
    }

    void handle_message(const std::string& label, const std::string& page_uri, const std::string& message,
                        Reply reply) override;
    void handle_window_event(const std::string& label, WindowEvent& event) override {
        App app = handle();
        // Hooks run in registration order on the same `event` object, so a later hook sees what an
        // earlier one changed.
        for (auto& hook : window_hooks) hook(app, label, event);
    }
    void handle_page_load(const std::string& label, const PageLoad& load) override {
        App app = handle();
        for (auto& hook : page_load_hooks) hook(app, label, load);
    }
    void handle_web_process_end(const std::string& label, const WebProcessEnd& end) override {
        App app = handle();
        for (auto& hook : web_process_end_hooks) hook(app, label, end);
    }
    AssetResponse serve(const std::string& path) override;

private:
    void dispatch(App& app, const Invocation& call);
};

// Shared by the copies of one `Invocation`, so a handler may keep a copy and answer after
// `dispatch` has returned.
struct Invocation::State {
    std::string command;
    Json args;
    std::string label;
    // Weak, so a command still waiting for its answer does not keep the core alive; once the core
    // is gone the answer is dropped.
    std::weak_ptr<Core> core;
    BackendHost::Reply reply;
    std::atomic<bool> answered{false};

    void answer(Json envelope) {
        // The exchange lets exactly one caller through, even when two threads answer together;
        // later answers are ignored.
        if (answered.exchange(true)) return;
        auto strong = core.lock();
        if (!strong) return;
        std::string text = json_dump(envelope);
        if (strong->backend->on_main_thread()) {
            reply(text);
        } else {
            // The closure takes its own copy of `reply`, because this state may be destroyed
            // before the main thread gets to it.
            strong->backend->post([reply = reply, text = std::move(text)] { reply(text); });
        }
    }
    // Runs when the last copy of the invocation goes away, so a handler that forgets to answer
    // still gives the page an error rather than an endless wait.
    ~State() {
        if (!answered) answer(Json{{"ok", false}, {"error", "the command ended without an answer"}});
    }
};

const std::string& Invocation::command() const { return state_->command; }
const Json& Invocation::args() const { return state_->args; }
const std::string& Invocation::window_label() const { return state_->label; }
void Invocation::resolve(Json value) const { state_->answer(Json{{"ok", true}, {"value", std::move(value)}}); }
void Invocation::reject(std::string text) const { state_->answer(Json{{"ok", false}, {"error", std::move(text)}}); }

static bool is_app_page(std::string_view uri) {
    return uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
           uri[kAppOrigin.size()] == '/';
}

void Core::handle_message(const std::string& label, const std::string& page_uri, const std::string& message,
                          Reply reply) {
    auto state = std::make_shared<Invocation::State>();
    state->label = label;
    state->core = weak_from_this();
    state->reply = std::move(reply);
    Invocation call(state);
    if (!is_app_page(page_uri)) {
        call.reject("commands are accepted only from the application's own pages");
        return;
    }
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
    // fails the next test.
    Json parsed = Json::parse(message, nullptr, false);
    // `args` may be left out and then becomes an empty object, but when present it must be an
    // object: an explicit null is refused.
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string() ||
        (parsed.contains("args") && !parsed["args"].is_object())) {
        call.reject("malformed command message");
        return;
    }
    state->command = parsed["cmd"].get<std::string>();
    state->args = parsed.contains("args") ? std::move(parsed["args"]) : Json::object();
    App app = handle();
    try {
        dispatch(app, call);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "command %s failed: %s\n", state->command.c_str(), e.what());
        // If the handler had already answered before it threw, this reject does nothing.
        call.reject("command failed: " + std::string(e.what()));
    } catch (...) {
        call.reject("command failed");
    }
}

void Core::dispatch(App& app, const Invocation& call) {
    const std::string& command = call.command();
    auto operation = parse_operation(command);
    if (!operation) {
        // Names that do not parse as a framework operation go to the handlers in registration
        // order, and the first to return true has taken the command. The grant check below applies
        // to framework operations only.
        for (auto& handler : command_handlers) {
            if (handler(app, call)) return;
        }
        call.reject(std::string(kUnknownCommand));
        return;
    }
    // One text for every refusal, so a page learns nothing about what another window may do.
    if (!operation_allowed(context.grants, call.window_label(), *operation)) {
        call.reject(std::string(kOperationNotAllowed));
        return;
    }
    if (operation->module == "app" && operation->name == "version") {
        call.resolve(context.package.version);
        return;
    }
    if (operation->module == "window" && operation->name == "start_dragging") {
        // The calling window is the one that moves.
        auto started = app.window_op(call.window_label(), WindowOp::start_dragging);
        if (started) {
            call.resolve(nullptr);
        } else {
            call.reject(started.error());
        }
        return;
    }
    if (operation->module == "resources" && operation->name == "close") {
        // A missing or unusable `rid` is an error, unlike a well-formed one that no plugin knows.
        auto rid = CommandArgs(command, call.args()).u32("rid");
        if (!rid) {
            call.reject(rid.error());
            return;
        }
        for (auto& plugin : plugins) {
            if (plugin->close_resource(app, rid.value())) break;
        }
        // A resource that is gone already is no error: closing is idempotent.
        call.resolve(nullptr);
        return;
    }
    for (auto& plugin : plugins) {
        // A plugin that returns false has declined, so the search goes on and may end in the
        // rejection below.
        if (plugin->name() == operation->module && plugin->invoke(app, operation->name, call)) return;
    }
    call.reject("framework operation " + operation->module + "." + operation->name + " is not available");
}

AssetResponse Core::serve(const std::string& path) { return serve_asset(context, path); }

// App

const AppContext& App::context() const { return core_->context; }

// Linear search in registration order: if a type was registered twice, the first one is found.
// Null when there is none.
std::shared_ptr<void> App::find_state(std::type_index type) const {
    for (auto& [t, state] : core_->states) {
        if (t == type) return state;
    }
    return nullptr;
}

Error App::missing_state(std::type_index type) {
    int status = 0;
    // `__cxa_demangle` returns a malloc'ed buffer, hence `std::free` as the deleter. If it fails,
    // the raw type name is used in the message.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
    return err(std::string("no state of type ") + (status == 0 && readable ? readable.get() : type.name()) +
               " is registered in this mode");
}

bool App::has_window(std::string_view label) const { return core_->known_window(label); }

Result<void> App::window_op(std::string_view label, WindowOp op) const {
    // Copied because the work may run after the caller's `label` view has ended. The raw `core`
    // pointer does not extend the core's life, so the core must outlast the queued work.
    std::string name(label);
    Core* core = core_.get();
    return core_->on_main(label, [core, name, op] { return core->backend->window_op(name, op); });
}

Result<unsigned long> App::native_window(std::string_view label) const {
    if (!core_->known_window(label)) return err("window not found: " + std::string(label));
    // Called directly on the calling thread, since the handle has to be returned and `on_main`
    // could only queue the work.
    return core_->backend->native_window(std::string(label));
}

Result<void> App::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
    return run_script(label, dispatch_script(event, payload));
}

Result<void> App::run_script(std::string_view label, std::string script) const {
    std::string name(label);
    Core* core = core_.get();
    return core_->on_main(
        label, [core, name, script = std::move(script)] { return core->backend->evaluate_script(name, script); });
}

Result<void> App::build_tray(TraySpec spec) const {
    // Refused rather than posted, so the caller gets the real result of building the tray.
    if (!core_->backend->on_main_thread()) return err("the tray is built on the main thread only");
    return core_->backend->build_tray(spec);
}

void App::exit(int code) const {
    // The first request decides: a later one, from any thread, neither changes the code nor ends the
    // process before the loop has handed the first one back.
    if (core_->exit_requested.exchange(true)) return;
    // With no loop left to stop, the process ends here. `_exit` skips destructors and exit
    // handlers, so the stdio buffers are flushed first. This is reached only if the loop ended
    // without an earlier `exit` call.
    if (core_->loop_ended) {
        std::fflush(nullptr);
        ::_exit(code);
    }
    core_->backend->quit(code);
}

bool App::post(std::function<void()> task) const {
    // False tells the caller that the task was not queued and will not run.
    if (core_->loop_ended) return false;
    return core_->backend->post(std::move(task));
}

bool App::on_main_thread() const { return core_->backend->on_main_thread(); }

Result<std::unique_ptr<DescriptorWatch>> App::watch_descriptor(int fd, DescriptorCondition condition,
                                                               DescriptorReady on_ready) const {
    if (core_->loop_ended) return err("the event loop is not running");
    return core_->backend->watch_descriptor(fd, condition, std::move(on_ready));
}

void App::spawn_blocking(std::function<void()> job) const { core_->pool.spawn(std::move(job)); }

// AppBuilder

AppBuilder::AppBuilder() : core_(std::make_shared<Core>()) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    core_->plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
    // Duplicates are not checked; `find_state` will keep returning the earlier entry.
    core_->states.emplace_back(type, std::move(state));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    core_->setup_steps.push_back(std::move(hook));
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
    core_->window_hooks.push_back(std::move(hook));
    return *this;
}

AppBuilder& AppBuilder::memory_pressure_source(MemoryPressureSource source) {
    // There is one source only: a second call replaces the first, while the hooks and handlers add
    // up.
    core_->pressure_source = std::move(source);
    return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
    core_->page_load_hooks.push_back(std::move(hook));
    return *this;
}

AppBuilder& AppBuilder::on_web_process_end(WebProcessEndHook hook) {
    core_->web_process_end_hooks.push_back(std::move(hook));
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    core_->command_handlers.push_back(std::move(handler));
    return *this;
}

std::vector<std::type_index> AppBuilder::managed_types() const {
    std::vector<std::type_index> types;
    for (auto& [type, state] : core_->states) types.push_back(type);
    return types;
}

Result<int> AppBuilder::run(AppContext context, Backend& backend) {
    Core& core = *core_;
    core.context = std::move(context);
    core.backend = &backend;
    // Comes before the windows are created, so the backend already knows its host and context by
    // then.
    backend.attach(core, core.context);
    for (const auto& window : core.context.windows) {
        if (!window.create) continue;
        // Entered before creation, so the label already counts as known while `create_window`
        // runs.
        core.windows.insert(window.label);
        auto created = backend.create_window(window);
        if (!created) return std::move(created).take_error();
    }
    {
        App app = core.handle();
        // Steps run in registration order with the windows already created; the first failure ends
        // `run` before the loop starts.
        for (auto& step : core.setup_steps) {
            auto done = step(app);
            if (!done) return std::move(done).take_error();
        }
    }
    std::shared_ptr<void> pressure_watch;
    if (core.pressure_source) {
        // The callback may come from another thread, in which case the release is posted to the
        // main one.
        auto watch = core.pressure_source(core.handle(), [&backend] {
            if (backend.on_main_thread()) {
                backend.release_memory();
            } else {
                backend.post([&backend] { backend.release_memory(); });
            }
        });
        if (watch) {
            pressure_watch = std::move(watch).value();
        } else {
            // Not fatal: the application runs on without the watch.
            std::fprintf(stderr, "memory pressure is not watched: %s\n", watch.error().c_str());
        }
    }
    int code = backend.run_loop();
    // Set before the watch is released, so other threads are refused new work as early as
    // possible.
    core.loop_ended = true;
    // Dropped before `run` returns, because the callback holds `backend` by reference.
    pressure_watch.reset();
    return code;
}

}  // namespace quellix::shell
