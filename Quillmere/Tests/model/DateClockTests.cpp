/*
 * Checks the reading of dates and clock times from text, the writing of a clock time from minutes,
 * and the count of seconds from 1970 to a date. Most tests run a table in which an empty optional
 * marks refused input. Parsing tolerates stray separators but checks ranges, whereas the seconds
 * count accepts days and months outside their range and carries them over.
 */
#include "model/DateClock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm {
namespace {

TEST(DateClock, ParseDate) {
    struct Case {
        const char* text;
        std::optional<CalendarDate> date;
    };
    // Text is split at each minus, so a minus is never a sign. Exactly three integers must remain:
    // a year of at least 1, a month from 1 to 12 and a day from 1 to 31.
    const Case cases[] = {
        {"2024-06-21", CalendarDate{2024, 6, 21}},
        {"2024-6-1", CalendarDate{2024, 6, 1}},
        {"2024--06-21", CalendarDate{2024, 6, 21}}, // the empty piece is dropped
        {"-2024-06-21-", CalendarDate{2024, 6, 21}},
        {"+2024-06-21", CalendarDate{2024, 6, 21}},
        {"2024-x-06-21", CalendarDate{2024, 6, 21}}, // a piece that is not an integer is skipped
        {"2024-02-31", CalendarDate{2024, 2, 31}},   // not checked against the month's length
        {"1-1-1", CalendarDate{1, 1, 1}},
        {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},
        {"2024-01-00", std::nullopt},
        {"2024-01-32", std::nullopt},
        {"0-01-01", std::nullopt},
        {"2024-06", std::nullopt},
        {"2024-06-21-5", std::nullopt},
        {"", std::nullopt},
        {"2024/06/21", std::nullopt},
        {"99999999999-01-01", std::nullopt}, // beyond the year's integer type
    };
    for (const auto& c : cases) EXPECT_EQ(DateClock::parseDate(c.text), c.date) << c.text;
}

TEST(DateClock, ParseClock) {
    struct Case {
        const char* text;
        std::optional<double> minutes;
    };
    // Two or three numbers are needed, giving hours * 60 + minutes + seconds / 60, so 7:30:30 is
    // 420 + 30 + 0.5 = 450.5. Hours and minutes are range-checked, but seconds need only be
    // finite: 90 adds 1.5 minutes and -30 takes off half a minute.
    const Case cases[] = {
        {"07:30", 450.0},           {"7:30", 450.0},
        {"7:30:30", 450.5},         {"0:0", 0.0},
        {"23:59", 1439.0},          {"12::30", 750.0},
        {"6.5:0", 390.0},           {"7:30:90", 451.5},
        {"7:30:-30", 449.5},        {"24:00", std::nullopt},
        {"12:60", std::nullopt},    {"12", std::nullopt},
        {"-1:00", std::nullopt},    {"1:2:3:4", std::nullopt},
        {"nan:00", std::nullopt},   {"7:30:inf", std::nullopt},
        {"7:30:nan", std::nullopt}, {"", std::nullopt},
    };
    // Exact comparison works since these results are whole or half minutes, which a double holds
    // exactly.
    for (const auto& c : cases) EXPECT_EQ(DateClock::parseClock(c.text), c.minutes) << c.text;
}

TEST(DateClock, ClockString) {
    struct Case {
        double minutes;
        const char* text;
    };
    // Minutes are rounded first, halves away from zero, and wrapped into a day afterwards. 1439.6
    // becomes 1440 and then 00:00; in the other order it would print 24:00. -0.5 becomes -1 and
    // wraps to 23:59.
    const Case cases[] = {
        {450.4, "07:30"}, {450.5, "07:31"}, {1439.6, "00:00"}, {1500, "01:00"},   {-30, "23:30"},
        {-0.4, "00:00"},  {-0.5, "23:59"},  {0, "00:00"},      {1439.4, "23:59"}, {-1440 * 3 - 1, "23:59"},
        {1e18, "10:40"},  {1e300, "00:00"}, // finite but far beyond a day: still one day's clock
    };
    for (const auto& c : cases) EXPECT_EQ(DateClock::clockString(c.minutes), c.text) << c.minutes;
    EXPECT_EQ(DateClock::clockString(std::numeric_limits<double>::infinity()), "--:--");
    EXPECT_EQ(DateClock::clockString(std::nan("")), "--:--");
}

TEST(DateClock, SecondsSinceEpochFollowTheProlepticGregorianCalendar) {
    EXPECT_EQ(DateClock::secondsSinceEpoch({1970, 1, 1}), 0.0);
    // 30 years of 365 days plus 7 leap days make 10957 days, times 86400.
    EXPECT_EQ(DateClock::secondsSinceEpoch({2000, 1, 1}), 946684800.0);
    EXPECT_EQ(DateClock::secondsSinceEpoch({2024, 6, 21}), 1718928000.0);
    EXPECT_EQ(DateClock::secondsSinceEpoch({1969, 12, 31}), -86400.0);
    EXPECT_EQ(DateClock::secondsSinceEpoch({1600, 3, 1}), -11670912000.0);
    // A day past the end of its month counts on into the next month.
    EXPECT_EQ(DateClock::secondsSinceEpoch({2024, 2, 31}), DateClock::secondsSinceEpoch({2024, 3, 2}));
    EXPECT_EQ(DateClock::secondsSinceEpoch({2023, 2, 29}), DateClock::secondsSinceEpoch({2023, 3, 1}));
    // 2024 is a leap year, so the 29th is a real day, exactly one before 1 March.
    EXPECT_EQ(DateClock::secondsSinceEpoch({2024, 2, 29}),
              *DateClock::secondsSinceEpoch({2024, 3, 1}) - 86400);
    // 2100 is divisible by 100 but not by 400, so it has no 29 February.
    EXPECT_EQ(DateClock::secondsSinceEpoch({2100, 2, 29}), DateClock::secondsSinceEpoch({2100, 3, 1}));
    EXPECT_EQ(DateClock::secondsSinceEpoch({2024, 12, 32}), DateClock::secondsSinceEpoch({2025, 1, 1}));
    // Months outside the year carry into the neighbouring years.
    EXPECT_EQ(DateClock::secondsSinceEpoch({2024, 13, 1}), DateClock::secondsSinceEpoch({2025, 1, 1}));
    EXPECT_EQ(DateClock::secondsSinceEpoch({2024, 0, 1}), DateClock::secondsSinceEpoch({2023, 12, 1}));
    EXPECT_EQ(DateClock::secondsSinceEpoch({2024, -11, 1}), DateClock::secondsSinceEpoch({2023, 1, 1}));
    // Month carry has to round down: -12 is 13 months before January 2024, which is two years back
    // and then month 12. Division that truncates towards zero would go back only one year.
    EXPECT_EQ(DateClock::secondsSinceEpoch({2024, -12, 1}), DateClock::secondsSinceEpoch({2022, 12, 1}));
    // Years too far out give no value rather than a wrapped count.
    EXPECT_EQ(DateClock::secondsSinceEpoch({std::numeric_limits<int>::max(), 12, 31}), std::nullopt);
    EXPECT_EQ(DateClock::secondsSinceEpoch({std::numeric_limits<int>::min(), 1, 1}), std::nullopt);
    // The year itself is ordinary here, but the month carries it about 179 million years on, so
    // the limit must hold after the carry.
    EXPECT_EQ(DateClock::secondsSinceEpoch({1, std::numeric_limits<int>::max(), 1}), std::nullopt);
    // The largest day count is no trouble: it is carried in 64-bit arithmetic.
    EXPECT_EQ(DateClock::secondsSinceEpoch({1970, 1, std::numeric_limits<int>::max()}),
              (std::numeric_limits<int>::max() - 1.0) * 86400.0);
}

} // namespace
} // namespace qm
