/*
 * Checks the figures that compare rendered frames, using tiny inputs whose results can be worked
 * out by hand. Accumulated pixels hold sums of colour in x, y, z and the number of samples in w,
 * so means come from dividing by w and a pixel with w = 0 adds nothing. The tests cover cutting a
 * frame into tiles, colour means with a brightness cap, white balance, and the printed table of
 * tile ratios.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cli/ParityFigures.hpp"

namespace qm {
namespace {

using namespace ParityFigures;

TEST(ParityFigures, TileRangesCutTheFrame) {
    const struct {
        std::int64_t n;
        int parts;
        std::vector<std::int64_t> lasts;
    } cases[] = {{720, 3, {239, 479, 719}},
                 {1280, 4, {319, 639, 959, 1279}},
                 {500, 3, {165, 332, 499}},
                 {1000, 4, {249, 499, 749, 999}}};
    for (const auto& c : cases) {
        // Each part must begin where the one before ended, so there is no gap or overlap. Part i
        // ends at (i + 1) x n / parts rounded down: 500 in 3 parts ends at 166, 333 and 500, so
        // the last indices are 165, 332 and 499.
        std::int64_t begin = 0;
        for (int i = 0; i < c.parts; ++i) {
            const Range r = tileRange(c.n, c.parts, i);
            EXPECT_EQ(r.begin, begin);
            EXPECT_EQ(r.end - 1, c.lasts[std::size_t(i)]) << c.n << " part " << i;
            begin = r.end;
        }
    }
}

TEST(ParityFigures, MeanColorCapsBrightPixelsAndCountsEmptyOnes) {
    // Pixel 0: mean (2, 2, 2) (luminance 2); pixel 1: mean (100, 0, 0) (luminance 21.26); pixel 2 empty.
    const std::vector<float4> accum = {{4, 4, 4, 2}, {100, 0, 0, 1}, {5, 5, 5, 0}};
    const Colour open = meanColor(accum, 3, std::numeric_limits<float>::infinity());
    EXPECT_NEAR(open[0], 102.0 / 3, 1e-9);
    EXPECT_NEAR(open[1], 2.0 / 3, 1e-9);
    // Pixel 1 has luminance 21.26 and is scaled by 10 / 21.26 to the cap. The sum 2 + 10 is still
    // divided by 3, because the empty pixel counts.
    const Colour capped = meanColor(accum, 3, 10.0f);
    EXPECT_NEAR(luminance(capped), (2.0 + 10.0) / 3, 1e-5);
    EXPECT_NEAR(capped[1], 2.0 / 3, 1e-9) << "the dim pixel is not scaled";
    // No pixels must give 0 and not a division by zero.
    const Colour none = meanColor({}, 0, 1.0f);
    EXPECT_EQ(none[0], 0.0);
}

TEST(ParityFigures, SrgbMeanUsesCodeValuesAndWholePixels) {
    const std::vector<std::uint8_t> px = {10, 20, 30, 255, 30, 40, 50, 0, 99, 99};
    const Colour m = srgbMean(px);
    // Two whole pixels; the trailing two bytes have no blue and are left out; divisor 10 / 4 = 2.
    EXPECT_DOUBLE_EQ(m[0], 20.0);
    EXPECT_DOUBLE_EQ(m[1], 30.0);
    EXPECT_DOUBLE_EQ(m[2], 40.0);
    EXPECT_DOUBLE_EQ(srgbMean(std::vector<std::uint8_t>{1, 2})[0], 0.0);
}

TEST(ParityFigures, ChromaticityIsWhiteBalancedAndZeroForBlack) {
    // The gains turn (1, 2, 3) into (3, 3, 3), and dividing by the sum 9 gives a third for each
    // channel.
    const Colour c = chromaticity({1, 2, 3}, float3(3, 1.5f, 1));
    EXPECT_NEAR(c[0], 1.0 / 3, 1e-12);
    EXPECT_NEAR(c[2], 1.0 / 3, 1e-12);
    const Colour z = chromaticity({0, 0, 0}, float3(1));
    EXPECT_EQ(z[0] + z[1] + z[2], 0.0);
}

TEST(ParityFigures, WhiteBalanceEstimateDividesByAlbedoAndSkipsSky) {
    // Two surface pixels lit by a reddish light on different albedos; one sky pixel at 1e4 m.
    const float3 light(2.0f, 1.0f, 0.5f);
    const std::vector<float4> accum = {{0, 0, 0, 4}, {0, 0, 0, 2}, {0, 0, 0, 1}};
    // The guide holds sums too: the first pixel has 4 samples, so albedo 0.8 is stored as 3.2 and
    // distance 5 as 20. Both must be divided by the sample count before use.
    const std::vector<float4> guide = {
        {0.8f * 4, 0.4f * 4, 0.2f * 4, 5 * 4}, {0.5f * 2, 0.5f * 2, 0.5f * 2, 3 * 2}, {1, 1, 1, 1e4f}};
    const std::vector<float3> albedo = {{0.8f, 0.4f, 0.2f}, {0.5f, 0.5f, 0.5f}, {1, 1, 1}};
    const auto value = [&](std::size_t i) { return i == 2 ? float3(0, 0, 50) : light * albedo[i]; };
    const float3 gains = whiteBalanceEstimate(value, accum, guide, 3);
    // The gains turn the light into grey.
    const float3 balanced = light * gains;
    EXPECT_NEAR(balanced.x, balanced.y, 1e-4f);
    EXPECT_NEAR(balanced.y, balanced.z, 1e-4f);
    // Sky only: no surface within 1000 m gives unit gains.
    const float3 none =
        whiteBalanceEstimate(value, std::span(accum).subspan(2), std::span(guide).subspan(2), 1);
    EXPECT_EQ(none, float3(1));
}

TEST(ParityFigures, TileRatiosCompareCappedSums) {
    const int w = 8, h = 3;
    std::vector<float3> raster(w * h, float3(1));
    std::vector<float4> accum(w * h, float4(2, 2, 2, 1));
    raster[0] = float3(1000); // capped at 10
    accum[w * h - 1].w = 0;   // no samples: adds nothing to P
    const std::string text = tileRatios(raster, accum, w, h, 10.0f);
    // Twelve tiles of two pixels each, four across and three down. An ordinary tile is 2 / 4 =
    // 0.50. The first is (10 + 1) / 4 = 2.75 through the cap, and the last is 2 / 2 = 1.00 because
    // one of its pixels has no samples.
    EXPECT_EQ(text, "2.75 0.50 0.50 0.50 | 0.50 0.50 0.50 0.50 | 0.50 0.50 0.50 1.00");
}

} // namespace
} // namespace qm
