#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/app.h"

// Wakes a resting surface loop when the window system has news for it. The main loop watches the window
// system's descriptor while the surface loop listens and calls `wake` when it turns readable; the watch
// only looks, so the surface loop's next question takes what came, on the loop's own connection.
namespace quellix::overlay::host {

class DesktopNews {
public:
    // `fd` must stay open until this is destroyed; `wake` must wake whoever waits for `arrived`. It runs
    // on the main thread, and may run once more while this is destroyed on another thread: what it
    // touches must outlive this.
    DesktopNews(shell::App app, int fd, std::function<void()> wake);
    DesktopNews(const DesktopNews&) = delete;
    DesktopNews& operator=(const DesktopNews&) = delete;

    // The first news from now on, or news already waiting on the descriptor, arrives once; false when the
    // main loop cannot watch, and then no news ever arrives.
    bool listen();
    bool arrived() const { return heard_->arrived.load(); }

private:
    // What the watch's report reaches, owned with it.
    struct Heard {
        std::atomic<bool> arrived{false};
        std::atomic<bool> armed{false};
        std::function<void()> wake;
    };

    shell::App app_;
    int fd_;
    std::shared_ptr<Heard> heard_;
    std::mutex mutex_;
    // Kept after its one report: its source is gone by then, and a new listen makes the next.
    std::unique_ptr<shell::DescriptorWatch> watch_;
};

}  // namespace quellix::overlay::host
