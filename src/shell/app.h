#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/app_config.h"
#include "shell/backend.h"
#include "shell/events.h"
#include "support/json.h"
#include "support/result.h"

namespace quellix::shell {

// The rejection of a command that no table knows.
inline constexpr std::string_view kUnknownCommand = "command not found";
// The rejection of every framework operation that no grant names for the calling window.
inline constexpr std::string_view kOperationNotAllowed = "framework operation not allowed";

class Core;

// One command call from a page. Answer it exactly once, from any thread; later answers are ignored.
// A call that is dropped unanswered is rejected, so no page waits for ever.
class Invocation {
public:
    const std::string& command() const;
    const Json& args() const;
    const std::string& window_label() const;

    void resolve(Json value) const;
    void reject(std::string text) const;

private:
    friend class Core;
    struct State;
    explicit Invocation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A copyable handle on the running application. Methods may be called from any thread unless noted:
// window operations, events and scripts off the main thread are posted to it and answer success once
// posted (or an error for an unknown window or an ended loop); on it they run at once.
class App {
public:
    const AppContext& context() const;

    // The state registered for `T`; an error that names the type when this mode registered none, so a
    // command that asks for it answers that text.
    template <class T>
    Result<std::shared_ptr<T>> state() const {
        auto found = find_state(typeid(T));
        if (!found) return missing_state(typeid(T));
        return std::static_pointer_cast<T>(std::move(found));
    }
    // The state registered for `T`, or null.
    template <class T>
    T* try_state() const {
        return static_cast<T*>(find_state(typeid(T)).get());
    }

    bool has_window(std::string_view label) const;
    Result<void> window_op(std::string_view label, WindowOp op) const;
    Result<unsigned long> native_window(std::string_view label) const;
    // Delivers `event` with `payload` to the pages of window `label` only, in the order of the calls.
    Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) const;
    Result<void> run_script(std::string_view label, std::string script) const;

    // Main thread only.
    Result<void> build_tray(TraySpec spec) const;

    // Ends the application with `code`: the loop stops and the process ends with that code. Never blocks;
    // when no loop can take it, the process ends at once. Only the first request counts; later ones do
    // nothing.
    void exit(int code) const;
    // Runs `task` on the main thread; false when the loop has ended.
    bool post(std::function<void()> task) const;
    bool on_main_thread() const;
    // Has the event loop watch `fd` and call `on_ready` on the main thread (`Backend::watch_descriptor`); an
    // error once the loop has ended.
    Result<std::unique_ptr<DescriptorWatch>> watch_descriptor(int fd, DescriptorCondition condition,
                                                              DescriptorReady on_ready) const;
    // Runs blocking work on the elastic worker pool.
    void spawn_blocking(std::function<void()> job) const;

private:
    friend class Core;
    explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<void> find_state(std::type_index type) const;
    static Error missing_state(std::type_index type);
    std::shared_ptr<Core> core_;
};

// A framework extension: answers the operations "plugin:<name>|<operation>" that a grant allows.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Answers `operation` (the part after "|"); false when it has no such operation.
    virtual bool invoke(App& app, const std::string& operation, const Invocation& call) = 0;
    // Frees resource `rid` that this plugin handed a page ("plugin:resources|close"); false when it is not
    // one of its own.
    virtual bool close_resource(App& app, std::uint32_t rid) {
        (void)app;
        (void)rid;
        return false;
    }
};

using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHook = std::function<void(App&, const std::string& label, WindowEvent&)>;
using PageLoadHook = std::function<void(App&, const std::string& label, const PageLoad&)>;
using WebProcessEndHook = std::function<void(App&, const std::string& label, const WebProcessEnd&)>;
// Starts watching the system's memory pressure (through `app`'s loop, or otherwise); `on_pressure` may be
// called on any thread, once per report. The answer keeps the watch going until it is released; the error
// says why there is none.
using MemoryPressureSource =
    std::function<Result<std::shared_ptr<void>>(const App& app, std::function<void()> on_pressure)>;
// Answers a page command; returns false when the command is not in the table.
using CommandHandler = std::function<bool(App&, const Invocation&)>;

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();

    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    // Registers a state object, looked up by type; registration order is kept.
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> state) {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }
    // Each of these adds to a list; the framework calls the list in registration order.
    // Setup steps run once on the main thread; the first that fails ends `run` with its error.
    AppBuilder& setup(SetupHook hook);
    // Every window-event hook sees every event; a close stays prevented once any of them prevents it.
    AppBuilder& on_window_event(WindowEventHook hook);
    AppBuilder& on_page_load(PageLoadHook hook);
    // Told on the main thread when the process of a window's page has ended. None set: the window stays as
    // it is, dead.
    AppBuilder& on_web_process_end(WebProcessEndHook hook);
    // The first handler that knows the command answers it; when none does, the call is rejected with
    // `kUnknownCommand`.
    AppBuilder& invoke_handler(CommandHandler handler);
    // While the loop runs, each report of `source` has the backend release memory on the main thread. A
    // source that cannot watch costs one line on standard error. None set: nothing is watched.
    AppBuilder& memory_pressure_source(MemoryPressureSource source);

    // The types in registration order (for tests and diagnostics).
    std::vector<std::type_index> managed_types() const;

    // Creates the windows, runs setup on the main thread, then the event loop. Returns the exit code;
    // an error when setup or window creation fails.
    Result<int> run(AppContext context, Backend& backend);

private:
    AppBuilder& manage_erased(std::type_index type, std::shared_ptr<void> state);
    std::shared_ptr<Core> core_;
};

}  // namespace quellix::shell
