// Lamp points made from the scene's lamps (spheres, strips, discs), their ranges and mask words, and the
// shadow atlas's tile, layer and batch sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "raster/LampPoints.hpp"
#include "shaders/Utility.hpp"

namespace qm {
namespace {

// Packs a scene light the way buildLampPoints reads it: each scalar rides in the w of a vector,
// with the type stored as a float in posType.w. For a strip, u is the half-length vector and v the
// half-width vector.
GPULight light(int type, float3 centre, float3 normal, float radius, float3 u, float area, float3 v,
               float exponent, float3 radiance) {
    GPULight L;
    L.posType = float4(centre, float(type));
    L.normalRadius = float4(normal, radius);
    L.uArea = float4(u, area);
    L.vExp = float4(v, exponent);
    L.radiance = float4(radiance, 0.0f);
    return L;
}

// The argument is half the strip's length, so 1.5 means 3 m, and four points per metre give 12.
// The count is held between 1 and 12.
TEST(LampPoints, StripPointCountTable) {
    EXPECT_EQ(stripPointCount(1.5f), 12u); // a 3 m strip
    EXPECT_EQ(stripPointCount(0.5f), 4u);  // 1 m
    EXPECT_EQ(stripPointCount(0.05f), 1u); // 0.1 m
    EXPECT_EQ(stripPointCount(0.0f), 1u);
    EXPECT_EQ(stripPointCount(100.0f), 12u);
    // Infinity gives 1, not the cap of 12, so non-finite lengths have to be caught before the
    // clamp.
    EXPECT_EQ(stripPointCount(std::numeric_limits<float>::infinity()), 1u);
    EXPECT_EQ(stripPointCount(std::numeric_limits<float>::quiet_NaN()), 1u);
}

TEST(LampPoints, SpheresStripsAndDiscs) {
    // The order fixes the record indices below: sphere at 0, strip at 1 to 5, disc at 6. The
    // strip's normal has length 2, so its axis only matches if it is normalised.
    const std::vector<GPULight> lights = {
        light(1, float3(0, 2, 0), float3(0, -1, 0), 0.05f, float3(0), 0.0f, float3(0), 0.0f, float3(100.0f)),
        light(2, float3(3, 2.5f, 0), float3(0, -2, 0), 0.5f, float3(0.5f, 0, 0), 0.1f, float3(0, 0, 0.05f),
              1.0f, float3(200.0f)),
        light(0, float3(-2, 2.8f, 1), float3(0, 0.2f, 0), 0.1f, float3(0), 0.0314f, float3(0), 0.5f,
              float3(300.0f)),
    };
    const LampPoints pts = buildLampPoints(lights);
    // The strip yields five records: one for the whole line, then the stripPointCount(0.5) = 4
    // points.
    ASSERT_EQ(pts.records.size(), 1u + 5u + 1u);
    EXPECT_EQ(pts.ranges, (std::vector<uint2>{uint2(0, 1), uint2(1, 5), uint2(6, 1)}));
    EXPECT_EQ(pts.maskLights, 3u);
    EXPECT_EQ(pts.maskWords, 1u);

    const GPURLight& s = pts.records[0];
    EXPECT_EQ(float3(s.axisExp), float3(0, -1, 0));
    EXPECT_EQ(s.axisExp.w, 0.0f);
    // A sphere's intensity is its radiance times the area of its silhouette, pi r^2. Its exponent
    // of 0 leaves the emission without a cosine falloff about the axis.
    EXPECT_FLOAT_EQ(s.intensity.x, 100.0f * 3.1415925f * 0.05f * 0.05f);
    EXPECT_EQ(s.intensity.w, 0.05f);
    EXPECT_EQ(s.posIndex.w, 0.0f);

    const GPURLight& line = pts.records[1];
    // The line record keeps the half-length vector in xyz and the number of points that follow it
    // in w.
    EXPECT_EQ(line.line, float4(0.5f, 0, 0, 4.0f));
    EXPECT_FLOAT_EQ(line.intensity.x, 200.0f * 0.1f);
    EXPECT_FLOAT_EQ(line.intensity.w, 0.05f);
    EXPECT_EQ(float3(line.axisExp), float3(0, -1, 0));
    EXPECT_EQ(line.axisExp.w, 1.0f);
    for (int k = 0; k < 4; ++k) {
        const GPURLight& p = pts.records[2 + k];
        EXPECT_NEAR(p.posIndex.x, 3.0f + 0.5f * (float(2 * k + 1) / 4.0f - 1.0f) * 1.0f + 0.0f, 1e-6f);
        EXPECT_EQ(p.posIndex.w, 1.0f);
        // The four points share the line's 20 as 5 each. Line and points therefore carry the same
        // light twice, and adding both would double it.
        EXPECT_FLOAT_EQ(p.intensity.x, 200.0f * 0.1f / 4.0f);
        // Here h / K = 0.5 / 4 = 0.125 exceeds the half width of 0.05.
        EXPECT_FLOAT_EQ(p.intensity.w, 0.125f); // max(half width, h / K)
        EXPECT_EQ(p.line, float4(0.0f));
    }
    // The strip's points are the centres of four equal segments from x = 2.5 to 3.5.
    EXPECT_NEAR(pts.records[2].posIndex.x, 2.625f, 1e-6f);
    EXPECT_NEAR(pts.records[5].posIndex.x, 3.375f, 1e-6f);

    const GPURLight& disc = pts.records[6];
    // Normalising would have turned this axis upward; the fallback is straight down.
    EXPECT_EQ(float3(disc.axisExp), float3(0, -1, 0)); // a normal of length 0.2 is no axis
    EXPECT_EQ(disc.axisExp.w, 1.0f);                   // exponent at least 1
    EXPECT_FLOAT_EQ(disc.intensity.x, 300.0f * 0.0314f);
    EXPECT_EQ(disc.intensity.w, 0.1f);

    // Every record: an orthonormal frame about its axis, its own index, the luminance of its intensity.
    for (std::size_t i = 0; i < pts.records.size(); ++i) {
        const GPURLight& r = pts.records[i];
        // The index counts records, not lights, so the strip's line record takes a number too.
        EXPECT_EQ(r.frameU.w, float(i));
        EXPECT_FLOAT_EQ(r.frameV.w, luminance(float3(r.intensity)));
        // The cross product checks handedness as well: U x V must give the axis, not its opposite.
        EXPECT_NEAR(glm::length(glm::cross(float3(r.frameU), float3(r.frameV)) - float3(r.axisExp)), 0.0f,
                    1e-6f);
    }
}

TEST(LampPoints, NoLightsAndMaskWords) {
    const LampPoints none = buildLampPoints({});
    EXPECT_TRUE(none.records.empty());
    // With no lights the range table still holds one zero entry, so it is never empty.
    EXPECT_EQ(none.ranges, (std::vector<uint2>{uint2(0u)}));
    EXPECT_EQ(none.maskWords, 0u);
    EXPECT_EQ(lightMaskWords(0), 0u);
    EXPECT_EQ(lightMaskWords(1), 1u);
    EXPECT_EQ(lightMaskWords(32), 1u);
    // One bit per light, rounded up to whole words, until 128 bits are used; beyond that lights
    // share bits and the count stays at 4.
    EXPECT_EQ(lightMaskWords(33), 2u);
    EXPECT_EQ(lightMaskWords(128), 4u);
    EXPECT_EQ(lightMaskWords(129), 4u);
    EXPECT_EQ(lightMaskWords(300), 4u);
    // A row of unknown shape, or a non-finite one, is a disc and never an undefined conversion.
    GPULight odd =
        light(0, float3(0), float3(0, -1, 0), 0.1f, float3(0), 0.01f, float3(0), 1.0f, float3(1.0f));
    odd.posType.w = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(buildLampPoints(std::vector<GPULight>{odd}).records.size(), 1u);
}

// Tile size times tiles per side is 512 in each row, and the tile halves once the maps would need
// more than 512 layers. For 513 maps, 512-texel tiles need 513 layers, so 256-texel tiles go four
// to a layer: 513 / 4 rounds up to 129. At 64 texels the halving stops, and 32769 maps need 513
// layers and do not fit. A batch is 64 layers' worth of maps.
TEST(ShadowAtlas, TileTable) {
    struct Case {
        std::int64_t n, tile, perSide, layers, batch;
        bool fits;
    };
    const Case cases[] = {{0, 512, 1, 1, 64, true},         {1, 512, 1, 1, 64, true},
                          {512, 512, 1, 512, 64, true},     {513, 256, 2, 129, 256, true},
                          {2048, 256, 2, 512, 256, true},   {2049, 128, 4, 129, 1024, true},
                          {8193, 64, 8, 129, 4096, true},   {32768, 64, 8, 512, 4096, true},
                          {32769, 64, 8, 513, 4096, false}, {600000, 64, 8, 9375, 4096, false}};
    for (const Case& c : cases) {
        const ShadowAtlasLayout a = shadowAtlasLayout(c.n);
        EXPECT_EQ(a.tile, c.tile) << c.n;
        EXPECT_EQ(a.tilesPerSide, c.perSide) << c.n;
        EXPECT_EQ(a.layers, c.layers) << c.n;
        EXPECT_EQ(a.mapsPerBatch, c.batch) << c.n;
        EXPECT_EQ(a.fits, c.fits) << c.n;
        // Texels count the maps' own tiles, not whole layers, so zero maps give 0 although one
        // layer is still laid out.
        EXPECT_EQ(a.texels, c.n * c.tile * c.tile) << c.n;
    }
    // 600000 x 64 x 64 is past the signed 32-bit range, so the product must be formed in 64 bits.
    EXPECT_EQ(shadowAtlasLayout(600000).texels, 2457600000);
}

} // namespace
} // namespace qm
