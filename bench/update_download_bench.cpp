// Not a test: the download and verification of a 64 MiB update from a local HTTPS feed, and the longest
// wait of the main thread meanwhile. Run it by hand: build/ci/bench/quellix_update_download_bench.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../tests/component/update_testing.h"
#include "../tests/fake_app.h"
#include "update/update_plugin.h"

namespace quellix::update {
namespace {

using Clock = std::chrono::steady_clock;

// The double representation keeps fractions of a millisecond, so 1,500,000 ns becomes 1.5 and not
// 1.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The served artifact goes through check, download and install in that order, since the `rid` from
// the check names the update in both later calls. Meanwhile a second thread keeps posting probes
// to the main thread.
TEST(UpdateDownloadBench, SixtyFourMebibytes) {
    test_support::TempDir dir;
    test::TestPki pki;
    test::FeedServer server(pki);
    test::SigningKey key(dir.path(), "key");
    std::filesystem::create_directory(dir / "app");
    test::spill(dir / "app/quellix", "old");
    std::string artifact(64u << 20, '\0');
    // Keeps bits 24 to 31 of the product, so neighbouring bytes differ: index 1 gives 158, index 2
    // gives 60.
    for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<char>(i * 2654435761u >> 24);
    test::spill(dir / "artifact", artifact);
    server.route("/artifact", {{"file", dir / "artifact"}});
    server.route("/update/linux-x86_64-bin/0.1.44",
                 {{"body", Json{{"version", "0.1.45"},
                                {"url", server.url("/artifact")},
                                {"signature", key.sign(dir / "artifact", "version:0.1.45")}}
                               .dump()}});
    // The filled-in placeholders must match the feed route above, which is spelled out for Linux,
    // x86_64 and "bin".
    UpdateSettings settings{server.url("/update/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}"),
                            key.configured(), pki.ca.string()};
    auto context = test_support::windows_context({"main"});
    context.grants = {
        {"main-window", {"main"}, {"updater:allow-check", "updater:allow-download", "updater:allow-install"}}};
    test_support::FakeApp app(
        [&](shell::AppBuilder& builder) {
            builder.plugin(
                std::make_unique<UpdatePlugin>(settings, "0.1.44", dir / "app/quellix", UpdatePlugin::Limits{}));
        },
        std::move(context));
    Json offer = app.call("main", "plugin:updater|check");
    ASSERT_EQ(offer["ok"], true) << offer.dump();
    const auto rid = offer["value"]["rid"].get<std::uint32_t>();

    // A probe posted to the main thread every 2 ms: how long each waits before it runs.
    std::atomic<bool> probing{true};
    std::atomic<long long> longest_ns{0};
    std::thread probe([&] {
        while (probing) {
            auto posted = Clock::now();
            // `posted` is copied because the callback may run after this loop pass has ended;
            // `longest_ns` is shared by reference.
            app.app().post([posted, &longest_ns] {
                long long waited = (Clock::now() - posted).count();
                long long seen = longest_ns.load();
                // A failed exchange reloads `seen`, so the loop ends once the value is stored or a
                // longer wait is already there. With 3 ms seen and 5 ms waited, 5 ms is stored.
                while (waited > seen && !longest_ns.compare_exchange_weak(seen, waited)) {
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The same probe while nothing else runs: what the machine itself adds.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Reading and resetting in one step loses no probe's result in between, and the maximum then
    // starts afresh for the download and install.
    const long long idle_ns = longest_ns.exchange(0);
    auto began = Clock::now();
    auto downloaded =
        app.fake.call("main", "plugin:updater|download", {{"rid", rid}}, std::nullopt, std::chrono::minutes(2));
    auto download_time = Clock::now() - began;
    began = Clock::now();
    auto installed =
        app.fake.call("main", "plugin:updater|install", {{"rid", rid}}, std::nullopt, std::chrono::minutes(2));
    auto install_time = Clock::now() - began;
    // The probe is joined before the assertions below: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable terminates the program.
    probing = false;
    probe.join();
    ASSERT_TRUE(downloaded && (*downloaded)["ok"] == true);
    ASSERT_TRUE(installed && (*installed)["ok"] == true);
    // Compares sizes only: the 3-byte "old" must have become 67,108,864 bytes.
    EXPECT_EQ(test::slurp(dir / "app/quellix").size(), artifact.size());
    std::printf(
        "64 MiB: download and verification %.0f ms, second verification and install %.0f ms, "
        "%zu events to the page, longest main-thread wait %.2f ms (%.2f ms at rest)\n",
        ms(download_time), ms(install_time), app.fake.scripts("main").size(), longest_ns.load() / 1e6, idle_ns / 1e6);
}

}  // namespace
}  // namespace quellix::update
