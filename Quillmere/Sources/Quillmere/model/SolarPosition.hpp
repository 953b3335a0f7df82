#pragma once
#include <optional>
#include <string_view>

#include "model/DateClock.hpp"
#include "model/SiteLocation.hpp"
#include "model/TimeOfDay.hpp"

namespace qm {

// Where the sun stands at a site on a date and clock time, after the NOAA solar calculator. All arithmetic
// in double precision; angles in degrees; clock times in minutes after the site's midnight (its fixed UTC
// offset). Pure functions, callable from any thread.
namespace SolarPosition {

struct Terms {
    double decl = 0;   // solar declination, degrees
    double eqTime = 0; // equation of time, minutes
};

struct Times {
    std::optional<double> sunrise; // none on a day of polar night or midnight sun
    double noon = 0;
    std::optional<double> sunset;
};

struct Position {
    double azimuth = 0;   // clockwise from true north, [0, 360)
    double elevation = 0; // above the horizon, refraction included
};

// Julian day of a clock time on a date at a site.
double julianDay(const CalendarDate& date, double minutes, const SiteLocation& site);

Terms terms(double julianDay);

// Refraction correction in degrees for a geometric elevation in degrees.
double refraction(double elevation);

// Sunrise, solar noon and sunset of the sun's centre 0.833 degrees below the horizon.
Times times(int year, int month, int day, const SiteLocation& site);

// One of the sixteen compass points ("N", "NNE", ..., "NNW"); "?" for an azimuth that is not finite.
std::string_view compassPoint(double azimuth);

Position sunPosition(int year, int month, int day, double minutes, const SiteLocation& site);

// The time of day that follows the sun: day from 3 degrees of elevation up, dusk down to -7, night below.
TimeOfDay timeOfDay(double elevation);

} // namespace SolarPosition
} // namespace qm
