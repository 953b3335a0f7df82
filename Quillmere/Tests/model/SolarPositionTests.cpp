/*
 * Checks the sun's position, its daily times and the labels derived from them, mainly against a
 * second calculation written out here. A local date and clock time pass through julian to a Julian
 * day, which reference turns into declination, equation of time, azimuth and an elevation without
 * refraction. The elevation from sunPosition includes refraction, so the tests add bennett or
 * SolarPosition::refraction to the reference before comparing. Angles are in degrees and times in
 * minutes after local midnight.
 */
#include "model/SolarPosition.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qm {
namespace {

constexpr double kPi = 3.14159265358979323846;
double rad(double d) {
    return d * kPi / 180.0;
}
double deg(double r) {
    return r * 180.0 / kPi;
}
// fmod keeps the sign of its argument, so the inner call can return a negative angle: -90 becomes
// 270 after adding 360. The outer call takes the extra turn off again where the angle was already
// positive, as in 10, 370, 10.
double wrap360(double a) {
    return std::fmod(std::fmod(a, 360.0) + 360.0, 360.0);
}
// Gives the signed difference between two directions in [-180, 180), so 350 becomes -10. Without
// it, azimuths of 359.95 and 0.05 would look almost a full turn apart.
double wrap180(double a) {
    return wrap360(a + 180.0) - 180.0;
}

// An independent reference: the U.S. Naval Observatory's approximate solar coordinates (good to about one
// arcminute for two centuries around 2000) and Greenwich mean sidereal time, turned into a horizontal
// position.
struct Reference {
    // Degrees, except for the equation of time. The elevation is that of the sun's centre without
    // refraction, so it can't be compared directly with the result of sunPosition.
    double decl, eqTimeMinutes, azimuth, geometricElevation;
};

Reference reference(double jd, double latitude, double longitude) {
    // Days since noon UTC on 1 January 2000, negative for earlier dates.
    const double D = jd - 2451545.0;
    const double g = 357.529 + 0.98560028 * D;
    const double q = 280.459 + 0.98564736 * D;
    const double L = q + 1.915 * std::sin(rad(g)) + 0.020 * std::sin(rad(2 * g));
    const double e = 23.439 - 0.00000036 * D;
    const double ra = deg(std::atan2(std::cos(rad(e)) * std::sin(rad(L)), std::cos(rad(L))));
    const double decl = deg(std::asin(std::sin(rad(e)) * std::sin(rad(L))));
    // The earth turns one degree in four minutes. q grows without limit while atan2 keeps ra
    // within half a turn, so the difference must be wrapped before it is scaled.
    const double eqTime = 4.0 * wrap180(q - ra);
    const double gmstHours = 18.697374558 + 24.06570982441908 * D;
    // Sidereal hours become degrees at 15 per hour. East longitude is added, so the hour angle is
    // zero when the sun crosses the site's meridian and grows as it moves west.
    const double lha = rad(wrap360(gmstHours * 15.0 + longitude - ra));
    const double lat = rad(latitude), dec = rad(decl);
    const double sinH = std::sin(lat) * std::sin(dec) + std::cos(lat) * std::cos(dec) * std::cos(lha);
    // The arguments are the sun's east and north components, which gives an azimuth clockwise from
    // north. At hour angle 0 with the sun south of the zenith, east is 0 and north is negative,
    // hence 180.
    const double azimuth = wrap360(
        deg(std::atan2(-std::sin(lha) * std::cos(dec),
                       std::sin(dec) * std::cos(lat) - std::cos(dec) * std::sin(lat) * std::cos(lha))));
    return {decl, eqTime, azimuth, deg(std::asin(sinH))};
}

// Bennett's refraction formula, in degrees, for an apparent elevation well above the horizon.
double bennett(double h) {
    // The cotangent gives arcminutes, and the division by 60 turns them into degrees: about 0.09
    // at an elevation of 10.
    return 1.0 / std::tan(rad(h + 7.31 / (h + 4.4))) / 60.0;
}

double julian(int y, int m, int d, double minutes, const SiteLocation& site) {
    return SolarPosition::julianDay(CalendarDate{y, m, d}, minutes, site);
}

TEST(SolarPosition, JulianDayOfKnownInstants) {
    // The fields are latitude, longitude east, hours ahead of UTC and fromScene. With an offset of
    // zero the clock minutes are UTC minutes.
    const SiteLocation utc{0, 0, 0, false};
    EXPECT_DOUBLE_EQ(julian(2000, 1, 1, 720, utc), 2451545.0);
    // Julian days begin at noon, so a midnight ends in .5.
    EXPECT_DOUBLE_EQ(julian(1970, 1, 1, 0, utc), 2440587.5);
    // The site's clock runs ahead of UTC by its offset.
    const SiteLocation brisbane{-27.47, 153.03, 10, true};
    // 720 + 600 minutes is 22:00 on the site's clock, which ten hours ahead of UTC is noon UTC.
    EXPECT_DOUBLE_EQ(julian(2000, 1, 1, 720 + 600, brisbane), 2451545.0);
    // A day past the end of its month counts on.
    EXPECT_DOUBLE_EQ(julian(2024, 2, 31, 0, utc), julian(2024, 3, 2, 0, utc));
}

TEST(SolarPosition, TermsAgreeWithAlmanacValues) {
    const SiteLocation utc{0, 0, 0, false};
    // June solstice 2024-06-20 20:51 UTC and March equinox 2024-03-20 03:06 UTC.
    EXPECT_NEAR(SolarPosition::terms(julian(2024, 6, 20, 20 * 60 + 51, utc)).decl, 23.44, 0.01);
    // Near an equinox the declination moves about 0.4 degrees a day, so 0.01 degrees amounts to
    // roughly half an hour. At the solstices it hardly moves, and those checks test the extreme
    // value instead of the timing.
    EXPECT_NEAR(SolarPosition::terms(julian(2024, 3, 20, 3 * 60 + 6, utc)).decl, 0.0, 0.01);
    EXPECT_NEAR(SolarPosition::terms(julian(2024, 12, 21, 9 * 60 + 21, utc)).decl, -23.44, 0.01);
    // The equation of time at its extremes: about +16.4 min in early November, -14.2 min in mid February.
    EXPECT_NEAR(SolarPosition::terms(julian(2024, 11, 3, 720, utc)).eqTime, 16.4, 0.15);
    EXPECT_NEAR(SolarPosition::terms(julian(2024, 2, 11, 720, utc)).eqTime, -14.2, 0.15);
}

TEST(SolarPosition, TermsAgreeWithAnIndependentEphemerisOverCenturies) {
    const SiteLocation utc{0, 0, 0, false};
    for (int year : {1900, 1950, 2000, 2026, 2080}) {
        for (int month = 1; month <= 12; ++month) {
            const double jd = julian(year, month, 15, 600, utc);
            const auto t = SolarPosition::terms(jd);
            // Declination and equation of time don't depend on the observer, so any site would do
            // here.
            const auto r = reference(jd, 0, 0);
            EXPECT_NEAR(t.decl, r.decl, 0.02) << year << "-" << month;
            EXPECT_NEAR(t.eqTime, r.eqTimeMinutes, 0.15) << year << "-" << month;
        }
    }
}

TEST(SolarPosition, SunPositionAgreesWithAnIndependentEphemeris) {
    struct Case {
        SiteLocation site;
        int y, m, d;
        double minutes;
    };
    const Case cases[] = {
        {{51.4769, -0.0005, 0, true}, 2024, 3, 20, 12 * 60},          // Greenwich, equinox noon
        {{51.4769, -0.0005, 0, true}, 2024, 12, 21, 9 * 60 + 30},     // Greenwich, winter morning
        {{40.7128, -74.006, -5, true}, 2024, 6, 21, 15 * 60},         // New York, summer afternoon
        {{40.7128, -74.006, -5, true}, 1985, 10, 2, 8 * 60 + 10},     // New York, autumn morning
        {{-33.8688, 151.2093, 10, true}, 2024, 12, 21, 9 * 60},       // Sydney, summer morning
        {{-33.8688, 151.2093, 10, true}, 2050, 7, 4, 16 * 60},        // Sydney, winter afternoon
        {{69.6492, 18.9553, 1, true}, 2024, 6, 21, 23 * 60 + 30},     // Tromsø, midnight sun
        {{-0.1807, -78.4678, -5, true}, 2024, 9, 1, 7 * 60 + 45},     // Quito, early morning
        {{35.6762, 139.6503, 9, true}, 2024, 2, 29, 13 * 60 + 20},    // Tokyo, leap day
        {{64.1466, -21.9426, 0, true}, 2024, 1, 15, 14 * 60},         // Reykjavik, low winter sun
        {{-27.72, 150.0, 10, false}, 2026, 6, 21, 12 * 60},           // the fallback site at noon
        {{34.0522, -118.2437, -8, true}, 2024, 12, 31, 16 * 60 + 10}, // the date rolls over in UTC
    };
    for (const auto& c : cases) {
        const auto p = SolarPosition::sunPosition(c.y, c.m, c.d, c.minutes, c.site);
        const auto r = reference(julian(c.y, c.m, c.d, c.minutes, c.site), c.site.latitude, c.site.longitude);
        // Bennett's formula is used only with the sun well up, where refraction is small and
        // smooth. A new case with a lower sun stops the test here instead of failing on the
        // formula's own error.
        ASSERT_GT(r.geometricElevation, 3.0) << "reference case must have the sun well up";
        EXPECT_NEAR(p.elevation, r.geometricElevation + bennett(r.geometricElevation), 0.1)
            << c.site.latitude << " " << c.y << "-" << c.m << "-" << c.d << " " << c.minutes;
        EXPECT_NEAR(wrap180(p.azimuth - r.azimuth), 0.0, 0.1)
            << c.site.latitude << " " << c.y << "-" << c.m << "-" << c.d << " " << c.minutes;
        // The wrapped comparison above would accept -1 for 359, so the range [0, 360) needs its
        // own check.
        EXPECT_GE(p.azimuth, 0.0);
        EXPECT_LT(p.azimuth, 360.0);
    }
}

TEST(SolarPosition, SunIsBelowTheHorizonAtNightWithTheSameGeometry) {
    const SiteLocation london{51.5, -0.12, 0, true};
    const auto p = SolarPosition::sunPosition(2024, 12, 21, 0, london);
    const auto r = reference(julian(2024, 12, 21, 0, london), london.latitude, london.longitude);
    // Refraction is a function of the geometric elevation and is added to it, below the horizon
    // too. Taking it off the apparent value must therefore give the geometric one back.
    EXPECT_NEAR(p.elevation - SolarPosition::refraction(r.geometricElevation), r.geometricElevation, 0.1);
    EXPECT_NEAR(p.elevation, -61.5, 0.5); // about 90 - 51.5 - 23.4 below the horizon at midnight
    // Far from the horizon, a small error on the sky becomes a larger one in azimuth, by 1/cos of
    // the elevation: about 2.1 at 62 degrees down.
    EXPECT_NEAR(wrap180(p.azimuth - r.azimuth), 0.0, 0.5);
}

TEST(SolarPosition, Refraction) {
    EXPECT_EQ(SolarPosition::refraction(90), 0.0);
    EXPECT_EQ(SolarPosition::refraction(85.5), 0.0);
    // The formula works in arcseconds, so at the horizon it gives 1735/3600, about 0.48 degrees.
    EXPECT_DOUBLE_EQ(SolarPosition::refraction(0), 1735.0 / 3600.0);
    // Close to Bennett's formula above a few degrees.
    for (double h : {6.0, 10.0, 20.0, 45.0, 80.0})
        EXPECT_NEAR(SolarPosition::refraction(h), bennett(h), 0.01) << h;
    // The pieces join without a step.
    EXPECT_NEAR(SolarPosition::refraction(5.0), SolarPosition::refraction(5.000001), 0.002);
    EXPECT_NEAR(SolarPosition::refraction(-0.575), SolarPosition::refraction(-0.575001), 0.002);
    // Below the horizon the correction shrinks towards zero.
    EXPECT_GT(SolarPosition::refraction(-0.833), SolarPosition::refraction(-5.0));
    EXPECT_GT(SolarPosition::refraction(-5.0), 0.0);
}

TEST(SolarPosition, SunriseAndSunsetPutTheSunsCentre0833DegreesDown) {
    // These latitudes stay clear of the polar circles, so both events exist in each month tested,
    // and of the tropics, so the noon sun keeps to one side of the zenith.
    const SiteLocation sites[] = {{51.4769, -0.0005, 0, true},
                                  {40.7128, -74.006, -5, true},
                                  {-33.8688, 151.2093, 10, true},
                                  {SiteLocation::fallback},
                                  {60.17, 24.94, 2, true}};
    for (const auto& site : sites) {
        for (int month : {1, 3, 6, 9, 12}) {
            const auto t = SolarPosition::times(2024, month, 10, site);
            ASSERT_TRUE(t.sunrise && t.sunset) << site.latitude << " " << month;
            for (double when : {*t.sunrise, *t.sunset}) {
                const auto r = reference(julian(2024, month, 10, when, site), site.latitude, site.longitude);
                // The centre is 0.833 degrees down when the upper edge appears: about 16
                // arcminutes of radius plus 34 of refraction. The sun's height changes by at most
                // 0.25 degrees a minute, so 0.06 degrees is a quarter of a minute at its fastest.
                EXPECT_NEAR(r.geometricElevation, -0.833, 0.06)
                    << site.latitude << " " << month << " " << when;
                const auto p = SolarPosition::sunPosition(2024, month, 10, when, site);
                EXPECT_NEAR(p.elevation, -0.833 + SolarPosition::refraction(-0.833), 0.06);
            }
            // Solar noon is the sun's highest point, due south of a northern site and due north of a
            // southern.
            const auto noon = SolarPosition::sunPosition(2024, month, 10, t.noon, site);
            // The curve is nearly symmetrical about its peak, so a noon wrong by more than about
            // 2.5 minutes would be lower than one of these two neighbours.
            for (double dt : {-5.0, 5.0}) {
                EXPECT_GT(noon.elevation,
                          SolarPosition::sunPosition(2024, month, 10, t.noon + dt, site).elevation);
            }
            EXPECT_NEAR(wrap180(noon.azimuth - (site.latitude > 0 ? 180.0 : 0.0)), 0.0, 0.5);
            EXPECT_LT(*t.sunrise, t.noon);
            EXPECT_LT(t.noon, *t.sunset);
        }
    }
}

TEST(SolarPosition, PolarDayAndPolarNight) {
    const SiteLocation north{80, 15, 1, true}, south{-80, 15, 1, true};
    for (const auto& [site, month] : {std::pair{north, 6}, std::pair{north, 12}, std::pair{south, 6}}) {
        const auto t = SolarPosition::times(2024, month, 21, site);
        // Polar day and polar night both leave the two optionals empty, so a caller has to look at
        // the elevation to tell them apart.
        EXPECT_FALSE(t.sunrise.has_value());
        EXPECT_FALSE(t.sunset.has_value());
        // Clock noon is 720 plus 60 minutes per hour of offset minus 4 per degree of longitude.
        // The equation of time, about two minutes on these dates, is covered by the tolerance.
        EXPECT_NEAR(t.noon, 720 + 60 - 4 * 15, 3.0); // the noon is still there, near 12:00 mean solar time
    }
    EXPECT_GT(SolarPosition::sunPosition(2024, 6, 21, 0, north).elevation, 0.0);    // midnight sun
    EXPECT_LT(SolarPosition::sunPosition(2024, 12, 21, 720, north).elevation, 0.0); // polar night
    // At the poles the azimuth is undefined; the rule fixes it.
    EXPECT_EQ(SolarPosition::sunPosition(2024, 6, 21, 600, SiteLocation{90, 0, 0, true}).azimuth, 180.0);
    EXPECT_EQ(SolarPosition::sunPosition(2024, 6, 21, 600, SiteLocation{-90, 0, 0, true}).azimuth, 0.0);
    const auto times = SolarPosition::times(2024, 6, 21, SiteLocation{90, 0, 0, true});
    EXPECT_FALSE(times.sunrise || times.sunset);
}

TEST(SolarPosition, CompassPoints) {
    struct Case {
        double azimuth;
        const char* name;
    };
    // Sixteen sectors of 22.5 degrees are centred on their names, and each boundary tested belongs
    // to the next sector clockwise: 11.25 is NNE and 348.75 is N. Other angles wrap first, so -1e9
    // leaves 80 and reads E.
    const Case cases[] = {{0, "N"},      {350, "N"},     {360, "N"},       {11.25, "NNE"}, {11.2, "N"},
                          {33.75, "NE"}, {90, "E"},      {180, "S"},       {202.5, "SSW"}, {-90, "W"},
                          {348.75, "N"}, {348.7, "NNW"}, {720 + 45, "NE"}, {-1e9, "E"}};
    for (const auto& c : cases) EXPECT_EQ(SolarPosition::compassPoint(c.azimuth), c.name) << c.azimuth;
    EXPECT_EQ(SolarPosition::compassPoint(std::nan("")), "?");
    EXPECT_EQ(SolarPosition::compassPoint(HUGE_VAL), "?");
}

TEST(SolarPosition, TimeOfDayFollowsTheSunsElevation) {
    // Day starts at 3 degrees and dusk at -7, both bounds inclusive. NaN must come out as night.
    EXPECT_EQ(SolarPosition::timeOfDay(45), TimeOfDay::day);
    EXPECT_EQ(SolarPosition::timeOfDay(3), TimeOfDay::day);
    EXPECT_EQ(SolarPosition::timeOfDay(2.99), TimeOfDay::dusk);
    EXPECT_EQ(SolarPosition::timeOfDay(-7), TimeOfDay::dusk);
    EXPECT_EQ(SolarPosition::timeOfDay(-7.01), TimeOfDay::night);
    EXPECT_EQ(SolarPosition::timeOfDay(std::nan("")), TimeOfDay::night);
}

TEST(SolarPosition, FallbackSiteGivesTheExpectedJuneSolsticeDay) {
    const auto& site = SiteLocation::fallback;
    EXPECT_FALSE(site.fromScene);
    const auto noon = SolarPosition::sunPosition(2026, 6, 21, 720, site);
    // 90 - 27.72 - 23.44 is 38.84, and refraction adds about 0.02. The noon sun stands in the
    // north, so its azimuth may fall on either side of 0 and the next check accepts both ends of
    // the range.
    EXPECT_NEAR(noon.elevation, 38.85, 0.2);
    EXPECT_TRUE(noon.azimuth > 350 || noon.azimuth < 10) << noon.azimuth;
    EXPECT_EQ(SolarPosition::timeOfDay(noon.elevation), TimeOfDay::day);

    const auto evening = SolarPosition::sunPosition(2026, 6, 21, 1030, site);
    EXPECT_LT(evening.elevation, 3.0);
    EXPECT_EQ(SolarPosition::timeOfDay(evening.elevation), TimeOfDay::dusk);
    EXPECT_EQ(SolarPosition::timeOfDay(SolarPosition::sunPosition(2026, 6, 21, 1110, site).elevation),
              TimeOfDay::night);

    const auto t = SolarPosition::times(2026, 6, 21, site);
    // The offset of 10 hours matches the longitude of 150 degrees exactly, so solar noon differs
    // from 12:00 only by the equation of time.
    EXPECT_NEAR(t.noon, 720, 20);
}

} // namespace
} // namespace qm
