/*
 * Computes the sun's position and the day's sunrise, noon and sunset from a site, a date and a
 * clock time. Clock time first becomes a Julian day, from which the declination and equation of
 * time follow; these feed both the position and the event times. Because the two terms drift
 * during the day, event times are found by repeating the calculation at the last estimate.
 */
#include "model/SolarPosition.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qm::SolarPosition {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;
// cos(90.833 degrees): the sun's centre 0.833 degrees below the horizon (refraction and the disc's radius).
constexpr double kCosSunriseZenith = -0.014538080502496963;

double sinDeg(double d) {
    return std::sin(d * kDegToRad);
}
double cosDeg(double d) {
    return std::cos(d * kDegToRad);
}
double tanDeg(double d) {
    return std::tan(d * kDegToRad);
}

// std::fmod keeps the sign of its first argument, so the period is added and the remainder taken
// again: -30 with period 360 gives 330. The result lies in [0, period).
double wrap(double value, double period) {
    return std::fmod(std::fmod(value, period) + period, period);
}

// Sunrise (sign -1) or sunset (sign +1), refined twice from a first guess.
std::optional<double> horizonCrossing(const CalendarDate& date, const SiteLocation& site, double start,
                                      double sign) {
    const double offset = 60.0 * site.utcOffsetHours;
    // Mean solar noon in UTC minutes: the earth turns one degree in 4 minutes. At 150 degrees east
    // this is 120, and an offset of 600 minutes brings it back to 720, noon on the local clock.
    const double base = 720.0 - 4.0 * site.longitude;
    double t = start;
    for (int pass = 0; pass < 2; ++pass) {
        const Terms s = terms(julianDay(date, t, site));
        const double cosH = kCosSunriseZenith / (cosDeg(site.latitude) * cosDeg(s.decl)) -
                            tanDeg(site.latitude) * tanDeg(s.decl);
        // Beyond 1 in size the sun does not cross the horizon that day: latitude 80 with
        // declination 23 gives about -2.5, midnight sun. The negated test also catches NaN before
        // std::acos.
        if (!(std::fabs(cosH) <= 1.0)) return std::nullopt;
        t = offset + base - s.eqTime + sign * 4.0 * std::acos(cosH) * kRadToDeg;
    }
    return t;
}

} // namespace

// Moves the local clock back to UTC, adds the date's seconds and counts days from 2440587.5, the
// Julian day of the Unix epoch. A date without a seconds value is taken as the epoch's own day.
double julianDay(const CalendarDate& date, double minutes, const SiteLocation& site) {
    const double s0 = DateClock::secondsSinceEpoch(date).value_or(0.0);
    return ((minutes - 60.0 * site.utcOffsetHours) * 60.0 + s0) / 86400.0 + 2440587.5;
}

// T is in Julian centuries from the J2000 epoch. Mean longitude and anomaly give the apparent
// longitude, which the obliquity turns into declination; the equation of time comes out in
// radians, and 4 minutes per degree converts it.
Terms terms(double jd) {
    const double T = (jd - 2451545.0) / 36525.0;
    const double L0 = wrap(280.46646 + T * (36000.76983 + 0.0003032 * T), 360.0);
    const double M = 357.52911 + T * (35999.05029 - 0.0001537 * T);
    const double e = 0.016708634 - T * (0.000042037 + 0.0000001267 * T);
    const double C = sinDeg(M) * (1.914602 - T * (0.004817 + 0.000014 * T)) +
                     sinDeg(2 * M) * (0.019993 - 0.000101 * T) + 0.000289 * sinDeg(3 * M);
    const double omega = 125.04 - 1934.136 * T;
    const double lambda = L0 + C - 0.00569 - 0.00478 * sinDeg(omega);
    const double eps0 = 23.0 + (26.0 + (21.448 - T * (46.815 + T * (0.00059 - 0.001813 * T))) / 60.0) / 60.0;
    const double eps = eps0 + 0.00256 * cosDeg(omega);
    const double decl = std::asin(sinDeg(eps) * sinDeg(lambda)) * kRadToDeg;
    const double y = tanDeg(eps / 2) * tanDeg(eps / 2);
    const double eq = y * sinDeg(2 * L0) - 2 * e * sinDeg(M) + 4 * e * y * sinDeg(M) * cosDeg(2 * L0) -
                      0.5 * y * y * sinDeg(4 * L0) - 1.25 * e * e * sinDeg(2 * M);
    return {decl, 4.0 * eq * kRadToDeg};
}

// Each range of elevation has its own fit in arcseconds, hence the 3600. At 45 degrees the result
// is about 0.016 degrees, at 0 about 0.48. Near the zenith it is simply zero.
double refraction(double e) {
    if (e > 85.0) return 0.0;
    const double t = tanDeg(e);
    if (e > 5.0) return (58.1 / t - 0.07 / (t * t * t) + 0.000086 / (t * t * t * t * t)) / 3600.0;
    if (e > -0.575) return (1735.0 + e * (-518.2 + e * (103.4 + e * (-12.79 + 0.711 * e)))) / 3600.0;
    return (-20.772 / t) / 3600.0;
}

Times times(int year, int month, int day, const SiteLocation& site) {
    const CalendarDate date{year, month, day};
    Times result;
    result.sunrise = horizonCrossing(date, site, 360.0, -1.0);
    const double offset = 60.0 * site.utcOffsetHours;
    const double base = 720.0 - 4.0 * site.longitude;
    double t = 720.0;
    // Noon needs no hour angle, so it exists even when sunrise and sunset do not. None of the
    // three times is wrapped into 0 to 1440.
    for (int pass = 0; pass < 2; ++pass) t = offset + base - terms(julianDay(date, t, site)).eqTime;
    result.noon = t;
    result.sunset = horizonCrossing(date, site, 1080.0, 1.0);
    return result;
}

std::string_view compassPoint(double azimuth) {
    static constexpr std::array<std::string_view, 16> names = {
        "N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE", "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};
    if (!std::isfinite(azimuth)) return "?";
    const double index = std::round(wrap(azimuth, 360.0) / 22.5); // 0 to 16, half away from zero
    // An azimuth of 350 rounds to index 16, which the remainder folds back to "N".
    return names[static_cast<int>(index) % 16];
}

Position sunPosition(int year, int month, int day, double minutes, const SiteLocation& site) {
    const Terms s = terms(julianDay(CalendarDate{year, month, day}, minutes, site));
    const double trueSolarTime =
        wrap(minutes + s.eqTime + 4.0 * site.longitude - 60.0 * site.utcOffsetHours, 1440.0);
    // Zero at solar noon, negative before it and positive after, at 15 degrees an hour.
    const double hourAngle = trueSolarTime / 4.0 - 180.0;

    // Rounding can push the cosine just past 1, where std::acos would give NaN.
    const double cosZenith = std::clamp(sinDeg(site.latitude) * sinDeg(s.decl) +
                                            cosDeg(site.latitude) * cosDeg(s.decl) * cosDeg(hourAngle),
                                        -1.0, 1.0);
    const double zenith = std::acos(cosZenith) * kRadToDeg;
    const double geometric = 90.0 - zenith;

    double azimuth;
    const double denominator = cosDeg(site.latitude) * sinDeg(zenith);
    // At a pole, or with the sun straight overhead or underfoot, the azimuth is undefined and the
    // division below would blow up, so a fixed direction stands in.
    if (std::fabs(denominator) < 1e-9) {
        azimuth = site.latitude > 0 ? 180.0 : 0.0;
    } else {
        const double a =
            std::clamp((sinDeg(site.latitude) * cosDeg(zenith) - sinDeg(s.decl)) / denominator, -1.0, 1.0);
        // std::acos cannot tell morning from afternoon; the hour angle's sign does. On the equator
        // at equinox both give 90 degrees, which becomes 90 (east) in the morning and 270 (west)
        // in the afternoon.
        const double acosDeg = std::acos(a) * kRadToDeg;
        azimuth = wrap(hourAngle > 0 ? acosDeg + 180.0 : 540.0 - acosDeg, 360.0);
    }
    return {azimuth, geometric + refraction(geometric)};
}

// NaN fails both comparisons and so counts as night.
TimeOfDay timeOfDay(double elevation) {
    if (elevation >= 3.0) return TimeOfDay::day;
    if (elevation >= -7.0) return TimeOfDay::dusk;
    return TimeOfDay::night;
}

} // namespace qm::SolarPosition
