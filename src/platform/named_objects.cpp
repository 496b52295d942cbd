/*
 * Turns a UTF-8 name into NUL-terminated UTF-16, running the NUL check first; either refusal
 * returns an error and no partial text.
 */
#include <cstdint>

#include "platform/named_objects.h"
#include "support/utf8.h"

namespace quellix::platform {
namespace {

// On malformed input `out` keeps the units appended so far, so the caller must discard it.
bool append_utf16(std::string_view text, std::u16string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = decode_utf8(text, i);
        if (!c.valid) return false;
        char32_t code = c.code;
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600: its upper bits, 0x3D, give 0xD83D and its low ten, 0x200,
            // give 0xDE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += c.length;
    }
    return true;
}

}  // namespace

Result<void> check_object_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return err("Windows object name contains a NUL character");
    return ok();
}

Result<std::u16string> to_windows_object_name(std::string_view name) {
    if (auto checked = check_object_name(name); !checked) return std::move(checked).take_error();
    std::u16string units;
    // UTF-8 never has fewer bytes than UTF-16 has units, so this holds the name and its NUL.
    units.reserve(name.size() + 1);
    if (!append_utf16(name, units)) return err("Windows object name is not valid UTF-8");
    units.push_back(u'\0');
    return units;
}

}  // namespace quellix::platform
