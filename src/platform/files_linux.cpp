#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <utility>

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

struct TempFile {
    fs::path path;
    UniqueFd fd;
};

// A new temporary file beside `target`, created exclusively. Two writers that read the same clock
// instant collide on the name; the later one tries again with a fresh reading.
Result<void> open_temp(const fs::path& target, unsigned mode, TempFile& temp) {
    std::string name = target.filename().string();
    for (int attempt = 0;; ++attempt) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec < 0) return err("second time provided was later than self");
        std::uint64_t nanos =
            static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
        std::string digits = std::to_string(nanos);
        fs::path path = target.parent_path() / ("." + name + "." + std::to_string(::getpid()) + "." + digits + ".tmp");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            temp.path = std::move(path);
            temp.fd = UniqueFd(fd);
            return ok();
        }
        if (errno != EEXIST || attempt >= 100) return os_error(errno);
    }
}

// Writes and flushes the temporary file; then `commit` moves it into place.
template <class Commit>
auto write_then_commit(const fs::path& target, std::string_view bytes, unsigned mode, Commit commit)
    -> decltype(commit(std::declval<const fs::path&>())) {
    TempFile temp;
    if (auto opened = open_temp(target, mode, temp); !opened) return std::move(opened).take_error();
    auto fail = [&](Error error) {
        temp.fd.reset();
        ::unlink(temp.path.c_str());
        return error;
    };
    if (auto written = write_all(temp.fd.get(), bytes); !written) return fail(std::move(written).take_error());
    if (::fsync(temp.fd.get()) != 0) return fail(os_error(errno));
    if (auto hook = before_commit_hook.load()) hook(temp.path.c_str());
    auto committed = commit(temp.path);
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

}  // namespace

Result<SecretFile> read_secret_file(const fs::path& path) {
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
    auto bytes = read_all(fd.get());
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

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<std::string>();
        return os_error(errno);
    }
    auto bytes = read_all(fd.get());
    if (!bytes) return std::move(bytes).take_error();
    return std::optional<std::string>(std::move(bytes).value());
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
    if (errno == ENOENT) return false;
    return os_error(errno);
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
    return write_then_commit(target, bytes, options.mode, [&](const fs::path& temp) -> Result<void> {
        if (::rename(temp.c_str(), target.c_str()) != 0) return os_error(errno);
        return sync_folder(folder_of(target));
    });
}

Result<bool> create_file_exclusively(const fs::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options) {
    return write_then_commit(target, bytes, options.mode, [&](const fs::path& temp) -> Result<bool> {
        auto moved = rename_no_replace(temp, target);
        if (!moved) return moved;
        if (!moved.value()) {
            ::unlink(temp.c_str());
            return false;
        }
        if (auto synced = sync_folder(folder_of(target)); !synced) return std::move(synced).take_error();
        return true;
    });
}

namespace test_hooks {
void set_before_commit_hook(void (*hook)(const char*)) { before_commit_hook.store(hook); }
void set_fchmod_hook(int (*hook)(int, unsigned)) { fchmod_hook.store(hook); }
}  // namespace test_hooks

}  // namespace quellix::platform
