#include "support/TextCase.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace qm {

std::string lowercased(std::string_view text) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + ('a' - 'A') : b0);
            ++i;
            continue;
        }
        const std::size_t length = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
        bool valid = length != 0 && i + length <= text.size() && utf8 != nullptr;
        std::uint32_t cp = b0 & (0x7Fu >> length);
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto bk = static_cast<unsigned char>(text[i + k]);
            valid = (bk & 0xC0) == 0x80;
            cp = (cp << 6) | (bk & 0x3Fu);
        }
        constexpr std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += text[i++];
            continue;
        }
        auto lower = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) lower = cp;
        if (lower < 0x80) {
            out += static_cast<char>(lower);
        } else if (lower < 0x800) {
            out += static_cast<char>(0xC0 | (lower >> 6));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        } else if (lower < 0x10000) {
            out += static_cast<char>(0xE0 | (lower >> 12));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (lower >> 18));
            out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        }
        i += length;
    }
    return out;
}

} // namespace qm
