/*
 * Applies Unicode rules to UTF-8 text: ICU does the lower-casing, while white-space folding,
 * counting and UTF-16 conversion walk the text with decode_utf8. Those loops advance by the length
 * it reports, so they end only if that length is never zero.
 */
#include "tts/speech_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/text.h"
#include "support/utf8.h"

namespace quellix::tts {

std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string normalize_speech_text(std::string_view text) {
    std::string joined;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        auto c = decode_utf8(text, i);
        if (is_unicode_whitespace(c.code)) {
            // Leading white space sets nothing because the result is still empty, and trailing
            // white space stays pending and is never written.
            pending_space = !joined.empty();
        } else {
            if (pending_space) joined += ' ';
            pending_space = false;
            joined.append(text.substr(i, c.length));
        }
        i += c.length;
    }
    // Lower-cased as a whole, so a sigma sees the end of its word.
    return lower_case(joined);
}

std::size_t count_non_whitespace(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto c = decode_utf8(text, i);
        if (!is_unicode_whitespace(c.code)) ++count;
        i += c.length;
    }
    return count;
}

std::string utf16le_with_bom(std::string_view utf8) {
    std::string out = "\xFF\xFE";
    auto unit = [&](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        auto decoded = decode_utf8(utf8, i);
        char32_t c = decoded.code;
        if (c >= 0x10000) {
            // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
            // and DE00, written as bytes 3D D8 00 DE.
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
        i += decoded.length;
    }
    return out;
}

}  // namespace quellix::tts
