// The overlay host's surface loop with real GTK windows over the fake game's window on a virtual display: the
// test plays the pages (healthy, a match on) and the parent (an activation), and reads the X server's view.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../eventually.h"
#include "../overlay_host_testing.h"
#include "../temp_dir.h"
#include "dota/system.h"
#include "overlay/host/overlay_host.h"
#include "overlay/host/surface_loop.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "support/env.h"
#include "test_support.h"
#include "tts/speech_control.h"
#include "x_display.h"

namespace quellix::overlay::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default value is a hidden window of no size at 0,0, which is also what a failed query gives.
// The defaulted equality covers the mapped state too, so one comparison checks that a window is
// shown and where.
struct Geometry {
    bool viewable = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Geometry&) const = default;
};

std::string text(const Geometry& g) {
    return (g.viewable ? "shown " : "hidden ") + std::to_string(g.x) + "," + std::to_string(g.y) + " " +
           std::to_string(g.width) + "x" + std::to_string(g.height);
}

// The server's view of a window: mapped, and its inner area on the screen.
Geometry geometry(xcb_connection_t* c, xcb_window_t window) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    auto* size = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    // The position from xcb_get_geometry is relative to the parent window, so the window's own 0,0
    // is translated to the root to get its place on the screen.
    auto* corner = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    Geometry g;
    // A reply is null when the server refuses the request, as for a window that does not exist.
    // The result then stays hidden, and a wait for a shown window goes on polling.
    if (attributes && size && corner) {
        g = {attributes->map_state == XCB_MAP_STATE_VIEWABLE, corner->dst_x, corner->dst_y, size->width, size->height};
    }
    // The replies are allocated with malloc and belong to the caller; free accepts the null ones.
    std::free(attributes);
    std::free(size);
    std::free(corner);
    return g;
}

shell::WindowConfig popup(std::string label, int width, int height) {
    shell::WindowConfig config = gui_test::overlay_shaped(label, "plain.html", label, width, height);
    config.kind = shell::WindowKind::popup;
    return config;
}

TEST(OverlayPlacement, TheWindowsCoverTheFocusedGameAndHideWhenAnotherProgramHasTheFocus) {
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(x)) << "no X display";
    // 120 dpi is 1.25 times the usual 96, so sizes that are not scaled show up in the checks
    // below. It is merged before the backend runs.
    ASSERT_EQ(std::system("echo 'Xft.dpi: 120' | xrdb -merge"), 0);
    // The display outlives this test: the other tests get it back without the resources.
    struct Resources {
        // A destructor does this because a failing ASSERT returns from the test early.
        ~Resources() { (void)std::system("xrdb -remove"); }
    } resources;
    test::FakeWindow game;
    game.command("map 100 50 1600 900");
    game.command("focus");
    test_support::TempDir dir;
    // The same fake window under another file name, so the two windows belong to programs with
    // different names.
    fs::path other_program = dir.path() / "notdota.exe";
    fs::copy_file(QUELLIX_FAKE_WINDOW, other_program);
    test::FakeWindow other({}, other_program.string());
    // Mapped without asking for the focus; the scenario asks for it once the overlay has covered
    // the game.
    other.command("map 0 0 300 200");

    MapEnv env;
    dota::DotaSystem system = dota::native_dota_system(env);
    test_support::ParentLink parent;
    test_support::HostThreads threads;
    auto speech = std::make_shared<tts::SpeechState>(Clock::real(), tts::SpeechRunner());
    auto state = std::make_shared<OverlayHostState>(Clock::real(), speech, parent.host_side(), threads.starter());

    shell::AppBuilder builder;
    builder.manage(state);
    builder.manage(
        std::make_shared<SurfaceDesktop>(native_surface_desktop(Env::real().get("DISPLAY"), system.processes)));
    builder.setup(start_overlay_host);
    // Declared out here so that it can be joined after the run: destroying a thread that is still
    // joinable ends the process.
    std::thread scenario;
    // What the host wrote to its parent, read by the scenario while it runs and the rest at its end.
    std::vector<std::string> lines;
    // The lines have no lock: the scenario thread alone touches them until it is joined, and the
    // main thread after that.
    auto saw = [&](const std::string& wanted) { return std::find(lines.begin(), lines.end(), wanted) != lines.end(); };
    // Compared as a whole line, so the order of the fields counts. The generation is the one
    // activated below.
    const std::string hidden = R"({"type":"visibility_changed","generation":1,"visible":false})";
    builder.setup([&](shell::App& app) -> Result<void> {
        // The pages report themselves healthy with a match on, and the parent switches the overlay on.
        {
            auto status = state->status.lock("broken");
            status.value()->content_loaded = status.value()->controls_loaded = true;
            status.value()->content_ready = status.value()->controls_ready = true;
            status.value()->content_heartbeat = status.value()->controls_heartbeat = Clock::real().now();
            status.value()->runtime = {true, true, true};
            status.value()->activation_generation = 1;
            status.value()->activation_active = true;
        }
        state->status_changed.notify_all();
        // The waits need a thread of their own, since blocking in setup would stop the GTK loop
        // that has to move the windows. The app is copied because the reference belongs to the
        // setup call; the other captures live until the join.
        scenario = std::thread([&, app] {
            // No window has the id 0, so a failed lookup shows as a hidden window in the messages
            // below.
            auto content = static_cast<xcb_window_t>(app.native_window("overlay").value_or(0));
            auto controls = static_cast<xcb_window_t>(app.native_window("overlay-control").value_or(0));
            const Geometry over_game{true, 100, 50, 1600, 900};
            // The configured 40x76 grows by 1.25 to 50x95. The game's right edge is at 100 + 1600
            // = 1700 and the window's at 1620 + 50 = 1670, which leaves 30 pixels there and 80 -
            // 50 = 30 at the top.
            const Geometry corner{true, 1620, 80, 50, 95};
            EXPECT_TRUE(test_support::eventually([&] { return geometry(x, content) == over_game; }))
                << "the content window is " << text(geometry(x, content));
            EXPECT_TRUE(test_support::eventually([&] { return geometry(x, controls) == corner; }))
                << "the controls window is " << text(geometry(x, controls));

            other.command("focus");
            EXPECT_TRUE(test_support::eventually([&] {
                return !geometry(x, content).viewable && !geometry(x, controls).viewable;
            })) << "still shown: "
                << text(geometry(x, content)) << " / " << text(geometry(x, controls));
            // The report follows the hide, and nothing is reported after the shutdown: wait for it first.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Lines read on the way are kept, since the report that the overlay became visible
            // comes before this one and is checked after the run.
            while (!saw(hidden) && std::chrono::steady_clock::now() < deadline) {
                if (auto line = parent.read_line(std::chrono::milliseconds(500))) lines.push_back(*line);
            }

            // The flag is set first, then the lock is taken and released, then the waiters are
            // woken. A thread that saw the old flag under the lock is waiting by the time the lock
            // is free here, so it cannot miss the wake-up.
            state->shutdown = true;
            { auto passed = state->status.lock("broken"); }
            state->status_changed.notify_all();
            app.exit(0);
        });
        return ok();
    });

    shell::AppContext context = gui_test::context("org.quellix.guitest.overlay");
    // The content window starts at 1x1, so it can match the game only if the host has placed it.
    context.windows = {popup("overlay", 1, 1), popup("overlay-control", 40, 76)};
    shell::GtkBackend backend;
    auto code = builder.run(std::move(context), backend);
    // Not joinable when the run failed before the setup above was reached.
    if (scenario.joinable()) scenario.join();
    parent.close_input();
    threads.join();
    // Checked only after the joins, as a failure returns from the test and would destroy a running
    // thread.
    ASSERT_TRUE(code.ok()) << code.error();

    for (auto& line : parent.lines_until_quiet(100ms)) lines.push_back(std::move(line));
    EXPECT_TRUE(saw(R"({"type":"visibility_changed","generation":1,"visible":true})"));
    EXPECT_TRUE(saw(hidden));
    xcb_disconnect(x);
}

}  // namespace
}  // namespace quellix::overlay::host
