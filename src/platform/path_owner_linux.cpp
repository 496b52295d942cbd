#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/io_error.h"
#include "platform/path_owner.h"

namespace quellix::platform {

Result<PathOwner> path_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(io_error_text(errno));
    return PathOwner{st.st_uid, static_cast<unsigned>(st.st_mode & 07777), S_ISDIR(st.st_mode)};
}

std::uint32_t effective_user_id() { return ::geteuid(); }

}  // namespace quellix::platform
