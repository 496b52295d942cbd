#include "single_instance/single_instance_guard.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/named_objects.h"

namespace quellix::single_instance {

struct SingleInstanceGuard::State {
    // A plain mutex: nothing that can fail is done under it, and a broken lock would be taken over anyway.
    std::mutex listener_lock;
    std::unique_ptr<shell::DescriptorWatch> listener;
    platform::NamedMutex mutex;
    // Shared with the listener's reports, so one under way when the guard goes still reads its own FIFO.
    std::shared_ptr<platform::AutoResetEvent> activation_event;
};

namespace {

constexpr std::string_view kListenerFailed = "Не удалось запустить обработчик повторного запуска: ";

// One report of the activation event's descriptor: clears the event and answers it; false ends the watch.
bool answer_activation(platform::AutoResetEvent& event, const std::function<void()>& on_activation, bool failed) {
    // A FIFO held read-write never hangs up: a failure is for good.
    if (failed) return false;
    auto cleared = event.reset();
    if (!cleared) return false;
    if (!*cleared) return true;
    try {
        on_activation();
    } catch (...) {
        // Restoring the window is best effort; the listener keeps answering.
    }
    return true;
}

}  // namespace

Result<AcquireOutcome> SingleInstanceGuard::acquire(const Env& env) {
    auto scope = platform::session_object_scope(env);
    if (!scope) return std::move(scope).take_error();

    // The event before the mutex: a copy that then finds the mutex taken writes into an event that its
    // holder already keeps open, so a signal sent while the first copy is still starting is kept for its
    // listener (a FIFO that nobody holds would drop it).
    auto activation_event = platform::AutoResetEvent::create_named(*scope, kActivationEventName);
    if (!activation_event) return std::move(activation_event).take_error();
    auto mutex = platform::NamedMutex::create(*scope, kMutexName);
    if (!mutex) return std::move(mutex).take_error();

    if (mutex->already_existed()) {
        auto signalled = activation_event->set();
        activation_event->close();
        mutex->close();
        if (!signalled) return std::move(signalled).take_error();
        return AcquireOutcome(AnotherCopySignalled{});
    }

    auto state = std::make_unique<State>();
    state->mutex = std::move(*mutex);
    state->activation_event = std::make_shared<platform::AutoResetEvent>(std::move(*activation_event));
    return AcquireOutcome(SingleInstanceGuard(std::move(state)));
}

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

Result<void> SingleInstanceGuard::start_activation_listener(const shell::App& app,
                                                            std::function<void()> on_activation) {
    if (!state_) return err("single-instance guard is released");
    std::lock_guard lock(state_->listener_lock);
    if (state_->listener) return ok();
    auto watch = app.watch_descriptor(state_->activation_event->descriptor(), shell::DescriptorCondition::readable,
                                      [event = state_->activation_event, on_activation = std::move(on_activation)](
                                          bool failed) { return answer_activation(*event, on_activation, failed); });
    if (!watch) return err(std::string(kListenerFailed) + watch.error());
    state_->listener = std::move(watch).value();
    return ok();
}

void SingleInstanceGuard::release() {
    if (!state_) return;
    std::unique_ptr<State> state = std::move(state_);
    {
        std::lock_guard lock(state->listener_lock);
        state->listener.reset();
    }
    state->activation_event.reset();
    state->mutex.close();
}

}  // namespace quellix::single_instance
