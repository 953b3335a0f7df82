/*
 * Builds the fixed lighting values for day, dusk and night. Values common to the three are set
 * first, then the switch fills in the rest.
 */
#include "model/EnvironmentPreset.hpp"

namespace qm {

EnvironmentPreset EnvironmentPreset::preset(TimeOfDay time) {
    EnvironmentPreset p;
    p.time = time;
    p.mieG = 0.8f;
    p.sunAngularRadiusDeg = 0.27f;
    // There is no default branch: a value outside the three cases would keep the struct's own
    // defaults for the remaining fields.
    switch (time) {
    case TimeOfDay::day:
        p.sunElevationDeg = 45;
        p.sunAzimuthDeg = 35;
        p.sunScale = 1;
        p.sunTOAKelvin = 5900;
        p.skyTint = float3(2.3f, 2.3f, 2.3f);
        p.skyFloor = float3(0, 0, 0);
        p.mieScale = 1.6f;
        p.ev100 = 11.4f;
        p.whiteBalance = WhiteBalance::scene();
        break;
    case TimeOfDay::dusk:
        p.sunElevationDeg = 2;
        p.sunAzimuthDeg = 290;
        p.sunScale = 0.12f;
        p.sunTOAKelvin = 5900;
        p.skyTint = float3(1.3f, 1.3f, 1.45f);
        p.skyFloor = float3(0.4f, 0.6f, 1.4f);
        p.mieScale = 1.6f;
        p.ev100 = 7.3f;
        p.whiteBalance = WhiteBalance::kelvin(4200);
        break;
    case TimeOfDay::night:
        // The "sun" of the night is the moon: a dim, cooler disc of the same size.
        p.sunElevationDeg = 35;
        p.sunAzimuthDeg = 60;
        // This is 1/25000 of the day's factor, while ev100 drops by just 4.8 stops, so the night
        // stays far darker than the day.
        p.sunScale = 0.00004f;
        p.sunTOAKelvin = 4100;
        p.skyTint = float3(0.95f, 0.9f, 0.95f);
        p.skyFloor = float3(2.4f, 1.9f, 1.45f);
        p.mieScale = 1.0f;
        p.ev100 = 6.6f;
        p.whiteBalance = WhiteBalance::kelvin(3600);
        break;
    }
    return p;
}

} // namespace qm
