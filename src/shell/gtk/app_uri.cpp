#include "shell/gtk/app_uri.h"

#include "shell/assets.h"

namespace quellix::shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> app_path(std::string_view uri) {
    // WebKit hands over canonical URLs (lower-case scheme and host, no default port), so an exact prefix
    // is the whole rule: "quellix://localhost.evil/", "quellix://localhost:1/" and "quellix://u@localhost/"
    // all fail it.
    if (uri.size() <= kAppOrigin.size() || uri.substr(0, kAppOrigin.size()) != kAppOrigin ||
        uri[kAppOrigin.size()] != '/') {
        return std::nullopt;
    }
    std::string_view raw = uri.substr(kAppOrigin.size());
    raw = raw.substr(0, raw.find_first_of("?#"));
    std::string path;
    path.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            int high = hex_value(raw[i + 1]);
            int low = hex_value(raw[i + 2]);
            if (high >= 0 && low >= 0) {
                path.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        path.push_back(raw[i]);
    }
    return path;
}

std::string app_uri(std::string_view url) {
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    return std::string(kAppOrigin) + "/" + std::string(url);
}

}  // namespace quellix::shell
