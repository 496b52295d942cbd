#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "support/result.h"

// The new executable on its way in: a private file beside the running one, renamed over it once verified.
namespace quellix::update {

// The names of our staging files start with this; only we make them, so a start removes every one.
inline constexpr std::string_view kStagingPrefix = ".quellix-update-";

// A staging file, created exclusively and owner-only in the executable's folder. Removed on destruction
// unless it was installed.
class StagedFile {
public:
    static Result<StagedFile> create(const std::filesystem::path& executable);
    StagedFile(StagedFile&&) noexcept = default;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    Result<void> write(std::string_view bytes);

    // Gives the file the executable's mode, flushes it, renames it over `executable` and flushes the folder.
    // Any failure before the rename leaves the executable as it was. The file stays, owner-only again, for
    // another try, unless its flush failed: then what it holds on disk is unknown, and it is removed.
    Result<void> install_over(const std::filesystem::path& executable);

    // Still here to be installed: neither installed nor removed.
    bool present() const { return fd_.valid() && !installed_; }

private:
    StagedFile(platform::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    void remove();

    platform::UniqueFd fd_;
    std::filesystem::path path_;
    bool installed_ = false;
};

// Removes the staging files that an earlier run left beside `executable` (a crash, a kill, a power cut).
void remove_leftovers(const std::filesystem::path& executable);

namespace test_hooks {
// Tests only: called with the number of each install step (1 mode, 2 flush, 3 rename, 4 folder flush)
// right before it runs. Null removes the hook.
void set_install_step_hook(void (*hook)(int step));
}  // namespace test_hooks

}  // namespace quellix::update
