#include "platform/memory_pressure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/io_error.h"

namespace quellix::platform {

Result<UniqueFd> arm_memory_pressure_trigger(const std::filesystem::path& file) {
    UniqueFd trigger(::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!trigger.valid()) return err("cannot open " + file.string() + ": " + io_error_text(errno));
    // The trigger is armed by this write, and lives as long as the descriptor. Its text goes with its
    // terminating NUL, as the kernel's interface asks.
    std::string text(kMemoryPressureTrigger);
    if (::write(trigger.get(), text.c_str(), text.size() + 1) < 0) {
        return err("cannot arm a trigger on " + file.string() + ": " + io_error_text(errno));
    }
    return trigger;
}

}  // namespace quellix::platform
