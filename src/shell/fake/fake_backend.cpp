#include "shell/fake/fake_backend.h"

#include <future>

namespace quellix::shell {

void FakeBackend::attach(BackendHost& host, const AppContext&) {
    std::lock_guard lock(mutex_);
    host_ = &host;
    main_thread_ = std::this_thread::get_id();
}

Result<void> FakeBackend::create_window(const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    Window w{config, std::string(kAppOrigin) + "/" + config.url, config.visible, false,
             config.visible && config.focus && config.focusable};
    windows_[config.label] = w;
    ops_.push_back(config.label + ":create");
    return ok();
}

Result<void> FakeBackend::window_op(const std::string& label, WindowOp op) {
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return err("window not found: " + label);
        auto failure = failures_.find({label, op});
        if (failure != failures_.end()) {
            std::string text = failure->second;
            failures_.erase(failure);
            ops_.push_back(label + ":" + to_string(op) + ":failed");
            return err(text);
        }
        ops_.push_back(label + ":" + to_string(op));
        Window& w = it->second;
        switch (op) {
            case WindowOp::show: w.visible = true; break;
            case WindowOp::hide: w.visible = false, w.focused = false; break;
            case WindowOp::minimize: w.minimized = true, w.focused = false; break;
            case WindowOp::unminimize: w.minimized = false; break;
            case WindowOp::set_focus: w.focused = w.config.focusable && w.visible; break;
            case WindowOp::start_dragging: break;
            case WindowOp::close: break;
        }
        if (op != WindowOp::close) return ok();
    }
    // A close asked by code raises the same request as the user's close.
    close(label);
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
    for (;;) {
        wake_.wait(lock, [&] { return quit_code_.has_value() || !tasks_.empty(); });
        if (quit_code_) break;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    running_ = false;
    ended_ = true;
    tasks_.clear();
    wake_.notify_all();
    return *quit_code_;
}

void FakeBackend::quit(int code) {
    std::lock_guard lock(mutex_);
    if (!quit_code_) quit_code_ = code;
    wake_.notify_all();
}

bool FakeBackend::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
    wake_.notify_all();
    return true;
}

bool FakeBackend::on_main_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

void FakeBackend::run_on_loop(const std::function<void()>& task) {
    if (on_main_thread()) {
        task();
        return;
    }
    std::promise<void> done;
    if (!post([&] {
            task();
            done.set_value();
        })) {
        return;
    }
    done.get_future().wait();
}

bool FakeBackend::wait_running(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [&] { return running_ || ended_; }) && running_;
}

std::optional<Json> FakeBackend::call(const std::string& label, const std::string& command, Json args,
                                      std::optional<std::string> page_uri, std::chrono::milliseconds timeout) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto future = reply->get_future();
    std::string uri;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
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
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return Json::parse(future.get());
}

bool FakeBackend::close(const std::string& label) {
    bool prevented = false;
    run_on_loop([&] {
        WindowEvent event(WindowEvent::Kind::close_requested);
        host_->handle_window_event(label, event);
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

void FakeBackend::page_load(const std::string& label, PageLoad::Kind kind, const std::string& url) {
    run_on_loop([&] { host_->handle_page_load(label, PageLoad{kind, url}); });
}

void FakeBackend::tray_icon(const TrayIconEvent& event) {
    run_on_loop([&] {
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
    run_on_loop([&] { response = host_->serve(path); });
    return response;
}

void FakeBackend::fail_next(const std::string& label, WindowOp op, std::string text) {
    std::lock_guard lock(mutex_);
    failures_[{label, op}] = std::move(text);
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

std::optional<int> FakeBackend::exit_code() const {
    std::lock_guard lock(mutex_);
    return quit_code_;
}

}  // namespace quellix::shell
