/*
 * Runs the application shell on a fake backend and checks what a page, a window, the tray and
 * worker threads can observe of it. The local FakeApp fixture registers two states, a plugin and a
 * command handler, then lets a test add its own hooks. Tests act through app.fake as the outside
 * world and through app.app() as application code, and read the results from recorded operations,
 * scripts and window states. Work posted from other threads reaches the loop later, so many tests
 * run an empty task on the loop before they look.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "../eventually.h"
#include "../fake_app.h"
#include "../pipe.h"
#include "shell/app.h"
#include "shell/fake/fake_backend.h"

namespace quellix::shell {
namespace {

// States are found by their C++ type, so this and Name are separate types although each wraps a
// single value.
struct Counter {
    int value = 0;
};
struct Name {
    std::string text;
};

// The window table and grants most tests start from: a main window, a hidden overlay that can be
// neither closed nor focused, and a third window that is configured but not created. Tests that
// need other grants change a copy, and rely on grants[0] belonging to main and grants[1] to the
// overlay.
AppContext two_windows() {
    AppContext context;
    context.package.version = "0.1.44";
    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    WindowConfig overlay;
    overlay.label = "overlay";
    overlay.url = "overlay.html";
    overlay.visible = false;
    overlay.closable = false;
    overlay.focusable = false;
    WindowConfig skipped;
    skipped.label = "later";
    skipped.create = false;
    context.windows = {main, overlay, skipped};
    // A grant ties windows to operations. The entry echo:allow-shout is what lets main call
    // plugin:echo|shout; the overlay has no such entry and is refused.
    context.grants = {{"main-window", {"main"}, {"core:default", "echo:allow-shout"}},
                      {"overlays", {"overlay"}, {"core:default"}}};
    return context;
}

class EchoPlugin final : public Plugin {
public:
    std::string name() const override { return "echo"; }
    bool invoke(App&, const std::string& operation, const Invocation& call) override {
        // False means that the plugin does not know the operation, and nothing may have been
        // answered by then.
        if (operation != "shout") return false;
        // A missing text counts as empty, so the answer would be "!".
        call.resolve(call.args().value("text", "") + "!");
        return true;
    }
};

// The fake application with two states, a plugin and a small command handler.
class FakeApp : public test_support::FakeApp {
public:
    // The test's own configuration runs last, after the states, the plugin and the command handler
    // are registered. Hooks are asked in that order, so a handler added by a test sees only
    // commands that answer_test_commands has turned down.
    explicit FakeApp(std::function<void(AppBuilder&)> configure = {}, AppContext context = two_windows())
        : test_support::FakeApp(
              [configure = std::move(configure)](AppBuilder& builder) {
                  builder.manage(std::make_shared<Counter>());
                  builder.manage(std::make_shared<Name>(Name{"quellix"}));
                  builder.plugin(std::make_unique<EchoPlugin>());
                  builder.invoke_handler(answer_test_commands);
                  if (configure) configure(builder);
              },
              std::move(context)) {}

private:
    // The return value says whether the command is known here, not whether it has been answered:
    // "later" returns true before its answer exists, and "drop" returns true without one. False
    // passes the call on to the next handler.
    static bool answer_test_commands(App& app, const Invocation& call) {
        const auto& cmd = call.command();
        if (cmd == "add") {
            // Adds to the shared counter and answers with the new total, so answers depend on
            // earlier calls. A missing "by" makes at() throw.
            call.resolve(app.state<Counter>().value()->value += call.args().at("by").get<int>());
        } else if (cmd == "fail") {
            call.reject("Не удалось: причина");
        } else if (cmd == "later") {
            // The call is copied into the task, because the handler has returned by the time the
            // worker answers.
            app.spawn_blocking([call] { call.resolve("from a worker"); });
        } else if (cmd == "drop") {
            // never answered
        } else if (cmd == "throw") {
            throw std::runtime_error("boom");
        } else {
            return false;
        }
        return true;
    }
};

// Unwraps an answer of the form {"ok": true, "value": ...}. It uses EXPECT because the ASSERT
// macros work only in functions that return void, so a missing envelope is reported first and then
// replaced by null to keep the test running.
Json ok_value(const std::optional<Json>& envelope) {
    EXPECT_TRUE(envelope.has_value());
    if (!envelope) return nullptr;
    EXPECT_EQ((*envelope)["ok"], true) << envelope->dump();
    return (*envelope)["value"];
}

// The counterpart for {"ok": false, "error": ...}. An error that is not a string gives a fixed
// text that matches no expected message, instead of throwing from get.
std::string error_text(const std::optional<Json>& envelope) {
    EXPECT_TRUE(envelope.has_value());
    if (!envelope) return {};
    EXPECT_EQ((*envelope)["ok"], false) << envelope->dump();
    return (*envelope)["error"].is_string() ? (*envelope)["error"].get<std::string>() : "(not a string)";
}

TEST(FakeApp, CommandsResolveRejectAndRefuse) {
    FakeApp app;
    EXPECT_EQ(ok_value(app.fake.call("main", "add", {{"by", 2}})), 2);
    // The counter stood at 2 after main's call, so the overlay's 3 makes 5: both windows work on
    // one state.
    EXPECT_EQ(ok_value(app.fake.call("overlay", "add", {{"by", 3}})), 5) << "state is shared by type";
    EXPECT_EQ(error_text(app.fake.call("main", "fail")), "Не удалось: причина");
    EXPECT_EQ(error_text(app.fake.call("main", "speak_text")), kUnknownCommand);
    EXPECT_EQ(error_text(app.fake.call("main", "Add", {{"by", 1}})), kUnknownCommand) << "names are exact";
    EXPECT_EQ(ok_value(app.fake.call("main", "later")), "from a worker") << "answered from another thread";
    // A handler that claims a command and lets go of it without answering still leads to an error,
    // so the page is not left waiting.
    EXPECT_EQ(error_text(app.fake.call("main", "drop")), "the command ended without an answer");
    // An exception from a handler is turned into a rejection and does not take down the loop.
    EXPECT_EQ(error_text(app.fake.call("main", "throw")), "command failed: boom");
}

TEST(FakeApp, OnlyTheAppOriginMayCall) {
    FakeApp app;
    const char* foreign[] = {"https://example.com/index.html", "quellix://localhost.evil/index.html",
                             "quellix://localhost", "about:blank", ""};
    for (const char* uri : foreign) {
        EXPECT_EQ(error_text(app.fake.call("main", "add", {{"by", 1}}, std::string(uri))),
                  "commands are accepted only from the application's own pages")
            << uri;
    }
    // The handler would have added 1 for each address, so zero shows that the refusal comes before
    // any command code runs.
    EXPECT_EQ(app.app().state<Counter>().value()->value, 0) << "no refused call reached a command";
    // A query after the path does no harm, and the total of 1 confirms once more that the counter
    // was untouched.
    EXPECT_TRUE(ok_value(app.fake.call("main", "add", {{"by", 1}}, "quellix://localhost/index.html?x")) == 1);
}

TEST(FakeApp, FrameworkOperationsNeedAGrantForTheCallingWindow) {
    FakeApp app;
    EXPECT_EQ(ok_value(app.fake.call("main", "plugin:app|version")), "0.1.44");
    EXPECT_EQ(ok_value(app.fake.call("overlay", "plugin:app|version")), "0.1.44");
    EXPECT_EQ(ok_value(app.fake.call("main", "plugin:echo|shout", {{"text", "hi"}})), "hi!");
    // Not granted to the window, not granted at all, not an operation name: one text for all.
    for (auto [window, command] : {std::pair{"overlay", "plugin:echo|shout"},
                                   {"main", "plugin:echo|whisper"},
                                   {"overlay", "plugin:window|start_dragging"},
                                   {"main", "plugin:"},
                                   {"main", "plugin:echo|"},
                                   {"main", "plugin:|shout"}}) {
        // The same text for an operation that is unknown and for one that is merely not granted
        // keeps a page from learning which operations exist.
        EXPECT_EQ(error_text(app.fake.call(window, command, {{"text", "hi"}})), kOperationNotAllowed)
            << window << " " << command;
    }
    // Looks at the backend's log as well as the answer: a refused drag must not have started
    // before the error was sent.
    for (const auto& op : app.fake.ops()) EXPECT_EQ(op.find("drag"), std::string::npos) << op;
}

TEST(FakeApp, AGrantedDragMovesTheCallingWindow) {
    AppContext context = two_windows();
    // Added to both grants, so that the test can tell the calling window apart from a fixed one.
    context.grants[0].operations.push_back("window:allow-start-dragging");
    context.grants[1].operations.push_back("window:allow-start-dragging");
    FakeApp app({}, context);
    EXPECT_TRUE(ok_value(app.fake.call("overlay", "plugin:window|start_dragging")).is_null());
    EXPECT_TRUE(ok_value(app.fake.call("main", "plugin:window|start_dragging")).is_null());
    std::vector<std::string> drags;
    for (const auto& op : app.fake.ops()) {
        if (op.find("drag") != std::string::npos) drags.push_back(op);
    }
    // The drags are logged under the label of the window whose page made the call, in call order.
    // The page passes no label of its own.
    EXPECT_EQ(drags, (std::vector<std::string>{"overlay:" + to_string(WindowOp::start_dragging),
                                               "main:" + to_string(WindowOp::start_dragging)}));
}

TEST(FakeApp, AGrantedOperationWithoutABodySaysSo) {
    AppContext context = two_windows();
    context.grants[0].operations.push_back("updater:allow-check");
    FakeApp app({}, context);
    // The grant is there but nothing carries the operation out. The overlay, which lacks the
    // grant, gets the usual refusal, so permission is checked before availability.
    EXPECT_EQ(error_text(app.fake.call("main", "plugin:updater|check")),
              "framework operation updater.check is not available");
    EXPECT_EQ(error_text(app.fake.call("overlay", "plugin:updater|check")), kOperationNotAllowed);
}

TEST(FakeApp, StatesByTypeInRegistrationOrder) {
    FakeApp app;
    auto types = app.builder.managed_types();
    // Exactly the two states of the fixture, in the order its constructor registers them.
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[0], std::type_index(typeid(Counter)));
    EXPECT_EQ(types[1], std::type_index(typeid(Name)));
    EXPECT_EQ(app.app().state<Name>().value()->text, "quellix");
    // The quiet form of the lookup: an unregistered type gives a null pointer, where state() gives
    // an error with a text.
    EXPECT_EQ(app.app().try_state<std::string>(), nullptr);
}

// Exists only to be asked for. Its full name, with the namespaces around it, is part of the
// expected message, so moving or renaming it changes that text.
struct Unregistered {};

TEST(FakeApp, AStateTheModeNeverRegisteredIsAnErrorThatNamesIt) {
    FakeApp app;
    auto missing = app.app().state<Unregistered>();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "no state of type quellix::shell::(anonymous namespace)::Unregistered is registered in "
              "this mode");
}

TEST(FakeApp, EveryHookIsAListCalledInRegistrationOrder) {
    // Declared before the application because the hooks keep references to it, so it is destroyed
    // after the application. The other tests that record events follow the same order.
    std::vector<std::string> seen;
    FakeApp app([&](AppBuilder& builder) {
        for (const char* name : {"first", "second"}) {
            // The name is captured by value, since the loop variable is gone when the hook runs.
            builder.setup([&seen, name](App&) -> Result<void> {
                seen.push_back(std::string("setup ") + name);
                return ok();
            });
            builder.on_page_load([&seen, name](App&, const std::string& label, const PageLoad&) {
                seen.push_back(std::string("load ") + name + " " + label);
            });
        }
        // The first only looks; the second prevents; a third that looks still sees the event.
        builder.on_window_event([&](App&, const std::string& label, WindowEvent& event) {
            seen.push_back("event first " + label + (event.close_prevented() ? " prevented" : ""));
        });
        builder.on_window_event([&](App&, const std::string& label, WindowEvent& event) {
            seen.push_back("event second " + label);
            // Prevents the close without stopping the round: the third hook is still called and
            // sees the event as prevented.
            if (label == "main") event.prevent_close();
        });
        builder.on_window_event([&](App&, const std::string& label, WindowEvent& event) {
            seen.push_back("event third " + label + (event.close_prevented() ? " prevented" : ""));
        });
        // A later handler answers what the earlier ones do not know; the first one that knows wins.
        builder.invoke_handler([](App&, const Invocation& call) {
            if (call.command() != "add") return false;
            // This must not be reached. The fixture's handler knows "add" and was registered
            // earlier, and the same holds for "fail" in the handler after this one.
            call.resolve("shadowed");
            return true;
        });
        builder.invoke_handler([](App&, const Invocation& call) {
            if (call.command() != "extra" && call.command() != "fail") return false;
            call.resolve("from the second handler");
            return true;
        });
    });
    app.fake.page_load("overlay", PageLoad::Kind::finished, "quellix://localhost/overlay.html");
    // True means that the window is still there after the request.
    EXPECT_TRUE(app.fake.close("main")) << "one hook prevented the close";
    EXPECT_TRUE(app.fake.window("main").has_value());
    // The setup entries come first because setup ran while the application started, before the
    // page load and the close were played. Within each kind the order is that of registration.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"setup first", "setup second", "load first overlay", "load second overlay",
                                        "event first main", "event second main", "event third main prevented"}));

    EXPECT_EQ(ok_value(app.fake.call("main", "add", {{"by", 2}})), 2) << "the test states' handler came first";
    EXPECT_EQ(error_text(app.fake.call("main", "fail")), "Не удалось: причина");
    EXPECT_EQ(ok_value(app.fake.call("main", "extra")), "from the second handler");
    EXPECT_EQ(error_text(app.fake.call("main", "none_knows")), kUnknownCommand);
}

TEST(FakeApp, SetupErrorEndsRunAndTheLaterStepsDoNotRun) {
    // Uses the builder and backend directly, because here run is expected to return an error on
    // this very thread instead of staying in its loop.
    FakeBackend fake;
    AppBuilder builder;
    std::vector<int> ran;
    builder.setup([&](App&) -> Result<void> {
        ran.push_back(1);
        return ok();
    });
    builder.setup([&](App&) -> Result<void> {
        ran.push_back(2);
        return err("tray failed");
    });
    builder.setup([&](App&) -> Result<void> {
        ran.push_back(3);
        return ok();
    });
    auto result = builder.run(two_windows(), fake);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "tray failed");
    // The third step is missing: the error of the second ends the sequence and becomes the result
    // of run as it stands.
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(FakeApp, CreatesTheTableWindowsBeforeSetup) {
    std::vector<std::string> seen_in_setup;
    FakeApp app([&](AppBuilder& builder) {
        builder.setup([&](App& a) -> Result<void> {
            for (const char* label : {"main", "overlay", "later"}) {
                // Asked from inside setup, so that windows created at any later moment would not
                // be counted.
                if (a.has_window(label)) seen_in_setup.push_back(label);
            }
            return ok();
        });
    });
    EXPECT_EQ(seen_in_setup, (std::vector<std::string>{"main", "overlay"})) << "create=false is skipped";
    auto main = app.fake.window("main");
    auto overlay = app.fake.window("overlay");
    ASSERT_TRUE(main && overlay);
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(overlay->visible);
    // The relative address from the window table is resolved against the application's own origin,
    // which is also the origin that commands are accepted from.
    EXPECT_EQ(main->uri, "quellix://localhost/index.html");
}

TEST(FakeApp, ExitCodeComesFromTheLoop) {
    FakeApp app;
    // The request comes from a thread other than the loop's and is joined at once, so it has
    // surely been made before the wait begins.
    std::thread([&] { app.app().exit(7); }).join();
    // A limited wait, so that a loop that fails to end makes the test fail instead of hang. The
    // result is fetched only after this check, since get would block.
    ASSERT_EQ(app.outcome.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    auto result = app.outcome.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), 7);
}

TEST(FakeApp, TheFirstExitRequestWinsAndALaterOneNeverEndsTheProcess) {
    FakeApp app;
    std::vector<int> ran;
    // A quit takes its turn after the tasks posted before it, as on the real loop.
    app.fake.run_on_loop([&] {
        // Everything here is queued within one loop task, so nothing can run in between. The queue
        // then holds the first task, the quit with 7 and the second task. The loop runs the first,
        // ends at the quit, and the second task is dropped.
        app.app().post([&] { ran.push_back(1); });
        app.app().exit(7);
        app.app().exit(9);
        app.app().post([&] { ran.push_back(2); });
    });
    ASSERT_EQ(app.outcome.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    auto result = app.outcome.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), 7);
    EXPECT_EQ(ran, std::vector<int>{1});
    // Once the loop has ended, a request that came first would end the process at once; this one does not.
    std::thread([&] { app.app().exit(3); }).join();
    // The code stays at 7 after requests for 9 and 3: later requests change neither the result nor
    // the record.
    EXPECT_EQ(app.fake.exit_code(), 7);
}

TEST(FakeApp, CloseRequestCanBePreventedAndNonClosableWindowsStay) {
    std::vector<std::string> events;
    FakeApp app([&](AppBuilder& builder) {
        builder.on_window_event([&](App& a, const std::string& label, WindowEvent& event) {
            events.push_back(label);
            // The usual way to keep an application in the tray: the close is refused and the
            // window hidden. The kind is checked because hooks receive other window events too.
            if (label == "main" && event.kind() == WindowEvent::Kind::close_requested) {
                event.prevent_close();
                (void)a.window_op(label, WindowOp::hide);
            }
        });
    });
    EXPECT_TRUE(app.fake.close("main"));
    EXPECT_TRUE(app.fake.window("main").has_value());
    EXPECT_FALSE(app.fake.window("main")->visible);
    // No hook prevents this one. The window stays because its configuration says closable = false,
    // and the event is still reported to the hooks, as the next check shows.
    EXPECT_TRUE(app.fake.close("overlay")) << "a window that is not closable is never closed";
    EXPECT_EQ(events, (std::vector<std::string>{"main", "overlay"}));

    // A close asked by code takes the same path as the user's.
    app.fake.run_on_loop([&] { EXPECT_TRUE(app.app().window_op("main", WindowOp::close).ok()); });
    EXPECT_TRUE(app.fake.window("main").has_value());
    // The close asked for by code produced one more event, and the hook prevented it as before.
    EXPECT_EQ(events.size(), 3u);
}

TEST(FakeApp, WindowOperationsFromAnyThread) {
    FakeApp app;
    // Off the main thread an operation is posted and answers once posted.
    std::thread([&] {
        EXPECT_TRUE(app.app().window_op("overlay", WindowOp::show).ok());
        // The label is checked before posting, so an unknown window is reported to the calling
        // thread at once although the operation itself would run later.
        auto missing = app.app().window_op("nope", WindowOp::show);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error(), "window not found: nope");
    }).join();
    // An empty task that is waited for. It runs after the operations already posted, so their
    // effect can be read afterwards.
    app.fake.run_on_loop([] {});
    EXPECT_TRUE(app.fake.window("overlay")->visible);

    // On the main thread it runs at once and gives the toolkit's own error.
    app.fake.fail_next("main", WindowOp::minimize, "no window manager");
    app.fake.run_on_loop([&] {
        // The prepared failure is used up by this call, so the same operation succeeds a few lines
        // later.
        auto failed = app.app().window_op("main", WindowOp::minimize);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), "no window manager");
        EXPECT_TRUE(app.app().window_op("main", WindowOp::minimize).ok());
    });
    EXPECT_TRUE(app.fake.window("main")->minimized);
}

TEST(FakeApp, WindowOperationsReachTheBackendWithTheirData) {
    FakeApp app;
    // Posted from a worker, in call order, each with its own data.
    std::thread([&] {
        // Two placements and two click-through settings with different values, so that an
        // operation that lost its data or overtook another would show in both the log and the
        // final state.
        for (const WindowOp& op :
             {WindowOp(WindowOp::Place{100, 50, 1600, 900}), WindowOp(WindowOp::ClickThrough{true}),
              WindowOp(WindowOp::KeepAbove{true}), WindowOp::show_without_focus,
              WindowOp(WindowOp::Place{-20, 7, 40, 76}), WindowOp(WindowOp::ClickThrough{false})}) {
            EXPECT_TRUE(app.app().window_op("overlay", op).ok()) << to_string(op);
        }
    }).join();
    app.fake.run_on_loop([] {});
    // A placement reports its geometry in a task of its own, which can land behind the first wait.
    app.fake.run_on_loop([] {});
    auto ops = app.fake.ops();
    ASSERT_GE(ops.size(), 6u);
    // Compares the last six entries only, because the log may already hold operations from before
    // this test's own.
    EXPECT_EQ(std::vector<std::string>(ops.end() - 6, ops.end()),
              (std::vector<std::string>{"overlay:place 100,50 1600x900", "overlay:click_through on",
                                        "overlay:keep_above on", "overlay:show_without_focus",
                                        "overlay:place -20,7 40x76", "overlay:click_through off"}));
    auto overlay = app.fake.window("overlay");
    ASSERT_TRUE(overlay);
    // The final state comes from the later of the repeated operations: the second placement at
    // -20,7 with 40x76, and click-through off. Negative positions are valid, unlike negative
    // sizes.
    EXPECT_EQ(overlay->position, (WindowPosition{-20, 7}));
    EXPECT_EQ(overlay->size, (WindowSize{40, 76}));
    EXPECT_FALSE(overlay->click_through);
    EXPECT_TRUE(overlay->keep_above);
    EXPECT_EQ(overlay->raised, 1);
    EXPECT_TRUE(overlay->visible);
    EXPECT_FALSE(overlay->focused);

    // Showing without focus leaves a focused window focused; showing a hidden one does not focus it.
    app.fake.run_on_loop([&] {
        // A failed ASSERT in here leaves only the lambda. The checks after it still run and would
        // report the wrong window state as well.
        ASSERT_TRUE(app.app().window_op("main", WindowOp::set_focus).ok());
        ASSERT_TRUE(app.app().window_op("overlay", WindowOp::hide).ok());
        ASSERT_TRUE(app.app().window_op("overlay", WindowOp::show_without_focus).ok());
    });
    EXPECT_TRUE(app.fake.window("main")->focused);
    EXPECT_TRUE(app.fake.window("overlay")->visible);
    EXPECT_FALSE(app.fake.window("overlay")->focused);
}

TEST(FakeApp, PlacementsNoWindowSystemCouldCarryOutAreRefused) {
    FakeApp app;
    struct Case {
        WindowOp::Place place;
        const char* error;
    };
    // Width and height must both be positive. The position is not at fault in any of these cases.
    for (const Case& c : {Case{{0, 0, 0, 5}, "window overlay cannot be placed with a size of 0x5"},
                          Case{{0, 0, 5, 0}, "window overlay cannot be placed with a size of 5x0"},
                          Case{{3, 4, -1, 1}, "window overlay cannot be placed with a size of -1x1"}}) {
        // Run on the loop, so that the refusal is the direct answer of the call.
        app.fake.run_on_loop([&] {
            auto refused = app.app().window_op("overlay", c.place);
            ASSERT_FALSE(refused.ok()) << c.error;
            EXPECT_EQ(refused.error(), c.error);
        });
    }
    app.fake.run_on_loop([] {});
    // Still the size that the window was created with.
    EXPECT_EQ(app.fake.window("overlay")->size, (WindowSize{800, 600})) << "nothing was placed";
    // A refused placement is logged too, with ":failed" after its data. Tests that read the log
    // must therefore look at the ending before they take an entry as done.
    EXPECT_EQ(app.fake.ops().back(), "overlay:place 3,4 -1x1:failed");

    // A failure set for an operation's kind meets the next one of that kind, whatever its data.
    app.fake.fail_next("overlay", WindowOp::Place{}, "the window system refused");
    app.fake.run_on_loop([&] {
        // The failure was set with an empty Place and meets one with 1,2 and 3x4, because the kind
        // alone is compared. The second call with the same data then succeeds.
        auto failed = app.app().window_op("overlay", WindowOp::Place{1, 2, 3, 4});
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), "the window system refused");
        EXPECT_TRUE(app.app().window_op("overlay", WindowOp::Place{1, 2, 3, 4}).ok());
    });
}

TEST(FakeApp, MovedAndResizedCarryTheWindowsGeometry) {
    // Position and size are optional because an event carries just the one that changed: a move
    // has no size and a resize has no position.
    struct Seen {
        std::string label;
        WindowEvent::Kind kind;
        std::optional<WindowPosition> position;
        std::optional<WindowSize> size;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> events;
    FakeApp app([&](AppBuilder& builder) {
        builder.on_window_event([&](App&, const std::string& label, WindowEvent& event) {
            events.push_back({label, event.kind(), event.position(), event.size()});
        });
    });
    using Kind = WindowEvent::Kind;
    app.fake.move("main", {10, -20});
    app.fake.resize("main", {300, 200});
    app.fake.run_on_loop([&] {
        ASSERT_TRUE(app.app().window_op("overlay", WindowOp::Place{100, 50, 1600, 900}).ok());
    });
    app.fake.run_on_loop([] {});  // the geometry is reported after the operation
    // Only what changed is reported.
    app.fake.run_on_loop([&] {
        // The same geometry as before, so it must add nothing to the list.
        ASSERT_TRUE(app.app().window_op("overlay", WindowOp::Place{100, 50, 1600, 900}).ok());
    });
    // The position repeats 100,50 and only the size changes, so exactly one more event follows, a
    // resize to 50x95.
    app.fake.run_on_loop([&] { ASSERT_TRUE(app.app().window_op("overlay", WindowOp::Place{100, 50, 50, 95}).ok()); });
    app.fake.run_on_loop([] {});
    EXPECT_EQ(events, (std::vector<Seen>{{"main", Kind::moved, WindowPosition{10, -20}, std::nullopt},
                                         {"main", Kind::resized, std::nullopt, WindowSize{300, 200}},
                                         {"overlay", Kind::moved, WindowPosition{100, 50}, std::nullopt},
                                         {"overlay", Kind::resized, std::nullopt, WindowSize{1600, 900}},
                                         {"overlay", Kind::resized, std::nullopt, WindowSize{50, 95}}}));
}

// Reads back what a dispatch script hands to the page, the way the page does.
std::optional<std::pair<std::string, Json>> decode_dispatch(const std::string& script) {
    // Takes two double-quoted literals as arguments. Inside them a character is either plain or a
    // backslash with the one after it, so an escaped quote does not end the literal, and text that
    // broke out of it would not match.
    static const std::regex form(
        R"re(^window\.__QUELLIX_BRIDGE__\.__dispatch\(("(?:[^"\\]|\\.)*"),("(?:[^"\\]|\\.)*")\);$)re");
    std::smatch m;
    // The whole script has to match, so anything before or after the one call is refused.
    if (!std::regex_match(script, m, form)) return std::nullopt;
    // The event name is decoded once. The payload is decoded twice, because it is JSON text
    // wrapped in a string literal: the first parse gives the text and the second gives the value.
    return std::make_pair(Json::parse(m[1].str()).get<std::string>(),
                          Json::parse(Json::parse(m[2].str()).get<std::string>()));
}

TEST(FakeApp, EventsGoToOneWindowInOrderAsData) {
    FakeApp app;
    std::thread([&] {
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(
                app.app().emit_to("overlay", "overlay:panel-state", {{"collapsed", i % 2 == 0}, {"n", i}}).ok());
        }
        // A name that would close the call and start another statement if it were pasted in
        // unescaped, and a payload with a closing script tag and U+2028, a line separator.
        ASSERT_TRUE(app.app().emit_to("overlay", "x\");alert(1);//", "</script>\u2028").ok());
    }).join();
    app.fake.run_on_loop([] {});
    EXPECT_TRUE(app.fake.scripts("main").empty());
    auto scripts = app.fake.scripts("overlay");
    // Five numbered events and the awkward one, one script each. The loop below relies on the
    // index matching the number that was sent.
    ASSERT_EQ(scripts.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        auto decoded = decode_dispatch(scripts[i]);
        ASSERT_TRUE(decoded) << scripts[i];
        EXPECT_EQ(decoded->first, "overlay:panel-state");
        EXPECT_EQ(decoded->second["n"], i);
    }
    auto tricky = decode_dispatch(scripts[5]);
    ASSERT_TRUE(tricky) << scripts[5];
    EXPECT_EQ(tricky->first, "x\");alert(1);//");
    EXPECT_EQ(tricky->second, "</script>\u2028");
    // The window has to exist when the event is sent; an unknown label is an error and the event
    // is not kept for later.
    EXPECT_FALSE(app.app().emit_to("nope", "e", nullptr).ok());
}

TEST(FakeApp, PageLoadAndTrayReachTheirHandlers) {
    std::vector<std::string> loads;
    std::vector<std::string> tray_events;
    FakeApp app([&](AppBuilder& builder) {
        builder.on_page_load([&](App&, const std::string& label, const PageLoad& load) {
            loads.push_back(label + (load.kind == PageLoad::Kind::finished ? ":finished:" : ":started:") + load.url);
        });
        builder.setup([&](App& a) -> Result<void> {
            // The tray is built during setup, which runs on the main thread as build_tray demands.
            // Its result is returned as the result of the setup step, so a failed tray would stop
            // the start.
            TraySpec spec;
            spec.id = "quellix-main-tray";
            spec.menu = {{"open-main-window", "Открыть Quellix", true, std::nullopt},
                         {"quit-application", "Выход", true, std::nullopt}};
            spec.on_icon_event = [&](const TrayIconEvent& e) {
                tray_events.push_back(e.button == TrayIconEvent::Button::left ? "left" : "other");
            };
            // Menu entries are told apart by their id; the visible text plays no part in it.
            spec.on_menu_event = [&](const MenuEvent& e) { tray_events.push_back(e.id); };
            return a.build_tray(spec);
        });
    });
    app.fake.page_load("overlay", PageLoad::Kind::finished, "quellix://localhost/overlay.html");
    app.fake.tray_icon({TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up});
    app.fake.menu("quit-application");
    EXPECT_EQ(loads, (std::vector<std::string>{"overlay:finished:quellix://localhost/overlay.html"}));
    EXPECT_EQ(tray_events, (std::vector<std::string>{"left", "quit-application"}));
    ASSERT_TRUE(app.fake.tray().has_value());
    EXPECT_EQ(app.fake.tray()->menu.at(1).text, "Выход");
}

TEST(FakeApp, TrayIsBuiltOnTheMainThreadOnly) {
    FakeApp app;
    std::thread([&] {
        // Even an empty specification is refused here, so the thread is what matters and not the
        // content.
        auto refused = app.app().build_tray(TraySpec{});
        ASSERT_FALSE(refused.ok());
    }).join();
}

// The fake loop sleeps on watched descriptors as a toolkit's does: reports on the loop thread while a watch
// answers true, one report for a watch that answers false however long its descriptor stays ready, none once
// a watch is gone, a failed report for a hung-up descriptor, and no watch once the loop has ended.
TEST(FakeApp, DescriptorWatchesReportOnTheLoopUntilTheyEnd) {
    // Declared before the application, because the watches read from these pipes on the loop
    // thread and the descriptors must stay open for as long as it may run.
    test_support::Pipe continuing, once, dropped, hung;
    // Written on the loop thread and read on the test's own thread, hence the atomics.
    struct Seen {
        std::atomic<int> reports{0};
        std::atomic<bool> failed{false};
        std::atomic<bool> off_loop{false};
    } continuing_seen, once_seen, dropped_seen, hung_seen;
    // The plain fixture, without this file's states and handlers, which this test does not need.
    test_support::FakeApp app(nullptr, two_windows());
    // Starts a watch and returns its handle, whose lifetime is that of the watch. The flag keep is
    // what the callback answers, so false ends the watch after one report. The flag drain says
    // whether the bytes are read; without it the descriptor stays ready.
    auto watch = [&](test_support::Pipe& pipe, Seen& seen, bool keep, bool drain) {
        auto made = app.app().watch_descriptor(pipe.fds[0], DescriptorCondition::readable,
                                               [&app, &pipe, &seen, keep, drain](bool failed) {
                                                   char byte;
                                                   // Empties the pipe until no byte comes. This needs a
                                                   // read end that does not block, or the loop thread
                                                   // would be stuck here.
                                                   while (drain && ::read(pipe.fds[0], &byte, 1) == 1) {
                                                   }
                                                   if (!app.app().on_main_thread()) seen.off_loop = true;
                                                   if (failed) seen.failed = true;
                                                   // Counted last. The test waits for this number, and
                                                   // once it sees it the two flags above are already
                                                   // set.
                                                   ++seen.reports;
                                                   return keep;
                                               });
        EXPECT_TRUE(made.ok()) << made.error();
        // A failed start gives a null handle after the failure has been reported, so the test can
        // go on.
        return made.ok() ? std::move(made).value() : nullptr;
    };
    auto kept = watch(continuing, continuing_seen, true, true);
    auto one_shot = watch(once, once_seen, false, false);
    auto on_hang_up = watch(hung, hung_seen, false, true);
    // The handle is given up before a byte is written, so the later byte must not lead to a
    // report.
    watch(dropped, dropped_seen, true, true).reset();
    dropped.put();
    // Waits for each report before writing the next byte. Two bytes written at once could be
    // drained in a single report, and the count would stay at 1.
    for (int n = 1; n <= 2; ++n) {
        continuing.put();
        ASSERT_TRUE(test_support::eventually([&] { return continuing_seen.reports == n; }));
    }
    once.put();
    ASSERT_TRUE(test_support::eventually([&] { return once_seen.reports == 1; }));
    // Closing the writing end makes the reading end ready as hung up, which is what sets failed.
    hung.close_writer();
    ASSERT_TRUE(test_support::eventually([&] { return hung_seen.reports == 1; }));
    EXPECT_TRUE(hung_seen.failed);
    // The handles of the finished watches are still held here, so a watch that answers false
    // leaves the loop by itself and does not wait for its handle to go.
    EXPECT_EQ(app.fake.descriptor_watches(), 1u) << "only the continuing watch is left";
    // Gives the loop another turn, in which the unread byte would cause a second report if the
    // watch were still there.
    app.fake.run_on_loop([] {});
    EXPECT_EQ(once_seen.reports, 1) << "its descriptor stayed readable, unread";
    EXPECT_EQ(dropped_seen.reports, 0);
    for (Seen* seen : {&continuing_seen, &once_seen, &hung_seen}) EXPECT_FALSE(seen->off_loop);

    // The loop has to be over before the last check, so the test waits for the outcome of run and
    // not just for the request to be made.
    app.fake.quit(0);
    ASSERT_EQ(app.outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(
        app.app().watch_descriptor(continuing.fds[0], DescriptorCondition::readable, [](bool) { return true; }).ok())
        << "the loop has ended";
}

}  // namespace
}  // namespace quellix::shell
