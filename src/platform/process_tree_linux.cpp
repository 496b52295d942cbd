#include "platform/process_tree_linux.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/io_error.h"

// Process trees: finding, freezing and killing a process and all it started.
namespace quellix::platform {

namespace detail {
namespace {

// The tree marks of our children, kept until the Child goes: a tree is still killed after its root ended.
class TreeMarks {
public:
    static TreeMarks& instance() {
        // Left alive at exit, like the reaper: a Child may be released while statics go.
        static TreeMarks* marks = new TreeMarks;
        return *marks;
    }
    void add(ProcessId pid, std::uint64_t start_time, std::string marker) {
        std::lock_guard lock(mutex_);
        marks_.push_back({pid, start_time, std::move(marker)});
    }
    void remove(ProcessId pid, std::uint64_t start_time) {
        std::lock_guard lock(mutex_);
        std::erase_if(marks_, [&](const Mark& m) { return m.pid == pid && m.start_time == start_time; });
    }
    std::optional<std::string> find(ProcessId pid, std::uint64_t start_time) {
        std::lock_guard lock(mutex_);
        for (const auto& m : marks_) {
            if (m.pid == pid && m.start_time == start_time) return m.marker;
        }
        return std::nullopt;
    }

private:
    struct Mark {
        ProcessId pid;
        std::uint64_t start_time;
        std::string marker;
    };
    std::mutex mutex_;
    std::vector<Mark> marks_;
};

}  // namespace

void remember_tree_marker(ProcessId pid, std::uint64_t start_time, std::string marker) {
    TreeMarks::instance().add(pid, start_time, std::move(marker));
}

void forget_tree_marker(ProcessId pid, std::uint64_t start_time) { TreeMarks::instance().remove(pid, start_time); }

std::optional<std::string> tree_marker_of(ProcessId pid, std::uint64_t start_time) {
    return TreeMarks::instance().find(pid, start_time);
}

}  // namespace detail

namespace {

using detail::to_info;
using detail::tree_marker_of;

Error os_error(int code) { return err(io_error_text(code)); }

// A pidfd turns readable once its process has ended.
bool has_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Each process under the parent it names, but only when it started no earlier than that parent: a parent
// id that has passed to a younger process since must not make an unrelated process a descendant.
std::unordered_multimap<ProcessId, const ProcessInfo*> children_by_parent(const std::vector<ProcessInfo>& table) {
    std::unordered_map<ProcessId, std::uint64_t> started;
    for (const auto& p : table) started.emplace(p.pid, p.start_time);
    std::unordered_multimap<ProcessId, const ProcessInfo*> children;
    for (const auto& p : table) {
        if (p.pid == p.parent_pid) continue;
        auto parent = started.find(p.parent_pid);
        if (parent != started.end() && p.start_time < parent->second) continue;
        children.emplace(p.parent_pid, &p);
    }
    return children;
}

// What a tree is made of: the descendants of `root`, the processes of `group` that started no earlier than
// `group_since`, the processes whose environment holds `marker_entry`, and the descendants of all of these.
struct TreeQuery {
    std::optional<ProcessId> root;
    std::optional<ProcessId> group;
    std::uint64_t group_since = 0;
    std::string marker_entry;  // "NAME=value", a whole entry
    std::uint64_t marker_since = 0;
};

constexpr auto kStopWait = std::chrono::milliseconds(2000);
constexpr auto kStopWaitEach = std::chrono::nanoseconds(std::chrono::milliseconds(250));

Result<std::vector<ProcessHandle>> find_tree(const TreeQuery& query, Freeze freeze) {
    constexpr int max_readings = 64;
    const ProcessId self = ::getpid();
    std::vector<ProcessHandle> found;
    // One bound for all the waits: a process in uninterruptible sleep stops only when it leaves it.
    const auto deadline =
        procfs::monotonic_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kStopWait).count();
    auto known = [&](const ProcessInfo& p) {
        return std::any_of(found.begin(), found.end(),
                           [&](const ProcessHandle& h) { return h.pid() == p.pid && h.start_time() == p.start_time; });
    };
    std::set<std::pair<ProcessId, std::uint64_t>> checked;
    std::set<std::pair<ProcessId, std::uint64_t>> carriers;
    std::set<std::pair<ProcessId, std::uint64_t>> seen_empty;
    for (int reading = 0; reading < max_readings; ++reading) {
        auto snapshot = snapshot_processes();
        if (!snapshot) {
            if (reading == 0) return std::move(snapshot).take_error();
            break;
        }
        const auto& table = snapshot.value();
        auto children = children_by_parent(table);
        std::unordered_set<ProcessId> members;
        std::vector<ProcessId> frontier;
        bool unsure = false;
        for (const auto& p : table) {
            if (p.pid == self || (query.root && p.pid == *query.root)) continue;
            bool in_group = query.group && p.process_group == *query.group && p.start_time >= query.group_since;
            // Reading another's environment can wait on it: once per process, and only where a mark can be.
            bool marked = false;
            bool kernel = p.pid == 2 || p.parent_pid == 2;
            if (!in_group && !query.marker_entry.empty() && p.start_time >= query.marker_since && p.state != 'Z' &&
                !kernel && !checked.count({p.pid, p.start_time})) {
                int after = procfs::environ_entry_after(static_cast<int>(p.pid), query.marker_entry.data(),
                                                        query.marker_entry.size());
                // In the middle of exec it shows no environment yet: looked at again. Empty twice is empty.
                if (after == procfs::environ_empty && seen_empty.emplace(p.pid, p.start_time).second) {
                    unsure = true;
                } else {
                    checked.emplace(p.pid, p.start_time);
                    marked = after == 0;
                    if (marked) carriers.emplace(p.pid, p.start_time);
                }
            }
            if (carriers.count({p.pid, p.start_time})) marked = true;
            if ((in_group || marked) && members.insert(p.pid).second) frontier.push_back(p.pid);
        }
        if (query.root) frontier.push_back(*query.root);
        while (!frontier.empty()) {
            ProcessId parent = frontier.back();
            frontier.pop_back();
            auto [first, last] = children.equal_range(parent);
            for (auto it = first; it != last; ++it) {
                ProcessId pid = it->second->pid;
                if (pid == self || (query.root && pid == *query.root)) continue;
                if (members.insert(pid).second) frontier.push_back(pid);
            }
        }
        std::size_t before = found.size();
        for (const auto& p : table) {
            if (!members.count(p.pid) || known(p)) continue;
            auto handle = ProcessHandle::open(p.pid, p.start_time);
            if (!handle) continue;
            if (freeze == Freeze::yes) (void)handle->terminate(SIGSTOP);
            found.push_back(std::move(handle).value());
        }
        if (freeze == Freeze::no || (found.size() == before && !unsure)) break;
        // A process caught in fork may show its child only once it has stopped: read again only then.
        // Each gets a wait of its own, so one in uninterruptible sleep does not use up the others'.
        for (std::size_t i = before; i < found.size(); ++i) {
            auto until = std::min(deadline, procfs::monotonic_ns() + kStopWaitEach.count());
            (void)procfs::wait_stopped(static_cast<int>(found[i].pid()), found[i].start_time(), until);
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid() < b.pid(); });
    return found;
}

}  // namespace

Result<std::vector<ProcessInfo>> snapshot_processes() {
    std::vector<ProcessInfo> table;
    int error = procfs::for_each_pid(
        [](int pid, void* context) {
            procfs::Stat stat;
            if (procfs::read_stat(pid, &stat) == 0)
                static_cast<std::vector<ProcessInfo>*>(context)->push_back(to_info(stat));
        },
        &table);
    if (error) return os_error(error);
    std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return table;
}

std::vector<ProcessInfo> descendants_of(ProcessId root, const std::vector<ProcessInfo>& snapshot) {
    auto children = children_by_parent(snapshot);
    std::vector<ProcessInfo> found;
    std::vector<ProcessId> frontier{root};
    while (!frontier.empty()) {
        ProcessId parent = frontier.back();
        frontier.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (it->second->pid == root) continue;
            found.push_back(*it->second);
            frontier.push_back(it->second->pid);
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

Result<std::vector<ProcessHandle>> open_descendants(ProcessId root, Freeze freeze) {
    TreeQuery query;
    query.root = root;
    return find_tree(query, freeze);
}

Result<std::vector<ProcessHandle>> freeze_tree(Child& child, KillTreeOptions options) {
    // Readable once it has ended; while not reaped its id, and so its group's, cannot pass to another.
    const bool running = !has_ended(child.native_handle());
    TreeQuery query;
    if (running) {
        // Stopped first, so it starts no process between the reading of the table and its end.
        (void)child.terminate(SIGSTOP);
        (void)procfs::wait_stopped(
            static_cast<int>(child.pid()), child.start_time(),
            procfs::monotonic_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kStopWaitEach).count());
        query.root = child.pid();
    }
    if (options.process_group && child.process_group() == 0) {
        query.group = child.pid();
        query.group_since = child.start_time();
    }
    if (auto marker = tree_marker_of(child.pid(), child.start_time())) {
        query.marker_entry = std::string(procfs::tree_marker_variable) + "=" + *marker;
        query.marker_since = child.start_time();
    }
    if (!query.root && !query.group && query.marker_entry.empty()) return std::vector<ProcessHandle>{};
    return find_tree(query, Freeze::yes);
}

Result<std::vector<ProcessHandle>> freeze_process_tree(ProcessId pid, std::uint64_t start_time,
                                                       const std::string& tree_marker) {
    std::vector<ProcessHandle> found;
    TreeQuery query;
    if (auto root = ProcessHandle::open(pid, start_time); root && !root->has_exited()) {
        (void)root->terminate(SIGSTOP);
        (void)procfs::wait_stopped(
            static_cast<int>(pid), start_time,
            procfs::monotonic_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kStopWaitEach).count());
        query.root = pid;
        found.push_back(std::move(root).value());
    }
    if (!tree_marker.empty()) {
        query.marker_entry = std::string(procfs::tree_marker_variable) + "=" + tree_marker;
        query.marker_since = start_time;
    }
    if (!query.root && query.marker_entry.empty()) return found;
    auto rest = find_tree(query, Freeze::yes);
    if (!rest) return rest;
    for (auto& handle : rest.value()) found.push_back(std::move(handle));
    return found;
}

Result<void> kill_tree(Child& child, KillTreeOptions options) {
    auto descendants = freeze_tree(child, options);
    if (descendants) {
        for (auto& d : descendants.value()) (void)d.kill();
    }
    auto killed = child.kill();
    // Killed processes take a moment to die: when this returns, none of them runs any more.
    if (descendants) (void)wait_all_exited(descendants.value(), std::chrono::seconds(1));
    auto waited = child.wait();
    if (!descendants) return std::move(descendants).take_error();
    if (!killed) return killed;
    if (!waited) return std::move(waited).take_error();
    return ok();
}

}  // namespace quellix::platform
