#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/loopback.h"
#include "platform/path_owner.h"
#include "support/env.h"
#include "support/result.h"

// Whether the agent is managed or external, where its data lives, and the endpoint and tokens it is reached
// with. Secrets never appear in an error text made here.
namespace quellix::agent {

namespace fs = std::filesystem;

inline constexpr std::string_view kEndpointPrefix = "http://127.0.0.1:";
inline constexpr std::string_view kPortFileName = "local-api-port";
inline constexpr std::string_view kTokenFileName = "gsi-auth-token";

inline constexpr std::string_view kInvalidEndpointText =
    "gsi-agent endpoint must be an explicit IPv4 loopback HTTP port";
inline constexpr std::string_view kEndpointWithoutPortText = "validated local agent endpoint must contain a port";
inline constexpr std::string_view kInvalidStoredPortText =
    "stored gsi-agent port has an invalid format; refusing to replace it";
inline constexpr std::string_view kInvalidTokenText = "stored GSI token has an invalid format";
inline constexpr std::string_view kShortExternalTokenText =
    "external gsi-agent requires GSI_AGENT_LOCAL_API_TOKEN with at least 32 characters";
// The pages send the token as a WebSocket subprotocol, which can hold only HTTP token characters.
inline constexpr std::string_view kExternalTokenCharactersText =
    "external gsi-agent requires GSI_AGENT_LOCAL_API_TOKEN of letters, digits and !#$%&'*+-.^_`|~ only";
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// The agent's base address and the two tokens. Fixed for the life of the main process.
struct AgentCredentials {
    std::string endpoint;  // "http://127.0.0.1:<decimal port>", no trailing slash
    std::string local_api_token;
    std::string gsi_auth_token;  // may be empty for an external agent
    bool operator==(const AgentCredentials&) const = default;
};

// Where this process runs from, as the launch and the workspace search see it.
struct HostPaths {
    std::optional<fs::path> executable;    // the running executable
    std::optional<fs::path> current_dir;   // the process's current folder
    std::optional<fs::path> account_home;  // the user database's home, where HOME cannot be used

    static HostPaths of_this_process();
    // `<exe dir>/../lib/quellix`: the packaged application's resource folder.
    std::optional<fs::path> resource_dir() const;
};

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const Env& env, std::string_view name);

bool is_agent_managed(const Env& env);

// The agent data folder; computes only, creates nothing. An empty `GSI_AGENT_DATA_DIR` counts as unset, so the
// secrets never land in whatever folder the process happens to run in.
fs::path agent_data_dir(const Env& env, const HostPaths& paths);

// A folder that no user but the owner of this process (or the system) can change: the only kind from which
// the workspace walk takes code to run.
bool folder_is_trusted(const platform::PathOwner& owner, std::uint32_t user);

// `MORVASH_WORKSPACE_ROOT` when it holds "apps/gsi-agent", else the nearest folder above the executable's that
// holds "package.json" and "apps/gsi-agent" and that, with every folder on the way and the agent's own folder,
// only this user or the system can change.
std::optional<fs::path> find_workspace_root(const Env& env, const HostPaths& paths);

// 32 bytes of the system's random source as 64 lower-case hexadecimal characters.
std::string generate_hex_token();

// An optional "+", then ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);
Result<std::uint16_t> validate_agent_endpoint(std::string_view endpoint);
Result<std::uint16_t> endpoint_port(std::string_view endpoint);
// The one spelling of a loopback endpoint that browsers and Dota read alike.
std::string canonical_endpoint(std::uint16_t port);

std::optional<std::uint16_t> parse_stored_port(std::string_view text);
// Creates the file only when it does not exist, complete or not at all.
Result<void> write_port_file(const fs::path& path, std::uint16_t port);
Result<platform::LoopbackListener> reserve_agent_port(std::string_view endpoint);
std::string port_unavailable_text(std::uint16_t port, std::string_view error);

Result<std::string> validate_gsi_token(std::string_view text);
// Creates `data_dir` when missing, then reads the token, or creates it once (never replacing a file).
Result<std::string> load_or_create_gsi_token(const fs::path& data_dir);

// Creates the folder and its missing parents, each for the owner alone (0700); parents that exist are left
// as they are, the folder itself is made 0700 (one of another user is refused).
Result<void> create_private_directories(const fs::path& path);

// The text of a port file, a few bytes in a regular file; one that is not UTF-8 is a read failure like any
// other.
Result<std::string> read_text_file(const fs::path& path);

// What `build_managed_agent` settles before the agent's state exists.
struct AgentConfiguration {
    AgentCredentials credentials;
    std::optional<platform::LoopbackListener> reserved;  // the persisted port, held until the first launch
};

// The configuration from the environment and the data folder.
Result<AgentConfiguration> primary_configuration(const Env& env, const HostPaths& paths);
// What is used when the primary configuration failed: no port is bound, nothing but the token file is made.
Result<AgentConfiguration> fallback_configuration(const Env& env, const HostPaths& paths);

}  // namespace quellix::agent
