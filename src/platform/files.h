#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

// Files as the system uses them. Every error is the system's display text (`io_error_text`), or the
// operation's own description where the system raised nothing.
namespace quellix::platform {

struct FileStatus {
    enum class Type { file, directory, other };
    Type type = Type::other;
    // Last modification, since 1970-01-01 00:00 UTC.
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
};

// The status of `path`, links followed; a missing path is an error like any other.
Result<FileStatus> file_status(const std::filesystem::path& path);

// The whole content as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// What a file of a known kind may be: a name that a FIFO, a device or a link to one could take must not
// hold up or flood its reader.
struct SmallFile {
    std::size_t max_bytes = 0;
    // Links are followed only where the user may have put one on purpose.
    bool follow_link = false;
};

// The whole content of a regular file of at most `kind.max_bytes` bytes. The file is opened without waiting
// (a FIFO or device never blocks the open); a symbolic link (unless followed), anything but a regular file
// and a larger file are refused with a text that names the path.
Result<std::string> read_small_file(const std::filesystem::path& path, const SmallFile& kind);
// As `read_small_file`, but a file that does not exist answers none.
Result<std::optional<std::string>> read_small_file_if_exists(const std::filesystem::path& path, const SmallFile& kind);

// What `read_secret_file` found at a path.
struct SecretFile {
    enum class Kind {
        missing,
        // The content is ours to use: a regular file of the effective user with one link.
        read,
        // Not a file of our own (a symbolic link, not a regular file, another user's, a second link): its
        // content is not read.
        not_own,
    };
    Kind kind = Kind::missing;
    std::string bytes;   // read
    std::string reason;  // not_own: why, as "it is a symbolic link"
    // read: the file was open to others; its mode then, as "0644", and, when it could not be made 0600, why.
    std::optional<std::string> open_mode;
    std::optional<std::string> mode_kept_because;
};

// For secrets: the file at `path` itself (a symbolic link is never followed), of at most `max_bytes` bytes. An
// own file that others could reach is made 0600 on the opened file first. Errors are read failures (a larger
// file among them), never a refusal of the file.
Result<SecretFile> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes);

// Takes every access for others away from an existing file of the effective user, in place: its content, its
// inode and its modification time stay. Links are followed. False when there was nothing to take away; an
// error says why the mode stays as it is (the file system keeps no modes, another user's file, ...).
Result<bool> make_own_file_private(const std::filesystem::path& path);
// Makes an existing folder of the effective user private (0700); one of another user is refused.
Result<void> make_folder_private(const std::filesystem::path& path);

// Creates `path` and every missing folder above it; an existing folder is no error.
Result<void> create_directories(const std::filesystem::path& path);

// Makes one owner-only folder (mode 0700, whatever the umask): true when it was made, false when the
// name was taken already (by a folder or anything else; the caller checks what it is).
Result<bool> make_private_dir(const std::filesystem::path& path);

// Creates `path` and every missing folder above it, each one owner-only from the start; folders that exist
// are left as they are. Fails unless `path` is a folder afterwards.
Result<void> create_private_directories(const std::filesystem::path& path);

// A new owner-only folder in `root`, named `prefix` and six random letters or digits, so that no one
// else could have made or taken it first.
Result<std::filesystem::path> create_private_temp_dir(const std::filesystem::path& root, std::string_view prefix);

// The names in a folder, in the order the system lists them, without "." and "..".
Result<std::vector<std::string>> list_directory(const std::filesystem::path& path);

// Deletes a file: true when it was deleted, false when there was none.
Result<bool> remove_file(const std::filesystem::path& path);

// Moves `from` to `to` unless `to` exists: true when moved, false when `to` was there (nothing moved).
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

struct AtomicWriteOptions {
    // Permission bits of the new file (less the umask).
    unsigned mode = 0600;
};

// For files that others read while they change: the bytes go to a new temporary file in the target's
// folder, which is flushed to the disk and renamed over the target; then the folder is flushed. Readers
// see the old file or the whole new one. On failure the temporary file is deleted and the target is
// untouched. The folder must exist.
// The temporary file is unnamed (O_TMPFILE) until it is complete, so a writer killed while it writes
// leaves nothing; it is named ".{name}.{pid}.{nanoseconds}.tmp" for the rename, or from the start on file
// systems without unnamed files. Such names whose process is gone, left by a kill, are removed by the
// next write of the same target. A full disk (no space or quota left) is said with the target's path and
// what to do, after the system's text.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options = {});

// For files that must never be overwritten: as above, but the finished temporary file is linked or moved
// into place only when the target does not exist yet, and that test and the move are one step. True when
// created, false when the target existed (it is left as it was).
Result<bool> create_file_exclusively(const std::filesystem::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options = {});

namespace test_hooks {
// Tests only: called with the target's path once its temporary file is written and flushed, right before
// it is moved into place. Null removes the hook.
void set_before_commit_hook(void (*hook)(const char* target_path));
// Tests only: write through named temporary files, as on file systems without unnamed ones.
void use_named_temporaries(bool named);
// Tests only: stands in for `fchmod` when the mode of a secret is tightened, as a file system whose modes
// come from its mount options would (accepting the change and keeping nothing, or refusing it). Null
// restores the system's call.
void set_fchmod_hook(int (*hook)(int fd, unsigned mode));
}  // namespace test_hooks

}  // namespace quellix::platform
