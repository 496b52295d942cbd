// The overlay host without a toolkit: its state over a fake clock, the fake toolkit as the pages' side
// (emits, hides, the exit code) and real pipes as the parent's side of the protocol.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../eventually.h"
#include "../overlay_host_testing.h"
#include "overlay/host/commands.h"
#include "overlay/host/overlay_host.h"
#include "overlay/protocol/messages.h"
#include "platform/loopback.h"
#include "platform/std_streams.h"
#include "shell/bridge.h"
#include "shell/commands.h"
#include "support/clock.h"
#include "support/thread_name.h"
#include "tts/speech_control.h"

namespace quellix::overlay::host {
namespace {

using namespace std::chrono_literals;
using protocol::ParentCommand;
using test_support::eventually;

// The shortest token the host takes: the credentials test refuses one of 31 bytes. Cutting a
// single character here would make the initialize commands of these tests fail.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";  // 32 bytes
// The end of the refusal for an unknown tag, compared word for word, so both the tags and their
// order count.
constexpr const char* kParentTags =
    "one of `initialize`, `activate`, `deactivate`, `set_voice_playback_blocked`, `ping`, `shutdown`";

// With its defaults this is a command the host accepts; a test replaces one part to have just that
// part refused. Endpoint and token are pasted in without escaping, so neither may hold a quote or
// a backslash.
std::string initialize(const std::string& endpoint = "http://127.0.0.1:49152", const std::string& token = kToken,
                       int version = 1) {
    return R"({"type":"initialize","protocol_version":)" + std::to_string(version) + R"(,"agent_endpoint":")" +
           endpoint + R"(","local_api_token":")" + token + R"("})";
}
std::string activate(std::uint64_t generation) {
    return R"({"type":"activate","generation":)" + std::to_string(generation) + "}";
}
std::string deactivate(std::uint64_t generation) {
    return R"({"type":"deactivate","generation":)" + std::to_string(generation) + R"(,"reason":"match_ended"})";
}
std::string ping(std::uint64_t sequence) { return R"({"type":"ping","sequence":)" + std::to_string(sequence) + "}"; }
std::string pong(std::uint64_t sequence) { return R"({"type":"pong","sequence":)" + std::to_string(sequence) + "}"; }
// The code is pasted in without escaping. Refusal texts quote names with backticks, which need no
// escape in JSON; a text with a double quote or a backslash would not match what the host writes.
std::string error_line(const std::string& code) {
    return R"({"type":"error","code":")" + code + R"(","recoverable":false})";
}
constexpr const char* kShutdown = R"({"type":"shutdown"})";

// The two shapes of a page call's reply. A command without a result still answers with a value,
// null, which is what kDone stands for: ok true, value null.
Json answered(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json refused(std::string_view text) { return Json{{"ok", false}, {"error", std::string(text)}}; }
const Json kDone = answered(nullptr);

// Built with the host's own functions, so the tests settle which events a window gets, in which
// order and with which state, and do not repeat the text of the script.
std::string panel_event(bool collapsed) {
    return shell::dispatch_script(kPanelStateEvent, panel_state_json(collapsed));
}
// The arguments follow the order of the speech block bits the tests expect: lifecycle is 1, panel
// is 2, voice is 4. Block flags of 5 thus go with playback_event(true, false, true).
std::string playback_event(bool lifecycle, bool panel, bool voice) {
    return shell::dispatch_script(kPlaybackStateEvent, playback_state_json({lifecycle, panel, voice}));
}

// The arguments of an `overlay_runtime_state` call, with the object under the argument's name
// `state`. The command wants exactly these three keys; tests for a refusal add one, drop one or
// change its type.
Json runtime(bool enabled, bool authenticated, bool match) {
    return Json{{"state", {{"userEnabled", enabled}, {"authenticated", authenticated}, {"gsiMatchActive", match}}}};
}

// Breaks `guarded` the way an operation that failed inside it would.
template <class T>
void poison(Guarded<T>& guarded) {
    try {
        // The lock has to be held when the exception leaves this block: being released during the
        // unwinding is what breaks it. With the throw moved out of this scope the lock would be
        // released normally and stay usable.
        auto locked = guarded.lock("broken");
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
}

// One overlay host as the overlay-host mode wires it, with a speech state that never speaks.
struct Host {
    // The builder callback reads `clock` and `speech` through `this`, which works because both are
    // declared before `host` and so exist already. The third window, "main", is no overlay
    // surface; it lets tests call and load pages from a window the host must turn away.
    Host()
        : host(
              [this](shell::AppBuilder& builder, platform::StandardStreams parent, ThreadStarter start_thread) {
                  builder.manage(
                      std::make_shared<OverlayHostState>(clock, speech, std::move(parent), std::move(start_thread)));
                  builder.manage(speech);
                  builder.on_page_load(mark_surface_page_loaded);
                  builder.on_web_process_end(end_with_pages_process);
                  builder.setup(start_overlay_host);
                  builder.invoke_handler(shell::command_handler(commands()));
              },
              test_support::windows_context({"overlay", "overlay-control", "main"})) {}

    OverlayHostState& state() { return host.state(); }
    const shell::App& app() { return host.app.app(); }
    // Answers a copy taken under the lock, which is released at the end of the expression. A test
    // can therefore compare several fields of one moment, but must call again to see later
    // changes.
    OverlayHostStatus status() { return *state().status.lock("broken").value(); }
    void send(const std::string& line) { host.parent.send_line(line); }
    std::optional<std::string> next(std::chrono::milliseconds limit = 5s) { return host.parent.read_line(limit); }
    Json call(const std::string& label, const std::string& command, Json args = Json::object()) {
        return host.call(label, command, std::move(args));
    }
    // What the host wrote before it answered a ping sent now: everything the parent's earlier commands
    // caused, their emits to the pages included.
    std::vector<std::string> sync() {
        // Commands are handled in the order they were sent, so the pong for this number marks the
        // point where all earlier ones are done. If no line comes within the limit of `next`, the
        // loop ends and the lines read so far are returned.
        std::uint64_t sequence = ++pings_;
        send(ping(sequence));
        std::vector<std::string> lines;
        while (auto line = next()) {
            if (*line == pong(sequence)) break;
            lines.push_back(*line);
        }
        // An empty task sent through the toolkit's loop behind the emits already queued there.
        // Without it a test could read the scripts of a window before the last of them had
        // arrived.
        host.fake().run_on_loop([] {});
        return lines;
    }
    std::vector<std::string> scripts(const std::string& label) { return host.fake().scripts(label); }
    // Searches the record of operations, so it answers whether the window was hidden at some time
    // since the start, not whether it is hidden now.
    bool hidden(const std::string& label) {
        auto ops = host.fake().ops();
        return std::find(ops.begin(), ops.end(), label + ":hide") != ops.end();
    }

    // The order of these members matters. `host` comes last because its construction uses the
    // clock and the speech state, and because members are destroyed in reverse: the host goes
    // first, while what it refers to is still there.
    FakeClock clock;
    // Taken before the host starts. The clock moves only when a test advances it, so deadlines can
    // be written as exact distances from this instant, down to one nanosecond.
    Clock::Instant t0 = clock.now();
    std::shared_ptr<tts::SpeechState> speech = std::make_shared<tts::SpeechState>(
        clock, [](const tts::SpeechRequest&, const std::function<bool()>&) -> Result<void> { return ok(); });
    test_support::FakeHost host;

private:
    // The first ping of `sync` is 1001, well away from the small numbers that tests send by hand,
    // such as 7, 9 or 41, so a pong of theirs cannot end its loop early.
    std::uint64_t pings_ = 1000;
};

// The host runs on threads of the test process, so the id it reports is the test's own.
std::string booted_line() {
    return R"({"type":"booted","protocol_version":1,"pid":)" + std::to_string(::getpid()) + "}";
}

TEST(OverlayHost, BootsFirstThenRunsItsNamedThreads) {
    Host h;
    EXPECT_EQ(h.next(), booted_line());
    // The protocol thread also keeps the watchdog: no thread of its own waits for the parent's silence.
    ASSERT_EQ(h.host.threads.started(), 2u);
    // The thread gives itself its name after it has started, hence the repeated look. Linux keeps
    // at most 15 bytes of a thread name; this short one has 14, while the full name is looked up
    // separately by thread id.
    EXPECT_TRUE(eventually([&] { return h.host.threads.kernel_name(0) == "qlx-host-proto"; }));
    EXPECT_EQ(thread_name(h.host.threads.id(0)), "quellix-overlay-host-protocol");
    // The surface loop: this host has no desktop to look at, so it ends at once (its own tests run it).
    EXPECT_TRUE(eventually([&] { return thread_name(h.host.threads.id(1)) == "quellix-dota-window-monitor"; }));
    h.send(ping(41));
    EXPECT_EQ(h.next(), pong(41));
    // The array form of the same message: the tag first, then its fields in order. It is answered
    // just like the object form above.
    h.send(R"(["ping",42])");
    EXPECT_EQ(h.next(), pong(42));
}

// The builder is wired by hand here, not through Host, because the run itself has to fail and its
// error is what the test compares. Each case gets a fresh state, parent link and thread record.
TEST(OverlayHost, StartNeedsBothWindowsAndAWritableParent) {
    struct Case {
        const char* name;
        std::vector<const char*> windows;
        bool parent_reads;
        std::string error;
    };
    const Case cases[] = {
        {"no windows", {}, true, "Overlay content window is not available"},
        {"only the controls", {"overlay-control"}, true, "Overlay content window is not available"},
        {"only the content", {"overlay"}, true, "Overlay controls window is not available"},
        {"a parent that stopped reading", {"overlay", "overlay-control"}, false, "Broken pipe (os error 32)"},
    };
    // As in our processes: a closed pipe is an error, not a signal.
    struct sigaction ignore {};
    // Writing to a pipe that nobody reads raises SIGPIPE, whose default action would kill the test
    // process before the write could report its error. The earlier action is put back after the
    // loop, since it applies to the whole process.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        test_support::ParentLink parent;
        test_support::HostThreads threads;
        auto speech = std::make_shared<tts::SpeechState>(clock, tts::SpeechRunner());
        shell::AppBuilder builder;
        builder.manage(std::make_shared<OverlayHostState>(clock, speech, parent.host_side(), threads.starter()));
        builder.setup(start_overlay_host);
        // Closed before the run, so that the very first write to the parent fails. The error is
        // then EPIPE, number 32, as the expected text says.
        if (!c.parent_reads) parent.close_output();
        shell::FakeBackend fake;
        shell::AppContext context;
        for (const char* label : c.windows) {
            shell::WindowConfig window;
            window.label = label;
            context.windows.push_back(window);
        }
        auto run = builder.run(context, fake);
        ASSERT_FALSE(run.ok());
        EXPECT_EQ(run.error(), c.error);
        EXPECT_EQ(threads.started(), 0u) << "no thread starts";
        // With its reading end closed there is nothing left to read from, so only the other cases
        // can check that the parent got no line.
        if (c.parent_reads) {
            EXPECT_EQ(parent.read_line(50ms), std::nullopt) << "nothing is written";
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(OverlayHost, EveryEndOfTheParentLinkHasItsCodeAndItsLastLine) {
    // The column is where the unknown tag ends: the brace, the key and the colon of the line sent
    // take 8 characters, and the quoted `launch` takes another 8, which makes 16.
    const std::string unknown =
        "invalid_parent_frame:unknown variant `launch`, expected " + std::string(kParentTags) + " at line 1 column 16";
    // A ping padded to exactly the limit. The command itself has 28 bytes, so 65,508 spaces go in
    // before its closing brace, where JSON allows blanks and the message stays the same. One more
    // space gives the line that is too long.
    std::string at_limit = ping(7);
    at_limit.insert(at_limit.size() - 1, std::string(65'536 - at_limit.size(), ' '));
    std::string past_limit = at_limit;
    past_limit.insert(past_limit.size() - 1, " ");
    struct Case {
        const char* name;
        std::vector<std::string> sent;  // then the input is closed
        std::vector<std::string> written;
        int code;
        bool windows_hidden;
    };
    // The exit code tells the parent what went wrong: 0 for a closed input or a shutdown, 21 for a
    // command that was understood but failed, 22 for a line that could not be read as a command.
    // Among these cases only the shutdown hides the windows.
    const Case cases[] = {
        {"the parent closes the input", {}, {}, 0, false},
        {"shutdown", {kShutdown}, {}, 0, true},
        {"a tag that is not a command", {R"({"type":"launch"})"}, {error_line(unknown)}, 22, false},
        {"a line of 65,536 bytes", {at_limit}, {pong(7)}, 0, false},
        {"a line one byte longer",
         {past_limit},
         {error_line("invalid_parent_frame:overlay protocol frame exceeds the size limit")},
         22,
         false},
        {"another protocol version",
         {initialize("http://127.0.0.1:1", kToken, 2)},
         {error_line("overlay_protocol_version_mismatch")},
         21,
         false},
        {"credentials that are refused",
         {initialize("http://localhost:49152")},
         {error_line("overlay_connection_credentials_invalid")},
         21,
         false},
        {"a second initialize",
         {initialize(), initialize()},
         {error_line("overlay_connection_already_initialized")},
         21,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        ASSERT_EQ(h.next(), booted_line());
        for (const auto& line : c.sent) h.send(line);
        // The input is closed after the lines were written, so the host still reads them first. A
        // failed command must therefore end it with its own code and not with the 0 of a closed
        // input.
        h.host.parent.close_input();
        EXPECT_EQ(h.host.ended(), c.code);
        EXPECT_EQ(h.host.parent.lines_until_quiet(), c.written);
        EXPECT_EQ(h.hidden("overlay"), c.windows_hidden);
        EXPECT_EQ(h.hidden("overlay-control"), c.windows_hidden);
    }
}

TEST(OverlayHost, OnlyLoopbackCredentialsWithALongTokenAreTakenAndOnlyOnce) {
    const std::string short_token(31, 't');
    struct Case {
        std::string endpoint;
        std::string token;
        std::uint16_t version;
        std::string error;  // empty: stored
    };
    // Ports run from 1 to 65535, and one plus sign and leading zeros are allowed. 4294967377 is
    // 2^32 + 81: arithmetic that wraps at 32 bits would take it for port 81, so it must be refused
    // as too large. In the last row version, endpoint and token are all wrong, and the version's
    // error shows that it is checked first.
    const Case cases[] = {
        {"http://127.0.0.1:49152", kToken, 1, ""},
        {"http://127.0.0.1:65535", kToken, 1, ""},
        {"http://127.0.0.1:1", kToken, 1, ""},
        {"http://127.0.0.1:+80", kToken, 1, ""},
        {"http://127.0.0.1:00080", kToken, 1, ""},
        {"http://127.0.0.1:49152", std::string(200, 'x'), 1, ""},
        {"http://127.0.0.1:49152", short_token, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:0", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:000", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:65536", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:4294967377", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:49152/", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://localhost:49152", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:+", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:++80", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:-80", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1: 80", kToken, 1, "overlay_connection_credentials_invalid"},
        {"https://127.0.0.1:80", kToken, 1, "overlay_connection_credentials_invalid"},
        {"HTTP://127.0.0.1:80", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.10:80", kToken, 1, "overlay_connection_credentials_invalid"},
        {"http://127.0.0.1:49152", kToken, 2, "overlay_protocol_version_mismatch"},
        {"http://localhost", short_token, 0, "overlay_protocol_version_mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " / " + std::to_string(c.token.size()) + " / " + std::to_string(c.version));
        Host h;
        // Applied directly, without the parent's pipe, so the result can be compared and a refused
        // command does not end the host.
        auto applied = apply_parent_command(h.app(), ParentCommand::Initialize{c.version, c.endpoint, c.token});
        EXPECT_EQ(applied.error(), c.error);
        auto stored = *h.state().connection.lock("broken").value();
        EXPECT_EQ(stored.has_value(), c.error.empty());
        if (stored) {
            // The pages accept the port in plain decimal only.
            std::string port = c.endpoint.substr(c.endpoint.rfind(':') + 1);
            // The number of leading plus signs and zeros equals the position of the first other
            // character, so exactly those are erased: "+80" and "00080" both become "80", and
            // "49152" stays whole.
            port.erase(0, port.find_first_not_of("+0"));
            EXPECT_EQ(stored->endpoint, "http://127.0.0.1:" + port) << "as every page takes it";
            EXPECT_EQ(stored->local_api_token, c.token);
        }
    }

    // A repeated one is checked in the same order: its credentials, then the slot; the first stays.
    Host h;
    ASSERT_TRUE(apply_parent_command(h.app(), ParentCommand::Initialize{1, "http://127.0.0.1:49152", kToken}).ok());
    EXPECT_EQ(apply_parent_command(h.app(), ParentCommand::Initialize{1, "http://127.0.0.1:49152", kToken}).error(),
              "overlay_connection_already_initialized");
    EXPECT_EQ(apply_parent_command(h.app(), ParentCommand::Initialize{1, "http://127.0.0.1:0", kToken}).error(),
              "overlay_connection_credentials_invalid");
    EXPECT_EQ(apply_parent_command(h.app(), ParentCommand::Initialize{1, "http://127.0.0.1:1234", kToken}).error(),
              "overlay_connection_already_initialized");
    // The connection is still that of the first command, although a later one named port 1234.
    // `listening` is false since this test opens no listener on the port.
    EXPECT_EQ(h.call("overlay", "agent_connection"),
              answered(Json{{"endpoint", "http://127.0.0.1:49152"}, {"localApiToken", kToken}, {"listening", false}}));
}

TEST(OverlayHost, StaleActivationsAreIgnoredAndEqualOnesAppliedAgain) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    h.send(activate(7));
    EXPECT_EQ(h.sync(), std::vector<std::string>{}) << "the parent is not told";
    EXPECT_TRUE(h.status().activation_active);
    // The lifecycle stays blocked although the activation is on: no page has reported a runtime
    // state yet, and speech needs both. The controls window gets the panel event but no playback
    // event.
    EXPECT_EQ(h.scripts("overlay"), (std::vector<std::string>{panel_event(false), playback_event(true, false, false)}));
    EXPECT_EQ(h.scripts("overlay-control"), (std::vector<std::string>{panel_event(false)}));

    h.send(deactivate(7));
    h.sync();
    EXPECT_FALSE(h.status().activation_active) << "an equal generation turns it off";
    EXPECT_EQ(h.scripts("overlay").size(), 4u);

    h.send(activate(5));
    h.sync();
    EXPECT_FALSE(h.status().activation_active);
    // The refused generation 5 must not replace the 7. If it did, any later command from 6 on
    // would count as new.
    EXPECT_EQ(h.status().activation_generation, 7u);
    EXPECT_EQ(h.scripts("overlay").size(), 4u) << "a stale command emits nothing";
    EXPECT_EQ(h.scripts("overlay-control").size(), 2u);

    // The same generation twice: both apply, both expand a collapsed panel.
    for (int round = 0; round < 2; ++round) {
        // Collapses the panel first, so that the expansion by the repeated activate can be seen.
        EXPECT_EQ(h.call("overlay-control", "toggle_overlay_panel"), answered(true));
        h.send(activate(7));
        h.sync();
        EXPECT_EQ(h.call("overlay", "overlay_panel_state"), answered(false));
    }
    // The first two events come from the activate and the deactivate above; then each round adds a
    // collapse by the toggle and an expansion by the activate. The stale activate left no event
    // between them.
    auto control = h.scripts("overlay-control");
    EXPECT_EQ(control, (std::vector<std::string>{panel_event(false), panel_event(false), panel_event(true),
                                                 panel_event(false), panel_event(true), panel_event(false)}));
}

// The number of moves is the number of blocked bits, not of changes: flags of 6 are panel (2) and
// voice (4), so each publish moves the generation on by 2, even when the same state was published
// just before. With nothing blocked it stays where it is.
TEST(OverlayHost, EachPublishMovesTheSpeechGenerationOnByItsBlockedBits) {
    struct Case {
        const char* name;
        bool active;
        bool authenticated;
        bool panel;
        bool voice;
        std::uint8_t flags;
        std::uint64_t moves;
    };
    const Case cases[] = {
        {"on, allowed, nothing blocked", true, true, false, false, 0, 0},
        {"on, allowed, panel collapsed and voice off", true, true, true, true, 6, 2},
        {"off", false, true, false, false, 1, 1},
        {"on but signed out", true, false, false, false, 1, 1},
        {"off, signed out, panel collapsed and voice off", false, false, true, true, 7, 3},
    };
    Host h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The block ends the lock before the publish below, which needs the status itself. All
            // the fields that decide the flags are written anew, so one host can serve the cases
            // one after another.
            auto s = h.state().status.lock("broken");
            s.value()->activation_active = c.active;
            s.value()->runtime = {true, c.authenticated, true};
            s.value()->panel_collapsed = c.panel;
            s.value()->voice_blocked = c.voice;
        }
        for (int publish = 0; publish < 3; ++publish) {
            auto before = h.speech->generation();
            ASSERT_TRUE(publish_playback_state(h.app()).ok());
            EXPECT_EQ(h.speech->generation() - before, c.moves);
            EXPECT_EQ(h.speech->block_flags(), c.flags);
        }
        // The event reaches the page through the loop, so the loop has to pass once before the
        // last script is read.
        h.host.fake().run_on_loop([] {});
        EXPECT_EQ(h.scripts("overlay").back(), playback_event(c.flags & 1, c.panel, c.voice));
    }
}

TEST(OverlayHost, TheWatchdogEndsTheHostOnlyAfterMoreThanFifteenSilentSeconds) {
    Host h;
    // It sleeps until the limit of the last contact can pass: at first the state's own instant.
    ASSERT_TRUE(eventually([&] { return h.clock.waiting_until() == std::vector{h.t0 + 15s + 1ns}; }));
    *h.state().last_parent_contact.lock("broken").value() = h.t0 + 1ns;
    // The clock now stands at t0 + 15 s + 1 ns and the contact was set to t0 + 1 ns, which makes a
    // silence of exactly 15 s. The limit must be passed, not just reached, so the watchdog goes
    // back to sleep for one more nanosecond.
    h.clock.advance(15s + 1ns);
    // Exactly 15 s since that contact at the look: still alive, asleep until its limit.
    ASSERT_TRUE(eventually([&] { return h.clock.waiting_until() == std::vector{h.t0 + 15s + 2ns}; }));
    EXPECT_EQ(h.host.ended(0ms), std::nullopt);
    EXPECT_FALSE(h.hidden("overlay"));
    h.clock.advance(1ns);
    EXPECT_EQ(h.host.ended(), 23);
    EXPECT_TRUE(h.hidden("overlay"));
    EXPECT_TRUE(h.hidden("overlay-control"));
    // The line from the start is still in the pipe because this test never read it. It is the only
    // one: the parent gets no reason for this end except code 23.
    EXPECT_EQ(h.host.parent.lines_until_quiet(), std::vector<std::string>{booted_line()}) << "nothing is sent";
}

// The whole host was paused (stopped, or not run by a busy machine): its watchdog's look comes late, while
// what the parent wrote meanwhile is still unread. That is read first; a parent that wrote nothing, or a
// watchdog that is late again at the end of that interval, still ends the host.
TEST(OverlayHost, AfterAPauseOfItsOwnTheWatchdogReadsWhatCameBeforeItJudges) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    ASSERT_TRUE(eventually([&] { return h.clock.waiting_until() == std::vector{h.t0 + 15s + 1ns}; }));
    // The watchdog wanted to wake at t0 + 15 s + 1 ns but looks at t0 + 40 s, almost 25 s late. It
    // takes that for a pause of the host itself and grants the protocol thread 2 s, up to t0 + 42
    // s, to read what is waiting.
    h.clock.advance(40s);
    ASSERT_TRUE(eventually([&] { return h.clock.waiting_until() == std::vector{h.t0 + 42s}; }))
        << "one check interval for the protocol thread";
    EXPECT_EQ(h.host.ended(0ms), std::nullopt);
    h.send(ping(7));
    // The pong shows that the ping was read while the clock stood at t0 + 40 s. Only then may the
    // clock move on, or the contact would get a later time than the limit checked below, 40 s + 15
    // s + 1 ns.
    EXPECT_EQ(h.next(), pong(7));
    h.clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return h.clock.waiting_until() == std::vector{h.t0 + 55s + 1ns}; }))
        << "asleep until the limit of that contact";
    EXPECT_EQ(h.host.ended(0ms), std::nullopt);
    // From t0 + 42 s to t0 + 72 s, past the limit at 55 s: late again, but a message has come
    // since the last interval, so a new one is granted until t0 + 74 s.
    h.clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return h.clock.waiting_until() == std::vector{h.t0 + 74s}; }));
    h.clock.advance(2s);
    EXPECT_EQ(h.host.ended(), 23) << "nothing came from the parent in that interval";

    Host late;
    ASSERT_EQ(late.next(), booted_line());
    ASSERT_TRUE(eventually([&] { return late.clock.waiting_until() == std::vector{late.t0 + 15s + 1ns}; }));
    late.clock.advance(40s);
    ASSERT_TRUE(eventually([&] { return late.clock.waiting_until() == std::vector{late.t0 + 42s}; }));
    // The granted interval ends at t0 + 42 s, but the next look comes at t0 + 47 s. Being late
    // could be excused for ever if each late look earned another interval, so this one must end
    // the host.
    late.clock.advance(5s);
    EXPECT_EQ(late.host.ended(), 23) << "late again: no second interval";
}

TEST(OverlayHost, EveryParentMessageCountsAsContact) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    ASSERT_TRUE(eventually([&] { return h.clock.waiting_until() == std::vector{h.t0 + 15s + 1ns}; }));
    h.clock.advance(10s);
    h.send(R"({"type":"activate","generation":"x"})");  // unreadable: it ends the host, but counted first
    EXPECT_EQ(h.host.ended(), 22);
    // The clock stands 10 s further on, so an unchanged contact shows that this line did not move
    // it.
    EXPECT_EQ(*h.state().last_parent_contact.lock("broken").value(), h.t0) << "an unreadable line is no message";

    Host later;
    ASSERT_EQ(later.next(), booted_line());
    later.clock.advance(10s);
    // This line can be read but fails when it is applied, because port 0 is refused. The contact
    // at t0 + 10 s shows that a message counts whatever comes of it. Ten seconds are also below
    // the watchdog's limit, so the end with 21 is the command's doing.
    later.send(initialize("http://127.0.0.1:0"));
    EXPECT_EQ(later.host.ended(), 21);
    EXPECT_EQ(*later.state().last_parent_contact.lock("broken").value(), later.t0 + 10s) << "a failed one counts";
}

TEST(OverlayHost, ABrokenLockFailsItsUsersWithTheirTexts) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    poison(h.state().status);
    EXPECT_EQ(h.call("overlay", "overlay_panel_state"), refused(kPoisonedLock));
    EXPECT_EQ(h.call("overlay", "overlay_surface_heartbeat", {{"surface", "content"}}), refused(kPoisonedLock));
    // This load would normally tell the parent `surface_loaded`. As the next line the parent reads
    // is the error of the activate, the load left no trace with the status lock broken.
    h.host.fake().page_load("overlay", shell::PageLoad::Kind::finished, "quellix://localhost/overlay.html");
    h.send(activate(1));
    EXPECT_EQ(h.next(), error_line(std::string(kPoisonedLock))) << "the page load sent nothing";
    EXPECT_EQ(h.host.ended(), 21);

    // The contact's lock broken: the watchdog ends the host at its next look.
    Host silent;
    ASSERT_TRUE(eventually([&] { return silent.clock.waiting_until() == std::vector{silent.t0 + 15s + 1ns}; }));
    // Without the contact the watchdog cannot work out how long the parent has been silent. It
    // ends the host with the code for silence instead of letting it run on unwatched.
    poison(silent.state().last_parent_contact);
    silent.clock.advance(15s + 1ns);
    EXPECT_EQ(silent.host.ended(), 23);
    EXPECT_TRUE(silent.hidden("overlay"));
}

// How many waits under way end at `deadline` (the watchdog's own wait is among them).
std::size_t waits_until(Host& h, Clock::Instant deadline) {
    auto waits = h.clock.waiting_until();
    return static_cast<std::size_t>(std::count(waits.begin(), waits.end(), deadline));
}

// A call of `agent_connection` from `label`, answered later.
std::future<std::optional<Json>> connection_call(Host& h, const std::string& label = "overlay",
                                                 std::chrono::milliseconds reply_limit = 20s) {
    // The call blocks until it is answered, so it runs on a thread of its own while the test moves
    // the clock. `h` is held by reference and must outlive the call: a future from std::async
    // waits in its destructor, so declare it after the host. `reply_limit` is real time, not the
    // fake clock's.
    return std::async(std::launch::async, [&h, label, reply_limit] {
        return h.host.fake().call(label, "agent_connection", Json::object(), std::nullopt, reply_limit);
    });
}

TEST(OverlayHost, AgentConnectionWaitsForInitializeAndServesEveryCaller) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    std::vector<std::future<std::optional<Json>>> calls;
    for (const char* label : {"overlay", "overlay-control", "overlay"}) calls.push_back(connection_call(h, label));
    // One nanosecond past the wait of 10 s. The watchdog sleeps until t0 + 15 s + 1 ns, so its
    // wait is not counted among those that end at this instant.
    const Clock::Instant limit = h.t0 + kAgentConnectionWait + Clock::Duration(1);
    // All three calls must be asleep before the clock moves. One that began only after the advance
    // would set its limit 9 s later.
    ASSERT_TRUE(eventually([&] { return waits_until(h, limit) == 3; }));
    h.clock.advance(9s);
    EXPECT_EQ(calls[0].wait_for(20ms), std::future_status::timeout);

    // The odd spelling of the port is deliberate: the pages must get it in plain decimal, as the
    // expected answer shows.
    h.send(initialize("http://127.0.0.1:+0049152"));
    const Json connection =
        answered(Json{{"endpoint", "http://127.0.0.1:49152"}, {"localApiToken", kToken}, {"listening", false}});
    for (auto& call : calls) EXPECT_EQ(call.get(), connection);
    EXPECT_EQ(h.call("overlay", "agent_connection"), connection) << "later calls answer at once";
    EXPECT_EQ(h.sync(), std::vector<std::string>{});
}

// The pages open their event stream only where something of this account listens: an agent that is down
// costs them a native question per retry instead of a refused socket.
TEST(OverlayHost, AgentConnectionTellsWhetherAnythingListensOnThePort) {
    auto listener = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(listener.ok()) << listener.error();
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(listener.value().port());
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    h.send(initialize(endpoint));
    // Waits until the initialize has been applied, so the calls below find a connection and do not
    // have to wait for one.
    h.sync();
    auto answer = [&](bool listening) {
        return answered(Json{{"endpoint", endpoint}, {"localApiToken", kToken}, {"listening", listening}});
    };
    EXPECT_EQ(h.call("overlay", "agent_connection"), answer(true));
    EXPECT_EQ(h.call("overlay-control", "agent_connection"), answer(true));
    // The endpoint stays the same, yet the next answer differs: whether something listens is asked
    // again for each call and not remembered from the initialize.
    listener.value().close();
    EXPECT_EQ(h.call("overlay", "agent_connection"), answer(false));
}

TEST(OverlayHost, AgentConnectionGivesUpJustPastTenSeconds) {
    Host h;
    auto call = connection_call(h);
    const Clock::Instant limit = h.t0 + kAgentConnectionWait + Clock::Duration(1);
    ASSERT_TRUE(eventually([&] { return waits_until(h, limit) == 1; }));
    h.clock.advance(10s);
    EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout) << "10.000 s is not yet too long";
    h.clock.advance(1ns);
    EXPECT_EQ(call.get(), refused(kAgentConnectionTimeout));
}

TEST(OverlayHost, ShutdownBlocksSpeechHidesEndsAndLeavesAWaitingCallToItsLimit) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    // Its answer cannot reach the page once the loop has ended.
    auto call = connection_call(h, "overlay", 2s);
    const Clock::Instant limit = h.t0 + kAgentConnectionWait + Clock::Duration(1);
    ASSERT_TRUE(eventually([&] { return waits_until(h, limit) == 1; }));
    // Lifts the lifecycle block first, so that the flag and the single step of the generation seen
    // after the shutdown can only come from the shutdown. The generation is read after this for
    // the same reason.
    h.speech->clear_block(tts::SpeechBlock::lifecycle);
    auto generation = h.speech->generation();

    h.send(kShutdown);
    EXPECT_EQ(h.host.ended(), 0);
    EXPECT_TRUE(h.state().shutdown);
    EXPECT_EQ(h.speech->block_flags(), 1);
    EXPECT_EQ(h.speech->generation(), generation + 1);
    EXPECT_TRUE(h.hidden("overlay"));
    EXPECT_TRUE(h.hidden("overlay-control"));
    EXPECT_TRUE(eventually([&] { return waits_until(h, limit) == 1; })) << "still waiting";
    EXPECT_EQ(call.wait_for(20ms), std::future_status::timeout);
    // Moves just past the limit of the waiting call. The watchdog's own limit, at 15 s, is still
    // ahead, so an empty list of waits shows that the watchdog had already stopped with the
    // shutdown.
    h.clock.advance(10s + 1ns);
    EXPECT_TRUE(eventually([&] { return h.clock.waiting_until().empty(); })) << "neither it nor the watchdog";
    EXPECT_EQ(h.host.parent.lines_until_quiet(), std::vector<std::string>{}) << "shutdown sends nothing";
}

TEST(OverlayHost, AfterShutdownOnlyPingsAreAnswered) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    // Speech is free only with both an allowed runtime state and an activation, so this call and
    // the activate below are both needed before the check that no flag is set.
    ASSERT_EQ(h.call("overlay", "overlay_runtime_state", runtime(true, true, true)), kDone);
    EXPECT_EQ(h.next(), R"({"type":"activation_changed","allowed":true})");
    h.send(activate(1));
    h.sync();
    ASSERT_EQ(h.speech->block_flags(), 0) << "speech was free before the shutdown";

    h.send(kShutdown);
    h.send(activate(2));
    h.send(R"({"type":"set_voice_playback_blocked","blocked":true})");
    h.send(initialize());
    // Sent last on purpose: its pong proves that the commands before it were read, so the checks
    // below cannot run too early. It is also the first line to arrive, so none of those commands
    // was answered with an error.
    h.send(ping(9));
    EXPECT_EQ(h.next(), pong(9));
    EXPECT_EQ(h.host.ended(), 0);
    EXPECT_EQ(h.speech->block_flags(), 1) << "a late activate must not lift the shutdown's block";
    EXPECT_EQ(h.status().activation_generation, 1u);
    EXPECT_FALSE(h.status().voice_blocked);
    EXPECT_FALSE(h.state().connection.lock("broken").value()->has_value());
    EXPECT_EQ(h.host.parent.lines_until_quiet(), std::vector<std::string>{});
}

TEST(OverlayHost, ReadyFollowsBothLoadsAndBothReportsOnceInAnyOrder) {
    struct Step {
        const char* label;
        bool load;  // else the page's `overlay_surface_ready`
    };
    auto line = [](const Step& s) {
        std::string surface = std::string(s.label) == "overlay" ? "content" : "controls";
        return std::string(R"({"type":")") + (s.load ? "surface_loaded" : "surface_ready") + R"(","surface":")" +
               surface + R"("})";
    };
    const Step content_load{"overlay", true}, controls_load{"overlay-control", true};
    const Step content_ready{"overlay", false}, controls_ready{"overlay-control", false};
    const std::vector<std::vector<Step>> orders = {
        {content_load, controls_load, content_ready, controls_ready},
        {controls_ready, content_ready, controls_load, content_load},
        {content_load, content_ready, controls_ready, controls_load},
    };
    for (const auto& order : orders) {
        Host h;
        ASSERT_EQ(h.next(), booted_line());
        std::vector<std::string> expected;
        // The second round repeats each load and report. Nothing is added to the expected lines
        // then, so a surface that loads again or reports again must not be told to the parent
        // twice, and `ready` stays a single line.
        for (int round = 0; round < 2; ++round) {
            for (const auto& step : order) {
                if (step.load) {
                    std::string page = std::string(step.label) == "overlay" ? "overlay" : "overlay-controls";
                    // The start of a load, with a page name that is neither surface's, must add no
                    // line. Only the finished load that follows does.
                    h.host.fake().page_load(step.label, shell::PageLoad::Kind::started, "quellix://localhost/x.html");
                    h.host.fake().page_load(step.label, shell::PageLoad::Kind::finished,
                                            "quellix://localhost/" + page + ".html");
                } else {
                    std::string surface = std::string(step.label) == "overlay" ? "content" : "controls";
                    ASSERT_EQ(h.call(step.label, "overlay_surface_ready", {{"surface", surface}}), kDone);
                }
                if (round == 0) expected.push_back(line(step));
            }
            if (round == 0) expected.push_back(R"({"type":"ready"})");
        }
        EXPECT_EQ(h.sync(), expected) << line(order[0]);
        EXPECT_TRUE(h.status().ready_reported);
    }
}

TEST(OverlayHost, OnlyAFinishedLoadOfAnOverlayPageCounts) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    // None of these may count: a load that has only started, and the blank page in either
    // spelling, as the scheme of a URL does not depend on case. The finished load in "main" below
    // is ignored because of its window.
    const shell::PageLoad loads[] = {
        {shell::PageLoad::Kind::started, "quellix://localhost/overlay.html"},
        {shell::PageLoad::Kind::finished, "about:blank"},
        {shell::PageLoad::Kind::finished, "ABOUT:blank"},
    };
    for (const auto& load : loads) h.host.fake().page_load("overlay", load.kind, load.url);
    h.host.fake().page_load("main", shell::PageLoad::Kind::finished, "quellix://localhost/index.html");
    EXPECT_EQ(h.sync(), std::vector<std::string>{});
    EXPECT_FALSE(h.status().content_loaded);

    // Loaded three times, told once.
    for (int i = 0; i < 3; ++i) {
        h.host.fake().page_load("overlay", shell::PageLoad::Kind::finished, "quellix://localhost/overlay.html");
    }
    EXPECT_EQ(h.sync(), std::vector<std::string>{R"({"type":"surface_loaded","surface":"content"})"});
}

TEST(OverlayHost, ASurfaceCommandSpeaksOnlyForItsOwnWindow) {
    struct Case {
        const char* label;
        const char* surface;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"overlay", "content", ""},           {"overlay", "controls", kSurfaceIdentityMismatch},
        {"overlay-control", "controls", ""},  {"overlay-control", "content", kSurfaceIdentityMismatch},
        {"main", "content", kUnknownSurface}, {"main", "controls", kUnknownSurface},
    };
    for (const char* command : {"overlay_surface_ready", "overlay_surface_heartbeat", "overlay_surface_failed"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + " from " + c.label + " for " + c.surface);
            // A host for each combination, because an accepted failure report ends it.
            Host h;
            ASSERT_EQ(h.next(), booted_line());
            // Moves the clock off the start, so that a heartbeat taken now, at t0 + 3 s, differs
            // from one that might have been set when the host started.
            h.clock.advance(3s);
            auto reply = h.call(c.label, command, {{"surface", c.surface}});
            EXPECT_EQ(reply, c.error.empty() ? kDone : refused(c.error));
            auto status = h.status();
            bool content = c.error.empty() && std::string(c.surface) == "content";
            bool controls = c.error.empty() && std::string(c.surface) == "controls";
            // A ready report counts as a heartbeat too; a failure report does not.
            bool beats = std::string(command) != "overlay_surface_failed";
            EXPECT_EQ(status.content_heartbeat, content && beats ? std::optional(h.t0 + 3s) : std::nullopt);
            EXPECT_EQ(status.controls_heartbeat, controls && beats ? std::optional(h.t0 + 3s) : std::nullopt);
            EXPECT_EQ(status.content_ready, content && std::string(command) == "overlay_surface_ready");
            EXPECT_EQ(status.controls_ready, controls && std::string(command) == "overlay_surface_ready");
            std::vector<std::string> written;
            if (c.error.empty() && std::string(command) == "overlay_surface_ready") {
                written = {std::string(R"({"type":"surface_ready","surface":")") + c.surface + R"("})"};
            }
            // The error carries the name of the surface that failed, and the host ends with 24. A
            // refused report ends nothing, which the other branch checks.
            if (c.error.empty() && std::string(command) == "overlay_surface_failed") {
                written = {error_line(std::string("overlay_") + c.surface + "_bootstrap_failed")};
                EXPECT_EQ(h.host.ended(), 24);
            } else {
                EXPECT_EQ(h.host.ended(0ms), std::nullopt);
            }
            EXPECT_EQ(h.host.parent.lines_until_quiet(), written);
        }
    }
}

// The pages' shared process ends (a crash, the out-of-memory killer): both windows report it. The windows are
// hidden at once, the parent hears one error, and the host ends as after a failed page start.
TEST(OverlayHost, AnEndedPageProcessHidesBothWindowsAndEndsTheHostOnce) {
    for (const char* first : {"overlay", "overlay-control"}) {
        SCOPED_TRACE(first);
        Host h;
        ASSERT_EQ(h.next(), booted_line());
        const std::string second = std::string(first) == "overlay" ? "overlay-control" : "overlay";
        h.host.fake().web_process_end(first);
        EXPECT_TRUE(h.hidden("overlay"));
        EXPECT_TRUE(h.hidden("overlay-control"));
        // The second window reports the same end, here with another reason. It must not cause a
        // second error: the only line names the surface that reported first.
        h.host.fake().web_process_end(second, shell::WebProcessEnd::Reason::memory_limit);
        EXPECT_EQ(h.host.ended(), 24);
        EXPECT_EQ(h.host.parent.lines_until_quiet(),
                  std::vector<std::string>{error_line(std::string(first) == "overlay"
                                                          ? "overlay_content_bootstrap_failed"
                                                          : "overlay_controls_bootstrap_failed")});
    }
    // Another window's page is none of the host's business.
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    h.host.fake().web_process_end("main");
    EXPECT_EQ(h.host.ended(0ms), std::nullopt);
    EXPECT_FALSE(h.hidden("overlay"));
}

TEST(OverlayHost, SurfaceReadyIsSentOnceAndHeartbeatsOnlyRefresh) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    EXPECT_EQ(h.call("overlay", "overlay_surface_heartbeat", {{"surface", "content"}}), kDone);
    EXPECT_FALSE(h.status().content_ready) << "a heartbeat does not make a page ready";
    h.clock.advance(1s);
    EXPECT_EQ(h.call("overlay", "overlay_surface_ready", {{"surface", "content"}}), kDone);
    h.clock.advance(1s);
    EXPECT_EQ(h.call("overlay", "overlay_surface_ready", {{"surface", "content"}}), kDone);
    // The second ready report came at t0 + 2 s. It refreshes the heartbeat although, as the next
    // check shows, the parent hears of it only once.
    EXPECT_EQ(h.status().content_heartbeat, h.t0 + 2s);
    EXPECT_EQ(h.sync(), std::vector<std::string>{R"({"type":"surface_ready","surface":"content"})"});
}

// The argument is an `OverlaySurface`, decoded as inside a protocol message: a name, or a map of one name to
// null or an empty object; a refusal is that decoder's text inside the bridge's argument error.
TEST(OverlayHost, TheSurfaceArgumentIsDecodedByItsTypesRules) {
    struct Case {
        Json surface;
        std::string error;  // empty: accepted as the content surface
    };
    const std::string prefix = "command overlay_surface_heartbeat: invalid argument `surface`: ";
    // A name alone and a map from that name to null or {} mean the same. An empty map is refused
    // for having no key at all, while null and 7 fail earlier because they are neither a string
    // nor a map.
    const Case cases[] = {
        {"content", ""},
        {Json::parse(R"({"content":null})"), ""},
        {Json::parse(R"({"content":{}})"), ""},
        {"Content", prefix + "unknown variant `Content`, expected `content` or `controls`"},
        {Json::parse(R"({"x":null})"), prefix + "unknown variant `x`, expected `content` or `controls`"},
        {Json::parse(R"({"content":1})"), prefix + "invalid type: integer `1`, expected unit"},
        {Json::parse(R"({})"), prefix + "invalid value: map, expected map with a single key"},
        {nullptr, prefix + "invalid type: null, expected string or map"},
        {7, prefix + "invalid type: integer `7`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.surface.dump());
        Host h;
        ASSERT_EQ(h.next(), booted_line());
        h.clock.advance(1s);
        EXPECT_EQ(h.call("overlay", "overlay_surface_heartbeat", {{"surface", c.surface}}),
                  c.error.empty() ? kDone : refused(c.error));
        EXPECT_EQ(h.status().content_heartbeat, c.error.empty() ? std::optional(h.t0 + 1s) : std::nullopt);
    }
    // A missing argument is not the same as null: null reaches the decoder and gets its text,
    // while a missing one is refused by the bridge beforehand.
    Host h;
    EXPECT_EQ(h.call("overlay", "overlay_surface_heartbeat"),
              refused("command overlay_surface_heartbeat: missing required argument `surface`"));
}

TEST(OverlayHost, TheRuntimeStateReportsOnlyAChangeOfAllowedButAlwaysPublishes) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    h.send(activate(3));
    h.sync();
    struct Step {
        Json state;
        std::vector<std::string> written;
        bool lifecycle_blocked;
    };
    // Not allowed is the state at the start, so the first step has nothing to report. The third
    // repeats the second and writes no line, yet the page still gets an event, as the check for
    // exactly one more script shows.
    const Step steps[] = {
        {runtime(true, false, true), {}, true},
        {runtime(true, true, true), {R"({"type":"activation_changed","allowed":true})"}, false},
        {runtime(true, true, true), {}, false},
        {runtime(true, false, true), {R"({"type":"activation_changed","allowed":false})"}, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.state.dump());
        auto before = h.scripts("overlay").size();
        ASSERT_EQ(h.call("overlay", "overlay_runtime_state", step.state), kDone);
        EXPECT_EQ(h.sync(), step.written);
        ASSERT_EQ(h.scripts("overlay").size(), before + 1);
        EXPECT_EQ(h.scripts("overlay").back(), playback_event(step.lifecycle_blocked, false, false));
    }
    const std::string shape =
        "command overlay_runtime_state: invalid argument `state`: expected an object with exactly the keys "
        "`userEnabled` `authenticated` `gsiMatchActive`";
    Json extra = runtime(true, true, true);
    extra["state"]["debug"] = true;
    EXPECT_EQ(h.call("overlay", "overlay_runtime_state", extra), refused(shape));
    EXPECT_EQ(h.call("overlay", "overlay_runtime_state", {{"state", {{"userEnabled", true}, {"authenticated", true}}}}),
              refused(shape));
    EXPECT_EQ(h.call("overlay", "overlay_runtime_state",
                     {{"state", {{"userEnabled", 1}, {"authenticated", true}, {"gsiMatchActive", true}}}}),
              refused("command overlay_runtime_state: invalid argument `state.userEnabled`: expected a boolean"));
    // The value is that of the last accepted step. A refused call must not store the fields that
    // it did get right.
    EXPECT_EQ(h.status().runtime, (RuntimeActivationState{true, false, true})) << "refused calls change nothing";
}

TEST(OverlayHost, AdviceBoundsAreCheckedRoundedAndZeroedWhenHidden) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        AdviceBoundsPayload given;
        std::optional<AdviceBounds> stored;  // none: "Invalid overlay advice bounds"
    };
    // Positions are rounded to the nearest pixel, halves upwards: 10.5 becomes 11 and 0.4 becomes
    // 0. Sizes are rounded up, so 100.2 becomes 101 and 0.1 still covers one pixel. Each number is
    // checked by itself against 16384, so a box that starts at 16384 passes. Hidden bounds are not
    // checked at all and become zeros, even from NaN.
    const Case cases[] = {
        {{10.5, 0.4, 100.2, 0.1, true}, AdviceBounds{true, 11, 0, 101, 1}},
        {{0, 0, 16384, 16384, true}, AdviceBounds{true, 0, 0, 16384, 16384}},
        {{16384, 16384, 1, 1, true}, AdviceBounds{true, 16384, 16384, 1, 1}},
        {{2.5, 1.49, 3, 4.000001, true}, AdviceBounds{true, 3, 1, 3, 5}},
        {{0, 0, 0, 10, true}, std::nullopt},
        {{0, 0, 10, 0, true}, std::nullopt},
        {{-1, 0, 10, 10, true}, std::nullopt},
        {{0, -0.1, 10, 10, true}, std::nullopt},
        {{0, 0, 10, 16384.5, true}, std::nullopt},
        {{16384.01, 0, 10, 10, true}, std::nullopt},
        {{nan, 0, 10, 10, true}, std::nullopt},
        {{0, 0, inf, 10, true}, std::nullopt},
        {{0, -inf, 10, 10, true}, std::nullopt},
        {{-5, nan, -inf, 1e300, false}, AdviceBounds{}},
        {{10, 10, 10, 10, false}, AdviceBounds{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.given.x) + "," + std::to_string(c.given.y) + " " + std::to_string(c.given.width) +
                     "x" + std::to_string(c.given.height) + (c.given.visible ? " visible" : " hidden"));
        auto bounds = advice_bounds_from(c.given);
        if (c.stored) {
            ASSERT_TRUE(bounds.ok()) << bounds.error();
            EXPECT_EQ(bounds.value(), *c.stored);
        } else {
            EXPECT_EQ(bounds.ok() ? std::string() : bounds.error(), kInvalidAdviceBounds);
        }
    }

    Host h;
    auto bounds = [](double x, double y, double width, double height, bool visible) {
        return Json{{"bounds", {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"visible", visible}}}};
    };
    EXPECT_EQ(h.call("overlay", "overlay_advice_bounds", bounds(10.5, 0.4, 100.2, 0.1, true)), kDone);
    EXPECT_EQ(h.status().advice_bounds, (AdviceBounds{true, 11, 0, 101, 1}));
    EXPECT_EQ(h.call("overlay", "overlay_advice_bounds", bounds(0, 0, 0, 10, true)), refused(kInvalidAdviceBounds));
    EXPECT_EQ(h.call("overlay-control", "overlay_advice_bounds", bounds(1, 1, 1, 1, true)),
              refused(kBoundsNotFromContent));
    // Both the window and the bounds are wrong here. The answer names the window, so the sender is
    // checked first.
    EXPECT_EQ(h.call("main", "overlay_advice_bounds", bounds(-1, 0, 0, 0, true)), refused(kBoundsNotFromContent));
    EXPECT_EQ(h.status().advice_bounds, (AdviceBounds{true, 11, 0, 101, 1})) << "refused bounds change nothing";
    EXPECT_EQ(h.call("overlay", "overlay_advice_bounds", bounds(-7, 0.5, -1, 99999, false)), kDone);
    EXPECT_EQ(h.status().advice_bounds, AdviceBounds{});
    EXPECT_EQ(
        h.call("overlay", "overlay_advice_bounds", {{"bounds", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}}}),
        refused("command overlay_advice_bounds: invalid argument `bounds`: expected an object with exactly the "
                "keys `x` `y` `width` `height` `visible`"));
}

// Where the content page draws: checked, widened to whole pixels, and handed to the content window, which
// draws nothing of its own before the page says so.
TEST(OverlayHost, DrawnRegionsAreCheckedWidenedAndGivenToTheContentWindow) {
    using Rect = shell::WindowOp::DrawnArea::Rect;
    using Rects = std::vector<Rect>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> given;
        std::optional<Rects> rects;  // none: "Invalid overlay drawn regions"
    };
    // Four numbers for each rectangle: x, y, width, height. Both edges are moved outwards to whole
    // pixels: 10.5 to 110.7 becomes 10 to 111, so the width is 101, and 2.5 to 5.5 becomes 2 to 6,
    // so the width is 4. Rounding the width alone would give 3 and cut off part of the drawing. A
    // list that is not a multiple of four is refused.
    const Case cases[] = {
        {{}, Rects{}},
        {{10.5, 0.4, 100.2, 0.1, 0, 0, 16384, 16384}, Rects{{10, 0, 101, 1}, {0, 0, 16384, 16384}}},
        {{2.5, 1.5, 3, 4}, Rects{{2, 1, 4, 5}}},
        {{1, 2, 3}, std::nullopt},
        {{-0.5, 0, 10, 10}, std::nullopt},
        {{0, 0, 0, 10}, std::nullopt},
        {{0, 0, 10, 16384.5}, std::nullopt},
        {{nan, 0, 10, 10}, std::nullopt},
        {std::vector<double>(4 * (kMaxDrawnRegions + 1), 1.0), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Json(c.given).dump());
        auto rects = drawn_regions_from(c.given);
        if (c.rects) {
            ASSERT_TRUE(rects.ok()) << rects.error();
            EXPECT_EQ(rects.value(), *c.rects);
        } else {
            EXPECT_EQ(rects.ok() ? std::string() : rects.error(), kInvalidDrawnRegions);
        }
    }
    // Exactly the greatest number of regions is still accepted; the last case above has one more.
    EXPECT_TRUE(drawn_regions_from(std::vector<double>(4 * kMaxDrawnRegions, 1.0)).ok());

    Host h;
    ASSERT_EQ(h.next(), booted_line());
    // An empty list and no list mean opposite things: with an empty list the window draws nothing,
    // without one it is not limited and draws everywhere.
    auto drawn = [&] { return h.host.fake().window("overlay")->drawn_area; };
    EXPECT_EQ(drawn(), Rects{}) << "nothing is drawn before the page says so";
    EXPECT_EQ(h.host.fake().window("overlay-control")->drawn_area, std::nullopt) << "the controls draw everywhere";
    EXPECT_EQ(h.call("overlay", "overlay_drawn_regions", {{"regions", {1160, 24.5, 360, 64, 1549, 108, 14, 144}}}),
              kDone);
    EXPECT_EQ(drawn(), (Rects{{1160, 24, 360, 65}, {1549, 108, 14, 144}}));
    EXPECT_EQ(h.call("overlay-control", "overlay_drawn_regions", {{"regions", {0, 0, 1, 1}}}),
              refused(kRegionsNotFromContent));
    EXPECT_EQ(h.call("overlay", "overlay_drawn_regions", {{"regions", {0, 0, -1, 1}}}), refused(kInvalidDrawnRegions));
    // A string among the numbers is refused while the argument is decoded, with the bridge's text,
    // before the regions themselves are checked.
    EXPECT_EQ(h.call("overlay", "overlay_drawn_regions", {{"regions", {0, "0", 1, 1}}}),
              refused("command overlay_drawn_regions: invalid argument `regions`: expected an array of numbers"));
    EXPECT_EQ(drawn(), (Rects{{1160, 24, 360, 65}, {1549, 108, 14, 144}})) << "refused regions change nothing";
    EXPECT_EQ(h.call("overlay", "overlay_drawn_regions", {{"regions", Json::array()}}), kDone);
    EXPECT_EQ(drawn(), Rects{});
}

TEST(OverlayHost, ThePanelTogglesForBothWindowsAndTheParentExpandsIt) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    EXPECT_EQ(h.call("overlay-control", "toggle_overlay_panel"), answered(true));
    EXPECT_EQ(h.call("overlay", "overlay_panel_state"), answered(true));
    // Lifecycle (1) and panel (2). The lifecycle bit is there because nothing has activated this
    // host.
    EXPECT_EQ(h.speech->block_flags(), 3);
    EXPECT_EQ(h.call("overlay-control", "toggle_overlay_panel"), answered(false));
    EXPECT_EQ(h.scripts("overlay"), (std::vector<std::string>{panel_event(true), playback_event(true, true, false),
                                                              panel_event(false), playback_event(true, false, false)}));
    EXPECT_EQ(h.scripts("overlay-control"), (std::vector<std::string>{panel_event(true), panel_event(false)}));
    EXPECT_EQ(h.call("overlay-control", "toggle_overlay_panel"), answered(true));
    // A deactivate expands the panel just as an activate does, so the panel's bit is gone
    // afterwards and only the lifecycle's is left.
    h.send(deactivate(1));
    h.sync();
    EXPECT_EQ(h.call("overlay-control", "overlay_panel_state"), answered(false));
    EXPECT_EQ(h.speech->block_flags(), 1);
}

TEST(OverlayHost, TheVoiceFlagBlocksSpeechFromEitherSide) {
    Host h;
    ASSERT_EQ(h.next(), booted_line());
    auto before = h.speech->generation();
    EXPECT_EQ(h.call("overlay-control", "set_overlay_voice_blocked", {{"blocked", true}}), kDone);
    // Lifecycle (1) and voice (4).
    EXPECT_EQ(h.speech->block_flags(), 5);
    EXPECT_EQ(h.speech->generation(), before + 2) << "the lifecycle bit and the voice bit, each set again";
    before = h.speech->generation();
    EXPECT_EQ(h.call("overlay", "overlay_playback_state"),
              answered(Json{{"lifecycleBlocked", true}, {"panelBlocked", false}, {"voiceBlocked", true}}));
    EXPECT_EQ(h.speech->generation(), before) << "reading the state changes nothing";
    EXPECT_EQ(h.call("overlay", "set_overlay_voice_blocked", {{"blocked", "yes"}}),
              refused("command set_overlay_voice_blocked: invalid argument `blocked`: expected a boolean"));

    h.send(R"({"type":"set_voice_playback_blocked","blocked":false})");
    EXPECT_EQ(h.sync(), std::vector<std::string>{}) << "neither side tells the other";
    EXPECT_EQ(h.speech->block_flags(), 1);
    EXPECT_EQ(h.scripts("overlay").back(), playback_event(true, false, false));
}

// In a child of its own, as the host's first step: nothing printed reaches the protocol, and no child of
// the host could inherit one of its pipes.
TEST(OverlayHostProcess, StandardStreamsAreMovedOffZeroAndOne) {
    int to_child[2], from_child[2], errors[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as a launcher might leave one
    ASSERT_GE(inherited, 0);
    // Written before the fork and small enough for the pipe to hold, so it cannot block although
    // nobody reads yet.
    ASSERT_EQ(::write(to_child[1], "command\n", 8), 8);
    ::close(to_child[1]);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not use the test macros: their failures would be recorded in its own copy of
    // the test and lost. It collects a bit for each kind of failure instead and hands them over as
    // its exit status, where the sum of 127 still fits.
    if (child == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::dup2(errors[1], 2);
        // Takes over the pipes that were just put on 0 and 1. From here on the parent's commands
        // and the replies go through the returned descriptors, which must be 3 or higher.
        auto streams = platform::take_standard_streams();
        auto cloexec = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
        int failed = 0;
        if (streams.input.get() < 3 || !cloexec(streams.input.get())) failed |= 1;
        if (streams.output.get() < 3 || !cloexec(streams.output.get())) failed |= 2;
        // A descriptor that came from outside, without the flag, must have it now too, or a
        // program started by the host would get it.
        if (!cloexec(inherited)) failed |= 4;
        // The three standard numbers are the exception: without them, a program started later
        // would begin with closed standard streams.
        if (cloexec(0) || cloexec(1) || cloexec(2)) failed |= 8;
        char buffer[16];
        // Reading must give the end of the file at once. If the pipe were still on 0, this would
        // take the 8 bytes that the next check expects.
        if (::read(0, buffer, sizeof buffer) != 0) failed |= 16;  // /dev/null
        if (::read(streams.input.get(), buffer, sizeof buffer) != 8) failed |= 32;
        if (::write(1, "printed\n", 8) != 8) failed |= 64;  // lands on standard error
        if (::write(streams.output.get(), "protocol\n", 9) != 9) failed |= 64;
        ::_exit(failed);
    }
    // The parent has to close its copies of the writing ends: a pipe reports its end only when no
    // writer is left, so `drain` would otherwise wait for ever.
    for (int fd : {to_child[0], from_child[1], errors[1], inherited}) ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Reads until every writer is gone, so the comparisons below cover all that came through each
    // pipe: a stray byte of printed text among the protocol would fail them.
    auto drain = [](int fd) {
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return text;
    };
    EXPECT_EQ(drain(from_child[0]), "protocol\n");
    EXPECT_EQ(drain(errors[0]), "printed\n");
}

}  // namespace
}  // namespace quellix::overlay::host
