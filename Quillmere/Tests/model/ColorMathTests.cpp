/*
 * Pins the colour maths and the lighting presets to fixed numbers and to rules that hold over
 * whole ranges. A temperature becomes a chromaticity, then a linear sRGB colour of unit luminance,
 * and such a colour in turn yields white balance gains; each stage is tested by itself, with
 * clamped, infinite, NaN and zero inputs beside the ordinary ones. The preset tests compare stored
 * values exactly, so a deliberate change to a preset has to be made here as well. No state is
 * shared, so the tests can run in any order.
 */
#include "model/ColorMath.hpp"
#include "model/EnvironmentPreset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm {
namespace {

// Weighs linear channels, not gamma-encoded ones. The weights add up to 1, so white (1, 1, 1) has
// luminance 1.
float luminance(float3 c) {
    return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}

TEST(ColorMath, PlanckianLocusMatchesTabulatedChromaticities) {
    // CIE 1931 chromaticities of black bodies (the fit is good to about 0.001).
    struct Case {
        float kelvin, x, y;
    };
    const Case cases[] = {{2856, 0.4476f, 0.4074f},
                          {3000, 0.4369f, 0.4041f},
                          {5000, 0.3451f, 0.3516f},
                          {6500, 0.3135f, 0.3237f},
                          {10000, 0.2807f, 0.2884f}};
    for (const auto& c : cases) {
        const auto xy = ColorMath::planckianXY(c.kelvin);
        // The tolerance is a little wider than the error of the fit, which leaves room for the
        // table's rounding to four digits.
        EXPECT_NEAR(xy.x, c.x, 0.0015) << c.kelvin;
        EXPECT_NEAR(xy.y, c.y, 0.0015) << c.kelvin;
    }
}

TEST(ColorMath, PlanckianLocusClampsTheTemperature) {
    // 1667 and 25000 are the ends of the accepted range. Exact equality is fair below, because a
    // clamped input goes through the same arithmetic as the end itself.
    const auto low = ColorMath::planckianXY(1667), high = ColorMath::planckianXY(25000);
    for (float t : {1000.0f, 0.0f, -50.0f, -std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(ColorMath::planckianXY(t).x, low.x);
        EXPECT_EQ(ColorMath::planckianXY(t).y, low.y);
    }
    for (float t : {40000.0f, std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(ColorMath::planckianXY(t).x, high.x);
        EXPECT_EQ(ColorMath::planckianXY(t).y, high.y);
    }
    // The bands meet without a visible step.
    EXPECT_NEAR(ColorMath::planckianXY(4000).x, ColorMath::planckianXY(4000.5f).x, 1e-3);
    // Chromaticity is computed piecewise: x is tried across a joint at 4000 and y across one at
    // 2222, with half a kelvin between the two samples.
    EXPECT_NEAR(ColorMath::planckianXY(2222).y, ColorMath::planckianXY(2222.5f).y, 1e-3);
}

TEST(ColorMath, KelvinColoursHaveUnitLuminanceAndTheExpectedHue) {
    struct Case {
        float kelvin;
        float3 rgb;
    };
    // The expected colours already have unit luminance up to rounding: for 6500, 0.2126 * 1.043 +
    // 0.7152 * 0.984 + 0.0722 * 1.035 is about 1.0002.
    const Case cases[] = {{3000, {1.767f, 0.846f, 0.273f}},
                          {4200, {1.365f, 0.934f, 0.583f}},
                          {6500, {1.043f, 0.984f, 1.035f}},
                          {10000, {0.873f, 0.994f, 1.431f}}};
    for (const auto& c : cases) {
        const float3 rgb = ColorMath::kelvinToLinearSRGB(c.kelvin);
        EXPECT_NEAR(rgb.x, c.rgb.x, 0.002) << c.kelvin;
        EXPECT_NEAR(rgb.y, c.rgb.y, 0.002) << c.kelvin;
        EXPECT_NEAR(rgb.z, c.rgb.z, 0.002) << c.kelvin;
    }
    // Steps by 7 percent, which samples the warm end more densely, where the colour changes
    // fastest. The sweep starts below 1667 and passes 25000, so clamped temperatures are held to
    // the same rules.
    for (float t = 500; t <= 40000; t *= 1.07f) {
        const float3 rgb = ColorMath::kelvinToLinearSRGB(t);
        EXPECT_NEAR(luminance(rgb), 1.0f, 1e-5) << t;
        EXPECT_GE(rgb.x, 0) << t;
        EXPECT_GE(rgb.y, 0) << t;
        EXPECT_GE(rgb.z, 0) << t;
    }
    // Warmer is redder: red falls and blue rises monotonically with temperature.
    for (float t = 1700; t < 25000; t += 500) {
        // The last pair is 24700 and 25200. The second counts as 25000, which is still hotter than
        // the first, so red keeps falling strictly.
        const float3 a = ColorMath::kelvinToLinearSRGB(t), b = ColorMath::kelvinToLinearSRGB(t + 500);
        EXPECT_GT(a.x, b.x) << t;
        // Blue may tie, since it is cut off at zero for very warm colours and two such neighbours
        // would be equal.
        EXPECT_LE(a.z, b.z) << t;
    }
}

TEST(ColorMath, VeryWarmBlackBodyLosesItsBlueChannel) {
    const float3 rgb = ColorMath::kelvinToLinearSRGB(1667);
    // Exactly zero, not merely near it: a colour this warm lies outside sRGB and its negative blue
    // is cut off. The luminance check after it shows that the cut must not disturb the scaling to
    // 1.
    EXPECT_EQ(rgb.z, 0.0f);
    EXPECT_NEAR(luminance(rgb), 1.0f, 1e-5);
    const float3 same = ColorMath::kelvinToLinearSRGB(1000);
    EXPECT_EQ(same, rgb);
}

TEST(ColorMath, KelvinThatIsNotANumberGivesWhite) {
    // NaN fails every ordered comparison, so clamping alone would not settle it; the neutral
    // colour is the agreed answer.
    EXPECT_EQ(ColorMath::kelvinToLinearSRGB(std::nanf("")), float3(1, 1, 1));
}

TEST(ColorMath, WhiteBalanceGainsTurnTheIlluminantGrey) {
    for (float t : {1800.0f, 3000.0f, 4200.0f, 6500.0f, 12000.0f}) {
        // The factor gives the illuminant luminance 3.5, which shows that the gains keep its
        // brightness and do not normalise it to 1. At 3000 the blue is about 0.956, so its gain is
        // 3.5 / 0.956, about 3.66.
        const float3 c = ColorMath::kelvinToLinearSRGB(t) * 3.5f;
        const float3 g = ColorMath::whiteBalanceGains(c);
        const float3 grey = c * g;
        const float y = luminance(c);
        // A blue of zero stays zero under any finite gain, so such an illuminant cannot be turned
        // grey.
        if (c.z > 0) {
            EXPECT_NEAR(grey.x, y, 1e-4 * y) << t;
            EXPECT_NEAR(grey.y, y, 1e-4 * y) << t;
            EXPECT_NEAR(grey.z, y, 1e-4 * y) << t;
        }
    }
    EXPECT_EQ(ColorMath::whiteBalanceGains(float3(1, 1, 1)), float3(1, 1, 1));
}

TEST(ColorMath, WhiteBalanceGainsOfDegenerateIlluminants) {
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite channel makes the luminance infinite too, so neutral gains are expected in place
    // of infinities or NaN.
    EXPECT_EQ(ColorMath::whiteBalanceGains(float3(inf, 1, 1)), float3(1, 1, 1));
    // Zero, negative and NaN channels count as 0.000001 and get a very large gain.
    const float3 g = ColorMath::whiteBalanceGains(float3(1, 0, 1));
    // The luminance of (1, 0, 1) is 0.2126 + 0.0722 = 0.2848, and divided by the floor of 0.000001
    // it gives a gain of about 284800.
    EXPECT_GT(g.y, 1e5f);
    EXPECT_TRUE(std::isfinite(g.y));
    const float3 n = ColorMath::whiteBalanceGains(float3(std::nanf(""), -2, 1));
    EXPECT_TRUE(std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z));
    // NaN and -2 both land on the same floor, hence identical gains.
    EXPECT_EQ(n.x, n.y);
    EXPECT_EQ(ColorMath::whiteBalanceGains(float3(0, 0, 0)), float3(1, 1, 1));
}

TEST(LightingPresets, TimeOfDayRawValues) {
    EXPECT_EQ(timeOfDayFromRaw("day"), TimeOfDay::day);
    EXPECT_EQ(timeOfDayFromRaw("dusk"), TimeOfDay::dusk);
    EXPECT_EQ(timeOfDayFromRaw("night"), TimeOfDay::night);
    // Matching is exact: capitals, an empty string and a trailing space are all refused rather
    // than tidied up.
    EXPECT_EQ(timeOfDayFromRaw("Day"), std::nullopt);
    EXPECT_EQ(timeOfDayFromRaw(""), std::nullopt);
    EXPECT_EQ(timeOfDayFromRaw("night "), std::nullopt);
    // Ties the two conversions together, so a renamed raw value must change in both directions.
    for (TimeOfDay t : allTimesOfDay) EXPECT_EQ(timeOfDayFromRaw(rawValue(t)), t);
    EXPECT_EQ(allTimesOfDay[0], TimeOfDay::day);
    EXPECT_EQ(allTimesOfDay[2], TimeOfDay::night);
}

TEST(LightingPresets, WhiteBalanceEquality) {
    EXPECT_EQ(WhiteBalance::kelvin(4200), WhiteBalance::kelvin(4200));
    EXPECT_NE(WhiteBalance::kelvin(4200), WhiteBalance::kelvin(4201));
    EXPECT_NE(WhiteBalance::sky(), WhiteBalance::scene());
    // The kind takes part in the comparison, so a kelvin balance of 0 is not mistaken for one that
    // carries no temperature.
    EXPECT_NE(WhiteBalance::kelvin(0), WhiteBalance::sky());
    // Follows floating-point rules: a NaN temperature is unequal even to itself.
    EXPECT_NE(WhiteBalance::kelvin(std::nanf("")), WhiteBalance::kelvin(std::nanf("")));
    EXPECT_EQ(WhiteBalance::kelvin(3600).temperature(), 3600.0f);
    EXPECT_EQ(WhiteBalance::scene().temperature(), std::nullopt);
}

TEST(LightingPresets, TheThreePresets) {
    // The fields are compared without tolerance because they should come back as the very literals
    // they were set from, with no arithmetic in between.
    const auto day = EnvironmentPreset::preset(TimeOfDay::day);
    const auto dusk = EnvironmentPreset::preset(TimeOfDay::dusk);
    const auto night = EnvironmentPreset::preset(TimeOfDay::night);
    EXPECT_EQ(day.time, TimeOfDay::day);
    EXPECT_EQ(dusk.time, TimeOfDay::dusk);
    EXPECT_EQ(night.time, TimeOfDay::night);

    EXPECT_EQ(day.sunElevationDeg, 45.0f);
    EXPECT_EQ(day.sunAzimuthDeg, 35.0f);
    EXPECT_EQ(day.sunScale, 1.0f);
    EXPECT_EQ(day.sunTOAKelvin, 5900.0f);
    EXPECT_EQ(day.skyTint, float3(2.3f));
    EXPECT_EQ(day.skyFloor, float3(0.0f));
    EXPECT_EQ(day.mieScale, 1.6f);
    EXPECT_EQ(day.ev100, 11.4f);
    EXPECT_EQ(day.whiteBalance, WhiteBalance::scene());

    EXPECT_EQ(dusk.sunElevationDeg, 2.0f);
    EXPECT_EQ(dusk.sunAzimuthDeg, 290.0f);
    EXPECT_EQ(dusk.sunScale, 0.12f);
    EXPECT_EQ(dusk.skyTint, float3(1.3f, 1.3f, 1.45f));
    EXPECT_EQ(dusk.skyFloor, float3(0.4f, 0.6f, 1.4f));
    EXPECT_EQ(dusk.ev100, 7.3f);
    EXPECT_EQ(dusk.whiteBalance, WhiteBalance::kelvin(4200));

    EXPECT_EQ(night.sunElevationDeg, 35.0f);
    EXPECT_EQ(night.sunAzimuthDeg, 60.0f);
    EXPECT_EQ(night.sunScale, 0.00004f);
    EXPECT_EQ(night.sunTOAKelvin, 4100.0f);
    EXPECT_EQ(night.skyTint, float3(0.95f, 0.9f, 0.95f));
    EXPECT_EQ(night.skyFloor, float3(2.4f, 1.9f, 1.45f));
    EXPECT_EQ(night.mieScale, 1.0f);
    EXPECT_EQ(night.ev100, 6.6f);
    EXPECT_EQ(night.whiteBalance, WhiteBalance::kelvin(3600));

    EXPECT_EQ(EnvironmentPreset::preset(TimeOfDay::dusk), dusk);
    EXPECT_NE(day, night);
    auto moved = day;
    // Changing a single field, from 35 to 36, must be enough to break equality.
    moved.sunAzimuthDeg = 36;
    EXPECT_NE(moved, day);
    for (const auto& p : {day, dusk, night}) {
        EXPECT_EQ(p.mieG, 0.8f);
        EXPECT_EQ(p.sunAngularRadiusDeg, 0.27f);
    }
}

} // namespace
} // namespace qm
