/*
 * Converts between text, calendar dates, minutes of the day and seconds since 1970. Both parsers
 * split with nonEmptyPieces, keep the pieces that convert to numbers, and check count and ranges
 * afterwards. secondsSinceEpoch normalises the month before daysFromCivil counts the days.
 */
#include "model/DateClock.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "support/Environment.hpp"

namespace qm::DateClock {

namespace {

// The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        const auto at = text.find(separator);
        const auto piece = text.substr(0, at);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

// Days from 1970-01-01 to a proleptic Gregorian date with the month in 1 to 12 (Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969,
    // era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

std::optional<CalendarDate> parseDate(std::string_view text) {
    std::vector<std::int64_t> numbers;
    for (const auto piece : nonEmptyPieces(text, '-')) {
        if (const auto n = parseIntText(piece)) numbers.push_back(*n);
    }
    if (numbers.size() != 3) return std::nullopt;
    const auto year = numbers[0], month = numbers[1], day = numbers[2];
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1 || year > std::numeric_limits<int>::max())
        return std::nullopt;
    return CalendarDate{static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

std::optional<double> parseClock(std::string_view text) {
    std::vector<double> numbers;
    for (const auto piece : nonEmptyPieces(text, ':')) {
        if (const auto n = parseDoubleText(piece)) numbers.push_back(*n);
    }
    if (numbers.size() != 2 && numbers.size() != 3) return std::nullopt;
    const double hours = numbers[0], minutes = numbers[1];
    // Written as negated ranges so that NaN fails too.
    if (!(hours >= 0 && hours < 24) || !(minutes >= 0 && minutes < 60)) return std::nullopt;
    double result = hours * 60 + minutes;
    if (numbers.size() == 3) {
        if (!std::isfinite(numbers[2])) return std::nullopt;
        // Seconds have no upper bound: "7:30:90" gives 451.5.
        result += numbers[2] / 60;
    }
    return result;
}

std::string clockString(double minutes) {
    if (!std::isfinite(minutes)) return "--:--";
    // Rounding comes before wrapping; the other way round, 1439.6 would print as 24:00. fmod keeps
    // the sign, so -30 needs the added day to become 1410.
    double m = std::fmod(std::round(minutes), 1440.0); // exact for every finite value
    if (m < 0) m += 1440.0;
    const int whole = static_cast<int>(m);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", whole / 60, whole % 60);
    return text;
}

std::optional<double> secondsSinceEpoch(const CalendarDate& date) {
    // Beyond this the seconds lose whole-day precision in a double; far beyond any sun-by-date use.
    constexpr std::int64_t kYearLimit = 100000000;
    std::int64_t year = date.year;
    std::int64_t month = date.month - 1; // zero-based, may be negative or beyond 11
    // Month 0 of a date is -1 here, carries -1 and becomes December of the previous year.
    const std::int64_t carry = month >= 0 ? month / 12 : -((11 - month) / 12); // floor(month / 12)
    year += carry;
    month -= carry * 12;
    if (year > kYearLimit || year < -kYearLimit) return std::nullopt;
    // Days are added after the month's start is found, so 31 February 2023 lands on 3 March.
    const std::int64_t days = daysFromCivil(year, month + 1, 1) + (static_cast<std::int64_t>(date.day) - 1);
    return static_cast<double>(days) * 86400.0;
}

} // namespace qm::DateClock
