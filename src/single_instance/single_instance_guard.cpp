#include "single_instance/single_instance_guard.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/io_error.h"
#include "platform/named_objects.h"
#include "support/thread_name.h"

namespace quellix::single_instance {

struct SingleInstanceGuard::State {
    // A plain mutex: nothing that can fail is done under it, and a broken lock would be taken over anyway.
    std::mutex listener_lock;
    std::optional<std::thread> listener;
    platform::NamedMutex mutex;
    platform::AutoResetEvent activation_event;
    platform::AutoResetEvent stop_event;
};

namespace {

constexpr std::string_view kListenerFailed = "Не удалось запустить обработчик повторного запуска: ";

void run_activation_listener(platform::AutoResetEvent& activation_event, platform::AutoResetEvent& stop_event,
                             const std::function<void()>& on_activation) {
    set_current_thread_name("quellix-single-instance", "qlx-single-inst");
    // The activation event comes first, so a signal that arrives together with the stop is still answered.
    std::array<platform::AutoResetEvent*, 2> events{&activation_event, &stop_event};
    for (;;) {
        auto woken = platform::wait_any(events);
        if (!woken || *woken != 0) return;
        try {
            on_activation();
        } catch (...) {
            // Restoring the window is best effort; the listener keeps answering.
        }
    }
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

    auto stop_event = platform::AutoResetEvent::create_unnamed();
    if (!stop_event) return std::move(stop_event).take_error();

    auto state = std::make_unique<State>();
    state->mutex = std::move(*mutex);
    state->activation_event = std::move(*activation_event);
    state->stop_event = std::move(*stop_event);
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

Result<void> SingleInstanceGuard::start_activation_listener(std::function<void()> on_activation) {
    if (!state_) return err("single-instance guard is released");
    std::lock_guard lock(state_->listener_lock);
    if (state_->listener) return ok();
    try {
        // The thread uses the guard's own events; `release` closes them only after joining it.
        state_->listener.emplace(run_activation_listener, std::ref(state_->activation_event),
                                 std::ref(state_->stop_event), std::move(on_activation));
    } catch (const std::system_error& error) {
        return err(std::string(kListenerFailed) + platform::io_error_text(error.code().value()));
    } catch (const std::exception& error) {
        return err(std::string(kListenerFailed) + error.what());
    }
    return ok();
}

void SingleInstanceGuard::release() {
    if (!state_) return;
    std::unique_ptr<State> state = std::move(state_);
    [[maybe_unused]] auto stopped = state->stop_event.set();
    if (state->listener) state->listener->join();
    state->stop_event.close();
    state->activation_event.close();
    state->mutex.close();
}

}  // namespace quellix::single_instance
