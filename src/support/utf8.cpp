/*
 * Rebuilds arbitrary bytes as valid UTF-8 in one forward pass; even an invalid sequence has a
 * length of at least 1, so the loop advances.
 */
#include "support/utf8.h"

namespace quellix {

std::string lossy_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto c = decode_utf8(bytes, i);
        if (c.valid) {
            text.append(bytes.substr(i, c.length));
        } else {
            text += "\xEF\xBF\xBD";
        }
        i += c.length;
    }
    return text;
}

}  // namespace quellix
