// Base-colour sampling with a ray-cone footprint: which mip level a hit selects, and the wrap modes.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "shaders/BaseTexture.hpp"

using namespace qm;

namespace {

constexpr std::uint32_t kSize = 64;

// A 64 x 64 array of two layers with a full mip chain. Layer 0: red = the mip level, green = x of the texel
// centre in [0, 1] at level 0. Layer 1: blue = 1 everywhere.
class BaseTextureTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = gpu::Device::createSystemDefault();
        ASSERT_TRUE(device_);
        gpu::TextureDescriptor d;
        d.textureType = gpu::TextureType::type2DArray;
        d.pixelFormat = gpu::PixelFormat::rgba32Float;
        d.width = d.height = kSize;
        d.arrayLength = 2;
        d.mipmapLevelCount = gpu::TextureDescriptor::fullMipCount(kSize, kSize);
        tex_ = device_->makeTexture(d);
        ASSERT_TRUE(tex_);
        for (std::uint32_t level = 0; level < d.mipmapLevelCount; ++level) {
            const std::uint32_t w = tex_->levelWidth(level), h = tex_->levelHeight(level);
            std::vector<float4> a(w * h), b(w * h, float4(0, 0, 1, 1));
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < w; ++x)
                    a[y * w + x] = float4(float(level), (x + 0.5f) / w, 0, 1);
            tex_->replaceRegion(gpu::Region::make2D(0, 0, w, h), level, 0, a.data(), w * sizeof(float4));
            tex_->replaceRegion(gpu::Region::make2D(0, 0, w, h), level, 1, b.data(), w * sizeof(float4));
        }
        mat_.extra = float4(0.0f, 0.0f, 0.0f, 0.0f); // layer 0, repeat, repeat
    }

    // A unit right triangle in the z = 0 plane, one metre per texture period, hit at (b1, b2).
    float4 sampleAt(float3 d, float coneW, float b1 = 0.25f, float b2 = 0.25f,
                    float2 shift = float2(0.0f)) const {
        return sampleBaseTexture(tex_.get(), mat_, float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0), shift,
                                 float2(1, 0) + shift, float2(0, 1) + shift, b1, b2, d, coneW);
    }

    std::shared_ptr<gpu::Device> device_;
    std::shared_ptr<gpu::Texture> tex_;
    Material mat_;
};

} // namespace

TEST_F(BaseTextureTest, FarOrGrazingHitsSelectCoarserLevels) {
    const float3 headOn(0, 0, -1);
    const float texel = 1.0f / kSize;
    // Without a cone (or on a degenerate triangle) the finest level is read.
    EXPECT_EQ(sampleAt(headOn, 0.0f).x, 0.0f);
    EXPECT_EQ(sampleBaseTexture(tex_.get(), mat_, float3(0), float3(1, 0, 0), float3(2, 0, 0), float2(0),
                                float2(1, 0), float2(2, 0), 0.3f, 0.3f, headOn, 0.1f)
                  .x,
              0.0f);
    // A cone as wide as a texel reads level 0; each doubling of the distance moves one level coarser.
    EXPECT_NEAR(sampleAt(headOn, texel).x, 0.0f, 1e-4f);
    EXPECT_NEAR(sampleAt(headOn, 2 * texel).x, 1.0f, 1e-4f);
    EXPECT_NEAR(sampleAt(headOn, 8 * texel).x, 3.0f, 1e-4f);
    EXPECT_NEAR(sampleAt(headOn, 1000.0f).x, float(tex_->mipmapLevelCount() - 1), 1e-4f);
    // The same cone arriving at a grazing angle stretches along the surface; once the stretch exceeds what
    // 16 anisotropic probes cover, the level moves coarser.
    float lastLength = 2 * texel;
    for (float z : {-0.5f, -0.2f, -0.05f, -0.03f}) {
        const TextureFootprint g =
            coneFootprint(float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0), float2(0, 0), float2(1, 0),
                          float2(0, 1), glm::normalize(float3(1, 0, z)), 2 * texel);
        const float major = std::fmax(glm::length(g.gA), glm::length(g.gB));
        EXPECT_GT(major, lastLength * 1.2f) << z;
        lastLength = major;
    }
    const float lodHeadOn = sampleAt(headOn, 2 * texel).x;
    const float lodGrazing = sampleAt(glm::normalize(float3(1, 0, -0.05f)), 2 * texel).x;
    const float lodFlat = sampleAt(glm::normalize(float3(1, 0, -0.02f)), 2 * texel).x;
    EXPECT_GT(lodGrazing, lodHeadOn + 0.2f);
    EXPECT_GT(lodFlat, lodGrazing + 0.5f);
    // The ray's side of the triangle does not matter.
    EXPECT_NEAR(sampleAt(float3(0, 0, 1), 8 * texel).x, 3.0f, 1e-4f);
}

TEST_F(BaseTextureTest, FootprintLengthIsBoundedAtGrazingIncidence) {
    const float coneW = 0.01f;
    const auto longest = [&](float3 d) {
        const TextureFootprint g = coneFootprint(float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0),
                                                 float2(0, 0), float2(1, 0), float2(0, 1), d, coneW);
        return std::fmax(glm::length(g.gA), glm::length(g.gB));
    };
    EXPECT_NEAR(longest(float3(0, 0, -1)), coneW, 1e-6f);
    const float bound = std::sqrt(1.0f + 1.0f / (0.03f * 0.03f)) * coneW; // about 33.35 cone widths
    for (float z : {-0.1f, -0.03f, -0.01f, 0.0f, 1e-6f}) {
        const float len = longest(glm::normalize(float3(1, 0.3f, z)));
        EXPECT_LE(len, bound * 1.0001f) << z;
        EXPECT_TRUE(std::isfinite(len));
    }
    // Parallel to the plane the stretch is the floor's 1/0.03 along the surface.
    EXPECT_NEAR(longest(float3(1, 0, 0)), coneW / 0.03f, 1e-5f);
}

TEST_F(BaseTextureTest, WrapModesAndLayers) {
    const float3 d(0, 0, -1);
    const float half = 0.5f / kSize;
    // Repeat: a period away reads the same texel.
    EXPECT_NEAR(sampleAt(d, 0, 0.25f, 0.25f, float2(3, -2)).y, sampleAt(d, 0).y, 1e-5f);
    // Mirrored repeat: u = 1.5 reads u = 0.5.
    mat_.extra.z = 2.0f;
    EXPECT_NEAR(sampleAt(d, 0, 0.5f, 0.0f, float2(1.0f, 0.0f)).y, 0.5f, 1e-5f);
    EXPECT_NEAR(wrapCoord(1.5f, 2.0f, half), 0.5f, 1e-6f);
    EXPECT_NEAR(wrapCoord(-0.25f, 2.0f, half), 0.25f, 1e-6f);
    // Clamp to edge: never past the half-texel border, so the repeating sampler never blends across.
    mat_.extra.z = 1.0f;
    for (float shift : {-5.0f, 3.0f, 40.0f}) {
        const float g = sampleAt(d, 0, 0.25f, 0.25f, float2(shift, 0)).y;
        EXPECT_GE(g, half - 1e-6f);
        EXPECT_LE(g, 1.0f - half + 1e-6f);
    }
    EXPECT_EQ(wrapCoord(-0.2f, 1.0f, half), half);
    EXPECT_EQ(wrapCoord(7.0f, 1.0f, half), 1.0f - half);
    EXPECT_EQ(wrapOffset(7.6f, 1.0f), 0.0f);
    EXPECT_EQ(wrapOffset(7.6f, 0.0f), 7.0f);
    EXPECT_EQ(wrapOffset(7.6f, 2.0f), 6.0f);
    // The layer is the material's, rounded.
    mat_.extra = float4(0.9f, 0, 0, 0);
    EXPECT_EQ(sampleAt(d, 0).z, 1.0f);
    // Without a texture array the texel is white.
    EXPECT_EQ(sampleBaseTexture(nullptr, mat_, float3(0), float3(1, 0, 0), float3(0, 1, 0), float2(0),
                                float2(1, 0), float2(0, 1), 0.2f, 0.2f, d, 0.1f),
              float4(1.0f));
}

TEST_F(BaseTextureTest, LargeCoordinatesSampleAsPreciselyAsSmallOnes) {
    const float3 d(0, 0, -1);
    for (float b1 : {0.1f, 0.37f, 0.61f}) {
        const float nearZero = sampleAt(d, 0, b1, 0.2f).y;
        const float farOut = sampleAt(d, 0, b1, 0.2f, float2(100000.0f, -250000.0f)).y;
        EXPECT_NEAR(farOut, nearZero, 1e-4f) << b1;
    }
}
