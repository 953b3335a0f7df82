/*
 * Lowers ASCII letters by arithmetic and passes other text through `decodeUTF8`, the C library's
 * mapping and `appendUTF8`.
 */
#include "support/TextCase.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

#include "support/UTF8.hpp"

namespace qm {

std::string lowercased(std::string_view text) {
    // Made on the first call and kept; if the locale is not available it is null, and non-ASCII
    // bytes are copied unchanged.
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
        char32_t cp = 0;
        const std::size_t length = utf8 != nullptr ? decodeUTF8(text, i, cp) : 0;
        if (length == 0) {
            // Only one byte is passed over, so a valid sequence right after a bad byte is still
            // decoded.
            out += text[i++];
            continue;
        }
        auto lower = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) lower = cp;
        appendUTF8(out, lower);
        i += length;
    }
    return out;
}

} // namespace qm
