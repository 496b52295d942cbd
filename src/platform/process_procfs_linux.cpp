/*
 * Turns /proc text into Stat records and signals processes through pidfds, working only in fixed
 * stack buffers. read_stat builds the path, reads the file whole and hands it to parse_stat, which
 * moves one cursor through the small parsing helpers. A pid alone does not identify a process
 * because ids are reused, so open_checked and wait_stopped read the record afresh and compare its
 * start time. read_stat and for_each_pid return errno values, while the pidfd calls return -1 and
 * leave the code in errno.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/process_procfs_linux.h"

namespace quellix::platform::procfs {
namespace {

bool parse_int(const char*& p, const char* end, std::int64_t* out) {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    std::int64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    *out = negative ? -value : value;
    return true;
}

bool skip_space(const char*& p, const char* end) {
    if (p >= end || *p != ' ') return false;
    ++p;
    return true;
}

bool skip_field(const char*& p, const char* end) {
    const char* start = p;
    while (p < end && *p != ' ') ++p;
    return p > start;
}

void stat_path(char* out, int pid) {
    const char prefix[] = "/proc/";
    std::size_t n = 0;
    for (char c : prefix) {
        // The array includes its terminating NUL, which must be dropped or the path would end
        // before the digits.
        if (c) out[n++] = c;
    }
    // The NUL that format_decimal writes is not counted in n, so the suffix overwrites it: 42
    // gives "/proc/42/stat".
    n += format_decimal(out + n, static_cast<std::uint64_t>(pid));
    const char suffix[] = "/stat";
    for (char c : suffix) out[n++] = c;  // with the NUL
}

}  // namespace

std::size_t format_decimal(char* out, std::uint64_t value) {
    // A 64-bit value has at most 20 digits, so `out` needs room for 21 bytes with the NUL.
    char digits[24];
    std::size_t n = 0;
    // The body runs once even for 0, which gives "0". Digits come out lowest first: 305 is stored
    // as 5, 0, 3 and reversed below.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = 0;
    return n;
}

bool parse_stat(const char* text, std::size_t size, Stat* out) {
    const char* end = text + size;
    const char* p = text;
    std::int64_t pid;
    if (!parse_int(p, end, &pid) || !skip_space(p, end) || p >= end || *p != '(') return false;
    const char* name = p + 1;
    const char* close = nullptr;
    // Searches backwards, so "7 (a) b) S 1" gives the name "a) b" and leaves the cursor before the
    // state.
    for (const char* q = end; q > name;) {
        if (*--q == ')') {
            close = q;
            break;
        }
    }
    if (!close) return false;
    // Filled locally and copied at the end, so a malformed line leaves `*out` untouched.
    Stat stat;
    stat.pid = static_cast<int>(pid);
    std::size_t name_size = static_cast<std::size_t>(close - name);
    // A longer name is cut to 15 bytes; the zeroed array supplies the NUL.
    if (name_size > sizeof stat.comm - 1) name_size = sizeof stat.comm - 1;
    for (std::size_t i = 0; i < name_size; ++i) stat.comm[i] = name[i];
    p = close + 1;
    // Field 3 is the state; 4 to 6 are ppid, pgrp and session; 22 is the start time.
    if (!skip_space(p, end) || p >= end) return false;
    stat.state = *p++;
    std::int64_t ppid, pgid, session;
    if (!skip_space(p, end) || !parse_int(p, end, &ppid) || !skip_space(p, end) || !parse_int(p, end, &pgid) ||
        !skip_space(p, end) || !parse_int(p, end, &session)) {
        return false;
    }
    // Each round takes one space and one field, so the cursor ends at the space before field 22.
    for (int field = 7; field < 22; ++field) {
        if (!skip_space(p, end) || !skip_field(p, end)) return false;
    }
    std::int64_t start;
    if (!skip_space(p, end) || !parse_int(p, end, &start) || start < 0) return false;
    stat.ppid = static_cast<int>(ppid);
    stat.pgid = static_cast<int>(pgid);
    stat.session = static_cast<int>(session);
    stat.start_time = static_cast<std::uint64_t>(start);
    *out = stat;
    return true;
}

int read_stat(int pid, Stat* out) {
    char path[48];
    stat_path(path, pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // The line is well under this; a name is at most 15 bytes and the fields are numbers.
    char buffer[2048];
    std::size_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return error;
        }
        // A full buffer ends the loop just as end of file does; parse_stat is given the size, so
        // no NUL is needed.
        if (n == 0 || (size += static_cast<std::size_t>(n)) == sizeof buffer) break;
    }
    ::close(fd);
    return parse_stat(buffer, size, out) ? 0 : EINVAL;
}

int for_each_pid(void (*visit)(int pid, void* context), void* context) {
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    alignas(8) char buffer[8192];
    for (;;) {
        long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(dir);
            return error;
        }
        if (n == 0) break;
        for (long offset = 0; offset < n;) {
            auto* entry = reinterpret_cast<struct dirent64*>(buffer + offset);
            // Advanced before the name is tested, so that `continue` still moves to the next
            // record.
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (*name < '1' || *name > '9') continue;
            std::int64_t pid = 0;
            const char* p = name;
            const char* end = name + 256;
            // The digits must reach the NUL, so a name such as "12ab" is passed over.
            if (parse_int(p, end, &pid) && *p == 0) visit(static_cast<int>(pid), context);
        }
    }
    ::close(dir);
    return 0;
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int open_checked(int pid, std::uint64_t start_time) {
    int fd = pidfd_open(pid);
    if (fd < 0) return -1;
    Stat stat;
    // If the record were read before the pidfd was opened, the id could change hands in between
    // and the descriptor would refer to the newcomer.
    if (read_stat(pid, &stat) != 0 || stat.start_time != start_time) {
        ::close(fd);
        errno = ESRCH;
        return -1;
    }
    return fd;
}

int environ_entry_after(int pid, const char* prefix, std::size_t size) {
    char path[48];
    stat_path(path, pid);
    // "/proc/<pid>/stat" becomes "/proc/<pid>/environ".
    std::size_t n = 0;
    while (path[n]) ++n;
    const char suffix[] = "environ";
    // n - 4 is where "stat" begins: for "/proc/42/stat" n is 13 and "environ" with its NUL goes in
    // from index 9.
    for (std::size_t i = 0; i < sizeof suffix; ++i) path[n - 4 + i] = suffix[i];
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buffer[4096];
    bool candidate = true;  // in an entry that matches so far
    std::size_t matched = 0;
    int after = -1;
    bool any = false;
    // `candidate` and `matched` live outside the loop, so an entry split between two reads still
    // matches.
    for (bool end = false; after < 0 && !end;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        end = got <= 0;
        any = any || got > 0;
        for (ssize_t i = 0; i < got && after < 0; ++i) {
            char c = buffer[i];
            if (candidate && matched == size) {
                // With prefix "A=1", the entry "A=1" gives 0 and "A=12" gives '2'. The unsigned
                // cast keeps high bytes from turning into negative results.
                after = static_cast<unsigned char>(c);
            } else if (candidate) {
                if (c == prefix[matched]) {
                    ++matched;
                } else {
                    candidate = false;
                }
            }
            if (c == 0) {
                candidate = true;
                matched = 0;
            }
        }
        // The last entry may end the file without its NUL.
        if (end && after < 0 && candidate && matched == size && size > 0) after = 0;
    }
    ::close(fd);
    return any ? after : environ_empty;
}

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool wait_stopped(int pid, std::uint64_t start_time, std::int64_t deadline_ns) {
    for (;;) {
        Stat stat;
        if (read_stat(pid, &stat) != 0 || stat.start_time != start_time) return true;
        if (stat.state == 'T' || stat.state == 't' || stat.state == 'Z' || stat.state == 'X') return true;
        // Tested after the state, so a deadline already past still allows one look.
        if (monotonic_ns() >= deadline_ns) return false;
        timespec pause{0, 100000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace quellix::platform::procfs
