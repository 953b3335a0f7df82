// Lamp light of the raster: the octahedral map's round trip, a strip's exact illuminance against many
// point lamps, shadow-map lookups (open, occluded, hard and soft, unshadowed records), the mask loop's
// buckets for 1 to 300 lamps, the falloff floor and the half-float caps, and the shadow-map kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fixtures/IntegratorScene.hpp"
#include "fixtures/ProgramTest.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Texture.hpp"
#include "raster/LampPoints.hpp"
#include "shaders/LampLighting.hpp"

namespace qm {
namespace {

GPURLight lampAt(float3 p, float3 axis, float exponent, float3 intensity, float radius, float index) {
    const Basis f = makeBasis(axis);
    GPURLight r;
    r.posIndex = float4(p, 0.0f);
    r.axisExp = float4(axis, exponent);
    r.intensity = float4(intensity, radius);
    r.frameU = float4(f.t, index);
    r.frameV = float4(f.b, luminance(intensity));
    return r;
}

TEST(Octahedral, RoundTripAtPolesAndSeams) {
    std::vector<float3> dirs = {{1, 0, 0},       {-1, 0, 0}, {0, 1, 0},   {0, -1, 0},  {0, 0, 1},
                                {0, 0, -1},      {1, 1, 0},  {-1, 1, 0},  {1, -1, 0},  {-1, -1, 0},
                                {1, 0, -1},      {0, 1, -1}, {-1, 0, -1}, {0, -1, -1}, {1e-7f, 0, -1},
                                {0, -1e-7f, -1}, {1, 1, -1}};
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    for (int i = 0; i < 200; ++i) dirs.push_back(float3(g(rng), g(rng), g(rng)));
    for (float3 d : dirs) {
        d = glm::normalize(d);
        const float2 e = octEncode(d);
        EXPECT_GE(e.x, 0.0f);
        EXPECT_LE(e.x, 1.0f);
        EXPECT_GE(e.y, 0.0f);
        EXPECT_LE(e.y, 1.0f);
        const float3 back = octDecode(e);
        EXPECT_NEAR(glm::length(back - d), 0.0f, 2e-6f) << d.x << " " << d.y << " " << d.z;
    }
    // The centre is the axis.
    EXPECT_NEAR(octEncode(float3(0, 0, 1)).x, 0.5f, 1e-7f);
}

TEST(StripLight, LineIrradianceMatchesManyPointLamps) {
    GPURLight L =
        lampAt(float3(0.0f, 2.5f, 0.0f), float3(0, -1, 0), 1.0f, float3(900.0f, 800.0f, 700.0f), 0.02f, 0);
    L.line = float4(0.6f, 0.0f, 0.1f, 4.0f);
    const float3 hu(L.line);
    struct Case {
        float3 x, n;
    };
    const Case cases[] = {
        {{0.3f, 0.0f, 0.4f}, {0, 1, 0}},
        {{1.5f, 0.5f, -0.3f}, glm::normalize(float3(-1.0f, 0.4f, 0.1f))},
        {{-2.0f, 1.0f, 0.5f}, glm::normalize(float3(1.0f, 0.05f, 0.0f))}, // clipped
        {{0.2f, 0.3f, 0.0f}, glm::normalize(float3(0.9f, 0.3f, 0.0f))}};  // strip crosses horizon
    for (const Case& c : cases) {
        double ref[3] = {0, 0, 0};
        const int M = 200000;
        for (int k = 0; k < M; ++k) {
            const float3 y = float3(L.posIndex) - hu + hu * (2.0f * (float(k) + 0.5f) / float(M));
            const float3 d = y - c.x;
            const double dist = glm::length(d);
            const double cosE = std::max(0.0, double(glm::dot(float3(0, -1, 0), -d)) / dist);
            const double cosR = std::max(0.0, double(glm::dot(c.n, d)) / dist);
            for (int ch = 0; ch < 3; ++ch) ref[ch] += L.intensity[ch] / M * cosE * cosR / (dist * dist);
        }
        const LineIrradiance li = lineIrradiance(L, c.x, c.n);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(li.E[ch], ref[ch], 1e-3 * ref[ch] + 1e-6) << ch;
        EXPECT_GE(li.foot, 0.0f);
        EXPECT_LE(li.foot, 1.0f);
    }
    // Behind the strip's plane: nothing. On the line itself with no radius: finite.
    EXPECT_EQ(lineIrradiance(L, float3(0.0f, 3.0f, 0.0f), float3(0, -1, 0)).E, float3(0.0f));
    GPURLight thin = L;
    thin.intensity.w = 0.0f;
    const LineIrradiance on = lineIrradiance(thin, float3(0.0f, 2.5f, 0.0f), float3(0, 1, 0));
    EXPECT_FALSE(badVec(on.E));
}

// An atlas of one layer holding one 512-texel map for a lamp 2 m above the origin, looking down.
class ShadowMap : public ::testing::Test {
protected:
    void SetUp() override {
        device = gpu::Device::createSystemDefault();
        gpu::TextureDescriptor d;
        d.textureType = gpu::TextureType::type2DArray;
        d.pixelFormat = gpu::PixelFormat::r32Float;
        d.width = d.height = 512;
        atlas = device->makeTexture(d);
        lamp = lampAt(float3(0.0f, 2.0f, 0.0f), float3(0, -1, 0), 1.0f, float3(100.0f), 0.3f, 0.0f);
    }
    // Fills the map: a blocker at `dist` where `blocked(direction)`, else open.
    template <class F>
    void fill(F blocked, float dist) {
        const float3 fU(lamp.frameU), fV(lamp.frameV), fW = glm::cross(fU, fV);
        for (std::uint32_t y = 0; y < 512; ++y)
            for (std::uint32_t x = 0; x < 512; ++x) {
                const float3 e = octDecode((float2(float(x), float(y)) + 0.5f) / 512.0f);
                const float3 dir = glm::normalize(e.x * fU + e.y * fV + e.z * fW);
                atlas->write(float4(blocked(dir) ? dist : 1e4f, 0, 0, 0), uint2(x, y), 0);
            }
    }
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::Texture> atlas;
    GPURLight lamp;
    const float4 soft{512.0f, 1.0f, 512.0f, 2.0f}, hard{512.0f, 1.0f, 512.0f, 1.0f},
        off{512.0f, 1.0f, 512.0f, 0.0f};
};

TEST_F(ShadowMap, OpenOccludedHardAndSoft) {
    const float3 x(0.1f, 0.0f, 0.0f), up(0, 1, 0);
    fill([](float3) { return false; }, 0.0f);
    EXPECT_EQ(lampShadow(atlas.get(), lamp, x, up, soft), 1.0f);
    EXPECT_EQ(lampShadow(atlas.get(), lamp, x, up, hard), 1.0f);
    fill([](float3) { return true; }, 1.0f);
    EXPECT_EQ(lampShadow(atlas.get(), lamp, x, up, soft), 0.0f);
    EXPECT_EQ(lampShadow(atlas.get(), lamp, x, up, hard), 0.0f);
    EXPECT_EQ(lampShadow(atlas.get(), lamp, x, up, off), 1.0f);
    // A half-plane blocker 1 m below the lamp: just inside its shadow the hard test is dark while the soft
    // one sees part of the lamp through the penumbra.
    fill([](float3 d) { return d.x < 0.0f; }, 1.0f);
    const float3 inside(-0.05f, 0.0f, 0.0f);
    EXPECT_EQ(lampShadow(atlas.get(), lamp, inside, up, hard), 0.0f);
    const float s = lampShadow(atlas.get(), lamp, inside, up, soft);
    EXPECT_GT(s, 0.0f);
    EXPECT_LT(s, 1.0f);
    EXPECT_EQ(lampShadow(atlas.get(), lamp, float3(1.0f, 0.0f, 0.0f), up, soft), 1.0f);
    EXPECT_EQ(lampShadow(atlas.get(), lamp, float3(-1.0f, 0.0f, 0.0f), up, soft), 0.0f);
}

TEST_F(ShadowMap, UnshadowedCases) {
    fill([](float3) { return true; }, 1.0f);
    // The lamp at the lookup point, a record without a map, no atlas, and a tile past the atlas.
    EXPECT_EQ(lampShadow(atlas.get(), lamp, float3(0.0f, 2.0f, 0.0f), float3(0.0f), soft), 1.0f);
    GPURLight noMap = lamp;
    noMap.frameU.w = -1.0f;
    EXPECT_EQ(lampShadow(atlas.get(), noMap, float3(0.1f, 0, 0), float3(0, 1, 0), soft), 1.0f);
    noMap.frameU.w = 5.0f;
    EXPECT_EQ(lampShadow(atlas.get(), noMap, float3(0.1f, 0, 0), float3(0, 1, 0), soft), 1.0f);
    EXPECT_EQ(lampShadow(nullptr, lamp, float3(0.1f, 0, 0), float3(0, 1, 0), soft), 1.0f);
}

// The shadow gathers read the atlas in place: each is the clamped nearest sampler's gather of the same
// coordinates, over random distances in two layers, tiles at the corners and the middle, points past every
// edge of the tile, and a layer past the last.
TEST_F(ShadowMap, GathersAreTheSamplersGathers) {
    gpu::TextureDescriptor d;
    d.textureType = gpu::TextureType::type2DArray;
    d.pixelFormat = gpu::PixelFormat::r32Float;
    d.width = d.height = kShadowAtlasSize;
    d.arrayLength = 2;
    auto layers = device->makeTexture(d);
    ASSERT_TRUE(layers);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (std::uint32_t l = 0; l < 2; ++l)
        for (std::uint32_t y = 0; y < kShadowAtlasSize; ++y)
            for (std::uint32_t x = 0; x < kShadowAtlasSize; ++x)
                layers->write(float4(10.0f * unit(rng), 0, 0, 0), uint2(x, y), l);
    const float S = 128.0f;
    int bad = 0;
    for (const float2 origin : {float2(0.0f), float2(384.0f, 384.0f), float2(128.0f, 256.0f)})
        for (std::uint32_t layer : {0u, 1u, 7u})
            for (int k = 0; k < 200; ++k) {
                const float2 p(-3.0f + (S + 6.0f) * unit(rng), -3.0f + (S + 6.0f) * unit(rng));
                const float4 got = lampShadowGather(*layers, p, origin, S, layer);
                const float2 base = clampNum(float2(std::floor(p.x), std::floor(p.y)), 0.0f, S - 2.0f);
                const float4 want =
                    rNearestClamp().gather(*layers, (origin + base + 1.0f) / float(kShadowAtlasSize), layer);
                if (got != want && bad++ < 3) ADD_FAILURE() << p.x << "," << p.y << " layer " << layer;
            }
    EXPECT_EQ(bad, 0);
}

// One lamp point per scene light, every light in its own range.
struct MaskedLamps {
    std::vector<GPURLight> rl;
    std::vector<uint2> ranges;
    RasterScene rs(std::uint32_t n) const {
        RasterScene r;
        r.R.lightInfo.x = n;
        r.rl = rl.data();
        r.rlCount = rl.size();
        r.ranges = ranges.data();
        r.rangeCount = ranges.size();
        return r;
    }
};

TEST(LightMasks, BucketsVisitExactlyTheirLamps) {
    std::mt19937 rng(3);
    for (std::uint32_t n : {1u, 2u, 31u, 32u, 33u, 100u, 128u, 129u, 200u, 300u}) {
        MaskedLamps m;
        for (std::uint32_t l = 0; l < n; ++l) {
            m.rl.push_back(lampAt(float3(0.0f), float3(0, -1, 0), 1.0f, float3(1.0f), 0.0f, float(l)));
            m.rl.back().posIndex.w = float(l);
            m.ranges.push_back(uint2(l, 1u));
        }
        const std::uint32_t B = std::min(n, 128u);
        for (int trial = 0; trial < 4; ++trial) {
            uint4 mask(rng(), rng(), rng(), rng());
            if (trial == 0) mask = uint4(0xFFFFFFFFu);
            std::vector<std::uint32_t> seen;
            forMaskedRLights(m.rs(n), mask, float3(0.0f), [&](std::size_t j) -> std::size_t {
                seen.push_back(std::uint32_t(m.rl[j].posIndex.w));
                return 0;
            });
            std::vector<std::uint32_t> want;
            for (std::uint32_t l = 0; l < n; ++l) {
                const std::uint32_t b = lightBucketOf(l, n, B);
                if (mask[b >> 5] & (1u << (b & 31))) want.push_back(l);
            }
            EXPECT_EQ(seen, want) << n;
        }
        // Every light belongs to the bucket whose range holds it.
        for (std::uint32_t l = 0; l < n; ++l) {
            const std::uint32_t b = lightBucketOf(l, n, B);
            EXPECT_GE(l, lightBucketLo(b, n, B));
            EXPECT_LT(l, lightBucketLo(b + 1, n, B));
        }
    }
}

// Lamps along a row of rooms 150 m long, bucketed as the light tree orders them (nearby lamps together), lit
// by spheres, discs with narrow and wide lobes and strips, over three orders of magnitude of intensity.
LampPoints rowOfLamps(int n, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<GPULight> lights;
    for (int i = 0; i < n; ++i) {
        GPULight L;
        const float3 c(150.0f * float(i) / float(n) + u(rng), 2.0f + u(rng), 4.0f * u(rng));
        const int type = i % 3;
        L.posType = float4(c, float(type));
        L.normalRadius = float4(0, -1, 0, 0.02f + 0.1f * u(rng));
        L.radiance = float4(float3(std::pow(10.0f, 1.0f + 3.0f * u(rng))), 0.0f);
        if (type == 0) {
            L.uArea = float4(1, 0, 0, 0.01f + 0.05f * u(rng));
            L.vExp = float4(0, 0, 1, i % 2 ? 1.0f : 40.0f);
        } else if (type == 2) {
            L.uArea = float4(0.2f + 1.5f * u(rng), 0.0f, 0.0f, 0.1f);
            L.vExp = float4(0.0f, 0.0f, 0.03f, 1.0f);
        }
        lights.push_back(L);
    }
    return buildLampPoints(lights);
}

TEST(LightMasks, BucketsOutOfReachArePassedByWithTheSameLight) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const auto fx = fixtures::Shared::get().tables;
    // At 5000 lamps a bucket holds 39 and is walked by blocks of 32.
    for (const int n : {5, 128, 700, 5000}) {
        const LampPoints pts = rowOfLamps(n, rng);
        ASSERT_EQ(pts.buckets.size(), std::size_t(std::min(n, 128) + (n + 31) / 32));
        RasterScene all;
        all.R.lightInfo.x = std::uint32_t(n);
        all.R.params.w = 1.0f;
        all.rl = pts.records.data();
        all.rlCount = pts.records.size();
        all.ranges = pts.ranges.data();
        all.rangeCount = pts.ranges.size();
        RasterScene culled = all;
        culled.buckets = pts.buckets.data();
        culled.bucketCount = pts.buckets.size();

        std::size_t visitsAll = 0, visitsCulled = 0;
        int lit = 0;
        for (int k = 0; k < 400; ++k) {
            // Half the points among the lamps, half anywhere along the row.
            const float3 near(pts.records[rng() % pts.records.size()].posIndex);
            const float3 x = k % 2 ? near + float3(8.0f * u(rng) - 4.0f, -2.0f * u(rng), 8.0f * u(rng) - 4.0f)
                                   : float3(-10.0f + 170.0f * u(rng), 3.0f * u(rng), -3.0f + 10.0f * u(rng));
            const float3 nrm = glm::normalize(float3(u(rng) - 0.5f, 0.3f + u(rng), u(rng) - 0.5f));
            const float3 wo = glm::normalize(float3(u(rng) - 0.5f, 1.0f, u(rng) - 0.5f));
            const uint4 mask(rng(), rng(), rng(), rng());
            forMaskedRLights(all, mask, x, [&](std::size_t) -> std::size_t { return ++visitsAll, 0; });
            forMaskedRLights(culled, mask, x, [&](std::size_t) -> std::size_t { return ++visitsCulled, 0; });
            const BSDF bs = makeBSDF(fx.dfgBuf->contentsAs<float2>(), fx.dfgAvgBuf->contentsAs<float4>(),
                                     float3(0.7f), 0.0f, 0.3f, fmax(glm::dot(nrm, wo), 1e-4f));
            const LampHalfRes a = lampHalfRes(all, bs, x, nrm, wo, mask, true);
            const LampHalfRes b = lampHalfRes(culled, bs, x, nrm, wo, mask, true);
            EXPECT_EQ(a.E, b.E) << n << " at " << x.x << "," << x.y << "," << x.z;
            EXPECT_EQ(a.spec, b.spec);
            EXPECT_EQ(lampDirect(all, bs, x, nrm, nrm, mask), lampDirect(culled, bs, x, nrm, nrm, mask));
            const Basis f = makeBasis(-nrm);
            EXPECT_EQ(lampsThroughFrosted(all, x, -nrm, f.t, f.b, nrm, float3(0, 0, 1), 0.3f, 1.5f,
                                          float3(0.9f), mask),
                      lampsThroughFrosted(culled, x, -nrm, f.t, f.b, nrm, float3(0, 0, 1), 0.3f, 1.5f,
                                          float3(0.9f), mask));
            lit += maxComp(a.E) > 0.0f;
        }
        EXPECT_GT(lit, 20) << n; // the comparison is not between two dark scenes
        // Points far down the row skip the rooms their lamps cannot reach.
        if (n == 128 || n == 700) {
            EXPECT_LT(visitsCulled, visitsAll / 2) << n;
        }
        // Blocks pass by more than their buckets alone.
        if (n == 5000) {
            RasterScene bucketsOnly = culled;
            bucketsOnly.bucketCount = 128;
            std::size_t byBuckets = 0, byBlocks = 0;
            for (int k = 0; k < 50; ++k) {
                const float3 x(-10.0f + 170.0f * u(rng), 1.5f, 2.0f);
                forMaskedRLights(bucketsOnly, uint4(~0u), x,
                                 [&](std::size_t) -> std::size_t { return ++byBuckets, 0; });
                forMaskedRLights(culled, uint4(~0u), x,
                                 [&](std::size_t) -> std::size_t { return ++byBlocks, 0; });
            }
            EXPECT_LT(byBlocks, byBuckets);
        }
        // Without a cut-off every bucket reaches everywhere.
        culled.R.params.w = 0.0f;
        std::size_t visits = 0;
        forMaskedRLights(culled, uint4(~0u), float3(1e4f),
                         [&](std::size_t) -> std::size_t { return ++visits, 0; });
        EXPECT_EQ(visits, pts.records.size());
    }
}

TEST(LampDirect, FalloffFloorCutoffAndCaps) {
    MaskedLamps m;
    // A tiny bright bulb with no radius, right at the shaded point's surface.
    m.rl.push_back(lampAt(float3(0.0f, 0.001f, 0.0f), float3(0, -1, 0), 0.0f, float3(5000.0f), 0.0f, -1.0f));
    m.ranges.push_back(uint2(0u, 1u));
    RasterScene rs = m.rs(1);
    rs.R.params.w = 1.0f; // cut-off in lux
    const auto fx = fixtures::Shared::get().tables;
    BSDF bs = makeBSDF(fx.dfgBuf->contentsAs<float2>(), fx.dfgAvgBuf->contentsAs<float4>(), float3(0.8f),
                       1.0f, 0.2f, 1.0f);
    const LampHalfRes h =
        lampHalfRes(rs, bs, float3(0.0f), float3(0, 1, 0), float3(0, 1, 0), uint4(~0u), true);
    EXPECT_FALSE(badVec(h.E));
    EXPECT_LE(maxComp(h.E), kHalfRadianceCap);
    EXPECT_LE(maxComp(h.spec), kHalfRadianceCap);
    EXPECT_EQ(maxComp(h.E), kHalfRadianceCap);
    // Below the cut-off nothing; between one and two cut-offs the light fades in.
    m.rl[0] = lampAt(float3(0.0f, 1.0f, 0.0f), float3(0, -1, 0), 0.0f, float3(1.0f), 0.0f, -1.0f);
    rs = m.rs(1);
    BSDF white;
    white.diffuse = float3(1.0f);
    const float3 x(0.0f), up(0, 1, 0);
    rs.R.params.w = 2.0f;
    EXPECT_EQ(lampDirect(rs, white, x, up, up, uint4(~0u)), float3(0.0f));
    rs.R.params.w = 0.5f;
    EXPECT_NEAR(lampDirect(rs, white, x, up, up, uint4(~0u)).x, 1.0f, 1e-5f);
    rs.R.params.w = 0.75f; // eLum / cutoff - 1 = 1/3
    EXPECT_NEAR(lampDirect(rs, white, x, up, up, uint4(~0u)).x, 1.0f / 3.0f, 1e-5f);
    // A mask without the lamp's bucket skips it.
    rs.R.params.w = 0.5f;
    EXPECT_EQ(lampDirect(rs, white, x, up, up, uint4(0u)), float3(0.0f));
}

class LampShadowGenKernel : public fixtures::ProgramTest {};

TEST_F(LampShadowGenKernel, DistancesToTheFirstBlocker) {
    // A floor 2 m below two lamps, a frosted pane under the second.
    fixtures::Scene scene;
    const std::uint32_t grey = scene.material(fixtures::makeMaterial(float3(0.5f), 0.8f));
    const std::uint32_t frosted =
        scene.material(fixtures::makeMaterial(float3(0.9f), 0.1f, 0.0f, float3(0.0f), 1.5f, 0.3f));
    scene.quad(float3(-50, 0, -50), float3(-50, 0, 50), float3(50, 0, 50), float3(50, 0, -50), grey);
    scene.glassQuad(float3(9, 1, -1), float3(9, 1, 1), float3(11, 1, 1), float3(11, 1, -1), frosted);
    scene.finish();
    std::vector<GPURLight> rl = {lampAt(float3(0, 2, 0), float3(0, -1, 0), 1.0f, float3(1.0f), 0.1f, 0.0f),
                                 lampAt(float3(10, 2, 0), float3(0, -1, 0), 1.0f, float3(1.0f), 0.1f, 1.0f)};
    auto rlBuf = device_->makeBuffer(rl.data(), rl.size() * sizeof(GPURLight));
    auto mats = device_->makeBuffer(scene.S.mats, 2 * sizeof(Material));
    auto auxInfo = device_->makeBuffer(scene.S.auxInfo, 2 * sizeof(uint2));
    gpu::TextureDescriptor d;
    d.textureType = gpu::TextureType::type2DArray;
    d.pixelFormat = gpu::PixelFormat::r32Float;
    d.width = d.height = 512;
    auto atlas = device_->makeTexture(d);
    const std::uint32_t S = 256, T = 2, glass = 1;
    const GPUShadowGenParams params{uint4(S, 2, 0, T)};
    auto cb = queue_->makeCommandBuffer();
    auto enc = cb->makeComputeCommandEncoder();
    enc->setComputePipelineState(pipeline("lampShadowGen"));
    enc->setBytes(&params, sizeof params, ShadowGenBinding::params);
    enc->setBuffer(rlBuf, 0, ShadowGenBinding::rlights);
    enc->setAccelerationStructure(scene.opASShared(), ShadowGenBinding::opAS);
    enc->setAccelerationStructure(scene.glassASShared(), ShadowGenBinding::glassAS);
    enc->setBuffer(auxInfo, 0, ShadowGenBinding::auxInfo);
    enc->setBuffer(mats, 0, ShadowGenBinding::mats);
    enc->setBytes(&glass, sizeof glass, ShadowGenBinding::hasGlass);
    enc->setTexture(atlas, ShadowGenBinding::atlas);
    enc->dispatchThreads(gpu::Size{S, S, 2}, gpu::Size{8, 8, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), gpu::CommandBufferStatus::completed);
    // The centre texel looks straight down: the floor at 2 m, the frosted pane at 1 m; upward nothing.
    const std::uint32_t c = S / 2;
    EXPECT_NEAR(atlas->read(uint2(c, c), 0).x, 2.0f, 1e-3f);
    EXPECT_NEAR(atlas->read(uint2(S + c, c), 0).x, 1.0f, 1e-3f);
    EXPECT_EQ(atlas->read(uint2(0, 0), 0).x, 1e4f);
    // The lookups agree: lit where the map is open, shadowed under the pane.
    const float4 info(float(S), float(T), 512.0f, 2.0f);
    EXPECT_EQ(lampShadow(atlas.get(), rl[0], float3(0.3f, 0.0f, 0.2f), float3(0, 1, 0), info), 1.0f);
    EXPECT_EQ(lampShadow(atlas.get(), rl[1], float3(10.1f, 0.0f, 0.1f), float3(0, 1, 0), info), 0.0f);
}

} // namespace
} // namespace qm
