#pragma once

#include <string>

#include "platform/process.h"
#include "support/result.h"

namespace quellix::platform {

// A set of processes that all end when its owner closes it or ends, however it ends: the Windows job
// object with kill-on-close.
//
// Linux: a keeper process, forked by `create`, leads a process group that members join as they start
// (`place`, `spawn`). Each member started by `spawn` gets a mark of its own in its environment, and the
// owner puts the job's mark into its own, so that their descendants, web processes included, inherit one.
// The keeper holds the one other end of a socket pair that only this object holds; at end-of-file it
// stops and kills every process of the group, every one that carries a member's mark or, in the owner's
// group, the owner's mark, every process registered with `add` (the members and the owner's own children
// in its group at that time), and all their descendants, also those that left the group or session or
// were orphaned, then ends. Not reachable without root or a delegated cgroup: a descendant that cleared
// its environment, left the group and whose parent ended before the sweep; and processes already
// contained when someone kills the keeper.
class ProcessContainment {
public:
    // Starts the keeper. It uses raw system calls only, so forking is safe even with threads running. Puts
    // the job's mark into our own environment: call it before any thread that reads the environment runs.
    static Result<ProcessContainment> create();

    ProcessContainment(ProcessContainment&& other) noexcept;
    // Closes what this held first, so its keeper is reaped and its members end.
    ProcessContainment& operator=(ProcessContainment&& other) noexcept;
    ProcessContainment(const ProcessContainment&) = delete;
    ProcessContainment& operator=(const ProcessContainment&) = delete;
    // Closes it: its members end, and the keeper has finished when this returns.
    ~ProcessContainment();

    // Waits until the keeper leads its group and listens; before that nothing can join.
    Result<void> kill_on_close();

    // The process group that members start in (Linux); the keeper's id.
    ProcessId process_group() const { return keeper_pid_; }
    void place(SpawnOptions& options) const { options.process_group = keeper_pid_; }
    // Starts a member: in the group, with a tree marker of its own (`spawn_marked`).
    Result<Child> spawn(SpawnOptions options) const;

    // Registers a child that was started into the group, so it is found after it leaves it, and the
    // owner's own children in the owner's group as they are now. Fails when the child is not in the group
    // or the keeper has ended; the child is left as it is.
    Result<void> add(const Child& child) const;

    // False once the keeper has ended, by whatever cause.
    bool keeper_alive() const;

private:
    ProcessContainment(int control, int keeper_pidfd, ProcessId keeper_pid, std::string token)
        : control_(control), keeper_pidfd_(keeper_pidfd), keeper_pid_(keeper_pid), token_(std::move(token)) {}
    void close();
    Result<void> send_member(ProcessId pid, std::uint64_t start_time) const;
    void register_own_children() const;

    UniqueFd control_;
    UniqueFd keeper_pidfd_;
    ProcessId keeper_pid_ = 0;
    std::string token_;
};

}  // namespace quellix::platform
