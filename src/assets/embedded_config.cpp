/*
 * Turns the JSON configuration embedded at build time into the shell's AppContext, then adds what
 * depends on the machine. generate_context hands the embedded text and asset table to
 * parse_context, which fills the context section by section, and then sets the web data folders
 * and the window icon on the result. Keys read with `at` are required: a missing one or a wrong
 * type leaves as an exception, so a half-filled context is never returned. parse_context itself
 * reads no environment, so its result depends on its arguments alone.
 */
#include "assets/embedded_config.h"

#include <regex>
#include <span>
#include <stdexcept>

#include "support/env.h"
#include "support/json.h"
#include "support/utf8.h"

namespace quellix::generated {
// A const at namespace scope is private to its own source file by default, so the definitions must
// be declared `extern` as well, or linking fails.
extern const shell::AssetTable embedded_assets;
extern const std::string_view app_config_json;
extern const int window_icon_width;
extern const int window_icon_height;
extern const std::span<const std::uint8_t> window_icon_rgba;
}  // namespace quellix::generated

namespace quellix::assets {
namespace {

// An absent kind means toplevel, but an unknown one throws rather than falling back. parse_window
// reads the label before it calls this, so the message can name the window.
shell::WindowKind parse_kind(const Json& w) {
    std::string kind = w.value("kind", std::string("toplevel"));
    if (kind == "toplevel") return shell::WindowKind::toplevel;
    if (kind == "popup") return shell::WindowKind::popup;
    throw std::runtime_error("window " + w.at("label").get<std::string>() + " has an unknown kind: " + kind);
}

shell::WindowConfig parse_window(const Json& w) {
    shell::WindowConfig c;
    c.label = w.at("label").get<std::string>();
    c.url = w.at("url").get<std::string>();
    c.title = w.at("title").get<std::string>();
    c.kind = parse_kind(w);
    c.width = w.at("width").get<int>();
    c.height = w.at("height").get<int>();
    // From here on the second argument is the field's own initial value, so an absent key keeps
    // the default that WindowConfig declares. A key that is present with the wrong type still
    // throws.
    c.create = w.value("create", c.create);
    c.visible = w.value("visible", c.visible);
    c.decorations = w.value("decorations", c.decorations);
    c.resizable = w.value("resizable", c.resizable);
    c.maximizable = w.value("maximizable", c.maximizable);
    c.minimizable = w.value("minimizable", c.minimizable);
    c.closable = w.value("closable", c.closable);
    c.focus = w.value("focus", c.focus);
    c.focusable = w.value("focusable", c.focusable);
    c.transparent = w.value("transparent", c.transparent);
    c.always_on_top = w.value("alwaysOnTop", c.always_on_top);
    c.skip_taskbar = w.value("skipTaskbar", c.skip_taskbar);
    c.shadow = w.value("shadow", c.shadow);
    c.drag_drop = w.value("dragDropEnabled", c.drag_drop);
    if (w.contains("devtools")) c.devtools = w.at("devtools").get<bool>();
    return c;
}

// The pages build their image addresses from the same setting (web/vite.config.ts reads it too).
void add_image_origin(shell::SecurityConfig& security) {
    const std::string& origin = security.image_cdn_origin;
    // The whole text must match: a lower-case host that starts and ends with a letter or digit,
    // then at most a port of one to five digits. A space or a semicolon would add further sources
    // or directives to the policy, so neither can get through; a trailing slash is refused too.
    static const std::regex https_origin(R"(https://[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]{1,5})?)");
    if (!std::regex_match(origin, https_origin)) {
        throw std::runtime_error("imageCdnOrigin must be an https origin without a path: " + origin);
    }
    // Sources are one space-separated string, so "'self' data:" becomes "'self' data: " followed
    // by the origin. The function returns after the first img-src entry.
    for (auto& [directive, sources] : security.csp) {
        if (directive != "img-src") continue;
        sources += " " + origin;
        return;
    }
    throw std::runtime_error("the security policy has no img-src for the image CDN");
}

}  // namespace

shell::AppContext parse_context(std::string_view config_json, const shell::AssetTable* assets) {
    Json config = Json::parse(config_json);  // throws on a broken build
    shell::AppContext context;
    const Json& package = config.at("package");
    // The fields are filled by position and all six values are strings, so a swapped pair would
    // still compile. Keep this order equal to the order of the struct's fields.
    context.package = {package.at("productName").get<std::string>(), package.at("version").get<std::string>(),
                       package.at("identifier").get<std::string>(),  package.at("packageName").get<std::string>(),
                       package.at("authors").get<std::string>(),     package.at("description").get<std::string>()};
    for (const auto& window : config.at("windows")) context.windows.push_back(parse_window(window));
    // Each entry is an array of two strings, the directive at 0 and its sources at 1. They are
    // stored as a list, which keeps the order of the configuration.
    for (const auto& directive : config.at("security").at("csp")) {
        context.security.csp.emplace_back(directive.at(0).get<std::string>(), directive.at(1).get<std::string>());
    }
    context.security.freeze_prototype = config.at("security").at("freezePrototype").get<bool>();
    context.security.image_cdn_origin = config.at("security").value("imageCdnOrigin", std::string());
    // Must come after the loop over the policy, because it extends the img-src entry read there.
    // An empty origin leaves the policy as configured.
    if (!context.security.image_cdn_origin.empty()) add_image_origin(context.security);
    context.dev_url = config.at("build").at("devUrl").get<std::string>();
    context.frontend_dist = config.at("build").at("frontendDist").get<std::string>();
    context.bundle_icons = config.at("bundle").at("icon").get<std::vector<std::string>>();
    const Json& updater = config.at("plugins").at("updater");
    context.updater = {updater.at("active").get<bool>(), updater.at("dialog").get<bool>(),
                       updater.at("endpoints").get<std::vector<std::string>>(),
                       updater.at("pubkey").get<std::string>()};
    for (const auto& capability : config.at("capabilities")) {
        if (!capability.value("local", true)) continue;  // remote origins get nothing
        context.grants.push_back({capability.at("identifier").get<std::string>(),
                                  capability.at("windows").get<std::vector<std::string>>(),
                                  capability.at("permissions").get<std::vector<std::string>>()});
    }
    context.assets = assets;
    return context;
}

shell::AppContext generate_context() {
    auto context = parse_context(generated::app_config_json, &generated::embedded_assets);
    // WebKit takes folder names as UTF-8 and puts one it cannot convert in the current folder: the web views
    // of a user whose home is not UTF-8 keep nothing on disk instead.
    auto web_folder = [](std::string_view variable, std::string_view under_home) {
        // A folder that cannot be determined and one that is not UTF-8 both come out as the empty
        // path.
        auto dir = xdg_base_dir(Env::real(), variable, under_home);
        return dir && is_valid_utf8(dir->native()) ? *dir : std::filesystem::path();
    };
    context.user_data_dir = web_folder("XDG_DATA_HOME", ".local/share");
    context.user_cache_dir = web_folder("XDG_CACHE_HOME", ".cache");
    const auto& pixels = generated::window_icon_rgba;
    if (!pixels.empty()) {
        // Four bytes per pixel: a 32 by 32 icon needs exactly 4096. The cast on the first factor
        // makes the whole product std::size_t, not int. With no pixels the check is skipped and
        // the context gets no icon here.
        if (pixels.size() != std::size_t(generated::window_icon_width) * generated::window_icon_height * 4) {
            throw std::runtime_error("window icon size does not match its pixels");
        }
        context.window_icon = shell::Icon{generated::window_icon_width, generated::window_icon_height,
                                          std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
    }
    return context;
}

}  // namespace quellix::assets
