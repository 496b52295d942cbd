/*
 * Checks two string conversions against literal values: app_path from a URI to an asset path, and
 * app_uri from a page name to a URI.
 */
#include "shell/gtk/app_uri.h"

#include <gtest/gtest.h>

namespace quellix::shell {
namespace {

struct PathCase {
    const char* uri;
    std::optional<std::string> path;
};

TEST(AppUri, OnlyTheAppOriginNamesAnAssetPath) {
    // The origin must match in full: a longer host, a port, a user part or another scheme gives
    // nullopt, and so does the origin without a slash after it. Query and fragment are dropped and
    // percent escapes decoded, while malformed ones such as %zz stay as written.
    const PathCase cases[] = {
        {"quellix://localhost/index.html", "/index.html"},
        {"quellix://localhost/assets/main-1a2b.js", "/assets/main-1a2b.js"},
        {"quellix://localhost/", "/"},
        {"quellix://localhost/index.html?x=1#top", "/index.html"},
        {"quellix://localhost/a%20b.png", "/a b.png"},
        {"quellix://localhost/%D0%BF.js", "/\xD0\xBF.js"},
        {"quellix://localhost/bad%zz%4", "/bad%zz%4"},
        {"quellix://localhost", std::nullopt},
        {"quellix://localhost.evil/index.html", std::nullopt},
        {"quellix://localhost:8080/index.html", std::nullopt},
        {"quellix://user@localhost/index.html", std::nullopt},
        {"quellix://evil/index.html", std::nullopt},
        {"quellix:/localhost/index.html", std::nullopt},
        {"http://localhost/index.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"data:text/html,quellix://localhost/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_path(c.uri), c.path) << c.uri;
    }
}

TEST(AppUri, PagesAreAddressedUnderTheAppOrigin) {
    EXPECT_EQ(app_uri("index.html"), "quellix://localhost/index.html");
    // A slash that the page name already has is not doubled.
    EXPECT_EQ(app_uri("/overlay.html"), "quellix://localhost/overlay.html");
}

}  // namespace
}  // namespace quellix::shell
