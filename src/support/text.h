#pragma once

#include <string_view>

namespace quellix {

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without Unicode white space at either end. Text that is not valid UTF-8 is trimmed only of the
// valid white space around it.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quellix
