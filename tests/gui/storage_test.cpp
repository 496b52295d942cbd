// Website data persists per application identifier: each run is a child process of this binary.

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "test_support.h"

namespace quellix::gui_test {

// Runs in the child process. A hidden page gets the value to store through child_value and hands
// back its findings through report, which go to the file. The exit code tells the parent how it
// went: 0 after a report, 3 when none came in 20 seconds, 4 when the app could not run.
int storage_child(const std::string& identifier, const std::string& value, const std::string& out_file) {
    shell::AppContext context = gui_test::context(identifier);
    shell::WindowConfig page;
    page.label = "p";
    page.url = "p.html";
    page.visible = false;
    context.windows = {page};

    shell::AppBuilder builder;
    builder.setup([](shell::App& app) -> Result<void> {
        // The timer gets its own copy of the app on the heap, as the reference is only good during
        // setup; GLib calls the second function to delete it when the timer goes. Without the
        // timer, a silent page would keep the waiting parent blocked.
        g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, 20,
            [](gpointer data) {
                static_cast<shell::App*>(data)->exit(3);
                return G_SOURCE_REMOVE;
            },
            new shell::App(app), [](gpointer data) { delete static_cast<shell::App*>(data); });
        return ok();
    });
    builder.invoke_handler([&](shell::App& app, const shell::Invocation& call) {
        if (call.command() == "child_value") {
            call.resolve(value);
            return true;
        }
        if (call.command() != "report") return false;
        // The temporary stream closes at the end of this statement, so the report is written out
        // before the exit. A call without a value writes null, which the parent rejects because it
        // is not an object.
        std::ofstream(out_file) << call.args().value("value", Json()).dump();
        call.resolve(nullptr);
        app.exit(0);
        return true;
    });
    shell::GtkBackend backend;
    auto code = builder.run(std::move(context), backend);
    if (!code) {
        std::fprintf(stderr, "%s\n", code.error().c_str());
        return 4;
    }
    return code.value();
}

namespace {

// The status stays -1 when the child did not start or was ended by a signal. The output is its
// standard error, or the reason it could not be started.
struct ChildRun {
    int status = -1;
    std::string report;
    std::string output;
};

ChildRun run_child(const std::string& identifier, const std::string& value) {
    ChildRun run;
    gchar* out = nullptr;
    gint fd = g_file_open_tmp("quellix-storage-XXXXXX", &out, nullptr);
    if (fd < 0) return run;
    // Only the name is needed: the child opens the file itself, and it stays empty if no report
    // comes.
    close(fd);
    gchar* link = g_file_read_link("/proc/self/exe", nullptr);
    std::string exe = link != nullptr ? link : "/proc/self/exe";
    g_free(link);
    // With the program name these make the five arguments that main checks for; the null ends the
    // list.
    const gchar* argv[] = {exe.c_str(), kStorageChild, identifier.c_str(), value.c_str(), out, nullptr};
    gchar* standard_error = nullptr;
    gint wait_status = 0;
    GError* error = nullptr;
    // A null environment lets the child inherit this one, with the data folder main has set. All
    // runs therefore share one folder, without which no value could survive from one to the next.
    if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                     &standard_error, &wait_status, &error)) {
        run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        run.output = standard_error != nullptr ? standard_error : "";
    } else {
        run.output = error != nullptr ? error->message : "cannot start the child";
        g_clear_error(&error);
    }
    g_free(standard_error);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    run.report = text.str();
    g_unlink(out);
    g_free(out);
    return run;
}

TEST(GtkStorage, LocalStorageSurvivesARestartAndStaysWithItsIdentifier) {
    struct Case {
        const char* identifier;
        const char* value;
        Json before;
    };
    // In order: each run sees what the one before it with the same identifier stored.
    const Case runs[] = {
        {"org.quellix.guitest.one", "first", Json()},
        {"org.quellix.guitest.one", "second", "first"},
        {"org.quellix.guitest.two", "other", Json()},
        {"org.quellix.guitest.one", "third", "second"},
    };
    for (const Case& c : runs) {
        SCOPED_TRACE(std::string(c.identifier) + " storing " + c.value);
        ChildRun run = run_child(c.identifier, c.value);
        ASSERT_EQ(run.status, 0) << run.output;
        // With exceptions off, text that does not parse gives a discarded value, which fails the
        // object check below.
        Json report = Json::parse(run.report, nullptr, false);
        ASSERT_TRUE(report.is_object()) << "report: " << run.report << "\n" << run.output;
        // The fallback tells a report without the field from one where it is null, as the first
        // run of an identifier expects.
        EXPECT_EQ(report.value("before", Json("missing")), c.before);
        std::string folder = std::string(g_get_user_data_dir()) + "/" + c.identifier + "/webkit";
        EXPECT_TRUE(g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) << folder;
    }
}

}  // namespace
}  // namespace quellix::gui_test
