// The realtime frame's last kernels: resolve, white-balance measurement, composite and occlusion blur, and
// the arithmetic they share with the host.
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/ProgramTest.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Sampler.hpp"
#include "gpu/Texture.hpp"
#include "shaders/RasterFrameKernels.hpp"
#include "shaders/RasterResolve.hpp"
#include "shaders/RasterTypes.hpp"

namespace qm {
namespace {

// Tone parameters with unit gain and look. The resolve tests pass the same set to the kernel and
// to the reference calls, so both sides are tone-mapped alike.
ToneParams agxParams() {
    ToneParams P;
    P.gain = float4(1.0f, 1.0f, 1.0f, 0.0f);
    P.look = float4(1.0f, 1.0f, 1.0f, 0.0f);
    P.opts = uint4(TONE_AGX, 1u, 1u, 0u);
    return P;
}

bool finite4(float4 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

TEST(RasterResolvePixel, TonemapsEverySampleBeforeAveraging) {
    const ToneParams P = agxParams();
    // One hot sample among three black ones: a quarter of the tone-mapped hot value, not a white pixel.
    const float4 hot[4] = {float4(5e4f, 5e4f, 5e4f, 1), float4(0, 0, 0, 1), float4(0, 0, 0, 1),
                           float4(0, 0, 0, 1)};
    const ResolvedPixel r = resolvePixel(hot, 4, P);
    // The HDR output is the plain mean of the linear samples, 50000 / 4 = 12500, with no tone
    // mapping in it.
    EXPECT_NEAR(r.hdr.x, 5e4f / 4.0f, 1.0f);
    // The expected order is to tone-map to linear, average, then encode. The three black samples
    // add nothing, so the mean is the hot value times 0.25, and the sRGB curve comes last.
    const float quarter = srgbOetf(toneMapLinear(float3(5e4f), P).x * 0.25f);
    EXPECT_NEAR(r.ldr.x, quarter, 1e-6f);
    // A tone-mapped value of at most 1 gives a mean of at most 0.25, which encodes to about 0.54.
    // Averaging before tone mapping would map 12500 instead and end far brighter.
    EXPECT_LT(r.ldr.x, 0.6f);
    // Equal samples give exactly the single sample's result.
    const float4 grey[4] = {float4(0.3f), float4(0.3f), float4(0.3f), float4(0.3f)};
    // The comparison is exact, so averaging four equal samples may not shift the result even by a
    // rounding step.
    const ResolvedPixel g4 = resolvePixel(grey, 4, P), g1 = resolvePixel(grey, 1, P);
    EXPECT_EQ(g4.ldr, g1.ldr);
    EXPECT_EQ(g4.hdr, g1.hdr);
    // Overflowed and invalid samples end at the largest finite half, negative ones at zero.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float4 bad[4] = {float4(inf, nan, -inf, 1), float4(-1.0f), float4(inf), float4(0.0f)};
    const ResolvedPixel b = resolvePixel(bad, 4, P);
    EXPECT_TRUE(finite4(b.ldr) && finite4(b.hdr));
    // The reds are inf, -1, inf and 0, which become two largest halves and two zeros: 2 x 65504 /
    // 4 = 32752. The blues are -inf, -1, inf and 0, so only one of the four counts.
    EXPECT_FLOAT_EQ(b.hdr.x, 2.0f * kHalfMax / 4.0f);
    EXPECT_FLOAT_EQ(b.hdr.z, kHalfMax / 4.0f);
    EXPECT_LE(b.hdr.x, kHalfMax);
}

TEST(WhiteBalanceSums, NothingWithoutSurfaceOrWithABlackChannel) {
    // Terms: light over albedo, the luminance cap, invalid pixels count nothing.
    WhiteBalanceTerm t = whiteBalanceTerm(float3(0.5f), float3(0.5f), 0.0f);
    // The first vector holds light over albedo, 0.5 / 0.5 = 1 in each channel. The second holds
    // its luminance in x and the pixel count in y. A cap of 0 means no cap.
    EXPECT_EQ(t.a, float4(1, 1, 1, 0));
    EXPECT_EQ(t.b, float4(1, 1, 0, 0));
    t = whiteBalanceTerm(float3(8.0f), float3(1.0f), 2.0f); // four times the cap: weighed down to it
    EXPECT_NEAR(luminance(float3(t.a)), 2.0f, 1e-5f);
    // Capping scales the colour, here from 8 to 2 per channel, but the pixel still counts as one.
    EXPECT_EQ(t.b.y, 1.0f);
    t = whiteBalanceTerm(float3(0.5f), float3(0.0f), 0.0f); // albedo floored at 0.02
    // 0.5 / 0.02 = 25, so a black albedo gives a bounded value and not a division by zero.
    EXPECT_NEAR(t.a.x, 25.0f, 1e-4f);
    t = whiteBalanceTerm(float3(std::numeric_limits<float>::infinity()), float3(0.5f), 0.0f);
    // An infinite pixel, like the black one after it, leaves the count at 0, so it cannot pull the
    // average either way.
    EXPECT_EQ(t.b.y, 0.0f);
    t = whiteBalanceTerm(float3(0.0f), float3(0.5f), 0.0f);
    EXPECT_EQ(t.b.y, 0.0f);

    const std::vector<float4> zeros(3, float4(0.0f));
    // With a total count of zero there is no mean to form, and the empty result tells the caller
    // that nothing was measured.
    EXPECT_FALSE(sumWhiteBalance(zeros.data(), zeros.data(), zeros.size()));
    const std::vector<float4> noBlue = {float4(1, 1, 0, 0), float4(2, 1, 0, 0)};
    const std::vector<float4> counted = {float4(1, 1, 0, 0), float4(1, 1, 0, 0)};
    // Pixels were counted here, but the blue sum is zero, and a channel without light gives no
    // usable balance.
    EXPECT_FALSE(sumWhiteBalance(noBlue.data(), counted.data(), 2));
    const std::vector<float4> colour = {float4(1, 2, 3, 0), float4(1, 2, 3, 0)};
    const std::vector<float4> lums = {float4(3, 2, 0, 0), float4(5, 2, 0, 0)};
    const auto sum = sumWhiteBalance(colour.data(), lums.data(), 2);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->colour, float3(2, 4, 6));
    // The mean is taken over pixels and not over partial sums: (3 + 5) / (2 + 2) = 2.
    EXPECT_FLOAT_EQ(sum->meanLuminance, 2.0f);
}

TEST(Composite, CrossFadeAndDetailTransfer) {
    // Weight 0.5, floor 0.2, no confidence: 0.9 raster + 0.1 path traced.
    const float3 m = compositeMix(float3(1.0f), float3(0.0f), 0.0f, float4(0.5f, 0.2f, 0.0f, 0.0f));
    EXPECT_NEAR(m.x, 0.9f, 1e-6f);
    EXPECT_EQ(compositeMix(float3(1.0f), float3(0.0f), 1.0f, float4(0.0f, 0.2f, 0, 0)), float3(1.0f));
    // A confidence of 2 acts as 1. Unclamped, the path-traced share would be 2 and the raster
    // share -1.
    EXPECT_NEAR(compositeMix(float3(1.0f), float3(0.0f), 2.0f, float4(1.0f, 0.0f, 0, 0)).x, 0.0f, 1e-6f);
    // 960 x 10 < 1400 x 7: on; 980 x 10 > 1400 x 7: off; never when switched off.
    EXPECT_TRUE(detailTransferWanted(960, 1400, true));
    // Both products are 9800 here, so the boundary itself counts as off.
    EXPECT_FALSE(detailTransferWanted(980, 1400, true));
    EXPECT_FALSE(detailTransferWanted(960, 1400, false));
    // Detail: raster brighter than its average over the path-traced pixel brightens, within [0.5, 2].
    EXPECT_NEAR(transferDetail(float3(0.5f), float3(0.4f), 0.3f).x, 0.4f * 0.51f / 0.31f, 1e-5f);
    // The ratio is (1 + 0.01) / (0 + 0.01) = 101, held to 2, so 0.2 becomes 0.4. The 0.01 on both
    // sides keeps a black average from dividing by zero.
    EXPECT_NEAR(transferDetail(float3(1.0f), float3(0.2f), 0.0f).x, 0.4f, 1e-6f);
    // The ratio 0.01 / 1.01 is raised to the lower bound 0.5, so 0.2 becomes 0.1.
    EXPECT_NEAR(transferDetail(float3(0.0f), float3(0.2f), 1.0f).x, 0.1f, 1e-6f);
    // The ratio 1.01 / 0.41 is held to 2, and 0.9 x 2 = 1.8 is then cut to 1, the top of the
    // display range.
    EXPECT_EQ(transferDetail(float3(1.0f), float3(0.9f), 0.4f).x, 1.0f);
}

// Helpers that make textures and run one kernel to completion. Each test fills its inputs on the
// host, calls run directly or through compositeOf or blur, and reads the outputs back at once.
class RasterFrameKernels : public fixtures::ProgramTest {
protected:
    std::shared_ptr<gpu::Texture> texture(gpu::PixelFormat format, std::uint32_t w, std::uint32_t h,
                                          std::uint32_t samples = 1, bool mipmapped = false) {
        gpu::TextureDescriptor d = gpu::TextureDescriptor::texture2D(format, w, h, mipmapped);
        // A multisampled texture needs both its own type and the sample count; other textures keep
        // the descriptor's plain 2D type.
        if (samples > 1) {
            d.textureType = gpu::TextureType::type2DMultisample;
            d.sampleCount = samples;
        }
        d.usage = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
        return device_->makeTexture(d);
    }

    // Encodes one dispatch and waits for it. The grid counts threads by default and whole
    // threadgroups when groups is true. Everything bind captures by reference has to live only
    // until this returns.
    void run(const char* kernel, const std::function<void(gpu::ComputeEncoder&)>& bind, gpu::Size grid,
             gpu::Size group, bool groups = false) {
        auto cb = queue_->makeCommandBuffer();
        auto e = cb->makeComputeCommandEncoder();
        e->setComputePipelineState(pipeline(kernel));
        bind(*e);
        if (groups)
            e->dispatchThreadgroups(grid, group);
        else
            e->dispatchThreads(grid, group);
        e->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        // A failed ASSERT returns from this helper only, so the calling test carries on after it.
        ASSERT_FALSE(cb->error()) << kernel;
    }

    // The composite of a raster image alone into a w x h display image.
    std::shared_ptr<gpu::Texture> compositeOf(const std::shared_ptr<gpu::Texture>& raster, std::uint32_t w,
                                              std::uint32_t h) {
        auto out = texture(gpu::PixelFormat::bgra8Unorm, w, h);
        // All-zero parameters give the path-traced image a weight of 0, which leaves the raster
        // image alone. The kernel still takes a second input, so the raster image is bound in both
        // places.
        const float4 P(0.0f);
        run("rasterComposite",
            [&](gpu::ComputeEncoder& e) {
                e.setTexture(raster, RasterCompositeBinding::rasterTex);
                e.setTexture(raster, RasterCompositeBinding::ptTex);
                e.setTexture(out, RasterCompositeBinding::outTex);
                e.setBytes(&P, sizeof P, RasterCompositeBinding::params);
            },
            {w, h, 1}, {8, 8, 1});
        return out;
    }

    // The occlusion blur of src into dst along dir over a w x h half-resolution image.
    void blur(const std::shared_ptr<gpu::Texture>& src, const std::shared_ptr<gpu::Texture>& gbuf,
              const std::shared_ptr<gpu::Texture>& dst, int2 dir, std::uint32_t w, std::uint32_t h) {
        RasterUniforms U;
        // The first pair is the full-resolution size and the second the half-resolution size,
        // which is the size of the blurred images.
        U.viewport = float4(2 * w, 2 * h, w, h);
        run("rasterAOBlur",
            [&](gpu::ComputeEncoder& e) {
                e.setBytes(&U, sizeof U, RasterAOBlurBinding::U);
                e.setBytes(&dir, sizeof dir, RasterAOBlurBinding::direction);
                e.setTexture(src, RasterAOBlurBinding::srcTex);
                e.setTexture(gbuf, RasterAOBlurBinding::gbufTex);
                e.setTexture(dst, RasterAOBlurBinding::dstTex);
            },
            {w, h, 1}, {8, 8, 1});
    }
};

// Two bright panes over a capped sun disc: the blended sum overflows the half-float target, and the
// resolve still makes finite images.
TEST_F(RasterFrameKernels, ResolveOfAnOverflowedBlendStaysFinite) {
    auto color = texture(gpu::PixelFormat::rgba16Float, 2, 1, 4);
    auto ldr = texture(gpu::PixelFormat::rgba8Unorm, 2, 1);
    auto hdr = texture(gpu::PixelFormat::rgba16Float, 2, 1);
    const float sun = 60000.0f, pane = 60000.0f, trans = 0.9f;
    // With these numbers the sum is 60000 + (60000 + 54000) x 0.9 = 162600.
    const float blended = pane + (pane + sun * trans) * trans; // above 65504
    for (std::uint32_t s = 0; s < 4; ++s) {
        color->writeSample(float4(blended, s == 0 ? 0.0f : blended, 0.2f, 1.0f), uint2(0, 0), s);
        color->writeSample(float4(0.25f, 0.5f, 0.75f, 1.0f), uint2(1, 0), s);
    }
    const ToneParams P = agxParams();
    run("rasterResolve",
        [&](gpu::ComputeEncoder& e) {
            e.setTexture(color, RasterResolveBinding::msaaTex);
            e.setTexture(ldr, RasterResolveBinding::ldrTex);
            e.setTexture(hdr, RasterResolveBinding::hdrTex);
            e.setBytes(&P, sizeof P, RasterResolveBinding::tone);
        },
        {2, 1, 1}, {8, 8, 1});
    const float4 h = hdr->read(uint2(0, 0));
    EXPECT_TRUE(finite4(h));
    EXPECT_LE(h.x, kHalfMax);
    // The lower bound rules out a resolve that drops overflowed samples to zero: all four reds
    // must be held near the largest half before averaging.
    EXPECT_GT(h.x, 50000.0f);
    EXPECT_TRUE(finite4(ldr->read(uint2(0, 0))));
    const ResolvedPixel plain =
        resolvePixel(std::array<float4, 1>{float4(0.25f, 0.5f, 0.75f, 1.0f)}.data(), 1, P);
    // The second pixel has ordinary values and checks the kernel against the host formula. The
    // tolerances leave room for half-float rounding and for one 8-bit step.
    EXPECT_NEAR(hdr->read(uint2(1, 0)).y, plain.hdr.y, 1e-3f);
    EXPECT_NEAR(ldr->read(uint2(1, 0)).y, plain.ldr.y, 1.0f / 255.0f);
}

// A 20 x 18 half-resolution buffer in 16 x 16 groups: ragged groups on the right and bottom; a surface of
// albedo 0.5 lit with radiance 0.25 everywhere except a sky corner.
TEST_F(RasterFrameKernels, WhiteBalanceGroupsSumTheirPixelsWithRaggedEdges) {
    const std::uint32_t hw = 20, hh = 18;
    auto hdr = texture(gpu::PixelFormat::rgba16Float, hw * 2, hh * 2);
    auto gbuf = texture(gpu::PixelFormat::rgba32Float, hw, hh);
    auto albedo = texture(gpu::PixelFormat::rgba8Unorm, hw, hh);
    std::uint32_t surfaces = 0;
    for (std::uint32_t y = 0; y < hh; ++y)
        for (std::uint32_t x = 0; x < hw; ++x) {
            // The sky corner covers 3 x 3 pixels, marked by a depth of 0 in w, which leaves 360 -
            // 9 = 351 surface pixels.
            const bool sky = x < 3 && y < 3;
            gbuf->write(float4(0, 0, 1, sky ? 0.0f : 4.0f), uint2(x, y));
            albedo->write(float4(0.5f, 0.5f, 0.5f, 0.2f), uint2(x, y));
            surfaces += sky ? 0 : 1;
        }
    for (std::uint32_t y = 0; y < hh * 2; ++y)
        for (std::uint32_t x = 0; x < hw * 2; ++x) hdr->write(float4(0.25f, 0.25f, 0.25f, 1), uint2(x, y));
    // 20 and 18 pixels in groups of 16 round up to two groups each way. Every group writes one
    // 16-byte float4 into each of the two buffers.
    const std::size_t groups = 2 * 2;
    auto partA = device_->makeBuffer(groups * 16);
    auto partB = device_->makeBuffer(groups * 16);
    const auto measure = [&](float cap) {
        run(
            "rasterWhiteBalance",
            [&](gpu::ComputeEncoder& e) {
                e.setTexture(hdr, RasterWhiteBalanceBinding::hdrTex);
                e.setTexture(gbuf, RasterWhiteBalanceBinding::gbufTex);
                e.setTexture(albedo, RasterWhiteBalanceBinding::albedoTex);
                e.setBytes(&cap, sizeof cap, RasterWhiteBalanceBinding::cap);
                e.setBuffer(partA, 0, RasterWhiteBalanceBinding::partA);
                e.setBuffer(partB, 0, RasterWhiteBalanceBinding::partB);
            },
            {2, 2, 1}, {16, 16, 1}, true);
        return sumWhiteBalance(partA->contentsAs<const float4>(), partB->contentsAs<const float4>(), groups);
    };
    // An 8-bit texture cannot hold 0.5 exactly, so the expected light uses the value that is
    // really stored.
    const float albedoStored = unorm8ToFloat(floatToUnorm8(0.5f));
    const float e = 0.25f / albedoStored;
    auto sum = measure(0.0f);
    ASSERT_TRUE(sum);
    EXPECT_NEAR(sum->colour.x, e * surfaces, 1e-3f * surfaces);
    EXPECT_NEAR(sum->meanLuminance, e, 1e-4f);
    // The last group starts at pixel (16, 16), leaving 20 - 16 = 4 columns and 18 - 16 = 2 rows.
    // The sky lies in the first group, so all 8 pixels count, and the zero tolerance asks for an
    // exact number.
    EXPECT_NEAR(partB->contentsAs<const float4>()[3].y, float(4 * 2), 0.0f); // the corner group: 4 x 2 pixels
    // A cap at half the light halves every pixel's weight.
    sum = measure(e * 0.5f);
    ASSERT_TRUE(sum);
    EXPECT_NEAR(sum->colour.x, 0.5f * e * surfaces, 1e-3f * surfaces);
    // No visible surface: every partial sum is zero and nothing is measured.
    for (std::uint32_t y = 0; y < hh; ++y)
        for (std::uint32_t x = 0; x < hw; ++x) gbuf->write(float4(0.0f), uint2(x, y));
    // The buffers still hold the sums of the capped run, so a group without surfaces must write
    // its zeros and not merely skip the output.
    EXPECT_FALSE(measure(0.0f));
}

TEST_F(RasterFrameKernels, CompositeUsesRasterPixelsAtTheirSizeAndBilinearOtherwise) {
    auto raster = texture(gpu::PixelFormat::rgba8Unorm, 2, 1);
    raster->write(float4(0, 0, 0, 1), uint2(0, 0));
    raster->write(float4(1, 1, 1, 1), uint2(1, 0));
    const auto composite = [&](std::uint32_t w, std::uint32_t h) { return compositeOf(raster, w, h); };
    auto same = composite(2, 1);
    // At equal sizes the pixels must come through exactly, hence the equality here and the
    // tolerances for the scaled image below.
    EXPECT_EQ(same->read(uint2(0, 0)).x, 0.0f);
    EXPECT_EQ(same->read(uint2(1, 0)).x, 1.0f);
    auto wide = composite(4, 1); // centres at 1/8, 3/8, 5/8, 7/8 of the two pixels
    EXPECT_NEAR(wide->read(uint2(0, 0)).x, 0.0f, 1.0f / 255.0f);
    // The centre at 3/8 lies at 3/8 x 2 - 0.5 = 0.25 between the two pixel centres. The centre at
    // 1/8 gives -0.25 and is clamped to the first pixel.
    EXPECT_NEAR(wide->read(uint2(1, 0)).x, 0.25f, 1.0f / 255.0f);
    EXPECT_NEAR(wide->read(uint2(2, 0)).x, 0.75f, 1.0f / 255.0f);
}

// The display upscale of a random 8-bit image (twice the size, a ragged odd ratio, and smaller) against the
// sampler's clamped bilinear lookup at level 0, rounded as the display texture rounds it, byte for byte.
TEST_F(RasterFrameKernels, CompositeUpscaleGivesTheSamplersBilinearBytes) {
    const std::uint32_t w = 13, h = 7;
    auto raster = texture(gpu::PixelFormat::rgba8Unorm, w, h);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            raster->write(float4(byte(rng), byte(rng), byte(rng), byte(rng)) / 255.0f, uint2(x, y));
    gpu::SamplerDescriptor d;
    d.minFilter = d.magFilter = gpu::SamplerMinMagFilter::linear;
    d.mipFilter = gpu::SamplerMipFilter::linear;
    const gpu::Sampler sampler(d);
    for (const uint2 size : {uint2(26, 14), uint2(29, 17), uint2(5, 3)}) {
        auto out = compositeOf(raster, size.x, size.y);
        // The reference has the same format as the output, so channel order and rounding match and
        // the raw bytes can be compared.
        auto want = texture(gpu::PixelFormat::bgra8Unorm, size.x, size.y);
        int bad = 0;
        for (std::uint32_t y = 0; y < size.y; ++y)
            for (std::uint32_t x = 0; x < size.x; ++x) {
                // Sampling is at pixel centres: for a width of 26, x = 0 gives u = 0.5 / 26, which
                // is texel position -0.25 and tests the clamping at the border.
                const float2 uv = (float2(x, y) + 0.5f) / float2(size);
                // The source alpha is random, but the reference alpha is 1, so the composite must
                // write an opaque pixel.
                want->write(float4(float3(sampler.sampleLevel(*raster, uv, 0, 0.0f)), 1.0f), uint2(x, y));
                const std::byte* got = out->levelData(0, 0) + 4 * (y * size.x + x);
                const std::byte* ref = want->levelData(0, 0) + 4 * (y * size.x + x);
                // Each mismatch is counted, but only the first three of a size are printed.
                if (std::memcmp(got, ref, 4) != 0 && bad++ < 3)
                    ADD_FAILURE() << size.x << "x" << size.y << " at " << x << "," << y;
            }
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(RasterFrameKernels, OcclusionBlurStopsAtDepthAndNormalEdges) {
    const std::uint32_t w = 12, h = 1;
    auto src = texture(gpu::PixelFormat::r16Float, w, h);
    auto tmp = texture(gpu::PixelFormat::r16Float, w, h);
    auto gbuf = texture(gpu::PixelFormat::rgba32Float, w, h);
    // Pixels 0-3: a wall at 3 m, occlusion 0.2; 4-7: 6 m, open (1); 8-11: the 3 m distance but facing
    // sideways, occlusion 0.6; pixel 11 sees the sky.
    for (std::uint32_t x = 0; x < w; ++x) {
        // The sideways normal is perpendicular to the other one, so their dot product, and with it
        // the weight between such pixels, is 0.
        const float3 n = x >= 8 ? float3(1, 0, 0) : float3(0, 0, 1);
        gbuf->write(float4(n, x == 11 ? 0.0f : (x >= 4 && x < 8 ? 6.0f : 3.0f)), uint2(x, 0));
        src->write(float4(x < 4 ? 0.2f : (x < 8 ? 1.0f : 0.6f)), uint2(x, 0));
    }
    blur(src, gbuf, tmp, int2(1, 0), w, h);
    for (std::uint32_t x = 0; x < 11; ++x) {
        const float expected = x < 4 ? 0.2f : (x < 8 ? 1.0f : 0.6f);
        // With the weights spelled out in the next test, a pixel at 3 m has a depth scale of 0.03
        // x 3 + 0.01 = 0.1 m. The 3 m step then weighs exp(-30), so nothing visible leaks across.
        EXPECT_NEAR(tmp->read(uint2(x, 0)).x, expected, 2e-3f) << x;
    }
    // The source holds 0.6 at this pixel, so the 1 must come from the missing surface and not from
    // the input.
    EXPECT_EQ(tmp->read(uint2(11, 0)).x, 1.0f); // no surface: open
}

// The blur of a ragged 21 x 13 image with random depths, normals (some facing away) and sky pixels, both
// directions in 8 x 8 groups, against the one-pixel formula bit for bit.
TEST_F(RasterFrameKernels, OcclusionBlurRunsGiveTheOnePixelFormulaBits) {
    // Neither size is a multiple of 8, so the last groups are ragged both ways. The 32-bit formats
    // store the results unrounded, which a bitwise comparison needs.
    const int w = 21, h = 13;
    auto src = texture(gpu::PixelFormat::r32Float, w, h);
    auto dst = texture(gpu::PixelFormat::r32Float, w, h);
    auto gbuf = texture(gpu::PixelFormat::rgba32Float, w, h);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), signedUnit(-1.0f, 1.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The 0.2 shifts z to the range -0.8 to 1.2 before normalising, so most normals face
            // forward and some face away.
            const float3 n = glm::normalize(float3(signedUnit(rng), signedUnit(rng), 0.2f + signedUnit(rng)));
            const float depth = unit(rng) < 0.1f ? 0.0f : 1.0f + 9.0f * unit(rng);
            gbuf->write(float4(n, depth), uint2(x, y));
            src->write(float4(unit(rng)), uint2(x, y));
        }
    for (const int2 dir : {int2(1, 0), int2(0, 1)}) {
        // Both directions start from the same source; the second pass does not blur the result of
        // the first.
        blur(src, gbuf, dst, dir, std::uint32_t(w), std::uint32_t(h));
        int bad = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int2 p(x, y);
                const float4 g0 = gbuf->read(uint2(p));
                float want = 1.0f;
                if (g0.w > 0.0f) {
                    const float3 n0(g0);
                    // The tolerated depth difference grows with distance, from 0.04 m at 1 m to
                    // 0.31 m at 10 m. The 0.01 keeps the divisor above zero.
                    const float depthScale = 0.03f * g0.w + 0.01f;
                    float sum = 0.0f, ws = 0.0f;
                    for (int k = -4; k <= 4; ++k) {
                        // Taps beyond the border read the edge pixel again. At x = 0 the taps -4
                        // to 0 all read pixel 0, each with its own distance weight, so the edge
                        // counts several times.
                        const int2 q = glm::clamp(p + dir * k, int2(0), int2(w - 1, h - 1));
                        const float4 g = gbuf->read(uint2(q));
                        // Sky taps add neither value nor weight, so the average is taken over
                        // surfaces alone. Written as a negation, the test would skip a NaN depth
                        // too.
                        if (!(g.w > 0.0f)) continue;
                        const float nd = std::fmax(glm::dot(float3(g), n0), 0.0f);
                        const float nd2 = nd * nd, nd4 = nd2 * nd2;
                        // The distance weight falls to exp(-2), about 0.14, at four pixels, and
                        // the normal weight is the eighth power of the cosine. Float products
                        // depend on their grouping, so the order of the factors is part of what
                        // the bits are checked against.
                        const float wk = std::exp(-static_cast<float>(k * k) / 8.0f) *
                                         std::exp(-std::fabs(g.w - g0.w) / depthScale) * (nd4 * nd4);
                        sum += src->read(uint2(q)).x * wk;
                        ws += wk;
                    }
                    want = ws > 0.0f ? sum / ws : 1.0f;
                }
                const float got = dst->read(uint2(p)).x;
                // Comparing bytes is stricter than ==: it would also tell 0 from -0.
                if (std::memcmp(&got, &want, 4) != 0 && bad++ < 3)
                    ADD_FAILURE() << x << "," << y << ": " << got << " vs " << want;
            }
        EXPECT_EQ(bad, 0);
    }
}

} // namespace
} // namespace qm
