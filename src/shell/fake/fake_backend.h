#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "support/json.h"

namespace quellix::shell {

// An in-memory toolkit for tests: windows are records, the loop is a task queue, and every operation is
// recorded. Drivers (`call`, `close`, `page_load`, ...) may be used from any thread: they run their work
// on the loop and wait for it.
class FakeBackend final : public Backend {
public:
    struct Window {
        WindowConfig config;
        std::string uri;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        WindowPosition position;
        WindowSize size;
        bool click_through = false;
        bool keep_above = false;
        int raised = 0;                                                    // how often keep-above was asked again
        std::optional<std::vector<WindowOp::DrawnArea::Rect>> drawn_area;  // none: the whole window
        int reloads = 0;
        std::optional<std::string> notice;  // the text shown in place of the page
    };

    FakeBackend();
    ~FakeBackend() override;
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // Backend
    void attach(BackendHost& host, const AppContext& context) override;
    Result<void> create_window(const WindowConfig& config) override;
    Result<void> window_op(const std::string& label, const WindowOp& op) override;
    Result<void> evaluate_script(const std::string& label, const std::string& script) override;
    Result<void> build_tray(const TraySpec& spec) override;
    Result<unsigned long> native_window(const std::string& label) override;
    int run_loop() override;
    void quit(int code) override;
    bool post(std::function<void()> task) override;
    bool on_main_thread() const override;
    // The loop polls the watched descriptors, as a toolkit's loop does, while it has no task.
    Result<std::unique_ptr<DescriptorWatch>> watch_descriptor(int fd, DescriptorCondition condition,
                                                              DescriptorReady on_ready) override;
    void release_memory() override;

    // Drivers. `call` answers the reply envelope, or none when no reply came within `timeout`.
    std::optional<Json> call(const std::string& label, const std::string& command, Json args = Json::object(),
                             std::optional<std::string> page_uri = std::nullopt,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool close(const std::string& label);  // the user's close; true when it was prevented
    // The window system moved or resized the window (as after a `place`, or the user's drag).
    void move(const std::string& label, WindowPosition position);
    void resize(const std::string& label, WindowSize size);
    void page_load(const std::string& label, PageLoad::Kind kind, const std::string& url);
    // The process of the window's page ended.
    void web_process_end(const std::string& label, WebProcessEnd::Reason reason = WebProcessEnd::Reason::crashed);
    void tray_icon(const TrayIconEvent& event);
    void menu(const std::string& id);
    AssetResponse request(const std::string& path);
    // Runs `task` on the loop and waits for it (at once when already on it).
    void run_on_loop(const std::function<void()>& task);
    // Waits until the loop is running (setup done); false on timeout.
    bool wait_running(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Makes the next operation of `op`'s kind (its name; the data does not matter) on `label` fail with `text`.
    void fail_next(const std::string& label, const WindowOp& op, std::string text);

    // "<label>:<to_string(op)>" for each operation in call order, with ":failed" when it failed.
    std::vector<std::string> ops() const;
    std::vector<std::string> scripts(const std::string& label) const;
    std::optional<Window> window(const std::string& label) const;
    std::optional<TraySpec> tray() const;
    std::optional<int> exit_code() const;
    // How often `release_memory` ran on the loop, and how often anywhere else.
    int memory_releases() const;
    int memory_releases_off_loop() const;
    // Tasks handed to the loop so far (`post`, the drivers' included): visits of other threads.
    std::uint64_t posts() const;
    // The descriptor watches in place, and the reports they have had.
    std::size_t descriptor_watches() const;
    std::uint64_t descriptor_reports() const;

private:
    struct Watch {
        int fd = -1;
        short events = 0;
        std::shared_ptr<DescriptorReady> on_ready;
    };
    class WatchHandle;

    // Loop thread, with `lock` held and no task waiting: sleeps on the watched descriptors and the wake-up
    // descriptor, then runs the reports of those that are ready.
    void poll_watches(std::unique_lock<std::mutex>& lock);
    void unwatch(std::uint64_t id);
    // Ends a `poll_watches` under way; with `mutex_` held.
    void wake_poll();

    // Loop thread: tells the core, as a toolkit does once the window system confirms a change.
    void raise_event(const std::string& label, WindowEvent event);
    // Records the new geometry and raises `moved` / `resized` for what changed.
    void set_geometry(const std::string& label, std::optional<WindowPosition> position, std::optional<WindowSize> size);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> quit_code_;
    bool running_ = false;
    bool ended_ = false;
    std::thread::id main_thread_;
    BackendHost* host_ = nullptr;
    std::map<std::string, Window> windows_;
    std::vector<std::string> ops_;
    std::map<std::string, std::vector<std::string>> scripts_;
    std::map<std::pair<std::string, std::string>, std::string> failures_;  // (label, op name) -> text
    std::optional<TraySpec> tray_;
    int releases_ = 0;
    int releases_off_loop_ = 0;
    std::uint64_t posts_ = 0;
    std::map<std::uint64_t, Watch> watches_;
    std::uint64_t next_watch_ = 1;
    std::uint64_t reports_ = 0;
    int wake_fd_ = -1;  // an eventfd
};

}  // namespace quellix::shell
