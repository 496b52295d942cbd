/*
 * Unit tests that drive the application's two modes, the main window and the overlay host, through
 * a fake window toolkit. Most of them build an app in a builder callback, send a command by window
 * label and name, and compare the JSON reply, which holds either `ok` true with a `value` or `ok`
 * false with an `error`. The main mode's tests share a fixture whose environment, clock and
 * supervisor state are handed to the app and can be changed or read by the test while it runs. The
 * host's tests add a fake parent process at the other end of the host's standard streams. The
 * remaining tests check argument reading, address checking, trimming, page recovery and memory
 * pressure on their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>

#include "../dota_test_support.h"
#include "../eventually.h"
#include "../fake_app.h"
#include "../overlay_host_testing.h"
#include "../temp_dir.h"
#include "agent/managed_agent.h"
#include "app/main_mode.h"
#include "app/main_window.h"
#include "app/mode.h"
#include "app/overlay_host_mode.h"
#include "assets/window_labels.h"
#include "overlay/host/overlay_host.h"
#include "platform/loopback.h"
#include "shell/commands.h"
#include "shell/fake/fake_backend.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/text.h"
#include "tts/speech_control.h"

namespace quellix::app {

using assets::kOverlayWindow;

namespace {

namespace fs = std::filesystem;
using shell::CommandArgs;

// The switch counts as a whole argument, in its exact spelling and at any position, even the
// first, where the program name normally stands. Repeating it changes nothing, and an empty
// argument list is answered with false.
TEST(Mode, OverlayHostSwitchAnywhereExactly) {
    struct Case {
        // The views point at string literals, so they stay valid for the whole test.
        std::vector<std::string_view> args;
        bool host;
    };
    const Case cases[] = {
        {{"quellix"}, false},
        {{"quellix", "--overlay-host"}, true},
        {{"--overlay-host"}, true},
        {{"quellix", "x", "--overlay-host", "y"}, true},
        {{"quellix", "--overlay-host", "--overlay-host"}, true},
        {{"quellix", "--Overlay-Host"}, false},
        {{"quellix", "--overlay-host="}, false},
        {{"quellix", "--overlay-host=1"}, false},
        {{"quellix", "--overlay-hosts"}, false},
        {{"quellix", " --overlay-host"}, false},
        {{"quellix", "-overlay-host"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the joined arguments tell which one failed.
        std::string shown;
        for (auto a : c.args) shown += std::string(a) + " ";
        EXPECT_EQ(is_overlay_host_mode(c.args), c.host) << shown;
    }
}

// Both filters edit the list in place and compare whole labels: `Main`, `main ` with a trailing
// space and `overlay-controls` are near misses that must go. The order of the input survives, so
// `overlay-control` stays ahead of `overlay`.
TEST(Mode, EachModeKeepsItsWindowsInOrder) {
    auto window = [](const char* label) {
        shell::WindowConfig w;
        w.label = label;
        return w;
    };
    std::vector<shell::WindowConfig> all = {
        window("overlay-control"),  window("main"), window("debug"), window("overlay"), window("Main"),
        window("overlay-controls"), window("main ")};
    // Reduces the configurations to their labels in list order, so that one comparison checks both
    // which windows stay and how they are ordered.
    auto labels = [](const std::vector<shell::WindowConfig>& ws) {
        std::vector<std::string> out;
        for (const auto& w : ws) out.push_back(w.label);
        return out;
    };
    // The filters change their argument, so each one gets its own copy of the full list.
    auto main = all;
    keep_main_window(main);
    EXPECT_EQ(labels(main), (std::vector<std::string>{"main"}));
    auto host = all;
    keep_overlay_windows(host);
    EXPECT_EQ(labels(host), (std::vector<std::string>{"overlay-control", "overlay"}));
}

// A missing key and a null are treated alike: the optional readers answer nullopt, the required
// ones say that the argument is missing. A value of another kind is refused, never converted, so
// the string `1` is neither a number nor a boolean.
TEST(CommandArgs, KindsAndRefusals) {
    // The values sit on the edges of the readers: 4294967295 is the largest unsigned 32-bit
    // integer and too big for a signed one, and 2.0 is stored as a floating-point number, so it is
    // no integer although its fraction is zero.
    Json args = {{"text", "hi"}, {"flag", true},     {"n", 5},         {"neg", -3},         {"big", 4294967295u},
                 {"frac", 1.5},  {"zero_frac", 2.0}, {"nul", nullptr}, {"word", "content"}, {"numtext", "1"}};
    // The command name given here is the one that starts each refusal text below.
    CommandArgs a("speak_text", args);
    EXPECT_EQ(a.string("text").value(), "hi");
    EXPECT_EQ(a.boolean("flag").value(), true);
    EXPECT_EQ(a.optional_i32("n").value(), 5);
    EXPECT_EQ(a.optional_i32("neg").value(), -3);
    EXPECT_EQ(a.optional_u32("big").value(), 4294967295u);
    EXPECT_EQ(a.optional_i32("absent").value(), std::nullopt);
    EXPECT_EQ(a.optional_i32("nul").value(), std::nullopt) << "null means not given";
    EXPECT_EQ(a.optional_string("nul").value(), std::nullopt);
    EXPECT_EQ(a.word("word", {"content", "controls"}).value(), "content");
    EXPECT_EQ(a.number("frac").value(), 1.5);
    EXPECT_EQ(a.number("neg").value(), -3.0);
    EXPECT_EQ(a.number("big").value(), 4294967295.0) << "integers of any size are numbers too";

    struct Refusal {
        Result<int> result;
        const char* text;
    };
    // Drops the value and keeps the error, so that readers with different result types fit into
    // one array. An unexpected success becomes 0, which the check in the loop then reports.
    auto as_int = [](auto r) -> Result<int> {
        if (!r) return std::move(r).take_error();
        return 0;
    };
    const Refusal refusals[] = {
        {as_int(a.string("missing")), "command speak_text: missing required argument `missing`"},
        {as_int(a.string("nul")), "command speak_text: missing required argument `nul`"},
        {as_int(a.string("n")), "command speak_text: invalid argument `n`: expected a string"},
        {as_int(a.boolean("numtext")), "command speak_text: invalid argument `numtext`: expected a boolean"},
        {as_int(a.boolean("missing")), "command speak_text: missing required argument `missing`"},
        {as_int(a.optional_i32("frac")),
         "command speak_text: invalid argument `frac`: expected a signed 32-bit integer"},
        {as_int(a.optional_i32("zero_frac")),
         "command speak_text: invalid argument `zero_frac`: expected a signed 32-bit integer"},
        {as_int(a.optional_i32("big")), "command speak_text: invalid argument `big`: expected a signed 32-bit integer"},
        {as_int(a.optional_u32("neg")),
         "command speak_text: invalid argument `neg`: expected an unsigned 32-bit integer"},
        {as_int(a.optional_i32("numtext")),
         "command speak_text: invalid argument `numtext`: expected a signed 32-bit integer"},
        {as_int(a.number("numtext")), "command speak_text: invalid argument `numtext`: expected a number"},
        {as_int(a.number("nul")), "command speak_text: missing required argument `nul`"},
        {as_int(a.word("text", {"content", "controls"})),
         "command speak_text: invalid argument `text`: expected one of \"content\" \"controls\""},
    };
    for (const auto& r : refusals) {
        // The assertion has to stop the test here, because the next line reads an error that a
        // successful result does not have.
        ASSERT_FALSE(r.result.ok()) << r.text;
        EXPECT_EQ(r.result.error(), r.text);
    }
}

// A record must have the listed keys and no others. Too few keys, too many keys and a value that
// is no object all get the same text, which lists the keys that were expected.
TEST(CommandArgs, RecordsHaveExactlyTheirKeys) {
    Json args = {{"good", {{"x", 1}, {"visible", true}}},
                 {"missing", {{"x", 1}}},
                 {"extra", {{"x", 1}, {"visible", true}, {"y", 2}}},
                 {"not_object", {1, 2}}};
    CommandArgs a("overlay_advice_bounds", args);
    auto good = a.record("good", {"x", "visible"});
    ASSERT_TRUE(good.ok());
    // The name passed here becomes the prefix of the inner argument names, which is how the page
    // gets to read `good.x` instead of just `x`.
    auto inner = a.nested("good", good.value());
    EXPECT_EQ(inner.boolean("visible").value(), true);
    // `x` holds the number 1, yet the record was accepted: record() looks at the keys, and the
    // type of a value is checked when it is read.
    EXPECT_EQ(inner.string("x").error(), "command overlay_advice_bounds: invalid argument `good.x`: expected a string");
    for (const char* key : {"missing", "extra", "not_object"}) {
        auto refused = a.record(key, {"x", "visible"});
        ASSERT_FALSE(refused.ok()) << key;
        EXPECT_EQ(refused.error(), "command overlay_advice_bounds: invalid argument `" + std::string(key) +
                                       "`: expected an object with exactly the keys `x` `visible`");
    }
}

TEST(ExternalUrl, ChecksInOrder) {
    struct Case {
        const char* url;
        const char* result;  // the trimmed address, or the refusal
        bool ok;
    };
    const Case cases[] = {
        {"https://steamcommunity.com/openid/login?x=1", "https://steamcommunity.com/openid/login?x=1", true},
        {"  \t https://a.example/ \n", "https://a.example/", true},
        {"\xE3\x80\x80http://a.example\xC2\xA0", "http://a.example", true},
        {"http://", "http://", true},
        {"\r\nhttp://a.example\r\n", "http://a.example", true},
        {"HTTPS://a.example", "Можно открыть только http/https ссылку.", false},
        {"ftp://a.example", "Можно открыть только http/https ссылку.", false},
        {"a.example", "Можно открыть только http/https ссылку.", false},
        {"javascript:alert(1)", "Можно открыть только http/https ссылку.", false},
        {"", "Можно открыть только http/https ссылку.", false},
        {"http:/a", "Можно открыть только http/https ссылку.", false},
        {"https://a.example/\nInjected: 1", "Некорректная ссылка.", false},
        {"https://a.example/\rx", "Некорректная ссылка.", false},
        {"ftp://a\n", "Можно открыть только http/https ссылку.", false},
    };
    for (const auto& c : cases) {
        auto checked = checked_external_url(c.url);
        ASSERT_EQ(checked.ok(), c.ok) << c.url;
        // The assertion above has made sure that c.ok matches the result, so this reads the value
        // or the error according to which one is there.
        EXPECT_EQ(c.ok ? checked.value() : checked.error(), c.result) << c.url;
    }
}

// The first input has a line separator (U+2028) in front and a thin space (U+2009) at the end,
// three bytes each in UTF-8. Both go together with the plain spaces next to them, while the space
// between the letters stays.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA8 a b \xE2\x80\x89"), "a b");
    // The literal is split because `a` is a hexadecimal digit: written in one piece, it would be
    // read as part of the escape before it.
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                      "a"),
              "\xE2\x80\x8B"
              "a")
        << "zero-width space is not white space";
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    // The byte 0xFF never occurs in valid UTF-8. It counts as content and ends the trimming, so
    // the spaces behind it stay as well.
    EXPECT_EQ(trim_unicode_whitespace("\xFF a \xFF"), "\xFF a \xFF") << "invalid bytes stay";
}

// No host ever starts: the table's tests run no supervisor thread.
class NoHostLauncher final : public overlay::supervisor::HostLauncher {
public:
    // A failed launch is an ordinary result, so a call that got this far would receive the error
    // and no process would start.
    Result<overlay::supervisor::LaunchedHost> launch() override { return err("no host in these tests"); }
};

// The main mode's table and hooks through the fake toolkit, over a private environment.
class MainTable : public ::testing::Test {
protected:
    // The agent is built from env_ here, so a derived fixture that wants another endpoint has to
    // change env_ before it calls this.
    void SetUp() override {
        // An external agent: the quit path stops it without any process to end.
        auto agent = agent::ManagedAgent::build(env_, clock_, agent::HostPaths{});
        // A fatal failure in SetUp makes the test framework skip the test body, so no test goes on
        // with an app that was never built.
        ASSERT_TRUE(agent.ok()) << agent.error();
        app_.emplace(
            [&](shell::AppBuilder& builder) {
                // The callback takes SetUp's local by reference and moves out of it, so it may run
                // only once and has to run before SetUp returns.
                builder.manage(std::move(agent.value()));
                // The fixture keeps its own share of this state, which lets a test look at what a
                // command or the quit has changed in it.
                builder.manage(overlay_);
                // No Dota running, whatever this machine runs.
                auto system = dota::native_dota_system(env_);
                // Four of the five parts come from the native system. The process source is the
                // one that is replaced.
                builder.manage(std::make_shared<dota::DotaSystem>(
                    dota::DotaSystem{system.env, system.style, system.files, processes_, system.system_steam_roots}));
                add_main_hooks(builder);
                builder.setup(build_tray);
            },
            test_support::windows_context({"main"}));
        ASSERT_TRUE(app_->handle.has_value());
    }

    // Sends a command as the page in the given window would and returns the whole reply. The
    // default label is the one window that this fixture creates.
    Json call(const std::string& command, Json args = Json::object(), const std::string& label = "main") {
        return app_->call(label, command, std::move(args));
    }
    shell::FakeBackend& fake() { return app_->fake; }

    // Members are initialised in the order of their declaration, and the paths in env_ are made
    // from this folder, so it has to stay ahead of env_.
    test_support::TempDir dir_;
    // No Steam anywhere: the home folder does not exist.
    MapEnv env_{std::map<std::string, std::string>{{"MORVASH_GSI_AGENT_MANAGED", "0"},
                                                   {"GSI_AGENT_ENDPOINT", "http://127.0.0.1:+3000"},
                                                   {"GSI_AGENT_LOCAL_API_TOKEN", std::string(64, 'a')},
                                                   {"GSI_AGENT_DATA_DIR", dir_ / "agent"},
                                                   {"HOME", dir_ / "home"}}};
    FakeClock clock_;
    // No test here puts a process into it, so gsi_config_status reports that Dota is not running.
    dota::test::FakeProcessSource processes_;
    // Takes clock_ in its initialiser, so it has to be declared after it.
    std::shared_ptr<overlay::supervisor::OverlaySupervisorState> overlay_ =
        std::make_shared<overlay::supervisor::OverlaySupervisorState>(clock_, std::make_shared<NoHostLauncher>());
    // Declared last so that it is destroyed first, while the environment, the clock and the
    // supervisor state handed to it still exist. It is optional because SetUp has to build the
    // agent before the app.
    std::optional<test_support::FakeApp> app_;
};

// The reply that a page gets for a failed command, whether the arguments, the command itself or
// the lookup of its name failed.
Json refused(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }
// The reply of a command that succeeds and has nothing to return.
const Json kNull = Json{{"ok", true}, {"value", nullptr}};

// Sorting makes the comparison independent of the order in the table. A name listed twice would
// stay in the result twice and fail the comparison.
std::vector<std::string> names(const shell::CommandTable& table) {
    std::vector<std::string> out;
    for (const auto& command : table) out.push_back(command.name);
    std::sort(out.begin(), out.end());
    return out;
}

// The lists are complete, so a command added to a mode or taken from it has to be changed here
// too. Three names are in both modes: `agent_connection`, `dota_hud_layout` and
// `set_overlay_voice_blocked`.
TEST(ModeTables, EachModeAnswersExactlyItsCommands) {
    EXPECT_EQ(
        names(main_commands()),
        (std::vector<std::string>{"agent_connection", "agent_endpoint", "agent_lifecycle_status", "close_main_window",
                                  "dota_hud_layout", "enter_game_mode", "find_dota_gsi_dirs", "gsi_config_status",
                                  "install_gsi_config", "leave_game_mode", "minimize_main_window", "open_debug_window",
                                  "open_external_url", "set_overlay_voice_blocked", "start_main_window_drag"}));
    EXPECT_EQ(names(overlay_host_commands()),
              (std::vector<std::string>{"agent_connection", "cancel_speech", "claim_tts_advice", "dota_hud_layout",
                                        "overlay_advice_bounds", "overlay_drawn_regions", "overlay_panel_state",
                                        "overlay_playback_state", "overlay_runtime_state", "overlay_surface_failed",
                                        "overlay_surface_heartbeat", "overlay_surface_ready",
                                        "set_overlay_voice_blocked", "speak_text", "toggle_overlay_panel"}));
}

// The repeated name stands in two different tables, so the check has to cover the joined list and
// not just each table by itself.
TEST(ModeTablesDeathTest, ANameListedTwiceIsRefusedAtStartUp) {
    auto answer = [](shell::App&) -> Result<Json> { return Json(nullptr); };
    shell::CommandTable first = {shell::command("cancel_speech", answer)};
    shell::CommandTable second = {shell::command("speak", answer), shell::command("cancel_speech", answer)};
    // The statement runs in a child process, so its abnormal end does not take the test run with
    // it. The text is matched against what the child writes to standard error.
    EXPECT_DEATH((void)shell::join_commands({first, second}), "command cancel_speech is listed twice");
    // The counterpart without a repeated name: one command from each table gives two.
    EXPECT_EQ(shell::join_commands({first, {shell::command("speak", answer)}}).size(), 2u);
}

TEST_F(MainTable, WindowCommandsAndTheirFailures) {
    EXPECT_EQ(call("minimize_main_window"), kNull);
    EXPECT_TRUE(fake().window("main")->minimized);
    EXPECT_EQ(call("start_main_window_drag"), kNull);
    EXPECT_EQ(call("close_main_window"), kNull);
    // This has to be an assertion, as the next line looks into the window it found.
    ASSERT_TRUE(fake().window("main").has_value()) << "closing hides, never destroys";
    EXPECT_FALSE(fake().window("main")->visible);

    // The failure is set for one window and one operation, and its text has to reach the page
    // unchanged.
    fake().fail_next("main", shell::WindowOp::minimize, "the window system refused");
    EXPECT_EQ(call("minimize_main_window"), refused("the window system refused"));
    EXPECT_EQ(call("open_debug_window"), refused("Debug недоступен в production-сборке."));
    // Asked again to show that the first refusal left nothing behind that changes the answer.
    EXPECT_EQ(call("open_debug_window"), refused("Debug недоступен в production-сборке."));
}

TEST_F(MainTable, ArgumentErrorsAndUnknownCommands) {
    EXPECT_EQ(call("open_external_url"), refused("command open_external_url: missing required argument `url`"));
    EXPECT_EQ(call("open_external_url", {{"url", 5}}),
              refused("command open_external_url: invalid argument `url`: expected a string"));
    // A string passes the argument check and is then refused by the address check, so the text has
    // no `command ...` prefix here.
    EXPECT_EQ(call("open_external_url", {{"url", "ftp://x"}}), refused("Можно открыть только http/https ссылку."));
    // The first two exist in the overlay host's table, but this mode answers them like names that
    // exist nowhere. The others show that a name has to match exactly, in its case and without
    // extra spaces, and that an empty name is an unknown one.
    for (const char* unknown : {"speak_text", "claim_tts_advice", "Close_main_window", "close_main_window ", ""}) {
        EXPECT_EQ(call(unknown), refused(std::string(shell::kUnknownCommand))) << unknown;
    }
}

// The system's opener may take its time (one that starts the browser itself waits for it): it runs off the main
// thread, which keeps answering the page, and its answer reaches the page whenever it comes.
TEST_F(MainTable, OpeningAnAddressNeverHoldsTheMainThreadAndALateFailureReachesThePage) {
    test_support::TempDir bin;
    const fs::path release = bin.path() / "release";
    const fs::path asked = bin.path() / "asked";
    // Opening a named pipe for reading waits until someone opens it for writing. That lets the
    // test decide when the opener ends.
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    {
        // The block closes the stream, so the script is completely written, and no longer open for
        // writing, by the time it is started.
        std::ofstream script(bin.path() / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << asked.string() << "'\nread line < '" << release.string()
               << "'\nexit 4\n";
    }
    // A file created through a stream is not executable, and the opener has to be started as a
    // program.
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    // The old value is kept to be put back at the end. The test's folder goes in front, so its
    // `xdg-open` is found before an installed one.
    const std::string path = Env::real().get("PATH").value_or("/usr/bin:/bin");
    ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);

    // The call waits for its reply, which does not come before the script ends. It needs its own
    // thread so that this one can try the main thread and then release the script.
    auto reply = std::async(std::launch::async, [&] {
        return call("open_external_url", {{"url", " https://example.com/a?b=1 "}});
    });
    // The shell creates the file empty before printf writes to it, so the file being there is not
    // enough: its size shows that the address has arrived.
    const bool started = test_support::eventually([&] { return fs::exists(asked) && fs::file_size(asked) > 0; });
    EXPECT_TRUE(started) << "the opener was not started";
    // If the script never ran, nobody would read from the pipe, and opening it for writing below
    // would block the test forever.
    if (started) {
        EXPECT_EQ(call("minimize_main_window"), kNull) << "the main thread waits for the opener";
        // Waiting for zero milliseconds just asks whether the reply is there yet.
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "answered before the opener ended";
        std::ofstream(release) << "go\n";
    }
    // Waits for the late reply. PATH is put back after this, so it does not change while the call
    // is still running.
    EXPECT_EQ(reply.get(), refused("Не удалось открыть ссылку в браузере: xdg-open вернул 4."));
    ::setenv("PATH", path.c_str(), 1);
    std::ifstream in(asked);
    // The spaces around the address are gone, so the opener was given the trimmed form. The line
    // break comes from the script's printf.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "https://example.com/a?b=1\n");
}

TEST_F(MainTable, HudLayoutReadsItsOptionalSteamId) {
    // No Steam anywhere, so every call that reaches the body answers the undetected layout.
    const Json undetected = {{"ok", true},
                             {"value", {{"minimapSide", "left"}, {"minimapSize", "standard"}, {"detected", false}}}};
    // Leaving the argument out and passing null give the same answer.
    EXPECT_EQ(call("dota_hud_layout"), undetected);
    EXPECT_EQ(call("dota_hud_layout", {{"steamId", nullptr}}), undetected);
    EXPECT_EQ(call("dota_hud_layout", {{"steamId", "76561197960265729"}}), undetected);
    // The same id as a number is refused. It is larger than 2^53, so a page's JavaScript number
    // could not hold it exactly, and the command takes it as text.
    EXPECT_EQ(call("dota_hud_layout", {{"steamId", 76561197960265729u}}),
              refused("command dota_hud_layout: invalid argument `steamId`: expected a string"));
    // The list may be empty, so just the success and the shape of the answer are checked.
    auto dirs = call("find_dota_gsi_dirs");
    EXPECT_EQ(dirs["ok"], true);
    EXPECT_TRUE(dirs["value"].is_array());
}

TEST_F(MainTable, AgentCommandsAnswerTheExternalAgent) {
    // The fixture's environment writes the port as `+3000`, and the reply has to show it as
    // `3000`.
    EXPECT_EQ(call("agent_endpoint"), (Json{{"ok", true}, {"value", "http://127.0.0.1:3000"}}))
        << "the endpoint reaches the pages in canonical form";
    auto connection = call("agent_connection");
    EXPECT_EQ(connection["value"]["endpoint"], "http://127.0.0.1:3000");
    EXPECT_EQ(connection["value"]["localApiToken"], std::string(64, 'a'));
    auto status = call("agent_lifecycle_status");
    EXPECT_EQ(status["ok"], true);
    // Follows from the `0` that the fixture's environment gives for the managed setting.
    EXPECT_EQ(status["value"]["managed"], false);
}

// An external agent is not watched: at each ask the pages learn whether anything listens on its port, and
// open their event stream only then.
class MainTableWithListener : public MainTable {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, so the test cannot collide with something
        // that already listens on this machine.
        auto bound = platform::LoopbackListener::bind(0);
        ASSERT_TRUE(bound.ok()) << bound.error();
        listener_.emplace(std::move(bound).value());
        // This has to come before the base SetUp, which builds the agent from the environment.
        env_.set("GSI_AGENT_ENDPOINT", "http://127.0.0.1:" + std::to_string(listener_->port()));
        MainTable::SetUp();
    }
    // Keeps the port open until the test closes it. It is optional because the port is bound in
    // SetUp, where a failure can be reported.
    std::optional<platform::LoopbackListener> listener_;
};

TEST_F(MainTableWithListener, TheExternalAgentsConnectionSaysWhetherAnythingListensOnItsPort) {
    auto connection = call("agent_connection");
    EXPECT_EQ(connection["value"]["endpoint"], "http://127.0.0.1:" + std::to_string(listener_->port()));
    EXPECT_EQ(connection["value"]["listening"], true);
    listener_->close();
    // The app is the same one as before, so the answer has to be found anew at each call and not
    // remembered from the first.
    EXPECT_EQ(call("agent_connection")["value"]["listening"], false);
}

TEST_F(MainTable, TheVoiceFlagIsKeptForTheOverlayHost) {
    // Returns a copy of the flag, and the lock's result is a temporary that is gone when the
    // lambda returns, so the next command does not find the status still locked by the test.
    auto voice_blocked = [&] { return overlay_->supervisor_status.lock("broken").value()->voice_blocked; };
    EXPECT_EQ(call("set_overlay_voice_blocked", {{"blocked", true}}), kNull) << "no host: kept for the next";
    EXPECT_TRUE(voice_blocked());
    EXPECT_EQ(call("set_overlay_voice_blocked"),
              refused("command set_overlay_voice_blocked: missing required argument `blocked`"));
    EXPECT_EQ(call("set_overlay_voice_blocked", {{"blocked", "no"}}),
              refused("command set_overlay_voice_blocked: invalid argument `blocked`: expected a boolean"));
    // The flag was true before the two refused calls and still is: a missing argument or the
    // string `no` must not be taken for false.
    EXPECT_TRUE(voice_blocked());
    EXPECT_EQ(call("set_overlay_voice_blocked", {{"blocked", false}}), kNull);
    EXPECT_FALSE(voice_blocked());
}

TEST_F(MainTable, GsiCommandsInstallAndReport) {
    auto gsi = dir_.path() / "game" / "dota" / "cfg" / "gamestate_integration";
    std::filesystem::create_directories(gsi);
    // The app is already running at this point. The commands see the folder all the same, so they
    // have to look at the environment when they are called.
    env_.set("DOTA_GSI_CONFIG_DIR", gsi.string());

    auto status = call("gsi_config_status");
    ASSERT_EQ(status["ok"], true) << status.dump();
    EXPECT_EQ(status["value"]["installed"], false);
    // The folder from the environment is the one candidate, as the fixture's home folder does not
    // exist and so offers no Steam library.
    EXPECT_EQ(status["value"]["candidateDirs"], Json::array({gsi.string()}));

    auto config = (gsi / "gamestate_integration_morvash.cfg").string();
    // The answer is the full path of the written file, the same one that the status then gives as
    // `configPath`.
    EXPECT_EQ(call("install_gsi_config"), (Json{{"ok", true}, {"value", config}}));
    status = call("gsi_config_status");
    // The whole object is compared, so a field that is added or renamed fails here too. With no
    // Dota running there is also nothing to restart.
    EXPECT_EQ(status["value"], (Json{{"installed", true},
                                     {"configPath", config},
                                     {"candidateDirs", Json::array({gsi.string()})},
                                     {"dotaRunning", false},
                                     {"dotaRestartRequired", false}}));
    // Reads the file itself, as the status says nothing about its content. The address in it has
    // to be the agent's endpoint in its canonical form with `/gsi` added.
    std::ifstream file(config);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("http://127.0.0.1:3000/gsi"), std::string::npos) << text;
}

TEST_F(MainTable, CloseHidesAndTheTrayRestores) {
    EXPECT_TRUE(fake().close("main")) << "the user's close is prevented";
    EXPECT_FALSE(fake().window("main")->visible);
    // Minimised on top of being hidden, so that the restore below has both states to undo.
    call("minimize_main_window");

    using E = shell::TrayIconEvent;
    // Everything except the release of the left button in a single click is ignored. The press
    // belongs to the same click, so acting on it too would restore the window twice.
    const E ignored[] = {{E::Kind::click, E::Button::left, E::ButtonState::down},
                         {E::Kind::click, E::Button::right, E::ButtonState::up},
                         {E::Kind::click, E::Button::middle, E::ButtonState::up},
                         {E::Kind::double_click, E::Button::left, E::ButtonState::up},
                         {E::Kind::enter, E::Button::left, E::ButtonState::up},
                         {E::Kind::move, E::Button::left, E::ButtonState::up},
                         {E::Kind::leave, E::Button::left, E::ButtonState::up}};
    for (const auto& event : ignored) fake().tray_icon(event);
    // One check after all the events is enough, because an event that restored the window would
    // have left it visible.
    EXPECT_FALSE(fake().window("main")->visible);

    // The release of the left button has to show the window, undo the minimising and give it the
    // focus.
    fake().tray_icon({E::Kind::click, E::Button::left, E::ButtonState::up});
    auto w = fake().window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->focused);

    call("close_main_window");
    fake().menu("open-main-window");
    EXPECT_TRUE(fake().window("main")->visible);
    // An unknown menu id must do nothing, and above all must not be taken for the quit item.
    fake().menu("no-such-item");
    EXPECT_FALSE(fake().exit_code().has_value());
}

TEST_F(MainTable, RestoreStopsAtTheFirstFailure) {
    call("close_main_window");
    fake().fail_next("main", shell::WindowOp::show, "cannot show");
    std::optional<Result<void>> restored;
    // The restore runs on the loop, like the application's own work on windows. The optional
    // carries its result out to the test, which reads it as soon as run_on_loop returns.
    fake().run_on_loop([&] { restored.emplace(restore_main_window(app_->app())); });
    ASSERT_FALSE(restored->ok());
    EXPECT_EQ(restored->error(), "cannot show");
    auto ops = fake().ops();
    // The failed show is the last recorded operation, so it has to come before the other two
    // steps, and its error has to end the restore.
    EXPECT_EQ(ops.back(), "main:show:failed") << "unminimise and focus are not tried";
}

TEST_F(MainTable, TrayHasItsItemsAndQuitEndsWithZero) {
    auto tray = fake().tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->id, "quellix-main-tray");
    EXPECT_EQ(tray->tooltip, "Quellix");
    // The left click is what restores the window, so it must not open the menu as well.
    EXPECT_FALSE(tray->menu_on_left_click);
    ASSERT_EQ(tray->menu.size(), 2u);
    EXPECT_EQ(tray->menu[0].id, "open-main-window");
    EXPECT_EQ(tray->menu[0].text, "Открыть Quellix");
    EXPECT_EQ(tray->menu[1].id, "quit-application");
    EXPECT_EQ(tray->menu[1].text, "Выход");
    for (const auto& item : tray->menu) {
        EXPECT_TRUE(item.enabled);
        EXPECT_FALSE(item.accelerator.has_value());
    }
    fake().menu("quit-application");
    // An application that was not asked to end has no exit code, and that does not equal 0, so
    // this also shows that the quit took place.
    EXPECT_EQ(fake().exit_code(), 0);
    EXPECT_TRUE(overlay_->shutdown_requested) << "the quit stops the overlay supervisor";
}

// Invalid arguments have to be refused before a command has any effect. The speech generation
// serves as the measure: cancelling raises it, while a refused or blocked call leaves it alone.
TEST(HostTable, SpeechArgumentsAreReadBeforeAnythingRuns) {
    test_support::TempDir dir;
    // This PATH names a folder that does not exist, so no installed speech program can be found
    // through it, and temporary files go to the test's own folder.
    MapEnv env({{"TMPDIR", dir.path().string()}, {"PATH", "/nonexistent-quellix-bin"}});
    FakeClock clock;
    // The fake host hands the callback its end of the parent's streams and a way to start threads.
    // The environment and the clock are declared before it, so they outlive it.
    test_support::FakeHost host(
        [&](shell::AppBuilder& builder, platform::StandardStreams parent, overlay::host::ThreadStarter start_thread) {
            configure_overlay_host(builder, env, clock, std::move(parent), std::move(start_thread));
        },
        test_support::windows_context({"overlay", "overlay-control"}));
    ASSERT_TRUE(host.app.fake.wait_running()) << "the host's setup found both windows";
    auto call = [&](const std::string& command, Json args) { return host.call("overlay", command, std::move(args)); };
    auto speech = host.app.app().state<tts::SpeechState>();
    ASSERT_TRUE(speech.ok()) << speech.error();
    auto before = speech.value()->generation();
    EXPECT_EQ(call("speak_text", {{"text", "Привет"}, {"rate", 1.5}}),
              refused("command speak_text: invalid argument `rate`: expected a signed 32-bit integer"));
    EXPECT_EQ(call("speak_text", {{"text", "Привет"}, {"volume", -1}}),
              refused("command speak_text: invalid argument `volume`: expected an unsigned 32-bit integer"));
    EXPECT_EQ(speech.value()->generation(), before) << "a refused call starts no speech";
    // The missing policy is reported although speech is blocked, so the arguments are read before
    // the block is looked at.
    EXPECT_EQ(call("claim_tts_advice", {{"adviceMessageId", "a1"}, {"text", "x"}}),
              refused("command claim_tts_advice: missing required argument `ttsDedupePolicy`"));
    // Nothing is claimed while the lifecycle block is set, as it is at start.
    EXPECT_EQ(
        call("claim_tts_advice", {{"adviceMessageId", "a1"}, {"text", "x"}, {"ttsDedupePolicy", "message_and_text"}}),
        (Json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(call("speak_text", {{"text", "Привет"}}), kNull) << "blocked speech is dropped without an error";
    EXPECT_EQ(speech.value()->generation(), before);
    EXPECT_EQ(call("cancel_speech", Json::object()), kNull);
    EXPECT_EQ(call("cancel_speech", Json::object()), kNull);
    // Two cancels raise the generation by two, although nothing was being spoken at either of
    // them.
    EXPECT_EQ(speech.value()->generation(), before + 2);
    // Both commands belong to the main mode. The host answers them as unknown names.
    EXPECT_EQ(call("enter_game_mode", Json::object()), refused(std::string(shell::kUnknownCommand)));
    EXPECT_EQ(call("install_gsi_config", Json::object()), refused(std::string(shell::kUnknownCommand)));
}

TEST(HostTable, TheHostBootsAndReportsItsLoadedPagesToTheParent) {
    MapEnv env;
    FakeClock clock;
    // Filled inside the callback, as the builder that knows the types is not at hand outside it.
    std::vector<std::type_index> types;
    test_support::FakeHost host(
        [&](shell::AppBuilder& builder, platform::StandardStreams parent, overlay::host::ThreadStarter start_thread) {
            configure_overlay_host(builder, env, clock, std::move(parent), std::move(start_thread));
            types = builder.managed_types();
        },
        test_support::windows_context({"overlay", "overlay-control"}));
    // The position is checked and not just the presence: the host's state has to be the first type
    // registered.
    EXPECT_EQ(types.front(), std::type_index(typeid(overlay::host::OverlayHostState)));
    // Booted has to be the first line the parent reads. The fake host runs inside the test's
    // process, so the process id is the test's own.
    EXPECT_EQ(host.parent.read_line(),
              R"({"type":"booted","protocol_version":1,"pid":)" + std::to_string(::getpid()) + "}");
    EXPECT_EQ(host.threads.started(), 2u) << "the protocol thread, which keeps the watchdog, and the surface loop";
    host.fake().page_load("overlay-control", shell::PageLoad::Kind::finished,
                          "quellix://localhost/overlay-controls.html");
    // The parent is told the name of the surface, not the window label: `overlay-control` is
    // reported as `controls`.
    EXPECT_EQ(host.parent.read_line(), R"({"type":"surface_loaded","surface":"controls"})");
    // The reply has to carry the sequence number of the ping, by which the parent can tell which
    // ping it answers.
    host.parent.send_line(R"({"type":"ping","sequence":3})");
    EXPECT_EQ(host.parent.read_line(), R"({"type":"pong","sequence":3})");
}

TEST(HostTable, SetupNeedsBothOverlayWindows) {
    MapEnv env;
    FakeClock clock;
    // Each list leaves out one of the two windows, so both lookups in the setup get to fail.
    for (auto labels : {std::vector<const char*>{"overlay-control"}, std::vector<const char*>{"overlay"}}) {
        shell::AppBuilder builder;
        // The parts are put together by hand here, because the test needs the failed result that
        // run() returns.
        test_support::ParentLink parent;
        test_support::HostThreads threads;
        configure_overlay_host(builder, env, clock, parent.host_side(), threads.starter());
        shell::AppContext context;
        for (const char* label : labels) {
            shell::WindowConfig window;
            window.label = label;
            context.windows.push_back(window);
        }
        shell::FakeBackend fake;
        auto run = builder.run(context, fake);
        ASSERT_FALSE(run.ok());
        // The text names the window that is missing, not the one that was given.
        EXPECT_EQ(run.error(), labels[0] == kOverlayWindow ? "Overlay controls window is not available"
                                                           : "Overlay content window is not available");
        // The windows have to be looked up before the first thread is started or anything is
        // written, so a failed setup leaves no thread running and no half-started host for the
        // parent to see.
        EXPECT_EQ(threads.started(), 0u);
        // Silence can be shown only by waiting for a while, and the limit keeps that wait to 50
        // milliseconds.
        EXPECT_EQ(parent.read_line(std::chrono::milliseconds(50)), std::nullopt) << "nothing is written";
    }
}

TEST(CommandTable, AnAsynchronousBodyThatThrowsIsStillAnswered) {
    test_support::FakeApp app(
        [](shell::AppBuilder& builder) {
            builder.invoke_handler(shell::command_handler({shell::asynchronous_command(
                "fails_abnormally",
                [](shell::App&, const shell::Invocation&, const CommandArgs&) -> Result<shell::Command::Job> {
                    // The body itself succeeds and returns a job, and it is the job that throws.
                    // The exception must not get lost with the worker, or the page would wait for
                    // a reply that never comes.
                    return shell::Command::Job(
                        []() -> Result<Json> { throw std::runtime_error("the worker ran out of memory"); });
                })}));
        },
        test_support::windows_context({"main"}));
    // The reply is a normal refusal: a fixed prefix followed by the text of the exception.
    EXPECT_EQ(app.call("main", "fails_abnormally"), refused("command failed: the worker ran out of memory"));
}

// The answer at once comes on the main thread without the pool; only a call it leaves goes to the job.
TEST(CommandTable, AnAsynchronousCommandAnswersAtOnceWhileItCanAndOtherwiseFromItsJob) {
    struct Case {
        const char* name;
        // There are three cases: a value or an error is an answer at once, and nullopt leaves the
        // call to the job. An error therefore does not fall through to the job.
        std::optional<Result<Json>> now;
        Json reply;
        // How often the job has to run for this case.
        int jobs;
    };
    const Case cases[] = {
        {"known", Result<Json>(Json("at once")), Json{{"ok", true}, {"value", "at once"}}, 0},
        {"refused at once", Result<Json>(err("refused on the main thread")), refused("refused on the main thread"), 0},
        {"left to the job", std::nullopt, Json{{"ok", true}, {"value", "from the job"}}, 1},
    };
    for (const Case& c : cases) {
        // The counters are shared with the handlers, which the app keeps for itself, and they are
        // atomic because the job may run on another thread than the test.
        auto jobs = std::make_shared<std::atomic<int>>(0);
        auto asked = std::make_shared<std::atomic<int>>(0);
        test_support::FakeApp app(
            [&](shell::AppBuilder& builder) {
                builder.invoke_handler(shell::command_handler({shell::asynchronous_command(
                    "ask",
                    [now = c.now, asked](shell::App&, const shell::Invocation&, const CommandArgs&) {
                        // Counts the questions, so that a second try after the job would be
                        // noticed.
                        ++*asked;
                        return now;
                    },
                    [jobs](shell::App&, const shell::Invocation&, const CommandArgs&) -> Result<shell::Command::Job> {
                        // Building the job must not count as running it, so the counter goes up
                        // inside the job.
                        return shell::Command::Job([jobs]() -> Result<Json> {
                            ++*jobs;
                            return Json("from the job");
                        });
                    })}));
            },
            test_support::windows_context({"main"}));
        EXPECT_EQ(app.call("main", "ask"), c.reply) << c.name;
        // The reply has arrived by now, so a job that was needed has already run.
        EXPECT_EQ(jobs->load(), c.jobs) << c.name;
        EXPECT_EQ(asked->load(), 1) << c.name << ": the answer at once is tried first, once";
    }
}

TEST(MainWindowMissing, CommandsSayWhatIsNotAvailable) {
    // Adds the hooks but registers no state, and the one window has another label. Each command
    // has to find its own missing part and say so.
    test_support::FakeApp app([](shell::AppBuilder& builder) { add_main_hooks(builder); },
                              test_support::windows_context({"other"}));
    for (const char* command : {"minimize_main_window", "close_main_window", "start_main_window_drag"}) {
        EXPECT_EQ(app.call("other", command), refused("Main window is not available")) << command;
    }
    // A mode that registered no agent and no Dota system: the commands say so instead of failing hard.
    for (const char* command : {"agent_connection", "agent_endpoint", "agent_lifecycle_status"}) {
        EXPECT_EQ(app.call("other", command),
                  refused("no state of type quellix::agent::ManagedAgent is registered in this mode"))
            << command;
    }
    for (const char* command : {"find_dota_gsi_dirs", "gsi_config_status", "install_gsi_config", "dota_hud_layout"}) {
        // The call has no arguments, and `install_gsi_config` is refused like the others, so
        // nothing is written without a registered system.
        EXPECT_EQ(app.call("other", command),
                  refused("no state of type quellix::dota::DotaSystem is registered in this mode"))
            << command;
    }
}

// The main page's process ended: the page is loaded again, unless it keeps ending, when the window says so.
TEST(MainPageRecovery, EachEndReloadsThePageUntilACrashLoopPutsANoticeInTheWindow) {
    // The test moves this clock by hand, so the reload window passes without any waiting.
    FakeClock clock;
    test_support::FakeApp app(
        [&clock](shell::AppBuilder& builder) { builder.on_web_process_end(main_page_recovery(clock)); },
        test_support::windows_context({"main", "other"}));
    // Asks for the window anew each time, because an earlier copy would not show later reloads or
    // the notice.
    auto main = [&] { return app.fake.window("main").value(); };

    // Ends far enough apart never run out of reloads.
    for (int i = 0; i < 2 * kMainPageReloads; ++i) {
        // The two reasons take turns, so both a crash and the memory limit have to lead to a
        // reload.
        app.fake.web_process_end(
            "main", i % 2 ? shell::WebProcessEnd::Reason::memory_limit : shell::WebProcessEnd::Reason::crashed);
        // One millisecond more than the window, so the previous reload no longer counts when the
        // page ends again. The last step also leaves the full allowance for the quick ends below.
        clock.advance(kMainPageReloadWindow + std::chrono::milliseconds(1));
    }
    EXPECT_EQ(main().reloads, 2 * kMainPageReloads);
    // Another window's page is not the main page's business here.
    app.fake.web_process_end("other");
    EXPECT_EQ(app.fake.window("other")->reloads, 0);

    // Quick ends: the allowance, then the notice, and nothing is loaded any more.
    const int before = main().reloads;
    // The ends come ten seconds apart and use up the allowance exactly. This works as long as ten
    // seconds times kMainPageReloads stays within kMainPageReloadWindow, since otherwise the first
    // reload would have expired before the last end.
    for (int i = 0; i < kMainPageReloads; ++i) {
        app.fake.web_process_end("main");
        clock.advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(main().reloads, before + kMainPageReloads);
    EXPECT_FALSE(main().notice.has_value());
    // One end more than the allowance: the number of reloads stays as it was, and the window gets
    // the notice in place of the page.
    app.fake.web_process_end("main");
    EXPECT_EQ(main().reloads, before + kMainPageReloads);
    EXPECT_EQ(main().notice, std::string(kMainPageLostText));
}

// A source whose reports are bytes on a pipe that the application's loop watches, as it does the kernel's
// trigger.
struct FakePressure {
    // The app's loop watches fds[0], the read end, and report() writes to fds[1].
    int fds[2] = {-1, -1};
    // A weak pointer shows whether the app still holds the watch without keeping it alive from
    // here.
    std::weak_ptr<void> watch;
    // Non-blocking mode is needed for the read loop in source(): on an empty pipe the read fails
    // and ends the loop, where a blocking one would hold the application's loop.
    FakePressure() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~FakePressure() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // One byte stands for one report.
    void report() { ASSERT_EQ(::write(fds[1], "p", 1), 1); }
    // The returned function keeps a pointer to this object, so the object has to outlive the app
    // that uses it.
    shell::MemoryPressureSource source() {
        return [this](const shell::App& app, std::function<void()> on_pressure) -> Result<std::shared_ptr<void>> {
            auto watched = app.watch_descriptor(fds[0], shell::DescriptorCondition::readable,
                                                [this, on_pressure = std::move(on_pressure)](bool) {
                                                    // Reads until the pipe is empty and calls
                                                    // on_pressure once for each byte, so reports that
                                                    // arrive together are still counted one by one.
                                                    char byte;
                                                    while (::read(fds[0], &byte, 1) == 1) on_pressure();
                                                    // The watch has to stay in place after a report, as
                                                    // the test sends a second one.
                                                    return true;
                                                });
            if (!watched) return std::move(watched).take_error();
            // The app gets an owner without a visible type: it can hold the watch and let it go,
            // and needs to know nothing else about it.
            std::shared_ptr<void> kept(std::move(watched).value());
            watch = kept;
            return kept;
        };
    }
};

TEST(MemoryPressure, EachReportReleasesMemoryOnTheMainLoopWhileItRuns) {
    // Declared outside the inner block, so the pipe is still open while the app shuts down and the
    // watch can be checked afterwards.
    FakePressure pressure;
    {
        test_support::FakeApp app(
            [&](shell::AppBuilder& builder) { builder.memory_pressure_source(pressure.source()); },
            test_support::windows_context({"main"}));
        ASSERT_FALSE(pressure.watch.expired()) << "watched once the loop runs";
        EXPECT_EQ(app.fake.memory_releases(), 0) << "nothing without a report";
        // Remembers how much work other threads have posted to the loop so far, to compare after
        // the reports.
        const auto posts = app.fake.posts();
        pressure.report();
        // The loop runs on its own thread, so the test has to wait for the effect. The second
        // report is sent after the first has been counted, because two at once could take the
        // count from 0 to 2 without the test ever seeing 1.
        ASSERT_TRUE(test_support::eventually([&] { return app.fake.memory_releases() == 1; }));
        pressure.report();
        ASSERT_TRUE(test_support::eventually([&] { return app.fake.memory_releases() == 2; }));
        EXPECT_EQ(app.fake.memory_releases_off_loop(), 0);
        EXPECT_EQ(app.fake.posts(), posts) << "the loop itself woke for the reports: no thread handed them over";
        EXPECT_FALSE(pressure.watch.expired()) << "kept while the loop runs";
    }
    EXPECT_TRUE(pressure.watch.expired()) << "let go once the loop has ended";
}

TEST(MemoryPressure, ASourceThatCannotWatchCostsOneLineAndNothingElse) {
    // The capture starts before the app exists and is read after it is gone, so it holds whatever
    // is written during its whole life.
    testing::internal::CaptureStderr();
    {
        test_support::FakeApp app(
            [](shell::AppBuilder& builder) {
                builder.memory_pressure_source(
                    [](const shell::App&, std::function<void()>) -> Result<std::shared_ptr<void>> {
                        // The source reports its failure as an ordinary error, and the app has to
                        // go on without a watch.
                        return err("cannot open /proc/pressure/memory: No such file or directory (os error 2)");
                    });
            },
            test_support::windows_context({"main"}));
        EXPECT_TRUE(app.fake.wait_running()) << "the loop runs all the same";
    }
    // The whole output is compared, so a second line, or the same line printed twice, would fail
    // the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "memory pressure is not watched: cannot open /proc/pressure/memory: No such file or directory (os "
              "error 2)\n");
}

}  // namespace
}  // namespace quellix::app
