#include "shell/gtk/main_queue.h"

#include <glib.h>

namespace quellix::shell::gtk {

bool MainQueue::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
    if (!scheduled_) {
        // One idle source drains the whole queue, so tasks keep their order whatever GLib does with
        // sources of equal priority. Default priority: posted work must not wait behind redraws.
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                        [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
    }
    return true;
}

int MainQueue::drain(void* data) {
    MainQueue& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(self.mutex_);
        batch.swap(self.tasks_);
        self.scheduled_ = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
}

void MainQueue::end() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(tasks_);
    }
    // Destroyed outside the lock: a dropped task's captures may try to post again.
}

}  // namespace quellix::shell::gtk
