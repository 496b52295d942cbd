#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/io_error.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace quellix::platform {
namespace {

namespace fs = std::filesystem;

Error os_error(int code) { return err(io_error_text(code)); }

std::atomic<void (*)(const char*)> before_commit_hook{nullptr};
std::atomic<int (*)(int, unsigned)> fchmod_hook{nullptr};

fs::path folder_of(const fs::path& target) {
    fs::path parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

Result<void> sync_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return os_error(errno);
    // Some file systems cannot flush a folder; the rename itself has happened.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return os_error(errno);
    return ok();
}

// A temporary file being written: unnamed (O_TMPFILE) until it is complete, or named where the file
// system has no unnamed files.
struct TempFile {
    fs::path path;  // empty while unnamed
    UniqueFd fd;
};

std::atomic<bool> named_temporaries_only{false};

fs::path temp_name(const fs::path& target, std::uint64_t nanos) {
    return target.parent_path() /
           ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(nanos) + ".tmp");
}

Result<std::uint64_t> nanos_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) return err("second time provided was later than self");
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Gives `fd`, an unnamed file, the name `to`: false when `to` exists (nothing linked).
Result<bool> link_unnamed(int fd, const fs::path& to) {
    // Through /proc: linking the descriptor itself (AT_EMPTY_PATH) needs a privilege we do not have.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return os_error(errno);
}

// A new temporary file for `target`, in its folder. Named ones are created exclusively; two writers that
// read the same clock instant collide on the name, and the later one tries again with a fresh reading.
Result<void> open_temp(const fs::path& target, unsigned mode, TempFile& temp) {
    if (!named_temporaries_only.load()) {
        int fd = ::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            temp.fd = UniqueFd(fd);
            return ok();
        }
        // Only a file system (or kernel) without unnamed files falls back; other errors are the folder's.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_error(errno);
    }
    for (int attempt = 0;; ++attempt) {
        auto nanos = nanos_now();
        if (!nanos) return std::move(nanos).take_error();
        fs::path path = temp_name(target, nanos.value());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            temp.path = std::move(path);
            temp.fd = UniqueFd(fd);
            return ok();
        }
        if (errno != EEXIST || attempt >= 100) return os_error(errno);
    }
}

// An unnamed temporary file gets its temporary name only now, right before the rename: a kill between
// the two leaves a named one, which the next writer removes.
Result<void> name_temp(const fs::path& target, TempFile& temp) {
    for (int attempt = 0; temp.path.empty(); ++attempt) {
        auto nanos = nanos_now();
        if (!nanos) return std::move(nanos).take_error();
        fs::path path = temp_name(target, nanos.value());
        auto linked = link_unnamed(temp.fd.get(), path);
        if (!linked) return std::move(linked).take_error();
        if (linked.value()) temp.path = std::move(path);
        if (!linked.value() && attempt >= 100) return os_error(EEXIST);
    }
    return ok();
}

// The process id in a temporary name of `target` (".{name}.{pid}.{nanoseconds}.tmp"), if `entry` is one.
std::optional<pid_t> temp_owner(std::string_view entry, const std::string& name) {
    const std::string prefix = "." + name + ".";
    constexpr std::string_view suffix = ".tmp";
    if (entry.size() <= prefix.size() + suffix.size() || entry.substr(0, prefix.size()) != prefix ||
        entry.substr(entry.size() - suffix.size()) != suffix) {
        return std::nullopt;
    }
    std::string_view middle = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    auto dot = middle.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 9 || dot + 1 == middle.size()) return std::nullopt;
    auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(middle.substr(0, dot)) || !digits(middle.substr(dot + 1))) return std::nullopt;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(middle.substr(0, dot))));
    if (pid <= 0) return std::nullopt;
    return pid;
}

// Temporary files of `target` that a writer killed on its way left behind: ours (this user's regular
// files) whose process is gone. Best effort; a writer that still runs keeps its own.
void remove_stale_temps(const fs::path& target) {
    const fs::path folder = folder_of(target);
    const std::string name = target.filename().string();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        auto pid = temp_owner(entry->d_name, name);
        if (!pid || *pid == ::getpid()) continue;
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) stale.emplace_back(entry->d_name);
    }
    for (const auto& entry : stale) ::unlinkat(::dirfd(dir), entry.c_str(), 0);
    ::closedir(dir);
}

// The system's text for a full disk names neither the file nor what to do about it.
Error with_room_advice(Error error, const fs::path& target) {
    for (int code : {ENOSPC, EDQUOT}) {
        if (error.text != io_error_text(code)) continue;
        error.text += " writing " + target.string() + ": free some space on the disk that holds " +
                      folder_of(target).string() + " and try again";
    }
    return error;
}

// Writes and flushes the temporary file; then `commit` gives it its place.
template <class Commit>
auto write_then_commit(const fs::path& target, std::string_view bytes, unsigned mode, Commit commit)
    -> decltype(commit(std::declval<TempFile&>())) {
    remove_stale_temps(target);
    TempFile temp;
    if (auto opened = open_temp(target, mode, temp); !opened) {
        return with_room_advice(std::move(opened).take_error(), target);
    }
    auto fail = [&](Error error) {
        temp.fd.reset();
        if (!temp.path.empty()) ::unlink(temp.path.c_str());
        return with_room_advice(std::move(error), target);
    };
    if (auto written = write_all(temp.fd.get(), bytes); !written) return fail(std::move(written).take_error());
    if (::fsync(temp.fd.get()) != 0) return fail(os_error(errno));
    if (auto hook = before_commit_hook.load()) hook(target.c_str());
    auto committed = commit(temp);
    if (!committed) return fail(std::move(committed).take_error());
    temp.fd.reset();
    return committed;
}

}  // namespace

Result<FileStatus> file_status(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    FileStatus status;
    status.type = S_ISREG(st.st_mode)   ? FileStatus::Type::file
                  : S_ISDIR(st.st_mode) ? FileStatus::Type::directory
                                        : FileStatus::Type::other;
    status.modified_seconds = st.st_mtim.tv_sec;
    status.modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return status;
}

Result<std::string> read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    return read_all(fd.get());
}

namespace {

std::string octal_mode(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// Whatever stands in for the file's own chmod.
int change_mode(int fd, unsigned mode) {
    if (auto hook = fchmod_hook.load()) return hook(fd, mode);
    return ::fchmod(fd, static_cast<mode_t>(mode));
}

// Takes access for group and others away from the open file `fd`: none when it is private afterwards, else why
// not.
std::optional<std::string> make_private(int fd) {
    if (change_mode(fd, 0600) != 0) return io_error_text(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error_text(errno);
    if ((st.st_mode & 077) != 0) return "the file system does not keep it (its mode is " + octal_mode(st.st_mode) + ")";
    return std::nullopt;
}

// O_NONBLOCK: a FIFO, or a device that waits, answers the open and every read at once instead of holding
// them; a regular file does not notice it.
int open_without_waiting(const fs::path& path, bool follow_link) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
    return ::open(path.c_str(), flags);
}

Error too_large(const fs::path& path, std::size_t max_bytes) {
    return err(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
}

// Reads one byte past the limit at most, so a file that grows while it is read is refused too.
Result<std::string> read_at_most(int fd, const struct stat& st, const fs::path& path, std::size_t max_bytes) {
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large(path, max_bytes);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        std::size_t wanted = std::min(sizeof buffer, max_bytes + 1 - bytes.size());
        ssize_t n = ::read(fd, buffer, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes) return too_large(path, max_bytes);
    }
}

Result<std::optional<std::string>> read_small(const fs::path& path, const SmallFile& kind, bool missing_is_none) {
    UniqueFd fd(open_without_waiting(path, kind.follow_link));
    if (!fd.valid()) {
        if (errno == ENOENT && missing_is_none) return std::optional<std::string>();
        if (errno == ELOOP && !kind.follow_link) return err(path.string() + " is a symbolic link");
        return os_error(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return err(path.string() + " is not a regular file");
    auto bytes = read_at_most(fd.get(), st, path, kind.max_bytes);
    if (!bytes) return std::move(bytes).take_error();
    return std::optional<std::string>(std::move(bytes).value());
}

}  // namespace

Result<SecretFile> read_secret_file(const fs::path& path, std::size_t max_bytes) {
    SecretFile found;
    auto not_own = [&](std::string reason) {
        found.kind = SecretFile::Kind::not_own;
        found.reason = std::move(reason);
        return found;
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        int error = errno;
        if (error == ENOENT) return found;
        if (error == ELOOP) return not_own("it is a symbolic link");
        struct stat st {};
        if (error == EACCES && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            return not_own("it is owned by another user");
        return os_error(error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return not_own("it is not a regular file");
    if (st.st_uid != ::geteuid()) return not_own("it is owned by another user");
    // Another name for the same file may sit where others can reach it.
    if (st.st_nlink != 1) return not_own("it has " + std::to_string(st.st_nlink) + " links");
    if ((st.st_mode & 077) != 0) {
        found.open_mode = octal_mode(st.st_mode);
        found.mode_kept_because = make_private(fd.get());
    }
    auto bytes = read_at_most(fd.get(), st, path, max_bytes);
    if (!bytes) return std::move(bytes).take_error();
    found.kind = SecretFile::Kind::read;
    found.bytes = std::move(bytes).value();
    return found;
}

Result<bool> make_own_file_private(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if ((st.st_mode & 077) == 0) return false;
    if (!S_ISREG(st.st_mode)) return err("it is not a regular file");
    // Another user's file is theirs to change, even where we could.
    if (st.st_uid != ::geteuid()) return err("it is owned by another user");
    if (auto kept = make_private(fd.get())) return err(std::move(*kept));
    return true;
}

Result<void> make_folder_private(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (st.st_uid != ::geteuid())
        return err(path.string() + " is not private to this user: it is owned by another user");
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return os_error(errno);
    return ok();
}

Result<std::string> read_small_file(const fs::path& path, const SmallFile& kind) {
    auto bytes = read_small(path, kind, false);
    if (!bytes) return std::move(bytes).take_error();
    return std::move(*bytes.value());
}

Result<std::optional<std::string>> read_small_file_if_exists(const fs::path& path, const SmallFile& kind) {
    return read_small(path, kind, true);
}

Result<void> create_directories(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return os_error(error.value());
    return ok();
}

Result<bool> make_private_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) return false;
        return os_error(errno);
    }
    // The umask can only have taken bits away; give the owner back all three.
    if (::chmod(path.c_str(), 0700) != 0) return os_error(errno);
    return true;
}

Result<void> create_private_directories(const fs::path& path) {
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        if (fs::exists(fs::symlink_status(p, error))) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // A folder made by someone else meanwhile is taken as found.
        if (auto made = make_private_dir(*it); !made) return std::move(made).take_error();
    }
    if (!fs::is_directory(path, error)) return os_error(error ? error.value() : ENOTDIR);
    return ok();
}

Result<fs::path> create_private_temp_dir(const fs::path& root, std::string_view prefix) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[6];
        fill_random(random);
        std::string name(prefix);
        for (auto byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
        fs::path path = root / name;
        auto made = make_private_dir(path);
        if (!made) return std::move(made).take_error();
        if (made.value()) return path;
    }
    return os_error(EEXIST);
}

Result<std::vector<std::string>> list_directory(const fs::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return os_error(errno);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) return os_error(error);
    return names;
}

Result<bool> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    int error = errno;
    // A read-only file system answers EROFS before it looks for the name: what is not there needs no removing.
    struct stat st {};
    if (error == ENOENT || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) return false;
    return os_error(error);
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return os_error(errno);
    // File systems without the flag: a hard link refuses an existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return os_error(errno);
    }
    if (::unlink(from.c_str()) != 0) {
        int error = errno;
        ::unlink(to.c_str());
        return os_error(error);
    }
    return true;
}

Result<void> replace_file_atomically(const fs::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options) {
    return write_then_commit(target, bytes, options.mode, [&](TempFile& temp) -> Result<void> {
        if (auto named = name_temp(target, temp); !named) return named;
        if (::rename(temp.path.c_str(), target.c_str()) != 0) return os_error(errno);
        temp.path.clear();
        return sync_folder(folder_of(target));
    });
}

Result<bool> create_file_exclusively(const fs::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options) {
    return write_then_commit(target, bytes, options.mode, [&](TempFile& temp) -> Result<bool> {
        // Linking refuses an existing name just as a rename without replace does.
        auto placed = temp.path.empty() ? link_unnamed(temp.fd.get(), target) : rename_no_replace(temp.path, target);
        if (!placed) return placed;
        if (!placed.value()) {
            if (!temp.path.empty()) ::unlink(temp.path.c_str());
            temp.path.clear();
            return false;
        }
        temp.path.clear();
        if (auto synced = sync_folder(folder_of(target)); !synced) return std::move(synced).take_error();
        return true;
    });
}

namespace test_hooks {
void set_before_commit_hook(void (*hook)(const char*)) { before_commit_hook.store(hook); }
void set_fchmod_hook(int (*hook)(int, unsigned)) { fchmod_hook.store(hook); }
void use_named_temporaries(bool named) { named_temporaries_only.store(named); }
}  // namespace test_hooks

}  // namespace quellix::platform
