/*
 * Exercises the agent status client against real loopback sockets: request text, status line
 * parsing, response reading, the two-step health check, and the lookups that tell which socket and
 * user stand behind a port. The HTTP tests start a scripted server whose thread accepts
 * connections in order, stores each request head and then plays back the matching reply. The
 * client runs on the test thread, so the stored requests are shared under a mutex. The later tests
 * open listeners directly and compare what the platform lookups report with inodes and user ids
 * obtained from the running process itself.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "../eventually.h"
#include "agent/status_probe.h"
#include "platform/loopback.h"

namespace quellix::agent {
namespace {

using namespace std::chrono_literals;

// One connection's part of the script: what the server sends, in pieces with pauses between, and whether it
// then closes or keeps the connection until the client leaves.
struct Reply {
    std::vector<std::string> pieces;
    // Waited between pieces, not before the first, so a single-piece reply ignores it.
    std::chrono::milliseconds pause{0};
    bool close = true;
};

// Builds the common reply: one piece, no pause, connection closed afterwards. An empty string
// gives one empty piece, so the server closes without sending a byte.
Reply answer(std::string bytes) { return Reply{{std::move(bytes)}}; }

// A loopback server that plays one reply per accepted connection and records the requests.
class ScriptedServer {
public:
    // Port 0 lets the system pick a free port. The listener is bound before the constructor
    // returns, so a client may connect at once, even if the thread has not reached its first
    // accept.
    explicit ScriptedServer(std::vector<Reply> script) : listener_(platform::LoopbackListener::bind(0).value()) {
        // The thread starts in the constructor body, not in the initializer list, because it uses
        // the mutex and the request list, which are constructed after the listener.
        thread_ = std::thread([this, script = std::move(script)] {
            for (const auto& reply : script) {
                // The time limit keeps a missing connection from hanging the test: the thread
                // gives up after 3 seconds and the join in the destructor can finish.
                auto stream = listener_.accept(3s);
                if (!stream) return;
                (void)stream->set_read_timeout(3s);
                std::string request = read_head(stream.value());
                {
                    // The request is stored before any reply byte goes out, so a client that has
                    // seen an answer can rely on its request being in the list. The lock is
                    // released before the pauses and writes, so requests() is not held up by them.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
                    if (i > 0) std::this_thread::sleep_for(reply.pause);
                    (void)stream->write_all(reply.pieces[i]);
                }
                // With close set, the stream simply goes out of scope at the end of this
                // iteration. Otherwise the loop drains input until the client closes, or a read
                // fails or reaches its 3 second limit, so the client can't take end of stream as
                // the end of the reply.
                if (!reply.close) {
                    char buffer[64];
                    while (true) {
                        auto n = stream->read_some(buffer);
                        if (!n || n.value() == 0) break;
                    }
                }
            }
        });
    }
    // Every script is played to its end, so the thread has nothing left to wait for.
    ~ScriptedServer() { thread_.join(); }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    std::uint16_t port() const { return listener_.port(); }
    // Returns a copy made under the lock, because the server thread may still be appending.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Collects bytes until the blank line that ends a request head. The whole text is searched
    // after each read, so a terminator split over two reads is still found. If the peer closes or
    // the read fails first, whatever arrived is returned, which is an empty string for a client
    // that wrote nothing.
    static std::string read_head(platform::LoopbackStream& stream) {
        std::string bytes;
        char buffer[512];
        while (bytes.find("\r\n\r\n") == std::string::npos) {
            auto n = stream.read_some(buffer);
            if (!n || n.value() == 0) break;
            bytes.append(buffer, n.value());
        }
        return bytes;
    }

    platform::LoopbackListener listener_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Flattens both outcomes into one string, so a table can list "401" and an error code in the same
// column.
std::string status_of(const ProbeResult& result) {
    if (auto* code = std::get_if<std::uint16_t>(&result)) return std::to_string(*code);
    return std::get<std::string>(result);
}

// Compares whole texts, so header order and spacing count too. Without a token the Authorization
// line is absent altogether, not sent empty.
TEST(AgentStatusProbe, RequestsAreExactlyTheFixedTexts) {
    EXPECT_EQ(status_request_text(4100, std::nullopt),
              "GET /status HTTP/1.1\r\nHost: 127.0.0.1:4100\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_request_text(4100, "abc"),
              "GET /status HTTP/1.1\r\nHost: 127.0.0.1:4100\r\nAuthorization: Bearer abc\r\nAccept: "
              "application/json\r\nConnection: close\r\n\r\n");
}

TEST(AgentStatusProbe, StatusLineJudgement) {
    struct Case {
        std::string bytes;
        std::optional<std::uint16_t> code;
    };
    // An empty optional means the line is rejected. Accepted are HTTP/1.0 and HTTP/1.1 in
    // capitals, then any mix of spaces and tabs, then exactly three digits: 999 passes, while 20
    // and 2000 do not. The line must end in CRLF, and a 0xff byte in the reason text spoils it.
    const Case cases[] = {
        {"HTTP/1.1 401\r\n\r\n", 401},
        {"HTTP/1.0 200 OK\r\n", 200},
        {"HTTP/1.1 \t 503   Service Unavailable\r\nX: y\r\n\r\n", 503},
        {"HTTP/1.1 999 Whatever\r\n", 999},
        {"HTTP/2 200\r\n\r\n", {}},
        {"http/1.1 200 OK\r\n\r\n", {}},
        {"HTTP/1.1 2000 OK\r\n\r\n", {}},
        {"HTTP/1.1 20 OK\r\n\r\n", {}},
        {"HTTP/1.1 2x0 OK\r\n\r\n", {}},
        {"HTTP/1.1\r\n\r\n", {}},
        {"HTTP/1.1 200 OK", {}},
        {"HTTP/1.1 200 OK\n\n", {}},
        {"HTTP/1.1 200 \xff\r\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_http_status_line(c.bytes), c.code) << c.bytes;
    EXPECT_TRUE(has_header_terminator("HTTP/1.1 200 OK\r\n\r\nbody"));
    // The same four control characters in another order do not count as a terminator.
    EXPECT_FALSE(has_header_terminator("HTTP/1.1 200 OK\r\n\n\r"));
}

TEST(AgentStatusProbe, ResponsesAsTheyArrive) {
    const std::string head = "HTTP/1.1 204 No Content\r\nX-Pad: ";
    // Ends at byte 8250: after byte 8192, but within what the reads take once the first one came short.
    std::string long_head = head + std::string(8250 - head.size() - 4, 'a') + "\r\n\r\n";
    struct Case {
        std::string name;
        Reply reply;
        std::string expected;
    };
    // A complete status line is enough when the server closes early, hence 503 without a blank
    // line. It is not enough when the header grows too long: the last reply opens with a valid 200
    // line but brings 9017 bytes without a terminator, and the size error wins. The split
    // terminator case keeps the connection open, so the client must finish on the blank line
    // itself.
    const Case cases[] = {
        {"plain 401", answer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"), "401"},
        {"closed after a few headers", answer("HTTP/1.1 503 Busy\r\nServer: x\r\n"), "503"},
        {"no line end at all", answer("HTTP/1.1 200 OK"), "agent_status_invalid_response"},
        {"nothing", answer(""), "agent_status_invalid_response"},
        {"terminator split across reads", Reply{{"HTTP/1.1 401 X\r\n\r", "\n"}, 50ms, false}, "401"},
        {"head ends after byte 8192", Reply{{long_head.substr(0, 100), long_head.substr(100)}, 50ms}, "204"},
        {"no terminator in 9000 bytes", answer("HTTP/1.1 200 OK\r\n" + std::string(9000, 'h')),
         "agent_status_headers_too_large"},
    };
    for (const auto& c : cases) {
        ScriptedServer server({c.reply});
        EXPECT_EQ(status_of(request_agent_status(server.endpoint(), std::nullopt)), c.expected) << c.name;
    }
}

// Walks the check through its two requests: the first carries no token and must get 401, and then
// the second carries the token and must get 200. The error code tells which step failed, since a
// wrong status in the first step has "anonymous" in its name.
TEST(AgentStatusProbe, HealthNeedsAnonymous401ThenBearer200) {
    struct Case {
        std::vector<std::string> replies;
        std::string expected;  // empty: healthy
        std::size_t connections;
    };
    const Case cases[] = {
        {{"HTTP/1.1 401 U\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}, "", 2},
        {{"HTTP/1.1 401 U\r\n\r\n", "HTTP/1.1 403 F\r\n\r\n"}, "agent_status_http_403", 2},
        // An agent that lets anyone in is not the agent we configured; it never sees the token.
        {{"HTTP/1.1 200 OK\r\n\r\n"}, "agent_status_anonymous_http_200", 1},
        {{"garbage\r\n\r\n"}, "agent_status_invalid_response", 1},
    };
    const std::string token(64, 'c');
    for (const auto& c : cases) {
        std::vector<Reply> script;
        for (const auto& r : c.replies) script.push_back(answer(r));
        ScriptedServer server(script);
        auto health = check_agent_health(server.endpoint(), token);
        EXPECT_EQ(health.ok() ? "" : health.error(), c.expected);
        // No waiting is needed here: each expected connection got an answer, and the server stores
        // a request before answering it.
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.connections) << c.expected;
        EXPECT_EQ(requests[0], status_request_text(server.port(), std::nullopt));
        if (c.connections == 2) {
            EXPECT_EQ(requests[1], status_request_text(server.port(), token));
        }
    }
}

TEST(AgentStatusProbe, TheTokenGoesOnlyWhereTheListenerCheckAllows) {
    const std::string token(64, 'd');
    const std::pair<ListenerVerdict, std::string> cases[] = {
        {ListenerVerdict::not_agent, "agent_status_listener_not_agent"},
        {ListenerVerdict::uninspectable, "agent_status_listener_uninspectable"},
    };
    for (const auto& [verdict, code] : cases) {
        SCOPED_TRACE(code);
        // The second scripted reply is a 200, which would make the agent healthy if the token were
        // sent. The failure can therefore come only from the verdict.
        ScriptedServer server({answer("HTTP/1.1 401 U\r\n\r\n"), answer("HTTP/1.1 200 OK\r\n\r\n")});
        std::atomic<int> checks{0};
        auto health = check_agent_health(server.endpoint(), token, [&](const platform::LoopbackStream&) {
            ++checks;
            return verdict;
        });
        ASSERT_FALSE(health.ok());
        EXPECT_EQ(health.error(), code);
        EXPECT_EQ(checks.load(), 1) << "the anonymous request needs no check";
        // The refused connection is closed at once; the server may take a moment to see it.
        (void)test_support::eventually([&] { return server.requests().size() >= 2; }, 3s, 1ms);
        // Read after the wait above, because the health check can return before the server thread
        // has accepted the refused connection and seen it close. The second entry is then empty,
        // as read_head met the end of the stream before any byte.
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1], "") << "nothing was written to the refused listener";
    }
}

TEST(AgentStatusProbe, SocketsThatNeverAnswer) {
    auto closed_port = platform::LoopbackListener::bind(0)->port();  // released at once
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(request_agent_status("http://127.0.0.1:" + std::to_string(closed_port), std::nullopt)),
              "agent_status_connect_failed");
    // A refused connection must be reported straight away, not after a timeout has run out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

    // Nobody accepts on this listener, yet the system completes the handshake from its backlog.
    // The client therefore connects, and fails only when it waits for an answer.
    auto silent = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(silent.ok());
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(request_agent_status("http://127.0.0.1:" + std::to_string(silent->port()), std::nullopt)),
              "agent_status_read_failed");
    auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the client really waited for a reply, the upper one that the wait
    // is limited.
    EXPECT_GE(waited, 700ms);
    EXPECT_LT(waited, 1500ms);

    // A host name is turned down even when it usually means loopback; the address must be written
    // out.
    EXPECT_EQ(status_of(request_agent_status("http://localhost:80", std::nullopt)),
              "gsi-agent endpoint must be an explicit IPv4 loopback HTTP port");
}

TEST(AgentStatusProbe, PeerOfAnAcceptedConnectionIsFoundAmongTheListenersSockets) {
    auto listener = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(listener.ok());
    auto client = platform::LoopbackStream::connect(listener->port(), 750ms);
    ASSERT_TRUE(client.ok()) << client.error();
    // Until accept is called, the server's end has no socket inode of its own, so the lookup has
    // nothing to report. The short limit keeps this expected failure quick.
    EXPECT_FALSE(client->peer_socket_inode(30ms).ok()) << "not accepted yet";
    auto server_side = listener->accept(1s);
    ASSERT_TRUE(server_side.ok());
    auto inode = client->peer_socket_inode(750ms);
    ASSERT_TRUE(inode.ok()) << inode.error();
    // Client and server share this process, so the inode found for the peer must be among its own
    // sockets.
    auto ours = platform::socket_inodes_of_process(platform::current_process_id());
    ASSERT_TRUE(ours.ok()) << ours.error();
    EXPECT_NE(std::find(ours->begin(), ours->end(), inode.value()), ours->end());
}

// An agent may listen on every IPv6 address, taking IPv4 connections as mapped ones: its end is found too.
TEST(AgentStatusProbe, PeerOfAConnectionToADualStackListenerIsFound) {
    int listening = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    int no = 0;
    // Switching V6ONLY off lets the IPv6 socket take IPv4 clients too. It must be done before
    // bind.
    ASSERT_EQ(::setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no), 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t size = sizeof any;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    // The bind used port 0, so the port chosen by the system has to be read back. It is in network
    // byte order, hence the ntohs before connecting.
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&any), &size), 0);

    auto client = platform::LoopbackStream::connect(ntohs(any.sin6_port), 750ms);
    ASSERT_TRUE(client.ok()) << client.error();
    int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    auto inode = client->peer_socket_inode(750ms);
    ASSERT_TRUE(inode.ok()) << inode.error();
    struct stat accepted_file {};
    // For a socket descriptor, fstat reports the socket's inode number, which gives an independent
    // value to compare with.
    ASSERT_EQ(::fstat(accepted, &accepted_file), 0);
    EXPECT_EQ(inode.value(), accepted_file.st_ino) << "the accepted end, not the listener";
    ::close(accepted);
    ::close(listening);
}

// Who listens on the agent's port, as the pages' connection asks before every send: the listening socket itself,
// IPv4 or every IPv6 address alike, with its owner; none once it is closed.
TEST(AgentStatusProbe, ThePortsListenerIsFoundWithItsOwner) {
    int dual = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(dual, 0);
    int no = 0;
    ASSERT_EQ(::setsockopt(dual, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no), 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t size = sizeof any;
    ASSERT_EQ(::bind(dual, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(dual, 4), 0);
    ASSERT_EQ(::getsockname(dual, reinterpret_cast<sockaddr*>(&any), &size), 0);
    auto v4 = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(v4.ok());

    struct stat dual_file {};
    ASSERT_EQ(::fstat(dual, &dual_file), 0);
    // Taken after both listeners are open, since a socket created later would be missing from the
    // list.
    auto ours = platform::socket_inodes_of_process(platform::current_process_id());
    ASSERT_TRUE(ours.ok()) << ours.error();
    for (std::uint16_t port : {ntohs(any.sin6_port), v4->port()}) {
        SCOPED_TRACE(port);
        auto found = platform::loopback_listener(port);
        ASSERT_TRUE(found.ok()) << found.error();
        // Two layers are checked: the outer result says whether the lookup worked, the inner
        // optional whether anything listens.
        ASSERT_TRUE(found.value().has_value());
        EXPECT_EQ(found.value()->uid, ::geteuid());
        // The inode can be compared exactly only for the dual-stack socket, whose descriptor the
        // test holds. The IPv4 listener is checked through the process's socket list below.
        if (port == ntohs(any.sin6_port)) {
            EXPECT_EQ(found.value()->inode, dual_file.st_ino);
        }
        EXPECT_NE(std::find(ours->begin(), ours->end(), found.value()->inode), ours->end()) << "a socket of ours";
        auto holders = platform::port_holder_uids(port);
        ASSERT_TRUE(holders.ok()) << holders.error();
        EXPECT_EQ(holders.value(), std::vector<std::uint32_t>{::geteuid()});
    }
    // Saved before the close, because the lookup afterwards still needs the number.
    const std::uint16_t closed = v4->port();
    v4->close();
    auto none = platform::loopback_listener(closed);
    // A port without a listener is a successful lookup with an empty answer, not an error.
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none.value().has_value());
    ::close(dual);
}

// The agent's port while no agent holds it: no one else can bind it, even asking for reuse or on every address,
// and a connection is refused at once instead of waiting for an answer that never comes.
TEST(AgentStatusProbe, AReservedPortIsNobodyElsesAndRefusesConnections) {
    auto reserved = platform::LoopbackListener::reserve(0);
    ASSERT_TRUE(reserved.ok()) << reserved.error();
    const std::uint16_t port = reserved->port();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(platform::LoopbackListener::bind(port).ok()) << "another listener took the port";
    int any = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(any, 0);
    int one = 1;
    // Linux lets two sockets that are not listening share a port when both set SO_REUSEADDR. The
    // bind below therefore fails only as long as the reserving socket does not set that option.
    ASSERT_EQ(::setsockopt(any, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    // The zeroed address means every IPv4 address, which overlaps the reserved loopback one.
    sockaddr_in every{};
    every.sin_family = AF_INET;
    every.sin_port = htons(port);
    EXPECT_NE(::bind(any, reinterpret_cast<sockaddr*>(&every), sizeof every), 0) << "bound on every address";
    ::close(any);
    // The port is bound but nothing listens on it, so the system rejects the connection itself.
    auto refused = platform::LoopbackStream::connect(port, 750ms);
    EXPECT_FALSE(refused.ok());
    auto listening = platform::loopback_listener(port);
    ASSERT_TRUE(listening.ok());
    EXPECT_FALSE(listening.value().has_value()) << "nothing listens on a reserved port";
    // Giving up the reservation must free the port at once, so that the same number can be bound
    // again.
    reserved->close();
    EXPECT_TRUE(platform::LoopbackListener::bind(port).ok()) << "the agent could not take the port";
}

}  // namespace
}  // namespace quellix::agent
