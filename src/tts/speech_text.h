#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode text rules shared by the claim register and the speech scripts.
namespace quellix::tts {

// Runs of Unicode white space become one space, the ends are dropped, and the whole is lower-cased with the
// full Unicode mapping (one character may become several; a final capital sigma becomes the final small one).
// Two advice texts that differ only in spacing or letter case come out equal.
std::string normalize_speech_text(std::string_view text);

// The full Unicode lower-case mapping, language-neutral.
std::string lower_case(std::string_view text);

// Code points that are not Unicode white space; a malformed sequence (its maximal invalid subpart) counts
// as one.
std::size_t count_non_whitespace(std::string_view text);

// UTF-16 little-endian behind the byte-order mark FF FE. Malformed input becomes U+FFFD.
std::string utf16le_with_bom(std::string_view utf8);

}  // namespace quellix::tts
