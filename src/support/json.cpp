/*
 * Serializes JSON without added whitespace, either escaped to pure ASCII or with valid UTF-8 kept.
 */
#include "support/json.h"

namespace quellix {

std::string json_string_literal(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string json_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace quellix
