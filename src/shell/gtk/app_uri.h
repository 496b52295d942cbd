#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellix::shell {

// The asset path ("/index.html") that `uri` names under the app origin, percent-decoded and without
// query or fragment; none when `uri` is anything but `quellix://localhost/...`.
std::optional<std::string> app_path(std::string_view uri);

// Pages may only ever be at the app origin: navigations elsewhere are refused.
inline bool is_app_uri(std::string_view uri) { return app_path(uri).has_value(); }

// The address of page `url` ("index.html" or "/index.html") under the app origin.
std::string app_uri(std::string_view url);

}  // namespace quellix::shell
