#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/io_error.h"
#include "platform/process_containment.h"
#include "platform/process_procfs_linux.h"
#include "support/thread_name.h"

// Everything the keeper runs after fork is in the first half of this file and uses no heap, no locks and
// no C++ runtime beyond plain computation, so a fork from a process with threads cannot leave it on a held
// lock.
namespace quellix::platform {
namespace {

// One message on the control socket, either way; a datagram of its own, so concurrent writers never
// interleave.
enum Kind : std::uint32_t {
    register_process = 1,  // the owner's own child: ended with the job
    start_member = 2,      // with the request's layout and the child's three standard streams
    member_started = 3,    // with the member's pidfd
    start_failed = 4,
    member_ended = 5,
};

struct Message {
    std::uint32_t kind;
    // start_member: 1 when `pid` names the group to join (0: a new one); start_failed: the errno value;
    // member_ended: 1 when a signal ended it.
    std::uint32_t detail;
    std::int64_t pid;
    std::uint64_t start_time;
    // start_member, member_started, start_failed: the request's number; member_ended: the code or signal.
    std::uint64_t value;
};

// The start of a request's layout; after it the argument slots and the environment slots, each list ended
// by a 0, every slot the offset of a NUL-terminated text further on.
struct Layout {
    std::uint64_t argc;
    std::uint64_t envc;
    std::uint64_t program;
    std::uint64_t working_dir;  // 0: none
};

struct Member {
    std::int64_t pid;
    std::uint64_t start_time;
};

constexpr char ready_byte = 'R';
constexpr std::size_t max_members = 4096;
constexpr std::size_t table_capacity = std::size_t{1} << 17;
constexpr std::size_t max_targets = std::size_t{1} << 15;
constexpr std::size_t max_layout_bytes = std::size_t{1} << 26;
constexpr int max_readings = 64;
// The bounds of the waits for stops, in all and for each: a process in uninterruptible sleep stops only
// when it leaves it.
constexpr std::int64_t stop_wait_ns = 3000000000;
constexpr std::int64_t stop_wait_each_ns = 250000000;
// How long the keeper waits, once it has killed its subtree, for the last of it to end, in all and between
// two sweeps.
constexpr std::int64_t empty_wait_ns = 10000000000;
constexpr std::int64_t empty_wait_each_ns = 1000000000;
// How long the keeper may take to answer a start or to report a member's end before it counts as dead: it
// does nothing slow in between, so only a keeper that is stopped or hung takes that long.
constexpr std::chrono::seconds answer_limit{3};
constexpr const char* answer_limit_text = "3 s";
// How long an answer waits, beyond that, for the take-over from a keeper that did not answer: its own
// waits are bounded (the freezes, a second for the kills, five for the new keeper's first word).
constexpr std::chrono::seconds take_over_limit{10};
// The mark is "<variable>=<token>.<member>", or "<variable>=<token>" for the owner's own children.
constexpr std::size_t token_bytes = 16;
constexpr std::size_t marker_capacity = 64;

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

// `flags` add to MSG_NOSIGNAL: the owner sends what can wait with MSG_DONTWAIT, so a keeper that reads
// nothing never holds it.
void send_message(int control, const Message& message, int fd = -1, int flags = 0) {
    msghdr header{};
    iovec part{const_cast<Message*>(&message), sizeof message};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        header.msg_control = space;
        header.msg_controllen = sizeof space;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (::sendmsg(control, &header, MSG_NOSIGNAL | flags) < 0 && errno == EINTR) {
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

// One message and the descriptors that came with it (up to `capacity`, the others closed); as recvmsg.
ssize_t receive(int control, Message* message, int* fds, int capacity, int* fd_count, int flags) {
    msghdr header{};
    iovec part{message, sizeof *message};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(8 * sizeof(int))];
    header.msg_control = space;
    header.msg_controllen = sizeof space;
    ssize_t n = ::recvmsg(control, &header, MSG_CMSG_CLOEXEC | flags);
    *fd_count = 0;
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (*fd_count < capacity) {
                fds[(*fd_count)++] = fd;
            } else {
                ::close(fd);
            }
        }
    }
    return n;
}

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

bool readable(int fd, int timeout_ms) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeout_ms);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}

// Waits until `fd` can take a write or `deadline` passes; true when it can.
bool writable_by(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

void reap(int pidfd) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

struct Keeper {
    UniqueFd control;
    UniqueFd pidfd;
    ProcessId pid = 0;
};

// Forks a keeper that sweeps with the job's mark `token`.
Result<Keeper> fork_keeper(const std::string& token) {
    // Ready before the fork: the keeper allocates nothing.
    char marker[marker_capacity];
    std::size_t marker_size = 0;
    for (const char* p = procfs::tree_marker_variable; *p;) marker[marker_size++] = *p++;
    marker[marker_size++] = '=';
    for (char c : token) marker[marker_size++] = c;

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return err(io_error_text(errno));
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return err(io_error_text(error));
    }
    if (pid == 0) keeper_main(ends[1], marker, marker_size);
    ::close(ends[1]);
    int pidfd = procfs::pidfd_open(pid);
    if (pidfd < 0) {
        int error = errno;
        ::kill(pid, SIGKILL);
        ::close(ends[0]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return err(io_error_text(error));
    }
    return Keeper{UniqueFd(ends[0]), UniqueFd(pidfd), pid};
}

// Waits until a new keeper leads its group and listens.
Result<void> await_ready(const Keeper& keeper) {
    if (!readable(keeper.control.get(), 5000)) return err("the containment keeper did not answer");
    char byte = 0;
    ssize_t n;
    do {
        n = ::recv(keeper.control.get(), &byte, 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return err(io_error_text(errno));
    if (n != 1 || byte != ready_byte) return err("the containment keeper ended while starting");
    if (::getpgid(static_cast<pid_t>(keeper.pid)) != keeper.pid) return err("the containment keeper leads no group");
    return ok();
}

// Closes a keeper's control, which makes it sweep, and reaps it; one that hangs is not left behind.
void retire(Keeper& keeper) {
    keeper.control.reset();
    if (!keeper.pidfd.valid()) return;
    if (!readable(keeper.pidfd.get(), 5000)) procfs::pidfd_send_signal(keeper.pidfd.get(), SIGKILL);
    reap(keeper.pidfd.get());
    keeper.pidfd.reset();
}

Result<UniqueFd> layout_of(const SpawnOptions& options, const std::map<std::string, std::string>& environment) {
    std::vector<std::string> args{options.arg0.value_or(options.program)};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    const std::size_t slots = args.size() + 1 + env.size() + 1;
    std::string bytes(sizeof(Layout) + slots * sizeof(std::uint64_t), '\0');
    std::vector<std::uint64_t> offsets;
    auto add = [&](const std::string& text) {
        std::uint64_t at = bytes.size();
        bytes += text;
        bytes.push_back('\0');
        return at;
    };
    for (const auto& a : args) offsets.push_back(add(a));
    offsets.push_back(0);
    for (const auto& e : env) offsets.push_back(add(e));
    offsets.push_back(0);
    Layout layout{args.size(), env.size(), add(options.program), options.working_dir ? add(*options.working_dir) : 0};
    std::memcpy(bytes.data(), &layout, sizeof layout);
    std::memcpy(bytes.data() + sizeof layout, offsets.data(), offsets.size() * sizeof(std::uint64_t));
    UniqueFd fd(::memfd_create("quellix-start", MFD_CLOEXEC));
    if (!fd.valid()) return err(io_error_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return std::move(written).take_error();
    return fd;
}

// Our end and the child's end of one standard stream.
Result<void> stream(Stdio mode, int target, UniqueFd& ours, UniqueFd& theirs) {
    if (mode == Stdio::pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return err(io_error_text(errno));
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        ours = std::move(target == 0 ? write_end : read_end);
        theirs = std::move(target == 0 ? read_end : write_end);
        return ok();
    }
    if (mode == Stdio::inherit) theirs.reset(::fcntl(target, F_DUPFD_CLOEXEC, 3));
    if (!theirs.valid()) theirs.reset(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!theirs.valid()) return err(io_error_text(errno));
    return ok();
}

}  // namespace

// What the owner knows of its keeper and its members; the thread "quellix-containment" waits on the
// keeper's pidfd and its control socket, takes the members' ends, and takes over when the keeper dies.
class ContainmentState final : public ExitSource, public std::enable_shared_from_this<ContainmentState> {
public:
    ContainmentState(std::string token, Keeper keeper) : token_(std::move(token)), keeper_(std::move(keeper)) {}
    ~ContainmentState() override { close(); }

    Result<void> start() {
        if (auto ready = await_ready(keeper_); !ready) return ready;
        wake_.reset(::eventfd(0, EFD_CLOEXEC));
        if (!wake_.valid()) return err(io_error_text(errno));
        try {
            watcher_ = std::thread([this] { watch(); });
        } catch (const std::system_error& e) {
            return err(e.what());
        }
        std::lock_guard lock(mutex_);
        up_ = true;
        return ok();
    }

    ProcessId keeper_pid() {
        std::lock_guard lock(mutex_);
        return keeper_.pid;
    }

    bool keeper_alive() {
        std::lock_guard lock(mutex_);
        return up_ && !readable(keeper_.pidfd.get(), 0);
    }

    Result<Child> spawn(SpawnOptions options) {
        static std::atomic<std::uint64_t> serial{0};
        // Each member's own mark: its tree is found again after its links are broken, apart from the others.
        const std::string marker = token_ + "." + std::to_string(++serial);
        auto environment = options.environment;
        environment[procfs::tree_marker_variable] = marker;
        // Started by the keeper, which works in "/": without a folder of its own, a member gets ours, as a
        // child of ours would.
        if (!options.working_dir) {
            char here[PATH_MAX];
            if (::getcwd(here, sizeof here)) options.working_dir = here;
        }
        auto layout = layout_of(options, environment);
        if (!layout) return std::move(layout).take_error();
        UniqueFd ours[3];
        UniqueFd theirs[3];
        const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
        for (int i = 0; i < 3; ++i) {
            if (auto made = stream(modes[i], i, ours[i], theirs[i]); !made) return std::move(made).take_error();
        }
        std::uint64_t request = 0;
        std::uint64_t generation = 0;
        ProcessId group = 0;
        {
            std::unique_lock lock(mutex_);
            // A start while a dead keeper is replaced goes to the new one.
            changed_.wait(lock, [&] { return !taking_over_; });
            if (!up_) return err("the containment keeper has ended");
            request = ++next_request_;
            generation = generation_;
            group = keeper_.pid;
            // Until it is answered: what a keeper that dies meanwhile may have started is found by its mark.
            pending_[request] = marker;
        }
        const auto answer_by = std::chrono::steady_clock::now() + answer_limit;
        const bool join = options.process_group && *options.process_group != group;
        Message message{start_member, join ? 1u : 0u, join ? *options.process_group : 0, 0, request};
        {
            std::lock_guard sending(send_mutex_);
            msghdr header{};
            iovec part{&message, sizeof message};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            alignas(cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))] = {};
            header.msg_control = space;
            header.msg_controllen = sizeof space;
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(4 * sizeof(int));
            const int fds[4] = {layout->get(), theirs[0].get(), theirs[1].get(), theirs[2].get()};
            std::memcpy(CMSG_DATA(c), fds, sizeof fds);
            int error = 0;
            for (;;) {
                if (::sendmsg(keeper_.control.get(), &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) break;
                error = errno;
                if (error == EINTR) continue;
                // A full queue: the keeper reads nothing. It gets until the answer is due, then counts as silent.
                if (error != EAGAIN || !writable_by(keeper_.control.get(), answer_by)) break;
                error = 0;
            }
            if (error != 0 && error != EAGAIN) {
                std::lock_guard lock(mutex_);
                pending_.erase(request);
                return err(io_error_text(error));
            }
        }
        std::unique_lock lock(mutex_);
        auto settled = [&] { return replies_.count(request) || generation_ != generation || !up_; };
        bool silent = false;
        if (!changed_.wait_until(lock, answer_by, settled)) {
            silent = true;
            end_silent_keeper(generation);
            // What it may have started is ended with the rest before this answers.
            changed_.wait_for(lock, take_over_limit, [&] { return settled() && !taking_over_; });
        }
        pending_.erase(request);
        auto found = replies_.find(request);
        if (found == replies_.end()) {
            if (silent) return err(std::string("the containment keeper did not answer within ") + answer_limit_text);
            return err("the containment keeper ended while starting a process");
        }
        Reply reply = std::move(found->second);
        replies_.erase(found);
        if (reply.error) return err(io_error_text(reply.error));
        members_[{reply.pid, reply.start_time}].marker = marker;
        lock.unlock();
        return Child::reaped_by(shared_from_this(), std::move(reply.pidfd), reply.pid, reply.start_time,
                                options.process_group.value_or(group), marker, std::move(ours[0]), std::move(ours[1]),
                                std::move(ours[2]));
    }

    Result<void> add(const Child& child) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !taking_over_; });
            if (!up_) return err("the containment keeper has ended");
            auto member = members_.find({child.pid(), child.start_time()});
            if (member == members_.end() || member->second.generation != generation_) {
                return err("process " + std::to_string(child.pid()) + " was not started in the containment");
            }
        }
        register_own_children();
        return ok();
    }

    std::optional<ExitStatus> exit_status(ProcessId pid, std::uint64_t start_time,
                                          std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        const std::pair key{pid, start_time};
        auto answered = [&] {
            auto found = members_.find(key);
            return found == members_.end() || found->second.status || found->second.lost;
        };
        const auto now = std::chrono::steady_clock::now();
        if (auto found = members_.find(key); found != members_.end() && !answered()) {
            // Asked only once it has ended: its keeper has had since the first asking to report it.
            if (!found->second.end_seen) found->second.end_seen = now;
            const auto silent_at = *found->second.end_seen + answer_limit;
            const std::uint64_t generation = found->second.generation;
            if (!changed_.wait_until(lock, std::min(now + timeout, silent_at), answered) &&
                std::chrono::steady_clock::now() >= silent_at) {
                end_silent_keeper(generation);
                // Answered once the take-over has ended the rest of what that keeper held.
                changed_.wait_for(lock, take_over_limit, [&] { return answered() && !taking_over_; });
            }
        }
        auto found = members_.find(key);
        if (found == members_.end()) return std::nullopt;
        if (found->second.status) return found->second.status;
        // Its keeper died before it could tell, and we ended it.
        if (found->second.lost) return ExitStatus::killed(SIGKILL);
        return std::nullopt;
    }

    void forget(ProcessId pid, std::uint64_t start_time) override {
        std::lock_guard lock(mutex_);
        members_.erase({pid, start_time});
    }

    void close() {
        if (watcher_.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
            watcher_.join();
        }
        {
            std::lock_guard sending(send_mutex_);
            retire(keeper_);
        }
        std::lock_guard lock(mutex_);
        up_ = false;
        for (auto& [key, member] : members_) member.lost = true;
        changed_.notify_all();
    }

private:
    struct Tracked {
        std::uint64_t generation = 0;
        std::string marker;
        std::optional<ExitStatus> status;
        bool lost = false;
        // When its end was first asked for, which its keeper has not reported yet.
        std::optional<std::chrono::steady_clock::time_point> end_seen;
    };

    // With `mutex_` held. A keeper that does not answer contains nothing any more: it is killed (that works on
    // a stopped one too), and the watcher takes over from it as from one that died.
    void end_silent_keeper(std::uint64_t generation) {
        if (generation != generation_ || !up_ || silent_) return;
        silent_ = true;
        (void)procfs::pidfd_send_signal(keeper_.pidfd.get(), SIGKILL);
    }
    struct Reply {
        int error = 0;
        ProcessId pid = 0;
        std::uint64_t start_time = 0;
        UniqueFd pidfd;
    };

    void register_own_children() {
        auto table = snapshot_processes();
        if (!table) return;
        const ProcessId self = ::getpid();
        const ProcessId own_group = ::getpgrp();
        std::lock_guard sending(send_mutex_);
        for (const auto& p : table.value()) {
            // Those in a group of their own were started to outlive us on purpose (the browser).
            if (p.parent_pid != self || p.pid == keeper_.pid || p.process_group != own_group) continue;
            // Dropped when the keeper reads nothing: the mark still finds it.
            send_message(keeper_.control.get(), Message{register_process, 0, p.pid, p.start_time, 0}, -1, MSG_DONTWAIT);
        }
    }

    // Takes one message from the keeper; false at its end-of-file or when nothing is waiting.
    bool take_message() {
        Message message{};
        int fds[1];
        int fd_count = 0;
        ssize_t n = receive(keeper_.control.get(), &message, fds, 1, &fd_count, MSG_DONTWAIT);
        UniqueFd pidfd(fd_count ? fds[0] : -1);
        if (n <= 0) return false;
        if (n != static_cast<ssize_t>(sizeof message)) return true;
        std::lock_guard lock(mutex_);
        if (message.kind == member_started || message.kind == start_failed) {
            Reply& reply = replies_[message.value];
            reply.error = message.kind == start_failed ? static_cast<int>(message.detail) : 0;
            if (message.kind == member_started && !pidfd.valid()) reply.error = EBADF;
            reply.pid = message.pid;
            reply.start_time = message.start_time;
            reply.pidfd = std::move(pidfd);
            if (!reply.error) members_[{message.pid, message.start_time}].generation = generation_;
        } else if (message.kind == member_ended) {
            auto found = members_.find({message.pid, message.start_time});
            if (found != members_.end()) {
                const int value = static_cast<int>(message.value);
                found->second.status = message.detail ? ExitStatus::killed(value) : ExitStatus::exited(value);
            }
        }
        changed_.notify_all();
        return true;
    }

    void watch() {
        set_current_thread_name("quellix-containment", "qlx-contain");
        for (;;) {
            pollfd watched[3] = {
                {keeper_.control.get(), POLLIN, 0}, {keeper_.pidfd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(watched, 3, -1) < 0) continue;
            if (watched[2].revents) return;
            bool ended = watched[1].revents != 0;
            if (watched[0].revents && !take_message() && (watched[0].revents & (POLLHUP | POLLERR)) != 0) ended = true;
            if (!ended) continue;
            // What it said before it died still counts.
            while (take_message()) {
            }
            // Without a new keeper nothing is left to watch.
            if (!take_over()) return;
        }
    }

    // The keeper died while we run: nothing contains its members any more. They are ended, by their links
    // and their marks, and a new keeper contains what starts from now on.
    bool take_over() {
        std::vector<std::pair<std::pair<ProcessId, std::uint64_t>, std::string>> held;
        const ProcessId dead = keeper_.pid;
        bool silenced = false;
        {
            std::lock_guard lock(mutex_);
            up_ = false;
            taking_over_ = true;
            for (auto& [key, member] : members_) {
                if (member.generation == generation_ && !member.status) held.emplace_back(key, member.marker);
                member.lost = member.lost || member.generation == generation_;
            }
            // Started, perhaps, but not reported: only the mark leads there, to a process younger than its
            // keeper (not reaped yet, so its start time can still be read).
            const std::uint64_t since = process_start_time(dead).value_or(0);
            for (const auto& [request, marker] : pending_) held.emplace_back(std::pair{ProcessId{0}, since}, marker);
            changed_.notify_all();
        }
        std::size_t ended = 0;
        std::vector<ProcessHandle> all;
        for (const auto& [key, marker] : held) {
            auto tree = freeze_process_tree(key.first, key.second, marker);
            if (!tree) continue;
            for (auto& handle : tree.value()) {
                (void)handle.kill();
                all.push_back(std::move(handle));
            }
        }
        ended = all.size();
        (void)wait_all_exited(all, std::chrono::seconds(1));
        auto replacement = fork_keeper(token_);
        Result<void> ready = ok();
        if (replacement) {
            ready = await_ready(replacement.value());
        } else {
            ready = err(replacement.error());
        }
        ProcessId successor = 0;
        {
            std::lock_guard sending(send_mutex_);
            std::lock_guard lock(mutex_);
            // The dead one is our child: reaped here.
            reap(keeper_.pidfd.get());
            if (ready) {
                keeper_ = std::move(replacement).value();
                ++generation_;
                up_ = true;
                successor = keeper_.pid;
            } else {
                if (replacement) retire(replacement.value());
                keeper_.control.reset();
            }
            silenced = silent_;
            silent_ = false;
        }
        // Said before anyone waiting for the take-over goes on, so a quit that follows does not cut it off.
        const std::string how = silenced ? std::string("did not answer within ") + answer_limit_text + " and was ended"
                                         : "ended unexpectedly";
        if (ready) {
            std::fprintf(stderr,
                         "child process containment: its keeper (process %lld) %s; the %zu processes it contained "
                         "were ended, and a new keeper (process %lld) contains those that start from now on\n",
                         static_cast<long long>(dead), how.c_str(), ended, static_cast<long long>(successor));
        } else {
            std::fprintf(stderr,
                         "child process containment: its keeper (process %lld) %s; the %zu processes it contained "
                         "were ended, and no new keeper could be started (%s): no child process can start any "
                         "more; restart Quellix\n",
                         static_cast<long long>(dead), how.c_str(), ended, ready.error().c_str());
        }
        {
            std::lock_guard lock(mutex_);
            taking_over_ = false;
            changed_.notify_all();
        }
        return ready.ok();
    }

    const std::string token_;
    std::mutex send_mutex_;  // held for every write to the keeper and for the keeper's replacement
    std::mutex mutex_;
    std::condition_variable changed_;
    Keeper keeper_;
    bool up_ = false;
    bool taking_over_ = false;
    bool silent_ = false;  // the current keeper was killed for not answering
    std::uint64_t generation_ = 1;
    std::uint64_t next_request_ = 0;
    std::map<std::uint64_t, Reply> replies_;
    std::map<std::uint64_t, std::string> pending_;  // requests not answered yet, with the member's mark
    std::map<std::pair<ProcessId, std::uint64_t>, Tracked> members_;
    UniqueFd wake_;
    std::thread watcher_;
};

Result<ProcessContainment> ProcessContainment::create() {
    unsigned char random[token_bytes];
    for (std::size_t got = 0; got < sizeof random;) {
        ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(io_error_text(errno));
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    for (unsigned char byte : random) {
        token.push_back("0123456789abcdef"[byte >> 4]);
        token.push_back("0123456789abcdef"[byte & 15]);
    }
    auto keeper = fork_keeper(token);
    if (!keeper) return std::move(keeper).take_error();
    // Whatever we start from now on without a member's own mark carries ours, the web processes too.
    ::setenv(procfs::tree_marker_variable, token.c_str(), 1);
    return ProcessContainment(std::make_shared<ContainmentState>(std::move(token), std::move(keeper).value()));
}

// Out of line: inlined into callers, gcc 12 warns falsely about the error text of a Result holding one.
ProcessContainment::ProcessContainment(ProcessContainment&& other) noexcept = default;

ProcessContainment& ProcessContainment::operator=(ProcessContainment&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ProcessContainment::~ProcessContainment() { close(); }

void ProcessContainment::close() {
    if (!state_) return;
    // Its members' children may still ask for their ends: those answer as killed.
    state_->close();
    state_.reset();
}

Result<void> ProcessContainment::kill_on_close() {
    if (!state_) return err("the containment keeper has ended");
    return state_->start();
}

ProcessId ProcessContainment::process_group() const { return state_ ? state_->keeper_pid() : 0; }

Result<Child> ProcessContainment::spawn(SpawnOptions options) const {
    if (!state_) return err("the containment keeper has ended");
    return state_->spawn(std::move(options));
}

Result<void> ProcessContainment::add(const Child& child) const {
    if (!state_) return err("the containment keeper has ended");
    return state_->add(child);
}

bool ProcessContainment::keeper_alive() const { return state_ && state_->keeper_alive(); }

}  // namespace quellix::platform
