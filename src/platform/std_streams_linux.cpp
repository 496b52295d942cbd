#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/std_streams.h"

namespace quellix::platform {
namespace {

// Puts `source` on `target` for children to inherit; /dev/null when `source` is not open.
void place(int source, int target) {
    if (source >= 0 && ::dup2(source, target) == target) return;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    if (null == target) {
        ::fcntl(target, F_SETFD, 0);
        return;
    }
    ::dup2(null, target);
    ::close(null);
}

}  // namespace

StandardStreams take_standard_streams() {
    // Whatever a launcher left open stays ours alone (close_range needs Linux 5.11).
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    StandardStreams streams{UniqueFd(::fcntl(0, F_DUPFD_CLOEXEC, 3)), UniqueFd(::fcntl(1, F_DUPFD_CLOEXEC, 3))};
    place(-1, 0);
    place(2, 1);
    return streams;
}

}  // namespace quellix::platform
