#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "support/result.h"

// Child processes, their pipes, and the process table. Children are owned through a process handle
// (Linux: a pidfd), so signals and waits never reach a process that merely reuses a child's id.
namespace quellix::platform {

using ProcessId = std::int64_t;

enum class Stdio { inherit, null, pipe };

struct SpawnOptions {
    std::string program;            // a path; no search of PATH
    std::vector<std::string> args;  // after argv[0], which is `program`
    // The child's whole environment; nothing of ours is added.
    std::map<std::string, std::string> environment;
    std::optional<std::string> working_dir;
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
    // Linux: the process group the child joins as it starts (0: a new group of its own).
    std::optional<ProcessId> process_group;
    // The child's argv[0], when it is not `program` (a program run through /proc/self/exe).
    std::optional<std::string> arg0 = std::nullopt;
};

// How a process ended: its exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    static ExitStatus exited(int code) { return {code, std::nullopt}; }
    static ExitStatus killed(int signal) { return {std::nullopt, signal}; }
    bool success() const { return code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// Where the exit status of a child comes from when another process of ours is its parent and reaps it
// (Linux: the containment keeper).
class ExitSource {
public:
    virtual ~ExitSource() = default;
    // The status of a process that has ended, once its parent has reported it; none when `timeout` passes
    // first. A parent that stays silent for long is the source's to deal with: then this answers within a
    // bounded time however long `timeout` is.
    virtual std::optional<ExitStatus> exit_status(ProcessId pid, std::uint64_t start_time,
                                                  std::chrono::milliseconds timeout) = 0;
    // Nobody asks for its status any more.
    virtual void forget(ProcessId pid, std::uint64_t start_time) = 0;
};

// A child of this process. It is always reaped: by a wait, or, when it is destroyed before that, by a
// process-wide reaper thread, so no zombie stays. Destroying it does not end the process.
// A child that another process of ours started and reaps is held the same way (`Child::reaped_by`).
// `kill` and `terminate` may be called from any thread while another one waits; the waits themselves
// belong to one thread at a time.
class Child {
public:
    Child(Child&& other) noexcept = default;
    Child& operator=(Child&& other) noexcept = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // A process whose parent is another process of ours, which reports its end to `source`: signalled and
    // waited for like a child through `pidfd`. With `tree_marker`, as `spawn_marked` gives it.
    static Child reaped_by(std::shared_ptr<ExitSource> source, UniqueFd pidfd, ProcessId pid, std::uint64_t start_time,
                           std::optional<ProcessId> group, const std::optional<std::string>& tree_marker,
                           UniqueFd stdin_end, UniqueFd stdout_end, UniqueFd stderr_end);

    ProcessId pid() const { return pid_; }
    // In the units of the process table (`ProcessInfo::start_time`).
    std::uint64_t start_time() const { return start_time_; }
    // The group it was started into, if the options named one.
    std::optional<ProcessId> process_group() const { return process_group_; }
    // Linux: the pidfd; readable once the process has ended. Owned by the child.
    int native_handle() const { return pidfd_.get(); }

    // The parent's ends of the requested pipes; each can be taken once, an empty one when not piped.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // None while it runs. Once reaped, the status is kept and answered again.
    Result<std::optional<ExitStatus>> try_wait();
    Result<ExitStatus> wait();
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

    // SIGKILL. A process that has already ended is no error.
    Result<void> kill();
    // Any signal, SIGSTOP and SIGCONT included; an ended process is no error.
    Result<void> terminate(int signal);

private:
    friend Result<Child> spawn(const SpawnOptions& options);
    Child(int pidfd, ProcessId pid, std::uint64_t start_time, std::optional<ProcessId> group)
        : pidfd_(pidfd), pid_(pid), start_time_(start_time), process_group_(group) {}
    void release();

    UniqueFd pidfd_;
    ProcessId pid_ = 0;
    std::uint64_t start_time_ = 0;
    std::optional<ProcessId> process_group_;
    std::optional<ExitStatus> status_;
    std::shared_ptr<ExitSource> source_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Starts `options.program`. No descriptor of ours but the chosen standard streams reaches the child;
// every signal is at its default and none is blocked. The error is the system's text.
Result<Child> spawn(const SpawnOptions& options);

// As `spawn`, with `tree_marker` put into the child's environment (Linux), which its descendants inherit:
// `kill_tree` then also finds those whose parent ended before it, when no link leads to them any more.
Result<Child> spawn_marked(const SpawnOptions& options, const std::string& tree_marker);

// One line of the process table.
struct ProcessInfo {
    ProcessId pid = 0;
    ProcessId parent_pid = 0;
    ProcessId process_group = 0;
    ProcessId session = 0;
    char state = '?';  // Linux: R, S, D, T, Z, ...
    // Linux: clock ticks since boot. With the pid it names one process for good.
    std::uint64_t start_time = 0;
    std::string name;  // Linux: comm, at most 15 bytes
};

// Every process that can be seen, in ascending pid order. Processes that end while it is read are left out.
Result<std::vector<ProcessInfo>> snapshot_processes();

// The children of `root`, theirs, and so on, by parent id, in ascending pid order. A process counts as the
// child of the parent it names only when it started no earlier than that parent. An orphan was handed to
// another parent when its own ended, so it is not found: take the snapshot before ending a parent.
std::vector<ProcessInfo> descendants_of(ProcessId root, const std::vector<ProcessInfo>& snapshot);

// A process that is not our child: it can be signalled and seen to end, never reaped.
class ProcessHandle {
public:
    // Opens `pid` only while it is still the process that started at `start_time`.
    static Result<ProcessHandle> open(ProcessId pid, std::uint64_t start_time);

    ProcessHandle(ProcessHandle&& other) noexcept = default;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept = default;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    ProcessId pid() const { return pid_; }
    std::uint64_t start_time() const { return start_time_; }
    int native_handle() const { return pidfd_.get(); }

    // An ended process is no error.
    Result<void> kill();
    Result<void> terminate(int signal);
    // Lets a stopped process go on (SIGCONT).
    Result<void> resume();
    bool has_exited() const;
    // True once it has ended, false when the time ran out first.
    bool wait_exit_for(std::chrono::milliseconds timeout) const;

private:
    ProcessHandle(int pidfd, ProcessId pid, std::uint64_t start_time)
        : pidfd_(pidfd), pid_(pid), start_time_(start_time) {}

    UniqueFd pidfd_;
    ProcessId pid_ = 0;
    std::uint64_t start_time_ = 0;
};

// True when every one of `handles` has ended within `timeout`.
bool wait_all_exited(const std::vector<ProcessHandle>& handles, std::chrono::milliseconds timeout);

enum class Freeze { no, yes };

// Handles to the descendants of `root`, checked against their start times, in ascending pid order; those
// that end or cannot be opened are skipped. With `Freeze::yes` each one is stopped as it is found, and the
// table is read again, once every stopped one really is stopped, until a reading shows no new one (a
// bounded number of times), so none can start others unseen; stop `root` first. With `Freeze::no` one
// reading is taken.
Result<std::vector<ProcessHandle>> open_descendants(ProcessId root, Freeze freeze);

struct KillTreeOptions {
    // Also every process of the child's own group, when it leads one (started with `process_group` 0).
    bool process_group = false;
};

// The first half of `kill_tree`: stops `child` while it runs, then finds and stops its descendants the same
// way, and answers handles to them in ascending pid order. Nothing is ended: the caller decides what
// becomes of each (a stopped process goes on after SIGCONT).
Result<std::vector<ProcessHandle>> freeze_tree(Child& child, KillTreeOptions options = {});

// As `freeze_tree`, for a process that need not be our child, found by its id and start time: it is stopped
// while it runs, then its descendants and the processes that carry `tree_marker` (when not empty) are found
// and stopped. The handles include the process itself while it runs.
Result<std::vector<ProcessHandle>> freeze_process_tree(ProcessId pid, std::uint64_t start_time,
                                                       const std::string& tree_marker);

// Ends `child` and all its descendants at once, then reaps it: the child is stopped, its descendants are
// found and stopped, all of them are killed. Descendants that left its process group or session are
// included. Those orphaned earlier (also all of them, when the child has already ended) are found by the
// child's tree marker (`spawn_marked`) or, with `options.process_group`, by its group; without either they are lost.
Result<void> kill_tree(Child& child, KillTreeOptions options = {});

// Identity of any process, as used to recognise one again later.
ProcessId current_process_id();
Result<ProcessInfo> process_info(ProcessId pid);
Result<std::uint64_t> process_start_time(ProcessId pid);
Result<std::string> process_exe(ProcessId pid);   // the path of its executable
Result<std::string> process_comm(ProcessId pid);  // Linux: at most 15 bytes of its name
Result<std::uint32_t> process_owner_uid(ProcessId pid);

// Names this process as `ps` and `top` show it (Linux: its first 15 bytes, the main thread's kernel name).
void set_process_name(std::string_view name);

}  // namespace quellix::platform
