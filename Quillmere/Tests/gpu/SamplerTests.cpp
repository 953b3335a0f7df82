// Sampling against analytic answers: bilinear weights, address modes, mip selection, anisotropy, gather,
// sRGB decoding before filtering.
#include <gtest/gtest.h>

#include <cmath>

#include "gpu/Device.hpp"
#include "gpu/Sampler.hpp"
#include "gpu/Texture.hpp"

using namespace qm;
using namespace qm::gpu;

namespace {

// GoogleTest builds a new fixture object for each test, so textures and samplers made in one test
// do not carry over to the next.
struct SamplerTests : ::testing::Test {
    std::shared_ptr<Device> device = Device::createSystemDefault();

    // 32-bit float channels hold the test values without quantising, which is what lets many
    // checks below compare with EXPECT_EQ. The type changes to a 2D array only for more than one
    // slice, because a plain 2D descriptor must keep an array length of 1.
    std::shared_ptr<Texture> floatTexture(std::uint32_t w, std::uint32_t h, bool mipmapped = false,
                                          std::uint32_t slices = 1) {
        TextureDescriptor d = TextureDescriptor::texture2D(PixelFormat::rgba32Float, w, h, mipmapped);
        if (slices > 1) {
            d.textureType = TextureType::type2DArray;
            d.arrayLength = slices;
        }
        return device->makeTexture(d);
    }

    // Every texel of each level holds the level's index.
    std::shared_ptr<Texture> levelTexture(std::uint32_t size) {
        // With a constant value per level, filtering inside a level changes nothing, so a sampled
        // value is the level of detail itself: 2.25 means a quarter of the way from level 2 to
        // level 3.
        auto t = floatTexture(size, size, true);
        for (std::uint32_t l = 0; l < t->mipmapLevelCount(); ++l)
            for (std::uint32_t y = 0; y < t->levelHeight(l); ++y)
                for (std::uint32_t x = 0; x < t->levelWidth(l); ++x)
                    t->write(float4(float(l)), uint2(x, y), 0, l);
        return t;
    }

    // The defaults give plain bilinear filtering with a single probe. Address modes and level
    // clamps keep the descriptor's own defaults, so tests that need others set them on the
    // returned copy.
    static SamplerDescriptor linear(SamplerMipFilter mip = SamplerMipFilter::notMipmapped,
                                    std::uint32_t aniso = 1) {
        SamplerDescriptor d;
        d.minFilter = d.magFilter = SamplerMinMagFilter::linear;
        d.mipFilter = mip;
        d.maxAnisotropy = aniso;
        return d;
    }
};

TEST_F(SamplerTests, BilinearWeights) {
    auto t = floatTexture(2, 2);
    const float a = 1, b = 10, c = 100, d = 1000; // (0,0) (1,0) (0,1) (1,1)
    t->write(float4(a), uint2(0, 0));
    t->write(float4(b), uint2(1, 0));
    t->write(float4(c), uint2(0, 1));
    t->write(float4(d), uint2(1, 1));
    const Sampler s(linear());
    const struct { float fx, fy; } cases[] = {{0, 0}, {0.25f, 0.75f}, {0.5f, 0.5f}, {1, 0}, {0.9f, 0.1f}};
    for (const auto& k : cases) {
        // The texel centres of a 2-texel axis lie at 0.25 and 0.75, so (0.5 + f) / 2 places the
        // sample the fraction f of the way between them; f = 0.25 gives 0.375.
        const float2 uv((0.5f + k.fx) / 2, (0.5f + k.fy) / 2);
        // For (0.25, 0.75) the weights are 0.1875, 0.0625, 0.5625 and 0.1875, which gives 0.1875 +
        // 0.625 + 56.25 + 187.5 = 244.5625. Texels that differ by powers of ten make a swapped
        // weight show up clearly.
        const float expected =
            (1 - k.fx) * (1 - k.fy) * a + k.fx * (1 - k.fy) * b + (1 - k.fx) * k.fy * c + k.fx * k.fy * d;
        EXPECT_NEAR(s.sample(*t, uv).x, expected, 1e-3f) << k.fx << "," << k.fy;
    }
    // An untouched descriptor filters nearest. 0.74 * 2 = 1.48 falls in column 1 and 0.26 * 2 =
    // 0.52 in row 0, so the first check reads b, with no blending although the point is off
    // centre.
    SamplerDescriptor nd;
    const Sampler nearest(nd);
    EXPECT_EQ(nearest.sample(*t, float2(0.74f, 0.26f)).x, b);
    EXPECT_EQ(nearest.sample(*t, float2(0.26f, 0.76f)).x, c);
}

TEST_F(SamplerTests, AddressModes) {
    // Widths of a power of two and of another size (the periodic modes take different paths).
    auto t4 = floatTexture(4, 1), t3 = floatTexture(3, 1);
    // Values start at 10 so that the 0 that clampToZero returns outside the image cannot be
    // mistaken for texel 0.
    for (std::uint32_t x = 0; x < 4; ++x) t4->write(float4(float(10 + x)), uint2(x, 0));
    for (std::uint32_t x = 0; x < 3; ++x) t3->write(float4(float(10 + x)), uint2(x, 0));
    struct Case {
        SamplerAddressMode mode;
        int width;
        float expected[14]; // texel columns -5 .. 8
    };
    // mirrorRepeat shows the edge texel twice: columns -1 and 0 both read 10, and columns 3 and 4
    // both read 13. mirrorClampToEdge reflects once and then clamps, so column -5 reflects to 4
    // and ends on 3, which holds 13, and columns from 4 upward stay at 13.
    const Case cases[] = {
        {SamplerAddressMode::repeat, 4, {13, 10, 11, 12, 13, 10, 11, 12, 13, 10, 11, 12, 13, 10}},
        {SamplerAddressMode::clampToEdge, 4, {10, 10, 10, 10, 10, 10, 11, 12, 13, 13, 13, 13, 13, 13}},
        {SamplerAddressMode::mirrorRepeat, 4, {13, 13, 12, 11, 10, 10, 11, 12, 13, 13, 12, 11, 10, 10}},
        {SamplerAddressMode::mirrorClampToEdge, 4, {13, 13, 12, 11, 10, 10, 11, 12, 13, 13, 13, 13, 13, 13}},
        {SamplerAddressMode::clampToZero, 4, {0, 0, 0, 0, 0, 10, 11, 12, 13, 0, 0, 0, 0, 0}},
        {SamplerAddressMode::repeat, 3, {11, 12, 10, 11, 12, 10, 11, 12, 10, 11, 12, 10, 11, 12}},
        {SamplerAddressMode::mirrorRepeat, 3, {11, 12, 12, 11, 10, 10, 11, 12, 12, 11, 10, 10, 11, 12}},
    };
    for (const auto& c : cases) {
        const Texture& t = c.width == 4 ? *t4 : *t3;
        const float w = float(c.width);
        SamplerDescriptor d;
        // Setting the s mode is enough: the textures are one row high and v = 0.5 is the centre of
        // that row.
        d.sAddressMode = c.mode;
        const Sampler s(d);
        for (int i = -5; i <= 8; ++i) {
            // The half moves the coordinate to the middle of a column, away from the edge where
            // rounding could pick the neighbour. Column -5 of width 4 gives -4.5 / 4 = -1.125, and
            // its expected value sits at index 0.
            const float u = (float(i) + 0.5f) / w;
            EXPECT_EQ(s.sample(t, float2(u, 0.5f)).x, c.expected[i + 5])
                << int(c.mode) << " width " << c.width << " column " << i;
        }
        // Linear filtering halfway between two columns blends their two wrapped texels.
        SamplerDescriptor l = linear();
        l.sAddressMode = c.mode;
        const Sampler ls(l);
        // The loop stops at 7 because it also reads the entry for column i + 1. For clampToZero
        // and i = -1, u is 0 and the result is half of 0 + 10, so 5: the zero outside takes part
        // in the blend.
        for (int i = -5; i < 8; ++i) {
            const float u = float(i + 1) / w;
            EXPECT_EQ(ls.sample(t, float2(u, 0.5f)).x, 0.5f * (c.expected[i + 5] + c.expected[i + 6]))
                << int(c.mode) << " width " << c.width << " between columns " << i << " and " << i + 1;
        }
    }
    const Texture& t = *t4;
    // Linear filtering across the repeat seam blends the last and first columns.
    SamplerDescriptor d = linear();
    d.sAddressMode = SamplerAddressMode::repeat;
    // u = 0 lies half a texel left of the centre of column 0, so columns 3 and 0 weigh a half
    // each: (13 + 10) / 2 = 11.5.
    EXPECT_NEAR(Sampler(d).sample(t, float2(0.0f, 0.5f)).x, 11.5f, 1e-5f);
    // Coordinates that are not finite still give a texel of the image.
    const float4 v = Sampler(d).sample(t, float2(NAN, INFINITY));
    // Which texel comes back is left open; the check asks for a value within the image's range. A
    // NaN result would fail both comparisons.
    EXPECT_TRUE(v.x >= 10 && v.x <= 13);
}

TEST_F(SamplerTests, MipSelectionFromGradients) {
    auto t = levelTexture(16); // 5 levels
    const Sampler nearestMip(linear(SamplerMipFilter::nearest));
    const Sampler linearMip(linear(SamplerMipFilter::linear));
    const Sampler noMip(linear());
    const float2 uv(0.5f);
    struct Case {
        float2 ddx, ddy;
        float nearest, linear;
    };
    // Gradients are in normalised coordinates, so they are multiplied by 16 to get texels, and the
    // level is log2 of the longer one. 4/16 covers 4 texels and gives level 2; the diagonal has
    // length sqrt(18), about 4.24, and gives about 2.09. Half a texel gives -1, which is raised to
    // 0.
    const Case cases[] = {
        {{1.0f / 16, 0}, {0, 1.0f / 16}, 0, 0},
        {{0.5f / 16, 0}, {0, 0.25f / 16}, 0, 0}, // magnified
        {{4.0f / 16, 0}, {0, 1.0f / 16}, 2, 2},  // the longer axis decides
        {{0, 0}, {3.0f / 16, 3.0f / 16}, 2, std::log2(std::sqrt(18.0f))},
        {{std::exp2(1.5f) / 16, 0}, {0, 0}, 2, 1.5f}, // 1.5 rounds to level 2
        {{1.0f, 0}, {0, 1.0f}, 4, 4},                 // clamped to the last level
        {{100.0f, 0}, {0, 0}, 4, 4},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(nearestMip.sampleGrad(*t, uv, 0, c.ddx, c.ddy).x, c.nearest)
            << c.ddx.x << "," << c.ddy.x;
        EXPECT_NEAR(linearMip.sampleGrad(*t, uv, 0, c.ddx, c.ddy).x, c.linear, 1e-4f)
            << c.ddx.x << "," << c.ddy.x;
        // Without a mip filter the gradients have no influence on the level, even where the
        // footprint covers the whole image.
        EXPECT_EQ(noMip.sampleGrad(*t, uv, 0, c.ddx, c.ddy).x, 0.0f);
    }
    EXPECT_NEAR(linearMip.sampleLevel(*t, uv, 0, 2.25f).x, 2.25f, 1e-5f);
    EXPECT_EQ(linearMip.sampleLevel(*t, uv, 0, -3.0f).x, 0.0f);
    // NaN as a level has to end at level 0, like a negative level, and must not reach the choice
    // of an image.
    EXPECT_EQ(linearMip.sampleLevel(*t, uv, 0, NAN).x, 0.0f);
    EXPECT_EQ(linearMip.sample(*t, uv).x, 0.0f);
    SamplerDescriptor clamped = linear(SamplerMipFilter::linear);
    clamped.lodMinClamp = 1.0f;
    clamped.lodMaxClamp = 2.5f;
    EXPECT_NEAR(Sampler(clamped).sampleLevel(*t, uv, 0, 0.0f).x, 1.0f, 1e-5f);
    EXPECT_NEAR(Sampler(clamped).sampleLevel(*t, uv, 0, 4.0f).x, 2.5f, 1e-5f);
    // A clamp range past the texture's last level (4) reads the last level, with either mip filter.
    for (const float lodMin : {6.0f, 3.0e38f}) {
        for (const SamplerMipFilter mip : {SamplerMipFilter::nearest, SamplerMipFilter::linear}) {
            SamplerDescriptor past = linear(mip);
            past.lodMinClamp = lodMin;
            // 0 and 5 lie below both minimums, while 100 lies above 6 but below 3.0e38. That last
            // minimum is more than a 64-bit integer can hold, so the result shows that the limit
            // works before any level index is needed.
            for (const float lod : {0.0f, 5.0f, 100.0f})
                EXPECT_EQ(Sampler(past).sampleLevel(*t, uv, 0, lod).x, 4.0f) << lodMin << " " << lod;
        }
    }
}

TEST_F(SamplerTests, AnisotropyTakesProbesAlongTheMajorAxis) {
    auto t = levelTexture(64);                         // 7 levels
    const float2 ddx(8.0f / 64, 0), ddy(0, 1.0f / 64); // footprint 8 x 1 texels
    struct Case {
        std::uint32_t maxAnisotropy, probes;
        float lod;
    };
    // The footprint is 8 times as long as it is wide, so up to 8 probes are useful, and the level
    // is log2(8 / probes): 1 probe gives 3, 4 probes give 1 and 8 give 0. Allowing 16 still takes
    // 8.
    const Case cases[] = {{1, 1, 3}, {2, 2, 2}, {4, 4, 1}, {8, 8, 0}, {16, 8, 0}};
    for (const auto& c : cases) {
        const Sampler s(linear(SamplerMipFilter::linear, c.maxAnisotropy));
        std::uint32_t probes = 0;
        float2 axis;
        EXPECT_FLOAT_EQ(s.lodFromGradients(*t, ddx, ddy, &probes, &axis), c.lod) << c.maxAnisotropy;
        EXPECT_EQ(probes, c.probes);
        // The returned axis is the longer gradient itself, neither normalised nor scaled to
        // texels.
        EXPECT_EQ(axis, ddx);
        EXPECT_NEAR(s.sampleGrad(*t, float2(0.5f), 0, ddx, ddy).x, c.lod, 1e-4f);
    }
    // A degenerate footprint (a line) uses the most probes; anisotropy is capped at 16.
    SamplerDescriptor many = linear(SamplerMipFilter::linear, 64);
    std::uint32_t probes = 0;
    // The second gradient is zero, so the ratio of the axes has no finite value and the cap alone
    // decides the number of probes: 16, although 64 were asked for.
    Sampler(many).lodFromGradients(*t, float2(0, 0.5f), float2(0), &probes);
    EXPECT_EQ(probes, 16u);

    // The probes average the image along the axis: a horizontal ramp at level 0 keeps its centre value.
    auto ramp = floatTexture(64, 64);
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) ramp->write(float4(float(x)), uint2(x, y));
    const Sampler s(linear(SamplerMipFilter::notMipmapped, 8));
    // u = 32/64 is the border between columns 31 and 32, whose mean is 31.5. Probes placed evenly
    // on both sides cancel out on a ramp, and an 8-texel footprint stays far from the image edges,
    // so no clamping disturbs the mean.
    EXPECT_NEAR(s.sampleGrad(*ramp, float2(32.0f / 64, 0.5f), 0, ddx, ddy).x, 31.5f, 1e-4f);
}

TEST_F(SamplerTests, GatherOrderAndComponent) {
    auto t = floatTexture(2, 2);
    t->write(float4(1, 10, 0, 0), uint2(0, 0));
    t->write(float4(2, 20, 0, 0), uint2(1, 0));
    t->write(float4(3, 30, 0, 0), uint2(0, 1));
    t->write(float4(4, 40, 0, 0), uint2(1, 1));
    const Sampler s(linear());
    // The result starts at the lower left texel and runs through lower right and upper right to
    // upper left, with y pointing down.
    EXPECT_EQ(s.gather(*t, float2(0.5f, 0.5f)), float4(3, 4, 2, 1));
    // The last arguments are slice 0 and component 1, hence the tens. The shifted point still lies
    // between the same four texel centres, and gather applies no weights, so the order and the
    // values stay whole.
    EXPECT_EQ(s.gather(*t, float2(0.6f, 0.4f), 0, 1), float4(30, 40, 20, 10));
    // Clamped at the corner: all four taps land on texel (0, 0).
    EXPECT_EQ(s.gather(*t, float2(0.0f, 0.0f)), float4(1, 1, 1, 1));
}

TEST_F(SamplerTests, SrgbIsDecodedBeforeFiltering) {
    auto t = device->makeTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm_srgb, 2, 1, false));
    const std::uint8_t px[8] = {0, 0, 0, 255, 255, 255, 255, 255};
    t->replaceRegion(Region::make2D(0, 0, 2, 1), 0, px, 8);
    const Sampler s(linear());
    const float4 mid = s.sample(*t, float2(0.5f, 0.5f));
    EXPECT_NEAR(mid.x, 0.5f, 1e-6f); // linear average of black and white, not srgbToLinear(0.5)
    EXPECT_NEAR(mid.w, 1.0f, 1e-6f);
    const std::uint8_t grey[8] = {128, 128, 128, 255, 128, 128, 128, 255};
    t->replaceRegion(Region::make2D(0, 0, 2, 1), 0, grey, 8);
    // Both texels are equal, so blending at 0.3 leaves the decoded grey, about 0.216, unchanged. A
    // result near 0.5 would mean the bytes were filtered without decoding.
    EXPECT_NEAR(s.sample(*t, float2(0.3f, 0.5f)).x, srgbToLinear(128.0f / 255.0f), 1e-6f);
}

TEST_F(SamplerTests, ArraySlices) {
    auto t = floatTexture(2, 2, false, 3);
    for (std::uint32_t s = 0; s < 3; ++s)
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 2; ++x) t->write(float4(float(s)), uint2(x, y), s);
    const Sampler s(linear());
    // The third argument picks a slice. Since a slice holds its own index throughout, any blending
    // with a neighbouring slice would give a fraction.
    EXPECT_EQ(s.sample(*t, float2(0.3f), 1).x, 1.0f);
    EXPECT_EQ(s.sample(*t, float2(0.3f), 2).x, 2.0f);
    EXPECT_EQ(s.sample(*t, float2(0.3f), 99).x, 2.0f); // clamped to the last slice
}

} // namespace
