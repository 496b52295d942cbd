#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/io_error.h"
#include "platform/named_objects.h"
#include "support/digest.h"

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

// "\0quellix/<digest of the scope folder>/<name>": the scope folder is the user's session, so the same
// name in another session is another object.
Result<std::pair<sockaddr_un, socklen_t>> abstract_address(const ObjectScope& scope, std::string_view name) {
    std::string address = std::string(1, '\0') + "quellix/" + sha256_hex(scope.runtime_dir.native()).substr(0, 32) +
                          "/" + std::string(name);
    sockaddr_un un{};
    if (address.size() > sizeof un.sun_path) return err(io_error_text(ENAMETOOLONG));
    un.sun_family = AF_UNIX;
    address.copy(un.sun_path, address.size());
    return std::pair{un, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())};
}

enum class Holder { none, this_user, other_user };

// Who holds the name, by connecting to it and asking the kernel for the listener's credentials. A holder
// between its bind and its listen refuses for a moment; a full queue means it takes no checks.
Result<Holder> holder_of(const sockaddr_un& address, socklen_t length, std::string_view name) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return last_os_error();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno == ECONNREFUSED) return Holder::none;
        if (errno == EAGAIN) return err("the holder of " + std::string(name) + " does not answer");
        return last_os_error();
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return last_os_error();
    return peer.uid == ::geteuid() ? Holder::this_user : Holder::other_user;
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
    auto address = abstract_address(scope, name);
    if (!address) return std::move(address).take_error();
    const auto& [un, length] = address.value();
    // A holder that is just starting or ending answers neither way for a moment; 2 s bound the wait.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) return last_os_error();
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&un), length) == 0) {
            if (::listen(fd.get(), SOMAXCONN) != 0) return last_os_error();
            return NamedMutex(std::move(fd), false);
        }
        if (errno != EADDRINUSE) return last_os_error();
        auto holder = holder_of(un, length, name);
        if (!holder) return std::move(holder).take_error();
        if (holder.value() == Holder::this_user) return NamedMutex(UniqueFd(), true);
        if (holder.value() == Holder::other_user) return err(std::string(name) + " is held by another user");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return err(std::string(name) + " is taken but its holder does not listen");
}

Result<AutoResetEvent> NamedMutex::knocks() const {
    if (!handle_.valid()) return err(io_error_text(EBADF));
    UniqueFd fd(::fcntl(handle_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return last_os_error();
    return AutoResetEvent(std::move(fd), AutoResetEvent::Kind::knocks);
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
    if (kind_ == Kind::knocks) return err(io_error_text(EINVAL));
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
    if (kind_ == Kind::knocks) {
        bool cleared = false;
        for (;;) {
            int knock = ::accept4(handle_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (knock >= 0) {
                ::close(knock);
                cleared = true;
                continue;
            }
            if (errno == EAGAIN) return cleared;
            if (errno != EINTR && errno != ECONNABORTED) return last_os_error();
        }
    }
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
