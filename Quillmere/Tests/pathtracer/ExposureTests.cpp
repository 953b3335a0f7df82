// Exposure (effective EV100, white luminance) and white balance (the active choice, gains, description,
// and how measurements are stored and blended).
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "model/ColorMath.hpp"
#include "model/EnvironmentPreset.hpp"
#include "pathtracer/Exposure.hpp"

using namespace qm;

namespace {

// Checks how exposure and white balance are chosen, computed, described and updated from
// measurements. Settings and an environment preset go in, and an effective EV100, a white
// luminance, channel gains and a text come out. The later tests cover the measured illuminant:
// mixIlluminant blends two colours, while storeIlluminant and blendMeasurement decide whether a
// new value replaces the previous one, is mixed with it or, for storeIlluminant, is refused. The
// functions are called with plain values, so no test needs a device or depends on another. This
// helper works out luminance separately from the code under test.
float lum(float3 c) {
    return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}

TEST(Exposure, EffectiveEV100Rule) {
    struct Case {
        std::optional<float> override_;
        float camera, compensation, preset, expected;
    } cases[] = {
        {std::nullopt, 0.0f, 0.0f, 11.4f, 11.4f}, {std::nullopt, 1.5f, 0.0f, 11.4f, 9.9f},
        {std::nullopt, 0.0f, 2.0f, 7.3f, 5.3f},   {std::nullopt, -1.0f, 0.5f, 6.6f, 7.1f},
        {10.0f, 0.0f, 1.0f, 11.4f, 9.0f},         {10.0f, 3.0f, 1.0f, 6.6f, 9.0f},
        {-2.0f, 5.0f, -1.0f, 11.4f, -1.0f},
    };
    // Without an override the result is preset - camera - compensation, as in 6.6 + 1.0 - 0.5 =
    // 7.1. An override takes the place of both preset and camera, and only compensation still
    // applies: 10 - 1 = 9 whether the camera value is 0 or 3.
    for (const Case& c : cases) {
        RenderSettings s;
        s.ev100Override = c.override_;
        s.cameraExposureEV = c.camera;
        s.exposureCompensation = c.compensation;
        EnvironmentPreset env;
        env.ev100 = c.preset;
        EXPECT_NEAR(Exposure::effectiveEV100(s, env), c.expected, 1e-5f)
            << c.camera << " " << c.compensation << " " << c.preset;
    }
}

TEST(Exposure, WhiteLuminanceOfTheDayPreset) {
    const EnvironmentPreset day = EnvironmentPreset::preset(TimeOfDay::day);
    const float ev = Exposure::effectiveEV100(RenderSettings{}, day);
    // White luminance is 1.2 * 2^EV, so the day preset's 11.4 gives about 1.2 * 2702.4 = 3243, and
    // one more stop doubles it.
    EXPECT_NEAR(Exposure::whiteLuminance(ev), 3243.0f, 1.0f);
    EXPECT_FLOAT_EQ(Exposure::whiteLuminance(0.0f), 1.2f);
    EXPECT_FLOAT_EQ(Exposure::whiteLuminance(1.0f), 2.4f);
}

TEST(WhiteBalance, TheFirstPresentChoiceIsActive) {
    EnvironmentPreset env;
    env.whiteBalance = WhiteBalance::sky();
    RenderSettings s;
    EXPECT_EQ(Exposure::activeWhiteBalance(s, env), WhiteBalance::sky());
    // Choices are added from weakest to strongest without removing the earlier ones, so each step
    // shows that the new one wins: preset, then camera, then override.
    s.cameraWhiteBalance = WhiteBalance::kelvin(3000);
    EXPECT_EQ(Exposure::activeWhiteBalance(s, env), WhiteBalance::kelvin(3000));
    s.whiteBalanceOverride = WhiteBalance::scene();
    EXPECT_EQ(Exposure::activeWhiteBalance(s, env), WhiteBalance::scene());
}

TEST(WhiteBalance, GainsByKind) {
    const float3 global(1.2f, 1.0f, 0.7f);
    const float3 measured(0.5f, 1.0f, 2.0f);
    // Both sides end in the same ColorMath call, so exact equality works. What is tested is which
    // colour feeds the gains; the two inputs differ so that a mix-up would show.
    EXPECT_EQ(Exposure::whiteBalanceGains(WhiteBalance::kelvin(3200), global, measured),
              ColorMath::whiteBalanceGains(ColorMath::kelvinToLinearSRGB(3200)));
    EXPECT_EQ(Exposure::whiteBalanceGains(WhiteBalance::sky(), global, measured),
              ColorMath::whiteBalanceGains(global));
    EXPECT_EQ(Exposure::whiteBalanceGains(WhiteBalance::scene(), global, measured),
              ColorMath::whiteBalanceGains(measured));
    // Until a measurement exists the sun and sky stand in.
    EXPECT_EQ(Exposure::whiteBalanceGains(WhiteBalance::scene(), global, std::nullopt),
              ColorMath::whiteBalanceGains(global));
}

TEST(WhiteBalance, DuskPresetWithoutOverridesUsesItsColourTemperature) {
    const EnvironmentPreset dusk = EnvironmentPreset::preset(TimeOfDay::dusk);
    // The sky and measured colours are both tinted on purpose: a kelvin balance must ignore them
    // and take its gains from 4200 K alone.
    const Exposure::ExposureState s =
        Exposure::exposureState(RenderSettings{}, dusk, float3(1.0f, 0.9f, 0.8f), float3(3.0f, 1.0f, 1.0f));
    EXPECT_EQ(s.whiteBalanceGains, ColorMath::whiteBalanceGains(ColorMath::kelvinToLinearSRGB(4200)));
    EXPECT_EQ(s.whiteBalanceDescription, "4200 K");
    EXPECT_NEAR(s.effectiveEV100, 7.3f, 1e-5f);
    // About 1.2 * 157.6 = 189.1, hence a wider tolerance than for the EV itself.
    EXPECT_NEAR(s.whiteLuminance, 1.2f * std::exp2(7.3f), 1e-2f);
}

TEST(WhiteBalance, Descriptions) {
    const float3 g(1.23449f, 1.0f, 0.5f);
    // Kelvin values are rounded, not cut off: 5499.6 reads 5500. The last argument says whether a
    // measurement exists and changes only the scene text; sky prints its gains even when it is
    // false.
    EXPECT_EQ(Exposure::whiteBalanceDescription(WhiteBalance::kelvin(5499.6f), g, true), "5500 K");
    EXPECT_EQ(Exposure::whiteBalanceDescription(WhiteBalance::sky(), g, false),
              "sky (gains 1.234 1.000 0.500)");
    EXPECT_EQ(Exposure::whiteBalanceDescription(WhiteBalance::scene(), g, false),
              "auto (measured after rendering)");
    EXPECT_EQ(Exposure::whiteBalanceDescription(WhiteBalance::scene(), g, true),
              "auto (gains 1.234 1.000 0.500)");
}

TEST(WhiteBalance, TextsAsTheAppWritesThem) {
    EXPECT_EQ(Exposure::whiteBalanceText(WhiteBalance::kelvin(4800)), "4800 K");
    EXPECT_EQ(Exposure::whiteBalanceText(WhiteBalance::kelvin(3999.6f)), "4000 K");
    EXPECT_EQ(Exposure::whiteBalanceText(WhiteBalance::sky()), "sky");
    EXPECT_EQ(Exposure::whiteBalanceText(WhiteBalance::scene()), "auto");
}

TEST(MixIlluminant, MixesHuesAtUnitLuminance) {
    // Each colour is first divided by its luminance: grey 2 becomes (1, 1, 1) and red becomes (1 /
    // 0.2126, 0, 0), about 4.70. Half of each gives (2.85, 0.5, 0.5), whose luminance is again 1,
    // so brightness does not sway the mix.
    const float3 m = Exposure::mixIlluminant(float3(2.0f), float3(1.0f, 0.0f, 0.0f), 0.5f);
    EXPECT_NEAR(m.x, 0.5f / 0.2126f + 0.5f, 1e-4f);
    EXPECT_NEAR(m.y, 0.5f, 1e-6f);
    EXPECT_NEAR(m.z, 0.5f, 1e-6f);
    EXPECT_NEAR(lum(m), 1.0f, 1e-5f);
    // The ends give the other colour at unit luminance; a black colour contributes nothing.
    const float3 b = Exposure::mixIlluminant(float3(5.0f), float3(0.0f, 3.0f, 0.0f), 1.0f);
    // At weight 1 only the green remains, and its input strength of 3 cancels out.
    EXPECT_NEAR(b.y, 1.0f / 0.7152f, 1e-5f);
    EXPECT_EQ(Exposure::mixIlluminant(float3(0.0f), float3(0.0f), 0.3f), float3(0.0f));
}

TEST(StoreIlluminant, RefusesColoursThatAreNotPositiveAndFinite) {
    const float3 previous(1.0f, 2.0f, 3.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One bad channel is enough to refuse the colour: zero, negative, infinite and NaN each appear
    // once. The old value survives even at weight 1, and an empty one stays empty.
    for (float3 bad : {float3(0.0f, 1.0f, 1.0f), float3(1.0f, -1.0f, 1.0f), float3(1.0f, 1.0f, inf),
                       float3(nan, 1.0f, 1.0f)}) {
        EXPECT_EQ(Exposure::storeIlluminant(previous, bad, 1.0f), std::optional<float3>(previous));
        EXPECT_EQ(Exposure::storeIlluminant(std::nullopt, bad, 0.5f), std::nullopt);
    }
}

TEST(StoreIlluminant, ReplacesOrBlends) {
    const float3 previous(1.0f, 1.0f, 1.0f);
    const float3 c(2.0f, 1.0f, 0.5f);
    EXPECT_EQ(Exposure::storeIlluminant(previous, c, 1.0f), std::optional<float3>(c));
    EXPECT_EQ(Exposure::storeIlluminant(previous, c, 3.0f), std::optional<float3>(c));
    // A NaN weight replaces the value, as do weights of 1 and above, so it cannot spread into the
    // stored colour.
    EXPECT_EQ(Exposure::storeIlluminant(previous, c, std::numeric_limits<float>::quiet_NaN()),
              std::optional<float3>(c));
    // With nothing to blend with, the colour is stored as given even at a low weight, without
    // scaling to unit luminance; only a real blend is normalised.
    EXPECT_EQ(Exposure::storeIlluminant(std::nullopt, c, 0.25f), std::optional<float3>(c));
    EXPECT_EQ(Exposure::storeIlluminant(previous, c, 0.25f),
              std::optional<float3>(Exposure::mixIlluminant(previous, c, 0.25f)));
}

TEST(BlendMeasurement, BlendsOnlyBelowOneWithAPreviousValue) {
    const float3 previous(1.0f, 1.0f, 1.0f);
    const float3 m(4.0f, 2.0f, 1.0f);
    // The measurement comes back unscaled when there is no previous value or the weight is 1;
    // below that, mixIlluminant decides the result.
    EXPECT_EQ(Exposure::blendMeasurement(std::nullopt, m, 0.2f), m);
    EXPECT_EQ(Exposure::blendMeasurement(previous, m, 1.0f), m);
    EXPECT_EQ(Exposure::blendMeasurement(previous, m, 0.2f), Exposure::mixIlluminant(previous, m, 0.2f));
}

} // namespace
