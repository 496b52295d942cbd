/*
 * Checks the application context built into the program: its embedded web assets, the security
 * policy text, the window table, the updater settings and the per-window grants. One group of
 * tests reads the asset table directly and unpacks its entries, while the policy header test runs
 * the shell core on a second thread against a fake backend and requests the same paths from it.
 * The configuration tests compare the built-in context with literal values, then feed small JSON
 * texts to the parser to pin its defaults and its refusals. The context is built once and shared,
 * so tests that need damaged or altered data work on copies.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "assets/embedded_config.h"
#include "shell/app.h"
#include "shell/fake/fake_backend.h"
#include "shell/permissions.h"
#include "support/digest.h"

namespace quellix {
namespace {

using shell::AppContext;

// The context is built on the first call and kept for the whole run, so pointers and references
// into its asset table stay valid across tests. Initialization of a local static is thread-safe,
// which matters because Served passes the context to a second thread.
const AppContext& product() {
    static const AppContext context = assets::generate_context();
    return context;
}

// Gives the source expression a Content-Security-Policy uses for a script, quotes included. A
// SHA-256 digest is 32 bytes, so its base64 form has 44 characters and the result 8 + 44 + 1 = 53.
std::string script_hash(const std::string& bytes) {
    auto digest = sha256(bytes);
    return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

// Serves through the real core, the way a web view's requests are answered.
class Served {
public:
    // The setup callback has to be registered before the thread enters run(). Waiting for the
    // running state at the end means a test can call get() as soon as the object exists.
    Served() {
        builder_.setup([this](shell::App&) -> Result<void> { return ok(); });
        loop_ = std::thread([this] { (void)builder_.run(product(), fake_); });
        fake_.wait_running();
    }
    // quit() has to come before join(), since run() occupies the thread until the loop ends.
    // Without the join, destroying a joinable std::thread would terminate the test program.
    ~Served() {
        fake_.quit(0);
        loop_.join();
    }
    shell::AssetResponse get(const std::string& path) { return fake_.request(path); }

private:
    // The thread uses both members declared before it. Keeping loop_ last means it is destroyed
    // first, and the two others outlive it.
    shell::AppBuilder builder_;
    shell::FakeBackend fake_;
    std::thread loop_;
};

// Compares names with exact case and takes the first match. An absent header and one with an empty
// value both come back as an empty string.
std::string header(const shell::AssetResponse& r, const std::string& name) {
    for (const auto& [key, value] : r.headers) {
        if (key == name) return value;
    }
    return {};
}

TEST(EmbeddedPages, EveryEntryRoundTripsAndLivesWhereItShould) {
    const auto& table = *product().assets;
    ASSERT_FALSE(table.entries.empty());
    std::set<std::string> pages;
    for (const auto& asset : table.entries) {
        auto bytes = shell::decompress(asset);
        ASSERT_TRUE(bytes.ok()) << asset.path << ": " << bytes.error();
        // The stored size is that of the unpacked bytes; the packed length is a separate field,
        // brotli_size.
        EXPECT_EQ(bytes->size(), asset.size);
        std::string path(asset.path);
        if (asset.mime == "text/html") {
            pages.insert(path);
            // The search starts at index 1 to pass over the leading slash, so "/index.html" has no
            // further slash while "/a/index.html" would fail.
            EXPECT_EQ(path.find('/', 1), std::string::npos) << "pages sit at the root: " << path;
        } else {
            // The whole path must match: a name, a dash, exactly eight characters and a lower-case
            // extension, as in "/assets/a-12345678.js".
            EXPECT_TRUE(std::regex_match(path, std::regex(R"(/assets/[A-Za-z0-9_.@-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)")))
                << path;
        }
    }
    EXPECT_EQ(pages, (std::set<std::string>{"/index.html", "/overlay.html", "/overlay-controls.html"}));
    // The separate page list has to name the same paths as the HTML entries. Comparing as sets
    // leaves order out of it.
    EXPECT_EQ(std::set<std::string>(table.pages.begin(), table.pages.end()), pages);
}

// Lookup does no normalizing: a missing leading slash, a trailing or doubled one, other letter
// case, dot segments and a query string all miss, and so does the empty string.
TEST(EmbeddedPages, LookupIsByExactKey) {
    const auto& table = *product().assets;
    EXPECT_NE(table.find("/index.html"), nullptr);
    for (const char* miss :
         {"index.html", "/index.html/", "/INDEX.html", "/assets/../index.html", "//index.html", "/index.html?x", ""}) {
        EXPECT_EQ(table.find(miss), nullptr) << miss;
    }
}

TEST(EmbeddedPages, EveryReferenceIsAKey) {
    const auto& table = *product().assets;
    // The prefix is optional because a reference may be written from the root, relative to the
    // page, or bare. The loop below brings the three forms to the table's key form.
    static const std::regex reference(R"((?:/|\./)?assets/[A-Za-z0-9_.@-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)");
    std::size_t references = 0;
    for (const auto& asset : table.entries) {
        if (asset.mime != "text/html" && asset.mime != "text/javascript" && asset.mime != "text/css") continue;
        std::string text = shell::decompress(asset).value();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), reference); it != std::sregex_iterator(); ++it) {
            std::string key = it->str();
            // "./assets/a-12345678.js" loses its dot here and becomes "/assets/a-12345678.js"; the
            // bare "assets/a-12345678.js" gets its slash from the next step.
            if (key.rfind("./", 0) == 0) key = key.substr(1);
            if (key.front() != '/') key = "/" + key;
            EXPECT_NE(table.find(key), nullptr) << asset.path << " names " << it->str();
            ++references;
        }
    }
    // Without this the test would also pass if the pattern matched nothing at all.
    EXPECT_GT(references, 0u);
}

TEST(EmbeddedPages, PolicyHeaderListsOneHashPerServedScript) {
    Served served;
    const auto& table = *product().assets;
    // A multiset keeps duplicates, so two scripts with identical bytes would need their hash
    // listed twice in the policy.
    std::multiset<std::string> expected;
    for (const auto& asset : table.entries) {
        if (asset.mime != "text/javascript") continue;
        auto response = served.get(std::string(asset.path));
        ASSERT_EQ(response.status, 200) << asset.path;
        EXPECT_EQ(response.mime, "text/javascript");
        EXPECT_TRUE(header(response, "Content-Security-Policy").empty()) << "only pages carry the policy";
        // The hash is taken from the body as served, since those are the bytes a web view hashes
        // before it compares them with the policy.
        expected.insert(script_hash(response.body));
    }
    ASSERT_FALSE(expected.empty());
    for (const char* page : {"/index.html", "/overlay.html", "/overlay-controls.html"}) {
        auto response = served.get(page);
        ASSERT_EQ(response.status, 200) << page;
        EXPECT_EQ(response.mime, "text/html");
        std::string csp = header(response, "Content-Security-Policy");
        std::smatch script_src;
        // Captures the sources of script-src up to the next semicolon, so hashes under another
        // directive would not be counted.
        ASSERT_TRUE(std::regex_search(csp, script_src, std::regex("script-src ([^;]*)"))) << csp;
        std::multiset<std::string> found;
        std::string sources = script_src[1].str();
        // 32 bytes encode to 43 base64 characters and one padding sign, which is why the pattern
        // fixes both.
        static const std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
        for (auto it = std::sregex_iterator(sources.begin(), sources.end(), hash); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ(it->str().size(), 53u);
            found.insert(it->str());
        }
        EXPECT_EQ(found, expected) << page;
        // The seven characters are 'self' with its quotes and the space after it, so the page's
        // own origin stands ahead of the hashes.
        EXPECT_EQ(sources.substr(0, 7), "'self' ");
    }
    // An unknown path must give 404 rather than fall back to a page.
    auto missing = served.get("/assets/missing.js");
    EXPECT_EQ(missing.status, 404);
}

TEST(EmbeddedPages, PagesHoldNoInlineScriptOrStyle) {
    const auto& table = *product().assets;
    for (const auto& path : table.pages) {
        std::string html = shell::decompress(*table.find(path)).value();
        EXPECT_NE(html.find("<html lang=\"ru\">"), std::string::npos) << path;
        EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos) << path;
        EXPECT_EQ(html.find("<style"), std::string::npos) << path;
        // Matches an opening script tag whose first non-blank following character is not "<",
        // meaning it has a body. A tag such as <script src="x"></script> passes, because the
        // closing tag follows directly.
        static const std::regex inline_script(R"(<script\b[^>]*>\s*[^<\s])");
        EXPECT_FALSE(std::regex_search(html, inline_script)) << path;
    }
}

TEST(BuildConfiguration, PolicyTextIsExact) {
    std::vector<std::string_view> hashes = {"'sha256-a'", "'sha256-b'"};
    EXPECT_EQ(shell::build_csp(product().security.csp, hashes),
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* "
              "ws://127.0.0.1:*; img-src 'self' data: blob: https://cdn.cloudflare.steamstatic.com; "
              "style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self' 'sha256-a' 'sha256-b'; "
              "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_TRUE(product().security.freeze_prototype);
}

// Declared ahead because the next test uses it before its definition further down.
std::string config_with_window(const Json& window);

TEST(BuildConfiguration, TheImageCdnIsOneSettingThatEndsImgSrc) {
    EXPECT_EQ(product().security.image_cdn_origin, "https://cdn.cloudflare.steamstatic.com");
    Json config = Json::parse(
        config_with_window({{"label", "w"}, {"url", "w.html"}, {"title", "w"}, {"width", 1}, {"height", 1}}));
    // The helper's policy is empty, so the test supplies its own as directive and source pairs.
    // The configured origin must then appear as the last source of img-src, here with its port
    // kept.
    config["security"]["csp"] =
        Json::array({Json::array({"default-src", "'self'"}), Json::array({"img-src", "'self' data: blob:"})});
    config["security"]["imageCdnOrigin"] = "https://img.example:8443";
    auto parsed = assets::parse_context(config.dump(), nullptr);
    EXPECT_EQ(shell::build_csp(parsed.security.csp, {}),
              "default-src 'self'; img-src 'self' data: blob: https://img.example:8443");
    // The setting must be a bare lower-case https origin. Even a trailing slash is refused, and so
    // is a space, since text after it would enter the policy as a further source.
    for (const char* bad : {"http://img.example", "https://img.example/", "https://img.example/x", "img.example",
                            "https://IMG.example", "https://img.example 'unsafe-inline'"}) {
        config["security"]["imageCdnOrigin"] = bad;
        EXPECT_THROW(assets::parse_context(config.dump(), nullptr), std::exception) << bad;
    }
    // A valid origin is put back first, so the exception can only come from the missing img-src
    // directive.
    config["security"]["imageCdnOrigin"] = "https://img.example";
    config["security"]["csp"] = Json::array({Json::array({"default-src", "'self'"})});
    EXPECT_THROW(assets::parse_context(config.dump(), nullptr), std::exception) << "no img-src to extend";
}

TEST(BuildConfiguration, PackageAndWindowTable) {
    const auto& c = product();
    EXPECT_EQ(c.package.product_name, "Quellix");
    EXPECT_EQ(c.package.version, "0.1.44");
    EXPECT_EQ(c.package.package_name, "morvash-desktop");
    EXPECT_EQ(c.package.description, "Dota 2 AI Overlay desktop shell");
    EXPECT_FALSE(c.package.identifier.empty());
    ASSERT_EQ(c.windows.size(), 3u);
    // The rows below fill these fields by position, so the order of the nine flags decides what
    // each true or false means.
    struct Row {
        const char *label, *url, *title;
        int width, height;
        bool visible, decorations, resizable, minimizable, closable, focusable, transparent, on_top, skip_taskbar;
    };
    const Row rows[] = {
        {"main", "index.html", "Quellix", 1180, 760, true, false, false, true, true, true, false, false, false},
        {"overlay", "overlay.html", "Quellix Overlay", 1, 1, false, false, false, false, false, false, true, true,
         true},
        {"overlay-control", "overlay-controls.html", "Quellix Overlay Controls", 40, 76, false, false, false, false,
         false, false, true, true, true},
    };
    // Windows are matched by index, so their order in the configuration is checked as well. The
    // size assertion above keeps the index in range.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& w = c.windows[i];
        const Row& r = rows[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(w.label, r.label);
        EXPECT_EQ(w.url, r.url);
        EXPECT_EQ(w.title, r.title);
        EXPECT_EQ(w.width, r.width);
        EXPECT_EQ(w.height, r.height);
        EXPECT_TRUE(w.create);
        EXPECT_EQ(w.visible, r.visible);
        EXPECT_EQ(w.decorations, r.decorations);
        EXPECT_EQ(w.resizable, r.resizable);
        EXPECT_FALSE(w.maximizable);
        EXPECT_EQ(w.minimizable, r.minimizable);
        EXPECT_EQ(w.closable, r.closable);
        // One column covers two settings: whether the window takes focus when created and whether
        // it can take focus at all.
        EXPECT_EQ(w.focus, r.focusable);
        EXPECT_EQ(w.focusable, r.focusable);
        EXPECT_EQ(w.transparent, r.transparent);
        EXPECT_EQ(w.always_on_top, r.on_top);
        EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
        EXPECT_EQ(w.shadow, i == 0);
        // The main window leaves the developer tools setting unset, which differs from false; the
        // two overlays turn it off explicitly.
        EXPECT_EQ(w.devtools, i == 0 ? std::nullopt : std::optional<bool>(false));
    }
}

TEST(BuildConfiguration, IconUpdaterAndGrants) {
    const auto& c = product();
    ASSERT_TRUE(c.window_icon.has_value());
    EXPECT_EQ(c.window_icon->width, 32);
    EXPECT_EQ(c.window_icon->height, 32);
    // Four bytes for each pixel: 32 * 32 * 4 = 4096.
    EXPECT_EQ(c.window_icon->rgba.size(), 4096u);
    EXPECT_TRUE(c.updater.active);
    EXPECT_FALSE(c.updater.dialog);
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_EQ(c.updater.endpoints[0].rfind("https://", 0), 0u);
    // The placeholders must still be in the configured address, unfilled.
    EXPECT_NE(c.updater.endpoints[0].find("/update/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}"),
              std::string::npos);
    EXPECT_EQ(c.updater.pubkey.size(), 152u);

    auto allowed = [&](const char* window, const char* module, const char* op) {
        return shell::operation_allowed(c.grants, window, {module, op});
    };
    EXPECT_TRUE(allowed("main", "updater", "check"));
    EXPECT_TRUE(allowed("main", "window", "start-dragging"));
    // The dash and underscore spellings of the operation are both granted to the main window.
    EXPECT_TRUE(allowed("main", "window", "start_dragging"));
    EXPECT_TRUE(allowed("main", "updater", "download_and_install"));
    EXPECT_TRUE(allowed("main", "process", "restart"));
    // The overlay windows may ask for the version, but the update, drag and restart operations
    // granted to the main window are refused to them.
    for (const char* overlay : {"overlay", "overlay-control"}) {
        EXPECT_TRUE(allowed(overlay, "app", "version"));
        EXPECT_FALSE(allowed(overlay, "updater", "check"));
        EXPECT_FALSE(allowed(overlay, "window", "start-dragging"));
        EXPECT_FALSE(allowed(overlay, "process", "restart"));
    }
}

TEST(BuildConfiguration, ABrokenConfigurationThrows) {
    // The first text is not valid JSON; the second parses but lacks required settings. Both must
    // throw rather than yield a half-filled context.
    EXPECT_THROW(assets::parse_context("{", nullptr), std::exception);
    EXPECT_THROW(assets::parse_context("{\"package\":{}}", nullptr), std::exception);
}

// The smallest configuration the reader takes, with one window shaped by `window`.
std::string config_with_window(const Json& window) {
    // The policy is empty and no image origin is set, so tests of either have to add them to the
    // parsed result. The window is passed through unchanged, which lets a caller leave out a key
    // or give it a wrong value.
    Json config = {
        {"package",
         {{"productName", "Q"},
          {"version", "1"},
          {"identifier", "q"},
          {"packageName", "q"},
          {"authors", ""},
          {"description", ""}}},
        {"build", {{"devUrl", ""}, {"frontendDist", ""}}},
        {"windows", Json::array({window})},
        {"security", {{"csp", Json::array()}, {"freezePrototype", true}}},
        {"bundle", {{"icon", Json::array()}}},
        {"plugins",
         {{"updater", {{"active", false}, {"dialog", false}, {"endpoints", Json::array()}, {"pubkey", ""}}}}},
        {"capabilities", Json::array()}};
    return config.dump();
}

TEST(BuildConfiguration, WindowKindIsToplevelUnlessTheTableAsksForAPopup) {
    const auto& c = product();
    ASSERT_EQ(c.windows.size(), 3u);
    EXPECT_EQ(c.windows[0].kind, shell::WindowKind::toplevel) << "main";
    EXPECT_EQ(c.windows[1].kind, shell::WindowKind::popup) << "overlay";
    EXPECT_EQ(c.windows[2].kind, shell::WindowKind::popup) << "overlay-control";

    // No "kind" key at first, which must give a toplevel window. The loop then sets each accepted
    // word, and the last step shows that letter case counts.
    Json window = {{"label", "w"}, {"url", "w.html"}, {"title", "w"}, {"width", 1}, {"height", 1}};
    EXPECT_EQ(assets::parse_context(config_with_window(window), nullptr).windows.at(0).kind,
              shell::WindowKind::toplevel);
    for (const char* kind : {"toplevel", "popup"}) {
        window["kind"] = kind;
        auto parsed = assets::parse_context(config_with_window(window), nullptr).windows.at(0).kind;
        EXPECT_EQ(parsed, kind == std::string("popup") ? shell::WindowKind::popup : shell::WindowKind::toplevel);
    }
    window["kind"] = "Popup";
    EXPECT_THROW(assets::parse_context(config_with_window(window), nullptr), std::exception) << "kinds are exact";
}

TEST(AssetServing, ContentTypesByExtension) {
    // The extension is taken from the last path part and compared with exact case: the dot in
    // "/assets.d/noext" does not count, and ".JS" gets the general binary type.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/a-12345678.js", "text/javascript"},
        {"/assets/a.css", "text/css"},
        {"/assets/icon-1.ico", "image/vnd.microsoft.icon"},
        {"/assets/a.png", "image/png"},
        {"/assets/font.woff2", "font/woff2"},
        {"/assets.d/noext", "application/octet-stream"},
        {"/x.JS", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(shell::mime_type(path), mime) << path;
}

TEST(AssetServing, DamagedEntryIsAnErrorNotPartialBytes) {
    const auto& table = *product().assets;
    // A copy, so the shared table stays intact for the other tests.
    shell::Asset asset = table.entries[0];
    // The stream still unpacks in full but yields one byte fewer than the entry claims.
    asset.size += 1;
    EXPECT_FALSE(shell::decompress(asset).ok());
    asset = table.entries[0];
    // Half the packed length cuts the stream off before its end; what was unpacked so far must not
    // be returned as a success.
    asset.brotli_size /= 2;
    EXPECT_FALSE(shell::decompress(asset).ok());
}

}  // namespace
}  // namespace quellix
