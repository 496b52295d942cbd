#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/io_error.h"
#include "platform/process_procfs_linux.h"
#include "platform/unique_fd.h"
#include "platform/user_processes.h"

namespace quellix::platform {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kEpochDifferenceSeconds = 11'644'473'600;
constexpr std::uint64_t kHundredNanosPerSecond = 10'000'000;

Error os_error(int code) { return err(io_error_text(code)); }
Error malformed(std::string_view what) { return err("malformed " + std::string(what)); }

Result<std::string> read_at(int dir_fd, const char* name) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    return read_all(fd.get());
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_pid(std::string_view name) {
    if (name.empty() || name.size() > 10) return std::nullopt;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    auto value = parse_u64(name);
    if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Field 22 of /proc/<pid>/stat, clock ticks after boot. The name (field 2) may hold spaces and
// parentheses, so the fields are counted from its last ')'.
std::optional<std::uint64_t> start_ticks(std::string_view stat) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    int field = 2;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t begin = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (begin == i) break;
        if (++field == 22) return parse_u64(rest.substr(begin, i - begin));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> boot_time_seconds(std::string_view stat) {
    std::size_t at = 0;
    while (at < stat.size()) {
        std::size_t end = stat.find('\n', at);
        if (end == std::string_view::npos) end = stat.size();
        std::string_view line = stat.substr(at, end - at);
        if (line.substr(0, 6) == "btime ") {
            std::string_view value = line.substr(6);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return parse_u64(value);
        }
        at = end + 1;
    }
    return std::nullopt;
}

// The name in a comm file, read from its start: procfs makes it afresh at every read, so a file kept open
// follows renames and execs. None once the process has ended.
std::optional<std::string> read_comm(int fd) {
    char comm[256];
    ssize_t n;
    do {
        n = ::pread(fd, comm, sizeof comm, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    std::string name(comm, static_cast<std::size_t>(n));
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::optional<std::uint32_t> owner_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

// Calls `visit(pid, name of the entry, inode of the entry)` for every process folder of the procfs at `dir`.
template <class Visit>
Result<void> for_each_process(DIR* dir, Visit visit) {
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (auto pid = parse_pid(entry->d_name)) visit(*pid, entry->d_name, entry->d_ino);
    }
    if (errno != 0) return os_error(errno);
    return ok();
}

// The comm file of process folder `name` under `root_fd`, opened straight away: it is owned, like its folder,
// by the process's user.
UniqueFd open_comm(int root_fd, const char* name) {
    std::string comm_path = std::string(name) + "/comm";
    return UniqueFd(::openat(root_fd, comm_path.c_str(), O_RDONLY | O_CLOEXEC));
}

// A kernel thread is kthreadd (2) or one of its children; it never runs a program of its own.
bool kernel_thread(int root_fd, const char* name) {
    std::string stat_path = std::string(name) + "/stat";
    UniqueFd fd(::openat(root_fd, stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    auto text = read_all(fd.get());
    procfs::Stat stat;
    if (!text || !procfs::parse_stat(text->data(), text->size(), &stat)) return false;
    return stat.pid == 2 || stat.ppid == 2;
}

// The strings of a NUL-separated procfs file; a last string without its NUL counts too.
std::vector<std::string> nul_separated(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\0', at);
        if (end == std::string_view::npos) end = text.size();
        parts.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

struct ProcDir {
    DIR* dir;
    ~ProcDir() {
        if (dir) ::closedir(dir);
    }
};

}  // namespace

Result<std::uint64_t> OpenedProcess::creation_time_100ns() const {
    auto stat = read_at(dir_fd_.get(), "stat");
    if (!stat) return std::move(stat).take_error();
    auto ticks = start_ticks(stat.value());
    if (!ticks) return malformed("process status line");
    auto system = read_at(AT_FDCWD, (proc_root_ / "stat").c_str());
    if (!system) return std::move(system).take_error();
    auto boot = boot_time_seconds(system.value());
    if (!boot) return malformed("system status: no boot time");
    long tck = ::sysconf(_SC_CLK_TCK);
    if (tck <= 0) return os_error(errno != 0 ? errno : EINVAL);
    auto per_second = static_cast<std::uint64_t>(tck);
    std::uint64_t since_boot =
        *ticks / per_second * kHundredNanosPerSecond + *ticks % per_second * kHundredNanosPerSecond / per_second;
    return (*boot + kEpochDifferenceSeconds) * kHundredNanosPerSecond + since_boot;
}

Result<std::string> OpenedProcess::executable_path() const {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir_fd_.get(), "exe", target.data(), target.size());
        if (n < 0) return os_error(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        // Possibly cut short: try again with more room.
        target.resize(target.size() * 2);
    }
}

Result<std::vector<std::string>> OpenedProcess::command_line() const {
    auto text = read_at(dir_fd_.get(), "cmdline");
    if (!text) return std::move(text).take_error();
    return nul_separated(text.value());
}

Result<std::optional<std::string>> OpenedProcess::environment_value(std::string_view name) const {
    auto text = read_at(dir_fd_.get(), "environ");
    if (!text) return std::move(text).take_error();
    for (const auto& entry : nul_separated(text.value())) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return std::optional<std::string>(entry.substr(name.size() + 1));
        }
    }
    return std::optional<std::string>();
}

UserProcessTable::UserProcessTable(std::filesystem::path proc_root, std::optional<std::uint32_t> uid)
    : proc_root_(std::move(proc_root)), uid_(uid.value_or(static_cast<std::uint32_t>(::geteuid()))) {}

Result<std::vector<ProcessImage>> UserProcessTable::list() const {
    ProcDir proc{::opendir(proc_root_.c_str())};
    if (proc.dir == nullptr) return os_error(errno);
    int root_fd = ::dirfd(proc.dir);
    std::vector<ProcessImage> found;
    auto listed = for_each_process(proc.dir, [&](std::uint32_t pid, const char* name, ino_t) {
        UniqueFd fd = open_comm(root_fd, name);
        if (!fd.valid() || owner_of(fd.get()) != uid_) return;
        if (auto comm = read_comm(fd.get())) found.push_back({pid, std::move(*comm)});
    });
    if (!listed) return std::move(listed).take_error();
    return found;
}

Result<OpenedProcess> UserProcessTable::open(std::uint32_t pid) const {
    std::string name = std::to_string(pid);
    UniqueFd root_fd(::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return os_error(errno);
    UniqueFd fd(::openat(root_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    // The id may now belong to another user's process.
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != uid_) return os_error(EACCES);
    return OpenedProcess(std::move(fd), proc_root_);
}

UserProcessWatch::UserProcessWatch(std::filesystem::path proc_root, std::optional<std::uint32_t> uid)
    : proc_root_(std::move(proc_root)), uid_(uid.value_or(static_cast<std::uint32_t>(::geteuid()))) {
    // The files kept open leave three quarters of the descriptors to the rest of the process; processes
    // beyond that are listed the plain way.
    rlimit limit{};
    keep_limit_ = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<std::size_t>(limit.rlim_cur / 4)
                      : 256;
}

Result<std::vector<ProcessImage>> UserProcessWatch::list() const {
    std::lock_guard lock(mutex_);
    ProcDir proc{::opendir(proc_root_.c_str())};
    if (proc.dir == nullptr) return os_error(errno);
    int root_fd = ::dirfd(proc.dir);
    std::vector<ProcessImage> found;
    std::map<std::uint32_t, Known> seen;
    auto listed = for_each_process(proc.dir, [&](std::uint32_t pid, const char* name, ino_t inode) {
        Known known;
        if (auto it = known_.find(pid); it != known_.end()) known = std::move(it->second);
        // The folder of a process that has ended is dropped at once, so the same id with the same folder
        // inode is the same process: a kernel thread seen before keeps the name it had, without a read.
        if (known.kernel && known.inode == inode) {
            if (known.ours) found.push_back({pid, known.name});
            seen.emplace(pid, std::move(known));
            return;
        }
        std::optional<std::string> comm;
        if (known.comm.valid() && known.inode == inode) comm = read_comm(known.comm.get());
        if (!comm) {
            // New, or the id now names another process: the old file reads as ended.
            known = Known{open_comm(root_fd, name), false, false, inode, {}};
            if (!known.comm.valid() || !(comm = read_comm(known.comm.get()))) return;
            known.ours = owner_of(known.comm.get()) == uid_;
            if (kernel_thread(root_fd, name)) {
                known.kernel = true;
                known.comm = UniqueFd();
            }
        } else if (*comm != known.name) {
            // A process changes its owner by an exec, which renames it; a privileged one may also drop to
            // another user without one, but none becomes a game that way.
            known.ours = owner_of(known.comm.get()) == uid_;
        }
        known.name = *comm;
        if (known.ours) found.push_back({pid, *comm});
        if (seen.size() < keep_limit_) seen.emplace(pid, std::move(known));
    });
    // Processes that were not listed have ended: their files close here.
    known_ = std::move(seen);
    if (!listed) return std::move(listed).take_error();
    return found;
}

}  // namespace quellix::platform
