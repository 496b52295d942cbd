#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quellix {

// Key order is kept: records are answered with the keys in the order their owners define.
using Json = nlohmann::ordered_json;

// `text` as a JavaScript/JSON string literal, all non-ASCII escaped, so it can be placed in a script
// as data and never read as code (U+2028/U+2029 included).
std::string json_string_literal(std::string_view text);

// Compact JSON text of `value`; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string json_dump(const Json& value);

}  // namespace quellix
