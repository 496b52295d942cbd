#pragma once

#include <cstddef>
#include <cstdint>

// Reading /proc and pidfds with raw system calls only: no allocation, no locks, so these also serve a
// forked process that must not touch the heap (the containment keeper).
namespace quellix::platform::procfs {

struct Stat {
    int pid = 0;
    char state = '?';
    int ppid = 0;
    int pgid = 0;
    int session = 0;
    std::uint64_t start_time = 0;
    char comm[16] = {};
};

// Parses the text of /proc/<pid>/stat. The name may hold spaces and parentheses, so it ends at the last ')'.
bool parse_stat(const char* text, std::size_t size, Stat* out);

// 0 or an errno value.
int read_stat(int pid, Stat* out);

// Calls `visit` for every numeric entry of /proc; 0 or an errno value.
int for_each_pid(void (*visit)(int pid, void* context), void* context);

// A close-on-exec pidfd, or -1 with errno set.
int pidfd_open(int pid);
// 0, or -1 with errno set.
int pidfd_send_signal(int pidfd, int signal);

// Opens `pid` and checks, after the pidfd pins it, that it still started at `start_time`. -1 with errno
// ESRCH when it is gone or another process now holds the id.
int open_checked(int pid, std::uint64_t start_time);

// The variable through which a contained process tree marks its members: every descendant inherits it
// with the environment, so the tree can still be found after its parent links are broken.
inline constexpr char tree_marker_variable[] = "QUELLIX_CONTAINMENT";

// The byte that follows the `size` bytes of `prefix` in the first entry of /proc/<pid>/environ that starts
// with them (0 when the entry ends there); -1 when no entry does or it cannot be read (gone, or another
// user's); `environ_empty` when it reads as empty, as it does for a zombie, a kernel thread, and a process
// in the middle of exec, whose new environment is not in place yet.
inline constexpr int environ_empty = -2;
int environ_entry_after(int pid, const char* prefix, std::size_t size);

// Nanoseconds of the monotonic clock.
std::int64_t monotonic_ns();

// True once `pid`, started at `start_time`, is stopped, a zombie or gone; false when `deadline_ns` passes
// first. A signal is delivered asynchronously: only a stopped process is sure to start no other.
bool wait_stopped(int pid, std::uint64_t start_time, std::int64_t deadline_ns);

// Writes the decimal digits of `value` and a NUL; answers the length.
std::size_t format_decimal(char* out, std::uint64_t value);

}  // namespace quellix::platform::procfs
