#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/io_error.h"
#include "platform/loopback.h"

namespace quellix::platform {
namespace {

using namespace std::chrono_literals;

Error os_error(int code) { return err(io_error_text(code)); }

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Polls `fd` for `events` until `deadline`; 1 when ready, 0 on timeout, -1 with errno set.
int poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30)));
        if (n >= 0) return n > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

Result<void> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return os_error(errno);
    return ok();
}

// A small procfs file, read with a close-on-exec descriptor; none when it does not exist.
Result<std::optional<std::string>> read_proc_file(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<std::string>();
        return os_error(errno);
    }
    auto text = read_all(fd.get());
    if (!text) return std::move(text).take_error();
    return std::optional<std::string>(std::move(text).value());
}

// One endpoint as /proc/net/tcp prints it: the address word as it lies in memory, the port in host order.
struct ProcEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const ProcEndpoint&) const = default;
};

std::optional<std::uint64_t> parse_hex(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:1F90" (tcp) or "0000000000000000FFFF00000100007F:1F90" (tcp6, an IPv4-mapped address).
std::optional<ProcEndpoint> parse_proc_endpoint(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view address = text.substr(0, colon);
    if (address.size() == 32) {
        if (address.substr(0, 24) != "0000000000000000FFFF0000") return std::nullopt;
        address = address.substr(24);
    }
    if (address.size() != 8) return std::nullopt;
    auto word = parse_hex(address);
    auto port = parse_hex(text.substr(colon + 1));
    if (!word || !port || *port > 0xFFFF) return std::nullopt;
    return ProcEndpoint{static_cast<std::uint32_t>(*word), static_cast<std::uint16_t>(*port)};
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Calls `row` with the fields of each socket line of /proc/net/tcp, then /proc/net/tcp6, until it answers
// false; a table this kernel lacks is passed over.
template <class Row>
Result<void> walk_tcp_tables(Row&& row) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_proc_file(path);
        if (!text) return std::move(text).take_error();
        if (!text.value()) continue;
        std::string_view table = *text.value();
        bool heading = true;
        while (!table.empty()) {
            std::size_t end = table.find('\n');
            std::string_view line = table.substr(0, end);
            table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
            if (std::exchange(heading, false)) continue;
            auto fields = fields_of(line);
            if (fields.size() < 10) continue;
            if (!row(fields)) return ok();
        }
    }
    return ok();
}

template <class Number>
bool parse_decimal(std::string_view text, Number& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc();
}

// The inode of the socket whose local end is `local` and remote end `remote`, from the tables in /proc: 0
// while no process holds it (a connection not accepted yet), none when there is no such entry.
Result<std::optional<std::uint64_t>> table_socket(const ProcEndpoint& local, const ProcEndpoint& remote) {
    std::optional<std::uint64_t> inode;
    auto walked = walk_tcp_tables([&](const std::vector<std::string_view>& fields) {
        auto l = parse_proc_endpoint(fields[1]);
        auto r = parse_proc_endpoint(fields[2]);
        std::uint64_t found = 0;
        if (!l || !r || !(*l == local) || !(*r == remote) || !parse_decimal(fields[9], found)) return true;
        inode = found;
        // An entry nobody holds may stand beside the one its holder has.
        return found == 0;
    });
    if (!walked) return std::move(walked).take_error();
    return inode;
}

// An exact lookup of the TCP socket `id` over IPv4 in the kernel's socket table: the socket it names, or none
// when the kernel knows no such socket.
Result<std::optional<inet_diag_msg>> diag_lookup(const inet_diag_sockid& id) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return os_error(errno);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id = id;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return os_error(errno);
    // The kernel answers before the send returns; the limit only guards against a kernel that does not.
    if (auto limited = set_timeout(fd.get(), SO_RCVTIMEO, 750ms); !limited) return std::move(limited).take_error();
    alignas(nlmsghdr) char buffer[8192];
    ssize_t received;
    do {
        received = ::recv(fd.get(), buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return os_error(errno);
    int left = static_cast<int>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (failure->error == -ENOENT) return std::optional<inet_diag_msg>();
            return os_error(-failure->error);
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        return std::optional<inet_diag_msg>(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
    }
    return err("the kernel's socket table gave no answer");
}

// The socket whose local end is `local` and remote end `remote`, looked up by the kernel itself: its inode
// (0 while no process holds it) or none when there is no such connection. An error when the kernel cannot
// be asked this way; the tables in /proc answer then. Reading those costs a walk of every TCP socket on the
// machine, this one lookup does not.
Result<std::optional<std::uint64_t>> diag_socket(const sockaddr_in& local, const sockaddr_in& remote) {
    inet_diag_sockid id{};
    id.idiag_sport = local.sin_port;
    id.idiag_dport = remote.sin_port;
    id.idiag_src[0] = local.sin_addr.s_addr;
    id.idiag_dst[0] = remote.sin_addr.s_addr;
    auto found = diag_lookup(id);
    if (!found) return std::move(found).take_error();
    const std::optional<inet_diag_msg>& answer = found.value();
    // With no such connection the lookup falls back to the port's listener: that is not the other end.
    if (!answer || answer->idiag_state == TCP_LISTEN || answer->id.idiag_sport != local.sin_port ||
        answer->id.idiag_dport != remote.sin_port) {
        return std::optional<std::uint64_t>();
    }
    return std::optional<std::uint64_t>(answer->idiag_inode);
}

// Whether a local address of /proc/net/tcp[6] covers 127.0.0.1: that address itself, IPv4's or IPv6's
// every address, or 127.0.0.1 mapped into IPv6.
bool covers_loopback(std::string_view address) {
    if (address.size() == 32 && address.find_first_not_of('0') == std::string_view::npos) return true;
    if (address.size() == 32) {
        if (address.substr(0, 24) != "0000000000000000FFFF0000") return false;
        address = address.substr(24);
    }
    return address == "0100007F" || address == "00000000";
}

// The listener the kernel finds for a connection to 127.0.0.1:`port`: an exact lookup of a connection from
// 0.0.0.0:0 finds no connection and falls back to the port's listener.
Result<std::optional<ListeningSocket>> diag_listener(std::uint16_t port) {
    inet_diag_sockid id{};
    id.idiag_sport = htons(port);
    id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    auto found = diag_lookup(id);
    if (!found) return std::move(found).take_error();
    const std::optional<inet_diag_msg>& answer = found.value();
    if (!answer || answer->idiag_state != TCP_LISTEN || answer->id.idiag_sport != htons(port)) {
        return std::optional<ListeningSocket>();
    }
    return std::optional<ListeningSocket>(ListeningSocket{answer->idiag_inode, answer->idiag_uid});
}

// The sockets of /proc/net/tcp[6] whose local address covers 127.0.0.1:`port`.
struct TableSocket {
    bool listening = false;  // state "0A"
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // 0 for a socket no process holds any more
};

Result<std::vector<TableSocket>> table_sockets(std::uint16_t port) {
    std::vector<TableSocket> sockets;
    auto walked = walk_tcp_tables([&](const std::vector<std::string_view>& fields) {
        auto colon = fields[1].find(':');
        if (colon == std::string_view::npos || !covers_loopback(fields[1].substr(0, colon))) return true;
        auto local_port = parse_hex(fields[1].substr(colon + 1));
        if (!local_port || *local_port != port) return true;
        TableSocket socket;
        socket.listening = fields[3] == "0A";
        if (parse_decimal(fields[7], socket.uid) && parse_decimal(fields[9], socket.inode)) sockets.push_back(socket);
        return true;
    });
    if (!walked) return std::move(walked).take_error();
    return sockets;
}

// The same answer from the tables in /proc: a socket in the listening state on the port.
Result<std::optional<ListeningSocket>> table_listener(std::uint16_t port) {
    auto sockets = table_sockets(port);
    if (!sockets) return std::move(sockets).take_error();
    for (const TableSocket& socket : sockets.value()) {
        if (socket.listening) return std::optional<ListeningSocket>(ListeningSocket{socket.inode, socket.uid});
    }
    return std::optional<ListeningSocket>();
}

ProcEndpoint proc_endpoint_of(const sockaddr_in& address) {
    return ProcEndpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

}  // namespace

Result<LoopbackStream> LoopbackStream::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return os_error(errno);
    auto address = loopback_address(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);
        int ready = poll_until(fd.get(), POLLOUT, deadline);
        if (ready < 0) return os_error(errno);
        if (ready == 0) return os_error(ETIMEDOUT);
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return os_error(errno);
        if (error != 0) return os_error(error);
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    return LoopbackStream(std::move(fd));
}

Result<void> LoopbackStream::set_read_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

Result<void> LoopbackStream::set_write_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

Result<void> LoopbackStream::write_all(std::string_view bytes) { return send_all(fd_.get(), bytes); }

Result<std::size_t> LoopbackStream::read_some(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_error(errno);
    }
}

Result<std::uint64_t> LoopbackStream::peer_socket_inode(std::chrono::milliseconds wait) const {
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t size = sizeof ours;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ours), &size) != 0) return os_error(errno);
    size = sizeof theirs;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return os_error(errno);
    auto deadline = std::chrono::steady_clock::now() + wait;
    // A busy peer may take a while to accept: look again soon, then less and less often, so a slow accept
    // costs a few looks instead of one every 2 ms.
    auto pause = 1ms;
    for (;;) {
        // The other end has the endpoints the other way round.
        auto looked_up = diag_socket(theirs, ours);
        if (!looked_up) looked_up = table_socket(proc_endpoint_of(theirs), proc_endpoint_of(ours));
        if (!looked_up) return std::move(looked_up).take_error();
        const std::optional<std::uint64_t> inode = looked_up.value();
        if (inode && *inode != 0) return *inode;
        if (!inode) return err("the connection has no listening end on this host");
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return err("the connection was not accepted in time");
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, 32ms);
    }
}

namespace {

// A TCP socket bound to 127.0.0.1:`port` with the reuse mark, so the connections of a holder that just ended
// do not stand in the way.
Result<UniqueFd> bound_socket(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return os_error(errno);
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_error(errno);
    auto address = loopback_address(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os_error(errno);
    return fd;
}

// The port the kernel gave the socket `fd`.
Result<std::uint16_t> bound_port(int fd) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return os_error(errno);
    return ntohs(bound.sin_port);
}

}  // namespace

Result<LoopbackListener> LoopbackListener::bind(std::uint16_t port) {
    auto fd = bound_socket(port);
    if (!fd) return std::move(fd).take_error();
    if (::listen(fd.value().get(), 128) != 0) return os_error(errno);
    auto bound = bound_port(fd.value().get());
    if (!bound) return std::move(bound).take_error();
    return LoopbackListener(std::move(fd).value(), bound.value());
}

Result<LoopbackListener> LoopbackListener::reserve(std::uint16_t port) {
    auto fd = bound_socket(port);
    if (!fd) return std::move(fd).take_error();
    // Without the reuse mark from now on, so that every later bind of the port conflicts with ours, even one
    // that asks for reuse.
    int zero = 0;
    if (::setsockopt(fd.value().get(), SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero) != 0) return os_error(errno);
    auto bound = bound_port(fd.value().get());
    if (!bound) return std::move(bound).take_error();
    return LoopbackListener(std::move(fd).value(), bound.value());
}

Result<LoopbackStream> LoopbackListener::accept(std::chrono::milliseconds timeout) {
    int ready = poll_until(fd_.get(), POLLIN, std::chrono::steady_clock::now() + timeout);
    if (ready < 0) return os_error(errno);
    if (ready == 0) return os_error(ETIMEDOUT);
    for (;;) {
        int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return LoopbackStream(UniqueFd(fd));
        if (errno != EINTR) return os_error(errno);
    }
}

Result<std::optional<ListeningSocket>> loopback_listener(std::uint16_t port) {
    auto looked_up = diag_listener(port);
    if (!looked_up) looked_up = table_listener(port);
    return looked_up;
}

Result<std::vector<std::uint32_t>> port_holder_uids(std::uint16_t port) {
    auto sockets = table_sockets(port);
    if (!sockets) return std::move(sockets).take_error();
    std::vector<std::uint32_t> uids;
    for (const TableSocket& socket : sockets.value()) {
        if (socket.inode != 0) uids.push_back(socket.uid);
    }
    return uids;
}

Result<std::vector<std::uint64_t>> socket_inodes_of_process(ProcessId pid) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) return os_error(errno);
    DIR* dir = ::fdopendir(dir_fd.get());
    if (dir == nullptr) return os_error(errno);
    dir_fd.release();  // now owned by `dir`
    std::vector<std::uint64_t> inodes;
    constexpr std::string_view prefix = "socket:[";
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        if (n <= 0) continue;  // closed meanwhile
        std::string_view link(target, static_cast<std::size_t>(n));
        if (link.substr(0, prefix.size()) != prefix || link.back() != ']') continue;
        std::uint64_t inode = 0;
        auto digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (ec == std::errc() && p == digits.data() + digits.size()) inodes.push_back(inode);
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) return os_error(error);
    return inodes;
}

}  // namespace quellix::platform
