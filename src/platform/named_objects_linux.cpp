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

namespace quellix::platform {
namespace {

Error last_os_error() { return err(io_error_text(errno)); }

// The scope folder is ours and private, but its entries may still have been replaced by something that
// is not what we created (a copy of another user in a shared fallback folder, a stray file).
Result<void> check_object_file(int fd, const std::filesystem::path& path, bool want_fifo) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return last_os_error();
    bool right_type = want_fifo ? S_ISFIFO(info.st_mode) : S_ISREG(info.st_mode);
    if (!right_type || info.st_uid != ::geteuid()) {
        return err(path.string() + (want_fifo ? " is not a FIFO" : " is not a regular file") + " owned by this user");
    }
    return ok();
}

}  // namespace

std::filesystem::path fallback_runtime_dir(unsigned uid) { return "/tmp/quellix-" + std::to_string(uid); }

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    if (auto made = make_private_dir(dir); !made) return std::move(made).take_error();
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return last_os_error();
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

Result<ObjectScope> session_object_scope(const Env& env) {
    auto runtime_dir = env.get("XDG_RUNTIME_DIR");
    if (runtime_dir && !runtime_dir->empty() && runtime_dir->front() == '/') return ObjectScope{*runtime_dir};
    auto fallback = fallback_runtime_dir(::geteuid());
    if (auto ready = ensure_private_dir(fallback); !ready) return std::move(ready).take_error();
    return ObjectScope{fallback};
}

Result<NamedMutex> NamedMutex::create(const ObjectScope& scope, std::string_view name) {
    if (auto checked = check_object_name(name); !checked) return std::move(checked).take_error();
    auto path = scope.runtime_dir / std::string(name);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return last_os_error();
    if (auto checked = check_object_file(fd.get(), path, false); !checked) return std::move(checked).take_error();
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return NamedMutex(std::move(fd), false);
        if (errno == EWOULDBLOCK) return NamedMutex(std::move(fd), true);
        if (errno != EINTR) return last_os_error();
    }
}

void NamedMutex::close() { handle_.reset(); }

Result<AutoResetEvent> AutoResetEvent::create_named(const ObjectScope& scope, std::string_view name) {
    if (auto checked = check_object_name(name); !checked) return std::move(checked).take_error();
    auto path = scope.runtime_dir / std::string(name);
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return last_os_error();
    // Read-write: the open never waits for a peer, and while we hold it the FIFO keeps what is written.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return last_os_error();
    if (auto checked = check_object_file(fd.get(), path, true); !checked) return std::move(checked).take_error();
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
