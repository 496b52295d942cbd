/*
 * Keeps windows, tray, scripts and a record of operations in memory, and runs an event loop over a
 * task queue and watched descriptors. attach() comes first, on the thread that later runs
 * run_loop(), because it stores the host and that thread's identity. Other threads hand work over
 * with post(), or with run_on_loop(), which waits for it; simulated user actions such as close()
 * and menu() reach their handlers that way. One mutex guards the queue, windows and records, and
 * it is released around tasks, descriptor callbacks and handlers, since these may call back in.
 * quit() queues the point where the loop stops, after which post() refuses work.
 */
#include "shell/fake/fake_backend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <vector>

namespace quellix::shell {

// Ties a watch to the lifetime of the handle its owner holds. It keeps a reference to the backend,
// so the backend must outlive it.
class FakeBackend::WatchHandle final : public DescriptorWatch {
public:
    WatchHandle(FakeBackend& backend, std::uint64_t id) : backend_(backend), id_(id) {}
    ~WatchHandle() override { backend_.unwatch(id_); }

private:
    FakeBackend& backend_;
    std::uint64_t id_;
};

// Non-blocking, so that neither a wake-up nor the read that drains it can stall a thread holding
// the mutex. If creation fails the value is negative, and watch_descriptor() refuses to work.
FakeBackend::FakeBackend() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FakeBackend::~FakeBackend() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void FakeBackend::attach(BackendHost& host, const AppContext&) {
    std::lock_guard lock(mutex_);
    host_ = &host;
    // run_on_loop() runs its task directly on this thread and release_memory() counts by it, so
    // attaching from another thread than the loop's would mislead both.
    main_thread_ = std::this_thread::get_id();
}

Result<void> FakeBackend::create_window(const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    Window w;
    w.config = config;
    w.uri = std::string(kAppOrigin) + "/" + config.url;
    w.visible = config.visible;
    // All three settings must hold: a window created hidden starts unfocused even when its
    // configuration asks for focus.
    w.focused = config.visible && config.focus && config.focusable;
    w.size = {config.width, config.height};
    w.keep_above = config.always_on_top;
    windows_[config.label] = w;
    ops_.push_back(config.label + ":create");
    return ok();
}

Result<void> FakeBackend::window_op(const std::string& label, const WindowOp& op) {
    // A placement is only noted under the lock and acted on after it. post() and close() take the
    // same non-recursive mutex, so calling them inside the block would deadlock.
    std::optional<WindowOp::Place> placed;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return err("window not found: " + label);
        std::string record = label + ":" + to_string(op);
        // A planned failure is looked up by operation name alone, so one set for "place" meets the
        // next placement whatever its coordinates. It is used once, and it comes before the data
        // check, so its text wins over a size refusal.
        auto failure = failures_.find({label, std::string(op.name())});
        if (failure != failures_.end()) {
            std::string text = failure->second;
            failures_.erase(failure);
            ops_.push_back(record + ":failed");
            return err(text);
        }
        if (auto checked = check_window_op(label, op); !checked) {
            ops_.push_back(record + ":failed");
            return checked;
        }
        ops_.push_back(record);
        Window& w = it->second;
        visit(
            op, [&](const WindowOp::Show&) { w.visible = true; },
            [&](const WindowOp::Hide&) { w.visible = false, w.focused = false; },
            [&](const WindowOp::Minimize&) { w.minimized = true, w.focused = false; },
            [&](const WindowOp::Unminimize&) { w.minimized = false; },
            [&](const WindowOp::SetFocus&) { w.focused = w.config.focusable && w.visible; },
            [](const WindowOp::StartDragging&) {}, [](const WindowOp::Close&) {},
            [&](const WindowOp::ShowWithoutFocus&) { w.visible = true; },
            [&](const WindowOp::Place& place) { placed = place; },
            [&](const WindowOp::ClickThrough& click) { w.click_through = click.enabled; },
            [&](const WindowOp::KeepAbove& above) {
                // Each request to stay above counts as a raise, even when the flag was already
                // set; switching it off leaves the count alone.
                w.keep_above = above.enabled;
                if (above.enabled) ++w.raised;
            },
            [&](const WindowOp::DrawnArea& drawn) { w.drawn_area = drawn.rects; },
            [&](const WindowOp::Reload&) { ++w.reloads; }, [](const WindowOp::NewWebProcess&) {},
            [&](const WindowOp::ShowNotice& notice) { w.notice = notice.text; });
    }
    // A close asked by code raises the same request as the user's close.
    if (op.get<WindowOp::Close>() != nullptr) close(label);
    // As with a real window system, the new geometry is reported after the operation has returned.
    if (placed) {
        // The label and numbers are copied, because the task runs after the caller's references
        // may have ended.
        post([this, label, p = *placed] {
            set_geometry(label, WindowPosition{p.x, p.y}, WindowSize{p.width, p.height});
        });
    }
    return ok();
}

Result<void> FakeBackend::evaluate_script(const std::string& label, const std::string& script) {
    std::lock_guard lock(mutex_);
    if (windows_.count(label) == 0) return err("window not found: " + label);
    scripts_[label].push_back(script);
    return ok();
}

Result<void> FakeBackend::build_tray(const TraySpec& spec) {
    std::lock_guard lock(mutex_);
    tray_ = spec;
    ops_.push_back("tray:build");
    return ok();
}

// The handle is the window's place in `windows_` counted from 1, so it is never 0. It shifts when
// a window earlier in that order is added or removed.
Result<unsigned long> FakeBackend::native_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err("window not found: " + label);
    return static_cast<unsigned long>(std::distance(windows_.begin(), it) + 1);
}

int FakeBackend::run_loop() {
    std::unique_lock lock(mutex_);
    running_ = true;
    wake_.notify_all();
    // A quit asked before the loop ran ends it at once; one asked later takes its turn after the tasks
    // posted before it, as on a real loop.
    bool stop = quit_code_.has_value();
    while (!stop) {
        // Tasks go first: descriptors are polled only while the queue is empty. A condition
        // variable cannot wait on a descriptor, so with watches present the loop sleeps in poll()
        // instead.
        if (tasks_.empty() && !watches_.empty()) {
            poll_watches(lock);
            continue;
        }
        wake_.wait(lock, [&] { return !tasks_.empty() || !watches_.empty(); });
        // Woken by a new watch and not by a task: the next round goes to polling.
        if (tasks_.empty()) continue;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // A null task is the marker that quit() queues.
        if (!task) break;
        // The task runs unlocked, since it may post, quit or operate on windows.
        lock.unlock();
        task();
        lock.lock();
    }
    running_ = false;
    // Set before the lock is given up, so that no later post() can add a task nobody would run.
    // Clearing the queue also destroys the promises held in it, which releases callers waiting in
    // run_on_loop().
    ended_ = true;
    tasks_.clear();
    wake_.notify_all();
    return *quit_code_;
}

void FakeBackend::quit(int code) {
    std::lock_guard lock(mutex_);
    // The first code wins: quit(0) followed by quit(3) makes the loop return 0.
    if (!quit_code_) quit_code_ = code;
    if (!ended_) tasks_.push_back(nullptr);  // where the loop stops
    // The loop may be asleep on the condition variable or in poll(), and each needs its own
    // wake-up.
    wake_.notify_all();
    wake_poll();
}

// False means the loop has ended and the task was not taken. Posting before the loop runs is
// allowed; the task waits in the queue. Only accepted tasks are counted, and a quit marker is not.
bool FakeBackend::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
    ++posts_;
    wake_.notify_all();
    wake_poll();
    return true;
}

Result<std::unique_ptr<DescriptorWatch>> FakeBackend::watch_descriptor(int fd, DescriptorCondition condition,
                                                                       DescriptorReady on_ready) {
    if (fd < 0) return err("no descriptor to watch");
    std::lock_guard lock(mutex_);
    if (wake_fd_ < 0) return err("the fake loop has no wake-up descriptor");
    // Ids count upwards and are not handed out again, so a late unwatch() or a stale poll result
    // cannot hit a newer watch.
    std::uint64_t id = next_watch_++;
    short events = condition == DescriptorCondition::urgent ? POLLPRI : POLLIN;
    // The callback is shared so that poll_watches() can keep it alive while it runs, even if it
    // ends its own watch.
    watches_[id] = Watch{fd, events, std::make_shared<DescriptorReady>(std::move(on_ready))};
    wake_.notify_all();
    wake_poll();
    return std::unique_ptr<DescriptorWatch>(std::make_unique<WatchHandle>(*this, id));
}

// An id that is already gone is ignored, as when the callback had returned false before the handle
// was destroyed. The wake-up makes a sleeping poll() start over without the descriptor.
void FakeBackend::unwatch(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    watches_.erase(id);
    wake_poll();
}

void FakeBackend::wake_poll() {
    const std::uint64_t one = 1;
    // Each write adds one to the descriptor's counter. A write refused because the counter is full
    // can be ignored: the descriptor is readable then anyway.
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

// Expects the lock held and returns with it held, but gives it up while sleeping and during each
// callback. It works on a snapshot in which entry 0 is the wake-up descriptor and `ids[i]` belongs
// to `fds[i + 1]`.
void FakeBackend::poll_watches(std::unique_lock<std::mutex>& lock) {
    std::vector<std::uint64_t> ids;
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    for (const auto& [id, watch] : watches_) {
        ids.push_back(id);
        fds.push_back({watch.fd, watch.events, 0});
    }
    lock.unlock();
    int ready = ::poll(fds.data(), fds.size(), -1);
    lock.lock();
    // A signal can interrupt the sleep; run_loop() then simply comes round again.
    if (ready <= 0) return;
    std::uint64_t count = 0;
    // Reading resets the counter to zero, so any number of wake-ups costs one round; left unread,
    // it would make the next poll() return at once.
    if ((fds[0].revents & POLLIN) != 0) (void)!::read(wake_fd_, &count, sizeof count);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        short revents = fds[i + 1].revents;
        if (revents == 0) continue;
        // A watch ended while the loop slept is not reported.
        auto found = watches_.find(ids[i]);
        if (found == watches_.end()) continue;
        auto on_ready = found->second.on_ready;
        ++reports_;
        lock.unlock();
        // The argument tells the callback that the descriptor reported an error, a hang-up or
        // being invalid. Its answer decides whether the watch stays.
        bool keep = (*on_ready)((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0);
        lock.lock();
        // Erased by id, because the iterator found above may have become invalid while the lock
        // was released.
        if (!keep) watches_.erase(ids[i]);
    }
}

std::size_t FakeBackend::descriptor_watches() const {
    std::lock_guard lock(mutex_);
    return watches_.size();
}

std::uint64_t FakeBackend::descriptor_reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

void FakeBackend::release_memory() {
    std::lock_guard lock(mutex_);
    // Calls on the attached thread and calls from elsewhere are counted apart, so that each can be
    // read separately.
    if (std::this_thread::get_id() == main_thread_) {
        ++releases_;
    } else {
        ++releases_off_loop_;
    }
}

int FakeBackend::memory_releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
}

int FakeBackend::memory_releases_off_loop() const {
    std::lock_guard lock(mutex_);
    return releases_off_loop_;
}

std::uint64_t FakeBackend::posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
}

bool FakeBackend::on_main_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

void FakeBackend::run_on_loop(const std::function<void()>& task) {
    // Queuing from the loop's own thread and then waiting would block the thread that has to run
    // the task.
    if (on_main_thread()) {
        task();
        return;
    }
    // The closure owns the promise: a task that a quitting loop drops breaks it, so the caller never waits
    // for a loop that is gone.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The task is captured by reference, which holds because this function does not return before
    // the closure has run or been dropped.
    if (!post([&task, done = std::move(done)] {
            task();
            done->set_value();
        })) {
        return;
    }
    // wait() returns on a broken promise as well, where get() would throw. Before the loop has
    // started, this blocks until it does.
    finished.wait();
}

bool FakeBackend::wait_running(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // False on a timeout and also when the loop has already ended.
    return wake_.wait_for(lock, timeout, [&] { return running_ || ended_; }) && running_;
}

std::optional<Json> FakeBackend::call(const std::string& label, const std::string& command, Json args,
                                      std::optional<std::string> page_uri, std::chrono::milliseconds timeout) {
    // Shared with the reply callback, because an answer may arrive after the timeout, when this
    // function has returned.
    auto reply = std::make_shared<std::promise<std::string>>();
    auto future = reply->get_future();
    std::string uri;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        // A given page address replaces the window's own; an unknown label without one sends an
        // empty address to the host.
        uri = page_uri ? *page_uri : (it != windows_.end() ? it->second.uri : std::string());
    }
    Json message{{"cmd", command}, {"args", std::move(args)}};
    run_on_loop([&] {
        host_->handle_message(label, uri, json_dump(message), [reply](const std::string& envelope) {
            try {
                reply->set_value(envelope);
            } catch (const std::future_error&) {
                // a second answer; the core never sends one
            }
        });
    });
    // The local `reply` keeps the promise alive, so a message dropped by an ended loop looks like
    // silence: the full timeout passes and nothing is returned.
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return Json::parse(future.get());
}

// True means the window was kept, either by the handler or because it is not closable. An unknown
// label gives false, as does a loop that has ended.
bool FakeBackend::close(const std::string& label) {
    bool prevented = false;
    run_on_loop([&] {
        WindowEvent event(WindowEvent::Kind::close_requested);
        host_->handle_window_event(label, event);
        // Locked only after the handler has run, and the window is looked up afterwards, since the
        // handler may itself have removed it.
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        prevented = event.close_prevented() || !it->second.config.closable;
        if (!prevented) {
            windows_.erase(it);
            ops_.push_back(label + ":destroyed");
        }
    });
    return prevented;
}

// Runs the host's handler on the calling thread, so callers that need the loop wrap it in
// run_on_loop() or post(). The mutex must not be held.
void FakeBackend::raise_event(const std::string& label, WindowEvent event) {
    if (host_ != nullptr) host_->handle_window_event(label, event);
}

void FakeBackend::set_geometry(const std::string& label, std::optional<WindowPosition> position,
                               std::optional<WindowSize> size) {
    bool moved = false;
    bool resized = false;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        Window& w = it->second;
        // Only real changes are reported: a window at 0,0 of 800x600 placed at 0,0 with 1024x600
        // raises `resized` alone. The new values are stored before the events go out, so a handler
        // that reads the window sees them.
        moved = position && *position != w.position;
        resized = size && *size != w.size;
        if (moved) w.position = *position;
        if (resized) w.size = *size;
    }
    if (moved) raise_event(label, WindowEvent::moved(*position));
    if (resized) raise_event(label, WindowEvent::resized(*size));
}

void FakeBackend::move(const std::string& label, WindowPosition position) {
    run_on_loop([&] { set_geometry(label, position, std::nullopt); });
}

void FakeBackend::resize(const std::string& label, WindowSize size) {
    run_on_loop([&] { set_geometry(label, std::nullopt, size); });
}

void FakeBackend::page_load(const std::string& label, PageLoad::Kind kind, const std::string& url) {
    run_on_loop([&] { host_->handle_page_load(label, PageLoad{kind, url}); });
}

void FakeBackend::web_process_end(const std::string& label, WebProcessEnd::Reason reason) {
    run_on_loop([&] { host_->handle_web_process_end(label, WebProcessEnd{reason}); });
}

void FakeBackend::tray_icon(const TrayIconEvent& event) {
    run_on_loop([&] {
        // The handler is copied out under the lock and called without it, so it may use the
        // backend or even replace the tray.
        std::function<void(const TrayIconEvent&)> handler;
        {
            std::lock_guard lock(mutex_);
            if (tray_) handler = tray_->on_icon_event;
        }
        if (handler) handler(event);
    });
}

void FakeBackend::menu(const std::string& id) {
    run_on_loop([&] {
        std::function<void(const MenuEvent&)> handler;
        {
            std::lock_guard lock(mutex_);
            if (tray_) handler = tray_->on_menu_event;
        }
        if (handler) handler(MenuEvent{id});
    });
}

AssetResponse FakeBackend::request(const std::string& path) {
    AssetResponse response;
    // If the loop has ended, the task is dropped and the caller gets a default-constructed
    // response.
    run_on_loop([&] { response = host_->serve(path); });
    return response;
}

void FakeBackend::fail_next(const std::string& label, const WindowOp& op, std::string text) {
    std::lock_guard lock(mutex_);
    // Planning the same operation again before it is used replaces the text; failures do not queue
    // up.
    failures_[{label, std::string(op.name())}] = std::move(text);
}

std::vector<std::string> FakeBackend::ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
}

std::vector<std::string> FakeBackend::scripts(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(label);
    return it == scripts_.end() ? std::vector<std::string>{} : it->second;
}

// Returns a copy, so later operations do not show in it.
std::optional<FakeBackend::Window> FakeBackend::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<TraySpec> FakeBackend::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

// Filled as soon as quit() is called, which can be before the loop has stopped.
std::optional<int> FakeBackend::exit_code() const {
    std::lock_guard lock(mutex_);
    return quit_code_;
}

}  // namespace quellix::shell
