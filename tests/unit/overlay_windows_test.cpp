/*
 * Runs the overlay window functions against two fakes and compares the window operations they
 * cause, in order, with exact lists. The two fakes share no state: the app's fake records
 * operations by window label, while the desktop answers whether a window is shown. A hide recorded
 * by the app changes nothing on the desktop, so the tests set visibility there by hand to choose
 * between a confirmed and an unconfirmed hide. Tests of a stuck main thread post a task that waits
 * on a future, call the function meanwhile, and let the task go before they check the results.
 */
#include <gtest/gtest.h>

#include <future>

#include "../eventually.h"
#include "../fake_app.h"
#include "../fake_window_system.h"
#include "overlay/tracking/overlay_windows.h"

namespace quellix::overlay::host {
namespace {

using test_support::FakeWindowSystem;
using Ops = std::vector<std::string>;

// The fake toolkit numbers its windows in label order: "overlay" is 1, "overlay-control" 2.
constexpr platform::WindowId kContentId = 1;
constexpr platform::WindowId kControlsId = 2;

// The operations on the windows after their creation.
Ops window_ops(const shell::FakeBackend& fake) {
    Ops ops;
    for (auto& op : fake.ops()) {
        // The size test comes first because op.size() - 7 would wrap round for a shorter text and
        // compare would throw. ":create" has seven characters, so "overlay:create" is dropped and
        // "overlay:hide" stays. A refused operation stays too, with ":failed" at its end.
        if (op.size() < 7 || op.compare(op.size() - 7, 7, ":create") != 0) ops.push_back(op);
    }
    return ops;
}

// Two prepared windows and the desktop that knows them. The constructor body runs after the
// members are made, so desktop is ready when the windows are added to it.
struct Rig {
    Rig() {
        // The window system sees both windows hidden, as after a hide.
        for (auto id : {kContentId, kControlsId}) {
            auto own = FakeWindowSystem::window(id, 99, 1, 1, 0, 0);
            own.visible = false;
            desktop.add(own);
        }
    }
    // The order of these labels is what makes kContentId and kControlsId right; swapped, the
    // desktop answers would go to the wrong surface.
    test_support::FakeApp app{{}, test_support::windows_context({"overlay", "overlay-control"})};
    FakeWindowSystem desktop;
    OverlayWindow content{"overlay"};
    OverlayWindow controls{"overlay-control"};
};

// The two expected styles differ by 0x20 alone, which follows the last argument: true for the
// content window, which lets clicks through, and false for the controls, which take them.
TEST(PrepareOverlayWindow, GivesTheStyleOnceAndParksTheWindowAboveAtTheOrigin) {
    Rig rig;
    ASSERT_TRUE(prepare_overlay_window(rig.app.app(), rig.content, true).ok());
    ASSERT_TRUE(prepare_overlay_window(rig.app.app(), rig.controls, false).ok());
    EXPECT_EQ(rig.content.ex_style, 0x80800A0u);
    EXPECT_EQ(rig.controls.ex_style, 0x8080080u);
    EXPECT_EQ(window_ops(rig.app.fake), (Ops{"overlay:click_through on", "overlay:place 0,0 1x1",
                                             "overlay:keep_above on", "overlay-control:click_through off",
                                             "overlay-control:place 0,0 1x1", "overlay-control:keep_above on"}));
    EXPECT_TRUE(rig.app.fake.window("overlay")->click_through);
    EXPECT_FALSE(rig.app.fake.window("overlay-control")->click_through);

    // Prepared again (a retry): the style is there already.
    ASSERT_TRUE(prepare_overlay_window(rig.app.app(), rig.content, true).ok());
    // Six operations came from the first two calls and two from this one. A click_through given
    // again would make nine; placing and raising are repeated because they leave no mark in the
    // OverlayWindow.
    EXPECT_EQ(window_ops(rig.app.fake).size(), 8u);
    EXPECT_EQ(window_ops(rig.app.fake).back(), "overlay:keep_above on");
}

// Two kinds of failure text: a window that cannot be found passes the framework's message on,
// while a refused operation is replaced by the function's own message and the word "refused" is
// lost.
TEST(PrepareOverlayWindow, FailsWithTheFrameworksTextOrItsOwn) {
    {
        test_support::FakeApp app({}, test_support::windows_context({"overlay-control"}));
        OverlayWindow content{"overlay"};
        auto prepared = prepare_overlay_window(app.app(), content, true);
        EXPECT_EQ(prepared.error(), "window not found: overlay");
        // The lookup fails before the first operation, so nothing is left half prepared.
        EXPECT_TRUE(window_ops(app.fake).empty());
    }
    {
        Rig rig;
        rig.app.fake.fail_next("overlay", shell::WindowOp::KeepAbove{}, "refused");
        EXPECT_EQ(prepare_overlay_window(rig.app.app(), rig.content, true).error(),
                  "Не удалось подготовить окно оверлея Windows.");
    }
    {
        // A style that could not be given is given again at the next try; its failure alone is no error.
        Rig rig;
        rig.app.fake.fail_next("overlay", shell::WindowOp::ClickThrough{}, "refused");
        EXPECT_TRUE(prepare_overlay_window(rig.app.app(), rig.content, true).ok());
        // ex_style is the memory of a style that was given. It stays 0 after the refusal, and that
        // is why the next call tries click_through again instead of skipping it as in the test
        // above.
        EXPECT_EQ(rig.content.ex_style, 0u);
        EXPECT_TRUE(prepare_overlay_window(rig.app.app(), rig.content, true).ok());
        EXPECT_EQ(rig.content.ex_style, 0x80800A0u);
        EXPECT_TRUE(rig.app.fake.window("overlay")->click_through);
    }
}

// The client area starts at 100,50 and is 1600 wide, so its right edge is at 1700. The controls
// end at 1620 + 50 = 1670 and start at y 80, which leaves 30 to the right edge and 30 to the top
// edge.
TEST(PlaceOverlayWindows, CoversTheClientAreaAndPutsTheControlsInItsCorner) {
    Rig rig;
    const DotaWindow dota{77, 100, 50, 1600, 900, 120, true};
    ASSERT_TRUE(place_overlay_windows(rig.app.app(), rig.content, rig.controls, dota).ok());
    // For both windows the order is place, show, raise, so a window is already over the game when
    // it appears. The content window is finished before the controls are touched.
    EXPECT_EQ(window_ops(rig.app.fake), (Ops{"overlay:place 100,50 1600x900", "overlay:show_without_focus",
                                             "overlay:keep_above on", "overlay-control:place 1620,80 50x95",
                                             "overlay-control:show_without_focus", "overlay-control:keep_above on"}));
    EXPECT_TRUE(rig.app.fake.window("overlay")->visible);
}

TEST(PlaceOverlayWindows, AFailureStopsWhereItHappened) {
    const DotaWindow dota{77, 100, 50, 1600, 900, 96, true};
    {
        Rig rig;
        rig.app.fake.fail_next("overlay", shell::WindowOp::Place{}, "refused");
        EXPECT_EQ(place_overlay_windows(rig.app.app(), rig.content, rig.controls, dota).error(),
                  "Не удалось расположить оверлей поверх окна Dota 2.");
        // The refused place is still recorded. Nothing comes after it: the content window is not
        // shown and the controls are not tried.
        EXPECT_EQ(window_ops(rig.app.fake), (Ops{"overlay:place 100,50 1600x900:failed"}));
    }
    {
        Rig rig;
        rig.app.fake.fail_next("overlay-control", shell::WindowOp::Place{}, "refused");
        EXPECT_EQ(place_overlay_windows(rig.app.app(), rig.content, rig.controls, dota).error(),
                  "Не удалось расположить оверлей поверх окна Dota 2.");
        // Three operations on the content window succeeded and the fourth entry is the refused
        // place of the controls. There is no rollback, so a caller that gets this error may have
        // the content window on screen.
        EXPECT_EQ(window_ops(rig.app.fake).size(), 4u);
        EXPECT_TRUE(rig.app.fake.window("overlay")->visible);
    }
    {
        test_support::FakeApp app({}, test_support::windows_context({"overlay"}));
        EXPECT_EQ(
            place_overlay_windows(app.app(), OverlayWindow{"overlay"}, OverlayWindow{"overlay-control"}, dota).error(),
            "window not found: overlay-control");
        // Both windows are looked up before either is changed: the content window exists here, yet
        // it is not placed when its partner is missing.
        EXPECT_TRUE(window_ops(app.fake).empty());
    }
}

// The first value of SurfaceHide says that the window system no longer shows the window, the
// second that the hide itself failed. A hide that ran without effect is {false, false}, which
// differs from a failed one, {false, true}.
TEST(HideOverlaySurface, IsConfirmedByTheWindowSystemAndAFailureIsWrittenToStandardError) {
    Rig rig;
    EXPECT_EQ(hide_overlay_surface(rig.app.app(), rig.desktop, rig.content, "content"), (SurfaceHide{true, false}));
    EXPECT_EQ(window_ops(rig.app.fake), (Ops{"overlay:hide"}));
    // A window the system no longer knows is not shown either.
    rig.desktop.remove(kControlsId);
    EXPECT_EQ(hide_overlay_surface(rig.app.app(), rig.desktop, rig.controls, "controls"), (SurfaceHide{true, false}));
    // Still shown after the hide: carried out, but not confirmed.
    rig.desktop.at(kContentId).visible = true;
    EXPECT_EQ(hide_overlay_surface(rig.app.app(), rig.desktop, rig.content, "content"), (SurfaceHide{false, false}));

    // An app that has no controls window, while rig.controls still carries that label, so the
    // lookup by label fails.
    test_support::FakeApp without({}, test_support::windows_context({"overlay"}));
    testing::internal::CaptureStderr();
    auto failed = hide_overlay_surface(without.app(), rig.desktop, rig.controls, "controls");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "overlay controls window hide failed: window not found: overlay-control\n");
    // The desktop has no controls window by now, which was enough for a confirmation above. After
    // a failed hide it does not count: the answer stays unconfirmed.
    EXPECT_EQ(failed, (SurfaceHide{false, true}));
    EXPECT_TRUE(window_ops(without.fake).empty());
}

TEST(HideOverlaySurfaces, HidesBothInOneVisitAndAnswersForEachAsASingleHideWould) {
    Rig rig;
    auto both = hide_overlay_surfaces(rig.app.app(), rig.desktop, rig.content, rig.controls);
    EXPECT_EQ(both.content, (SurfaceHide{true, false}));
    EXPECT_EQ(both.controls, (SurfaceHide{true, false}));
    EXPECT_EQ(window_ops(rig.app.fake), (Ops{"overlay:hide", "overlay-control:hide"}));

    // One surface left shown must not spoil the answer for the other, although both are hidden by
    // the same call.
    rig.desktop.at(kControlsId).visible = true;
    both = hide_overlay_surfaces(rig.app.app(), rig.desktop, rig.content, rig.controls);
    EXPECT_EQ(both.content, (SurfaceHide{true, false}));
    EXPECT_EQ(both.controls, (SurfaceHide{false, false}));

    // Without its window the controls surface fails alone, and the content window is still hidden.
    test_support::FakeApp without({}, test_support::windows_context({"overlay"}));
    testing::internal::CaptureStderr();
    both = hide_overlay_surfaces(without.app(), rig.desktop, rig.content, rig.controls);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "overlay controls window hide failed: window not found: overlay-control\n");
    EXPECT_EQ(both.content, (SurfaceHide{true, false}));
    EXPECT_EQ(both.controls, (SurfaceHide{false, true}));
    EXPECT_EQ(window_ops(without.fake), (Ops{"overlay:hide"}));
}

// Known hidden: the window system is asked first, and only a window that it shows goes to the main
// thread. With both hidden the main thread is not needed at all, even a stuck one.
TEST(HideOverlaySurfaces, KnownHiddenOnesAreAskedAboutFirstAndOnlyAShownOneIsHidden) {
    Rig rig;
    std::promise<void> release;
    // A shared_future can be copied into the posted task, which then keeps its own hold on the
    // state it waits for.
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(rig.app.app().post([released] { released.wait(); }));
    // The last argument says that the surfaces are known to be hidden. If the call went to the
    // blocked main thread anyway, it would run into the time limit and answer {false, true} for
    // both.
    auto both = hide_overlay_surfaces(rig.app.app(), rig.desktop, rig.content, rig.controls, true);
    release.set_value();
    EXPECT_EQ(both.content, (SurfaceHide{true, false}));
    EXPECT_EQ(both.controls, (SurfaceHide{true, false}));
    // An empty visit to the loop, queued behind whatever the call may have posted, so that a late
    // hide would be in the list before it is compared.
    rig.app.fake.run_on_loop([] {});
    EXPECT_EQ(window_ops(rig.app.fake), Ops{});

    // Shown by something else: hidden, and asked about again after the hide, as any hide is.
    rig.desktop.at(kControlsId).visible = true;
    // The desktop still shows the controls when asked again, so the hide is carried out and yet
    // not confirmed. The content window is hidden according to the first question and gets no
    // operation.
    both = hide_overlay_surfaces(rig.app.app(), rig.desktop, rig.content, rig.controls, true);
    EXPECT_EQ(window_ops(rig.app.fake), (Ops{"overlay-control:hide"}));
    EXPECT_EQ(both.content, (SurfaceHide{true, false}));
    EXPECT_EQ(both.controls, (SurfaceHide{false, false})) << "the window system still shows it";

    test_support::FakeApp without({}, test_support::windows_context({"overlay"}));
    testing::internal::CaptureStderr();
    both = hide_overlay_surfaces(without.app(), rig.desktop, rig.content, rig.controls, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "overlay controls window hide failed: window not found: overlay-control\n");
    EXPECT_EQ(both.content, (SurfaceHide{true, false}));
    EXPECT_EQ(both.controls, (SurfaceHide{false, true}));
    // No "overlay:hide" here, unlike the same failure without the known-hidden argument: the
    // content window was answered for by the desktop alone.
    EXPECT_EQ(window_ops(without.fake), Ops{});
}

// The loop is held for the whole call, so the limit runs out. Both surfaces get the same failure
// and a line each on standard error.
TEST(HideOverlaySurfaces, AMainThreadThatDoesNotAnswerFailsBothAfterOneWait) {
    Rig rig;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(rig.app.app().post([released] { released.wait(); }));
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    auto both = hide_overlay_surfaces(rig.app.app(), rig.desktop, rig.content, rig.controls);
    // Taken before the release, so it measures the call's own wait and not the time the loop needs
    // to catch up.
    const auto waited = std::chrono::steady_clock::now() - started;
    release.set_value();
    const std::string late = "the main thread did not carry out the window operation within 2000 ms";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "overlay content window hide failed: " + late + "\noverlay controls window hide failed: " + late + "\n");
    EXPECT_EQ(both.content, (SurfaceHide{false, true}));
    EXPECT_EQ(both.controls, (SurfaceHide{false, true}));
    // Two hides sent one after the other would each use up the limit and reach twice its length.
    // Staying below that shows that the two share one wait.
    EXPECT_LT(waited, 2 * kMainThreadAnswerLimit);
    // Giving up on the answer does not take the operations back. They run on the loop once it is
    // free, so the list has to be polled for, and a caller may see the windows hidden after it was
    // told of a failure.
    EXPECT_TRUE(test_support::eventually([&] {
        return window_ops(rig.app.fake) == Ops{"overlay:hide", "overlay-control:hide"};
    }));
}

// Calls hide_native_window itself, where the time limit comes back as the error of the result
// instead of becoming a SurfaceHide and a line on standard error.
TEST(HideOverlaySurface, AMainThreadThatDoesNotAnswerIsAFailureNotAHang) {
    Rig rig;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(rig.app.app().post([released] { released.wait(); }));
    auto hidden = hide_native_window(rig.app.app(), rig.desktop, rig.content);
    release.set_value();
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.error(), "the main thread did not carry out the window operation within 2000 ms");
    // The late operation still runs, after the answer was dropped.
    EXPECT_TRUE(test_support::eventually([&] { return window_ops(rig.app.fake) == Ops{"overlay:hide"}; }));
}

}  // namespace
}  // namespace quellix::overlay::host
