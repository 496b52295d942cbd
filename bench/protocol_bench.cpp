// The overlay protocol codec on a realistic mix of lines, next to nlohmann/json parsing and writing
// the same lines: our decoder checks more than a plain parse does and must still not be slower.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "overlay/protocol/messages.h"

namespace {

using namespace quellix::overlay::protocol;

// A benchmark that times the codec and nlohmann/json on one shared list of JSON lines. Each
// benchmark builds that list before its timed loop, goes through all of it once per iteration, and
// after the loop turns the iteration count into items and bytes per second. The flag picks the
// decoder for a line, since events and commands have separate decode and encode functions; the
// nlohmann benchmarks use only the text.
struct Line {
    bool host;  // a HostEvent, else a ParentCommand
    std::string text;
};

// What one overlay session carries: pings and pongs every 2 s dominate, with the start-up messages,
// the surface loop's changes and the odd error.
std::vector<Line> session_lines() {
    // 20 fixed lines, 15 events and 5 commands. The loop below adds 20 pings and 20 pongs, so one
    // pass covers 60 lines: 35 events and 25 commands.
    std::vector<Line> lines = {
        {false,
         R"({"type":"initialize","protocol_version":1,"agent_endpoint":"http://127.0.0.1:49152","local_api_token":"Zk3q9LrX0vB7nT2mW8yP4sD6fH1jK5gA"})"},
        {false, R"({"type":"set_voice_playback_blocked","blocked":false})"},
        {true, R"({"type":"booted","protocol_version":1,"pid":48213})"},
        {true, R"({"type":"surface_loaded","surface":"content"})"},
        {true, R"({"type":"surface_loaded","surface":"controls"})"},
        {true, R"({"type":"surface_ready","surface":"content"})"},
        {true, R"({"type":"surface_ready","surface":"controls"})"},
        {true, R"({"type":"ready"})"},
        {true, R"({"type":"surface_health_changed","healthy":true})"},
        {true, R"({"type":"activation_changed","allowed":true})"},
        {true, R"({"type":"dota_window_changed","available":true})"},
        {false, R"({"type":"activate","generation":17})"},
        {true, R"({"type":"match_state_changed","active":true})"},
        {true, R"({"type":"visibility_changed","generation":17,"visible":true})"},
        {true, R"({"type":"error","code":"overlay_position_failed","recoverable":true})"},
        {true, R"({"type":"visibility_changed","generation":17,"visible":false})"},
        {false, R"({"type":"deactivate","generation":18,"reason":"match_ended"})"},
        {true, R"({"type":"match_state_changed","active":false})"},
        {true,
         R"({"type":"error","code":"invalid_parent_frame:unknown variant `Ping`, expected one of `initialize`, `activate`, `deactivate`, `set_voice_playback_blocked`, `ping`, `shutdown` at line 1 column 14","recoverable":false})"},
        {false, R"({"type":"shutdown"})"},
    };
    // The number is spliced in as bare digits, so sequence 7 gives {"type":"ping","sequence":7}.
    // From 10 on each line is one byte longer.
    for (std::uint64_t sequence = 1; sequence <= 20; ++sequence) {
        lines.push_back({false, R"({"type":"ping","sequence":)" + std::to_string(sequence) + "}"});
        lines.push_back({true, R"({"type":"pong","sequence":)" + std::to_string(sequence) + "}"});
    }
    return lines;
}

// Call this after the timed loop, when the iteration count is final. With 60 lines, 1000
// iterations count as 60000 items. Bytes are those of the session lines, for encoding too, so the
// rates of all benchmarks rest on the same amount of data.
void set_counters(benchmark::State& state, const std::vector<Line>& lines) {
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.text.size();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void decode_quellix(benchmark::State& state) {
    const auto lines = session_lines();
    // Only the body of this loop is timed, so building the lines above costs nothing in the
    // result.
    for (auto _ : state) {
        for (const auto& line : lines) {
            if (line.host) {
                auto event = decode_host_event(line.text);
                // Keeps the compiler from dropping a decode whose result is otherwise unused.
                benchmark::DoNotOptimize(event);
            } else {
                auto command = decode_parent_command(line.text);
                benchmark::DoNotOptimize(command);
            }
        }
    }
    set_counters(state, lines);
}

void parse_nlohmann(benchmark::State& state) {
    const auto lines = session_lines();
    for (auto _ : state) {
        for (const auto& line : lines) {
            // Builds a generic JSON tree and throws on malformed text, but knows nothing of
            // message types or their fields.
            auto value = nlohmann::json::parse(line.text);
            benchmark::DoNotOptimize(value);
        }
    }
    set_counters(state, lines);
}

// The same parse into objects that keep their keys in the order of the text, where the plain json
// type sorts them.
void parse_nlohmann_ordered(benchmark::State& state) {
    const auto lines = session_lines();
    for (auto _ : state) {
        for (const auto& line : lines) {
            auto value = nlohmann::ordered_json::parse(line.text);
            benchmark::DoNotOptimize(value);
        }
    }
    set_counters(state, lines);
}

void encode_quellix(benchmark::State& state) {
    const auto lines = session_lines();
    std::vector<ParentCommand> commands;
    std::vector<HostEvent> events;
    for (const auto& line : lines) {
        if (line.host) {
            // Decoding happens before the timed loop, so only encoding is measured. value() throws
            // if a line does not decode, so a line the codec rejects cannot silently drop out of
            // the mix.
            events.push_back(decode_host_event(line.text).value());
        } else {
            commands.push_back(decode_parent_command(line.text).value());
        }
    }
    // One buffer serves all messages. Clearing it keeps its capacity in the usual string
    // implementations, so later passes need not grow it again.
    std::string out;
    for (auto _ : state) {
        for (const auto& event : events) {
            out.clear();
            encode_host_event(event, out);
            benchmark::DoNotOptimize(out.data());
        }
        // Commands run after all events rather than in session order; the set of messages per
        // iteration is still the full 60.
        for (const auto& command : commands) {
            out.clear();
            encode_parent_command(command, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    set_counters(state, lines);
}

void dump_nlohmann(benchmark::State& state) {
    const auto lines = session_lines();
    std::vector<nlohmann::ordered_json> values;
    // Parsed ahead of the timing, and into the ordered type, so that dump writes the keys in the
    // order the lines have them.
    for (const auto& line : lines) values.push_back(nlohmann::ordered_json::parse(line.text));
    for (auto _ : state) {
        for (const auto& value : values) {
            // dump returns a new string for each value, so its allocation is part of the time.
            auto text = value.dump();
            benchmark::DoNotOptimize(text.data());
        }
    }
    set_counters(state, lines);
}

// The part before the slash groups the results: a benchmark filter of decode/ or encode/ runs one
// side of the comparison.
BENCHMARK(decode_quellix)->Name("decode/quellix");
BENCHMARK(parse_nlohmann)->Name("decode/nlohmann_json_parse");
BENCHMARK(parse_nlohmann_ordered)->Name("decode/nlohmann_ordered_json_parse");
BENCHMARK(encode_quellix)->Name("encode/quellix");
BENCHMARK(dump_nlohmann)->Name("encode/nlohmann_ordered_json_dump");

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
