#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/loopback.h"
#include "support/result.h"

// The readiness and health probe: `GET /status` on the agent's loopback port, one request per connection,
// judged by the status line alone. Failures are short codes that the callers count or drop.
namespace quellix::agent {

inline constexpr std::chrono::milliseconds kProbeStepTimeout{750};
inline constexpr std::size_t kProbeHeadLimit = 8191;
inline constexpr std::size_t kProbeReadChunk = 512;

// The answer's status code, or a failure code.
using ProbeResult = std::variant<std::uint16_t, std::string>;

// Who accepted a connection, as far as the token is concerned.
enum class ListenerVerdict {
    trusted,
    // The listener belongs to a process that is not the agent or one of its descendants.
    not_agent,
    // Which process holds the listener cannot be told (a process that cannot be inspected, another PID
    // namespace, an accept that never came).
    uninspectable,
};
// Decides, once connected and before the token is sent, whether the listener that accepted the connection
// may see it. A refusal ends the probe with the matching code below.
using ListenerCheck = std::function<ListenerVerdict(const platform::LoopbackStream&)>;
inline constexpr std::string_view kListenerNotAgentCode = "agent_status_listener_not_agent";
inline constexpr std::string_view kListenerUninspectableCode = "agent_status_listener_uninspectable";

std::string status_request_text(std::uint16_t port, std::optional<std::string_view> token);
bool has_header_terminator(std::string_view bytes);
std::optional<std::uint16_t> parse_http_status_line(std::string_view bytes);

// Anonymous without `token`; with it, `check` (when given) runs before anything is written.
ProbeResult request_agent_status(std::string_view endpoint, std::optional<std::string_view> token,
                                 const ListenerCheck& check = {});

// Ready and healthy: 401 to the anonymous request, then 200 to the bearer request.
Result<void> check_agent_health(std::string_view endpoint, std::string_view token, const ListenerCheck& check = {});

}  // namespace quellix::agent
