/*
 * Keeps one agent process alive and tells callers its state. start() spawns the agent with
 * retries, stores it in the slot of AgentShared and launches a monitor thread, which probes it,
 * replaces it when it exits or stops answering, and gives up once the restart budget is spent. The
 * process slot, the leftovers and the lifecycle record have separate locks, and trees from the
 * shared slot and leftovers are ended after those locks are released. stop() sets the shared stop
 * flag, joins the monitor and only then ends the agent, so nothing can refill the slot afterwards.
 */
#include "agent/managed_agent.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/io_error.h"
#include "platform/path_owner.h"
#include "support/thread_name.h"

namespace quellix::agent {
namespace {

// Clears the running and ready flags and the pid together, so a failure record never shows the pid
// of an agent that is gone.
AgentLifecycleRecord failed(std::string code, std::uint8_t attempts) {
    return AgentLifecycleRecord{false, false, std::nullopt, std::move(code), attempts};
}

AgentLifecycleRecord ready_record(const AgentProcess& process, std::uint8_t attempts) {
    return AgentLifecycleRecord{true, true, static_cast<std::uint32_t>(process.identity().pid), std::nullopt, attempts};
}

// Returns a copy, so the caller can probe or compare without keeping the slot locked. An empty
// slot and an unusable lock both give none.
std::optional<AgentProcessIdentity> running_identity(AgentShared& shared) {
    auto slot = shared.child.lock(kPoisonedLockText);
    if (!slot || !*slot.value()) return std::nullopt;
    return (*slot.value())->identity();
}

// Ends processes that exited but may have left children running. The list is moved out under the
// lock and the trees are ended after it, so look_at_child can add to the list meanwhile without
// waiting.
void end_leftovers(AgentShared& shared) {
    std::vector<std::unique_ptr<AgentProcess>> ended;
    {
        auto leftovers = shared.ended.lock(kPoisonedLockText);
        if (!leftovers) return;
        ended = std::move(*leftovers.value());
        // A vector that was moved from by assignment has no promised content, so it is emptied
        // explicitly.
        leftovers.value()->clear();
    }
    for (auto& process : ended) kill_agent_tree(*process);
}

// Takes the agent out of its slot, then ends its tree with the slot unlocked: a tree may take a second to
// die, and the status command on the main thread must not wait for it.
void kill_slot(AgentShared& shared) {
    std::unique_ptr<AgentProcess> condemned;
    {
        auto slot = shared.child.lock(kPoisonedLockText);
        if (!slot) return;
        condemned = std::move(*slot.value());
    }
    if (condemned) kill_agent_tree(*condemned);
    // Runs even when the slot was empty: an agent that a status call already took out sits in the
    // leftovers, and its children still need ending.
    end_leftovers(shared);
}

// Missing means the slot was already empty; exited means this very look found the end. The
// difference keeps check_agent_process from recording an exit on an empty slot.
enum class Liveness { running, missing, check_failed, exited, broken };

Liveness look_at_child(AgentShared& shared) {
    std::unique_ptr<AgentProcess> ended;
    {
        auto slot = shared.child.lock(kPoisonedLockText);
        if (!slot) return Liveness::broken;
        auto& process = *slot.value();
        if (!process) return Liveness::missing;
        auto status = process->try_wait();
        // The process stays in its slot here, so a later look can ask again and kill_slot can
        // still reach it.
        if (!status) return Liveness::check_failed;
        if (!status.value()) return Liveness::running;
        // Emptying the slot makes the exit show once: the next look finds the slot missing and
        // leaves the record alone.
        ended = std::move(process);
    }
    // What it started may still run, orphaned. Ended by the next start, the monitor or the stop, never
    // here: the status command on the main thread comes this way too.
    auto leftovers = shared.ended.lock(kPoisonedLockText);
    if (leftovers) leftovers.value()->push_back(std::move(ended));
    return Liveness::exited;
}

}  // namespace

// Stores the record and shows it to the observer under one lock, so the observer sees records in
// the order they were stored. It must therefore not ask for the record's lock itself.
void record_agent_status(AgentShared& shared, AgentLifecycleRecord record) {
    auto locked = shared.lifecycle.lock(kPoisonedLockText);
    if (!locked) return;
    *locked.value() = std::move(record);
    if (shared.observer) shared.observer(*locked.value());
}

std::uint8_t current_restart_attempts(AgentShared& shared) {
    auto locked = shared.lifecycle.lock(kPoisonedLockText);
    return locked ? locked.value()->restart_attempts : 0;
}

// Splits the error in two: the code goes into the record with the attempt count kept, the message
// goes back for the caller to return.
std::string record_agent_error(AgentShared& shared, const AgentError& error) {
    record_agent_status(shared, failed(error.code, current_restart_attempts(shared)));
    return error.message;
}

// Asks the system for the child's state and brings the record in line when something has changed.
// True only while the agent runs, which says nothing about its health.
bool check_agent_process(AgentShared& shared) {
    // The slot's lock is released before the record's is taken: never two at once.
    switch (look_at_child(shared)) {
        case Liveness::running: return true;
        // The record is left as it is, so the reason an earlier failure wrote there stays visible.
        case Liveness::missing: return false;
        case Liveness::broken: record_agent_status(shared, failed("agent_state_unavailable", 0)); return false;
        case Liveness::check_failed:
            record_agent_status(shared, failed("agent_process_check_failed", current_restart_attempts(shared)));
            return false;
        case Liveness::exited:
            record_agent_status(shared, failed("agent_process_exited", current_restart_attempts(shared)));
            return false;
    }
    return false;
}

// False means the stop flag ended the pause, and the callers here give up at once.
bool wait_unless_stopped(Clock& clock, StopFlag& stop, Clock::Duration duration) {
    return stop.wait_unless_set(clock, duration);
}

// Does nothing if a port is already held. A failed bind is ignored, because take_idle_port then
// tries to bind again and reports the error.
void hold_idle_port(AgentShared& shared, std::string_view endpoint) {
    auto slot = shared.idle_port.lock(kPoisonedLockText);
    if (!slot || *slot.value()) return;
    if (auto bound = reserve_agent_port(endpoint)) slot.value()->emplace(std::move(bound).value());
}

Result<platform::LoopbackListener> take_idle_port(AgentShared& shared, std::string_view endpoint) {
    {
        auto slot = shared.idle_port.lock(kPoisonedLockText);
        // The exchange leaves the slot truly empty. Moving from the listener alone would leave a
        // value in the optional, and hold_idle_port would take the port for held.
        if (slot && *slot.value()) return std::move(*std::exchange(*slot.value(), std::nullopt));
    }
    return reserve_agent_port(endpoint);
}

// A failed primary configuration does not fail the build if the fallback works: the object is made
// with the primary's error kept, and start() returns that error for a managed agent. Only when
// both fail is there no object, and the message names both causes.
Result<std::shared_ptr<ManagedAgent>> ManagedAgent::build(const Env& env, Clock& clock, const HostPaths& paths,
                                                          ManagedAgentOptions options) {
    auto primary = primary_configuration(env, paths);
    if (primary) {
        return std::shared_ptr<ManagedAgent>(new ManagedAgent(env, clock, std::move(primary).value(), std::nullopt,
                                                              agent_data_dir(env, paths), std::move(options)));
    }
    auto fallback = fallback_configuration(env, paths);
    if (!fallback) {
        return err("failed to initialize local agent credentials: " + primary.error() +
                   "; fallback failed: " + fallback.error());
    }
    return std::shared_ptr<ManagedAgent>(new ManagedAgent(env, clock, std::move(fallback).value(), primary.error(),
                                                          agent_data_dir(env, paths), std::move(options)));
}

ManagedAgent::ManagedAgent(const Env& env, Clock& clock, AgentConfiguration configuration,
                           std::optional<std::string> initialization_error, fs::path data_dir,
                           ManagedAgentOptions options)
    : env_(env),
      clock_(clock),
      credentials_(std::move(configuration.credentials)),
      initialization_error_(std::move(initialization_error)),
      data_dir_(std::move(data_dir)),
      shared_(std::make_shared<AgentShared>()),
      reserved_listener_(std::move(configuration.reserved)) {
    // Set before any other thread can share this state, so no lock is needed here.
    shared_->observer = std::move(options.record_observer);
    if (initialization_error_) {
        auto locked = shared_->lifecycle.lock(kPoisonedLockText);
        // Written straight into the record, so status calls show the failure even before start()
        // is called. The observer is not told.
        if (locked) locked.value()->error = "agent_initialization_failed";
    }
}

// Calls stop() only if there is a monitor or an agent, so an object already stopped does not send
// its observer another blank record. The stop is needed for the monitor, since destroying a
// joinable std::thread terminates the program. Each lock is dropped with its own statement,
// because stop() takes them again.
ManagedAgent::~ManagedAgent() {
    bool monitoring = false;
    if (auto handle = monitor_thread_.lock(kPoisonedLockText)) monitoring = handle.value()->has_value();
    bool holding = false;
    if (auto slot = shared_->child.lock(kPoisonedLockText)) holding = *slot.value() != nullptr;
    if (monitoring || holding) stop();
}

// Safe to repeat: a ready agent gives success at once. Otherwise the order is to reap an old
// monitor, clear the stop flag, spawn with retries, fill the slot, record readiness and start the
// new monitor.
Result<void> ManagedAgent::start(std::shared_ptr<AgentHost> host) {
    // An external agent is not ours to start: the rest of the set-up runs even on its fallback configuration,
    // which keeps its record and writes no GSI file.
    if (!is_agent_managed(env_)) return ok();
    if (initialization_error_) {
        record_agent_status(*shared_, failed("agent_initialization_failed", 0));
        return err(*initialization_error_);
    }
    (void)check_agent_process(*shared_);
    // Children of an agent that ended earlier are cleared away before a new one starts.
    end_leftovers(*shared_);
    {
        auto record = shared_->lifecycle.lock(kPoisonedLockText);
        if (!record) return std::move(record).take_error();
        // The check above has just refreshed the record, so an agent that died since the last look
        // no longer counts as ready.
        if (record.value()->ready) return ok();
    }
    {
        auto handle = monitor_thread_.lock(kPoisonedLockText);
        if (!handle) return std::move(handle).take_error();
        if (auto& monitor = *handle.value()) {
            // A monitor still at work may be about to fill the slot itself, so a second start is
            // refused instead of racing with it.
            if (!monitor->finished->load()) return err(std::string(kMonitorActiveText));
            monitor->thread.join();
            bool panicked = monitor->panicked->load();
            // Reset before the panic is reported, so the error comes back once and the next
            // start() can go on.
            monitor.reset();
            if (panicked) return err(std::string(kMonitorPanickedText));
        }
    }
    shared_->stop.clear();
    // Read after the clear: a cancellation that raced with it has set the flag again, or is seen here.
    if (exiting_.load()) shared_->stop.set();
    record_agent_status(*shared_, AgentLifecycleRecord{});

    std::optional<platform::LoopbackListener> listener;
    {
        auto slot = reserved_listener_.lock(kPoisonedLockText);
        if (!slot) return std::move(slot).take_error();
        // The port reserved at construction serves one start; the exchange leaves nothing behind
        // for a later one.
        listener = std::exchange(*slot.value(), std::nullopt);
    }
    if (!listener) {
        auto reserved = reserve_agent_port(credentials_.endpoint);
        if (!reserved) {
            record_agent_status(*shared_, failed("agent_port_unavailable", 0));
            return std::move(reserved).take_error();
        }
        listener.emplace(std::move(reserved).value());
    }

    auto started = start_with_retries(*host, std::move(*listener));
    if (!started) {
        hold_idle_port(*shared_, credentials_.endpoint);
        return err(record_agent_error(*shared_, started.error()));
    }
    auto agent = std::move(started).value();
    // Built before the process is moved into the slot, since the pointer is empty afterwards.
    const AgentLifecycleRecord ready = ready_record(*agent.process, agent.attempt);
    {
        auto slot = shared_->child.lock(kPoisonedLockText);
        if (!slot) {
            // Without the slot nobody would own this agent, so it is ended here instead of being
            // left unsupervised.
            kill_agent_tree(*agent.process);
            record_agent_status(*shared_, failed("agent_state_unavailable", 0));
            return std::move(slot).take_error();
        }
        *slot.value() = std::move(agent.process);
    }
    // Written after the slot is filled, so whoever reads a ready record can also find the process.
    record_agent_status(*shared_, ready);

    // The attempts used so far go along, so retries during the start count against the monitor's
    // restart budget. If the thread cannot start, the agent is ended too: it would run with nobody
    // to replace it.
    if (auto monitor = start_monitor(std::move(host), agent.attempt); !monitor) {
        kill_slot(*shared_);
        record_agent_status(*shared_, failed("agent_monitor_start_failed", 0));
        return monitor;
    }
    return ok();
}

// Attempt 0 uses the listener passed in; later ones bind the port again and pause first. Only
// retryable codes lead to another round.
AgentOutcome<ManagedAgent::StartedAgent> ManagedAgent::start_with_retries(AgentHost& host,
                                                                          platform::LoopbackListener listener) {
    std::optional<platform::LoopbackListener> reserved(std::move(listener));
    for (std::uint8_t attempt = 0; attempt < kFirstStartAttempts; ++attempt) {
        if (attempt >= 1) {
            // Held through the pause: the port the last attempt let go is nobody else's meanwhile.
            auto bound = reserve_agent_port(credentials_.endpoint);
            if (!bound) return AgentError{"agent_port_unavailable", bound.error()};
            reserved.emplace(std::move(bound).value());
            record_agent_status(*shared_, failed("agent_restart_pending", attempt));
            // The pauses are indexed from the first retry: attempt 1 waits kRetryPauses[0],
            // attempt 2 waits kRetryPauses[1].
            if (!wait_unless_stopped(clock_, shared_->stop, kRetryPauses[attempt - 1])) {
                return AgentError{"agent_start_cancelled", std::string(kStartCancelledText)};
            }
        }
        auto spawned = spawn_agent(host, clock_, credentials_, std::move(*reserved), shared_->stop);
        // The listener was moved into the spawn, so the leftover shell is dropped and the optional
        // holds a value only while it has a port.
        reserved.reset();
        if (spawned) return StartedAgent{std::move(spawned).value(), attempt};
        const auto& error = spawned.error();
        // The last attempt returns its own error, so the caller learns the real cause and not
        // merely that the attempts ran out.
        if (!is_retryable_start_code(error.code) || attempt + 1 == kFirstStartAttempts) return error;
        record_agent_status(*shared_, failed(error.code, attempt));
    }
    return AgentError{"agent_start_cancelled", std::string(kStartCancelledText)};  // not reached
}

Result<void> ManagedAgent::start_monitor(std::shared_ptr<AgentHost> host, std::uint8_t attempts) {
    auto handle = monitor_thread_.lock(kPoisonedLockText);
    if (!handle) return std::move(handle).take_error();
    if (auto& monitor = *handle.value()) {
        // A monitor that still runs is kept and counts as success; two of them would compete for
        // one slot.
        if (!monitor->finished->load()) return ok();
        monitor->thread.join();
        bool panicked = monitor->panicked->load();
        monitor.reset();
        if (panicked) return err(std::string(kMonitorPanickedText));
    }
    // Shared between the thread and its handle, so each side can use the flags whichever goes
    // first.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto panicked = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread holds its own share of the state and the host, and a copy of the credentials.
        // The clock is only referenced and must outlive the thread.
        std::thread thread([shared = shared_, host = std::move(host), &clock = clock_, credentials = credentials_,
                            attempts, finished, panicked]() mutable {
            set_current_thread_name(kMonitorThreadName, kMonitorKernelName);
            // An exception that leaves a thread's function terminates the whole program, so it
            // becomes a flag that a later start reports.
            try {
                run_agent_monitor(std::move(shared), std::move(host), clock, std::move(credentials), attempts);
            } catch (...) {
                panicked->store(true);
            }
            // Stored last: whoever sees finished set can rely on the panicked flag and joins with
            // hardly any wait.
            finished->store(true);
        });
        *handle.value() = MonitorHandle{std::move(thread), finished, panicked};
    } catch (const std::system_error& e) {
        // The std::thread constructor throws this when the system cannot create a thread.
        return err(platform::io_error_text(e.code().value()));
    }
    return ok();
}

void ManagedAgent::cancel_for_exit() {
    // Must come before the stop flag. start() clears that flag and then reads exiting_, so a
    // cancellation either sets the flag after the clear or is seen by the read; the reverse order
    // would leave a gap between the two.
    exiting_.store(true);
    shared_->stop.set();
}

void ManagedAgent::stop() {
    // Set before the join: it cuts the monitor's pauses short, and without it the join could last
    // as long as the agent stays healthy.
    shared_->stop.set();
    if (auto handle = monitor_thread_.lock(kPoisonedLockText)) {
        // Joined with the handle's lock held, which is possible because the monitor never takes
        // that lock. A start() that arrives meanwhile waits there.
        if (auto monitor = std::exchange(*handle.value(), std::nullopt)) monitor->thread.join();
    }
    // After the join, so an agent the monitor stored just before it saw the flag ends too.
    kill_slot(*shared_);
    // A blank record, not a failure: a wanted stop leaves no error code behind.
    record_agent_status(*shared_, AgentLifecycleRecord{});
}

// Gives out the token for a managed agent only once the port's listener is shown to be that
// agent's. An external agent has no process here to compare with, so its settings are returned
// unchecked.
Result<AgentConnection> ManagedAgent::connection() {
    if (is_agent_managed(env_) && !listener_is_agents()) return err(std::string(kAgentUnavailableText));
    return AgentConnection{credentials_.endpoint, credentials_.local_api_token};
}

// Finds the socket listening on the port and asks whether a process of the agent's tree holds it.
// Any step that cannot be answered counts as no.
bool ManagedAgent::listener_is_agents() {
    if (initialization_error_) return false;
    auto agent = running_identity(*shared_);
    auto port = endpoint_port(credentials_.endpoint);
    if (!agent || !port) return false;
    auto listening = platform::loopback_listener(port.value());
    if (!listening || !listening.value()) return false;
    const platform::ListeningSocket socket = *listening.value();
    // Another account's listener is never the agent's, and needs no further look.
    if (socket.uid != platform::effective_user_id()) return false;
    // All three values must match. A new socket changes the inode, and a restarted agent changes
    // the pid or the start time, so an old proof does not carry over.
    auto same = [&](const ProvenListener& proven) {
        return proven.inode == socket.inode && proven.agent.pid == agent->pid &&
               proven.agent.start_time == agent->start_time;
    };
    {
        auto cached = proven_listener_.lock(kPoisonedLockText);
        if (!cached) return false;
        // Spares the search through the process tree on repeated calls. Only positive answers are
        // kept, so a refusal is looked at afresh each time.
        if (*cached.value() && same(**cached.value())) return true;
    }
    if (socket_of_process_tree(socket.inode, *agent).verdict != ListenerVerdict::trusted) return false;
    // If the cache cannot be locked the answer still stands; the next call just has to prove it
    // again.
    if (auto cached = proven_listener_.lock(kPoisonedLockText)) *cached.value() = ProvenListener{socket.inode, *agent};
    return true;
}

// The check comes before the record's lock is taken, because it may write the record and needs
// that same lock. The reply is a copy, so the caller holds no lock.
Result<AgentLifecycleStatus> ManagedAgent::lifecycle_status() {
    AgentLifecycleStatus status;
    status.managed = is_agent_managed(env_);
    (void)check_agent_process(*shared_);
    auto record = shared_->lifecycle.lock(kLifecyclePoisonedText);
    if (!record) return std::move(record).take_error();
    status.record = *record.value();
    return status;
}

// Runs on the monitor thread until the stop flag is set or a restart is given up. The attempts
// passed in are those the start already used.
void run_agent_monitor(std::shared_ptr<AgentShared> shared, std::shared_ptr<AgentHost> host, Clock& clock,
                       AgentCredentials credentials, std::uint8_t attempts) {
    // Starts at now because the agent passed its health check before this thread was launched.
    // None means there is no unbroken healthy stretch at present.
    std::optional<Clock::Instant> healthy_since = clock.now();
    int failures = 0;
    auto& stop = shared->stop;

    // Restarts until an agent is ready (true) or the thread must end (false).
    auto restart = [&]() -> bool {
        for (;;) {
            if (stop.is_set()) return false;
            // At once, and also when no restart follows: the port the agent left is nobody else's.
            hold_idle_port(*shared, credentials.endpoint);
            // Tested before the pause is looked up, so attempts stays below the budget when it
            // indexes kRetryPauses. With attempts at 1 the next restart waits kRetryPauses[1] and
            // is recorded as 2.
            if (attempts >= kRestartBudget) {
                record_agent_status(*shared, failed("agent_restart_exhausted", attempts));
                return false;
            }
            const auto n = static_cast<std::uint8_t>(attempts + 1);
            record_agent_status(*shared, failed("agent_restart_pending", n));
            if (!wait_unless_stopped(clock, stop, kRetryPauses[attempts])) return false;
            end_leftovers(*shared);
            auto listener = take_idle_port(*shared, credentials.endpoint);
            if (!listener) {
                record_agent_status(*shared, failed("agent_port_unavailable", n));
                // Another bind failure is not waited out: the monitor ends, and a new start() is
                // needed to go on.
                return false;
            }
            // Counted before the spawn, so a failed one uses up budget too and the loop cannot go
            // on forever.
            attempts = n;
            auto spawned = spawn_agent(*host, clock, credentials, std::move(listener).value(), stop);
            if (!spawned) {
                record_agent_status(*shared, failed(spawned.error().code, n));
                if (is_retryable_start_code(spawned.error().code)) continue;
                return false;
            }
            auto process = std::move(spawned).value();
            const AgentLifecycleRecord ready = ready_record(*process, n);
            {
                auto slot = shared->child.lock(kPoisonedLockText);
                if (!slot) {
                    kill_agent_tree(*process);
                    record_agent_status(*shared, failed("agent_state_unavailable", n));
                    return false;
                }
                *slot.value() = std::move(process);
            }
            record_agent_status(*shared, ready);
            // The healthy stretch and the failure count begin anew, but attempts does not: it
            // returns to 0 only after the agent has stayed healthy long enough.
            healthy_since = clock.now();
            failures = 0;
            return true;
        }
    };

    for (;;) {
        if (stop.is_set() || !wait_unless_stopped(clock, stop, kMonitorInterval)) return;
        // Also false when a status call noticed the exit first and emptied the slot, so a restart
        // does not depend on the monitor being the first to look.
        if (!check_agent_process(*shared)) {
            healthy_since.reset();
            // What the dead agent started goes with it, also when no restart follows.
            end_leftovers(*shared);
            record_agent_status(*shared, failed("agent_process_exited", attempts));
            if (!restart()) return;
            continue;
        }
        auto identity = running_identity(*shared);
        // The slot may have been emptied since the check above. That counts as a failed probe, and
        // the next round finds the process missing.
        auto health =
            identity ? host->check_health(credentials, *identity) : Result<void>(err("agent_state_unavailable"));
        if (health) {
            auto now = clock.now();
            if (!healthy_since) healthy_since = now;
            // Whole seconds, rounded down, since the first good probe after the last failure. This
            // keeps an agent that dies soon after each start from getting a fresh budget every
            // time.
            if (std::chrono::duration_cast<std::chrono::seconds>(now - *healthy_since) >= kHealthyTimeToRestoreBudget) {
                attempts = 0;
            }
            std::optional<std::uint32_t> pid;
            if (auto current = running_identity(*shared)) pid = static_cast<std::uint32_t>(current->pid);
            record_agent_status(*shared, AgentLifecycleRecord{true, true, pid, std::nullopt, attempts});
            failures = 0;
            continue;
        }
        healthy_since.reset();
        // One failed probe ends the healthy stretch but leaves agent and record alone. Only an
        // unbroken run of failures condemns it, since a good probe sets the count back to 0.
        if (++failures < kFailedProbesToCondemn) continue;
        // The old agent is ended before restart() tries to hold the port, which the agent may
        // still be using.
        kill_slot(*shared);
        record_agent_status(*shared, failed("agent_healthcheck_failed", attempts));
        if (!restart()) return;
    }
}

// The result carries the local API token in clear text, so it must not end up in a log.
Json connection_json(const AgentConnection& connection) {
    Json json = Json::object();
    json["endpoint"] = connection.endpoint;
    json["localApiToken"] = connection.local_api_token;
    return json;
}

// An unset pid or error is written as null, so the object has the same keys in every state.
Json lifecycle_status_json(const AgentLifecycleStatus& status) {
    Json json = Json::object();
    json["managed"] = status.managed;
    json["running"] = status.record.running;
    json["ready"] = status.record.ready;
    json["pid"] = status.record.pid ? Json(*status.record.pid) : Json(nullptr);
    json["error"] = status.record.error ? Json(*status.record.error) : Json(nullptr);
    json["restartAttempts"] = status.record.restart_attempts;
    return json;
}

}  // namespace quellix::agent
