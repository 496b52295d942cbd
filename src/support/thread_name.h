#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quellix {

// Names the calling thread. The full name is kept in a process-wide registry (logs, tests); the kernel,
// which holds 15 bytes, gets a short name that is unique within the process: "quellix-" becomes "qlx-",
// and a name still too long is cut and given a serial.
void set_current_thread_name(std::string_view full_name);
// The same with a kernel name made from `kernel_base` ("qlx-" and a short form, kept whole when it fits
// and is still free), for names that would be cut.
void set_current_thread_name(std::string_view full_name, std::string_view kernel_base);

// The full name of the calling thread, or of `id`, when one was set.
std::optional<std::string> current_thread_name();
std::optional<std::string> thread_name(std::thread::id id);

// The kernel name that `set_current_thread_name` gives for the n-th named thread (pure, for tests).
std::string kernel_thread_name(std::string_view full_name, unsigned serial);

}  // namespace quellix
