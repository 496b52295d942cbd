#include "support/thread_name.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <set>

namespace quellix {
namespace {

constexpr std::size_t kKernelLimit = 15;
constexpr std::string_view kPrefix = "quellix-";
// Every kernel name starts so: the full prefix would take half of the 15 bytes.
constexpr std::string_view kKernelPrefix = "qlx-";

struct Registry {
    std::mutex mutex;
    std::map<std::thread::id, std::string> names;
    std::set<std::string> kernel_names;
    unsigned serial = 0;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: threads may name themselves during exit
    return *r;
}

}  // namespace

std::string kernel_thread_name(std::string_view full_name, unsigned serial) {
    std::string base(full_name);
    if (full_name.substr(0, kPrefix.size()) == kPrefix)
        base = std::string(kKernelPrefix) + std::string(full_name.substr(kPrefix.size()));
    if (serial == 0 && base.size() <= kKernelLimit) return base;
    if (serial == 0) serial = 1;
    // Cut names keep a serial so that two long names with one beginning never collide.
    std::string suffix = "~" + std::to_string(serial % 1000);
    return base.substr(0, kKernelLimit - suffix.size()) + suffix;
}

void set_current_thread_name(std::string_view full_name) { set_current_thread_name(full_name, full_name); }

void set_current_thread_name(std::string_view full_name, std::string_view kernel_base) {
    Registry& r = registry();
    std::string kernel;
    {
        std::lock_guard lock(r.mutex);
        kernel = kernel_thread_name(kernel_base, 0);
        while (r.kernel_names.count(kernel) != 0) kernel = kernel_thread_name(kernel_base, ++r.serial);
        r.kernel_names.insert(kernel);
        r.names[std::this_thread::get_id()] = std::string(full_name);
    }
    pthread_setname_np(pthread_self(), kernel.c_str());
}

std::optional<std::string> thread_name(std::thread::id id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.names.find(id);
    if (it == r.names.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> current_thread_name() { return thread_name(std::this_thread::get_id()); }

}  // namespace quellix
