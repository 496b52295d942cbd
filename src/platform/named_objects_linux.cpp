#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/io_error.h"
#include "platform/named_objects.h"
#include "platform/path_owner.h"

namespace quellix::platform {
namespace {

Error last_os_error() { return err(io_error_text(errno)); }

// The scope folder is ours and private, but its entries may still have been replaced by something that
// is not what we created (a stray file, a link).
Result<void> check_object_file_and_make_sticky(int fd, const std::filesystem::path& path, bool want_fifo) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return last_os_error();
    bool right_type = want_fifo ? S_ISFIFO(info.st_mode) : S_ISREG(info.st_mode);
    if (!right_type || info.st_uid != ::geteuid()) {
        return err(path.string() + (want_fifo ? " is not a FIFO" : " is not a regular file") + " owned by this user");
    }
    // Sticky: the XDG rules let a runtime folder's clean-up pass over it while we hold it.
    if ((info.st_mode & S_ISVTX) == 0) (void)::fchmod(fd, (info.st_mode & 0777) | S_ISVTX);
    return ok();
}

Result<void> check_private_dir(const struct stat& info, const std::filesystem::path& dir) {
    std::string refused = "runtime folder " + dir.string() + " is not safe: ";
    if (S_ISLNK(info.st_mode)) return err(refused + "it is a symbolic link");
    if (!S_ISDIR(info.st_mode)) return err(refused + "it is not a directory");
    if (info.st_uid != ::geteuid()) return err(refused + "it is owned by another user");
    unsigned mode = info.st_mode & 07777;
    if (mode != 0700) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", mode);
        return err(refused + "its mode is " + octal + ", not 0700");
    }
    return ok();
}

int scope_fd(const ObjectScope& scope) { return scope.dir ? scope.dir->get() : -1; }

}  // namespace

std::optional<std::filesystem::path> fallback_runtime_dir(const Env& env) {
    auto cache = xdg_base_dir(env, "XDG_CACHE_HOME", ".cache");
    if (!cache) {
        auto home = account_home_dir();
        if (!home) return std::nullopt;
        cache = *home / ".cache";
    }
    return *cache / "quellix" / "runtime";
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    if (auto made = make_private_dir(dir); !made) return std::move(made).take_error();
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return last_os_error();
    return check_private_dir(info, dir);
}

Result<ObjectScope> open_object_scope(const std::filesystem::path& dir) {
    // The folder that is checked is the one that is used: its path is never looked up again.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOTDIR) return err("runtime folder " + dir.string() + " is not safe: it is not a directory");
        return err("runtime folder " + dir.string() + " cannot be opened: " + io_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return last_os_error();
    if (auto checked = check_private_dir(info, dir); !checked) return std::move(checked).take_error();
    return ObjectScope{dir, std::make_shared<const UniqueFd>(std::move(fd))};
}

Result<ObjectScope> session_object_scope(const Env& env) {
    auto runtime_dir = env.get("XDG_RUNTIME_DIR");
    if (runtime_dir && !runtime_dir->empty() && runtime_dir->front() == '/') return open_object_scope(*runtime_dir);
    // Under the user's own folders, never in one that every account shares (such as /tmp), where another
    // account could make our folder first.
    auto fallback = fallback_runtime_dir(env);
    if (!fallback) return err("no runtime folder: XDG_RUNTIME_DIR is not set and the user has no home folder");
    if (auto parent = create_private_directories(fallback->parent_path()); !parent) {
        return err("runtime folder " + fallback->string() + " cannot be made: " + parent.error());
    }
    // A link in our folder's place could be turned elsewhere later.
    if (auto ready = ensure_private_dir(*fallback); !ready) return std::move(ready).take_error();
    return open_object_scope(*fallback);
}

Result<NamedMutex> NamedMutex::create(const ObjectScope& scope, std::string_view name) {
    if (auto checked = check_object_name(name); !checked) return std::move(checked).take_error();
    if (scope_fd(scope) < 0) return err(io_error_text(EBADF));
    const std::string file(name);
    const auto path = scope.runtime_dir / file;
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd fd(::openat(scope_fd(scope), file.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (!fd.valid()) return last_os_error();
        if (auto checked = check_object_file_and_make_sticky(fd.get(), path, false); !checked)
            return std::move(checked).take_error();
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return NamedMutex(UniqueFd(), true);
            if (errno == EINTR) continue;
            return last_os_error();
        }
        // Held, but only the file still at that name counts: one deleted or replaced between our open and
        // the lock is no one's mutex.
        struct stat held {
        }, named{};
        if (::fstat(fd.get(), &held) != 0) return last_os_error();
        if (::fstatat(scope_fd(scope), file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            return NamedMutex(std::move(fd), false);
        }
    }
    return err(path.string() + " keeps being replaced");
}

void NamedMutex::close() { handle_.reset(); }

Result<AutoResetEvent> AutoResetEvent::create_named(const ObjectScope& scope, std::string_view name) {
    if (auto checked = check_object_name(name); !checked) return std::move(checked).take_error();
    if (scope_fd(scope) < 0) return err(io_error_text(EBADF));
    const std::string file(name);
    const auto path = scope.runtime_dir / file;
    if (::mkfifoat(scope_fd(scope), file.c_str(), 0600) != 0 && errno != EEXIST) return last_os_error();
    // Read-write: the open never waits for a peer, and while we hold it the FIFO keeps what is written.
    UniqueFd fd(::openat(scope_fd(scope), file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return last_os_error();
    if (auto checked = check_object_file_and_make_sticky(fd.get(), path, true); !checked)
        return std::move(checked).take_error();
    return AutoResetEvent(std::move(fd), Kind::named);
}

Result<AutoResetEvent> AutoResetEvent::create_unnamed() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid()) return last_os_error();
    return AutoResetEvent(std::move(fd), Kind::unnamed);
}

void AutoResetEvent::close() { handle_.reset(); }

Result<void> AutoResetEvent::set() {
    if (!handle_.valid()) return err(io_error_text(EBADF));
    const std::uint64_t one = 1;
    const char mark = 1;
    // An eventfd takes exactly eight bytes; one byte is a mark in the FIFO.
    const void* data = kind_ == Kind::unnamed ? static_cast<const void*>(&one) : &mark;
    std::size_t size = kind_ == Kind::unnamed ? sizeof one : sizeof mark;
    for (;;) {
        if (::write(handle_.get(), data, size) >= 0) return ok();
        // A full FIFO or counter means the event is set already.
        if (errno == EAGAIN) return ok();
        if (errno != EINTR) return last_os_error();
    }
}

Result<bool> AutoResetEvent::reset() {
    // Draining everything makes several sets count as one. Eight bytes at least, for the eventfd.
    char buffer[64];
    bool cleared = false;
    for (;;) {
        ssize_t n = ::read(handle_.get(), buffer, sizeof buffer);
        if (n > 0) {
            cleared = true;
            continue;
        }
        if (n == 0 || errno == EAGAIN) return cleared;
        if (errno != EINTR) return last_os_error();
    }
}

Result<std::size_t> wait_any(std::span<AutoResetEvent* const> events) {
    if (events.empty()) return err(io_error_text(EINVAL));
    std::vector<pollfd> polled;
    for (auto* event : events) {
        // poll skips negative descriptors, which would turn a closed event into a wait for ever.
        if (!event->handle_.valid()) return err(io_error_text(EBADF));
        polled.push_back(pollfd{event->handle_.get(), POLLIN, 0});
    }
    for (;;) {
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            short revents = polled[i].revents;
            if (revents & POLLNVAL) return err(io_error_text(EBADF));
            if (revents & POLLIN) {
                auto cleared = events[i]->reset();
                if (!cleared) return std::move(cleared).take_error();
                if (*cleared) return i;
            } else if (revents & (POLLERR | POLLHUP)) {
                // Without data such a descriptor would wake every poll at once.
                return err(io_error_text(EIO));
            }
        }
    }
}

}  // namespace quellix::platform
