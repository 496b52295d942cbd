#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "support/env.h"
#include "support/result.h"

namespace quellix::platform {

// UTF-8 text to the UTF-16 units, with a terminating NUL, that the Windows object calls take. A name with
// a NUL inside is refused, as it would silently cut the name short.
Result<std::u16string> to_windows_object_name(std::string_view name);

// The NUL refusal of `to_windows_object_name`, for platforms that take names as they are.
Result<void> check_object_name(std::string_view name);

// Where the named objects of one logon session live. On Windows that is the "Local\" namespace; on Linux
// a folder of the user's own, held open from the moment it was checked: its entries are the named objects,
// found the same way whatever the spelling of the folder's path, and no other account can add one.
struct ObjectScope {
    std::filesystem::path runtime_dir;  // as given, for messages
    std::shared_ptr<const UniqueFd> dir;
};

// The scope of the current session. Linux: `XDG_RUNTIME_DIR` when it holds an absolute path (the XDG rule
// for relative ones is to ignore them), opened by `open_object_scope`; else `fallback_runtime_dir`, created
// and checked by `ensure_private_dir`.
Result<ObjectScope> session_object_scope(const Env& env);

// Linux: opens the folder `dir` (links followed) and refuses it unless it is a directory owned by the
// effective user and of mode 0700: anyone else who could add to it could answer for our named objects.
Result<ObjectScope> open_object_scope(const std::filesystem::path& dir);

// Linux: "quellix/runtime" in the user's cache folder (`XDG_CACHE_HOME`, else "~/.cache", else the home the
// user database gives); none without any home.
std::optional<std::filesystem::path> fallback_runtime_dir(const Env& env);

// Linux: creates `dir` with mode 0700 when it is missing, then refuses it unless it is a directory, not a
// symbolic link, owned by the effective user and of mode 0700: anyone else who could make or replace it
// could answer for our named objects.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

class AutoResetEvent;

// A named mutex used only for its existence: the first creator in a scope finds it new, every later one
// while the first still holds it finds it existing. It is never waited on. Linux: a file "<scope>/<name>"
// under an exclusive `flock`, which goes when the holder ends, however it ends; a file that is not this
// user's regular file is refused. The file stays when no one holds it, and the next creator takes it over.
class NamedMutex {
public:
    static Result<NamedMutex> create(const ObjectScope& scope, std::string_view name);

    NamedMutex() = default;
    NamedMutex(NamedMutex&& other) noexcept = default;
    NamedMutex& operator=(NamedMutex&& other) noexcept = default;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Another holder had it when this one was created.
    bool already_existed() const { return already_existed_; }
    void close();

private:
    NamedMutex(UniqueFd handle, bool already_existed) : handle_(std::move(handle)), already_existed_(already_existed) {}

    UniqueFd handle_;
    bool already_existed_ = false;
};

// An auto-reset event: `set` marks it, a satisfied wait clears it, and sets before that wait count as one.
// Named ones are created or opened by name within a scope (Linux: a FIFO "<scope>/<name>" held open
// read-write, so the buffered marks live as long as any holder keeps it open); unnamed ones are private to
// the process (Linux: an eventfd).
class AutoResetEvent {
public:
    static Result<AutoResetEvent> create_named(const ObjectScope& scope, std::string_view name);
    static Result<AutoResetEvent> create_unnamed();

    AutoResetEvent() = default;
    AutoResetEvent(AutoResetEvent&& other) noexcept = default;
    AutoResetEvent& operator=(AutoResetEvent&& other) noexcept = default;
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    // Setting an event that is already set succeeds.
    Result<void> set();
    void close();
    // Readable while the event is set, for a wait of the caller's own (an event loop's); -1 once closed.
    int descriptor() const { return handle_.get(); }
    // Clears the mark without waiting; false when there was none (a wake-up without a set).
    Result<bool> reset();

private:
    enum class Kind { named, unnamed };
    AutoResetEvent(UniqueFd handle, Kind kind) : handle_(std::move(handle)), kind_(kind) {}

    friend Result<std::size_t> wait_any(std::span<AutoResetEvent* const> events);

    UniqueFd handle_;
    Kind kind_ = Kind::unnamed;
};

// Waits with no time limit until one of `events` is set, clears that one and answers its index. When
// several are set, the lowest index wins and the others stay set. Interrupted waits are resumed.
Result<std::size_t> wait_any(std::span<AutoResetEvent* const> events);

}  // namespace quellix::platform
