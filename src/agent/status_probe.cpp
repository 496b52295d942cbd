/*
 * Sends one HTTP status request per loopback connection and turns the outcome into a status code
 * or a short failure code. A health check makes two such requests in turn, first without the token
 * and then with it, and stops at the first unexpected outcome. Within a request the order is
 * connect, set timeouts, check the listener, write, read the head, parse its first line; nothing
 * is kept between requests.
 */
#include "agent/status_probe.h"

#include <array>
#include <vector>

#include "agent/config.h"
#include "support/utf8.h"

namespace quellix::agent {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string status_request_text(std::uint16_t port, std::optional<std::string_view> token) {
    std::string text = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (token) text += "Authorization: Bearer " + std::string(*token) + "\r\n";
    text += "Accept: application/json\r\nConnection: close\r\n\r\n";
    return text;
}

bool has_header_terminator(std::string_view bytes) { return bytes.find("\r\n\r\n") != std::string_view::npos; }

std::optional<std::uint16_t> parse_http_status_line(std::string_view bytes) {
    auto end = bytes.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = bytes.substr(0, end);
    if (!is_valid_utf8(line)) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    // Stops after the version and the code, so the reason phrase is ignored: "HTTP/1.1 401
    // Unauthorized" gives HTTP/1.1 and 401. A line with only a version leaves one piece and is
    // refused below.
    while (i < line.size() && pieces.size() < 2) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    if (pieces.size() < 2 || (pieces[0] != "HTTP/1.0" && pieces[0] != "HTTP/1.1")) return std::nullopt;
    std::string_view code = pieces[1];
    if (code.size() != 3) return std::nullopt;
    std::uint16_t value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return std::nullopt;
        value = static_cast<std::uint16_t>(value * 10 + (c - '0'));
    }
    return value;
}

ProbeResult request_agent_status(std::string_view endpoint, std::optional<std::string_view> token,
                                 const ListenerCheck& check) {
    auto port = validate_agent_endpoint(endpoint);
    if (!port) return port.error();
    auto stream = platform::LoopbackStream::connect(port.value(), kProbeStepTimeout);
    if (!stream) return std::string("agent_status_connect_failed");
    if (!stream->set_read_timeout(kProbeStepTimeout) || !stream->set_write_timeout(kProbeStepTimeout)) {
        return std::string("agent_status_timeout_configuration_failed");
    }
    // Needs the live connection and must come before the write, since a refusal has to leave the
    // token unsent. Without a token there is nothing to withhold.
    if (token && check) {
        switch (check(stream.value())) {
            case ListenerVerdict::trusted: break;
            case ListenerVerdict::not_agent: return std::string(kListenerNotAgentCode);
            case ListenerVerdict::uninspectable: return std::string(kListenerUninspectableCode);
        }
    }
    if (!stream->write_all(status_request_text(port.value(), token))) return std::string("agent_status_write_failed");

    std::string response;
    response.reserve(kProbeReadChunk);
    std::array<char, kProbeReadChunk> chunk{};
    while (response.size() <= kProbeHeadLimit) {
        auto n = stream->read_some(chunk);
        if (!n) return std::string("agent_status_read_failed");
        // End of stream is not a failure: a complete status line is enough, even if the blank line
        // after the headers never came.
        if (n.value() == 0) break;
        response.append(chunk.data(), n.value());
        if (response.size() >= 4 && has_header_terminator(response)) break;
    }
    // Full chunks of 512 reach 8192 bytes at the sixteenth read, which ends the loop. A head that
    // ends within the bytes read is still accepted.
    if (response.size() > kProbeHeadLimit && !has_header_terminator(response)) {
        return std::string("agent_status_headers_too_large");
    }
    auto status = parse_http_status_line(response);
    if (!status) return std::string("agent_status_invalid_response");
    return *status;
}

Result<void> check_agent_health(std::string_view endpoint, std::string_view token, const ListenerCheck& check) {
    // An anonymous 200 fails as agent_status_anonymous_http_200, and the token is then never sent.
    auto anonymous = request_agent_status(endpoint, std::nullopt);
    if (auto* failure = std::get_if<std::string>(&anonymous)) return err(*failure);
    if (auto code = std::get<std::uint16_t>(anonymous); code != 401) {
        return err("agent_status_anonymous_http_" + std::to_string(code));
    }
    // This is a new connection, so the check has to judge this one; the first answer says nothing
    // about who accepts it.
    auto bearer = request_agent_status(endpoint, token, check);
    if (auto* failure = std::get_if<std::string>(&bearer)) return err(*failure);
    if (auto code = std::get<std::uint16_t>(bearer); code != 200) {
        return err("agent_status_http_" + std::to_string(code));
    }
    return ok();
}

}  // namespace quellix::agent
