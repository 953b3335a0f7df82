#pragma once

namespace qm {

// Where the house stands, for the sun by date: latitude (degrees, north positive), longitude (degrees, east
// positive) and the fixed offset of the site's clock from UTC in hours (no daylight saving). `fromScene`
// tells a site given by the scene file from the built-in fallback.
struct SiteLocation {
    double latitude = 0;
    double longitude = 0;
    double utcOffsetHours = 0;
    bool fromScene = false;

    // The site used when the scene gives none: inland south-east Queensland (27.72 S, 150.0 E, UTC+10),
    // where the June-solstice sun stands about 38.9 degrees high in the north at 12:00 local time.
    static const SiteLocation fallback;

    friend bool operator==(const SiteLocation&, const SiteLocation&) = default;
};

inline constexpr SiteLocation SiteLocation::fallback{-27.72, 150.0, 10.0, false};

} // namespace qm
