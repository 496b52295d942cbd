#pragma once

#include <memory>

#include "shell/backend.h"

namespace quellix::shell {

// GTK 3 + WebKitGTK 4.1 + Ayatana AppIndicator. Pages are served from the "quellix" URI scheme; every
// window has its own web view and user content manager, so a message always names its window.
class GtkBackend final : public Backend {
public:
    // Touches no toolkit: that waits for `attach`, on the thread that will run the loop.
    GtkBackend();
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    void attach(BackendHost& host, const AppContext& context) override;
    Result<void> create_window(const WindowConfig& config) override;
    Result<void> window_op(const std::string& label, const WindowOp& op) override;
    Result<void> evaluate_script(const std::string& label, const std::string& script) override;
    Result<void> build_tray(const TraySpec& spec) override;
    // Any thread: the id is cached when the window is realized.
    Result<unsigned long> native_window(const std::string& label) override;

    int run_loop() override;
    void quit(int code) override;
    bool post(std::function<void()> task) override;
    bool on_main_thread() const override;
    Result<std::unique_ptr<DescriptorWatch>> watch_descriptor(int fd, DescriptorCondition condition,
                                                              DescriptorReady on_ready) override;
    void release_memory() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quellix::shell
