#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quellix::shell::gtk {

// Work handed to the GLib main loop from any thread, run there in the order it was posted.
// Shared, so a pending idle source or a late reply can still reach it after the backend is gone.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    // Marks the calling thread as the one that runs the loop.
    void bind_to_current_thread() { main_thread_ = std::this_thread::get_id(); }
    bool on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

    // Any thread; false once the loop has ended, and then `task` is dropped unrun.
    bool post(std::function<void()> task);
    // Main thread, after the loop: refuses later tasks and drops the waiting ones.
    void end();

private:
    static int drain(void* self);

    std::atomic<std::thread::id> main_thread_{};
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool ended_ = false;
};

}  // namespace quellix::shell::gtk
