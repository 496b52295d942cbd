#include <cstdint>

#include "platform/named_objects.h"

namespace quellix::platform {
namespace {

// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF are not text.
bool append_utf16(std::string_view text, std::u16string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t code;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto unit = static_cast<unsigned char>(text[i + k]);
            if ((unit & 0xC0) != 0x80) return false;
            code = (code << 6) | (unit & 0x3F);
        }
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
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
    units.reserve(name.size() + 1);
    if (!append_utf16(name, units)) return err("Windows object name is not valid UTF-8");
    units.push_back(u'\0');
    return units;
}

}  // namespace quellix::platform
