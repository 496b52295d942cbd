#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What the owner of a containment job and its keeper say to each other over their control socket. Both
// sides use these, the keeper after fork, so nothing here allocates or locks.
namespace quellix::platform::containment {

// One message on the control socket, either way; a datagram of its own, so concurrent writers never
// interleave.
enum Kind : std::uint32_t {
    register_process = 1,  // the owner's own child: ended with the job
    start_member = 2,      // with the request's layout and the child's three standard streams
    member_started = 3,    // with the member's pidfd
    start_failed = 4,
    member_ended = 5,
};

struct Message {
    std::uint32_t kind;
    // start_member: 1 when `pid` names the group to join (0: a new one); start_failed: the errno value;
    // member_ended: 1 when a signal ended it.
    std::uint32_t detail;
    std::int64_t pid;
    std::uint64_t start_time;
    // start_member, member_started, start_failed: the request's number; member_ended: the code or signal.
    std::uint64_t value;
};

// The start of a request's layout; after it the argument slots and the environment slots, each list ended
// by a 0, every slot the offset of a NUL-terminated text further on.
struct Layout {
    std::uint64_t argc;
    std::uint64_t envc;
    std::uint64_t program;
    std::uint64_t working_dir;  // 0: none
};

struct Member {
    std::int64_t pid;
    std::uint64_t start_time;
};

inline constexpr char ready_byte = 'R';
inline constexpr std::size_t max_layout_bytes = std::size_t{1} << 26;
// The mark is "<variable>=<token>.<member>", or "<variable>=<token>" for the owner's own children.
inline constexpr std::size_t token_bytes = 16;
inline constexpr std::size_t marker_capacity = 64;

// `flags` add to MSG_NOSIGNAL: the owner sends what can wait with MSG_DONTWAIT, so a keeper that reads
// nothing never holds it.
void send_message(int control, const Message& message, int fd = -1, int flags = 0);

// One message and the descriptors that came with it (up to `capacity`, the others closed); as recvmsg.
ssize_t receive(int control, Message* message, int* fds, int capacity, int* fd_count, int flags);

}  // namespace quellix::platform::containment
