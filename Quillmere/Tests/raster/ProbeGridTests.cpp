// The probe grid's arithmetic: the layout and its coarsening, the sky's L1 coefficients against their
// analytic values, the size of a bake step and the resolve schedule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "raster/ProbeGrid.hpp"

namespace qm {
namespace {

using Dims = std::array<std::int64_t, 3>;

TEST(ProbeGridLayout, LayoutTable) {
    const auto g = probeGridLayout(float3(0.0f), float3(10.0f, 3.0f, 8.0f), 250000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->spacing, 0.25f);
    EXPECT_EQ(g->origin, float3(-0.625f, 0.125f, -0.625f));
    EXPECT_EQ(g->dims, (Dims{47, 14, 39}));
    EXPECT_EQ(g->count(), 25662);
    EXPECT_EQ(g->lo, float3(-0.75f, 0.0f, -0.75f));
    EXPECT_EQ(g->hi, float3(10.75f, 3.3f, 8.75f));

    // A floor far below is raised to -0.09 m for the layout.
    const auto low = probeGridLayout(float3(0.0f, -2.0f, 0.0f), float3(10.0f, 3.0f, 8.0f), 250000);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->origin.y, -0.125f);

    // 1000 probes: the spacing grows by 1.25 six times.
    const auto coarse = probeGridLayout(float3(0.0f), float3(10.0f, 3.0f, 8.0f), 1000);
    ASSERT_TRUE(coarse);
    float s = 0.25f;
    for (int i = 0; i < 6; ++i) s *= 1.25f;
    EXPECT_EQ(coarse->spacing, s);
    EXPECT_EQ(coarse->dims, (Dims{13, 4, 11}));
    EXPECT_EQ(coarse->count(), 572);

    // A limit of 0 or less forces the coarsest spacing.
    const auto coarsest = probeGridLayout(float3(0.0f), float3(10.0f, 3.0f, 8.0f), 0);
    ASSERT_TRUE(coarsest);
    EXPECT_GE(coarsest->spacing, 64.0f);
    EXPECT_EQ(coarsest->dims, (Dims{2, 1, 2}));
}

TEST(ProbeGridLayout, NoGridInsteadOfWrapping) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::string why;
    EXPECT_FALSE(probeGridLayout(float3(0.0f), float3(inf, 1.0f, 1.0f), 1000, &why));
    EXPECT_NE(why.find("not finite"), std::string::npos);
    EXPECT_FALSE(probeGridLayout(float3(nan), float3(1.0f), 1000));
    // An empty model's inverted bounds.
    EXPECT_FALSE(probeGridLayout(float3(3.4e38f), float3(-3.4e38f), 1000));
    // Larger than 2^31 probes even at the coarsest spacing.
    why.clear();
    EXPECT_FALSE(probeGridLayout(float3(-1e9f), float3(1e9f), 1000, &why));
    EXPECT_NE(why.find("too large"), std::string::npos);
    // A grid above the limit but below 2^31 at the coarsest spacing is kept at that spacing.
    const auto big = probeGridLayout(float3(-1e5f, 0.0f, -1e5f), float3(1e5f, 3.0f, 1e5f), 1000);
    ASSERT_TRUE(big);
    EXPECT_GT(big->count(), 1000);
    EXPECT_LT(big->count(), kProbeCountLimit);
}

TEST(ProbeSky, UniformSkyAgainstAnalyticValues) {
    const std::uint32_t W = 256, H = 128;
    const float3 L(1.0f, 2.0f, 3.0f), Lg(0.5f, 0.25f, 0.125f);
    std::vector<float4> sky(std::size_t(W) * H, float4(L, 1.0f));
    const auto c = skyCoefficients(sky.data(), W, H, Lg);
    const double pi = std::numbers::pi;
    for (int ch = 0; ch < 3; ++ch) {
        const double c0 = 0.282095 * 2.0 * pi * L[ch] + std::sqrt(pi) * Lg[ch];
        const double c1 = 0.488603 * pi * L[ch] - 0.488603 * pi * Lg[ch];
        EXPECT_NEAR(c[0][ch], c0, 1e-4 * c0);
        EXPECT_NEAR(c[1][ch], c1, 3e-4 * std::fabs(c1) + 1e-6);
        EXPECT_NEAR(c[2][ch], 0.0, 1e-4);
        EXPECT_NEAR(c[3][ch], 0.0, 1e-4);
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c[k].w, 0.0f);
    // Only the upper half of the map counts: a bright lower half changes nothing.
    for (std::size_t i = std::size_t(W) * (H / 2); i < sky.size(); ++i) sky[i] = float4(1e6f);
    EXPECT_EQ(skyCoefficients(sky.data(), W, H, Lg)[0], c[0]);
    // No map: the ground alone.
    const auto g = skyCoefficients(nullptr, 0, 0, Lg);
    EXPECT_NEAR(g[0].x, 1.7724551592288253 * 0.5, 1e-6);
}

TEST(ProbeBake, BudgetArithmeticAndClamp) {
    EXPECT_EQ(probeBudget(0.08, 1e-6, true), 5000);
    EXPECT_EQ(probeBudget(0.08, 1e-9, true), 50000);   // clamped to 1e-7 s
    EXPECT_NEAR(probeBudget(0.08, 1.0, true), 500, 1); // clamped to 1e-5 s
    EXPECT_EQ(probeBudget(0.0, 1e-6, true), 256);
    EXPECT_EQ(probeBudget(-1.0, 1e-6, false), 256);
    EXPECT_EQ(probeBudget(std::nan(""), std::nan(""), true), 256);
    EXPECT_EQ(probeBudget(1e-5, 1e-7, false), 256);
    EXPECT_EQ(probeBudget(1.0, 1e-7, false), 625000); // budget x 4,000,000 does not bind on a CPU
    EXPECT_LE(probeBudget(1e300, 1e-7, true), kProbeCountLimit);
    EXPECT_EQ(clampSecondsPerPath(4e-8), 1e-7);
    EXPECT_EQ(clampSecondsPerPath(2e-6), 2e-6);
    EXPECT_EQ(clampSecondsPerPath(1e-3), 1e-5);
}

TEST(ProbeBake, ResolveSchedule) {
    // A first bake with nothing shown: 16, then 64, 80, ...
    std::uint32_t display = 0;
    std::vector<std::uint32_t> resolved;
    for (std::uint32_t rays = 16; rays <= 96; rays += 16)
        if (resolveAfterSweep(rays, display, false)) {
            resolved.push_back(rays);
            display = rays;
        }
    EXPECT_EQ(resolved, (std::vector<std::uint32_t>{16, 64, 80, 96}));
    // Behind a previous grid: nothing until 64.
    for (std::uint32_t rays : {16u, 32u, 48u}) EXPECT_FALSE(resolveAfterSweep(rays, 0, true));
    EXPECT_TRUE(resolveAfterSweep(64, 0, true));
    // The resolve's target: raw for an odd pass count, so the filter's last pass writes the shown buffer.
    EXPECT_TRUE(resolveWritesRaw(3));
    EXPECT_FALSE(resolveWritesRaw(2));
    EXPECT_TRUE(resolveWritesRaw(1));
    EXPECT_FALSE(resolveWritesRaw(0));
    EXPECT_FALSE(resolveWritesRaw(-1));
}

} // namespace
} // namespace qm
