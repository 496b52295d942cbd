/*
 * Checks how an update is found, from building the request address to judging the answer, with no
 * network involved. Address templates are filled or refused, version strings are ordered, and a
 * status and body are read against the running version 0.1.44 to give an offer, no offer or an
 * error. The last test covers where the endpoint, public key and CA file come from, and its
 * expectations depend on the kind of build. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "support/env.h"
#include "update/feed.h"
#include "update/settings.h"

namespace quellix::update {
namespace {

TEST(UpdateFeed, TheEndpointNamesThisBuildAndItsVersion) {
    FeedTarget target;
    // Only the version is set here, so linux, x86_64 and bin in the expected address must come
    // from the build; on another platform this expectation would not hold.
    target.current_version = "0.1.44";
    auto url =
        feed_url("https://updates.example/update/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}", target);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url.value(), "https://updates.example/update/linux-x86_64-bin/0.1.44");
    // Refusal comes back as a failed result: plain http and ftp are rejected for their scheme, and
    // the last address for its empty host although it is https.
    EXPECT_FALSE(feed_url("http://updates.example/update/{{target}}", target).ok());
    EXPECT_FALSE(feed_url("ftp://updates.example/", target).ok());
    EXPECT_FALSE(feed_url("https:///nohost", target).ok());
}

TEST(UpdateFeed, VersionsFollowSemanticVersionOrder) {
    struct {
        const char* a;
        const char* b;
        // 1, 0 or -1 as a sorts after, equal to or before b; nullopt when the pair can't be
        // ordered because a is malformed.
        std::optional<int> order;
    } cases[] = {
        {"0.1.45", "0.1.44", 1},
        {"0.1.44", "0.1.44", 0},
        {"0.1.43", "0.1.44", -1},
        {"0.1.100", "0.1.99", 1},
        {"1.0.0", "0.99.99", 1},
        {"0.1.45-beta", "0.1.45", -1},
        {"0.1.45-beta", "0.1.44", 1},
        {"0.1.45-alpha.2", "0.1.45-alpha.10", -1},
        {"0.1.45-alpha", "0.1.45-alpha.1", -1},
        {"0.1.45-1", "0.1.45-alpha", -1},
        {"0.1.45+build.7", "0.1.45", 0},
        {"0.1", "0.1.44", std::nullopt},
        {"0.1.44.1", "0.1.44", std::nullopt},
        {"v0.1.45", "0.1.44", std::nullopt},
        {"0.01.45", "0.1.44", std::nullopt},
        {"0.1.x", "0.1.44", std::nullopt},
        {"0.1.45-", "0.1.44", std::nullopt},
        {"99999999999999999999.0.0", "0.1.44", std::nullopt},
    };
    // Numeric parts compare as numbers, so 0.1.100 beats 0.1.99 and alpha.2 sorts before alpha.10.
    // A pre-release sorts below its release, and build metadata is ignored. A first part of twenty
    // nines doesn't fit in 64 bits and must give nullopt, not a wrapped number.
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateFeed, OnlyANewerSignedOfferOverHttpsIsAnOffer) {
    // The doubled backslashes put a literal backslash and n into the JSON text, since a raw line
    // break inside a JSON string is invalid. Parsing turns them into the real line breaks expected
    // of the offer's signature below.
    const std::string sig = "untrusted comment: x\\nRUQ\\ntrusted comment: version:0.1.45\\nAAA\\n";
    auto answer = [&](const std::string& version, const std::string& url) {
        return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":")" + sig +
               R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z"})";
    };
    struct {
        const char* name;
        long status;
        std::string body;
        const char* outcome;  // "offer", "none" or "error"
    } cases[] = {
        {"no content", 204, "", "none"},
        {"newer", 200, answer("0.1.45", "https://cdn.example/quellix"), "offer"},
        {"equal", 200, answer("0.1.44", "https://cdn.example/quellix"), "none"},
        {"older", 200, answer("0.1.43", "https://cdn.example/quellix"), "none"},
        {"an http address", 200, answer("0.1.45", "http://cdn.example/quellix"), "error"},
        {"not a version", 200, answer("latest", "https://cdn.example/quellix"), "error"},
        {"bad JSON", 200, "{\"version\":", "error"},
        {"an array", 200, "[]", "error"},
        {"no signature", 200, R"({"version":"0.1.45","url":"https://cdn.example/q"})", "error"},
        {"a number for a version", 200, R"({"version":45,"url":"https://cdn.example/q","signature":"s"})", "error"},
        {"without notes and date", 200, R"({"version":"0.1.45","url":"https://cdn.example/q","signature":"s"})",
         "offer"},
        {"server error", 500, "", "error"},
        {"not found", 404, "", "error"},
        {"a redirect left unfollowed", 302, "", "error"},
    };
    for (const auto& c : cases) {
        auto read = read_feed_answer(c.status, c.body, "0.1.44");
        // Two layers are unpacked in order: a failed result is an error, while a successful one
        // holding nothing means no update. The value is read only after success is known.
        std::string outcome = !read ? "error" : read.value() ? "offer" : "none";
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
    auto offer = read_feed_answer(200, answer("0.1.45", "https://cdn.example/quellix"), "0.1.44");
    // ASSERT ends the test here if there is no offer, so the dereferences below never touch an
    // empty value.
    ASSERT_TRUE(offer.ok() && offer.value());
    EXPECT_EQ(offer.value()->version, "0.1.45");
    EXPECT_EQ(offer.value()->url, "https://cdn.example/quellix");
    EXPECT_EQ(offer.value()->signature, "untrusted comment: x\nRUQ\ntrusted comment: version:0.1.45\nAAA\n");
    EXPECT_EQ(offer.value()->notes, "Fixes");
    EXPECT_EQ(offer.value()->pub_date, "2026-12-01T10:00:00Z");
}

TEST(UpdateSettings, TheEnvironmentReplacesTheBuiltInFeedOnlyInATestBuild) {
    shell::UpdaterConfig config{true, false, {"https://updates.example/{{target}}"}, "KEY"};
    auto env = MapEnv()
                   .set("QUELLIX_UPDATE_ENDPOINT", "https://127.0.0.1:1/{{target}}")
                   .set("QUELLIX_UPDATE_PUBKEY", "TESTKEY")
                   .set("QUELLIX_UPDATE_CA_FILE", "/tmp/ca.pem");
    auto settings = update_settings(config, env);
    // One body serves both kinds of build: either all three variables take effect or none does,
    // and then the CA file stays unset.
    if (reads_test_settings()) {
        EXPECT_EQ(settings.endpoint, "https://127.0.0.1:1/{{target}}");
        EXPECT_EQ(settings.pubkey, "TESTKEY");
        EXPECT_EQ(settings.ca_file, "/tmp/ca.pem");
    } else {
        EXPECT_EQ(settings.endpoint, "https://updates.example/{{target}}");
        EXPECT_EQ(settings.pubkey, "KEY");
        EXPECT_EQ(settings.ca_file, std::nullopt);
    }
    // With no variables set, both kinds of build must fall back to the configuration. The
    // {{target}} placeholder stays unexpanded, as filling it is left to feed_url.
    auto plain = update_settings(config, MapEnv());
    EXPECT_EQ(plain.endpoint, "https://updates.example/{{target}}");
    EXPECT_EQ(plain.pubkey, "KEY");
    EXPECT_EQ(plain.ca_file, std::nullopt);
}

}  // namespace
}  // namespace quellix::update
