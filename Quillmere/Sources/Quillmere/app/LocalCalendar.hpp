#pragma once
// Calendar days of wall-clock moments in the current time zone, for the sun by date and its status text.
#include <optional>
#include <string>

#include "model/DateClock.hpp"

namespace qm::LocalCalendar {

// The local year, month and day of a moment (seconds since 1970); none when it cannot be represented.
std::optional<CalendarDate> day(double seconds);
// The moment of 12:00 local time on a day; none when the calendar cannot form it.
std::optional<double> noon(const CalendarDate& date);
// "5 Mar 2025": the local day, an English month abbreviation whatever the locale, the year.
std::string dayMonthYear(double seconds);

} // namespace qm::LocalCalendar
