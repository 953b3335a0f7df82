// The realtime passes' surface records: the roughness/metal code and its mirror test, and the taps that
// read half-resolution images from full-resolution fragments.
#include <cmath>

#include <gtest/gtest.h>

#include "shaders/RasterSurface.hpp"

namespace qm {
namespace {

TEST(RoughMetalCode, StoredCodesDecodeToTheMaterial) {
    struct Case {
        float roughness, metallic;
        int stored; // the 8-bit channel
        bool metal;
        float decoded;
    } cases[] = {
        {0.0f, 1.0f, 131, true, 0.0315f}, // chrome: clamped to 0.03, a mirror
        {1.0f, 0.0f, 127, false, 1.0f},   // the roughest dielectric
        {0.5f, 0.2f, 63, false, 0.4980f}, // metallic up to 0.5 counts as a dielectric
        {0.5f, 0.6f, 191, true, 0.5020f}, {1.0f, 1.0f, 254, true, 0.9962f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.roughness);
        const float code = storedRoughMetalCode(c.roughness, c.metallic);
        EXPECT_EQ(floatToUnorm8(code), c.stored);
        const RoughMetal rm = decodeRoughMetal(code);
        EXPECT_EQ(rm.metal, c.metal);
        EXPECT_NEAR(rm.roughness, c.decoded, 2e-4f);
        EXPECT_FALSE(frostedCode(code));
        // The round trip is within one step of the 8-bit code.
        EXPECT_NEAR(rm.roughness, std::fmin(std::fmax(c.roughness, 0.03f), 1.0f), 2.0f / 255.0f);
    }
    EXPECT_TRUE(frostedCode(kFrostedCode));
}

// The main pass knows the material, the ambient pass only the stored code: near the mirror limit both must
// give the same answer.
TEST(RoughMetalCode, BothPassesAgreeAtTheMirrorLimit) {
    const float limit = 0.15f;
    int mirrors = 0, others = 0;
    for (float r = 0.140f; r <= 0.160f; r += 0.0005f) {
        for (float metallic : {0.0f, 1.0f}) {
            SCOPED_TRACE(r);
            const bool main = mirrorLikeMaterial(r, metallic, limit);
            const bool ambient =
                mirrorLikeCode(unorm8ToFloat(floatToUnorm8(roughMetalCode(r, metallic))), limit);
            EXPECT_EQ(main, ambient);
            if (metallic > 0.5f) (main ? mirrors : others)++;
        }
    }
    // Both sides of the limit are reached.
    EXPECT_GT(mirrors, 0);
    EXPECT_GT(others, 0);
    for (float r : {0.1495f, 0.15f, 0.1505f, 0.152f, 0.153f}) {
        EXPECT_EQ(mirrorLikeMaterial(r, 1.0f, limit), mirrorLikeCode(storedRoughMetalCode(r, 1.0f), limit))
            << r;
    }
    // A metal of roughness 0.152 shares its 8-bit code with 0.15 (146/255, read back as 0.1491): the
    // ambient pass traces its reflection, so the main pass must treat it as a mirror too; 0.154 is not.
    EXPECT_TRUE(mirrorLikeMaterial(0.152f, 1.0f, limit));
    EXPECT_TRUE(mirrorLikeMaterial(0.153f, 1.0f, limit));
    EXPECT_FALSE(mirrorLikeMaterial(0.1535f, 1.0f, limit));
    EXPECT_FALSE(mirrorLikeMaterial(0.0f, 0.0f, limit)); // dielectrics are never mirrors
}

TEST(HalfResTaps, WeightsFollowBilinearAndSurfaceMatch) {
    // A 4 x 4 half-resolution buffer of one flat surface at 5 m facing +z.
    const float3 n(0, 0, 1);
    const auto flat = [&](int2) { return float4(n, 5.0f); };
    const float2 half(4, 4), full(8, 8);
    // Half-way between texel centres (1, 1) and (2, 2): four equal weights.
    HalfResTaps T = halfResTaps(flat, float2(4.0f, 4.0f), 5.0f, n, half, full);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(T.w[k], 0.25f, 1e-6f);
    EXPECT_EQ(T.c[0], int2(1, 1));
    EXPECT_EQ(T.c[3], int2(2, 2));
    // On a texel centre: almost all of the weight.
    T = halfResTaps(flat, float2(3.0f, 3.0f), 5.0f, n, half, full);
    EXPECT_GT(T.w[0], 0.99f);
    float sum = 0.0f;
    for (float w : T.w) sum += w;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // At the image's corner the taps are clamped into it.
    T = halfResTaps(flat, float2(0.5f, 0.5f), 5.0f, n, half, full);
    for (const int2& c : T.c) EXPECT_TRUE(c.x >= 0 && c.y >= 0);
    // Across a depth edge (texels with x >= 2 at 9 m) and a normal edge (y >= 2 facing +x), the other
    // surface gets next to nothing.
    const auto edges = [&](int2 c) {
        if (c.x >= 2) return float4(n, 9.0f);
        if (c.y >= 2) return float4(1, 0, 0, 5.0f);
        return float4(n, 5.0f);
    };
    T = halfResTaps(edges, float2(4.0f, 4.0f), 5.0f, n, half, full);
    EXPECT_GT(T.w[0], 0.99f); // (1, 1): the same surface
    EXPECT_LT(T.w[1], 1e-3f); // (2, 1): 4 m farther
    EXPECT_LT(T.w[2], 1e-2f); // (1, 2): at right angles
    // Sky texels only keep the small floor; with nothing matching the weights stay defined.
    const auto sky = [](int2) { return float4(0.0f); };
    T = halfResTaps(sky, float2(4.0f, 4.0f), 5.0f, n, half, full);
    for (float w : T.w) EXPECT_NEAR(w, 0.25f, 1e-6f);
}

TEST(Hash12, UniformNumbersPerPixelAndStream) {
    EXPECT_NE(hash12(uint2(3, 4), 1), hash12(uint2(3, 4), 2));
    EXPECT_NE(hash12(uint2(3, 4), 1), hash12(uint2(4, 3), 1));
    double sum = 0.0;
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            const float h = hash12(uint2(x, y), 1);
            ASSERT_TRUE(h >= 0.0f && h < 1.0f);
            sum += h;
        }
    EXPECT_NEAR(sum / 4096.0, 0.5, 0.02);
}

} // namespace
} // namespace qm
