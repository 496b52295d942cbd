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
#include "platform/process_containment_keeper_linux.h"
#include "platform/process_containment_wire_linux.h"
#include "platform/process_procfs_linux.h"
#include "support/thread_name.h"

// The owner's side of a containment job: it forks the keeper (whose program is
// process_containment_keeper_linux.cpp), asks it to start members, and takes over when it dies.
namespace quellix::platform {
namespace {

using namespace containment;

// How long the keeper may take to answer a start or to report a member's end before it counts as dead: it
// does nothing slow in between, so only a keeper that is stopped or hung takes that long.
constexpr std::chrono::seconds answer_limit{3};
constexpr const char* answer_limit_text = "3 s";
// How long an answer waits, beyond that, for the take-over from a keeper that did not answer: its own
// waits are bounded (the freezes, a second for the kills, five for the new keeper's first word).
constexpr std::chrono::seconds take_over_limit{10};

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
            const int polled = ::poll(watched, 3, -1);
            if (polled < 0 && errno == EINTR) continue;
            if (polled > 0 && watched[2].revents) return;
            // A keeper we cannot watch any more is treated as a silent one: killed, and taken over.
            if (polled < 0) (void)procfs::pidfd_send_signal(keeper_.pidfd.get(), SIGKILL);
            bool ended = polled < 0 || watched[1].revents != 0;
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
