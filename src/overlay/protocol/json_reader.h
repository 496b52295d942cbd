#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

// The protocol's own JSON reader. The peer sees our refusal texts, so the reader reports every fault
// with a fixed wording, in the order it meets them, and classifies numbers the way the messages need
// (unsigned, negative, floating point). Nothing else in the program reads this format.
namespace quellix::overlay::protocol::detail {

enum class FieldType : std::uint8_t { u16, u32, u64, boolean, string, overlay_surface, deactivate_reason };

struct FieldDef {
    std::string_view name;
    FieldType type;
};

struct VariantDef {
    std::string_view tag;   // value of `type`
    std::string_view name;  // as in length texts: "Ping" in "struct variant ParentCommand::Ping ..."
    std::span<const FieldDef> fields;
};

struct MessageDef {
    std::string_view name;  // "ParentCommand"
    std::span<const VariantDef> variants;
};

inline constexpr std::size_t kMaxFields = 3;

// Value names of the two enumerations, in declaration order.
inline constexpr std::array<std::string_view, 2> kSurfaceNames = {"content", "controls"};
inline constexpr std::array<std::string_view, 4> kReasonNames = {"user_disabled", "match_ended", "main_window_closing",
                                                                 "readiness_failed"};

// A field's decoded value: integers, booleans and enumerations in `number`, strings in `text`.
struct FieldValue {
    std::uint64_t number = 0;
    std::string text;
};

struct Decoded {
    std::size_t variant = 0;
    std::array<FieldValue, kMaxFields> fields;
};

// Reads one message of `def` from `input`, or gives the refusal text.
Result<Decoded> decode_tagged(std::string_view input, const MessageDef& def);

// Names in backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

// The found-kind texts of refusals.
std::string found_float(double value);
std::string found_string(std::string_view text);

// Shortest text that reads back as `value`; exponent form outside [1e-5, 1e16).
std::string shortest_double(double value);

// Appends `text` as a JSON string, replacing each maximal invalid UTF-8 subpart with U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quellix::overlay::protocol::detail
