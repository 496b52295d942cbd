#include "agent/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/io_error.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/digest.h"
#include "support/text.h"
#include "support/utf8.h"

namespace quellix::agent {
namespace {

constexpr std::string_view kDefaultExternalEndpoint = "http://127.0.0.1:3000";
constexpr std::string_view kReadPortFailedPrefix = "failed to read stored gsi-agent port; refusing to replace it: ";
// What the data folder's files hold, with room for white space around it. Anything else in their place (a
// FIFO, a link to a device, a huge file) is refused rather than waited on or read without end.
constexpr platform::SmallFile kPortFile{64};
constexpr std::size_t kTokenFileMaxBytes = 256;

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::optional<fs::path> nonempty_path(const Env& env, std::string_view name) {
    auto value = env_text(env, name);
    if (!value || value->empty()) return std::nullopt;
    return fs::path(*value);
}

// A folder whose entries only their owners may rename or delete (the sticky bit), such as /tmp: above a
// workspace owned by this user it lets nobody else swap the workspace out.
bool sticky_folder_is_safe_above(const platform::PathOwner& owner, std::uint32_t user) {
    return (owner.mode & 01000) != 0 && (owner.uid == user || owner.uid == 0);
}

bool walked_root_is_trusted(const fs::path& root) {
    const std::uint32_t user = platform::effective_user_id();
    auto trusted = [&](const fs::path& path, bool required) {
        auto owner = platform::path_owner(path);
        if (!owner) return !required && !path_exists(path);
        return folder_is_trusted(owner.value(), user);
    };
    // What `bun run start` reads and runs, and the folders that hold it.
    const fs::path agent_dir = root / "apps" / "gsi-agent";
    if (!trusted(root, true) || !trusted(root / "package.json", true) || !trusted(root / "apps", true) ||
        !trusted(agent_dir, true) || !trusted(agent_dir / "package.json", false)) {
        return false;
    }
    // Anyone who may change a folder above could put another workspace in its place.
    for (fs::path above = root.parent_path(); !above.empty(); above = above.parent_path()) {
        auto owner = platform::path_owner(above);
        if (!owner) return false;
        if (!folder_is_trusted(owner.value(), user) && !sticky_folder_is_safe_above(owner.value(), user)) return false;
        if (above == above.parent_path()) break;
    }
    return true;
}

Result<platform::LoopbackListener> bind_stored_port(std::uint16_t port) {
    auto listener = platform::LoopbackListener::reserve(port);
    if (!listener) return err(port_unavailable_text(port, listener.error()));
    return listener;
}

Result<std::optional<std::string>> read_text_file_if_exists(const fs::path& path) {
    auto bytes = platform::read_small_file_if_exists(path, kPortFile);
    if (!bytes) return std::move(bytes).take_error();
    if (bytes.value() && !is_valid_utf8(*bytes.value())) return err(std::string(kInvalidUtf8Text));
    return bytes;
}

// The stored port is taken by another account (its sockets, in the system's socket table, are none of this
// user's): that holder could keep the agent from starting for as long as it likes, so the agent moves to a new
// port, stored for the next runs, and one line says why. None when the holder is this user's own program or
// cannot be told: then the refusal stands.
std::optional<platform::LoopbackListener> move_away_from_other_account(std::uint16_t port, const fs::path& port_path) {
    auto holders = platform::port_holder_uids(port);
    if (!holders || holders->empty()) return std::nullopt;
    const std::uint32_t user = platform::effective_user_id();
    if (std::find(holders->begin(), holders->end(), user) != holders->end()) return std::nullopt;
    auto fresh = platform::LoopbackListener::reserve(0);
    if (!fresh) return std::nullopt;
    if (!platform::replace_file_atomically(port_path, std::to_string(fresh->port()), {0600})) return std::nullopt;
    std::fprintf(stderr,
                 "stored gsi-agent port %u is held by another user's program (uid %u); the agent moves to port %u "
                 "(stored in %s), so Dota 2 must be restarted once to follow it\n",
                 unsigned{port}, unsigned{holders->front()}, unsigned{fresh->port()}, port_path.c_str());
    std::fflush(stderr);
    return std::move(fresh).value();
}

Result<AgentConfiguration> managed_primary(const Env& env, const HostPaths& paths) {
    const fs::path dir = agent_data_dir(env, paths);
    if (auto created = create_private_directories(dir); !created) return std::move(created).take_error();

    const fs::path port_path = dir / std::string(kPortFileName);
    auto stored = read_text_file_if_exists(port_path);
    if (!stored) return err(std::string(kReadPortFailedPrefix) + stored.error());
    std::optional<platform::LoopbackListener> listener;
    if (!stored.value()) {
        auto bound = platform::LoopbackListener::reserve(0);
        if (!bound) return std::move(bound).take_error();
        if (auto written = write_port_file(port_path, bound->port()); !written) return std::move(written).take_error();
        listener.emplace(std::move(bound).value());
    } else {
        auto port = parse_stored_port(*stored.value());
        if (!port) return err(std::string(kInvalidStoredPortText));
        auto bound = bind_stored_port(*port);
        if (bound) {
            listener.emplace(std::move(bound).value());
        } else if (auto moved = move_away_from_other_account(*port, port_path)) {
            listener.emplace(std::move(*moved));
        } else {
            return std::move(bound).take_error();
        }
    }

    const std::string endpoint = canonical_endpoint(listener->port());
    if (auto valid = validate_agent_endpoint(endpoint); !valid) return std::move(valid).take_error();
    std::string local_api_token = generate_hex_token();
    auto gsi = load_or_create_gsi_token(dir);
    if (!gsi) return std::move(gsi).take_error();
    return AgentConfiguration{{endpoint, std::move(local_api_token), std::move(gsi).value()}, std::move(listener)};
}

bool is_http_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Result<AgentConfiguration> external_primary(const Env& env) {
    auto given = env_text(env, "GSI_AGENT_ENDPOINT");
    std::string endpoint =
        given && !trim_unicode_whitespace(*given).empty() ? *given : std::string(kDefaultExternalEndpoint);
    auto port = validate_agent_endpoint(endpoint);
    if (!port) return std::move(port).take_error();
    std::string token(trim_unicode_whitespace(env_text(env, "GSI_AGENT_LOCAL_API_TOKEN").value_or("")));
    if (token.size() < 32) return err(std::string(kShortExternalTokenText));
    if (!std::all_of(token.begin(), token.end(), is_http_token_char)) {
        return err(std::string(kExternalTokenCharactersText));
    }
    std::string gsi(trim_unicode_whitespace(env_text(env, "GSI_AUTH_TOKEN").value_or("")));
    return AgentConfiguration{{canonical_endpoint(port.value()), std::move(token), std::move(gsi)}, std::nullopt};
}

}  // namespace

HostPaths HostPaths::of_this_process() {
    HostPaths paths;
    if (auto exe = platform::process_exe(platform::current_process_id())) paths.executable = fs::path(exe.value());
    std::error_code error;
    auto cwd = fs::current_path(error);
    if (!error) paths.current_dir = cwd;
    paths.account_home = platform::account_home_dir();
    return paths;
}

std::optional<fs::path> HostPaths::resource_dir() const {
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    return executable->parent_path().parent_path() / "lib" / "quellix";
}

std::optional<std::string> env_text(const Env& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool is_agent_managed(const Env& env) {
    auto value = env_text(env, "MORVASH_GSI_AGENT_MANAGED");
    if (!value) return true;
    std::string lowered = *value;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return !(lowered == "0" || lowered == "no" || lowered == "false" || lowered == "docker");
}

fs::path agent_data_dir(const Env& env, const HostPaths& paths) {
    if (auto dir = nonempty_path(env, "GSI_AGENT_DATA_DIR")) return *dir;
    // A relative one would put the secrets wherever the program was started from.
    if (auto local = nonempty_path(env, "LOCALAPPDATA"); local && local->is_absolute())
        return *local / "Quellix" / "gsi-agent";
    // The Linux place for per-user application data, under the user database's home when HOME is unusable.
    if (auto data_home = xdg_base_dir(env, "XDG_DATA_HOME", ".local/share"))
        return *data_home / "Quellix" / "gsi-agent";
    if (paths.account_home) return *paths.account_home / ".local" / "share" / "Quellix" / "gsi-agent";
    fs::path base = find_workspace_root(env, paths).value_or(paths.current_dir.value_or(fs::path(".")));
    return base / ".data" / "gsi-agent";
}

bool folder_is_trusted(const platform::PathOwner& owner, std::uint32_t user) {
    return (owner.uid == user || owner.uid == 0) && (owner.mode & 022) == 0;
}

std::optional<fs::path> find_workspace_root(const Env& env, const HostPaths& paths) {
    // Named by the user: taken as it is.
    if (auto root = nonempty_path(env, "MORVASH_WORKSPACE_ROOT"); root && path_exists(*root / "apps" / "gsi-agent")) {
        return root;
    }
    if (!paths.executable || !paths.executable->has_parent_path()) return std::nullopt;
    for (fs::path dir = paths.executable->parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (path_exists(dir / "package.json") && path_exists(dir / "apps" / "gsi-agent")) {
            // The nearest match or none: a match further up is no safer.
            if (!walked_root_is_trusted(dir)) return std::nullopt;
            return dir;
        }
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

std::string generate_hex_token() {
    std::array<std::uint8_t, 32> bytes{};
    platform::fill_random(bytes);
    return hex_lower(bytes.data(), bytes.size());
}

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> validate_agent_endpoint(std::string_view endpoint) {
    if (endpoint.substr(0, kEndpointPrefix.size()) != kEndpointPrefix) return err(std::string(kInvalidEndpointText));
    auto port = parse_decimal_u16(endpoint.substr(kEndpointPrefix.size()));
    if (!port || *port == 0) return err(std::string(kInvalidEndpointText));
    return *port;
}

Result<std::uint16_t> endpoint_port(std::string_view endpoint) {
    auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return err(std::string(kEndpointWithoutPortText));
    auto port = parse_decimal_u16(endpoint.substr(colon + 1));
    if (!port) return err(std::string(kEndpointWithoutPortText));
    return *port;
}

std::string canonical_endpoint(std::uint16_t port) { return std::string(kEndpointPrefix) + std::to_string(port); }

std::optional<std::uint16_t> parse_stored_port(std::string_view text) {
    auto port = parse_decimal_u16(trim_unicode_whitespace(text));
    if (!port || *port < 1024) return std::nullopt;
    return port;
}

Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
    auto created = platform::create_file_exclusively(path, std::to_string(port), {0600});
    if (!created) return std::move(created).take_error();
    if (!created.value()) return err(platform::io_error_text(EEXIST));
    return ok();
}

std::string port_unavailable_text(std::uint16_t port, std::string_view error) {
    return "stored gsi-agent port " + std::to_string(port) +
           " is unavailable; refusing to change it: " + std::string(error);
}

Result<platform::LoopbackListener> reserve_agent_port(std::string_view endpoint) {
    auto port = endpoint_port(endpoint);
    if (!port) return std::move(port).take_error();
    return bind_stored_port(port.value());
}

Result<std::string> validate_gsi_token(std::string_view text) {
    std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.size() != 64) return err(std::string(kInvalidTokenText));
    std::string token;
    token.reserve(64);
    for (char c : trimmed) {
        if (c >= '0' && c <= '9') {
            token += c;
        } else if (c >= 'a' && c <= 'f') {
            token += c;
        } else if (c >= 'A' && c <= 'F') {
            token += static_cast<char>(c - 'A' + 'a');
        } else {
            return err(std::string(kInvalidTokenText));
        }
    }
    return token;
}

Result<std::string> read_text_file(const fs::path& path) {
    auto bytes = platform::read_small_file(path, kPortFile);
    if (!bytes) return bytes;
    if (!is_valid_utf8(bytes.value())) return err(std::string(kInvalidUtf8Text));
    return bytes;
}

namespace {

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Moves what stands at `path` out of the way, to the first free name of "<path>.not-private", ".1", ".2"...
Result<fs::path> set_aside(const fs::path& path) {
    for (int n = 0; n < 100; ++n) {
        fs::path backup = path;
        backup += n == 0 ? std::string(".not-private") : ".not-private." + std::to_string(n);
        auto moved = platform::rename_no_replace(path, backup);
        if (!moved) return std::move(moved).take_error();
        if (moved.value()) return backup;
    }
    return err(platform::io_error_text(EEXIST));
}

// The token file's text, or none when there is none to use: it is missing, or it was not this user's own file
// and has been set aside (its content unread) so that a fresh token takes its place. An own file that others
// could read is made private and used.
Result<std::optional<std::string>> read_token_file(const fs::path& path) {
    auto found = platform::read_secret_file(path, kTokenFileMaxBytes);
    if (!found) return std::move(found).take_error();
    auto& file = found.value();
    switch (file.kind) {
        case platform::SecretFile::Kind::missing: return std::optional<std::string>();
        case platform::SecretFile::Kind::not_own: {
            auto backup = set_aside(path);
            if (!backup) {
                return err(path.string() + " is not private to this user: " + file.reason +
                           "; it could not be moved aside: " + backup.error());
            }
            say(path.string() + " was not private to this user (" + file.reason + "): moved it to " +
                backup.value().string() + " and made a new GSI token in its place");
            return std::optional<std::string>();
        }
        case platform::SecretFile::Kind::read: break;
    }
    if (file.open_mode && !file.mode_kept_because) {
        say("Made " + path.string() + " private to this user: its mode was " + *file.open_mode + ", now 0600");
    } else if (file.open_mode) {
        say(path.string() + " holds the GSI token but its mode " + *file.open_mode + " cannot be made 0600 (" +
            *file.mode_kept_because +
            "): other users may read it. Keep the agent data folder (GSI_AGENT_DATA_DIR) on a file system with "
            "Unix permissions.");
    }
    if (!is_valid_utf8(file.bytes)) return err(std::string(kInvalidUtf8Text));
    return std::optional<std::string>(std::move(file.bytes));
}

}  // namespace

Result<std::string> load_or_create_gsi_token(const fs::path& data_dir) {
    if (auto created = create_private_directories(data_dir); !created) return std::move(created).take_error();
    const fs::path path = data_dir / std::string(kTokenFileName);
    auto text = read_token_file(path);
    if (text && text.value()) return validate_gsi_token(*text.value());
    std::string token = generate_hex_token();
    // Complete or absent: an interrupted first run leaves no file that every later start would refuse.
    auto created = platform::create_file_exclusively(path, token, {0600});
    if (!created) return std::move(created).take_error();
    if (created.value()) return token;
    // Another process made it first, or it exists but could not be read.
    auto again = read_token_file(path);
    if (!again) return std::move(again).take_error();
    if (!again.value()) return err(path.string() + " changed while it was read; start Quellix again");
    return validate_gsi_token(*again.value());
}

Result<void> create_private_directories(const fs::path& path) {
    if (auto made = platform::create_private_directories(path); !made) return made;
    // The secrets' own folder, also when it was there before us.
    return platform::make_folder_private(path);
}

Result<AgentConfiguration> primary_configuration(const Env& env, const HostPaths& paths) {
    return is_agent_managed(env) ? managed_primary(env, paths) : external_primary(env);
}

Result<AgentConfiguration> fallback_configuration(const Env& env, const HostPaths& paths) {
    std::uint16_t port = 1;
    std::string gsi;
    if (is_agent_managed(env)) {
        const fs::path dir = agent_data_dir(env, paths);
        if (auto stored = read_text_file(dir / std::string(kPortFileName))) {
            port = parse_stored_port(stored.value()).value_or(1);
        }
        auto token = load_or_create_gsi_token(dir);
        if (!token) return std::move(token).take_error();
        gsi = std::move(token).value();
    } else if (auto given = env_text(env, "GSI_AGENT_ENDPOINT")) {
        port = validate_agent_endpoint(*given).value_or(1);
    }
    return AgentConfiguration{{canonical_endpoint(port), generate_hex_token(), std::move(gsi)}, std::nullopt};
}

}  // namespace quellix::agent
