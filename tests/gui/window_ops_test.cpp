// Window operations on real X windows: placement, click-through, keep-above, hiding and showing without focus,
// each read back from the X server over a connection of the test's own. Every wait polls the server with a
// deadline while the GTK loop turns.

#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "test_support.h"

namespace quellix::shell {
namespace {

constexpr auto kDeadline = std::chrono::seconds(5);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

std::string text(const std::optional<Rect>& r) {
    if (!r) return "none";
    return std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) + "x" +
           std::to_string(r->height);
}

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// The X server's view of the windows.
class XServer {
public:
    XServer() : connection_(xcb_connect(nullptr, nullptr)) {
        if (ok()) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XServer() { xcb_disconnect(connection_); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return xcb_connection_has_error(connection_) == 0; }

    // The window's inner area on the screen.
    std::optional<Rect> geometry(xcb_window_t window) {
        auto size = own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
        auto origin = own(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
        if (!size || !origin) return std::nullopt;
        return Rect{origin->dst_x, origin->dst_y, size->width, size->height};
    }

    // Set on windows that no window manager handles (popups).
    bool override_redirect(xcb_window_t window) {
        auto reply =
            own(xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
        return reply && reply->override_redirect;
    }

    bool viewable(xcb_window_t window) {
        auto reply =
            own(xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
        return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    xcb_window_t focus() {
        auto reply = own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        return reply ? reply->focus : xcb_window_t{XCB_WINDOW_NONE};
    }

    // The rectangles of the window's input shape; one covering the window when it was never shaped.
    std::optional<std::vector<Rect>> input_shape(xcb_window_t window) {
        auto reply = own(xcb_shape_get_rectangles_reply(
            connection_, xcb_shape_get_rectangles(connection_, window, XCB_SHAPE_SK_INPUT), nullptr));
        if (!reply) return std::nullopt;
        std::vector<Rect> rects;
        const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply.get());
        for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply.get()); ++i) {
            rects.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
        }
        return rects;
    }

    // The rectangles of the window's bounding shape; one covering the window when it was never shaped.
    std::optional<std::vector<Rect>> bounding_shape(xcb_window_t window) {
        auto reply = own(xcb_shape_get_rectangles_reply(
            connection_, xcb_shape_get_rectangles(connection_, window, XCB_SHAPE_SK_BOUNDING), nullptr));
        if (!reply) return std::nullopt;
        std::vector<Rect> rects;
        const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply.get());
        for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply.get()); ++i) {
            rects.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
        }
        return rects;
    }

    // Stands in for a compositing manager: holds the screen's _NET_WM_CM_S0 selection while `held`.
    void compositor(bool held) {
        auto atom =
            own(xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 13, "_NET_WM_CM_S0"), nullptr));
        if (held && cm_owner_ == XCB_WINDOW_NONE) {
            cm_owner_ = xcb_generate_id(connection_);
            xcb_create_window(connection_, XCB_COPY_FROM_PARENT, cm_owner_, root_, 0, 0, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
            xcb_set_selection_owner(connection_, cm_owner_, atom->atom, XCB_CURRENT_TIME);
        } else if (!held && cm_owner_ != XCB_WINDOW_NONE) {
            // As a compositor that ends: its window goes, and with it the selection.
            xcb_destroy_window(connection_, cm_owner_);
            cm_owner_ = XCB_WINDOW_NONE;
        }
        own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));  // a round trip
    }

    // The top-level windows from the bottom of the stack to its top.
    std::vector<xcb_window_t> stacking() {
        auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
        if (!tree) return {};
        xcb_window_t* children = xcb_query_tree_children(tree.get());
        return {children, children + xcb_query_tree_children_length(tree.get())};
    }

    // From now on, the server tells this connection of every change to a top-level window's geometry or place
    // in the stack (a ConfigureNotify on the root).
    void watch_configures() {
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));  // a round trip
    }

    // The ConfigureNotify events received since the last call, by window.
    std::vector<xcb_window_t> configures() {
        own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        std::vector<xcb_window_t> windows;
        while (auto event = own(xcb_poll_for_event(connection_))) {
            if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
                windows.push_back(reinterpret_cast<xcb_configure_notify_event_t*>(event.get())->window);
            }
        }
        return windows;
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = xcb_window_t{XCB_WINDOW_NONE};
    xcb_window_t cm_owner_ = xcb_window_t{XCB_WINDOW_NONE};
};

struct Seen {
    std::string label;
    WindowEvent::Kind kind;
    std::optional<WindowPosition> position;
    std::optional<WindowSize> size;
};

// One application with `windows`; `scenario` runs in setup, on the main thread, and the loop ends after it.
class WindowRun {
public:
    void run(std::vector<WindowConfig> windows, const std::function<void(WindowRun&)>& scenario) {
        // Opened first and kept: Xvfb starts afresh when its last client leaves, which would break a
        // connection made in that moment.
        ASSERT_TRUE(x.ok()) << "no X display";
        AppContext context = gui_test::context("org.quellix.guitest.windows");
        context.windows = std::move(windows);
        AppBuilder builder;
        builder.on_window_event([this](App&, const std::string& label, WindowEvent& event) {
            events.push_back({label, event.kind(), event.position(), event.size()});
        });
        builder.setup([&](App& app) -> Result<void> {
            app_ = app;
            scenario(*this);
            app.exit(0);
            return ok();
        });
        GtkBackend backend;
        auto code = builder.run(std::move(context), backend);
        ASSERT_TRUE(code.ok()) << code.error();
        EXPECT_EQ(code.value(), 0);
    }

    // Turns the loop until `condition` holds; false when it still does not at the deadline.
    bool wait_for(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            g_usleep(5000);
        }
    }

    // Turns the loop until nothing is pending and the server has handled every request of GTK's.
    void settle() {
        gdk_display_sync(gdk_display_get_default());
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    Result<void> try_op(const std::string& label, WindowOp op) { return app_->window_op(label, op); }

    void op(const std::string& label, WindowOp op) {
        auto done = try_op(label, op);
        EXPECT_TRUE(done.ok()) << label << " " << to_string(op) << ": " << done.error();
    }

    xcb_window_t xid(const std::string& label) {
        auto id = app_->native_window(label);
        EXPECT_TRUE(id.ok()) << label;
        return id.ok() ? static_cast<xcb_window_t>(id.value()) : xcb_window_t{XCB_WINDOW_NONE};
    }

    bool saw(const std::string& label, WindowEvent::Kind kind, std::optional<WindowPosition> position,
             std::optional<WindowSize> size) const {
        return std::any_of(events.begin(), events.end(), [&](const Seen& e) {
            return e.label == label && e.kind == kind && e.position == position && e.size == size;
        });
    }

    XServer x;
    std::vector<Seen> events;

private:
    std::optional<App> app_;
};

WindowConfig popup(std::string label, int width = 1, int height = 1) {
    WindowConfig config = gui_test::overlay_shaped(label, "plain.html", label, width, height);
    config.kind = WindowKind::popup;
    return config;
}

TEST(GtkWindows, APlacedWindowHasThatGeometryOnTheServer) {
    struct Case {
        const char* label;
        Rect rect;
    };
    const Case cases[] = {
        {"overlay", {100, 50, 320, 240}},  // placed while hidden, then shown
        {"overlay", {620, 80, 50, 95}},    // moved and made smaller while shown
        {"fixed", {30, 40, 260, 180}},     // a toplevel of fixed size
    };
    WindowRun run;
    run.run({popup("overlay"), gui_test::overlay_shaped("fixed", "plain.html", "fixed", 200, 150)}, [&](WindowRun& r) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + " at " + text(c.rect));
            const Rect& want = c.rect;
            r.op(c.label, WindowOp::Place{want.x, want.y, want.width, want.height});
            r.op(c.label, WindowOp::show_without_focus);
            xcb_window_t window = r.xid(c.label);
            EXPECT_TRUE(r.wait_for([&] { return r.x.viewable(window) && r.x.geometry(window) == want; }))
                << "the server has " << text(r.x.geometry(window));
            EXPECT_EQ(r.x.override_redirect(window), c.label == std::string("overlay")) << "only a popup is unmanaged";
            // GTK reports the same geometry as the window's events.
            EXPECT_TRUE(r.wait_for([&] {
                return r.saw(c.label, WindowEvent::Kind::moved, WindowPosition{want.x, want.y}, std::nullopt) &&
                       r.saw(c.label, WindowEvent::Kind::resized, std::nullopt, WindowSize{want.width, want.height});
            })) << "no moved and resized events with the new geometry";
        }
        auto refused = r.try_op("overlay", WindowOp::Place{0, 0, 0, 10});
        ASSERT_FALSE(refused.ok()) << "X has no empty windows";
        EXPECT_EQ(refused.error(), "window overlay cannot be placed with a size of 0x10");
    });
}

TEST(GtkWindows, ClickThroughEmptiesTheInputShapeAndOffRestoresIt) {
    WindowRun run;
    run.run({popup("overlay")}, [](WindowRun& r) {
        const Rect area{40, 40, 200, 150};
        r.op("overlay", WindowOp::Place{area.x, area.y, area.width, area.height});
        r.op("overlay", WindowOp::show_without_focus);
        xcb_window_t window = r.xid("overlay");
        ASSERT_TRUE(r.wait_for([&] { return r.x.viewable(window) && r.x.geometry(window) == area; }));
        const std::vector<Rect> whole{{0, 0, area.width, area.height}};
        EXPECT_EQ(r.x.input_shape(window), whole) << "a new window takes input everywhere";

        r.op("overlay", WindowOp::ClickThrough{true});
        EXPECT_TRUE(r.wait_for([&] { return r.x.input_shape(window) == std::vector<Rect>{}; }))
            << "click-through leaves " << r.x.input_shape(window).value_or(std::vector<Rect>{}).size()
            << " input rectangles";

        r.op("overlay", WindowOp::ClickThrough{false});
        EXPECT_TRUE(r.wait_for([&] { return r.x.input_shape(window) == whole; })) << "the input shape is not restored";
    });
}

// Without a compositor a transparent window's empty pixels are black on the screen: it is cut to what its
// page draws, and shown whole again while a compositor runs, both ways while it stays open.
TEST(GtkWindows, ADrawnAreaCutsTheWindowWhileNothingComposites) {
    WindowRun run;
    run.run({popup("overlay")}, [](WindowRun& r) {
        const Rect area{40, 40, 200, 150};
        r.op("overlay", WindowOp::Place{area.x, area.y, area.width, area.height});
        r.op("overlay", WindowOp::show_without_focus);
        xcb_window_t window = r.xid("overlay");
        ASSERT_TRUE(r.wait_for([&] { return r.x.viewable(window) && r.x.geometry(window) == area; }));
        const std::vector<Rect> whole{{0, 0, area.width, area.height}};
        EXPECT_EQ(r.x.bounding_shape(window), whole);

        auto cut = [](std::vector<WindowOp::DrawnArea::Rect> rects) { return WindowOp::DrawnArea{std::move(rects)}; };
        const std::vector<Rect> drawn{{10, 10, 50, 20}, {100, 50, 30, 30}};
        r.op("overlay", cut({{10, 10, 50, 20}, {100, 50, 30, 30}}));
        EXPECT_TRUE(r.wait_for([&] { return r.x.bounding_shape(window) == drawn; })) << "not cut to the drawn area";
        r.x.compositor(true);
        EXPECT_TRUE(r.wait_for([&] { return r.x.bounding_shape(window) == whole; }))
            << "a compositor that starts does not get the whole window";
        r.op("overlay", cut({{0, 0, 20, 20}}));
        r.settle();
        EXPECT_EQ(r.x.bounding_shape(window), whole) << "cut while composited";
        r.x.compositor(false);
        EXPECT_TRUE(r.wait_for([&] {
            return r.x.bounding_shape(window) == std::vector<Rect>{{0, 0, 20, 20}};
        })) << "a compositor that ends leaves the window whole";
        r.op("overlay", cut({}));
        EXPECT_TRUE(r.wait_for([&] { return r.x.bounding_shape(window) == std::vector<Rect>{}; }))
            << "a page that draws nothing leaves some of the window";
        r.op("overlay", WindowOp::DrawnArea{});
        EXPECT_TRUE(r.wait_for([&] { return r.x.bounding_shape(window) == whole; })) << "none is the whole window";
    });
}

// A rectangle that uncovers more of a cut window is let in only once the page's frame in the window has
// drawn it: the page here draws one box, so a rectangle where it draws nothing stays out.
TEST(GtkWindows, ADrawnAreaOpensOnlyWhereThePageHasDrawn) {
    WindowConfig config = gui_test::overlay_shaped("overlay", "box.html", "overlay", 200, 150);
    config.kind = WindowKind::popup;
    WindowRun run;
    run.run({config}, [](WindowRun& r) {
        const Rect area{40, 40, 200, 150};
        r.op("overlay", WindowOp::Place{area.x, area.y, area.width, area.height});
        r.op("overlay", WindowOp::show_without_focus);
        xcb_window_t window = r.xid("overlay");
        ASSERT_TRUE(r.wait_for([&] { return r.x.viewable(window) && r.x.geometry(window) == area; }));
        r.op("overlay", WindowOp::DrawnArea{std::vector<WindowOp::DrawnArea::Rect>{}});
        ASSERT_TRUE(r.wait_for([&] { return r.x.bounding_shape(window) == std::vector<Rect>{}; }));

        r.op("overlay",
             WindowOp::DrawnArea{std::vector<WindowOp::DrawnArea::Rect>{{10, 10, 50, 20}, {100, 50, 30, 30}}});
        // Both were judged by the paint that let the box in.
        EXPECT_TRUE(r.wait_for([&] {
            return r.x.bounding_shape(window) == std::vector<Rect>{{10, 10, 50, 20}};
        })) << "the drawn box is not let in, or the empty rectangle is";
        // A rectangle rounded a pixel past the window's corner is let in as far as the window goes.
        r.op("overlay",
             WindowOp::DrawnArea{std::vector<WindowOp::DrawnArea::Rect>{{10, 10, 50, 20}, {160, 130, 41, 21}}});
        EXPECT_TRUE(r.wait_for([&] {
            return r.x.bounding_shape(window) == std::vector<Rect>{{10, 10, 50, 20}, {160, 130, 40, 20}};
        })) << "the corner box is not let in";
        r.op("overlay", WindowOp::DrawnArea{std::vector<WindowOp::DrawnArea::Rect>{{10, 10, 20, 20}}});
        r.settle();
        EXPECT_EQ(r.x.bounding_shape(window), (std::vector<Rect>{{10, 10, 20, 20}})) << "what only takes away waits";
    });
}

TEST(GtkWindows, ShowingWithoutFocusLeavesTheFocusWhereItWas) {
    struct Case {
        const char* label;
        WindowOp op;
        bool takes_focus;
    };
    const Case cases[] = {
        {"overlay", WindowOp::show_without_focus, false},
        {"side", WindowOp::show_without_focus, false},
        {"other", WindowOp::show, true},  // shows that a change of focus is seen
    };
    WindowConfig anchor = gui_test::window("anchor", "plain.html", "anchor", 300, 200);
    WindowConfig side = gui_test::window("side", "plain.html", "side", 200, 100);
    side.visible = false;
    WindowConfig other = side;
    other.label = other.title = "other";
    WindowRun run;
    run.run({anchor, popup("overlay", 120, 80), side, other}, [&](WindowRun& r) {
        xcb_window_t focused = r.xid("anchor");
        ASSERT_TRUE(r.wait_for([&] { return r.x.focus() == focused; })) << "the shown window did not get the focus";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + " " + to_string(c.op));
            xcb_window_t window = r.xid(c.label);
            r.op(c.label, c.op);
            ASSERT_TRUE(r.wait_for([&] { return r.x.viewable(window); })) << "not shown";
            r.settle();
            if (c.takes_focus) {
                EXPECT_TRUE(r.wait_for([&] { return r.x.focus() == window; }));
                focused = window;
            } else {
                EXPECT_EQ(r.x.focus(), focused) << "the focus moved to " << r.x.focus();
            }
        }
    });
}

TEST(GtkWindows, KeepAboveRaisesAPopupOverTheOthers) {
    WindowRun run;
    run.run({popup("low", 200, 150), popup("high", 200, 150)}, [](WindowRun& r) {
        xcb_window_t low = r.xid("low");
        xcb_window_t high = r.xid("high");
        auto above = [&](xcb_window_t a, xcb_window_t b) {
            auto stack = r.x.stacking();
            auto ia = std::find(stack.begin(), stack.end(), a);
            auto ib = std::find(stack.begin(), stack.end(), b);
            return ia != stack.end() && ib != stack.end() && ia > ib;
        };
        for (const char* label : {"low", "high"}) {
            r.op(label, WindowOp::Place{60, 60, 200, 150});
            r.op(label, WindowOp::show_without_focus);
            ASSERT_TRUE(r.wait_for([&] { return r.x.viewable(r.xid(label)); })) << label;
        }
        ASSERT_TRUE(r.wait_for([&] { return above(high, low); })) << "the window shown last is on top";
        r.op("low", WindowOp::KeepAbove{true});
        EXPECT_TRUE(r.wait_for([&] { return above(low, high); })) << "keep-above did not raise the window";
    });
}

// The overlay asks both its windows to stay above on every placement: a pair already on top, the later one
// over the earlier, is left as it is; a shown window over them raises both again in their order.
TEST(GtkWindows, KeepAboveRestacksOnlyWhenAnotherWindowCoversTheGroup) {
    WindowRun run;
    run.run({popup("content", 200, 150), popup("controls", 40, 76), popup("other", 200, 150)}, [](WindowRun& r) {
        for (const char* label : {"other", "content", "controls"}) {
            r.op(label, WindowOp::Place{60, 60, 200, 150});
            r.op(label, WindowOp::show_without_focus);
            ASSERT_TRUE(r.wait_for([&] { return r.x.viewable(r.xid(label)); })) << label;
        }
        const xcb_window_t content = r.xid("content");
        const xcb_window_t controls = r.xid("controls");
        const xcb_window_t other = r.xid("other");
        auto order = [&](std::vector<xcb_window_t> wanted) {  // bottom to top, other windows left out
            std::vector<xcb_window_t> seen;
            for (xcb_window_t w : r.x.stacking()) {
                if (std::find(wanted.begin(), wanted.end(), w) != wanted.end()) seen.push_back(w);
            }
            return seen == wanted;
        };
        auto pass = [&] {
            r.op("content", WindowOp::KeepAbove{true});
            r.op("controls", WindowOp::KeepAbove{true});
            r.settle();
        };
        ASSERT_TRUE(order({other, content, controls}));
        pass();  // the first request raises each, the later one on top
        ASSERT_TRUE(order({other, content, controls}));
        r.x.watch_configures();
        for (int i = 0; i < 5; ++i) pass();
        EXPECT_TRUE(r.x.configures().empty()) << "a group already on top was restacked";
        EXPECT_TRUE(order({other, content, controls}));

        // Another window over the group: raised in one pass, in their order, then left alone again.
        r.op("other", WindowOp::set_focus);
        r.settle();
        ASSERT_TRUE(order({content, controls, other}));
        (void)r.x.configures();
        pass();
        EXPECT_TRUE(order({other, content, controls})) << "the group was not raised over the other window";
        EXPECT_FALSE(r.x.configures().empty());
        pass();
        EXPECT_TRUE(r.x.configures().empty()) << "the group was restacked again";

        // Between the two: both come back over it, the controls on top.
        r.op("other", WindowOp::set_focus);
        r.op("controls", WindowOp::set_focus);
        r.settle();
        ASSERT_TRUE(order({content, other, controls}));
        pass();
        EXPECT_TRUE(order({other, content, controls}));

        // The toolkit's own window over them (as a page's tooltip is) is left on top.
        GdkWindowAttr attributes{};
        attributes.window_type = GDK_WINDOW_TEMP;  // what a tooltip is made of
        attributes.wclass = GDK_INPUT_OUTPUT;
        attributes.x = 80;
        attributes.y = 80;
        attributes.width = 100;
        attributes.height = 30;
        GdkWindow* tooltip = gdk_window_new(nullptr, &attributes, GDK_WA_X | GDK_WA_Y);
        gdk_window_show(tooltip);
        // The newest top-level window, on top of the stack once shown.
        xcb_window_t tip = XCB_WINDOW_NONE;
        ASSERT_TRUE(r.wait_for([&] {
            tip = r.x.stacking().back();
            return tip != controls && r.x.viewable(tip);
        }));
        ASSERT_TRUE(order({other, content, controls, tip}));
        (void)r.x.configures();
        pass();
        EXPECT_TRUE(order({other, content, controls, tip})) << "the group was raised over the tooltip";
        EXPECT_TRUE(r.x.configures().empty());
        gdk_window_destroy(tooltip);
    });
}

TEST(GtkWindows, AHiddenWindowIsUnmappedOnTheServerWhenTheHideReturns) {
    WindowRun run;
    run.run({popup("overlay", 120, 80)}, [](WindowRun& r) {
        xcb_window_t window = r.xid("overlay");
        r.op("overlay", WindowOp::show_without_focus);
        ASSERT_TRUE(r.wait_for([&] { return r.x.viewable(window); }));
        // Asked at once, with no wait: the overlay checks its hides this way from a connection of its own.
        r.op("overlay", WindowOp::hide);
        EXPECT_FALSE(r.x.viewable(window));
    });
}

}  // namespace
}  // namespace quellix::shell
