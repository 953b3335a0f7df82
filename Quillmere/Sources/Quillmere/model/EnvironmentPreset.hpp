#pragma once
#include "gpu/VectorTypes.hpp"
#include "model/TimeOfDay.hpp"
#include "model/WhiteBalance.hpp"

namespace qm {

// The lighting of a render at one time of day: sun (at night the moon), sky, aerosols, default exposure and
// default white balance. The faces may replace the sun's angles before handing it to the path tracer.
struct EnvironmentPreset {
    TimeOfDay time = TimeOfDay::day;
    float sunElevationDeg = 0; // above the horizon, degrees
    float sunAzimuthDeg = 0;   // clockwise from the scene's north, degrees
    float sunScale = 1;        // factor on the sun's top-of-atmosphere illuminance
    float sunTOAKelvin = 5900; // colour temperature above the atmosphere
    float3 skyTint{1, 1, 1};   // per-channel factor on the scattered sky radiance
    float3 skyFloor{0, 0, 0};  // radiance added to every sky direction, cd/m² per channel
    float mieScale = 1;        // aerosol density factor (turbidity)
    float mieG = 0.8f;         // aerosol phase anisotropy
    float sunAngularRadiusDeg = 0.27f;
    float ev100 = 0; // default exposure
    WhiteBalance whiteBalance = WhiteBalance::scene();

    // The fixed preset of a time of day.
    static EnvironmentPreset preset(TimeOfDay time);

    friend bool operator==(const EnvironmentPreset&, const EnvironmentPreset&) = default;
};

} // namespace qm
