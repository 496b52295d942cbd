#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.h"
#include "support/result.h"

// The messages between the main mode and the overlay host, and their JSON text: one compact object
// per message, tagged by its `type` member.
namespace quellix::overlay::protocol {

// The only protocol version; both sides send it and require it of the other.
inline constexpr std::uint16_t kOverlayProtocolVersion = 1;

enum class OverlaySurface : std::uint8_t { content, controls };

enum class DeactivateReason : std::uint8_t { user_disabled, match_ended, main_window_closing, readiness_failed };

std::string_view name_of(OverlaySurface surface);
std::string_view name_of(DeactivateReason reason);

// A message from the main mode to the overlay host. The order of the alternatives is the order of the
// tags in refusal texts.
struct ParentCommand {
    struct Initialize {
        std::uint16_t protocol_version = kOverlayProtocolVersion;
        std::string agent_endpoint;
        std::string local_api_token;
        bool operator==(const Initialize&) const = default;
    };
    struct Activate {
        std::uint64_t generation = 0;
        bool operator==(const Activate&) const = default;
    };
    struct Deactivate {
        std::uint64_t generation = 0;
        DeactivateReason reason = DeactivateReason::match_ended;
        bool operator==(const Deactivate&) const = default;
    };
    struct SetVoicePlaybackBlocked {
        bool blocked = false;
        bool operator==(const SetVoicePlaybackBlocked&) const = default;
    };
    struct Ping {
        std::uint64_t sequence = 0;
        bool operator==(const Ping&) const = default;
    };
    struct Shutdown {
        bool operator==(const Shutdown&) const = default;
    };

    using Message = std::variant<Initialize, Activate, Deactivate, SetVoicePlaybackBlocked, Ping, Shutdown>;

    template <class T>
    requires std::constructible_from<Message, T&&> ParentCommand(T&& message) : message(std::forward<T>(message)) {}

    Message message;
    bool operator==(const ParentCommand&) const = default;
};

// A message from the overlay host to the main mode.
struct HostEvent {
    struct Booted {
        std::uint16_t protocol_version = kOverlayProtocolVersion;
        std::uint32_t pid = 0;
        bool operator==(const Booted&) const = default;
    };
    struct SurfaceLoaded {
        OverlaySurface surface = OverlaySurface::content;
        bool operator==(const SurfaceLoaded&) const = default;
    };
    struct SurfaceReady {
        OverlaySurface surface = OverlaySurface::content;
        bool operator==(const SurfaceReady&) const = default;
    };
    struct SurfaceHealthChanged {
        bool healthy = false;
        bool operator==(const SurfaceHealthChanged&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct ActivationChanged {
        bool allowed = false;
        bool operator==(const ActivationChanged&) const = default;
    };
    struct DotaWindowChanged {
        bool available = false;
        bool operator==(const DotaWindowChanged&) const = default;
    };
    struct VisibilityChanged {
        std::uint64_t generation = 0;
        bool visible = false;
        bool operator==(const VisibilityChanged&) const = default;
    };
    struct MatchStateChanged {
        bool active = false;
        bool operator==(const MatchStateChanged&) const = default;
    };
    struct Pong {
        std::uint64_t sequence = 0;
        bool operator==(const Pong&) const = default;
    };
    struct Error {
        std::string code;
        bool recoverable = false;
        bool operator==(const Error&) const = default;
    };

    using Message = std::variant<Booted, SurfaceLoaded, SurfaceReady, SurfaceHealthChanged, Ready, ActivationChanged,
                                 DotaWindowChanged, VisibilityChanged, MatchStateChanged, Pong, Error>;

    template <class T>
    requires std::constructible_from<Message, T&&> HostEvent(T&& message) : message(std::forward<T>(message)) {}

    Message message;
    bool operator==(const HostEvent&) const = default;
};

// The message's tag, the value of its `type` member.
std::string_view tag_of(const ParentCommand& command);
std::string_view tag_of(const HostEvent& event);

// Compact JSON, `type` first, fields in declaration order. Never fails: a string that is not valid
// UTF-8 is written with U+FFFD in place of each bad sequence, so the peer can always read the line.
std::string encode_parent_command(const ParentCommand& command);
std::string encode_host_event(const HostEvent& event);
void encode_parent_command(const ParentCommand& command, std::string& out);
void encode_host_event(const HostEvent& event, std::string& out);

// One line's bytes (without its line feed) to a message, or the refusal text the peer is told.
Result<ParentCommand> decode_parent_command(std::string_view line);
Result<HostEvent> decode_host_event(std::string_view line);

// An `OverlaySurface` given as a command argument, decoded by the same rules as inside a message.
Result<OverlaySurface> decode_overlay_surface(const Json& value);

}  // namespace quellix::overlay::protocol
