// The update plugin as the main page drives it, against a local HTTPS feed with a test CA: the feed's
// answers, the download with its events, the checks before anything is put in place, the install and the
// release.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "../fake_app.h"
#include "shell/bridge.h"
#include "update/install.h"
#include "update/update_plugin.h"
#include "update_testing.h"

namespace quellix::update {
namespace {

namespace fs = std::filesystem;
using test::FeedServer;
using test::SigningKey;
using test::TestPki;

// What the template in start() expands to for this plugin: target linux, arch x86_64, bundle type
// bin, current version 0.1.44. The last part has to match the version given to the plugin there,
// or a check would ask for a path with no route.
constexpr const char* kFeedPath = "/update/linux-x86_64-bin/0.1.44";

// Looks only at direct entries of `folder`, in no fixed order, so tests check the count before
// using the first element. The folder must exist, or the iterator throws.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(kStagingPrefix)) found.push_back(entry.path());
    }
    return found;
}

// A copied program in a folder of its own, a feed that offers 0.1.45, and the plugin in a running app.
struct Fixture {
    // Members are built in the order written: the paths and the key need `dir`, and the server
    // needs `pki`. `app` comes last, so it is destroyed first, while the feed and the folder are
    // still there.
    test_support::TempDir dir;
    TestPki pki;
    FeedServer server{pki};
    SigningKey key{dir.path(), "key"};
    // Staged files land beside the program, so it gets a folder apart from the key and the
    // artifact.
    fs::path folder = dir.path() / "app";
    fs::path program = folder / "quellix";
    fs::path artifact = dir.path() / "artifact";
    std::string old_bytes = "#!/bin/sh\necho old\n";
    std::string new_bytes;
    std::unique_ptr<test_support::FakeApp> app;

    // `artifact_size` counts only the padding: the 19 bytes of script in front make the default
    // artifact 300,019 bytes. The app is not started here, so a test can still change routes or
    // plant files before start().
    explicit Fixture(std::size_t artifact_size = 300'000) {
        fs::create_directory(folder);
        test::spill(program, old_bytes);
        fs::permissions(program, fs::perms(0755));
        new_bytes = "#!/bin/sh\necho new\n" + std::string(artifact_size, '#');
        test::spill(artifact, new_bytes);
        // Signs the file on disk, so the artifact must have been written by now. The signed
        // comment carries the version the feed offers.
        offer(key.sign(artifact, "timestamp:1 version:0.1.45"));
        server.route("/artifact", {{"file", artifact.string()}});
    }

    // Sets the feed's answer for the next check; a running app needs no restart. The signature is
    // passed through as given, so a test can offer a bad one.
    void offer(const std::string& signature, const std::string& url_path = "/artifact",
               const std::string& version = "0.1.45") {
        server.route(kFeedPath, {{"status", 200},
                                 {"body", Json{{"version", version},
                                               {"url", server.url(url_path)},
                                               {"signature", signature},
                                               {"notes", "Fixes"},
                                               {"pub_date", "2026-12-01T10:00:00Z"}}
                                              .dump()}});
    }

    // Call it once the folder holds what the plugin should find at its start. `ca` is optional
    // because a default argument cannot refer to the member `pki`; left out, it means the CA the
    // feed's certificate is checked against successfully.
    void start(UpdatePlugin::Limits limits = {}, std::optional<fs::path> ca = std::nullopt) {
        UpdateSettings settings{server.url("/update/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}"),
                                key.configured(), (ca ? *ca : pki.ca).string()};
        auto plugin = std::make_unique<UpdatePlugin>(settings, "0.1.44", program, limits);
        // Two windows with different grants: only "main" may use the updater, so a call from
        // "overlay" shows the refusal.
        auto context = test_support::windows_context({"main", "overlay"});
        context.grants = {{"main-window",
                           {"main"},
                           {"core:default", "updater:allow-check", "updater:allow-download", "updater:allow-install"}},
                          {"overlay-windows", {"overlay"}, {"core:default"}}};
        // The lambda moves the plugin out of a local variable, so it can run only once and only
        // before start() returns.
        app = std::make_unique<test_support::FakeApp>(
            [&](shell::AppBuilder& builder) { builder.plugin(std::move(plugin)); }, std::move(context));
    }

    // When no reply comes within 30 seconds the result is a plain string, which equals no
    // envelope, so a comparison fails instead of reading an empty optional.
    Json call(const std::string& operation, Json args = Json::object(), const std::string& window = "main") {
        auto reply = app->fake.call(window, operation, std::move(args), std::nullopt, std::chrono::seconds(30));
        return reply ? *reply : Json("no reply");
    }
    // The offer's resource id, after a check that must find one.
    std::uint32_t check_offer() {
        Json reply = call("plugin:updater|check");
        // EXPECT, not ASSERT: gtest's fatal assertions need a function returning void, and this
        // one returns the id.
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_TRUE(reply["value"].is_object()) << reply.dump();
        // An object without a "rid" gives 0.
        return reply["value"].value("rid", 0u);
    }
};

TEST(UpdatePlugin, TheFeedsAnswersAndTheTransportRules) {
    Fixture f;
    f.start();
    // Each call asks the feed again, so the cases below only swap the route between checks on one
    // running app.
    auto check = [&] { return f.call("plugin:updater|check"); };

    Json offered = check();
    ASSERT_EQ(offered["ok"], true) << offered.dump();
    EXPECT_EQ(offered["value"]["version"], "0.1.45");
    EXPECT_EQ(offered["value"]["currentVersion"], "0.1.44");
    // The page sees other names than the feed uses: "pub_date" arrives as "date" and "notes" as
    // "body".
    EXPECT_EQ(offered["value"]["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(offered["value"]["body"], "Fixes");
    // The line break ends the match right after the version, so the whole expanded path is
    // compared, not just its beginning.
    EXPECT_NE(f.server.log().find("GET /update/linux-x86_64-bin/0.1.44\n"), std::string::npos);

    // A null `expected` means a successful check with nothing to offer. For "error" only the
    // failure is checked, not its wording.
    struct {
        const char* name;
        Json route;
        Json expected;  // the value, or "error"
    } cases[] = {
        {"no content", {{"status", 204}}, nullptr},
        {"an equal version",
         {{"body", Json{{"version", "0.1.44"}, {"url", f.server.url("/artifact")}, {"signature", "s"}}.dump()}},
         nullptr},
        {"an older version",
         {{"body", Json{{"version", "0.1.40"}, {"url", f.server.url("/artifact")}, {"signature", "s"}}.dump()}},
         nullptr},
        {"bad JSON", {{"body", "{\"version\": 0.1"}}, "error"},
        {"a server error", {{"status", 500}, {"body", "oops"}}, "error"},
        {"an http artifact",
         {{"body", Json{{"version", "0.1.45"}, {"url", "http://127.0.0.1:1/artifact"}, {"signature", "s"}}.dump()}},
         "error"},
        {"a redirect to http",
         {{"status", 302}, {"headers", {{"location", "http://127.0.0.1:1" + std::string(kFeedPath)}}}},
         "error"},
    };
    for (const auto& c : cases) {
        f.server.route(kFeedPath, c.route);
        Json reply = check();
        if (c.expected == "error") {
            EXPECT_EQ(reply["ok"], false) << c.name << ": " << reply.dump();
        } else {
            EXPECT_EQ(reply, (Json{{"ok", true}, {"value", c.expected}})) << c.name;
        }
    }

    // A redirect to https is followed.
    f.server.route("/moved", {{"status", 204}});
    // The null value expected next is the 204 from /moved.
    f.server.route(kFeedPath, {{"status", 301}, {"headers", {{"location", f.server.url("/moved")}}}});
    EXPECT_EQ(check(), (Json{{"ok", true}, {"value", nullptr}}));

    // The update operations are the main window's alone.
    EXPECT_EQ(f.call("plugin:updater|check", Json::object(), "overlay"),
              (Json{{"ok", false}, {"error", "framework operation not allowed"}}));
}

TEST(UpdatePlugin, AServerCertifiedByAnotherCaIsRefused) {
    Fixture f;
    f.start({}, f.pki.other_ca);
    Json reply = f.call("plugin:updater|check");
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    // The handshake has to fail before anything is sent; a GET in the log would mean the plugin
    // had spoken to a server it could not verify.
    EXPECT_EQ(f.server.log().find("GET"), std::string::npos) << "no request may pass an unchecked certificate";
}

TEST(UpdatePlugin, AVerifiedDownloadReportsItsProgressAndInstallsInPlaceOfTheProgram) {
    // 3,145,728 bytes of padding plus the 19 bytes of script.
    Fixture f(3 << 20);
    UpdatePlugin::Limits limits;
    limits.progress_interval = std::chrono::milliseconds(0);
    f.start(limits);
    auto rid = f.check_offer();
    ASSERT_EQ(f.call("plugin:updater|download", {{"rid", rid}}), (Json{{"ok", true}, {"value", nullptr}}));
    // Nothing is in place yet: the download only stages the file, owner-only, beside the program.
    EXPECT_EQ(test::slurp(f.program), f.old_bytes);
    auto staged = leftovers(f.folder);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(fs::status(staged[0]).permissions(), fs::perms(0600));

    auto scripts = f.app->fake.scripts("main");
    // The download's events go to the window that asked for it, not to the others.
    EXPECT_TRUE(f.app->fake.scripts("overlay").empty());
    // Started, at least one progress event and Finished.
    ASSERT_GE(scripts.size(), 3u);
    // Builds the expected script with the bridge's own function, so whole strings are compared,
    // quoting included.
    auto event = [&](Json payload) { return shell::dispatch_script(UpdatePlugin::kDownloadEvent, payload); };
    EXPECT_EQ(scripts.front(),
              event({{"rid", rid}, {"event", "Started"}, {"data", {{"contentLength", f.new_bytes.size()}}}}));
    EXPECT_EQ(scripts.back(), event({{"rid", rid}, {"event", "Finished"}}));
    std::uint64_t progressed = 0;
    // Skips whatever quotes, colons or escapes stand between the name and its number:
    // `chunkLength":4096` gives 4096.
    std::regex chunk(R"(chunkLength[^0-9]*([0-9]+))");
    // Leaves out the first script, Started, and the last, Finished: with five scripts it reads 1,
    // 2 and 3.
    for (std::size_t i = 1; i + 1 < scripts.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(scripts[i], m, chunk)) << scripts[i];
        progressed += std::stoull(m[1]);
    }
    // Each event carries the size of its own chunk, not a running total, so the sum must be the
    // full length.
    EXPECT_EQ(progressed, f.new_bytes.size());

    ASSERT_EQ(f.call("plugin:updater|install", {{"rid", rid}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(test::slurp(f.program), f.new_bytes);
    // The staged file was 0600; 0755 is the old program's mode, which the install carries over to
    // the new file.
    EXPECT_EQ(fs::status(f.program).permissions(), fs::perms(0755));
    EXPECT_TRUE(leftovers(f.folder).empty());
    // Releasing an installed update leaves the program in place.
    EXPECT_EQ(f.call("plugin:resources|close", {{"rid", rid}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(test::slurp(f.program), f.new_bytes);
}

TEST(UpdatePlugin, NothingThatFailsItsCheckIsKeptOrPutInPlace) {
    Fixture f;
    // The plugin is configured with `key` alone, so a well-formed signature from this one must
    // still be refused.
    SigningKey other(f.dir.path(), "other");
    std::string tampered = f.new_bytes;
    // Byte 30 lies in the padding, past the 19 bytes of script: '#' (0x23) becomes '"' (0x22). The
    // length stays the same, so only the signature can tell the files apart.
    tampered[30] ^= 1;
    test::spill(f.dir / "tampered", tampered);
    f.server.route("/tampered", {{"file", f.dir / "tampered"}});
    struct {
        const char* name;
        // Run inside the loop, not while the table is built, because each offer replaces the
        // feed's previous answer.
        std::function<void()> offer;
    } cases[] = {
        {"a tampered artifact", [&] { f.offer(f.key.sign(f.artifact, "version:0.1.45"), "/tampered"); }},
        {"another key's signature", [&] { f.offer(other.sign(f.artifact, "version:0.1.45")); }},
        {"a signed comment naming another version", [&] { f.offer(f.key.sign(f.artifact, "version:0.1.40")); }},
        {"a signature that is no signature file", [&] { f.offer("RWQ"); }},
    };
    f.start();
    for (const auto& c : cases) {
        c.offer();
        // The check succeeds in every row, even with "RWQ": signatures are judged by the download,
        // not by the check.
        auto rid = f.check_offer();
        Json reply = f.call("plugin:updater|download", {{"rid", rid}});
        EXPECT_EQ(reply["ok"], false) << c.name << ": " << reply.dump();
        EXPECT_TRUE(leftovers(f.folder).empty()) << c.name;
        // The offer's id still exists after the failed download, but with no verified file behind
        // it the install must refuse.
        EXPECT_EQ(f.call("plugin:updater|install", {{"rid", rid}})["ok"], false) << c.name;
        EXPECT_EQ(test::slurp(f.program), f.old_bytes) << c.name;
        EXPECT_EQ(fs::status(f.program).permissions(), fs::perms(0755)) << c.name;
    }
}

std::size_t artifact_fetches(const FeedServer& server) {
    const std::string log = server.log();
    std::size_t count = 0;
    // The line break in the search text keeps longer paths that begin with /artifact out of the
    // count.
    for (auto at = log.find("GET /artifact\n"); at != std::string::npos; at = log.find("GET /artifact\n", at + 1)) {
        ++count;
    }
    return count;
}

// The page's second click on "Обновить" after a failed install: the same offer, no new download.
TEST(UpdatePlugin, AFailedInstallKeepsTheVerifiedFileAndTheNextClickInstallsIt) {
    Fixture f;
    f.start();
    auto rid = f.check_offer();
    ASSERT_EQ(f.call("plugin:updater|download", {{"rid", rid}})["ok"], true);
    // The program's path taken by a folder that is not empty: the rename fails, root or not.
    fs::rename(f.program, f.dir.path() / "program-aside");
    fs::create_directory(f.program);
    test::spill(f.program / "inside", "x");
    Json failed = f.call("plugin:updater|install", {{"rid", rid}});
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    // kDownloadRemoved tells the page to release the offer and download again; here the file is
    // still good, so the answer must be a different one.
    EXPECT_NE(failed["error"], UpdatePlugin::kDownloadRemoved);
    auto staged = leftovers(f.folder);
    ASSERT_EQ(staged.size(), 1u) << "the verified file stays for another try";
    EXPECT_EQ(fs::status(staged[0]).permissions(), fs::perms(0600));
    EXPECT_EQ(f.call("plugin:updater|download", {{"rid", rid}})["ok"], false) << "it is downloaded already";

    // The folder has to go first: a file cannot be renamed over a directory.
    fs::remove_all(f.program);
    fs::rename(f.dir.path() / "program-aside", f.program);
    EXPECT_EQ(f.call("plugin:updater|install", {{"rid", rid}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(test::slurp(f.program), f.new_bytes);
    EXPECT_EQ(fs::status(f.program).permissions(), fs::perms(0755));
    EXPECT_TRUE(leftovers(f.folder).empty());
    // One fetch for both install attempts: the second used the file staged before the first.
    EXPECT_EQ(artifact_fetches(f.server), 1u);
}

// What the page does when the staged file no longer verifies: release, check and download again.
TEST(UpdatePlugin, AFileChangedAfterItsDownloadIsRemovedWithItsOwnAnswerAndDownloadedAfresh) {
    Fixture f;
    f.start();
    auto rid = f.check_offer();
    ASSERT_EQ(f.call("plugin:updater|download", {{"rid", rid}})["ok"], true);
    auto staged = leftovers(f.folder);
    ASSERT_EQ(staged.size(), 1u);
    {
        // Opened without O_TRUNC, so one padding byte changes and the length stays. The inner
        // block closes the descriptor before the install runs.
        platform::UniqueFd fd(::open(staged[0].c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), "X", 1, 40), 1);
    }
    // The install verifies the staged bytes again instead of relying on the check made at download
    // time.
    EXPECT_EQ(f.call("plugin:updater|install", {{"rid", rid}}),
              (Json{{"ok", false}, {"error", UpdatePlugin::kDownloadRemoved}}));
    EXPECT_EQ(test::slurp(f.program), f.old_bytes);
    EXPECT_TRUE(leftovers(f.folder).empty());
    EXPECT_EQ(f.call("plugin:updater|install", {{"rid", rid}})["ok"], false) << "nothing is left to install";

    EXPECT_EQ(f.call("plugin:resources|close", {{"rid", rid}}), (Json{{"ok", true}, {"value", nullptr}}));
    auto again = f.check_offer();
    ASSERT_EQ(f.call("plugin:updater|download", {{"rid", again}})["ok"], true);
    EXPECT_EQ(f.call("plugin:updater|install", {{"rid", again}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(test::slurp(f.program), f.new_bytes);
    // One fetch for the file that was changed and one for its replacement.
    EXPECT_EQ(artifact_fetches(f.server), 2u);
}

TEST(UpdatePlugin, ReleaseRemovesTheDownloadedFileAndAStartRemovesOldLeftovers) {
    Fixture f;
    // Planted before start(), as a killed install would leave it; the next check comes before any
    // call, so the start itself must have removed it.
    test::spill(f.folder / (std::string(kStagingPrefix) + "left1"), "half a program");
    f.start();
    EXPECT_TRUE(leftovers(f.folder).empty());
    auto rid = f.check_offer();
    ASSERT_EQ(f.call("plugin:updater|download", {{"rid", rid}})["ok"], true);
    ASSERT_EQ(leftovers(f.folder).size(), 1u);
    EXPECT_EQ(f.call("plugin:resources|close", {{"rid", rid}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(leftovers(f.folder).empty());
    EXPECT_EQ(f.call("plugin:updater|install", {{"rid", rid}})["ok"], false);
    EXPECT_EQ(test::slurp(f.program), f.old_bytes);
    EXPECT_EQ(f.call("plugin:resources|close", {{"rid", rid}}), (Json{{"ok", true}, {"value", nullptr}}))
        << "closing twice is no error";
}

TEST(UpdatePlugin, AStalledOrOversizedDownloadFailsWithinItsLimit) {
    Fixture f;
    UpdatePlugin::Limits limits;
    limits.https.stall_limit = std::chrono::seconds(2);
    // 1,048,576 bytes, well above the default artifact's 300,019, so the first failure below comes
    // from the stall and not from the size.
    limits.max_artifact_bytes = 1 << 20;
    f.start(limits);
    f.server.route("/artifact", {{"file", f.artifact.string()}, {"stallAfter", 1000}});
    auto rid = f.check_offer();
    // Taken after the check, so only the download is timed. The 5 seconds leave 3 beyond the stall
    // limit and stay far below the 30 that call() waits.
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(f.call("plugin:updater|download", {{"rid", rid}})["ok"], false);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_TRUE(leftovers(f.folder).empty());

    // 2,097,152 bytes, twice the limit. The route is set again without the stall and the new file
    // gets a valid signature, which leaves its size as the reason to refuse it.
    test::spill(f.artifact, std::string(2 << 20, 'x'));
    f.server.route("/artifact", {{"file", f.artifact.string()}});
    f.offer(f.key.sign(f.artifact, "version:0.1.45"));
    rid = f.check_offer();
    EXPECT_EQ(f.call("plugin:updater|download", {{"rid", rid}})["ok"], false);
    EXPECT_TRUE(leftovers(f.folder).empty());
    EXPECT_EQ(test::slurp(f.program), f.old_bytes);
}

}  // namespace
}  // namespace quellix::update
