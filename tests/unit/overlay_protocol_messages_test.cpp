/*
 * Tests the JSON form of the parent commands and host events in both directions: which texts
 * decode, the exact wording of each expected refusal, and the text that encoding gives. The
 * refusal tests and most acceptance tests are tables of an input line with either the expected
 * message or the expected error text; run_cases decodes each line and hands refusals to
 * expect_refusal. Further tests cover the nesting limit, how strings and floating-point numbers
 * are spelled, and encoding followed by decoding. Error texts are compared in full apart from the
 * column number, so a reworded message, a reordered list of names or a different choice between
 * two faults fails here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "overlay/protocol/json_reader.h"
#include "overlay/protocol/messages.h"

namespace quellix::overlay::protocol {

// Readable failures.
void PrintTo(const ParentCommand& command, std::ostream* os) { *os << encode_parent_command(command); }
// GoogleTest finds PrintTo by argument-dependent lookup on the printed type, and that lookup
// ignores functions in an unnamed namespace, so both overloads have to stay outside the one below.
// A failed comparison then shows both messages as JSON, which also means that the failure text
// depends on the encoder.
void PrintTo(const HostEvent& event, std::ostream* os) { *os << encode_host_event(event); }

namespace {

using PC = ParentCommand;
using HE = HostEvent;

// The tail of the unknown-variant text for commands, with the tags in the order the decoder lists
// them. Names are joined by number: one stands alone (expected `sequence`), two are joined by "or"
// (`content` or `controls`), and three or more follow "one of". A tag added to the decoder has to
// be added here at the same place.
constexpr std::string_view kParentTags =
    "one of `initialize`, `activate`, `deactivate`, `set_voice_playback_blocked`, `ping`, `shutdown`";
constexpr std::string_view kHostTags =
    "one of `booted`, `surface_loaded`, `surface_ready`, `surface_health_changed`, `ready`, `activation_changed`, "
    "`dota_window_changed`, `visibility_changed`, `match_state_changed`, `pong`, `error`";
// No '@' is appended where this list is used, because a bad reason is reported without a position,
// unlike a bad tag.
constexpr std::string_view kReasons =
    "one of `user_disabled`, `match_ended`, `main_window_closing`, `readiness_failed`";

// An expected refusal ending in '@' stands for the text followed by " at line 1 column N", N being a
// byte position within the line.
void expect_refusal(std::string_view line, const std::string& actual, std::string_view expected) {
    // The trace lasts until the function returns, so a failure in any check below also shows the
    // input line, which the error text alone would not reveal.
    SCOPED_TRACE(testing::Message() << "line: " << line);
    // The test for an empty text comes first because back() on an empty view is undefined. Without
    // the marker the whole text has to match, so such a row also states that the error carries no
    // position.
    if (expected.empty() || expected.back() != '@') {
        EXPECT_EQ(actual, expected);
        return;
    }
    std::string_view prefix = expected.substr(0, expected.size() - 1);
    const std::string_view position = " at line 1 column ";
    // A start of 0 lets substr shorten its result when actual is too short, so the comparison
    // fails cleanly. The later substr calls start at a length that has just been matched; without
    // these assertions a short text would make them throw. A failed ASSERT returns from this
    // helper only, and the caller's loop goes on with its next row.
    ASSERT_EQ(actual.substr(0, prefix.size()), prefix) << actual;
    std::string_view rest = std::string_view(actual).substr(prefix.size());
    ASSERT_EQ(rest.substr(0, position.size()), position) << actual;
    std::string digits(rest.substr(position.size()));
    ASSERT_FALSE(digits.empty()) << actual;
    // stoul throws on an empty string, skips leading white space, takes a sign and stops at the
    // first other character. Both digit checks therefore come before it; otherwise a tail such as
    // "12 x" would pass as 12.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << actual;
    // Only an upper bound is tested, not the exact column. For the 10 bytes of {"type":5} a column
    // up to 10 passes and 11 fails. The row for an empty line spells out column 0 in full instead
    // of using the marker.
    EXPECT_LE(std::stoul(digits), line.size()) << actual;
}

// One row of a table. The alternative held in expected decides the outcome: a Message means the
// line has to decode to that value, a text means it has to be refused with that error.
template <class Message>
struct Case {
    std::string line;
    // The view doesn't own its text. Literals last for the whole run, but a text built at run time
    // has to outlive the call that walks the table, which is why the tests keep such strings in
    // locals or build them inside the call expression itself.
    std::variant<Message, std::string_view> expected;
};

// Works for both directions because the message type and its decoder are passed in; decode has to
// return a result with ok(), value() and error(). The function has to return void, as ASSERT
// macros leave through a plain return.
template <class Message, class Decode>
void run_cases(const std::vector<Case<Message>>& cases, Decode decode) {
    for (const auto& c : cases) {
        auto decoded = decode(c.line);
        if (const auto* message = std::get_if<Message>(&c.expected)) {
            // A failed assertion here or in the other branch ends the whole table, so later rows
            // aren't tried. It also has to stand before value(), which is read only once ok()
            // holds.
            ASSERT_TRUE(decoded.ok()) << c.line << " -> " << decoded.error();
            EXPECT_EQ(decoded.value(), *message) << c.line;
        } else {
            ASSERT_FALSE(decoded.ok()) << c.line << " decoded";
            expect_refusal(c.line, decoded.error(), std::get<std::string_view>(c.expected));
        }
    }
}

// Gives balanced brackets, for example [[[]]] for a depth of 3 and an empty string for 0. The
// parentheses matter: with braces, std::string would take the two arguments as a list of
// characters.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The accepted forms are an object with its members in any order, or an array with the tag first
// and the fields after it in a fixed order. Extra members are let through only for a message
// without fields, such as shutdown, and may even repeat. An enum value may be a plain string or an
// object with that name as its single key and null or {} as its value.
TEST(OverlayProtocolMessages, ParentCommandAcceptsTheLenientForms) {
    run_cases<PC>(
        {
            {R"({"type":"ping","sequence":5})", PC::Ping{5}},
            {R"({"sequence":5,"type":"ping"})", PC::Ping{5}},
            {R"(["ping",5])", PC::Ping{5}},
            {" \t\r\n{ \"type\" : \"ping\" , \"sequence\" : 5 }  \r\n\t", PC::Ping{5}},
            {R"([ "ping" , 5 ])", PC::Ping{5}},
            {R"({"typ\u0065":"p\u0069ng","sequence":1})", PC::Ping{1}},
            {R"({"type":"ping","sequence":18446744073709551615})", PC::Ping{18446744073709551615ull}},
            {R"({"type":"activate","generation":0})", PC::Activate{0}},
            {R"({"type":"shutdown"})", PC::Shutdown{}},
            {R"({"type":"shutdown","extra":[1,2]})", PC::Shutdown{}},
            {R"({"type":"shutdown","a":1,"a":{"b":[null,{}]},"type2":"x"})", PC::Shutdown{}},
            {R"({"type":"shutdown","tiny":1e-400,"big":123456789012345678901234567890})", PC::Shutdown{}},
            {R"(["shutdown"])", PC::Shutdown{}},
            {R"({"type":"shutdown","a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":{"h":[7]}})", PC::Shutdown{}},
            {R"({"type":"set_voice_playback_blocked","blocked":false})", PC::SetVoicePlaybackBlocked{false}},
            {R"(["set_voice_playback_blocked",true])", PC::SetVoicePlaybackBlocked{true}},
            {R"({"type":"deactivate","generation":12,"reason":"match_ended"})",
             PC::Deactivate{12, DeactivateReason::match_ended}},
            {R"({"type":"deactivate","generation":3,"reason":{"match_ended":null}})",
             PC::Deactivate{3, DeactivateReason::match_ended}},
            {R"({"reason":{"readiness_failed":{}},"generation":4,"type":"deactivate"})",
             PC::Deactivate{4, DeactivateReason::readiness_failed}},
            {R"(["deactivate",7,"user_disabled"])", PC::Deactivate{7, DeactivateReason::user_disabled}},
            {R"(["deactivate",8,{"main_window_closing":null}])",
             PC::Deactivate{8, DeactivateReason::main_window_closing}},
            // The version test is the receiver's; strings may be empty.
            {R"({"type":"initialize","protocol_version":2,"agent_endpoint":"","local_api_token":""})",
             PC::Initialize{2, "", ""}},
            {R"({"type":"initialize","protocol_version":65535,"agent_endpoint":"http:\/\/127.0.0.1:1","local_api_token":"t\u00e9\ud83d\ude00\"\\\b\f\n\r\t"})",
             PC::Initialize{65535, "http://127.0.0.1:1", "t\u00e9\U0001F600\"\\\b\f\n\r\t"}},
            {"{\"type\":\"initialize\",\"protocol_version\":1,\"agent_endpoint\":\"\xc3\xa9\xf0\x9f\x98\x80\","
             "\"local_api_token\":\"\x7f\"}",
             PC::Initialize{1, "\u00e9\U0001F600", "\x7f"}},
            // A carriage return left before the end counts as white space.
            {"{\"type\":\"ping\",\"sequence\":5}\r", PC::Ping{5}},
        },
        decode_parent_command);
}

// The marker shows where a fault is found. Faults in the syntax or the tag are met while reading
// the text and carry a position. Faults in a message's fields carry none, because they are judged
// against the variant once the object or array has been read. What follows the message is looked
// at last: {"type":"ping"} x reports the missing `sequence`, and only a complete ping followed by
// x reports trailing characters.
TEST(OverlayProtocolMessages, ParentCommandRefusals) {
    // Built once as locals because several rows share them and the rows keep only views. The
    // strings have to stay alive until run_cases returns.
    std::string unknown_ping = "unknown variant `Ping`, expected " + std::string(kParentTags) + "@";
    std::string unknown_bogus = "unknown variant `bogus`, expected " + std::string(kParentTags) + "@";
    std::string reason_capitals = "unknown variant `Match_Ended`, expected " + std::string(kReasons);
    std::string reason_bogus = "unknown variant `bogus`, expected " + std::string(kReasons);
    // Where a line has several faults, the rows fix which one wins. A tag is judged as soon as it
    // is read, so {"type":"bogus" ]]] reports the tag and not the brackets, and a second `type` is
    // refused before its value is read. Fields are then taken in the order of the text: sequence 5
    // followed by sequence "x" is a duplicate, while "x" followed by 6 is a wrong type. Absent
    // fields come last, named in the order of the variant's fields.
    run_cases<PC>(
        {
            // Not a tagged object or array.
            {"", "EOF while parsing a value at line 1 column 0"},
            {" \t\r\n", "EOF while parsing a value@"},
            {"null", "invalid type: null, expected internally tagged enum ParentCommand@"},
            {"5", "invalid type: integer `5`, expected internally tagged enum ParentCommand@"},
            {"-7", "invalid type: integer `-7`, expected internally tagged enum ParentCommand@"},
            {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum ParentCommand@"},
            {"true", "invalid type: boolean `true`, expected internally tagged enum ParentCommand@"},
            {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ParentCommand@"},
            {"nul", "EOF while parsing a value@"},
            {"]", "expected value@"},
            // The tag.
            {"[]", "missing field `type`@"},
            {"{}", "missing field `type`@"},
            {R"({"sequence":5})", "missing field `type`@"},
            {R"({"Type":"ping","sequence":5})", "missing field `type`@"},
            {R"({"type":5})", "invalid type: integer `5`, expected variant identifier@"},
            {"[5]", "invalid type: integer `5`, expected variant identifier@"},
            {R"({"type":null})", "invalid type: null, expected variant identifier@"},
            {R"({"type":false})", "invalid type: boolean `false`, expected variant identifier@"},
            {R"({"type":-0})", "invalid type: floating point `-0.0`, expected variant identifier@"},
            {R"({"type":["ping"]})", "invalid type: sequence, expected variant identifier@"},
            {R"({"type":{"ping":null}})", "invalid type: map, expected variant identifier@"},
            {R"({"type":)", "EOF while parsing a value@"},
            {R"({"type":})", "expected value@"},
            {R"({"type":"Ping","sequence":1})", unknown_ping},
            {R"(["Ping",1])", unknown_ping},
            {R"({"type":"bogus")", unknown_bogus},
            {R"({"type":"bogus" ]]])", unknown_bogus},
            {R"({"type":"ping","type":)", "duplicate field `type`@"},
            {R"({"sequence":5,"type":"ping","type":"ping"})", "duplicate field `type`@"},
            {R"({"type":"ping","sequence":5,"type":"bogus"})", "duplicate field `type`@"},
            // Object form: members against the variant's fields.
            {R"({"type":"ping"})", "missing field `sequence`"},
            {R"({"type":"ping"} x)", "missing field `sequence`"},
            {R"({"type":"ping","sequence":5,"extra":1})", "unknown field `extra`, expected `sequence`"},
            {R"({"type":"ping","extra":1,"sequence":"x"})", "unknown field `extra`, expected `sequence`"},
            {R"({"type":"ping","sequence":5,"sequence":6})", "duplicate field `sequence`"},
            {R"({"a":1,"b":2,"c":3,"d":4,"generation":9,"type":"activate"})",
             "unknown field `a`, expected `generation`"},
            {R"({"generation":1,"generation":2,"generation":3,"generation":4,"generation":5,"type":"activate"})",
             "duplicate field `generation`"},
            {R"({"type":"ping","sequence":5,"sequence":"x"})", "duplicate field `sequence`"},
            {R"({"type":"ping","sequence":"x","sequence":6})", "invalid type: string \"x\", expected u64"},
            {R"({"type":"initialize","protocol_version":1,"x":1})",
             "unknown field `x`, expected one of `protocol_version`, `agent_endpoint`, `local_api_token`"},
            {R"({"type":"initialize","protocol_version":1})", "missing field `agent_endpoint`"},
            {R"({"type":"initialize","local_api_token":"t"})", "missing field `protocol_version`"},
            {R"({"type":"deactivate","generation":3})", "missing field `reason`"},
            // Integers.
            {R"({"type":"ping","sequence":-1})", "invalid value: integer `-1`, expected u64"},
            {R"({"type":"ping","sequence":-9223372036854775808})",
             "invalid value: integer `-9223372036854775808`, expected u64"},
            {R"({"type":"ping","sequence":-9223372036854775809})",
             "invalid type: floating point `-9.223372036854776e18`, expected u64"},
            {R"({"type":"ping","sequence":18446744073709551616})",
             "invalid type: floating point `1.8446744073709552e19`, expected u64"},
            {R"({"type":"ping","sequence":1.0})", "invalid type: floating point `1.0`, expected u64"},
            {R"({"type":"ping","sequence":-0})", "invalid type: floating point `-0.0`, expected u64"},
            {R"({"type":"ping","sequence":1e2})", "invalid type: floating point `100.0`, expected u64"},
            {R"({"type":"ping","sequence":1E-400})", "invalid type: floating point `0.0`, expected u64"},
            {R"({"type":"ping","sequence":"5"})", "invalid type: string \"5\", expected u64"},
            {R"({"type":"ping","sequence":null})", "invalid type: null, expected u64"},
            {R"({"type":"ping","sequence":true})", "invalid type: boolean `true`, expected u64"},
            {R"({"type":"ping","sequence":[5]})", "invalid type: sequence, expected u64"},
            {R"({"type":"ping","sequence":{}})", "invalid type: map, expected u64"},
            {R"({"type":"initialize","protocol_version":70000,"agent_endpoint":"a","local_api_token":"b"})",
             "invalid value: integer `70000`, expected u16"},
            {R"({"type":"initialize","protocol_version":65536,"agent_endpoint":"a","local_api_token":"b"})",
             "invalid value: integer `65536`, expected u16"},
            {R"({"type":"initialize","protocol_version":-1,"agent_endpoint":"a","local_api_token":"b"})",
             "invalid value: integer `-1`, expected u16"},
            // Booleans and strings.
            {R"({"type":"set_voice_playback_blocked","blocked":1})", "invalid type: integer `1`, expected a boolean"},
            {R"({"type":"set_voice_playback_blocked","blocked":"true"})",
             "invalid type: string \"true\", expected a boolean"},
            {R"({"type":"set_voice_playback_blocked","blocked":null})", "invalid type: null, expected a boolean"},
            {R"({"type":"initialize","protocol_version":1,"agent_endpoint":5,"local_api_token":"b"})",
             "invalid type: integer `5`, expected a string"},
            {R"({"type":"initialize","protocol_version":1,"agent_endpoint":"a","local_api_token":["b"]})",
             "invalid type: sequence, expected a string"},
            // The reason.
            {R"({"type":"deactivate","generation":3,"reason":"Match_Ended"})", reason_capitals},
            {R"({"type":"deactivate","generation":3,"reason":{}})",
             "invalid value: map, expected map with a single key"},
            {R"({"type":"deactivate","generation":3,"reason":{"a":null,"b":null}})",
             "invalid value: map, expected map with a single key"},
            {R"({"type":"deactivate","generation":3,"reason":{"bogus":null}})", reason_bogus},
            {R"({"type":"deactivate","generation":3,"reason":{"bogus":1}})", reason_bogus},
            {R"({"type":"deactivate","generation":3,"reason":{"match_ended":1}})",
             "invalid type: integer `1`, expected unit"},
            {R"({"type":"deactivate","generation":3,"reason":{"match_ended":[]}})",
             "invalid type: sequence, expected unit"},
            {R"({"type":"deactivate","generation":3,"reason":{"match_ended":{"a":1}}})",
             "invalid type: map, expected unit"},
            {R"({"type":"deactivate","generation":3,"reason":{"match_ended":"x"}})",
             "invalid type: string \"x\", expected unit"},
            {R"({"type":"deactivate","generation":3,"reason":5})", "invalid type: integer `5`, expected string or map"},
            {R"({"type":"deactivate","generation":3,"reason":null})", "invalid type: null, expected string or map"},
            {R"({"type":"deactivate","generation":3,"reason":["match_ended"]})",
             "invalid type: sequence, expected string or map"},
            // Array form.
            {R"(["ping"])", "invalid length 0, expected struct variant ParentCommand::Ping with 1 element"},
            {R"(["ping",5,6])", "invalid length 2, expected 1 element in sequence"},
            {R"(["ping","x",6])", "invalid type: string \"x\", expected u64"},
            {R"(["initialize",1])",
             "invalid length 1, expected struct variant ParentCommand::Initialize with 3 elements"},
            {R"(["deactivate",1])",
             "invalid length 1, expected struct variant ParentCommand::Deactivate with 2 elements"},
            {R"(["deactivate",1,"match_ended",0])", "invalid length 3, expected 2 elements in sequence"},
            {R"(["initialize",1,"a","b",null])", "invalid length 4, expected 3 elements in sequence"},
            {R"(["shutdown",1])", "invalid length 1, expected 0 elements in sequence"},
            {R"(["shutdown",1,2])", "invalid length 2, expected 0 elements in sequence"},
            {R"(["initialize",1,"a","b",null,2,3,4])", "invalid length 7, expected 3 elements in sequence"},
            {R"(["ping",1,2,3,4,5,6,7,8,9])", "invalid length 9, expected 1 element in sequence"},
            // What follows the message.
            {R"({"type":"ping","sequence":5} x)", "trailing characters@"},
            {R"({"type":"ping","sequence":5}})", "trailing characters@"},
            {R"(["ping",5]])", "trailing characters@"},
        },
        decode_parent_command);
}

// Fixes the wording for broken JSON. Text that stops too early gives an EOF error naming what was
// being read, while a wrong character gives an error of its own: "nul" at the end of the line is
// an EOF, but "tru}" is "expected ident". In the same way 1e at the end is an EOF and 1e} is an
// invalid number.
TEST(OverlayProtocolMessages, SyntaxFaultsAreReportedWithTheirPosition) {
    // Wrapped in a message that would otherwise be accepted, so that only the syntax is at fault.
    auto in_shutdown = [](std::string_view value) { return "{\"type\":\"shutdown\",\"a\":" + std::string(value); };
    run_cases<PC>(
        {
            {"{", "EOF while parsing an object@"},
            {"[", "EOF while parsing a list@"},
            {R"(["ping",)", "EOF while parsing a value@"},
            {R"(["ping")", "EOF while parsing a list@"},
            {R"(["ping" 5])", "expected `,` or `]`@"},
            {R"(["ping",5,])", "trailing comma@"},
            {R"({"a)", "EOF while parsing a string@"},
            {R"({"a")", "EOF while parsing an object@"},
            {R"({"a" 1})", "expected `:`@"},
            {R"({"a":1 "b":2})", "expected `,` or `}`@"},
            {R"({"a":1,})", "trailing comma@"},
            {R"({"a":1,)", "EOF while parsing a value@"},
            {R"({1:2})", "key must be a string@"},
            {R"({,})", "key must be a string@"},
            {R"({"a":1,,})", "key must be a string@"},
            {in_shutdown("1"), "EOF while parsing an object@"},
            {in_shutdown(""), "EOF while parsing a value@"},
            {in_shutdown("}"), "expected value@"},
            {in_shutdown("+1}"), "expected value@"},
            {in_shutdown(".5}"), "expected value@"},
            {in_shutdown("tru}"), "expected ident@"},
            {in_shutdown("nul"), "EOF while parsing a value@"},
            {in_shutdown("falsy}"), "expected ident@"},
            {in_shutdown("-}"), "invalid number@"},
            {in_shutdown("-"), "EOF while parsing a value@"},
            {in_shutdown("01}"), "invalid number@"},
            {in_shutdown("-01}"), "invalid number@"},
            {in_shutdown("1.}"), "invalid number@"},
            {in_shutdown("1."), "EOF while parsing a value@"},
            {in_shutdown("1.e5}"), "invalid number@"},
            {in_shutdown("1e}"), "invalid number@"},
            {in_shutdown("1e+}"), "invalid number@"},
            {in_shutdown("1e"), "EOF while parsing a value@"},
            {in_shutdown("1e400}"), "number out of range@"},
            {in_shutdown("-1e400}"), "number out of range@"},
            {in_shutdown(std::string(400, '9') + "}"), "number out of range@"},
            {in_shutdown("[1 2]}"), "expected `,` or `]`@"},
            {in_shutdown("[1,]}"), "trailing comma@"},
            {in_shutdown("[,1]}"), "expected value@"},
            {in_shutdown("[1"), "EOF while parsing a list@"},
            {in_shutdown("{\"b\":[}"), "expected value@"},
            {in_shutdown("1]"), "expected `,` or `}`@"},
            // Strings.
            {in_shutdown(R"("\q"})"), "invalid escape@"},
            {in_shutdown(R"("\)"), "EOF while parsing a string@"},
            {in_shutdown("\"a\tb\"}"), "control character (\\u0000-\\u001F) found while parsing a string@"},
            {in_shutdown("\"a\nb\"}"), "control character (\\u0000-\\u001F) found while parsing a string@"},
            {in_shutdown(std::string("\"a\0b\"}", 6)),
             "control character (\\u0000-\\u001F) found while parsing a string@"},
            {in_shutdown("\"abc"), "EOF while parsing a string@"},
            {in_shutdown(R"("\u12)"), "EOF while parsing a string@"},
            {in_shutdown(R"("\u12g4"})"), "invalid escape@"},
            {in_shutdown(R"("\udc00"})"), "lone leading surrogate in hex escape@"},
            {in_shutdown(R"("\ud800\u0041"})"), "lone leading surrogate in hex escape@"},
            {in_shutdown(R"("\ud800\ud800"})"), "lone leading surrogate in hex escape@"},
            {in_shutdown(R"("\ud800"})"), "unexpected end of hex escape@"},
            {in_shutdown(R"("\ud800x"})"), "unexpected end of hex escape@"},
            {in_shutdown(R"("\ud800\n"})"), "unexpected end of hex escape@"},
            {in_shutdown(R"("\ud800)"), "EOF while parsing a string@"},
            {in_shutdown("\"\xff\"}"), "invalid unicode code point@"},
            {in_shutdown("\"\xc0\x80\"}"), "invalid unicode code point@"},          // overlong
            {in_shutdown("\"\xed\xa0\x80\"}"), "invalid unicode code point@"},      // a surrogate
            {in_shutdown("\"\xf4\x90\x80\x80\"}"), "invalid unicode code point@"},  // above U+10FFFF
            {in_shutdown("\"\xe2\x82\"}"), "invalid unicode code point@"},          // cut short
            {"{\"\xff\":1}", "invalid unicode code point@"},
            // A fault inside a string is met before its bad UTF-8, which is checked at its end.
            {in_shutdown("\"\xff\\q\"}"), "invalid escape@"},
            {in_shutdown("\"\xff"), "EOF while parsing a string@"},
            {"\xef\xbb\xbf{\"type\":\"shutdown\"}", "expected value@"},
        },
        decode_parent_command);
}

// The message's own object is the first level, so a member may hold 126 nested arrays and no more.
// A ready event carries the arrays because it ignores extra members, which leaves the depth as the
// only possible ground for refusal.
TEST(OverlayProtocolMessages, NestingIsLimitedTo127Levels) {
    auto ready_with = [](int arrays) { return R"({"type":"ready","x":)" + nested_arrays(arrays) + "}"; };
    auto at_127 = decode_host_event(ready_with(126));
    ASSERT_TRUE(at_127.ok()) << at_127.error();
    EXPECT_EQ(at_127.value(), HostEvent(HE::Ready{}));

    // 127 arrays inside the object make 128 levels, one more than allowed. The brackets are
    // balanced, so nothing else is wrong with the line.
    auto at_128 = decode_host_event(ready_with(127));
    ASSERT_FALSE(at_128.ok());
    expect_refusal(ready_with(127), at_128.error(), "recursion limit exceeded@");

    // Far deeper than any native stack would take, as a fuzzer or a hostile peer would send it.
    std::string deep = R"({"type":"ready","x":)" + std::string(1'000'000, '[');
    // The million brackets are never closed. A reader that went through them all would report the
    // end of the input, so this error text shows that reading stops at the limit.
    auto refused = decode_host_event(deep);
    ASSERT_FALSE(refused.ok());
    expect_refusal(deep, refused.error(), "recursion limit exceeded@");

    // Objects count like arrays; the tag fault comes first when the tag is met first.
    std::string objects = R"({"type":"ready","x":)";
    // With the outer object these make 128 levels. Each object opens with a key because the next
    // level has to be a member's value, and none is closed, so without the limit the error would
    // be an EOF.
    for (int i = 0; i < 127; ++i) objects += R"({"k":)";
    auto objects_refused = decode_host_event(objects);
    ASSERT_FALSE(objects_refused.ok());
    expect_refusal(objects, objects_refused.error(), "recursion limit exceeded@");
}

// Events follow the same rules as commands, with their own tags: `ping` is refused here, as it
// belongs to the parent's side. The number rows sit at the edges of the field types: a pid of
// 4294967295 fits u32 and 4294967296 doesn't, and 1.5 is a wrong type and not a wrong value. A
// surface takes the same two forms as a deactivation reason.
TEST(OverlayProtocolMessages, HostEventAcceptsAndRefuses) {
    std::string unknown_ready = "unknown variant `Ready`, expected " + std::string(kHostTags) + "@";
    // The last row builds its text in place. That temporary lives until the end of this whole
    // statement, and so through the run of the table, although the row holds only a view of it.
    run_cases<HE>(
        {
            {R"({"type":"booted","protocol_version":1,"pid":4321})", HE::Booted{1, 4321}},
            {R"({"type":"booted","protocol_version":2,"pid":4294967295})", HE::Booted{2, 4294967295u}},
            {R"(["booted",1,7])", HE::Booted{1, 7}},
            {R"({"type":"surface_loaded","surface":"content"})", HE::SurfaceLoaded{OverlaySurface::content}},
            {R"({"type":"surface_ready","surface":{"controls":null}})", HE::SurfaceReady{OverlaySurface::controls}},
            {R"({"type":"surface_health_changed","healthy":true})", HE::SurfaceHealthChanged{true}},
            {R"({"type":"ready"})", HE::Ready{}},
            {R"({"type":"ready","x":1,"y":[],"type2":null})", HE::Ready{}},
            {R"({"type":"activation_changed","allowed":false})", HE::ActivationChanged{false}},
            {R"({"type":"dota_window_changed","available":true})", HE::DotaWindowChanged{true}},
            {R"({"type":"visibility_changed","generation":12,"visible":true})", HE::VisibilityChanged{12, true}},
            {R"({"visible":false,"generation":3,"type":"visibility_changed"})", HE::VisibilityChanged{3, false}},
            {R"({"type":"match_state_changed","active":false})", HE::MatchStateChanged{false}},
            {R"({"type":"pong","sequence":41})", HE::Pong{41}},
            {R"({"type":"error","code":"overlay_position_failed","recoverable":true})",
             HE::Error{"overlay_position_failed", true}},
            {R"({"type":"error","code":"a\nb","recoverable":false})", HE::Error{"a\nb", false}},

            {"null", "invalid type: null, expected internally tagged enum HostEvent@"},
            {R"({"type":"Ready"})", unknown_ready},
            {R"({"type":"booted","pid":7})", "missing field `protocol_version`"},
            {R"({"type":"booted","protocol_version":1,"pid":-1})", "invalid value: integer `-1`, expected u32"},
            {R"({"type":"booted","protocol_version":1,"pid":4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
            {R"({"type":"booted","protocol_version":1.5,"pid":1})", "invalid type: floating point `1.5`, expected u16"},
            {R"({"type":"surface_ready","surface":"Content"})",
             "unknown variant `Content`, expected `content` or `controls`"},
            {R"({"type":"surface_loaded","surface":{"content":false}})",
             "invalid type: boolean `false`, expected unit"},
            {R"({"type":"surface_loaded","surface":true})", "invalid type: boolean `true`, expected string or map"},
            {R"({"type":"error","code":"x"})", "missing field `recoverable`"},
            {R"({"type":"error","code":"x","recoverable":true,"extra":1})",
             "unknown field `extra`, expected `code` or `recoverable`"},
            {R"({"type":"error","code":null,"recoverable":true})", "invalid type: null, expected a string"},
            {R"(["pong"])", "invalid length 0, expected struct variant HostEvent::Pong with 1 element"},
            {R"(["booted",1])", "invalid length 1, expected struct variant HostEvent::Booted with 2 elements"},
            {R"(["visibility_changed"])",
             "invalid length 0, expected struct variant HostEvent::VisibilityChanged with 2 elements"},
            {R"(["error","x",true,1])", "invalid length 3, expected 2 elements in sequence"},
            {R"(["ready",1])", "invalid length 1, expected 0 elements in sequence"},
            {R"({"type":"ping","sequence":1})", "unknown variant `ping`, expected " + std::string(kHostTags) + "@"},
        },
        decode_host_event);
}

TEST(OverlayProtocolMessages, FoundStringsAreQuotedWithEscapes) {
    auto decoded =
        decode_parent_command(R"({"type":"ping","sequence":"a\"b\\c/\n\r\t\u0000\u0001\u001f\u007f\u0085é"})");
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(),
              "invalid type: string \"a\\\"b\\\\c/\\n\\r\\t\\0\\u{1}\\u{1f}\\u{7f}\\u{85}é\", expected u64");

    // Names in unknown-variant texts are given as they are, unescaped.
    auto tag = decode_parent_command(R"({"type":"a\nb`"})");
    ASSERT_FALSE(tag.ok());
    // The first argument repeats the decoded line with its escape still unresolved, which makes 16
    // bytes. It serves as the upper bound for the column and as the trace. The expected text, in
    // contrast, holds a real line feed.
    expect_refusal("{\"type\":\"a\\nb`\"}", tag.error(),
                   "unknown variant `a\nb``, expected " + std::string(kParentTags) + "@");
}

// Expects the fewest digits that read back as the same double, with ".0" added when a number in
// plain notation would otherwise look like an integer. The refusals above show the same spellings:
// a sequence of 1e2 is reported as `100.0`.
TEST(OverlayProtocolMessages, FloatsAreWrittenInTheirShortestForm) {
    struct Row {
        double value;
        std::string_view text;
    };
    // The rows pin the switch between the two notations from both sides: 1e15 is written out and
    // 1e16 isn't, 0.00001 is written out and 1e-6 isn't. An exponent has no plus sign and a single
    // leading digit gets no ".0". The value 9007199254740993 is 2^53 + 1, which a double can't
    // hold, so it is already 9007199254740992 when it is passed. Negative zero keeps its sign.
    for (const Row& row : std::vector<Row>{
             {1.0, "1.0"},
             {-2.5, "-2.5"},
             {0.0, "0.0"},
             {-0.0, "-0.0"},
             {0.5, "0.5"},
             {123.456, "123.456"},
             {0.1 + 0.2, "0.30000000000000004"},
             {1e15, "1000000000000000.0"},
             {9007199254740993.0, "9007199254740992.0"},
             {1e16, "1e16"},
             {1e20, "1e20"},
             {18446744073709551616.0, "1.8446744073709552e19"},
             {1.5e300, "1.5e300"},
             {1.7976931348623157e308, "1.7976931348623157e308"},
             {1e-5, "0.00001"},
             {1.25e-5, "0.0000125"},
             {1e-6, "1e-6"},
             {1.5e-7, "1.5e-7"},
             {5e-324, "5e-324"},
         }) {
        EXPECT_EQ(detail::shortest_double(row.value), row.text) << row.text;
    }
}

// Compares whole encoded texts, so white space, member order and the choice of escapes are all
// fixed. Enum values are written in the plain string form only, although the decoder also takes
// the object form.
TEST(OverlayProtocolMessages, EncodesCompactJsonWithTheTagFirst) {
    struct Row {
        std::variant<PC, HE> message;
        std::string_view json;
    };
    // Encoding bad UTF-8 never fails here, whereas decoding it is refused. The row counts the
    // replacements: \xff gives one, the cut sequence \xe2\x82 one, \xf0\x80 two because \x80 can't
    // follow \xf0, and the encoded surrogate \xed\xa0\x80 three, seven in all. The literals are
    // split before b, c and d because those letters are hexadecimal digits and would otherwise be
    // read as part of the escape. The byte \x7f passes through unescaped, unlike in error texts.
    for (
        const Row& row : std::vector<Row>{
            {PC::Deactivate{12, DeactivateReason::match_ended},
             R"({"type":"deactivate","generation":12,"reason":"match_ended"})"},
            {PC::Shutdown{}, R"({"type":"shutdown"})"},
            {PC::Initialize{1, "http://127.0.0.1:49152", "tok"},
             R"({"type":"initialize","protocol_version":1,"agent_endpoint":"http://127.0.0.1:49152","local_api_token":"tok"})"},
            {PC::SetVoicePlaybackBlocked{true}, R"({"type":"set_voice_playback_blocked","blocked":true})"},
            {PC::Ping{18446744073709551615ull}, R"({"type":"ping","sequence":18446744073709551615})"},
            {HE::Booted{1, 4321}, R"({"type":"booted","protocol_version":1,"pid":4321})"},
            {HE::VisibilityChanged{12, true}, R"({"type":"visibility_changed","generation":12,"visible":true})"},
            {HE::Error{"overlay_position_failed", true},
             R"({"type":"error","code":"overlay_position_failed","recoverable":true})"},
            {HE::Ready{}, R"({"type":"ready"})"},
            {HE::SurfaceReady{OverlaySurface::controls}, R"({"type":"surface_ready","surface":"controls"})"},
            // Escapes: quotation mark, reverse solidus and control characters only.
            {HE::Error{"q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \u00e9\U0001F600", false},
             "{\"type\":\"error\",\"code\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f "
             "\u00e9\U0001F600\",\"recoverable\":false}"},
            // Bad UTF-8 becomes U+FFFD, one per maximal bad subpart, so the peer can still read it.
            {HE::Error{"a\xff"
                       "b\xe2\x82"
                       "c\xf0\x80"
                       "d\xed\xa0\x80",
                       false},
             "{\"type\":\"error\",\"code\":\"a\xef\xbf\xbd"
             "b\xef\xbf\xbd"
             "c\xef\xbf\xbd\xef\xbf\xbd"
             "d\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\"recoverable\":false}"},
        }) {
        std::string encoded = std::visit(
            [](const auto& m) {
                // decltype gives a const reference here, so the type has to be decayed or the
                // comparison would never hold. The branch is chosen at compile time because each
                // encoder is meant for only one of the two types, and a plain if would need both
                // calls to compile for both.
                if constexpr (std::is_same_v<std::decay_t<decltype(m)>, PC>) {
                    return encode_parent_command(m);
                } else {
                    return encode_host_event(m);
                }
            },
            row.message);
        EXPECT_EQ(encoded, row.json);
    }
}

// Encodes each message, decodes the result and expects an equal value. The limits of the integer
// types and awkward strings are included because they are the values most easily changed on the
// way. Strings with bad UTF-8 have no place in these lists, as the encoder replaces the bad bytes
// and the result would differ.
TEST(OverlayProtocolMessages, EveryMessageSurvivesARoundTrip) {
    constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    // The zero byte is added as a string of length 1, since building from a literal stops at the
    // first zero. The value then holds a line feed, a quotation mark, a backslash, control
    // characters and characters of two and four bytes.
    const std::string awkward =
        std::string("line\nfeed \"quoted\" back\\slash /\t\x01\x7f \u00e9\U0001F600 ") + std::string(1, '\0') + "end";
    std::vector<PC> commands = {
        PC::Initialize{1, "http://127.0.0.1:49152", std::string(64, 'k')},
        PC::Initialize{65535, "", awkward},
        PC::Activate{0},
        PC::Activate{max64},
        PC::Shutdown{},
        PC::SetVoicePlaybackBlocked{true},
        PC::SetVoicePlaybackBlocked{false},
        PC::Ping{1},
        PC::Ping{max64},
    };
    // The reasons are listed by hand, so a new one is covered only after it is added here. The
    // generation of 2^64 - 2 can't be held exactly by a double, so a detour through floating point
    // would show up as a changed value.
    for (auto reason : {DeactivateReason::user_disabled, DeactivateReason::match_ended,
                        DeactivateReason::main_window_closing, DeactivateReason::readiness_failed}) {
        commands.push_back(PC::Deactivate{max64 - 1, reason});
    }
    for (const auto& command : commands) {
        std::string encoded = encode_parent_command(command);
        // A message has to fit on one line, so a line feed inside a string may appear only as an
        // escape.
        EXPECT_EQ(encoded.find('\n'), std::string::npos) << encoded;
        // rfind with a start of 0 tries only the first position, which makes it a test for a
        // prefix. The closing quotation mark belongs to the prefix so that a longer tag with the
        // same beginning doesn't match. This also ties tag_of to the tag that the encoder writes.
        EXPECT_EQ(encoded.rfind("{\"type\":\"" + std::string(tag_of(command)) + "\"", 0), 0u) << encoded;
        auto decoded = decode_parent_command(encoded);
        ASSERT_TRUE(decoded.ok()) << encoded << " -> " << decoded.error();
        EXPECT_EQ(decoded.value(), command) << encoded;
    }

    std::vector<HE> events = {
        HE::Booted{1, 4321},
        HE::Booted{65535, 4294967295u},
        HE::Ready{},
        HE::SurfaceHealthChanged{true},
        HE::ActivationChanged{false},
        HE::DotaWindowChanged{true},
        HE::VisibilityChanged{max64, true},
        HE::VisibilityChanged{0, false},
        HE::MatchStateChanged{true},
        HE::Pong{max64},
        HE::Error{"invalid_parent_frame:" + awkward, false},
        HE::Error{"", true},
    };
    // Two messages carry a surface, so both values are tried in each of them.
    for (auto surface : {OverlaySurface::content, OverlaySurface::controls}) {
        events.push_back(HE::SurfaceLoaded{surface});
        events.push_back(HE::SurfaceReady{surface});
    }
    for (const auto& event : events) {
        std::string encoded = encode_host_event(event);
        EXPECT_EQ(encoded.find('\n'), std::string::npos) << encoded;
        // The same three steps as for commands: one line, the tag first, then an equal value after
        // decoding.
        EXPECT_EQ(encoded.rfind("{\"type\":\"" + std::string(tag_of(event)) + "\"", 0), 0u) << encoded;
        auto decoded = decode_host_event(encoded);
        ASSERT_TRUE(decoded.ok()) << encoded << " -> " << decoded.error();
        EXPECT_EQ(decoded.value(), event) << encoded;
    }
}

// Calls the surface decoder directly on a parsed value instead of a line of text. The rules match
// those for an enum field in a message: a string, or an object with exactly one key whose value is
// null or an empty object. The number of keys is checked before their names.
TEST(OverlayProtocolMessages, SurfaceArgumentFollowsTheSameRules) {
    struct Row {
        const char* json;
        std::variant<OverlaySurface, std::string_view> expected;
    };
    for (const Row& row : std::vector<Row>{
             {R"("content")", OverlaySurface::content},
             {R"("controls")", OverlaySurface::controls},
             {R"({"controls":null})", OverlaySurface::controls},
             {R"({"content":{}})", OverlaySurface::content},
             {R"("Controls")", "unknown variant `Controls`, expected `content` or `controls`"},
             {R"({"x":null})", "unknown variant `x`, expected `content` or `controls`"},
             {R"({})", "invalid value: map, expected map with a single key"},
             {R"({"content":null,"controls":null})", "invalid value: map, expected map with a single key"},
             {R"({"content":2})", "invalid type: integer `2`, expected unit"},
             {R"({"content":[]})", "invalid type: sequence, expected unit"},
             {R"(1)", "invalid type: integer `1`, expected string or map"},
             {R"(-1)", "invalid type: integer `-1`, expected string or map"},
             {R"(0.5)", "invalid type: floating point `0.5`, expected string or map"},
             {R"(null)", "invalid type: null, expected string or map"},
             {R"(["content"])", "invalid type: sequence, expected string or map"},
         }) {
        // The rows are all valid JSON, so parsing isn't what is tested; a refusal comes from the
        // decoder. It sees only the value and not the text, so the errors have no position and are
        // compared directly, without expect_refusal. The assertions stand in the test body itself,
        // so the first one that fails skips the remaining rows.
        auto decoded = decode_overlay_surface(Json::parse(row.json));
        if (const auto* surface = std::get_if<OverlaySurface>(&row.expected)) {
            ASSERT_TRUE(decoded.ok()) << row.json << " -> " << decoded.error();
            EXPECT_EQ(decoded.value(), *surface) << row.json;
        } else {
            ASSERT_FALSE(decoded.ok()) << row.json;
            EXPECT_EQ(decoded.error(), std::get<std::string_view>(row.expected)) << row.json;
        }
    }
}

}  // namespace
}  // namespace quellix::overlay::protocol
