/*
 * Reads numbers and pieces out of option text. A number that cannot be read comes back as nullopt,
 * which leaves the wording of the error to the caller. Both floating-point readers share one
 * template over the C library, while integers are read digit by digit to catch overflow.
 */
#include "cli/OptionText.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace qm::OptionText {

namespace {

// The C locale, made once and never freed: reading numbers must not depend on the process locale.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

template <typename T>
std::optional<T> readFloating(std::string_view text) {
    // The C reader skips leading white space itself, so it has to be refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    const locale_t locale = cLocale();
    if (locale == locale_t(0)) return std::nullopt;
    const std::string owned(text); // the C reader needs a terminated text
    char* end = nullptr;
    T value;
    if constexpr (std::is_same_v<T, float>) {
        value = strtof_l(owned.c_str(), &end, locale);
    } else {
        value = strtod_l(owned.c_str(), &end, locale);
    }
    // The number must use up the whole text: "1.5x" stops at the x and is refused, as is trailing
    // white space.
    if (end != owned.c_str() + owned.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<float> readFloat(std::string_view text) {
    return readFloating<float>(text);
}

std::optional<double> readDouble(std::string_view text) {
    return readFloating<double>(text);
}

std::optional<std::int64_t> readInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Also refuses a sign on its own.
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests for overflow before it happens. At -922337203685477580 a digit 8 still fits and
        // gives the lowest value; a 9 is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The lowest value has no positive counterpart, so 9223372036854775808 without a minus is out
    // of range.
    if (value == lowest) return std::nullopt;
    return -value;
}

std::string_view trimmedSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        const auto at = text.find(separator);
        // "a,,b" gives "a", "" and "b"; an empty text gives one empty piece.
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

} // namespace qm::OptionText
