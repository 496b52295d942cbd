#include "tts/speech_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/text.h"

namespace quellix::tts {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `text[i]` strictly; a malformed sequence gives U+FFFD and a length of 1.
char32_t decode(std::string_view text, std::size_t i, std::size_t& length) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    length = 1;
    if (b0 < 0x80) return b0;
    std::size_t n = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return kReplacement;
    }
    if (i + n > text.size()) return kReplacement;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return kReplacement;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    length = n;
    return c;
}

// A malformed sequence is the only way to a replacement of length 1.
bool is_valid_at(std::string_view text, std::size_t i, std::size_t& length) {
    return decode(text, i, length) != kReplacement || length != 1;
}

}  // namespace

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
        std::size_t length;
        char32_t c = decode(text, i, length);
        if (is_unicode_whitespace(c)) {
            pending_space = !joined.empty();
        } else {
            if (pending_space) joined += ' ';
            pending_space = false;
            joined.append(text.substr(i, length));
        }
        i += length;
    }
    // Lower-cased as a whole, so a sigma sees the end of its word.
    return lower_case(joined);
}

std::size_t count_non_whitespace(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length;
        char32_t c = decode(text, i, length);
        if (!is_unicode_whitespace(c)) ++count;
        i += length;
    }
    return count;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length;
        if (!is_valid_at(bytes, i, length)) return false;
        i += length;
    }
    return true;
}

std::string utf16le_with_bom(std::string_view utf8) {
    std::string out = "\xFF\xFE";
    auto unit = [&](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t length;
        char32_t c = decode(utf8, i, length);
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
        i += length;
    }
    return out;
}

}  // namespace quellix::tts
