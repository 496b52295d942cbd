#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

// Wakes a resting surface loop when the window system has news for it. A thread of its own blocks on the
// window system's descriptor while the loop listens and calls `wake` when it turns readable; polling
// only looks, so the loop's next question takes what came, on the loop's own connection.
namespace quellix::overlay::host {

inline constexpr std::string_view kDesktopNewsThread = "quellix-desktop-news";
inline constexpr std::string_view kDesktopNewsKernelName = "qlx-desk-news";

class DesktopNews {
public:
    // `fd` must stay open until this is destroyed; `wake` must wake whoever waits for `arrived`.
    DesktopNews(int fd, std::function<void()> wake);
    ~DesktopNews();
    DesktopNews(const DesktopNews&) = delete;
    DesktopNews& operator=(const DesktopNews&) = delete;

    // Whether the thread runs; without it no news ever arrives.
    bool running() const { return thread_.joinable(); }
    // The first news from now on, or news already waiting on the descriptor, arrives once.
    void listen();
    bool arrived() const { return arrived_.load(); }

private:
    void run();

    int fd_;
    int stop_fd_ = -1;
    std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable listening_changed_;
    bool listening_ = false;
    bool stopping_ = false;
    std::atomic<bool> arrived_{false};
    std::thread thread_;
};

}  // namespace quellix::overlay::host
