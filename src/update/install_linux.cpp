/*
 * Stages an update beside the running program and swaps it in with one rename, so the program's
 * path names either the whole old file or the whole new one. A StagedFile owns both the descriptor
 * and the name: bytes go in through the descriptor, and the install renames by name. Until that
 * rename succeeds, destroying the object unlinks the file. A process that dies first leaves the
 * file to the clean-up at the next start.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/io_error.h"
#include "platform/random.h"
#include "update/install.h"

namespace quellix::update {
namespace {

std::atomic<void (*)(int)> step_hook{nullptr};

void before_step(int step) {
    if (auto hook = step_hook.load()) hook(step);
}

// Twelve characters out of 36; byte 40, for example, gives 40 % 36 = 4, the letter 'e'. A clash is
// harmless, because the exclusive open in `create` detects it.
std::string random_suffix() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t bytes[12];
    platform::fill_random(bytes);
    std::string suffix;
    for (auto byte : bytes) suffix += kLetters[byte % 36];
    return suffix;
}

// Reads errno, so it must run before any clean-up call that could overwrite it.
Error system_error(const char* what) { return err(std::string(what) + ": " + platform::io_error_text(errno)); }

Result<void> flush_folder(const std::filesystem::path& folder) {
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return system_error("cannot open the program's folder");
    if (::fsync(fd.get()) != 0) return system_error("cannot flush the program's folder");
    return ok();
}

}  // namespace

Result<StagedFile> StagedFile::create(const std::filesystem::path& executable) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto path = executable.parent_path() / (std::string(kStagingPrefix) + random_suffix());
        platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid()) return StagedFile(std::move(fd), std::move(path));
        // Only a taken name is worth another try; any other error would meet the next name too.
        if (errno != EEXIST) return system_error("cannot create the update file beside the program");
    }
    return err("cannot create the update file beside the program: every name was taken");
}

StagedFile::~StagedFile() { remove(); }

void StagedFile::remove() {
    // After a failed flush has removed the file, the destructor comes here again and finds nothing
    // to do.
    if (!fd_.valid() || installed_) return;
    ::unlink(path_.c_str());
    fd_.reset();
}

Result<void> StagedFile::write(std::string_view bytes) {
    auto written = platform::write_all(fd_.get(), bytes);
    if (!written) return err("cannot write the update file: " + written.error());
    return ok();
}

Result<void> StagedFile::install_over(const std::filesystem::path& executable) {
    // A try that fails keeps the file as the download left it, so the next one starts from the same state.
    auto keep = [&](const char* what) {
        auto failed = system_error(what);
        (void)::fchmod(fd_.get(), 0600);
        return failed;
    };
    struct stat old {};
    if (::stat(executable.c_str(), &old) != 0) return system_error("cannot read the program's file mode");
    before_step(1);
    // The mask drops the file type and keeps the permission and set-id bits: 0100755 becomes 0755.
    if (::fchmod(fd_.get(), old.st_mode & 07777) != 0) return keep("cannot give the update the program's mode");
    before_step(2);
    // The data must reach the disk before the rename, or a power cut could leave the program's
    // name on an incomplete file.
    if (::fsync(fd_.get()) != 0) {
        auto failed = system_error("cannot flush the update file");
        remove();
        return failed;
    }
    before_step(3);
    if (::rename(path_.c_str(), executable.c_str()) != 0) return keep("cannot put the update in place of the program");
    // From here the destructor must not unlink anything. The descriptor is closed as well, since
    // Linux refuses to execute a file that is open for writing.
    installed_ = true;
    fd_.reset();
    before_step(4);
    // The new file is in place and runs from now on, so this is no failure of the install: a lost folder
    // flush can at worst bring back the old, whole file after a power cut.
    if (auto flushed = flush_folder(executable.parent_path()); !flushed) {
        std::fprintf(stderr, "Quellix update: %s\n", flushed.error().c_str());
    }
    return ok();
}

// Goes by the name prefix alone, so it must run before this process stages a file of its own. A
// folder that cannot be listed is passed over silently.
void remove_leftovers(const std::filesystem::path& executable) {
    auto names = platform::list_directory(executable.parent_path());
    if (!names) return;
    for (const auto& name : names.value()) {
        if (name.starts_with(kStagingPrefix)) (void)platform::remove_file(executable.parent_path() / name);
    }
}

namespace test_hooks {
void set_install_step_hook(void (*hook)(int step)) { step_hook.store(hook); }
}  // namespace test_hooks

}  // namespace quellix::update
