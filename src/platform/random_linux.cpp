/*
 * Asks getrandom for the bytes still missing until the span is full, since one call may deliver
 * fewer than requested; an empty span makes no call.
 */
#include <errno.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

#include "platform/random.h"

namespace quellix::platform {

void fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        std::fputs("the system's random source failed\n", stderr);
        std::abort();
    }
}

}  // namespace quellix::platform
