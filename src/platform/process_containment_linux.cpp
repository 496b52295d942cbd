#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/io_error.h"
#include "platform/process_containment.h"
#include "platform/process_procfs_linux.h"

// Everything the keeper runs after fork is in this file and uses no heap, no locks and no C++ runtime
// beyond plain computation, so a fork from a process with threads cannot leave it on a held lock.
namespace quellix::platform {
namespace {

// One registration on the control socket; a datagram of its own, so concurrent writers never interleave.
struct Member {
    std::int64_t pid;
    std::uint64_t start_time;
};

constexpr char ready_byte = 'R';
constexpr std::size_t max_members = 4096;
constexpr std::size_t table_capacity = std::size_t{1} << 17;
constexpr std::size_t max_targets = std::size_t{1} << 15;
constexpr int max_readings = 64;
// The bounds of the waits for stops, in all and for each: a process in uninterruptible sleep stops only
// when it leaves it.
constexpr std::int64_t stop_wait_ns = 3000000000;
constexpr std::int64_t stop_wait_each_ns = 250000000;
// The mark is "<variable>=<token>.<member>", or "<variable>=<token>" for the owner's own children.
constexpr std::size_t token_bytes = 16;
constexpr std::size_t marker_capacity = 64;

struct Entry {
    int pid;
    int ppid;
    int pgid;
    bool marked;
    bool zombie;
    bool kernel;  // a kernel thread: no environment ever
    std::uint64_t start_time;
};

struct Sweep {
    Entry* table;
    std::size_t count;
    Member* targets;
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

// Stops the marked entries that are not targets yet and makes them targets.
void stop_new(Sweep& sweep) {
    for (std::size_t i = 0; i < sweep.count && sweep.target_count < max_targets; ++i) {
        const Entry& e = sweep.table[i];
        if (!e.marked || is_member(sweep.targets, sweep.target_count, e)) continue;
        Member target{e.pid, e.start_time};
        signal_checked(target, SIGSTOP);
        sweep.targets[sweep.target_count++] = target;
    }
}

// Stops every process of the group, every registered member, every process that carries the job's mark
// and all their descendants, reading the table again, once each stopped one really is stopped (a process
// caught in fork shows its child only then), until it shows none that is not stopped yet; then kills
// them. Each is signalled through a pidfd checked against its start time, so a reused id is never hit.
// Reading another process's environment can wait on that process, so it comes after the cheap links, is
// done once per process, and only for those that started after the owner.
void sweep_and_kill(int group, int self, const Owner& owner, const Member* members, std::size_t member_count,
                    const char* marker, std::size_t marker_size) {
    Sweep sweep{static_cast<Entry*>(map_zeroed(table_capacity * sizeof(Entry))), 0,
                static_cast<Member*>(map_zeroed(max_targets * sizeof(Member))), 0};
    auto* checked = static_cast<Member*>(map_zeroed(max_targets * sizeof(Member)));
    auto* seen_empty = static_cast<Member*>(map_zeroed(max_targets * sizeof(Member)));
    std::size_t checked_count = 0;
    std::size_t seen_empty_count = 0;
    if (!sweep.table || !sweep.targets || !checked || !seen_empty) {
        ::kill(-group, SIGKILL);
        return;
    }
    const std::int64_t deadline = procfs::monotonic_ns() + stop_wait_ns;
    for (int reading = 0; reading < max_readings; ++reading) {
        sweep.count = 0;
        procfs::for_each_pid(collect, &sweep);
        std::sort(sweep.table, sweep.table + sweep.count, [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
        const std::size_t before = sweep.target_count;
        for (std::size_t i = 0; i < sweep.count; ++i) {
            Entry& e = sweep.table[i];
            e.marked = e.pid != self && (e.pgid == group || is_member(members, member_count, e) ||
                                         is_member(sweep.targets, sweep.target_count, e));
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
            std::int64_t until = std::min(deadline, procfs::monotonic_ns() + stop_wait_each_ns);
            (void)procfs::wait_stopped(static_cast<int>(sweep.targets[i].pid), sweep.targets[i].start_time, until);
        }
    }
    for (std::size_t i = 0; i < sweep.target_count; ++i) signal_checked(sweep.targets[i], SIGKILL);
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

[[noreturn]] void keeper_main(int control, const char* marker, std::size_t marker_size) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action {};
        action.sa_handler = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE ? SIG_IGN : SIG_DFL;
        ::sigaction(sig, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Nothing inherited stays open: not the single-instance lock, not a listener, not the terminal.
    if (control > 0 && ::close_range(0, static_cast<unsigned>(control) - 1, 0) != 0) ::_exit(1);
    if (::close_range(static_cast<unsigned>(control) + 1, ~0U, 0) != 0) ::_exit(1);
    if (::chdir("/") != 0) ::_exit(1);

    // The group's id is our own, so the sweep can never reach a group we did not make.
    if (::setpgid(0, 0) != 0) ::_exit(1);
    const int self = ::getpid();
    Owner owner{::getppid(), 0, -1};
    procfs::Stat owner_stat;
    if (procfs::read_stat(owner.pid, &owner_stat) == 0) {
        owner.start_time = owner_stat.start_time;
        owner.pgid = owner_stat.pgid;
    }
    auto* members = static_cast<Member*>(map_zeroed(max_members * sizeof(Member)));
    if (!members) ::_exit(1);
    std::size_t member_count = 0;

    if (::send(control, &ready_byte, 1, MSG_NOSIGNAL) != 1) ::_exit(1);
    for (;;) {
        Member member;
        ssize_t n = ::recv(control, &member, sizeof member, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end-of-file: our owner closed us or ended
        if (n != sizeof member) continue;
        if (member_count == max_members) member_count = forget_ended(members, member_count);
        if (member_count < max_members) members[member_count++] = member;
    }
    sweep_and_kill(self, self, owner, members, member_count, marker, marker_size);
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

void reap(int pidfd) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

}  // namespace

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
    // Whatever we start from now on without a member's own mark carries ours, the web processes too.
    ::setenv(procfs::tree_marker_variable, token.c_str(), 1);
    int pidfd = procfs::pidfd_open(pid);
    if (pidfd < 0) {
        int error = errno;
        ::kill(pid, SIGKILL);
        ::close(ends[0]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return err(io_error_text(error));
    }
    return ProcessContainment(ends[0], pidfd, pid, std::move(token));
}

// Out of line: inlined into callers, gcc 12 warns falsely about the error text of a Result holding one.
ProcessContainment::ProcessContainment(ProcessContainment&& other) noexcept = default;

ProcessContainment& ProcessContainment::operator=(ProcessContainment&& other) noexcept {
    if (this != &other) {
        close();
        control_ = std::move(other.control_);
        keeper_pidfd_ = std::move(other.keeper_pidfd_);
        keeper_pid_ = other.keeper_pid_;
        token_ = std::move(other.token_);
    }
    return *this;
}

Result<Child> ProcessContainment::spawn(SpawnOptions options) const {
    static std::atomic<std::uint64_t> serial{0};
    place(options);
    // Each member's own mark: its tree is found again after its links are broken, apart from the others.
    return spawn_marked(options, token_ + "." + std::to_string(++serial));
}

ProcessContainment::~ProcessContainment() { close(); }

void ProcessContainment::close() {
    control_.reset();
    if (!keeper_pidfd_.valid()) return;
    // The sweep takes milliseconds; a keeper that hangs is not left behind.
    if (!readable(keeper_pidfd_.get(), 5000)) procfs::pidfd_send_signal(keeper_pidfd_.get(), SIGKILL);
    reap(keeper_pidfd_.get());
    keeper_pidfd_.reset();
}

Result<void> ProcessContainment::kill_on_close() {
    if (!readable(control_.get(), 5000)) return err("the containment keeper did not answer");
    char byte = 0;
    ssize_t n;
    do {
        n = ::recv(control_.get(), &byte, 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return err(io_error_text(errno));
    if (n != 1 || byte != ready_byte) return err("the containment keeper ended while starting");
    if (::getpgid(static_cast<pid_t>(keeper_pid_)) != keeper_pid_) return err("the containment keeper leads no group");
    return ok();
}

bool ProcessContainment::keeper_alive() const { return keeper_pidfd_.valid() && !readable(keeper_pidfd_.get(), 0); }

Result<void> ProcessContainment::add(const Child& child) const {
    if (!keeper_alive()) return err("the containment keeper has ended");
    // Started into the group: posix_spawn returns only after the child joined it. Or in it now.
    pid_t group = ::getpgid(static_cast<pid_t>(child.pid()));
    if (child.process_group() != keeper_pid_ && group != keeper_pid_) {
        return err("process " + std::to_string(child.pid()) + " is not in the containment group");
    }
    if (auto sent = send_member(child.pid(), child.start_time()); !sent) return sent;
    register_own_children();
    return ok();
}

Result<void> ProcessContainment::send_member(ProcessId pid, std::uint64_t start_time) const {
    Member member{pid, start_time};
    ssize_t n;
    do {
        n = ::send(control_.get(), &member, sizeof member, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return err(io_error_text(errno));
    return ok();
}

void ProcessContainment::register_own_children() const {
    auto table = snapshot_processes();
    if (!table) return;
    const ProcessId self = ::getpid();
    const ProcessId own_group = ::getpgrp();
    for (const auto& p : table.value()) {
        // Those in a group of their own were started to outlive us on purpose (the browser).
        if (p.parent_pid != self || p.pid == keeper_pid_ || p.process_group != own_group) continue;
        (void)send_member(p.pid, p.start_time);
    }
}

}  // namespace quellix::platform
