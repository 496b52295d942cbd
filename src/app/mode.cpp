/*
 * Holds the start-up pieces shared by the main mode and the overlay host: telling the modes apart,
 * building the context, cutting its window list to the mode's own, ending the process on a fatal
 * error, and passing on memory-pressure reports. The context is built first, and its windows are
 * filtered before the application runs with it.
 */
#include "app/mode.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "assets/embedded_config.h"
#include "assets/window_labels.h"
#include "platform/io_error.h"
#include "platform/memory_pressure.h"
#include "support/thread_name.h"

namespace quellix::app {

using assets::kMainWindow;
using assets::kOverlayControlWindow;
using assets::kOverlayWindow;

shell::MemoryPressureSource system_memory_pressure() {
    // Nothing is armed until this function is called. The pointer it returns owns both the trigger
    // and the watch, so reports last as long as it is held.
    return [](const shell::App& app, std::function<void()> on_pressure) -> Result<std::shared_ptr<void>> {
        auto trigger = platform::arm_memory_pressure_trigger();
        if (!trigger) return std::move(trigger).take_error();
        // The watch goes before the descriptor it sleeps on.
        struct Watched {
            // Members are destroyed in reverse order, so swapping these two would close the
            // descriptor under a live watch.
            platform::UniqueFd trigger;
            std::unique_ptr<shell::DescriptorWatch> watch;
        };
        auto watched = std::make_shared<Watched>();
        watched->trigger = std::move(trigger).value();
        auto watch = app.watch_descriptor(watched->trigger.get(), shell::DescriptorCondition::urgent,
                                          [on_pressure = std::move(on_pressure)](bool failed) {
                                              // The trigger's file went away: nothing more will come.
                                              if (failed) return false;
                                              on_pressure();
                                              return true;
                                          });
        // On this return `watched` goes out of scope and closes the trigger.
        if (!watch) return std::move(watch).take_error();
        watched->watch = std::move(watch).value();
        return std::shared_ptr<void>(std::move(watched));
    };
}

bool is_overlay_host_mode(const std::vector<std::string_view>& args) {
    // The whole argument must match: "--overlay-host=1" does not select the mode.
    return std::find(args.begin(), args.end(), kOverlayHostSwitch) != args.end();
}

void keep_main_window(std::vector<shell::WindowConfig>& windows) {
    std::erase_if(windows, [](const shell::WindowConfig& w) { return w.label != kMainWindow; });
}

void keep_overlay_windows(std::vector<shell::WindowConfig>& windows) {
    std::erase_if(windows, [](const shell::WindowConfig& w) {
        return w.label != kOverlayWindow && w.label != kOverlayControlWindow;
    });
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    // `_exit` flushes no stdio buffers and runs no destructors, so output is flushed here and
    // callers release what they hold, such as the single-instance guard, beforehand.
    std::fflush(nullptr);
    ::_exit(101);
}

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void* build_context_body(void* out) {
    set_current_thread_name("quellix-context");
    // An exception leaving a thread's start function would end the process through
    // `std::terminate`, without this message.
    try {
        *static_cast<shell::AppContext*>(out) = assets::generate_context();
    } catch (const std::exception& e) {
        // Nothing was started yet that needs an orderly end.
        std::fprintf(stderr, "building the generated application context panicked during creation: %s\n", e.what());
        std::fflush(nullptr);
        ::_exit(101);
    }
    return nullptr;
}

}  // namespace

Result<shell::AppContext> build_context() {
    shell::AppContext context;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    // The thread writes straight into the local `context`, so the join below must come before it
    // is read or returned.
    int failed = pthread_create(&thread, &attributes, build_context_body, &context);
    pthread_attr_destroy(&attributes);
    // `pthread_create` returns its error number and does not set `errno`, so the text is made from
    // `failed`.
    if (failed != 0) return err("unable to create thread with 8MiB stack: " + platform::io_error_text(failed));
    pthread_join(thread, nullptr);
    return context;
}

}  // namespace quellix::app
