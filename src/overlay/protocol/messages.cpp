/*
 * Turns ParentCommand and HostEvent values into single JSON objects tagged by type, and turns such
 * lines back into values. The constexpr tables hold each message's tag and the names and types of
 * its fields; decoding passes a table to detail::decode_tagged and gets back a row index and one
 * slot per field. Encoding takes only the tag from the tables and writes the field names itself
 * through ObjectWriter. A message's layout therefore stands in three places, table, encoder branch
 * and decoder case, which have to change together. No state is kept between calls.
 */
#include "overlay/protocol/messages.h"

#include <array>
#include <charconv>

#include "overlay/protocol/json_reader.h"

namespace quellix::overlay::protocol {
namespace {

using detail::FieldDef;
using detail::FieldType;
using detail::VariantDef;

using detail::kReasonNames;
using detail::kSurfaceNames;
// The order fixes the slots the decoder reads: f[0] is protocol_version, f[1] agent_endpoint, f[2]
// local_api_token. Moving a row here without changing decode_parent_command would swap the values.
constexpr FieldDef kInitializeFields[] = {{"protocol_version", FieldType::u16},
                                          {"agent_endpoint", FieldType::string},
                                          {"local_api_token", FieldType::string}};
constexpr FieldDef kGenerationField[] = {{"generation", FieldType::u64}};
constexpr FieldDef kDeactivateFields[] = {{"generation", FieldType::u64}, {"reason", FieldType::deactivate_reason}};
constexpr FieldDef kBlockedField[] = {{"blocked", FieldType::boolean}};
// Shared by ping and pong, so a change here alters both directions.
constexpr FieldDef kSequenceField[] = {{"sequence", FieldType::u64}};

// In the order of ParentCommand::Message.
constexpr VariantDef kParentVariants[] = {
    {"initialize", "Initialize", kInitializeFields},
    {"activate", "Activate", kGenerationField},
    {"deactivate", "Deactivate", kDeactivateFields},
    {"set_voice_playback_blocked", "SetVoicePlaybackBlocked", kBlockedField},
    {"ping", "Ping", kSequenceField},
    {"shutdown", "Shutdown", {}},
};
constexpr detail::MessageDef kParentCommand = {"ParentCommand", kParentVariants};

constexpr FieldDef kBootedFields[] = {{"protocol_version", FieldType::u16}, {"pid", FieldType::u32}};
constexpr FieldDef kSurfaceField[] = {{"surface", FieldType::overlay_surface}};
constexpr FieldDef kHealthyField[] = {{"healthy", FieldType::boolean}};
constexpr FieldDef kAllowedField[] = {{"allowed", FieldType::boolean}};
constexpr FieldDef kAvailableField[] = {{"available", FieldType::boolean}};
constexpr FieldDef kVisibilityFields[] = {{"generation", FieldType::u64}, {"visible", FieldType::boolean}};
constexpr FieldDef kActiveField[] = {{"active", FieldType::boolean}};
constexpr FieldDef kErrorFields[] = {{"code", FieldType::string}, {"recoverable", FieldType::boolean}};

// In the order of HostEvent::Message.
constexpr VariantDef kHostVariants[] = {
    {"booted", "Booted", kBootedFields},
    {"surface_loaded", "SurfaceLoaded", kSurfaceField},
    {"surface_ready", "SurfaceReady", kSurfaceField},
    {"surface_health_changed", "SurfaceHealthChanged", kHealthyField},
    {"ready", "Ready", {}},
    {"activation_changed", "ActivationChanged", kAllowedField},
    {"dota_window_changed", "DotaWindowChanged", kAvailableField},
    {"visibility_changed", "VisibilityChanged", kVisibilityFields},
    {"match_state_changed", "MatchStateChanged", kActiveField},
    {"pong", "Pong", kSequenceField},
    {"error", "Error", kErrorFields},
};
constexpr detail::MessageDef kHostEvent = {"HostEvent", kHostVariants};

// Compares only the counts, 6 rows against 6 alternatives. The order has to be kept by hand,
// because variant_tag and the decoder's case numbers both go by position.
static_assert(std::size(kParentVariants) == std::variant_size_v<ParentCommand::Message>);
// The same count check for the host's side, 11 rows against 11 alternatives.
static_assert(std::size(kHostVariants) == std::variant_size_v<HostEvent::Message>);

// Writes one object: the tag member, then each field in order.
class ObjectWriter {
public:
    // Appends to whatever out already holds. Writing the tag first lets key() begin every further
    // member with a comma. A Ping with sequence 7 grows as {"type":"ping" here, then ,"sequence":7
    // and at last the brace from the destructor.
    ObjectWriter(std::string& out, std::string_view tag) : out_(out) {
        out_ += "{\"type\":\"";
        out_ += tag;  // tags are plain ASCII
        out_ += '"';
    }
    // The text is not a complete object until the writer goes out of scope, so out must not be
    // read or handed on before that.
    ~ObjectWriter() { out_ += '}'; }

    // Callers widen 16 and 32 bit values to std::uint64_t themselves: passed as they are, they
    // would be ambiguous between this overload and the bool one.
    ObjectWriter& field(std::string_view name, std::uint64_t value) {
        key(name);
        char buffer[24];
        // The largest value, 18446744073709551615, has 20 digits, so 24 bytes suffice and the
        // error code of to_chars needs no check. No terminator is written; the end pointer gives
        // the length.
        out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
        return *this;
    }
    // A bare string literal as value would also land here, since a pointer converts to bool before
    // it converts to a string view. Pass text as std::string or std::string_view.
    ObjectWriter& field(std::string_view name, bool value) {
        key(name);
        out_ += value ? "true" : "false";
        return *this;
    }
    ObjectWriter& field(std::string_view name, std::string_view value) {
        key(name);
        detail::append_json_string(out_, value);
        return *this;
    }
    ObjectWriter& field(std::string_view name, const std::string& value) {
        return field(name, std::string_view(value));
    }
    // For names from the enum tables only: the value is written between quotes without escaping.
    // Free text has to go through field, which uses append_json_string.
    ObjectWriter& name_field(std::string_view name, std::string_view value) {
        key(name);
        out_ += '"';
        out_ += value;
        out_ += '"';
        return *this;
    }

private:
    void key(std::string_view name) {
        out_ += ",\"";
        out_ += name;
        out_ += "\":";
    }
    std::string& out_;
};

template <class Message>
std::string_view variant_tag(const Message& message, const VariantDef* variants) {
    return variants[message.message.index()].tag;
}

// For a surface field the number slot carries the enumerator's value, 0 for content and 1 for
// controls. The cast checks no range.
OverlaySurface surface_at(std::uint64_t index) { return static_cast<OverlaySurface>(index); }

}  // namespace

// The enumerator's value is the position in the table, so kSurfaceNames must keep the order of the
// enum. The lookup is not bounds checked.
std::string_view name_of(OverlaySurface surface) { return kSurfaceNames[static_cast<std::size_t>(surface)]; }
// Depends in the same way on kReasonNames following DeactivateReason, from user_disabled at 0 to
// readiness_failed at 3.
std::string_view name_of(DeactivateReason reason) { return kReasonNames[static_cast<std::size_t>(reason)]; }

std::string_view tag_of(const ParentCommand& command) { return variant_tag(command, kParentVariants); }
std::string_view tag_of(const HostEvent& event) { return variant_tag(event, kHostVariants); }

// Appends one object to out without clearing it and without adding a line feed. The branch is
// chosen by type, so the order of the branches does not matter, but the order of the fields within
// one is the order on the wire.
void encode_parent_command(const ParentCommand& command, std::string& out) {
    ObjectWriter w(out, tag_of(command));
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ParentCommand::Initialize>) {
                w.field("protocol_version", std::uint64_t{m.protocol_version})
                    .field("agent_endpoint", m.agent_endpoint)
                    .field("local_api_token", m.local_api_token);
            } else if constexpr (std::is_same_v<T, ParentCommand::Activate>) {
                w.field("generation", m.generation);
            } else if constexpr (std::is_same_v<T, ParentCommand::Deactivate>) {
                w.field("generation", m.generation).name_field("reason", name_of(m.reason));
            } else if constexpr (std::is_same_v<T, ParentCommand::SetVoicePlaybackBlocked>) {
                w.field("blocked", m.blocked);
            } else if constexpr (std::is_same_v<T, ParentCommand::Ping>) {
                w.field("sequence", m.sequence);
            } else {
                // Shutdown has no fields beyond the tag. The assertion makes a new alternative
                // without a branch a compile error instead of a message that silently lacks its
                // fields.
                static_assert(std::is_same_v<T, ParentCommand::Shutdown>);
            }
        },
        command.message);
}

void encode_host_event(const HostEvent& event, std::string& out) {
    ObjectWriter w(out, tag_of(event));
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, HostEvent::Booted>) {
                w.field("protocol_version", std::uint64_t{m.protocol_version}).field("pid", std::uint64_t{m.pid});
            } else if constexpr (std::is_same_v<T, HostEvent::SurfaceLoaded> ||
                                 std::is_same_v<T, HostEvent::SurfaceReady>) {
                // Both events carry just the surface; the tag written by the constructor tells
                // them apart.
                w.name_field("surface", name_of(m.surface));
            } else if constexpr (std::is_same_v<T, HostEvent::SurfaceHealthChanged>) {
                w.field("healthy", m.healthy);
            } else if constexpr (std::is_same_v<T, HostEvent::ActivationChanged>) {
                w.field("allowed", m.allowed);
            } else if constexpr (std::is_same_v<T, HostEvent::DotaWindowChanged>) {
                w.field("available", m.available);
            } else if constexpr (std::is_same_v<T, HostEvent::VisibilityChanged>) {
                w.field("generation", m.generation).field("visible", m.visible);
            } else if constexpr (std::is_same_v<T, HostEvent::MatchStateChanged>) {
                w.field("active", m.active);
            } else if constexpr (std::is_same_v<T, HostEvent::Pong>) {
                w.field("sequence", m.sequence);
            } else if constexpr (std::is_same_v<T, HostEvent::Error>) {
                w.field("code", m.code).field("recoverable", m.recoverable);
            } else {
                // Ready is the one event without fields; an alternative with no branch of its own
                // stops the build here.
                static_assert(std::is_same_v<T, HostEvent::Ready>);
            }
        },
        event.message);
}

std::string encode_parent_command(const ParentCommand& command) {
    std::string out;
    // The writer lives in the other overload, so its closing brace is in place before out is
    // returned. With a writer in this function, the result could be moved out before the
    // destructor had added it.
    encode_parent_command(command, out);
    return out;
}

std::string encode_host_event(const HostEvent& event) {
    std::string out;
    encode_host_event(event, out);
    return out;
}

Result<ParentCommand> decode_parent_command(std::string_view line) {
    auto decoded = detail::decode_tagged(line, kParentCommand);
    if (!decoded) return std::move(decoded).take_error();
    auto& f = decoded->fields;
    // The case numbers are row positions in kParentVariants and match the alternatives of
    // ParentCommand::Message.
    switch (decoded->variant) {
        case 0:
            // The narrowing relies on the field being declared u16 in kInitializeFields. The
            // strings are moved because decoded ends with this call.
            return ParentCommand(ParentCommand::Initialize{static_cast<std::uint16_t>(f[0].number),
                                                           std::move(f[1].text), std::move(f[2].text)});
        case 1: return ParentCommand(ParentCommand::Activate{f[0].number});
        case 2:
            return ParentCommand(ParentCommand::Deactivate{f[0].number, static_cast<DeactivateReason>(f[1].number)});
        // Booleans arrive in the number slot, with zero as false.
        case 3: return ParentCommand(ParentCommand::SetVoicePlaybackBlocked{f[0].number != 0});
        case 4: return ParentCommand(ParentCommand::Ping{f[0].number});
        // Stands for row 5, the last one. A row added to the table needs a case of its own, or it
        // would come out as Shutdown.
        default: return ParentCommand(ParentCommand::Shutdown{});
    }
}

Result<HostEvent> decode_host_event(std::string_view line) {
    auto decoded = detail::decode_tagged(line, kHostEvent);
    if (!decoded) return std::move(decoded).take_error();
    auto& f = decoded->fields;
    switch (decoded->variant) {
        case 0:
            return HostEvent(
                HostEvent::Booted{static_cast<std::uint16_t>(f[0].number), static_cast<std::uint32_t>(f[1].number)});
        case 1: return HostEvent(HostEvent::SurfaceLoaded{surface_at(f[0].number)});
        case 2: return HostEvent(HostEvent::SurfaceReady{surface_at(f[0].number)});
        case 3: return HostEvent(HostEvent::SurfaceHealthChanged{f[0].number != 0});
        case 4: return HostEvent(HostEvent::Ready{});
        case 5: return HostEvent(HostEvent::ActivationChanged{f[0].number != 0});
        case 6: return HostEvent(HostEvent::DotaWindowChanged{f[0].number != 0});
        case 7: return HostEvent(HostEvent::VisibilityChanged{f[0].number, f[1].number != 0});
        case 8: return HostEvent(HostEvent::MatchStateChanged{f[0].number != 0});
        case 9: return HostEvent(HostEvent::Pong{f[0].number});
        // Stands for row 10. Here too a new row without its own case would be taken for an Error.
        default: return HostEvent(HostEvent::Error{std::move(f[0].text), f[1].number != 0});
    }
}

// Accepts the plain name, "content", or a map with the name as its only key, {"content":null} or
// {"content":{}}. The shape is checked first, then the name, then the map's value, so {"other":5}
// is refused for the unknown name and not for the 5.
Result<OverlaySurface> decode_overlay_surface(const Json& value) {
    // Words the value that was met for the refusal text, for example integer `7` for the number 7.
    auto found = [](const Json& v) -> std::string {
        switch (v.type()) {
            case Json::value_t::null: return "null";
            case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
            // Unsigned and signed numbers are separate kinds in the JSON library. Reading each by
            // its own type keeps values above the signed 64 bit maximum intact.
            case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
            case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
            case Json::value_t::number_float: return detail::found_float(v.get<double>());
            case Json::value_t::string: return detail::found_string(v.get_ref<const std::string&>());
            case Json::value_t::array: return "sequence";
            case Json::value_t::object: return "map";
            default: return "value";
        }
    };
    std::string_view name;
    if (value.is_string()) {
        // A view into value's own string, as is the key below, so it holds while value lives.
        name = value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        // An empty map is refused with the same text as one with several keys.
        if (value.size() != 1) return err("invalid value: map, expected map with a single key");
        name = value.begin().key();
    } else {
        return err("invalid type: " + found(value) + ", expected string or map");
    }
    // The position found becomes the enumerator at the end; reaching the table's size means no
    // name matched.
    std::size_t index = 0;
    while (index < kSurfaceNames.size() && kSurfaceNames[index] != name) ++index;
    if (index == kSurfaceNames.size()) {
        return err("unknown variant `" + std::string(name) + "`, expected " + detail::name_list(kSurfaceNames));
    }
    if (value.is_object()) {
        const Json& unit = value.begin().value();
        // Only null and the empty map count as no content. An array does not, even an empty one:
        // {"content":[]} fails with "invalid type: sequence, expected unit".
        if (!unit.is_null() && !(unit.is_object() && unit.empty())) {
            return err("invalid type: " + found(unit) + ", expected unit");
        }
    }
    return static_cast<OverlaySurface>(index);
}

}  // namespace quellix::overlay::protocol
