/*
 * Starts child processes with posix_spawn and follows them, as well as processes opened by id,
 * through pidfds, so that a signal or a wait cannot hit a later process that got the same id. A
 * Child either collects its own exit status with waitid or, if it has an ExitSource, asks that for
 * the status once the pidfd turns readable. Dropping a Child of our own that still runs passes its
 * pidfd to a background thread, which reaps it later. The remaining functions read or set process
 * details, largely through /proc.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/io_error.h"
#include "platform/process.h"
#include "platform/process_procfs_linux.h"
#include "platform/process_tree_linux.h"
#include "support/thread_name.h"

namespace quellix::platform {
namespace {

Error os_error(int code) { return err(io_error_text(code)); }

// The spawn objects, destroyed however `spawn` returns.
struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Each flag is set only after its init call succeeded, because destroying an object that was
    // never initialised is undefined.
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnResources() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

// Keeps our ends off 0 to 2, so moving one child end onto its slot can never overwrite another.
int above_stdio(int fd) {
    if (fd > 2) return fd;
    // Takes the lowest free number from 3 up. The original is closed whether or not this worked,
    // so the caller owns just the returned descriptor, or nothing when it is negative.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    // The close in between may change errno, and make_pipe builds its error from the one fcntl
    // left.
    errno = error;
    return moved;
}

Result<void> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    read_end.reset(above_stdio(fds[0]));
    write_end.reset(above_stdio(fds[1]));
    if (!read_end.valid() || !write_end.valid()) return os_error(errno);
    return ok();
}

// Under WNOHANG waitid also succeeds while the child still runs and leaves si_pid at 0, which
// becomes the empty result. For an exit si_status is the exit code; for a death by signal, with or
// without a core dump, it is the signal number.
std::optional<ExitStatus> decode(const siginfo_t& info) {
    if (info.si_pid == 0) return std::nullopt;
    if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
    return ExitStatus::killed(info.si_status);
}

// waitid(P_PIDFD) reaps only this child: never another library's.
Result<std::optional<ExitStatus>> reap(int pidfd, bool block) {
    // Repeats only after an interruption. An empty optional means "still running" and can come
    // back only when `block` is false.
    for (;;) {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                     WEXITED | (block ? 0 : WNOHANG)) == 0) {
            return decode(info);
        }
        if (errno != EINTR) return os_error(errno);
    }
}

// Waits until `fd` is readable or the time is up; true when readable.
bool poll_readable(int fd, std::chrono::milliseconds timeout) {
    // Fixed once, so that interruptions do not lengthen the wait: 100 ms interrupted after 60 goes
    // on with about 40.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A deadline already past becomes 0, which still takes one look without blocking. The
        // upper bound keeps the count inside poll's int.
        int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30)));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

Result<void> send_signal(int pidfd, int signal) {
    // ESRCH means the process has already ended and been reaped, which counts as success, so
    // signalling an ended process is no error.
    if (procfs::pidfd_send_signal(pidfd, signal) == 0 || errno == ESRCH) return ok();
    return os_error(errno);
}

// Reaps the children whose Child was dropped before they ended.
class Reaper {
public:
    static Reaper& instance() {
        // Left alive at exit: the thread may still be polling.
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    // Takes ownership of `pidfd`. The first call starts the thread; if the eventfd or the thread
    // could not be created, wake_fd_ is -1 and the descriptor is simply closed.
    void adopt(int pidfd) {
        std::call_once(started_, [this] { start(); });
        if (wake_fd_ < 0) {
            ::close(pidfd);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(pidfd);
        }
        // Raises the eventfd's counter, which ends the thread's poll. The pidfd is queued before
        // this, so the woken thread is sure to find it.
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }

private:
    void start() {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_fd_ < 0) return;
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            ::close(wake_fd_);
            wake_fd_ = -1;
        }
    }

    void run() {
        set_current_thread_name("quellix-process-reaper", "qlx-reaper");
        std::vector<int> pending;
        std::vector<pollfd> polled;
        for (;;) {
            // Slot 0 is the wake descriptor and the children follow from 1. The list is rebuilt
            // each round because adopting and reaping both change `pending`.
            polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
            for (int fd : pending) polled.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), -1) < 0) {
                if (errno == EINTR) continue;
                // Nothing left to wait with: the children not reaped yet stay until we end.
                return;
            }
            if (polled[0].revents) {
                // One read resets the counter however many adoptions it has added up, hence the
                // whole queue is taken. Reading before taking matters: a pidfd queued afterwards
                // raises the counter again, whereas the other order could clear the wake-up of one
                // still queued.
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
                std::lock_guard lock(mutex_);
                pending.insert(pending.end(), incoming_.begin(), incoming_.end());
                incoming_.clear();
            }
            // `polled` is still the set from before the insertion, so new arrivals are looked at
            // in the next round. Walking it rather than `pending` also lets the body erase from
            // `pending`.
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (!polled[i].revents) continue;
                auto status = reap(polled[i].fd, false);
                // Only a child that still runs is kept. A failed reap drops the descriptor just as
                // a finished one does; otherwise it would stay readable and poll would return at
                // once forever.
                if (status.ok() && !status.value()) continue;
                ::close(polled[i].fd);
                std::erase(pending, polled[i].fd);
            }
        }
    }

    std::once_flag started_;
    // Written only inside the call_once, so adopt can read it afterwards without the lock.
    int wake_fd_ = -1;
    std::mutex mutex_;
    // Guarded by mutex_; the thread moves the entries to its own `pending`, which needs no lock.
    std::vector<int> incoming_;
};

}  // namespace

Child::~Child() { release(); }

// How long a status may take to arrive from another parent after the end: it reaps and reports at once, so
// only a parent that is stopped or starved takes longer, and then the end is answered at a later asking (the
// source bounds how long it lets a silent parent be, `ExitSource`).
constexpr auto kReportedExitWait = std::chrono::milliseconds(1000);

// Builds a Child for a process that someone else is the parent of. The pidfd then serves for
// signals and for noticing the end, while the exit status must come from `source`, since waitid
// works only for one's own children.
Child Child::reaped_by(std::shared_ptr<ExitSource> source, UniqueFd pidfd, ProcessId pid, std::uint64_t start_time,
                       std::optional<ProcessId> group, const std::optional<std::string>& tree_marker,
                       UniqueFd stdin_end, UniqueFd stdout_end, UniqueFd stderr_end) {
    Child child(pidfd.release(), pid, start_time, group);
    child.source_ = std::move(source);
    child.stdin_ = std::move(stdin_end);
    child.stdout_ = std::move(stdout_end);
    child.stderr_ = std::move(stderr_end);
    if (tree_marker) detail::remember_tree_marker(pid, start_time, *tree_marker);
    return child;
}

void Child::release() {
    if (!pidfd_.valid()) return;
    detail::forget_tree_marker(pid_, start_time_);
    if (source_) {
        // Its parent reaps it.
        source_->forget(pid_, start_time_);
        pidfd_.reset();
        return;
    }
    int fd = pidfd_.release();
    // A known status means that the child was already reaped, so only the descriptor is left to
    // close.
    if (status_) {
        ::close(fd);
        return;
    }
    // One try without blocking collects a child that has already ended. One still running goes to
    // the Reaper, which owns the descriptor from then on, so dropping a Child never waits for its
    // process.
    auto status = reap(fd, false);
    if (status.ok() && !status.value()) {
        Reaper::instance().adopt(fd);
        return;
    }
    ::close(fd);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (source_) {
        // Asks the source only after the process has ended, so a running one is answered at once.
        // If no status comes in time, status_ stays empty and a later call asks again.
        if (!poll_readable(pidfd_.get(), std::chrono::milliseconds(0))) return std::optional<ExitStatus>{};
        status_ = source_->exit_status(pid_, start_time_, kReportedExitWait);
        return status_;
    }
    auto status = reap(pidfd_.get(), false);
    // Kept because a child can be reaped only once: a second waitid would fail with ECHILD.
    if (status.ok() && status.value()) status_ = status.value();
    return status;
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (source_) {
        // The day-long poll is just a sleep that the end of the process cuts short. It may also
        // return without that, so the second poll, with no timeout, decides whether there is a
        // status to ask for.
        while (!status_) {
            (void)poll_readable(pidfd_.get(), std::chrono::hours(24));
            if (poll_readable(pidfd_.get(), std::chrono::milliseconds(0))) {
                status_ = source_->exit_status(pid_, start_time_, std::chrono::hours(24));
            }
        }
        return *status_;
    }
    auto status = reap(pidfd_.get(), true);
    if (!status.ok()) return std::move(status).take_error();
    // A blocking reap that succeeds has seen the child end, so the optional holds a value here.
    status_ = status.value();
    return *status_;
}

// Polling leaves the child unreaped; try_wait then collects the status. With a source, its wait
// for the report comes on top of `timeout`.
Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (!poll_readable(pidfd_.get(), timeout)) return std::optional<ExitStatus>{};
    return try_wait();
}

Result<void> Child::kill() { return terminate(SIGKILL); }

Result<void> Child::terminate(int signal) {
    if (!pidfd_.valid()) return os_error(EBADF);
    return send_signal(pidfd_.get(), signal);
}

// Prepares pipes, file actions, attributes and the text arrays, then spawns, opens the pidfd and
// reads the start time. Until posix_spawn succeeds an error return only has to drop local objects;
// after it, each error path must also kill and reap the child, as no Child owns it yet.
Result<Child> spawn(const SpawnOptions& options) {
    SpawnResources res;
    if (int rc = posix_spawn_file_actions_init(&res.actions)) return os_error(rc);
    res.actions_ready = true;
    if (int rc = posix_spawnattr_init(&res.attr)) return os_error(rc);
    res.attr_ready = true;

    // `ours` moves into the Child at the end, while `theirs` is dropped when spawn returns.
    // Holding on to the write end of stdout would keep its reader from ever seeing end of file.
    struct Stream {
        Stdio mode;
        int target;
        UniqueFd ours;
        UniqueFd theirs;
    };
    Stream streams[3] = {
        {options.stdin_mode, 0, {}, {}}, {options.stdout_mode, 1, {}, {}}, {options.stderr_mode, 2, {}, {}}};
    for (auto& s : streams) {
        if (s.mode == Stdio::pipe) {
            // The child reads from stdin and writes to the other two, so for target 0 its end is
            // the read end.
            auto made = s.target == 0 ? make_pipe(s.theirs, s.ours) : make_pipe(s.ours, s.theirs);
            if (!made) return std::move(made).take_error();
        }
    }
    for (auto& s : streams) {
        int rc = 0;
        if (s.mode == Stdio::pipe) {
            // dup2 clears close-on-exec on the copy, so the stream survives exec although the pipe
            // was made with O_CLOEXEC. A mode that is neither pipe nor null adds no action and
            // leaves the child our own stream.
            rc = posix_spawn_file_actions_adddup2(&res.actions, s.theirs.get(), s.target);
        } else if (s.mode == Stdio::null) {
            rc = posix_spawn_file_actions_addopen(&res.actions, s.target, "/dev/null",
                                                  s.target == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        if (rc) return os_error(rc);
    }
    // Also drops any descriptor that some library opened without close-on-exec.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3)) return os_error(rc);
    // File actions run before exec, so a relative program path is looked up from this directory.
    if (options.working_dir) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&res.actions, options.working_dir->c_str())) {
            return os_error(rc);
        }
    }

    // Ignored signals and the blocked mask both pass through exec. Without these two flags a child
    // would inherit, for example, our ignored SIGPIPE.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&res.attr, &all);
    posix_spawnattr_setsigmask(&res.attr, &none);
    // A group of 0 makes the child the leader of a new group whose id is its own pid.
    if (options.process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&res.attr, static_cast<pid_t>(*options.process_group));
    }
    posix_spawnattr_setflags(&res.attr, flags);

    std::vector<std::string> env_text;
    env_text.reserve(options.environment.size());
    for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
    // Pointers are taken only once env_text is complete, because short strings keep their text
    // inside the object and would move with it if the vector grew. The strings must then outlive
    // the posix_spawn call.
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arg0 = options.arg0.value_or(options.program);
    std::vector<std::string> args = options.args;
    std::vector<char*> argv{arg0.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // Returns the error code itself instead of setting errno. The program is taken as a path and
    // is not searched for in PATH.
    if (int rc = posix_spawn(&pid, options.program.c_str(), &res.actions, &res.attr, argv.data(), envp.data())) {
        return os_error(rc);
    }

    // Our unreaped child: its id cannot pass to another process before the pidfd is open.
    int pidfd = procfs::pidfd_open(pid);
    if (pidfd < 0) {
        // Saved first, as kill and waitpid may overwrite errno. Without a pidfd the plain pid has
        // to do, and it stays ours until waitpid reaps it.
        int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return os_error(error);
    }
    // Works even for a child that has already ended, since an unreaped one keeps its /proc entry.
    procfs::Stat stat;
    if (int error = procfs::read_stat(pid, &stat)) {
        procfs::pidfd_send_signal(pidfd, SIGKILL);
        (void)reap(pidfd, true);
        ::close(pidfd);
        return os_error(error);
    }
    // From here the Child owns the pidfd, and its destructor sees to reaping.
    Child child(pidfd, pid, stat.start_time, options.process_group);
    child.stdin_ = std::move(streams[0].ours);
    child.stdout_ = std::move(streams[1].ours);
    child.stderr_ = std::move(streams[2].ours);
    return child;
}

Result<Child> spawn_marked(const SpawnOptions& options, const std::string& tree_marker) {
    SpawnOptions marked = options;
    // Put into a copy, so the caller's options stay as they were; an existing entry of that name
    // is replaced. Being in the environment, the marker also passes to the child's descendants
    // unless they change it.
    marked.environment[procfs::tree_marker_variable] = tree_marker;
    auto child = spawn(marked);
    if (child) detail::remember_tree_marker(child->pid(), child->start_time(), tree_marker);
    return child;
}

Result<ProcessHandle> ProcessHandle::open(ProcessId pid, std::uint64_t start_time) {
    int fd = procfs::open_checked(static_cast<int>(pid), start_time);
    if (fd < 0) return os_error(errno);
    return ProcessHandle(fd, pid, start_time);
}

Result<void> ProcessHandle::kill() { return terminate(SIGKILL); }

Result<void> ProcessHandle::terminate(int signal) {
    if (!pidfd_.valid()) return os_error(EBADF);
    return send_signal(pidfd_.get(), signal);
}

Result<void> ProcessHandle::resume() { return terminate(SIGCONT); }

bool ProcessHandle::has_exited() const { return wait_exit_for(std::chrono::milliseconds(0)); }

// A pidfd turns readable when its process ends, also while it waits as a zombie for its parent.
bool ProcessHandle::wait_exit_for(std::chrono::milliseconds timeout) const {
    // False may mean that time ran out, that poll failed or that the handle has no pidfd, so it
    // does not prove that the process is running.
    return pidfd_.valid() && poll_readable(pidfd_.get(), timeout);
}

bool wait_all_exited(const std::vector<ProcessHandle>& handles, std::chrono::milliseconds timeout) {
    // One deadline for the whole list: with 100 ms, if the first handle takes 70, the second gets
    // about 30. Once time is up the rest are still checked with 0 ms, so those that have already
    // ended pass. An empty list gives true.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& handle : handles) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!handle.wait_exit_for(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
}

ProcessId current_process_id() { return ::getpid(); }

Result<ProcessInfo> process_info(ProcessId pid) {
    procfs::Stat stat;
    if (int error = procfs::read_stat(static_cast<int>(pid), &stat)) return os_error(error);
    return detail::to_info(stat);
}

Result<std::uint64_t> process_start_time(ProcessId pid) {
    auto info = process_info(pid);
    if (!info) return std::move(info).take_error();
    return info->start_time;
}

Result<std::string> process_exe(ProcessId pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return os_error(errno);
    // readlink adds no terminator and returns the length, so the buffer is cut to it. A target
    // longer than 4096 bytes arrives shortened.
    target.resize(static_cast<std::size_t>(n));
    return target;
}

Result<std::string> process_comm(ProcessId pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    auto read = read_all(fd.get());
    if (!read) return read;
    std::string name = std::move(read).value();
    // The kernel ends the name with a newline: "bash\n" becomes "bash".
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

void set_process_name(std::string_view name) {
    // Linux keeps 16 bytes for a thread name including the NUL, so 15 remain:
    // "quellix-process-reaper" would become "quellix-process". The copy also supplies the
    // terminator that a string_view may lack.
    std::string kernel(name.substr(0, 15));
    char old[16] = {};
    ::prctl(PR_GET_NAME, old, 0, 0, 0);
    ::prctl(PR_SET_NAME, kernel.c_str(), 0, 0, 0);
    // A thread that a library started before us (WebKit does, before main) took the old name and never
    // named itself: it takes the new one as well, as it would have had it started later.
    std::error_code error;
    // With the error code given, a task directory that cannot be opened yields an empty range, and
    // only the calling thread is renamed.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const auto comm = task.path() / "comm";
        UniqueFd fd(::open(comm.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd.valid()) continue;
        auto current = read_all(fd.get());
        // comm reads back with a trailing newline, hence the one added to `old`. Threads with a
        // different name chose their own and keep it.
        if (!current || current.value() != std::string(old) + "\n") continue;
        (void)!::write(fd.get(), kernel.data(), kernel.size());
    }
}

Result<std::uint32_t> process_owner_uid(ProcessId pid) {
    // The real user id: the first of the four on the "Uid:" line.
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    auto text = read_all(fd.get());
    if (!text) return std::move(text).take_error();
    // The leading newline ties the match to the start of a line, and 5 is the length of "\nUid:".
    // strtoul then skips the tab and stops at the next one: "\nUid:\t1000\t1001" gives 1000.
    auto at = text->find("\nUid:");
    if (at == std::string::npos) return os_error(EINVAL);
    return static_cast<std::uint32_t>(std::strtoul(text->c_str() + at + 5, nullptr, 10));
}

}  // namespace quellix::platform
