#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/result.h"

// TCP on 127.0.0.1: a listener that holds a port, and a client stream whose every blocking step is bounded.
// Errors are the system's display text (`io_error_text`), or the operation's own description.
namespace quellix::platform {

class LoopbackStream {
public:
    // Connects to 127.0.0.1:`port`, giving up after `timeout`.
    static Result<LoopbackStream> connect(std::uint16_t port, std::chrono::milliseconds timeout);

    LoopbackStream(LoopbackStream&&) noexcept = default;
    LoopbackStream& operator=(LoopbackStream&&) noexcept = default;

    // Limits of each later read and each later write; an expired one fails that call.
    Result<void> set_read_timeout(std::chrono::milliseconds timeout);
    Result<void> set_write_timeout(std::chrono::milliseconds timeout);

    // Everything, continuing after partial and interrupted writes; a write that takes nothing fails. A peer
    // that has gone is an error, never a signal.
    Result<void> write_all(std::string_view bytes);
    // Some bytes, 0 at the end of the stream. Interrupted reads are resumed.
    Result<std::size_t> read_some(std::span<char> buffer);

    // The socket inode of the other end of this connection, once the process that listens has accepted it;
    // waits for that up to `wait`. Linux: the connection's entry in /proc/net/tcp (or tcp6).
    Result<std::uint64_t> peer_socket_inode(std::chrono::milliseconds wait) const;

    int native_handle() const { return fd_.get(); }
    void close() { fd_.reset(); }

private:
    friend class LoopbackListener;
    explicit LoopbackStream(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

class LoopbackListener {
public:
    // Binds 127.0.0.1:`port` (0: a port the system chooses) and listens. The address may be bound again at
    // once after an earlier holder closed it (SO_REUSEADDR), as on the platform where a killed agent leaves
    // connections in TIME_WAIT; two live listeners on one port are still refused.
    static Result<LoopbackListener> bind(std::uint16_t port);

    // Binds 127.0.0.1:`port` (0: a port the system chooses) without listening, and keeps anyone else from
    // binding it, on that address or on every address: a connection to it is refused at once instead of
    // waiting in a queue that nobody takes from. Like `bind`, it takes an address that an earlier holder has
    // just closed.
    static Result<LoopbackListener> reserve(std::uint16_t port);

    LoopbackListener(LoopbackListener&&) noexcept = default;
    LoopbackListener& operator=(LoopbackListener&&) noexcept = default;

    std::uint16_t port() const { return port_; }
    // The next connection, or an error when none came within `timeout`.
    Result<LoopbackStream> accept(std::chrono::milliseconds timeout);
    void close() { fd_.reset(); }
    bool is_open() const { return fd_.valid(); }

private:
    LoopbackListener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// The socket that listens on 127.0.0.1:`port` (or on every address), as the kernel would hand a new connection
// to it: its inode and its owner. None when nothing listens there. Linux: one sock_diag lookup, else the
// tables in /proc.
struct ListeningSocket {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    bool operator==(const ListeningSocket&) const = default;
};
Result<std::optional<ListeningSocket>> loopback_listener(std::uint16_t port);

// The owners (user ids) of the TCP sockets bound to `port` on 127.0.0.1 or on every address, IPv4 or IPv6:
// whoever keeps that port from us. Sockets that no process holds any more (TIME_WAIT) are left out. Linux:
// /proc/net/tcp and tcp6, which list every account's sockets.
Result<std::vector<std::uint32_t>> port_holder_uids(std::uint16_t port);

// The inodes of the sockets that `pid` holds open. Linux: the "socket:[N]" links of /proc/<pid>/fd, readable
// for processes of the same user.
Result<std::vector<std::uint64_t>> socket_inodes_of_process(ProcessId pid);

}  // namespace quellix::platform
