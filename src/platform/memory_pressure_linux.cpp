#include "platform/memory_pressure.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/io_error.h"
#include "platform/unique_fd.h"
#include "support/thread_name.h"

namespace quellix::platform {
namespace {

constexpr std::string_view kThreadName = "quellix-memory-pressure";
constexpr std::string_view kKernelName = "qlx-mem-press";

class PsiWatch final : public MemoryPressureWatch {
public:
    PsiWatch(UniqueFd trigger, UniqueFd stop, std::function<void()> on_pressure)
        : trigger_(std::move(trigger)), stop_(std::move(stop)), on_pressure_(std::move(on_pressure)) {}
    PsiWatch(const PsiWatch&) = delete;
    PsiWatch& operator=(const PsiWatch&) = delete;

    ~PsiWatch() override {
        std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        thread_ = std::thread([this] {
            set_current_thread_name(kThreadName, kKernelName);
            run();
        });
    }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{trigger_.get(), POLLPRI, 0}, {stop_.get(), POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            // POLLERR: the trigger's file went away (the cgroup was removed); nothing more will come.
            if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
            if ((fds[0].revents & POLLPRI) != 0 && on_pressure_) on_pressure_();
        }
    }

    UniqueFd trigger_;
    UniqueFd stop_;
    std::function<void()> on_pressure_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<MemoryPressureWatch>> watch_memory_pressure(std::function<void()> on_pressure,
                                                                   const std::filesystem::path& file) {
    UniqueFd trigger(::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!trigger.valid()) return err("cannot open " + file.string() + ": " + io_error_text(errno));
    // The trigger is armed by this write, and lives as long as the descriptor. Its text goes with its
    // terminating NUL, as the kernel's interface asks.
    std::string text(kMemoryPressureTrigger);
    if (::write(trigger.get(), text.c_str(), text.size() + 1) < 0) {
        return err("cannot arm a trigger on " + file.string() + ": " + io_error_text(errno));
    }
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.valid()) return err("cannot make an event descriptor: " + io_error_text(errno));
    auto watch = std::make_unique<PsiWatch>(std::move(trigger), std::move(stop), std::move(on_pressure));
    try {
        watch->start();
    } catch (const std::system_error& e) {
        return err("cannot start the memory-pressure thread: " + io_error_text(e.code().value()));
    }
    return std::unique_ptr<MemoryPressureWatch>(std::move(watch));
}

}  // namespace quellix::platform
