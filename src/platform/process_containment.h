#pragma once

#include <memory>
#include <string>

#include "platform/process.h"
#include "support/result.h"

namespace quellix::platform {

class ContainmentState;

// A set of processes that all end when its owner closes it or ends, however it ends: the Windows job
// object with kill-on-close.
//
// Linux: a keeper process, forked by `create`, is the parent of every member (it starts them, `spawn`) and a
// child subreaper, so every descendant of a member that loses its parent becomes the keeper's child: the
// whole set is the keeper's subtree, found by parent links alone. The keeper holds the one other end of a
// socket pair that only this object holds; at end-of-file (our owner closed it or ended, even by SIGKILL)
// it stops and kills its whole subtree until it has no child left, and the owner's own children registered
// with `add` (web processes), then ends. It reports each member's end to us, as the parent would.
// The keeper's own end is noticed at once, by a thread that waits on its pidfd: the members it held are
// ended (by their parent links and their tree marks), a message on standard error says so, and a new keeper
// contains what starts from then on. A keeper that does not answer within 3 s (a start, or a member's end
// that it has not reported) counts as dead: it is killed, which also ends a stopped one, and taken over
// from in the same way, so no wait on a keeper lasts longer than that and the take-over.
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

    // Waits until the keeper listens; before that nothing can start in it.
    Result<void> kill_on_close();

    // The current keeper's id, which is also its process group's.
    ProcessId process_group() const;
    // Starts a member as the keeper's child, in the keeper's group unless the options name another, with a
    // tree marker of its own (as `spawn_marked`). The error is the system's text.
    Result<Child> spawn(SpawnOptions options) const;

    // Confirms a member that `spawn` started and whose keeper still runs, and registers the owner's own
    // children in its group as they are now, so they end with the job too. Fails for any other process,
    // which is left as it is.
    Result<void> add(const Child& child) const;

    // False once the current keeper has ended and no new one took its place.
    bool keeper_alive() const;

private:
    explicit ProcessContainment(std::shared_ptr<ContainmentState> state) : state_(std::move(state)) {}
    void close();

    std::shared_ptr<ContainmentState> state_;
};

}  // namespace quellix::platform
