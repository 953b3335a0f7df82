// The realtime frame's ambient occlusion: exactly 1 on an open plane and with no radius, exactly 0 under a
// lid touching the rays' origin, and under a lid at a fraction a of the radius the mean over many pixels of
// the cosine-weighted (1 - t / radius)^2, 1 - (1 - 4a + 3a^2 - 2a^2 ln a).
#include <cmath>

#include <gtest/gtest.h>

#include "fixtures/IntegratorScene.hpp"
#include "shaders/RasterOcclusion.hpp"

namespace qm {
namespace {

// The floor y = 0 facing up, 40 m wide; a lid facing down at height `lid` (none when 0).
fixtures::Scene floorUnder(float lid) {
    fixtures::Scene s;
    const std::uint32_t grey = s.material(fixtures::makeMaterial(float3(0.5f), 0.8f));
    s.quad({-20, 0, 20}, {20, 0, 20}, {20, 0, -20}, {-20, 0, -20}, grey);
    if (lid > 0.0f) s.quad({-20, lid, -20}, {20, lid, -20}, {20, lid, 20}, {-20, lid, 20}, grey);
    s.finish();
    return s;
}

TEST(AmbientOcclusion, OpenPlaneLidsAndTheCosineWeightedMean) {
    const float radius = 0.45f, g = 2.0f;
    const float3 x(0.0f), up(0.0f, 1.0f, 0.0f);
    const float offset = 0.002f + 0.0008f * g; // the rays start this far above the surface
    const fixtures::Scene open = floorUnder(0.0f);
    for (std::uint32_t p = 0; p < 64; ++p) {
        EXPECT_EQ(ambientOcclusion(open.opAS(), radius, uint2(p, 3 * p), x, up, g), 1.0f);
        EXPECT_EQ(ambientOcclusion(open.opAS(), 0.0f, uint2(p, 3 * p), x, up, g), 1.0f);
    }
    // A lid beyond the radius occludes nothing; one just above the rays' origin everything.
    const fixtures::Scene far = floorUnder(offset + radius * 1.01f), touching = floorUnder(offset + 1e-5f);
    EXPECT_EQ(ambientOcclusion(far.opAS(), radius, uint2(5, 7), x, up, g), 1.0f);
    EXPECT_NEAR(ambientOcclusion(touching.opAS(), radius, uint2(5, 7), x, up, g), 0.0f, 1e-3f);
    for (const float a : {0.2f, 0.5f}) {
        SCOPED_TRACE(a);
        const fixtures::Scene lid = floorUnder(offset + a * radius);
        double sum = 0.0;
        const int n = 64;
        for (int py = 0; py < n; ++py)
            for (int px = 0; px < n; ++px) {
                const float ao = ambientOcclusion(lid.opAS(), radius, uint2(px, py), x, up, g);
                ASSERT_GE(ao, 0.0f);
                ASSERT_LE(ao, 1.0f);
                sum += ao;
            }
        const double expected = 1.0 - (1.0 - 4.0 * a + 3.0 * a * a - 2.0 * a * a * std::log(a));
        EXPECT_NEAR(sum / (n * n), expected, 0.005);
    }
}

} // namespace
} // namespace qm
