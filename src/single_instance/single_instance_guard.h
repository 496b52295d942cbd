#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "shell/app.h"
#include "support/env.h"
#include "support/result.h"

namespace quellix::single_instance {

// The names of the session's two objects. On Windows they go into the "Local\" namespace.
inline constexpr std::string_view kMutexName = "Quellix.Main.7A49F521-1E89-49F8-8DC2-2266856A8D0C.Mutex";
inline constexpr std::string_view kActivationEventName = "Quellix.Main.7A49F521-1E89-49F8-8DC2-2266856A8D0C.Activate";

class SingleInstanceGuard;

// Another copy of the main mode runs in this session and has been asked to show its window.
struct AnotherCopySignalled {};

using AcquireOutcome = std::variant<SingleInstanceGuard, AnotherCopySignalled>;

// Keeps one copy of the main mode per session. The first copy holds the guard; later starts signal its
// activation event, and its listener answers each signal.
class SingleInstanceGuard {
public:
    // `env` gives the session (Linux: `XDG_RUNTIME_DIR`). Errors are system error texts.
    static Result<AcquireOutcome> acquire(const Env& env = Env::real());

    SingleInstanceGuard(SingleInstanceGuard&&) noexcept;
    SingleInstanceGuard& operator=(SingleInstanceGuard&&) noexcept;
    ~SingleInstanceGuard();

    // Has `app`'s event loop call `on_activation` on the main thread for every signal (several signals that
    // arrive before it gets to them count as one); no thread of its own waits. Once a listener runs, later
    // calls change nothing and succeed. Errors of `on_activation` are dropped.
    Result<void> start_activation_listener(const shell::App& app, std::function<void()> on_activation);

    // Ends the listener, then closes the objects; the next start in this session is a first copy again. On
    // the main thread no report runs after it; elsewhere one already under way still ends. Also run by the
    // destructor; a second call does nothing.
    void release();

private:
    struct State;
    explicit SingleInstanceGuard(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace quellix::single_instance
