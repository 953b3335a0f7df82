/*
 * Converts between seconds since 1970 and local calendar days through the C library, so daylight
 * saving follows the process's time zone. Failures come back as an empty optional, which
 * dayMonthYear() shows as "?".
 */
#include "app/LocalCalendar.hpp"

#include <cmath>
#include <ctime>
#include <limits>

#include "support/StringFormat.hpp"

namespace qm::LocalCalendar {

std::optional<CalendarDate> day(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    // Rounds down, not towards zero: -0.5 becomes -1, still in the second before 1970.
    const double whole = std::floor(seconds);
    // time_t is 64-bit here; keep to years a struct tm can hold.
    if (!(std::fabs(whole) < 6.0e16)) return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return std::nullopt;
    return CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::optional<double> noon(const CalendarDate& date) {
    if (date.year < -1'000'000 || date.year > 1'000'000) return std::nullopt;
    std::tm local{};
    local.tm_year = date.year - 1900;
    local.tm_mon = date.month - 1;
    local.tm_mday = date.day;
    local.tm_hour = 12;
    // Lets mktime decide whether daylight saving applies on that date; a fixed 0 would put a
    // summer noon an hour off where clocks change.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t);
}

std::string dayMonthYear(double seconds) {
    static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::optional<CalendarDate> d = day(seconds);
    if (!d || d->month < 1 || d->month > 12) return "?";
    return formatted("%d %s %d", d->day, kMonths[d->month - 1], d->year);
}

} // namespace qm::LocalCalendar
