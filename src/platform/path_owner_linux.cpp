/*
 * Turns one stat call and one user-database lookup into plain values, keeping no state; a failed
 * stat gives an error text, a failed home lookup only nullopt.
 */
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/io_error.h"
#include "platform/path_owner.h"

namespace quellix::platform {

Result<PathOwner> path_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(io_error_text(errno));
    // The mask keeps the set-id and sticky bits too: a sticky shared folder gives 01777, not 0777.
    return PathOwner{st.st_uid, static_cast<unsigned>(st.st_mode & 07777), S_ISDIR(st.st_mode)};
}

std::uint32_t effective_user_id() { return ::geteuid(); }

std::optional<std::filesystem::path> account_home_dir() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // From 4096 bytes, eight doublings reach 1 MiB; ERANGE there ends in nullopt.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an entry gives error 0 and a null `found`.
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
        // `pw_dir` points into `buffer`, so the path must copy it before returning.
        return std::filesystem::path(found->pw_dir);
    }
}

}  // namespace quellix::platform
