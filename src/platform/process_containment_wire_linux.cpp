/*
 * Carries one fixed-size message at a time over a control socket, with descriptors travelling
 * beside it as SCM_RIGHTS data. The sending side attaches at most one descriptor and returns no
 * result; the receiving side hands over as many as the caller has room for and closes the rest.
 */
#include "platform/process_containment_wire_linux.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quellix::platform::containment {

void send_message(int control, const Message& message, int fd, int flags) {
    msghdr header{};
    iovec part{const_cast<Message*>(&message), sizeof message};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        header.msg_control = space;
        header.msg_controllen = sizeof space;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // Only an interrupted call is repeated. Any other failure, such as EAGAIN under MSG_DONTWAIT,
    // ends the loop with the message unsent.
    while (::sendmsg(control, &header, MSG_NOSIGNAL | flags) < 0 && errno == EINTR) {
    }
}

ssize_t receive(int control, Message* message, int* fds, int capacity, int* fd_count, int flags) {
    msghdr header{};
    iovec part{message, sizeof *message};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(8 * sizeof(int))];
    header.msg_control = space;
    header.msg_controllen = sizeof space;
    ssize_t n = ::recvmsg(control, &header, MSG_CMSG_CLOEXEC | flags);
    *fd_count = 0;
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // CMSG_LEN(0) is the padded header alone, so the remainder is descriptors: two of them
        // leave 8 bytes, and 8 / 4 gives 2.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (*fd_count < capacity) {
                fds[(*fd_count)++] = fd;
            } else {
                ::close(fd);
            }
        }
    }
    return n;
}

}  // namespace quellix::platform::containment
