#include "overlay/host/desktop_news.h"

#include <utility>

namespace quellix::overlay::host {

DesktopNews::DesktopNews(shell::App app, int fd, std::function<void()> wake)
    : app_(std::move(app)), fd_(fd), heard_(std::make_shared<Heard>()) {
    heard_->wake = std::move(wake);
}

bool DesktopNews::listen() {
    heard_->arrived = false;
    std::lock_guard lock(mutex_);
    // A watch that has not reported yet still stands for this listen.
    if (heard_->armed) return true;
    // One report, then the watch ends: news that comes while the loop is busy is its own next pass's, and
    // a descriptor nobody reads would otherwise keep the main loop awake. Armed first: the report may
    // come before the watch is even handed back.
    heard_->armed = true;
    auto watch = app_.watch_descriptor(fd_, shell::DescriptorCondition::readable, [heard = heard_](bool) {
        heard->armed = false;
        heard->arrived = true;
        heard->wake();
        return false;
    });
    if (!watch) {
        heard_->armed = false;
        return false;
    }
    watch_ = std::move(watch).value();
    return true;
}

}  // namespace quellix::overlay::host
