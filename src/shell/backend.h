#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/events.h"
#include "support/result.h"

namespace quellix::shell {

// What a descriptor watch waits for: bytes to read, or urgent data (the kernel's pressure triggers report so).
enum class DescriptorCondition { readable, urgent };

// Runs on the main thread each time the watched descriptor is ready; `failed` when it is closed or in error
// (hung up, invalid). Answering true keeps the watch, false ends it.
using DescriptorReady = std::function<bool(bool failed)>;

// A watch on a descriptor by the event loop itself, which sleeps on it beside its other sources: no thread
// and no polling. Destroying it ends the watch, from any thread; a report already running on the main thread
// then runs to its end, so whatever that report touches must outlive it (or be owned by `DescriptorReady`).
class DescriptorWatch {
public:
    virtual ~DescriptorWatch() = default;
};

// What a backend calls back into; implemented by the application core. Called on the main thread.
class BackendHost {
public:
    // `reply` takes the reply envelope (a JSON text); it may be called later, on the main thread only.
    using Reply = std::function<void(const std::string& envelope)>;

    virtual ~BackendHost() = default;
    // A page of window `label`, currently at `page_uri`, posted `message` (a JSON text).
    virtual void handle_message(const std::string& label, const std::string& page_uri, const std::string& message,
                                Reply reply) = 0;
    virtual void handle_window_event(const std::string& label, WindowEvent& event) = 0;
    virtual void handle_page_load(const std::string& label, const PageLoad& load) = 0;
    virtual void handle_web_process_end(const std::string& label, const WebProcessEnd& end) = 0;
    // A request for `path` ("/index.html") under the app origin.
    virtual AssetResponse serve(const std::string& path) = 0;
};

// A windowing toolkit. Everything but `native_window`, `post`, `quit` and `on_main_thread` is called on the
// main thread.
class Backend {
public:
    virtual ~Backend() = default;

    virtual void attach(BackendHost& host, const AppContext& context) = 0;
    // Creates a window and its web view and starts loading its page.
    virtual Result<void> create_window(const WindowConfig& config) = 0;
    // Carries out `op`, or refuses it with the toolkit's own text.
    virtual Result<void> window_op(const std::string& label, const WindowOp& op) = 0;
    virtual Result<void> evaluate_script(const std::string& label, const std::string& script) = 0;
    virtual Result<void> build_tray(const TraySpec& spec) = 0;
    // Any thread. The native window id (an X11 window on Linux) of a created window.
    virtual Result<unsigned long> native_window(const std::string& label) = 0;

    // Runs the event loop until `quit`; returns the code given to it.
    virtual int run_loop() = 0;
    // Any thread. A quit asked before the loop runs makes `run_loop` return at once.
    virtual void quit(int code) = 0;
    // Any thread; false when the loop has ended and the task will never run.
    virtual bool post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;
    // Any thread. Watches `fd` (the caller keeps it open while the watch lasts) for `condition`.
    virtual Result<std::unique_ptr<DescriptorWatch>> watch_descriptor(int fd, DescriptorCondition condition,
                                                                      DescriptorReady on_ready) = 0;
    // The system is short of memory: drop what the web views hold that can be made again (their caches).
    virtual void release_memory() = 0;
};

// The toolkit this build links (GTK on Linux); chosen at link time, so system code names no backend.
std::unique_ptr<Backend> make_platform_backend();

}  // namespace quellix::shell
