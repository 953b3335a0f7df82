// Probe lookup: a box room with a wall between a point and half of its probes (neither lookup lets the far
// side's light through), the open sky where no probe applies, one-probe axes, masks; the non-linear L1
// irradiance (bounds, uniform light, its mean); and the NaN-dropping min, max and clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fixtures/IntegratorScene.hpp"
#include "gpu/RayQuery.hpp"
#include "shaders/MinMax.hpp"
#include "shaders/ProbeLookup.hpp"

namespace qm {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A room 4 x 3 x 2 m with a wall across it at x = 2; probes 1 m apart at the cell centres, red on the left
// of the wall and green on its right, each with mask bit 0 (left) or 1 (right).
class WallRoom : public ::testing::Test {
protected:
    void SetUp() override {
        const std::uint32_t grey = scene.material(fixtures::makeMaterial(float3(0.5f), 0.8f));
        scene.box(float3(0.0f), float3(4.0f, 3.0f, 2.0f), grey, true);
        scene.quad(float3(2, 0, 0), float3(2, 3, 0), float3(2, 3, 2), float3(2, 0, 2), grey);
        scene.finish();

        R.probeOrigin = float4(0.5f, 0.5f, 0.5f, 1.0f);
        R.probeDims = uint4(4, 3, 2, 1);
        R.globalSH[0] = float4(0.0f, 0.0f, 1.0f, 0.0f); // blue sky
        R.misc2.x = 1.0f;
        const std::size_t n = 4 * 3 * 2;
        sh.assign(4 * n, float4(0.0f));
        freeD.assign(2 * n, float4(0.0f));
        masks.assign(n, 0u);
        for (std::size_t p = 0; p < n; ++p) {
            const uint3 c(p % 4, (p / 4) % 3, p / 12);
            const float3 x = float3(R.probeOrigin) + float3(c);
            const bool left = x.x < 2.0f;
            sh[4 * p] = float4(left ? float3(1, 0, 0) : float3(0, 1, 0), 1.0f);
            masks[p] = left ? 1u : 2u;
            float4 plus(0.0f), minus(0.0f);
            for (int a = 0; a < 3; ++a) {
                float3 d(0.0f);
                d[a] = 1.0f;
                const gpu::RayHit hp = gpu::closestHit(scene.opAS(), x, d, 0.0f, 1e30f);
                const gpu::RayHit hm = gpu::closestHit(scene.opAS(), x, -d, 0.0f, 1e30f);
                plus[a] = hp ? hp.distance : 1e4f;
                minus[a] = hm ? hm.distance : 1e4f;
            }
            freeD[2 * p] = plus;
            freeD[2 * p + 1] = minus;
        }
    }

    RasterScene rs() const {
        RasterScene r;
        r.R = R;
        r.sh = sh.data();
        r.shCount = sh.size();
        r.freeD = freeD.data();
        r.freeCount = freeD.size();
        r.masks = masks.data();
        r.maskCount = masks.size();
        r.opAS = scene.opAS();
        r.glassAS = scene.glassAS();
        return r;
    }

    fixtures::Scene scene;
    RasterUniforms R{};
    std::vector<float4> sh, freeD;
    std::vector<std::uint32_t> masks;
};

TEST_F(WallRoom, NeitherLookupReachesThroughTheWall) {
    // On the wall's left face, facing left: its cell spans the wall.
    const float3 x(1.99f, 1.2f, 1.0f), n(-1.0f, 0.0f, 0.0f);
    for (const ProbeLookup& l : {probeGather(rs(), x, n), probeGatherVis(rs(), x, n)}) {
        EXPECT_GT(l.weight, 0.0f);
        EXPECT_NEAR(l.c0.x, 1.0f, 1e-5f);
        EXPECT_EQ(l.c0.y, 0.0f);
        EXPECT_EQ(l.mask, uint4(1u, 0u, 0u, 0u));
    }
    // The same point seen from the right face takes the right side's probes.
    const float3 xr(2.01f, 1.2f, 1.0f), nr(1.0f, 0.0f, 0.0f);
    for (const ProbeLookup& l : {probeGather(rs(), xr, nr), probeGatherVis(rs(), xr, nr)}) {
        EXPECT_NEAR(l.c0.y, 1.0f, 1e-5f);
        EXPECT_EQ(l.c0.x, 0.0f);
        EXPECT_EQ(l.mask, uint4(2u, 0u, 0u, 0u));
    }
}

TEST_F(WallRoom, OpenSkyWhereNoProbeApplies) {
    const float3 n(0.0f, 1.0f, 0.0f);
    const auto isSky = [](const ProbeLookup& l) {
        return l.weight == 0.0f && l.c0 == float3(0, 0, 1) && l.mask == uint4(0xFFFFFFFFu);
    };
    // No probes shown.
    R.probeOrigin.w = 0.0f;
    EXPECT_TRUE(isSky(probeGather(rs(), float3(1, 1, 1), n)));
    EXPECT_TRUE(isSky(probeGatherVis(rs(), float3(1, 1, 1), n)));
    R.probeOrigin.w = 1.0f;
    // Zero probes along an axis means no lookup at all.
    R.probeDims.z = 0;
    EXPECT_TRUE(isSky(probeGather(rs(), float3(1, 1, 1), n)));
    R.probeDims.z = 2;
    // Below the grid by more than a spacing (g.y < -1), and NaN.
    EXPECT_TRUE(isSky(probeGather(rs(), float3(1.0f, -1.0f, 1.0f), n)));
    EXPECT_TRUE(isSky(probeGather(rs(), float3(kNaN, 1.0f, 1.0f), n)));
    // Within one spacing below the lowest layer its probes are used (the point is lifted along n first).
    EXPECT_GT(probeGather(rs(), float3(1.0f, -0.6f, 1.0f), n).weight, 0.0f);
    // All eight invalid.
    for (std::size_t p = 0; p < masks.size(); ++p) sh[4 * p].w = 0.0f;
    EXPECT_TRUE(isSky(probeGather(rs(), float3(1, 1, 1), n)));
    EXPECT_TRUE(isSky(probeGatherVis(rs(), float3(1, 1, 1), n)));
}

// The floor under a sofa: the eight probes around the point sit inside the furniture or below the floor and
// are invalid. The valid probes around them light it, from the point's own side of the wall; the open sky
// would light it as if it stood outdoors.
TEST_F(WallRoom, EightInvalidProbesInsideTheGridTakeTheirNeighbours) {
    const float3 x(1.0f, 1.0f, 1.0f), up(0.0f, 1.0f, 0.0f);
    ProbeCell cell;
    ASSERT_TRUE(probeCellOf(R, x + 0.35f * up, cell));
    for (const std::size_t p : cell.index) sh[4 * p].w = 0.0f;
    for (const ProbeLookup& l : {probeGather(rs(), x, up), probeGatherVis(rs(), x, up)}) {
        EXPECT_GT(l.weight, 0.0f);
        EXPECT_NEAR(l.c0.x, 1.0f, 1e-5f); // the left side's red, not the sky's blue
        EXPECT_EQ(l.c0.y, 0.0f);
        EXPECT_EQ(l.c0.z, 0.0f);
        EXPECT_EQ(l.mask, uint4(1u, 0u, 0u, 0u));
    }
    // No free box holds the point: the valid neighbours' blend, nearer ones weighing more.
    for (auto& f : freeD) f = float4(0.0f);
    const ProbeLookup blend = probeGather(rs(), x, up);
    EXPECT_GT(blend.c0.x, blend.c0.y);
    EXPECT_GT(blend.c0.y, 0.0f);
    EXPECT_EQ(blend.c0.z, 0.0f);
    EXPECT_EQ(blend.mask, uint4(3u, 0u, 0u, 0u));
}

TEST_F(WallRoom, FallbacksAndMasks) {
    // Valid probes whose free boxes all miss the point still give their blend.
    for (auto& f : freeD) f = float4(0.0f);
    const ProbeLookup l = probeGather(rs(), float3(1.9f, 1.2f, 1.0f), float3(-1.0f, 0.0f, 0.0f));
    EXPECT_GT(l.weight, 0.0f);
    EXPECT_GT(l.c0.x, 0.0f);
    EXPECT_GT(l.c0.y, 0.0f);
    EXPECT_EQ(l.mask, uint4(3u, 0u, 0u, 0u));
    // Without mask words every light counts.
    R.probeDims.w = 0;
    EXPECT_EQ(probeGather(rs(), float3(1.0f, 1.0f, 1.0f), float3(0, 1, 0)).mask, uint4(0xFFFFFFFFu));
    // Under the ceiling facing up: the first attempt's point lies above the ceiling, so no probe is visible,
    // and the second attempt leaves the grid: the sky, not the cheap lookup's blend.
    R.probeDims.w = 1;
    const float3 x(1.0f, 2.9f, 1.0f), up(0.0f, 1.0f, 0.0f);
    EXPECT_GT(probeGather(rs(), x, up).weight, 0.0f);
    const ProbeLookup vis = probeGatherVis(rs(), x, up);
    EXPECT_EQ(vis.weight, 0.0f);
    EXPECT_EQ(vis.c0, float3(0, 0, 1));
    // With visibility rays off the visibility lookup is the cheap one.
    R.misc2.x = 0.0f;
    EXPECT_EQ(probeGatherVis(rs(), x, up).weight, probeGather(rs(), x, up).weight);
}

// The packets of probe-visibility rays see exactly what the one-ray test sees, behind walls and panes,
// for points on and off the probes, and for probes not asked for.
TEST(ProbeVisibility, PacketsMatchTheOneRayTest) {
    fixtures::Scene room;
    fixtures::buildTestRoom(room, false);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.2f, 2.2f), h(-0.2f, 2.7f);
    int visible = 0, hidden = 0;
    for (int k = 0; k < 2000; ++k) {
        const float3 a(u(rng), h(rng), u(rng));
        float3 b[8];
        for (int i = 0; i < 8; ++i) b[i] = i == 3 && k % 7 == 0 ? a : float3(u(rng), h(rng), u(rng));
        if (k % 11 == 0) b[5] = float3(kNaN, 1.0f, 0.0f);
        const std::uint32_t wanted = k % 5 == 0 ? 0xB5u : 0xFFu;
        for (const bool glass : {true, false}) {
            const std::uint32_t bits = probesVisible(room.opAS(), room.glassAS(), glass, a, b, wanted);
            for (int i = 0; i < 8; ++i) {
                const bool one =
                    (wanted >> i) & 1u && probeVisible(room.opAS(), room.glassAS(), glass, a, b[i]);
                ASSERT_EQ(((bits >> i) & 1u) != 0u, one) << k << " " << i << " glass " << glass;
                (one ? visible : hidden) += 1;
            }
        }
    }
    EXPECT_GT(visible, 2000);
    EXPECT_GT(hidden, 2000);
}

TEST(ProbeCell, OneProbeAxesClampToTheirOnlyProbe) {
    RasterUniforms R{};
    R.probeOrigin = float4(0.0f, 0.0f, 0.0f, 2.0f);
    R.probeDims = uint4(1, 1, 3, 0);
    ProbeCell cell;
    ASSERT_TRUE(probeCellOf(R, float3(0.7f, -0.5f, 2.5f), cell));
    for (int c = 0; c < 8; ++c) {
        EXPECT_LT(cell.index[c], 3u);
        EXPECT_EQ(cell.pos[c].x, 0.0f);
        EXPECT_EQ(cell.pos[c].y, 0.0f);
    }
    float sum = 0.0f;
    for (float w : cell.tri) sum += w;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(ProbeIrradiance, NonLinearL1) {
    // No light, and uniform light.
    EXPECT_EQ(shIrrNL1(0.0f, float3(1.0f), float3(0, 1, 0)), 0.0f);
    EXPECT_EQ(shIrrNL1(-1.0f, float3(0.0f), float3(0, 1, 0)), 0.0f);
    EXPECT_FLOAT_EQ(shIrrNL1(2.0f, float3(0.0f), float3(0, 0, 1)), 2.0f * 3.5449077f / 4.0f);
    // Bounds: never negative, at most the lobe's peak, and the mean over all normals is a0 / 4 (the mean of
    // the linear reconstruction) for any directionality.
    for (float r : {0.1f, 0.5f, 0.9f, 0.999f, 3.0f}) {
        const float c0 = 1.0f;
        const float3 dir = glm::normalize(float3(0.3f, 0.8f, -0.5f));
        const float3 cd = dir * (r * 3.5449077f * c0 / 2.0466534f);
        const float a0 = 3.5449077f * c0;
        const float rr = std::fmin(r, 0.999f);
        const float peak = a0 / 4.0f * ((1 - rr) / (1 + rr) + (1 - (1 - rr) / (1 + rr)) * (2.0f + 2.0f * rr));
        // The mean over the sphere reduces to one integral over the cosine to the dominant direction.
        double mean = 0.0;
        const int N = 20000;
        const float3 t = glm::normalize(glm::cross(dir, float3(1, 0, 0)));
        for (int i = 0; i < N; ++i) {
            const float mu = -1.0f + 2.0f * (float(i) + 0.5f) / float(N);
            const float3 n = mu * dir + std::sqrt(1.0f - mu * mu) * t;
            const float e = shIrrNL1(c0, cd, n);
            EXPECT_GE(e, 0.0f);
            EXPECT_LE(e, peak * 1.0001f);
            mean += e;
        }
        EXPECT_NEAR(mean / N, a0 / 4.0f, 2e-3f * a0) << r;
    }
    // Per channel with the (x, y, z) = (c3, c1, c2) bands.
    const float3 e = shIrradiance(float3(1.0f), float3(0.4f, 0, 0), float3(0), float3(0), float3(0, 1, 0));
    EXPECT_GT(e.x, shIrradiance(float3(1.0f), float3(0.4f, 0, 0), float3(0), float3(0), float3(0, -1, 0)).x);
    EXPECT_EQ(shRadiance(float3(1), float3(-10), float3(0), float3(0), float3(0, 1, 0)), float3(0.0f));
}

// The pair of lookups the ambient pass makes gives shIrradiance's bits for both directions: random
// coefficients with dark, uniform, nearly uniform and strongly directional channels.
TEST(ProbeIrradiance, PairGivesTheBitsOfTwoSingleLookups) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int bad = 0;
    for (int i = 0; i < 20000; ++i) {
        float3 c0(u(rng) + 0.5f, u(rng) + 0.5f, u(rng) + 0.5f);
        const float spread = i % 4 == 0 ? 1e-8f : (i % 4 == 1 ? 0.1f : 2.0f);
        float3 c1(u(rng), u(rng), u(rng)), c2(u(rng), u(rng), u(rng)), c3(u(rng), u(rng), u(rng));
        c1 *= spread, c2 *= spread, c3 *= spread;
        if (i % 9 == 0) c0.y = 0.0f;
        const float3 n1 = glm::normalize(float3(u(rng), u(rng), u(rng)) + float3(0.0f, 0.0f, 1e-3f));
        const float3 n2 = glm::normalize(float3(u(rng), u(rng), u(rng)) + float3(1e-3f, 0.0f, 0.0f));
        float3 e1, e2;
        shIrradiancePair(c0, c1, c2, c3, n1, n2, e1, e2);
        const float3 w1 = shIrradiance(c0, c1, c2, c3, n1), w2 = shIrradiance(c0, c1, c2, c3, n2);
        if (std::memcmp(&e1, &w1, sizeof e1) != 0 || std::memcmp(&e2, &w2, sizeof e2) != 0) ++bad;
    }
    EXPECT_EQ(bad, 0);
}

TEST(ShaderMinMax, NaNIsDropped) {
    EXPECT_EQ(minNum(kNaN, 2.0f), 2.0f);
    EXPECT_EQ(minNum(2.0f, kNaN), 2.0f);
    EXPECT_EQ(maxNum(kNaN, -1.0f), -1.0f);
    EXPECT_EQ(clampNum(kNaN, 0.0f, 60000.0f), 0.0f);
    EXPECT_EQ(clampNum(1e9f, 0.0f, 60000.0f), 60000.0f);
    EXPECT_EQ(clampNum(float3(kNaN, 1e9f, 3.0f), 0.0f, 60000.0f), float3(0.0f, 60000.0f, 3.0f));
    EXPECT_EQ(minNum(float3(kNaN, 1.0f, 5.0f), 4.0f), float3(4.0f, 1.0f, 4.0f));
    EXPECT_EQ(clampNum(float4(kNaN), 0.0f, 1.0f), float4(0.0f));
}

} // namespace
} // namespace qm
