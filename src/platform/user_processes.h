#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "support/result.h"

// One user's processes: their image names, and the identity of one of them (creation time, executable). Linux reads
// procfs; Windows uses Toolhelp, OpenProcess, GetProcessTimes and QueryFullProcessImageNameW. Errors are the system's
// display text.
namespace quellix::platform {

struct ProcessImage {
    std::uint32_t pid = 0;
    std::string image_name;  // Linux: comm, at most 15 bytes
};

// One process, held open so that every reading concerns that process even when its id is reused.
class OpenedProcess {
public:
    OpenedProcess(OpenedProcess&& other) noexcept = default;
    OpenedProcess& operator=(OpenedProcess&& other) noexcept = default;
    OpenedProcess(const OpenedProcess&) = delete;
    OpenedProcess& operator=(const OpenedProcess&) = delete;

    // 100 ns units since 1601-01-01 00:00 UTC. Linux: boot time plus the start in clock ticks, so the
    // same process reads the same value every time; it may lie up to about a second before the start.
    Result<std::uint64_t> creation_time_100ns() const;
    Result<std::string> executable_path() const;
    // The arguments the process was started with, its program first. Linux: /proc/<pid>/cmdline, which a
    // process may rewrite (Wine puts the Windows program's path there).
    Result<std::vector<std::string>> command_line() const;
    // The value of one variable of the environment the process was started with; none when it has none.
    // Linux: /proc/<pid>/environ.
    Result<std::optional<std::string>> environment_value(std::string_view name) const;

private:
    friend class UserProcessTable;
    OpenedProcess(UniqueFd dir_fd, std::filesystem::path proc_root)
        : dir_fd_(std::move(dir_fd)), proc_root_(std::move(proc_root)) {}
    UniqueFd dir_fd_;
    std::filesystem::path proc_root_;
};

// The processes of one user. Processes of other users are not listed and cannot be opened: their names
// and paths must not steer what this user's program writes.
class UserProcessTable {
public:
    // `proc_root`: the procfs mount (tests: a folder laid out the same way). `uid`: the user whose
    // processes count; none means the effective user of this process.
    explicit UserProcessTable(std::filesystem::path proc_root = "/proc", std::optional<std::uint32_t> uid = {});

    // Processes that end while the table is read are left out.
    Result<std::vector<ProcessImage>> list() const;
    Result<OpenedProcess> open(std::uint32_t pid) const;

private:
    std::filesystem::path proc_root_;
    std::uint32_t uid_;
};

// The same listing as `UserProcessTable::list`, for a caller that lists again and again (the overlay host,
// every second). Each process's name file stays open from one listing to the next, so a known process
// costs one read instead of an open, a status query, a read and a close, and a kernel thread none; its owner
// is read again when its name changes. Safe to call from any thread.
class UserProcessWatch {
public:
    explicit UserProcessWatch(std::filesystem::path proc_root = "/proc", std::optional<std::uint32_t> uid = {});

    Result<std::vector<ProcessImage>> list() const;

private:
    struct Known {
        UniqueFd comm;  // closed for a kernel thread, which is never read again
        bool ours = false;
        bool kernel = false;
        std::uint64_t inode = 0;  // of the process's folder
        std::string name;
    };
    std::filesystem::path proc_root_;
    std::uint32_t uid_;
    std::size_t keep_limit_;
    mutable std::mutex mutex_;
    mutable std::map<std::uint32_t, Known> known_;
};

}  // namespace quellix::platform
