#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A day of the proleptic Gregorian calendar. The day is not checked against the month's length: a day past
// the end of its month counts on into the next month.
struct CalendarDate {
    int year = 1970;
    int month = 1;
    int day = 1;
    friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// Dates as "year-month-day" and clock times as minutes after the site's midnight.
namespace DateClock {

// "2024-06-21", "2024-6-1"; empty pieces between dashes are dropped and pieces that are not integers skipped;
// exactly three integers must remain, with month 1 to 12, day 1 to 31 and year at least 1.
std::optional<CalendarDate> parseDate(std::string_view text);

// "07:30" gives 450, "7:30:30" gives 450.5; hours in [0, 24), minutes in [0, 60); seconds, when given, must
// be a finite number.
std::optional<double> parseClock(std::string_view text);

// "HH:MM" of the nearest whole minute, wrapped into one day ("23:30" for -30, "00:00" for 1439.6); a value
// that is not finite prints "--:--".
std::string clockString(double minutes);

// Seconds from 1970-01-01 00:00 UTC to 00:00 UTC of the date (months outside 1 to 12 count on into other
// years); no value when the year is too far out to be represented.
std::optional<double> secondsSinceEpoch(const CalendarDate& date);

} // namespace DateClock
} // namespace qm
