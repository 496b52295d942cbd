#include "platform/process_containment_keeper_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/process_containment_wire_linux.h"
#include "platform/process_procfs_linux.h"

// Everything here runs in the keeper after fork and uses no heap, no locks and no C++ runtime beyond plain
// computation, so a fork from a process with threads cannot leave it on a held lock.
namespace quellix::platform::containment {
namespace {

constexpr std::size_t max_members = 4096;
constexpr std::size_t table_capacity = std::size_t{1} << 17;
constexpr std::size_t max_targets = std::size_t{1} << 15;
constexpr int max_readings = 64;
// The bounds of the waits for stops, in all and for each: a process in uninterruptible sleep stops only
// when it leaves it.
constexpr std::int64_t stop_wait_ns = 3000000000;
constexpr std::int64_t stop_wait_each_ns = 250000000;
// How long the keeper waits, once it has killed its subtree, for the last of it to end, in all and between
// two sweeps.
constexpr std::int64_t empty_wait_ns = 10000000000;
constexpr std::int64_t empty_wait_each_ns = 1000000000;

struct Entry {
    int pid;
    int ppid;
    int pgid;
    bool marked;
    bool zombie;
    bool kernel;   // a kernel thread: no environment ever
    bool subtree;  // ours: whatever it forks unseen becomes our child when it ends, so it is killed at once
    std::uint64_t start_time;
};

struct Sweep {
    Entry* table;
    std::size_t count;
    Member* targets;
    std::uint8_t* killed;  // per target: killed at once, not stopped
    std::size_t target_count;
};

void* map_zeroed(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void collect(int pid, void* context) {
    auto* sweep = static_cast<Sweep*>(context);
    if (sweep->count == table_capacity) return;
    procfs::Stat stat;
    if (procfs::read_stat(pid, &stat) != 0) return;
    sweep->table[sweep->count++] = Entry{stat.pid,
                                         stat.ppid,
                                         stat.pgid,
                                         false,
                                         stat.state == 'Z' || stat.state == 'X',
                                         stat.pid == 2 || stat.ppid == 2,
                                         false,
                                         stat.start_time};
}

const Entry* find(const Sweep& sweep, int pid) {
    const Entry* end = sweep.table + sweep.count;
    const Entry* at = std::lower_bound(static_cast<const Entry*>(sweep.table), end, pid,
                                       [](const Entry& e, int p) { return e.pid < p; });
    return at != end && at->pid == pid ? at : nullptr;
}

bool is_member(const Member* members, std::size_t count, const Entry& e) {
    for (std::size_t i = 0; i < count; ++i) {
        if (members[i].pid == e.pid && members[i].start_time == e.start_time) return true;
    }
    return false;
}

void signal_checked(const Member& target, int signal) {
    int fd = procfs::open_checked(static_cast<int>(target.pid), target.start_time);
    if (fd < 0) return;
    procfs::pidfd_send_signal(fd, signal);
    ::close(fd);
}

// The process that created the job, as it was when the keeper started.
struct Owner {
    int pid;
    std::uint64_t start_time;
    int pgid;
};

// A member's mark ("<token>.<n>") counts anywhere; the owner's own ("<token>", which its own children such
// as web processes inherit) only in the owner's group, so what it started to outlive it, in a group of
// its own (the browser), is left, and never the owner itself, which a restart replaces in place.
int carries_mark(const Entry& e, const Owner& owner, const char* marker, std::size_t marker_size) {
    int after = procfs::environ_entry_after(e.pid, marker, marker_size);
    if (after == procfs::environ_empty) return after;
    if (after == '.') return 1;
    return after == 0 && e.pgid == owner.pgid && !(e.pid == owner.pid && e.start_time == owner.start_time);
}

// Marks the descendants of marked entries.
void propagate(Sweep& sweep, int self) {
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < sweep.count; ++i) {
            Entry& e = sweep.table[i];
            if (e.marked || e.pid == self) continue;
            const Entry* parent = find(sweep, e.ppid);
            if (parent && parent->marked) e.marked = changed = true;
        }
    }
}

// Makes the marked entries that are not targets yet targets: those of our subtree are killed at once (a
// child they fork meanwhile becomes ours and is found by the next reading), the others are stopped first.
void stop_new(Sweep& sweep) {
    for (std::size_t i = 0; i < sweep.count && sweep.target_count < max_targets; ++i) {
        const Entry& e = sweep.table[i];
        if (!e.marked || is_member(sweep.targets, sweep.target_count, e)) continue;
        Member target{e.pid, e.start_time};
        signal_checked(target, e.subtree ? SIGKILL : SIGSTOP);
        sweep.killed[sweep.target_count] = e.subtree ? 1 : 0;
        sweep.targets[sweep.target_count++] = target;
    }
}

// Stops the keeper's whole subtree (every member, and every descendant of one that lost its parent, as
// those became the keeper's children), the processes of its group, the owner's registered children, those
// that carry the job's mark, and all their descendants, reading the table again, once each stopped one
// really is stopped (a process caught in fork shows its child only then), until it shows none that is not
// stopped yet; then kills them. Each is signalled through a pidfd checked against its start time, so a
// reused id is never hit. Reading another process's environment can wait on that process, so it comes
// after the cheap links, is done once per process, and only for those that started after the owner.
void sweep_and_kill(int self, const Owner& owner, const Member* registered, std::size_t registered_count,
                    const char* marker, std::size_t marker_size) {
    Sweep sweep{static_cast<Entry*>(map_zeroed(table_capacity * sizeof(Entry))), 0,
                static_cast<Member*>(map_zeroed(max_targets * sizeof(Member))),
                static_cast<std::uint8_t*>(map_zeroed(max_targets)), 0};
    auto* checked = static_cast<Member*>(map_zeroed(max_targets * sizeof(Member)));
    auto* seen_empty = static_cast<Member*>(map_zeroed(max_targets * sizeof(Member)));
    std::size_t checked_count = 0;
    std::size_t seen_empty_count = 0;
    if (!sweep.table || !sweep.targets || !sweep.killed || !checked || !seen_empty) {
        ::kill(-self, SIGKILL);
        return;
    }
    const std::int64_t deadline = procfs::monotonic_ns() + stop_wait_ns;
    for (int reading = 0; reading < max_readings; ++reading) {
        sweep.count = 0;
        procfs::for_each_pid(collect, &sweep);
        std::sort(sweep.table, sweep.table + sweep.count, [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
        const std::size_t before = sweep.target_count;
        // Our subtree first, by parent links alone.
        for (std::size_t i = 0; i < sweep.count; ++i) {
            Entry& e = sweep.table[i];
            e.marked = e.pid != self && e.ppid == self;
        }
        propagate(sweep, self);
        for (std::size_t i = 0; i < sweep.count; ++i) {
            Entry& e = sweep.table[i];
            e.subtree = e.marked;
            e.marked = e.marked || (e.pid != self && (e.pgid == self || is_member(registered, registered_count, e) ||
                                                      is_member(sweep.targets, sweep.target_count, e)));
        }
        propagate(sweep, self);
        stop_new(sweep);
        // A process in the middle of exec shows no environment yet: it is looked at again.
        bool unsure = false;
        for (std::size_t i = 0; i < sweep.count; ++i) {
            Entry& e = sweep.table[i];
            if (e.marked || e.pid == self || e.start_time < owner.start_time || e.zombie || e.kernel) continue;
            if (is_member(checked, checked_count, e)) continue;
            int mark = carries_mark(e, owner, marker, marker_size);
            // Empty twice is an empty environment, not an exec.
            if (mark == procfs::environ_empty && !is_member(seen_empty, seen_empty_count, e)) {
                if (seen_empty_count < max_targets) seen_empty[seen_empty_count++] = Member{e.pid, e.start_time};
                unsure = true;
                continue;
            }
            if (checked_count < max_targets) checked[checked_count++] = Member{e.pid, e.start_time};
            e.marked = mark == 1;
        }
        propagate(sweep, self);
        stop_new(sweep);
        if (sweep.target_count == before && !unsure) break;
        // Each gets a wait of its own, so one in uninterruptible sleep does not use up the others'.
        for (std::size_t i = before; i < sweep.target_count; ++i) {
            if (sweep.killed[i]) continue;
            std::int64_t until = std::min(deadline, procfs::monotonic_ns() + stop_wait_each_ns);
            (void)procfs::wait_stopped(static_cast<int>(sweep.targets[i].pid), sweep.targets[i].start_time, until);
        }
    }
    for (std::size_t i = 0; i < sweep.target_count; ++i) signal_checked(sweep.targets[i], SIGKILL);
    ::munmap(sweep.table, table_capacity * sizeof(Entry));
    ::munmap(sweep.targets, max_targets * sizeof(Member));
    ::munmap(sweep.killed, max_targets);
    ::munmap(checked, max_targets * sizeof(Member));
    ::munmap(seen_empty, max_targets * sizeof(Member));
}

// Keeps the registrations within bounds by forgetting those that have ended.
std::size_t forget_ended(Member* members, std::size_t count) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        procfs::Stat stat;
        if (procfs::read_stat(static_cast<int>(members[i].pid), &stat) == 0 &&
            stat.start_time == members[i].start_time) {
            members[kept++] = members[i];
        }
    }
    return kept;
}

void drain_signals(int signals) {
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
}

// Reaps every child that has ended, members and adopted orphans alike, and reports the members' ends.
// Answers false once no child is left.
bool reap_children(int control, Member* members, std::size_t* member_count) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            return false;  // ECHILD
        }
        if (info.si_pid == 0) return true;
        for (std::size_t i = 0; i < *member_count; ++i) {
            if (members[i].pid != info.si_pid) continue;
            if (control >= 0) {
                send_message(control, Message{member_ended, info.si_code == CLD_EXITED ? 0u : 1u, members[i].pid,
                                              members[i].start_time, static_cast<std::uint64_t>(info.si_status)});
            }
            members[i] = members[--*member_count];
            break;
        }
    }
}

// Waits until the keeper has no child left; false when `deadline_ns` passes first.
bool await_no_children(int signals, std::int64_t deadline_ns) {
    std::size_t none = 0;
    for (;;) {
        if (!reap_children(-1, nullptr, &none)) return true;
        std::int64_t left = deadline_ns - procfs::monotonic_ns();
        if (left <= 0) return false;
        pollfd p{signals, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left / 1000000 + 1));
        drain_signals(signals);
    }
}

[[noreturn]] void fail_start(int report, int error) {
    [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// The new member, between fork and exec: our signal setup undone, its three streams in place, nothing
// else of ours open.
[[noreturn]] void become_member(int report, const int* streams, bool join, pid_t group, const char* program,
                                const char* working_dir, char** argv, char** envp) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(sig, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int high[3];
    for (int i = 0; i < 3; ++i) {
        high[i] = ::fcntl(streams[i], F_DUPFD, 16);
        if (high[i] < 0) fail_start(report, errno);
    }
    for (int i = 0; i < 3; ++i) {
        if (::dup2(high[i], i) < 0) fail_start(report, errno);
    }
    if (join && ::setpgid(0, group) != 0) fail_start(report, errno);
    if (working_dir && ::chdir(working_dir) != 0) fail_start(report, errno);
    // Also drops any descriptor that was inherited without close-on-exec; the report pipe goes at exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_start(report, errno);
    ::execve(program, argv, envp);
    fail_start(report, errno);
}

void reap_one(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

// Starts one member from a request; 0 and its identity and pidfd, or an errno value.
int start_one(const Message& request, int layout_fd, const int* streams, Member* started, int* pidfd) {
    struct stat st {};
    if (::fstat(layout_fd, &st) != 0) return errno;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size < sizeof(Layout) || size > max_layout_bytes) return EINVAL;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, layout_fd, 0);
    if (base == MAP_FAILED) return errno;
    char* bytes = static_cast<char*>(base);
    Layout layout;
    std::memcpy(&layout, bytes, sizeof layout);
    const std::uint64_t slots = layout.argc + 1 + layout.envc + 1;
    bool valid = bytes[size - 1] == 0 && layout.argc < size && layout.envc < size &&
                 sizeof layout + slots * sizeof(char*) <= size && layout.program < size && layout.working_dir < size;
    // Each slot's offset becomes a pointer in place.
    for (std::uint64_t i = 0; valid && i < slots; ++i) {
        char* at = bytes + sizeof layout + i * sizeof(char*);
        std::uint64_t offset;
        std::memcpy(&offset, at, sizeof offset);
        if (offset >= size) valid = false;
        char* pointer = offset ? bytes + offset : nullptr;
        std::memcpy(at, &pointer, sizeof pointer);
    }
    if (!valid) {
        ::munmap(base, size);
        return EINVAL;
    }
    auto** argv = reinterpret_cast<char**>(bytes + sizeof layout);
    char** envp = argv + layout.argc + 1;
    const char* working_dir = layout.working_dir ? bytes + layout.working_dir : nullptr;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        ::munmap(base, size);
        return error;
    }
    // No fork handlers: they belong to the program we were forked from.
    pid_t pid = ::_Fork();
    if (pid == 0) {
        become_member(report[1], streams, request.detail == 1, static_cast<pid_t>(request.pid), bytes + layout.program,
                      working_dir, argv, envp);
    }
    int error = pid < 0 ? errno : 0;
    ::close(report[1]);
    ::munmap(base, size);
    if (pid < 0) {
        ::close(report[0]);
        return error;
    }
    int failure = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n != 0) {
        reap_one(pid);
        return n == static_cast<ssize_t>(sizeof failure) && failure ? failure : EIO;
    }
    // Our unreaped child: its id cannot pass to another process before the pidfd is open.
    int fd = procfs::pidfd_open(pid);
    procfs::Stat stat;
    if (fd < 0 || procfs::read_stat(pid, &stat) != 0) {
        int lost = fd < 0 ? errno : ESRCH;
        ::kill(pid, SIGKILL);
        reap_one(pid);
        if (fd >= 0) ::close(fd);
        return lost;
    }
    *started = Member{pid, stat.start_time};
    *pidfd = fd;
    return 0;
}

}  // namespace

[[noreturn]] void keeper_main(int control, const char* marker, std::size_t marker_size) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action {};
        action.sa_handler = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE ? SIG_IGN : SIG_DFL;
        ::sigaction(sig, &action, nullptr);
    }
    // Children's ends are read from a descriptor, never from a handler.
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &child_ended, nullptr);

    // Nothing inherited stays open: not the single-instance lock, not a listener, not the terminal.
    if (control > 0 && ::close_range(0, static_cast<unsigned>(control) - 1, 0) != 0) ::_exit(1);
    if (::close_range(static_cast<unsigned>(control) + 1, ~0U, 0) != 0) ::_exit(1);
    if (::chdir("/") != 0) ::_exit(1);
    const int signals = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) ::_exit(1);
    // Every descendant that loses its parent becomes ours, so our subtree holds all that the members start.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ::_exit(1);
    // The group's id is our own, so the sweep can never reach a group we did not make.
    if (::setpgid(0, 0) != 0) ::_exit(1);
    const int self = ::getpid();
    Owner owner{::getppid(), 0, -1};
    procfs::Stat owner_stat;
    if (procfs::read_stat(owner.pid, &owner_stat) == 0) {
        owner.start_time = owner_stat.start_time;
        owner.pgid = owner_stat.pgid;
    }
    auto* registered = static_cast<Member*>(map_zeroed(max_members * sizeof(Member)));
    auto* members = static_cast<Member*>(map_zeroed(max_members * sizeof(Member)));
    if (!registered || !members) ::_exit(1);
    std::size_t registered_count = 0;
    std::size_t member_count = 0;

    if (::send(control, &ready_byte, 1, MSG_NOSIGNAL) != 1) ::_exit(1);
    for (;;) {
        pollfd watched[2] = {{control, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[1].revents) {
            drain_signals(signals);
            (void)reap_children(control, members, &member_count);
        }
        if (!watched[0].revents) continue;
        Message message{};
        int fds[4];
        int fd_count = 0;
        ssize_t n = receive(control, &message, fds, 4, &fd_count, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // end-of-file: our owner closed us or ended
        if (n == static_cast<ssize_t>(sizeof message) && message.kind == register_process) {
            if (registered_count == max_members) registered_count = forget_ended(registered, registered_count);
            if (registered_count < max_members)
                registered[registered_count++] = Member{message.pid, message.start_time};
        } else if (n == static_cast<ssize_t>(sizeof message) && message.kind == start_member) {
            Member started{};
            int pidfd = -1;
            int error =
                fd_count == 4
                    ? (member_count < max_members ? start_one(message, fds[0], fds + 1, &started, &pidfd) : EAGAIN)
                    : EINVAL;
            if (error == 0) {
                members[member_count++] = started;
                send_message(control, Message{member_started, 0, started.pid, started.start_time, message.value},
                             pidfd);
                ::close(pidfd);
            } else {
                send_message(control, Message{start_failed, static_cast<std::uint32_t>(error), 0, 0, message.value});
            }
        }
        for (int i = 0; i < fd_count; ++i) ::close(fds[i]);
    }
    // Our whole subtree, until nothing of it is left.
    const std::int64_t deadline = procfs::monotonic_ns() + empty_wait_ns;
    do {
        sweep_and_kill(self, owner, registered, registered_count, marker, marker_size);
    } while (!await_no_children(signals, std::min(deadline, procfs::monotonic_ns() + empty_wait_each_ns)) &&
             procfs::monotonic_ns() < deadline);
    ::_exit(0);
}

}  // namespace quellix::platform::containment
