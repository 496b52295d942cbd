// Two real windows under Xvfb: the pages call commands and hear events through the bridge, and report
// what they saw through the "report" command. One run of the application feeds every test below.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "test_support.h"
#include "tray_probe.h"

namespace quellix::shell {
namespace {

// Drives one application with two windows and a tray through a scripted run, records what happens
// in Observed, and lets the tests assert on that record afterwards. Scenario is a state machine
// moved on by page reports, timers and window events: both pages ready, events sent and checked,
// navigation tried, tray probed over D-Bus, b asked to close, then a asked twice, then exit.
// Blocking work runs on worker threads, which post their findings back to the loop instead of
// writing to the record directly. GuiApp runs the scenario once for the suite, so a step that
// stalls shows up in the tests that need its results.
constexpr int kTicks = 20;
// The Cyrillic tail makes the rejection test cover non-ASCII text too, since the page's reason is
// compared with the whole string.
constexpr const char* kNativeFailure = "the native side said no: ошибка";
constexpr const char* kTrayId = "quellix-gui-test";
constexpr const char* kTrayTooltip = "Quellix test tray";
constexpr int kTrayIconSize = 24;
// Limit for the entire run, counted from setup. It has to stay well above kEventSeconds plus the
// three seconds allowed for menu events, or a slow step would end the run before the later steps
// had their chance.
constexpr guint kScenarioSeconds = 30;
constexpr guint kEventSeconds = 5;

// Serves both as the answer to the "fixture" command and as the expected value in the test. The
// key order matters as well: the test lists text, nested, number, flag, nothing, so a key added or
// moved here has to change there too.
Json fixture() {
    return Json{{"text", "Привет"},
                {"nested", Json::array({1, Json::array({2, 3}), Json{{"deep", "✓ ünïcødé"}}})},
                {"number", 1.5},
                {"flag", true},
                {"nothing", nullptr}};
}

// Key order aside: JSON equality as the page means it.
bool same_json(const Json& a, const Json& b) {
    // Parsing into nlohmann::json stores object keys sorted, so {"b":1,"a":2} equals
    // {"a":2,"b":1}, while the order of array elements still counts.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// What read_icon found on disk. Zero sizes and empty pixels beside a folder mode mean that the
// folder was there but the PNG could not be loaded.
struct IconFile {
    std::string path;
    unsigned folder_mode = 0;
    int width = 0;
    int height = 0;
    // Rows lie back to back with no padding, four bytes a pixel, so a 24 by 24 icon gives 2304
    // bytes.
    std::vector<std::uint8_t> rgba;
};

// What one run of the application showed.
struct Observed {
    std::map<std::string, Json> reports;  // "<window>:<name>"
    std::vector<std::pair<std::string, PageLoad>> loads;
    std::vector<std::pair<std::string, WindowEvent::Kind>> window_events;
    std::vector<std::string> menu_events;
    // Stays empty when the probe failed or the run never got that far.
    std::optional<gui_test::ExportedTray> tray;
    std::vector<std::string> errors;
    // A missing key means the run never reached that check, which is not the same as false, so the
    // close test looks at count() as well as the value.
    std::map<std::string, bool> present;  // whether a window or file was still there
    // Zero stands for a window that had no native id when it was asked.
    std::map<std::string, unsigned long> native_ids;
    std::optional<IconFile> icon;
    // Worded to follow "while" in the timeout and missing-report messages, so each step sets it
    // before it starts waiting.
    std::string phase = "loading the pages";
    std::string timeout;
    // Empty until the builder's run returns. The Result inside tells a failed run from one that
    // ended with an exit code.
    std::optional<Result<int>> code;
};

// The hooks, timers and posted tasks hold a plain pointer to this object, so it must outlive the
// run. GuiApp keeps it until the suite is torn down.
class Scenario {
public:
    Observed seen;

    // Registers the hooks first, then blocks in run() until some step calls exit. All the steps in
    // between happen in callbacks made during that call.
    void execute() {
        AppContext context = gui_test::context("org.quellix.guitest");
        WindowConfig a = gui_test::window("a", "a.html", "Quellix test a", 480, 360);
        a.devtools = true;
        WindowConfig b = gui_test::overlay_shaped("b", "b.html", "Quellix test b", 200, 150);
        context.windows = {a, b};

        AppBuilder builder;
        builder.setup([this](App& app) { return setup(app); });
        builder.invoke_handler([this](App& app, const Invocation& call) { return command(app, call); });
        builder.on_page_load(
            [this](App&, const std::string& label, const PageLoad& load) { seen.loads.emplace_back(label, load); });
        builder.on_window_event(
            [this](App& app, const std::string& label, WindowEvent& event) { window_event(app, label, event); });
        {
            // The inner scope destroys the backend before the icon check below, which is about
            // what is left on disk once the backend has gone.
            GtkBackend backend;
            seen.code = builder.run(std::move(context), backend);
            // A timer still pending here holds a pointer to this scenario. Each callback sets its
            // id to zero when it fires, so only sources that still exist are removed.
            for (guint source : {timeout_source_, events_source_}) {
                if (source != 0) g_source_remove(source);
            }
        }
        // Without an icon there is no path to look for, and the key stays absent.
        if (seen.icon) {
            seen.present["the tray icon file after the backend went"] =
                g_file_test(seen.icon->path.c_str(), G_FILE_TEST_EXISTS);
        }
    }

private:
    bool has(const std::string& key) const { return seen.reports.count(key) != 0; }

    // A tray that cannot be built is returned as the failure of setup, before the timer is armed.
    // Otherwise the timer covers everything from here to the exit.
    Result<void> setup(App& app) {
        TraySpec tray;
        tray.id = kTrayId;
        tray.tooltip = kTrayTooltip;
        // The middle item is disabled so that the tray test can tell the enabled flag is exported
        // per item, not just left at a default.
        tray.menu = {{"open", "Open Quellix", true, std::nullopt},
                     {"pause", "Пауза", false, std::nullopt},
                     {"quit", "Quit", true, std::nullopt}};
        tray.icon = gui_test::icon(kTrayIconSize, kTrayIconSize);
        tray.on_menu_event = [this](const MenuEvent& event) { seen.menu_events.push_back(event.id); };
        auto built = app.build_tray(tray);
        if (!built) return built;
        // The timer callback gets nothing but the scenario pointer, so a copy of the app is kept
        // for it to call exit on.
        timeout_app_ = app;
        timeout_source_ = g_timeout_add_seconds(kScenarioSeconds, &Scenario::on_timeout, this);
        return ok();
    }

    static gboolean on_timeout(gpointer data) {
        auto* self = static_cast<Scenario*>(data);
        // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared first and execute()
        // will not remove it a second time.
        self->timeout_source_ = 0;
        self->seen.timeout =
            "the scenario timed out after " + std::to_string(kScenarioSeconds) + " s while " + self->seen.phase;
        // Any code other than 0 would do to fail the exit code test as well. The timeout text is
        // what tells the reader where the run stuck.
        self->timeout_app_->exit(3);
        return G_SOURCE_REMOVE;
    }

    // Answers the pages' calls and keeps the scenario moving. Each known name is answered at once,
    // from a worker, or held back for later.
    bool command(App& app, const Invocation& call) {
        const std::string& name = call.command();
        if (name == "fixture") {
            call.resolve(fixture());
        } else if (name == "fail") {
            call.reject(kNativeFailure);
        } else if (name == "later") {
            // An absent "value" is answered with null.
            Json value = call.args().value("value", Json());
            // The worker takes its own copies of the call and the value, because the references
            // passed to this handler need not last once it has returned. The short sleep makes it
            // very likely that the answer comes after that return.
            app.spawn_blocking([call, value] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                call.resolve(value);
            });
        } else if (name == "await_turn") {
            // The call is kept unanswered, so the page's promise stays pending until both checks
            // are in or their time is up.
            turn_ = call;
            give_turn_when_due();
        } else if (name == "report") {
            std::string what = call.args().value("name", "");
            // Stored before advance() runs, because advance() decides by looking at the stored
            // reports. A second report under the same key replaces the first.
            seen.reports[call.window_label() + ":" + what] = call.args().value("value", Json());
            call.resolve(nullptr);
            advance(app, what);
        } else {
            // False means the name was not handled here. The unknown-command test expects the page
            // to be refused with kUnknownCommand in that case.
            return false;
        }
        return true;
    }

    // Meant for worker threads: the error list is changed only in the posted task, so it needs no
    // lock.
    void note_error(App app, std::string text) {
        app.post([this, text] { seen.errors.push_back(text); });
    }

    // Picks the next step from the report that just came in. Names not listed here are only
    // stored. It relies on each page reporting "ready" and "check" once, as a repeat would start
    // the step again.
    void advance(App& app, const std::string& what) {
        // The pages may load in either order. If a reports first, b:ready is still missing and
        // nothing happens; b's own report then starts the step.
        if (what == "ready" && has("a:ready") && has("b:ready")) {
            seen.phase = "sending events";
            // From a worker, as the system's own threads do: every call is posted to the loop.
            app.spawn_blocking([this, app] {
                // A failed send is noted and the rest still go out, so one lost call does not hide
                // how the others fared.
                auto check = [&](Result<void> r, const char* what) {
                    if (!r) note_error(app, std::string(what) + ": " + r.error());
                };
                for (int i = 0; i < kTicks; ++i) {
                    check(app.emit_to("a", "tick", Json{{"seq", i}, {"text", "тик " + std::to_string(i)}}),
                          "emit tick");
                }
                // The multiplication binds first, so the page ends up with "ran 42". The sum shows
                // that the text was evaluated and not merely passed along.
                check(app.run_script("a", "window.__fromNative = 'ran ' + 6 * 7;"), "run script");
                // Sent after the ticks and the script: with delivery in call order, page a has had
                // all of them by the time it is asked what it saw.
                check(app.emit_to("a", "check", Json::object()), "emit check to a");
                check(app.emit_to("b", "check", Json::object()), "emit check to b");
            });
            // Lost events fail their own tests; the later steps go on regardless.
            events_source_ = g_timeout_add_seconds(kEventSeconds, &Scenario::on_events_late, this);
        } else if (what == "check" && has("a:check") && has("b:check")) {
            // The page's request and this flag can come in either order, so both places that set
            // one of them try to give the turn.
            turn_due_ = true;
            give_turn_when_due();
        } else if (what == "navigation") {
            probe_tray(app);
        }
    }

    static gboolean on_events_late(gpointer data) {
        auto* self = static_cast<Scenario*>(data);
        self->events_source_ = 0;
        // If both checks came back in time the flag is already set, and this timer adds no error
        // and changes nothing.
        if (!self->turn_due_) self->seen.errors.push_back("the events' checks never came back");
        self->turn_due_ = true;
        self->give_turn_when_due();
        return G_SOURCE_REMOVE;
    }

    // Page a asks for its turn to navigate away once the events have been checked.
    void give_turn_when_due() {
        // Does nothing until a held call and the due flag are both there, which lets command(),
        // advance() and the late timer all call it freely.
        if (!turn_ || !turn_due_) return;
        seen.phase = "navigating away";
        turn_->resolve(nullptr);
        // Dropping the call keeps a later caller, such as the late timer, from resolving it twice.
        turn_.reset();
    }

    // Reads and clicks the tray as a desktop host would, from a worker, then posts the findings
    // and moves on to waiting for the menu events.
    void probe_tray(App& app) {
        seen.phase = "reading the tray over D-Bus";
        // GLib shares one session bus connection within a process, so its unique name tells the
        // probe which peer on the bus is this application.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // The name is copied into a string before the connection is released, since the returned
        // pointer belongs to the connection.
        std::string name = bus != nullptr ? g_dbus_connection_get_unique_name(bus) : "";
        if (bus != nullptr) g_object_unref(bus);
        // The probe waits for its answers, and waiting on the main loop would hold up the very
        // loop that has to serve the tray.
        app.spawn_blocking([this, app, name] {
            gui_test::TrayProbe probe(name);
            auto tray = probe.read();
            std::vector<std::string> errors;
            std::optional<IconFile> icon;
            if (!tray) {
                errors.push_back(tray.error());
            } else {
                for (const auto& item : tray->items) {
                    // One click gives "quit" and the secondary activation below gives "open", the
                    // two ids the click test expects. The click itself takes the exported item's
                    // id, not its label.
                    if (item.label != "Quit") continue;
                    if (auto clicked = probe.click(*tray, item.id); !clicked) errors.push_back(clicked.error());
                }
                if (auto activated = probe.secondary_activate(*tray); !activated) errors.push_back(activated.error());
                // Read now, while the tray is alive, because the file is expected to be gone once
                // the backend is destroyed.
                icon = read_icon(tray->properties["IconThemePath"], tray->properties["IconName"]);
            }
            std::optional<gui_test::ExportedTray> exported;
            if (tray) exported = tray.value();
            // Posted even when the probe failed, so the run still goes on to the close steps and
            // those tests get their data.
            app.post([this, app, exported, errors, icon] {
                seen.tray = exported;
                seen.icon = icon;
                seen.errors.insert(seen.errors.end(), errors.begin(), errors.end());
                await_menu_events(app);
            });
        });
    }

    // Gives nothing only when the folder cannot be examined. An image that does not load still
    // returns the path and mode, so the test can name the file.
    static std::optional<IconFile> read_icon(const std::string& folder, const std::string& name) {
        IconFile file;
        file.path = folder + "/" + name + ".png";
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
        // The mask drops the file type bits and keeps the permission bits: a directory with mode
        // 040700 gives 0700.
        file.folder_mode = st.st_mode & 07777;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.path.c_str(), nullptr);
        if (pixbuf == nullptr) return file;
        file.width = gdk_pixbuf_get_width(pixbuf);
        file.height = gdk_pixbuf_get_height(pixbuf);
        // An image without an alpha channel leaves the pixels empty, and the comparison in the
        // test then fails.
        if (gdk_pixbuf_get_n_channels(pixbuf) == 4) {
            const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
            int stride = gdk_pixbuf_get_rowstride(pixbuf);
            for (int y = 0; y < file.height; ++y) {
                // Rows in the pixbuf may be padded, so each is copied on its own: at width 24 that
                // is 96 bytes a row, whatever the stride is.
                file.rgba.insert(file.rgba.end(), pixels + y * stride, pixels + y * stride + file.width * 4);
            }
        }
        g_object_unref(pixbuf);
        return file;
    }

    // Menu clicks travel through dbusmenu's own idle handlers; give them a moment.
    void await_menu_events(App app) {
        seen.phase = "waiting for the tray's menu events";
        // The monotonic clock counts microseconds and is not moved by changes to the system time,
        // so the deadline is a true three seconds away.
        menu_deadline_ = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
        menu_app_ = app;
        g_timeout_add(50, &Scenario::on_menu_poll, this);
    }

    static gboolean on_menu_poll(gpointer data) {
        auto* self = static_cast<Scenario*>(data);
        // Two ids are expected, one for each tray action. Running out of time is not recorded as
        // an error here: the run goes on and the click test sees the short list.
        if (self->seen.menu_events.size() < 2 && g_get_monotonic_time() < self->menu_deadline_)
            return G_SOURCE_CONTINUE;
        self->start_closing(*self->menu_app_);
        return G_SOURCE_REMOVE;
    }

    void start_closing(App app) {
        seen.phase = "closing b, which is not closable";
        // Taken before the first close, while both windows still exist. A window without an id is
        // recorded as 0.
        for (const char* label : {"a", "b"}) seen.native_ids[label] = app.native_window(label).value_or(0);
        if (auto closed = app.window_op("b", WindowOp::close); !closed) seen.errors.push_back(closed.error());
    }

    // Records the event, then drives the close sequence: b's request leads to a's first, a's first
    // to its second, and a's destruction to the exit.
    void window_event(App& app, const std::string& label, WindowEvent& event) {
        seen.window_events.emplace_back(label, event.kind());
        if (event.kind() == WindowEvent::Kind::close_requested) {
            // The count goes up only for a, since the label is tested first. Its first request is
            // prevented and its second is let through.
            if (label == "a" && ++a_close_requests_ == 1) event.prevent_close();
            int request = label == "a" ? a_close_requests_ : 0;
            // Whether the window stays is settled only after this hook returns, so the look at it
            // is posted. The request number travels by value to tie the task to its own request.
            app.post([this, app, label, request] { after_close_request(app, label, request); });
        } else if (event.kind() == WindowEvent::Kind::destroyed && label == "a") {
            // Posted for the same reason: a's id is asked for after the destroyed event has been
            // handled. This is the exit that gives the expected code 0.
            app.post([this, app] {
                seen.present["a after its second close request"] = app.native_window("a").ok();
                seen.phase = "done";
                app.exit(0);
            });
        }
    }

    // Records whether the window survived its request and asks for the next close. a's second
    // request matches neither branch, because the destroyed event takes over from there.
    void after_close_request(App app, const std::string& label, int request) {
        if (label == "b") {
            seen.present["b after its close request"] = app.native_window("b").ok();
            seen.phase = "closing a, prevented by the hook";
            if (auto closed = app.window_op("a", WindowOp::close); !closed) seen.errors.push_back(closed.error());
        } else if (label == "a" && request == 1) {
            seen.present["a after its prevented close"] = app.native_window("a").ok();
            seen.phase = "closing a";
            if (auto closed = app.window_op("a", WindowOp::close); !closed) seen.errors.push_back(closed.error());
        }
    }

    std::optional<Invocation> turn_;
    bool turn_due_ = false;
    guint events_source_ = 0;
    int a_close_requests_ = 0;
    guint timeout_source_ = 0;
    std::optional<App> timeout_app_;
    std::optional<App> menu_app_;
    gint64 menu_deadline_ = 0;
};

// Holds the one finished scenario for all the tests, which only read it. Nothing is asserted while
// it runs, so a broken run still lets the tests for the completed steps pass.
class GuiApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scenario_ = new Scenario;
        scenario_->execute();
    }
    static void TearDownTestSuite() {
        delete scenario_;
        scenario_ = nullptr;
    }

    static const Observed& seen() { return scenario_->seen; }

    // The report `key`, or a failure that says how far the run got.
    static const Json* report(const std::string& key) {
        // The pointer leads into the report map and stays valid until the suite is torn down.
        // ADD_FAILURE does not end the test, so callers must assert that it is not null before
        // using it.
        auto it = seen().reports.find(key);
        if (it != seen().reports.end()) return &it->second;
        ADD_FAILURE() << "no report " << key << " arrived; the run stopped while " << seen().phase
                      << (seen().timeout.empty() ? "" : " (" + seen().timeout + ")");
        return nullptr;
    }

    static inline Scenario* scenario_ = nullptr;
};

TEST_F(GuiApp, RunsToItsEndAndReturnsTheExitCode) {
    EXPECT_EQ(seen().timeout, "");
    ASSERT_TRUE(seen().code.has_value());
    ASSERT_TRUE(seen().code->ok()) << seen().code->error();
    EXPECT_EQ(seen().code->value(), 0);
    // Each recorded error becomes a failure of its own, so the steps that went on after an error
    // do not hide it.
    for (const auto& error : seen().errors) ADD_FAILURE() << error;
}

TEST_F(GuiApp, ResolvedValueArrivesIntact) {
    const Json* r = report("a:fixture");
    ASSERT_NE(r, nullptr);
    // The default is the failing value, so a field the page left out fails the test instead of
    // passing unseen. The other tests choose their defaults the same way, such as true where false
    // is expected.
    EXPECT_EQ(r->value("resolved", false), true) << r->dump();
    EXPECT_TRUE(same_json(r->value("value", Json()), fixture())) << r->dump();
    // A record keeps its key order on the way to the page.
    EXPECT_EQ(r->value("keys", Json()), Json::array({"text", "nested", "number", "flag", "nothing"})) << r->dump();
    EXPECT_EQ(r->value("literalMatches", false), true) << "the page's own literal \"Привет\" differs from the value";
}

TEST_F(GuiApp, AnswerGivenLaterOnAWorkerThreadResolves) {
    const Json* r = report("a:later");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value("resolved", false), true) << r->dump();
    EXPECT_EQ(r->value("value", Json()), "Привет из потока");
}

TEST_F(GuiApp, RejectionReachesThePageAsThePlainNativeText) {
    const Json* r = report("a:fail");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value("resolved", true), false) << r->dump();
    EXPECT_EQ(r->value("type", ""), "string");
    EXPECT_EQ(r->value("isError", true), false);
    EXPECT_EQ(r->value("reason", ""), kNativeFailure);
}

TEST_F(GuiApp, UnknownCommandIsRefusedWithTheFixedText) {
    const Json* r = report("a:unknown");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value("resolved", true), false) << r->dump();
    EXPECT_EQ(r->value("type", ""), "string");
    EXPECT_EQ(r->value("reason", ""), std::string(kUnknownCommand));
}

// b's view shares a's web process, yet keeps its own content manager: each page's calls name its window.
TEST_F(GuiApp, EachWindowsCallsCarryItsOwnLabel) {
    for (const char* label : {"a", "b"}) {
        const Json* r = report(std::string(label) + ":ready");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->value("page", ""), label);
        EXPECT_EQ(r->value("href", ""), "quellix://localhost/" + std::string(label) + ".html");
    }
}

TEST_F(GuiApp, EventsReachOnlyTheirWindowInCallOrder) {
    const Json* a = report("a:check");
    const Json* b = report("b:check");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    Json expected = Json::array();
    for (int i = 0; i < kTicks; ++i) expected.push_back(Json{{"seq", i}, {"text", "тик " + std::to_string(i)}});
    EXPECT_TRUE(same_json(a->value("ticks", Json()), expected)) << a->value("ticks", Json()).dump();
    // An absent list would read as null, which is not equal to an empty array, so b has to have
    // reported that it heard nothing.
    EXPECT_EQ(b->value("ticks", Json()), Json::array()) << "b heard events sent to a";
}

TEST_F(GuiApp, ScriptRunsInItsOwnPageOnly) {
    const Json* a = report("a:check");
    const Json* b = report("b:check");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->value("fromNative", Json()), "ran 42");
    // Null is expected here, and a field left out reads as null as well.
    EXPECT_EQ(b->value("fromNative", Json()), Json()) << "the script meant for a ran in b";
}

TEST_F(GuiApp, AudioOfAHiddenWindowRunsWithoutAUserGesture) {
    const Json* r = report("b:audio");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value("state", ""), "running") << r->dump();
}

TEST_F(GuiApp, ObjectPrototypeIsFrozenBeforePageScripts) {
    const Json* r = report("a:prototype");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value("frozen", false), true) << r->dump();
    EXPECT_EQ(r->value("threw", false), true) << r->dump();
    EXPECT_EQ(r->value("typeError", false), true) << r->dump();
    EXPECT_EQ(r->value("stillClean", false), true) << r->dump();
}

TEST_F(GuiApp, InlineScriptIsBlockedAndThePageHearsOfIt) {
    const Json* r = report("a:csp");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value("inlineRan", true), false);
    Json violations = r->value("violations", Json::array());
    // Asserted and not just expected, because the lines below take the first element.
    ASSERT_FALSE(violations.empty()) << "no securitypolicyviolation event";
    EXPECT_EQ(violations[0].value("blocked", ""), "inline") << violations.dump();
    // Finding the text at position 0 means the directive starts with it, so a longer name such as
    // script-src-elem passes too.
    EXPECT_EQ(violations[0].value("directive", "").rfind("script-src", 0), 0u) << violations.dump();
}

TEST_F(GuiApp, ForeignNavigationsAndNewWindowsAreRefused) {
    const Json* r = report("a:navigation");
    ASSERT_NE(r, nullptr);
    Json outcome = r->value("outcome", Json::array());
    // Without the count, an empty list would pass the loop below with nothing checked.
    EXPECT_EQ(outcome.size(), 6u) << r->dump();
    for (const auto& attempt : outcome) {
        EXPECT_EQ(attempt.value("href", ""), "quellix://localhost/a.html") << "went to " << attempt.value("target", "");
    }
    // The page sends the word as a string, so this compares text and not a JSON null.
    EXPECT_EQ(r->value("opened", ""), "null");
    EXPECT_EQ(r->value("href", ""), "quellix://localhost/a.html");
    EXPECT_EQ(r->value("answersAfter", false), true) << "the page stopped answering after the refusals";
}

TEST_F(GuiApp, PageLoadHookSeesOnlyTheAppPages) {
    std::map<std::string, std::vector<std::pair<PageLoad::Kind, std::string>>> by_window;
    // Loads of the two windows may interleave, so they are sorted by window first; the order
    // within each window is kept. Comparing whole lists then makes any additional load a failure.
    for (const auto& [label, load] : seen().loads) by_window[label].emplace_back(load.kind, load.url);
    using Kind = PageLoad::Kind;
    for (const char* label : {"a", "b"}) {
        std::string page = "quellix://localhost/" + std::string(label) + ".html";
        std::vector<std::pair<Kind, std::string>> expected = {{Kind::started, page}, {Kind::finished, page}};
        EXPECT_EQ(by_window[label], expected) << "window " << label;
    }
}

TEST_F(GuiApp, MissingPathIsA404AndPagesCarryThePolicyHeader) {
    const Json* r = report("a:fetch");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value("missingStatus", 0), 404);
    EXPECT_EQ(r->value("pageStatus", 0), 200);
    const auto& table = generated::test_assets;
    std::vector<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
    // The expected header is built from the same policy and script hashes instead of being spelled
    // out, so a changed test page does not break the test.
    EXPECT_EQ(r->value("policy", Json()), build_csp(gui_test::policy(), hashes));
    EXPECT_EQ(r->value("contentType", ""), "text/html; charset=utf-8");
}

TEST_F(GuiApp, CloseRequestIsPreventedByTheHookOrByNotClosable) {
    EXPECT_EQ(seen().present.count("b after its close request"), 1u) << "b never got its close request";
    EXPECT_TRUE(seen().present.at("b after its close request")) << "a window that is not closable closed";
    EXPECT_EQ(seen().present.count("a after its prevented close"), 1u) << "a never got its close request";
    EXPECT_TRUE(seen().present.at("a after its prevented close")) << "a prevented close still closed a";
    EXPECT_EQ(seen().present.count("a after its second close request"), 1u) << "a was never destroyed";
    EXPECT_FALSE(seen().present.at("a after its second close request")) << "a destroyed window still has a native id";
    // Other kinds of window event are left out, since only the order of close requests and
    // destruction is being tested.
    auto events_of = [&](const std::string& label) {
        std::vector<WindowEvent::Kind> kinds;
        for (const auto& [l, kind] : seen().window_events) {
            if (l == label && (kind == WindowEvent::Kind::close_requested || kind == WindowEvent::Kind::destroyed)) {
                kinds.push_back(kind);
            }
        }
        return kinds;
    };
    using Kind = WindowEvent::Kind;
    EXPECT_EQ(events_of("a"), (std::vector<Kind>{Kind::close_requested, Kind::close_requested, Kind::destroyed}));
    // b never gets a destroyed event in this list: its only request was refused, and it was still
    // open when the run exited.
    EXPECT_EQ(events_of("b"), (std::vector<Kind>{Kind::close_requested}));
}

TEST_F(GuiApp, ShownAndHiddenWindowsHaveDistinctNativeIds) {
    // Asserted first because at() throws on a missing label.
    ASSERT_EQ(seen().native_ids.size(), 2u) << "the run never got to the windows' ids";
    EXPECT_NE(seen().native_ids.at("a"), 0u);
    EXPECT_NE(seen().native_ids.at("b"), 0u) << "a hidden window has no native id";
    EXPECT_NE(seen().native_ids.at("a"), seen().native_ids.at("b"));
}

TEST_F(GuiApp, TrayIsExportedWithItsMenuInOrder) {
    ASSERT_TRUE(seen().tray.has_value()) << "the tray was never read";
    const auto& tray = *seen().tray;
    EXPECT_EQ(tray.properties.at("Id"), kTrayId);
    EXPECT_EQ(tray.properties.at("Title"), kTrayTooltip);
    EXPECT_EQ(tray.properties.at("Status"), "Active");
    std::vector<std::pair<std::string, bool>> items;
    for (const auto& item : tray.items) items.emplace_back(item.label, item.enabled);
    std::vector<std::pair<std::string, bool>> expected = {{"Open Quellix", true}, {"Пауза", false}, {"Quit", true}};
    EXPECT_EQ(items, expected);
}

TEST_F(GuiApp, TrayClicksReportTheirItemIds) {
    // A click on "Quit", then the host's secondary activation, which stands for the first item.
    std::vector<std::string> ids = seen().menu_events;
    // Sorted because the order in which the two clicks arrive is not under test. A repeated or
    // missing click still changes the list and fails.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"open", "quit"}));
}

TEST_F(GuiApp, TrayIconIsAPngInAPrivateFolder) {
    ASSERT_TRUE(seen().icon.has_value()) << "the tray names no icon folder";
    const IconFile& icon = *seen().icon;
    EXPECT_EQ(icon.folder_mode, 0700u);
    EXPECT_EQ(icon.width, kTrayIconSize) << icon.path;
    EXPECT_EQ(icon.height, kTrayIconSize) << icon.path;
    // Compared inside EXPECT_TRUE so that a mismatch does not print both pixel arrays in full.
    EXPECT_TRUE(icon.rgba == gui_test::icon(kTrayIconSize, kTrayIconSize).rgba) << "the PNG's pixels differ";
    EXPECT_FALSE(seen().present.at("the tray icon file after the backend went")) << icon.path << " was left behind";
}

}  // namespace
}  // namespace quellix::shell
