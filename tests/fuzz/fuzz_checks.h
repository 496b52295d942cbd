/*
 * check_decoder drives the rest: it decodes the input and branches on the result. A refusal goes
 * to check_refusal, which cuts off a position if there is one and matches the text against
 * patterns built from a Vocabulary. A message is encoded, rewritten by other_forms, and every form
 * must decode to an equal message. The first mismatch ends in fail, which aborts the process, so a
 * fuzzer stops on that input. The tables are constant once built, so one run does not affect the
 * next.
 */
#pragma once

// What the fuzz targets hold the decoders to: every answer is a message that survives a round trip in
// all the forms a peer may write it, or one of the refusal texts the peer is promised. The vocabulary
// here is written out on its own, not taken from the decoder's tables.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/protocol/messages.h"
#include "support/json.h"

namespace quellix::overlay::protocol::fuzz {

// Does not return, which lets callers use a value right after its check. The precision in each
// %.*s is needed because a string_view need not end in a null byte.
[[noreturn]] inline void fail(std::string_view what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "%.*s\n  input: %.*s\n  detail: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(std::min<std::size_t>(input.size(), 2000)), input.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
inline bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// One name gives just the quoted name, two are joined by "or", and three or more become "one of"
// with commas. An empty list gives an empty text.
inline std::string list_of(const std::vector<std::string>& names) {
    std::string text = names.size() >= 3 ? "one of " : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += names.size() == 2 ? " or " : ", ";
        text += "`" + names[i] + "`";
    }
    return text;
}

struct Variant {
    std::string tag;
    std::string name;
    std::vector<std::string> fields;
};

// Order matters at both levels: list_of keeps it and the result is compared byte for byte, so
// variants and fields must stand in the order in which the decoder names them.
struct Vocabulary {
    std::string type_name;
    std::vector<Variant> variants;
};

inline const Vocabulary& parent_vocabulary() {
    static const Vocabulary v{"ParentCommand",
                              {{"initialize", "Initialize", {"protocol_version", "agent_endpoint", "local_api_token"}},
                               {"activate", "Activate", {"generation"}},
                               {"deactivate", "Deactivate", {"generation", "reason"}},
                               {"set_voice_playback_blocked", "SetVoicePlaybackBlocked", {"blocked"}},
                               {"ping", "Ping", {"sequence"}},
                               {"shutdown", "Shutdown", {}}}};
    return v;
}

inline const Vocabulary& host_vocabulary() {
    static const Vocabulary v{"HostEvent",
                              {{"booted", "Booted", {"protocol_version", "pid"}},
                               {"surface_loaded", "SurfaceLoaded", {"surface"}},
                               {"surface_ready", "SurfaceReady", {"surface"}},
                               {"surface_health_changed", "SurfaceHealthChanged", {"healthy"}},
                               {"ready", "Ready", {}},
                               {"activation_changed", "ActivationChanged", {"allowed"}},
                               {"dota_window_changed", "DotaWindowChanged", {"available"}},
                               {"visibility_changed", "VisibilityChanged", {"generation", "visible"}},
                               {"match_state_changed", "MatchStateChanged", {"active"}},
                               {"pong", "Pong", {"sequence"}},
                               {"error", "Error", {"code", "recoverable"}}}};
    return v;
}

inline bool is_found_kind(std::string_view s, bool containers) {
    if (s == "null" || s == "boolean `true`" || s == "boolean `false`") return true;
    if (containers && (s == "sequence" || s == "map")) return true;
    if (starts_with(s, "integer `") && ends_with(s, "`")) {
        // The prefix is 9 characters and the closing backtick one more, so an integer of -5 makes
        // 12 characters and leaves the 2 of "-5".
        std::string_view n = s.substr(9, s.size() - 10);
        if (!n.empty() && n[0] == '-') n.remove_prefix(1);
        return all_digits(n);
    }
    if (starts_with(s, "floating point `") && ends_with(s, "`")) {
        std::string_view n = s.substr(16, s.size() - 17);
        return !n.empty() && n.find_first_not_of("0123456789.-e") == std::string_view::npos &&
               n.find_first_of(".e") != std::string_view::npos;
    }
    // The opening part is 8 characters, so 9 makes sure that the closing quote is a second one.
    // The quoted content is the peer's own and is not examined.
    return starts_with(s, "string \"") && ends_with(s, "\"") && s.size() >= 9;
}

// "HEAD<found kind>, expected TAIL" for one of the tails.
inline bool is_kind_text(std::string_view text, std::string_view head, std::initializer_list<std::string_view> tails,
                         bool containers) {
    if (!starts_with(text, head)) return false;
    for (std::string_view tail : tails) {
        std::string ending = ", expected " + std::string(tail);
        // Strictly greater, so that head and ending cannot overlap and at least one character is
        // left for the found kind.
        if (ends_with(text, ending) && text.size() > head.size() + ending.size()) {
            return is_found_kind(text.substr(head.size(), text.size() - head.size() - ending.size()), containers);
        }
    }
    return false;
}

inline bool is_unknown_variant(std::string_view text, const std::string& list, const std::vector<std::string>& names) {
    std::string ending = "`, expected " + list;
    if (!starts_with(text, "unknown variant `") || !ends_with(text, ending)) return false;
    std::string_view name = text.substr(17, text.size() - 17 - ending.size());
    for (const auto& n : names) {
        if (name == n) return false;
    }
    return true;
}

inline bool is_positioned_refusal(std::string_view text, const Vocabulary& v) {
    static const std::vector<std::string_view> fixed = {
        "EOF while parsing a value",
        "EOF while parsing a list",
        "EOF while parsing an object",
        "EOF while parsing a string",
        "expected `:`",
        "expected `,` or `]`",
        "expected `,` or `}`",
        "expected ident",
        "expected value",
        "invalid escape",
        "invalid number",
        "number out of range",
        "invalid unicode code point",
        "key must be a string",
        "lone leading surrogate in hex escape",
        "trailing comma",
        "unexpected end of hex escape",
        "recursion limit exceeded",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "trailing characters",
        "missing field `type`",
        "duplicate field `type`",
    };
    for (std::string_view f : fixed) {
        if (text == f) return true;
    }
    std::string internally = "internally tagged enum " + v.type_name;
    // Containers are not accepted here because an object and an array are both valid forms of a
    // message. The tag inside may be of any wrong kind, so the next line takes them.
    if (is_kind_text(text, "invalid type: ", {internally}, false)) return true;
    if (is_kind_text(text, "invalid type: ", {"variant identifier"}, true)) return true;
    std::vector<std::string> tags;
    for (const auto& variant : v.variants) tags.push_back(variant.tag);
    return is_unknown_variant(text, list_of(tags), tags);
}

inline bool is_building_refusal(std::string_view text, const Vocabulary& v) {
    for (const auto& variant : v.variants) {
        if (!variant.fields.empty() && starts_with(text, "unknown field `") &&
            ends_with(text, "`, expected " + list_of(variant.fields))) {
            return true;
        }
        for (const auto& field : variant.fields) {
            if (text == "duplicate field `" + field + "`" || text == "missing field `" + field + "`") return true;
        }
        std::size_t n = variant.fields.size();
        std::string few = ", expected struct variant " + v.type_name + "::" + variant.name + " with " +
                          std::to_string(n) + (n == 1 ? " element" : " elements");
        std::string many = ", expected " + std::to_string(n) + (n == 1 ? " element" : " elements") + " in sequence";
        // An invalid length may end in either of two wordings, for activate "with 1 element" or "1
        // element in sequence". The reported length must be digits but is not compared with n.
        for (const std::string& ending : {few, many}) {
            if (starts_with(text, "invalid length ") && ends_with(text, ending) &&
                all_digits(text.substr(15, text.size() - 15 - ending.size()))) {
                return true;
            }
        }
    }
    // is_kind_text alone would also take a null or a string here; the second test narrows it to
    // integers, such as 70000 where u16 is expected.
    if (is_kind_text(text, "invalid value: ", {"u16", "u32", "u64"}, false) &&
        starts_with(text, "invalid value: integer `")) {
        return true;
    }
    if (is_kind_text(text, "invalid type: ", {"u16", "u32", "u64", "a boolean", "a string", "string or map", "unit"},
                     true)) {
        return true;
    }
    if (text == "invalid value: map, expected map with a single key") return true;
    const std::vector<std::string> surfaces = {"content", "controls"};
    const std::vector<std::string> reasons = {"user_disabled", "match_ended", "main_window_closing",
                                              "readiness_failed"};
    return is_unknown_variant(text, list_of(surfaces), surfaces) || is_unknown_variant(text, list_of(reasons), reasons);
}

inline void check_refusal(std::string_view input, std::string_view text, const Vocabulary& v) {
    const std::string_view marker = " at line 1 column ";
    // The last occurrence is taken because a refusal may quote text of the peer that holds the
    // marker itself.
    std::size_t at = text.rfind(marker);
    if (at != std::string_view::npos && all_digits(text.substr(at + marker.size()))) {
        std::string_view column = text.substr(at + marker.size());
        // The length is tested first: a number of at most 7 digits fits in an unsigned long, so
        // stoul cannot throw. A column may equal the input size but not pass it.
        if (column.size() > 7 || std::stoul(std::string(column)) > input.size())
            fail("column out of range", input, text);
        if (is_positioned_refusal(text.substr(0, at), v)) return;
    }
    // The whole text is passed, since these refusals carry no position; a positioned text that
    // matched nothing above fails here too.
    if (is_building_refusal(text, v)) return;
    fail("refusal text outside the promised set", input, text);
}

// The message in the other forms a peer may write: members in another order, and the array form.
inline std::vector<std::string> other_forms(std::string_view input, const std::string& encoded) {
    auto object = Json::parse(encoded, nullptr, false);
    if (object.is_discarded() || !object.is_object()) fail("encoded text is not a JSON object", input, encoded);
    // Equality also shows that Json walks the members in the encoded order, which the positional
    // array form below depends on; check_decoder has already seen the tag first.
    if (object.dump(-1, ' ', false) != encoded) fail("encoded text is not compact canonical JSON", input, encoded);
    Json reversed = Json::object();
    std::vector<std::pair<std::string, Json>> members;
    for (auto& [key, value] : object.items()) members.emplace_back(key, value);
    for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
    Json array = Json::array();
    for (auto& [key, value] : members) array.push_back(value);
    // A ping with sequence 7 becomes {"sequence":7,"type":"ping"}, then ["ping",7], then the
    // encoded text with JSON whitespace around it.
    return {reversed.dump(), array.dump(), " \t" + encoded + "\r\n "};
}

template <class Message>
void check_decoder(std::string_view input, Result<Message> (*decode)(std::string_view),
                   std::string (*encode)(const Message&), const Vocabulary& v) {
    auto decoded = decode(input);
    if (!decoded) {
        check_refusal(input, decoded.error(), v);
        return;
    }
    const Message& message = decoded.value();
    std::string encoded = encode(message);
    if (!starts_with(encoded, "{\"type\":\"" + std::string(tag_of(message)) + "\"")) {
        fail("encoded text does not start with its tag", input, encoded);
    }
    // Frames are split at line feeds, so one inside the encoded text would cut the message in two.
    if (encoded.find('\n') != std::string::npos) fail("encoded text holds a line feed", input, encoded);
    // The plain encoding goes first, so a break in the basic round trip is reported before one in
    // the other forms. The vector returned by the lambda lives for the whole loop.
    for (const std::string& form : [&] {
             auto forms = other_forms(input, encoded);
             forms.insert(forms.begin(), encoded);
             return forms;
         }()) {
        auto again = decode(form);
        // Here the refused form itself is printed as the input; the next check prints the original
        // input and puts the form in the detail.
        if (!again) fail("a form of a decoded message is refused", form, again.error());
        if (!(again.value() == message)) fail("a form of a decoded message decodes differently", input, form);
    }
}

}  // namespace quellix::overlay::protocol::fuzz
