// The tone curve (exposure, saturation, AgX with its look, fitted ACES, clamp, sRGB) and the three tone
// kernels as the device runs them.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/ProgramTest.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/Texture.hpp"
#include "shaders/Program.hpp"
#include "shaders/ToneKernels.hpp"
#include "shaders/ToneMapping.hpp"

using namespace qm;

namespace {

constexpr float kWhite = 1.2f * 2702.3f; // any white luminance; gains are relative to it

// Exposure is set so that kWhite maps to 1, with neutral saturation and a non-neutral look (power
// 1.12, saturation 1.1) unless a test overrides them. The 1 x 1 image size is enough for tests
// that call the colour functions directly; kernel tests must pass the real width and height, since
// the kernels take their bounds from opts.
ToneParams params(std::uint32_t op, float saturation = 1.0f, float power = 1.12f, float lookSat = 1.1f,
                  std::uint32_t w = 1, std::uint32_t h = 1) {
    ToneParams p;
    p.gain = float4(float3(1.0f / kWhite), 0.0f);
    p.look = float4(saturation, power, lookSat, 0.0f);
    p.opts = uint4(op, w, h, 0u);
    return p;
}

// Sends a grey through the whole curve and quantises the red channel alone. That stands for the
// pixel under the clamp operator, where the three channels of a grey agree; AgX leaves them
// slightly apart.
std::uint8_t byteOf(float radiance, const ToneParams& p) {
    return toneByte(toneMapColor(float3(radiance), p).x);
}

// ---------------------------------------------------------------------------------------------------------
// The curve
// ---------------------------------------------------------------------------------------------------------

TEST(SrgbOetf, KnownValuesAndClamping) {
    // The first three rows sit on the straight segment, where the result is 12.92 times the input:
    // 0.001 gives 0.01292. The next two lie on the power segment. The rest pin the clamp: inputs
    // above 1 and infinity give 1, negatives and NaN give 0. EXPECT_NEAR fails on a NaN result, so
    // NaN cannot slip through.
    struct Case {
        float in, out;
    } cases[] = {{0.0f, 0.0f},
                 {0.0031308f, 0.04045f},
                 {0.001f, 0.01292f},
                 {0.18f, 0.461356f},
                 {0.5f, 0.735357f},
                 {1.0f, 1.0f},
                 {7.0f, 1.0f},
                 {-3.0f, 0.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                 {std::numeric_limits<float>::infinity(), 1.0f}};
    for (const Case& c : cases) EXPECT_NEAR(srgbOetf(c.in), c.out, 2e-5f) << c.in;
}

// The 18% case also fixes the rounding: 0.18 encodes to 0.461356, times 255 is 117.65, so the byte
// is 118 by rounding to nearest, where truncation would give 117.
TEST(ToneMapColor, ClampMapsWhiteTo255AndEighteenPercentTo118) {
    const ToneParams p = params(TONE_CLAMP);
    EXPECT_EQ(byteOf(kWhite, p), 255);
    EXPECT_EQ(byteOf(0.18f * kWhite, p), 118);
    EXPECT_EQ(byteOf(5.0f * kWhite, p), 255);
    EXPECT_EQ(byteOf(0.0f, p), 0);
}

// Code 7 stands for an operator the tone map does not know, which has to keep the same promises as
// the named ones.
TEST(ToneMapColor, EveryOperatorKeepsBlackBlackAndIsMonotonicOnGrey) {
    for (std::uint32_t op : {TONE_AGX, TONE_ACES, TONE_CLAMP, 7u}) {
        const ToneParams p = params(op);
        EXPECT_EQ(toneMapColor(float3(0.0f), p), float3(0.0f)) << op;
        float previous = -1.0f;
        // Quarter stops: the exponent stop / 4 - 8 runs from -12 to 0, so the greys climb from
        // 2^-12 of white to white itself. Starting previous at -1 lets the first sample pass with
        // any value in range.
        for (int stop = -16; stop <= 8 * 4; ++stop) {
            const float v = toneMapColor(float3(kWhite * std::exp2(float(stop) / 4.0f - 8.0f)), p).y;
            EXPECT_GE(v, previous) << "operator " << op << " stop " << stop;
            EXPECT_LE(v, 1.0f);
            previous = v;
        }
    }
}

// Blue at twice white lies above the clamp limit, so the comparison covers the cut as well as the
// values passed through below it.
TEST(ToneMapColor, UnknownOperatorCodesClamp) {
    const float3 c(0.3f * kWhite, 0.7f * kWhite, 2.0f * kWhite);
    EXPECT_EQ(toneMapColor(c, params(3)), toneMapColor(c, params(TONE_CLAMP)));
}

// With a grey of 0.25 white, the gains 2, 1 and 0.5 give 0.5, 0.25 and 0.125 before encoding.
// Saturation must stay at 1 here, or the channels would be mixed and no longer show their own
// gain.
TEST(ToneMapColor, GainsScaleEachChannel) {
    ToneParams p = params(TONE_CLAMP);
    p.gain = float4(2.0f / kWhite, 1.0f / kWhite, 0.5f / kWhite, 0.0f);
    const float3 c = toneMapColor(float3(0.25f * kWhite), p);
    EXPECT_NEAR(c.x, srgbOetf(0.5f), 1e-6f);
    EXPECT_NEAR(c.y, srgbOetf(0.25f), 1e-6f);
    EXPECT_NEAR(c.z, srgbOetf(0.125f), 1e-6f);
}

// At saturation 0 every channel becomes the luminance, and pure red at white has luminance 0.2126,
// its weight. The channels are compared exactly because nothing of the original colour may remain.
TEST(ToneMapColor, SaturationZeroGivesTheGreyOfTheLuminance) {
    const ToneParams p = params(TONE_CLAMP, 0.0f);
    const float3 c = toneMapColor(float3(kWhite, 0.0f, 0.0f), p);
    EXPECT_NEAR(c.x, srgbOetf(0.2126f), 1e-6f);
    EXPECT_EQ(c.x, c.y);
    EXPECT_EQ(c.y, c.z);
    // Saturation above 1 pushes a channel below zero; it is cut at zero, not wrapped.
    const float3 s =
        toneMapColor(float3(0.5f * kWhite, 0.1f * kWhite, 0.1f * kWhite), params(TONE_CLAMP, 3.0f));
    // Worked through: the luminance of (0.5, 0.1, 0.1) is 0.185, so at saturation 3 green becomes
    // 0.185 + 3 * (0.1 - 0.185), about -0.07, and is cut to 0. Red goes to about 1.13 and stays
    // positive.
    EXPECT_EQ(s.y, 0.0f);
    EXPECT_GT(s.x, 0.0f);
}

// The cases are a grey with a neutral look, the same grey with the default look, and a saturated
// red. Even a grey leaves the curve with red and blue about 7e-5 apart; the tolerance of 2e-5 is
// tighter than that, so swapping those two channels would fail.
TEST(Agx, KnownValues) {
    // Reference values computed independently in double precision.
    struct Case {
        float3 in;
        float power, sat;
        float3 out;
    } cases[] = {
        {float3(0.18f), 1.0f, 1.0f, float3(0.214467f, 0.214533f, 0.214537f)},
        {float3(0.18f), 1.12f, 1.1f, float3(0.178300f, 0.178347f, 0.178350f)},
        {float3(1.0f, 0.1f, 0.1f), 1.12f, 1.1f, float3(0.678125f, 0.120283f, 0.120320f)},
    };
    for (const Case& c : cases) {
        const float3 v = agx(c.in, c.power, c.sat);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], c.out[i], 2e-5f) << i;
    }
}

// The contrast curve does not pass through zero: at black it gives -0.00232. A negative base with
// a fractional power such as 1.12 would be NaN, so the cut has to come before the power. The
// second black check uses power 1 and a negative input, so the cut may not depend on the exponent
// or on the input being exactly 0.
TEST(Agx, BlackStaysBlackBecauseThePowerCutsTheNegativeFoot) {
    EXPECT_NEAR(agxContrast(float3(0.0f)).x, -0.00232f, 1e-7f);
    EXPECT_EQ(agx(float3(0.0f), 1.12f, 1.1f), float3(0.0f));
    EXPECT_EQ(agx(float3(-5.0f), 1.0f, 1.0f), float3(0.0f));
}

TEST(Agx, SaturatesAtTheTopOfItsRange) {
    // Everything above 2^4.026 times white encodes to 1 and maps to the same display value.
    const float3 a = agx(float3(100.0f), 1.12f, 1.1f);
    // 2^4.026 is about 16.3, so both inputs are past the top and must agree exactly. The value
    // they reach is about 0.9964, a little short of 1.
    EXPECT_EQ(a, agx(float3(1e6f), 1.12f, 1.1f));
    EXPECT_NEAR(a.y, 0.9964f, 1e-3f);
}

// The look acts on values below 1, so a power above 1 lowers them. Each comparison changes one
// look parameter and holds the other at its neutral 1.
TEST(Agx, LookPowerDarkensAndLookSaturationSpreadsChannels) {
    const float3 colour(0.5f, 0.2f, 0.05f);
    EXPECT_LT(luminance(agx(colour, 1.5f, 1.0f)), luminance(agx(colour, 1.0f, 1.0f)));
    const float3 grey = agx(colour, 1.0f, 0.0f);
    // The channels are only nearly equal at look saturation 0, because the curve does not return
    // greys with perfectly equal channels, as the known values above show.
    EXPECT_NEAR(grey.x, grey.y, 1e-3f);
    EXPECT_NEAR(grey.y, grey.z, 1e-3f);
    const float3 flat = agx(colour, 1.0f, 1.0f);
    const float3 vivid = agx(colour, 1.0f, 1.5f);
    EXPECT_GT(vivid.x - vivid.z, flat.x - flat.z);
}

TEST(AcesFitted, KnownValuesAndTheScaleOfWhite) {
    const float3 w = acesFitted(float3(0.6f));
    EXPECT_NEAR(w.x, 0.439741f, 2e-5f);
    EXPECT_NEAR(w.z, 0.439736f, 2e-5f);
    const float3 red = acesFitted(float3(0.6f, 0.06f, 0.06f));
    EXPECT_NEAR(red.x, 0.431093f, 2e-5f);
    EXPECT_NEAR(red.y, 0.018676f, 2e-5f);
    EXPECT_NEAR(red.z, 0.024892f, 2e-5f);
    // The white luminance enters the curve as 0.6.
    const float3 c = toneMapColor(float3(kWhite), params(TONE_ACES));
    // The parameters carry the default look of 1.12 and 1.1, yet the result is the bare curve with
    // sRGB encoding on top, so the look must not reach this operator.
    EXPECT_NEAR(c.x, srgbOetf(w.x), 1e-5f);
    // The curve's output is clamped into [0, 1].
    EXPECT_EQ(acesFitted(float3(1e9f)), float3(1.0f));
    EXPECT_EQ(acesFitted(float3(0.0f)), float3(0.0f));
}

// One colour mixes NaN, a finite value and infinity, so each operator meets them together.
// Comparisons with NaN are false, so the two bounds also reject a NaN output, not just one out of
// range.
TEST(ToneMapColor, NonFiniteInputNeverEscapesTheUnitRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::uint32_t op : {TONE_AGX, TONE_ACES, TONE_CLAMP}) {
        const float3 c = toneMapColor(float3(nan, 1.0f, std::numeric_limits<float>::infinity()), params(op));
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(c[i], 0.0f) << op;
            EXPECT_LE(c[i], 1.0f) << op;
        }
    }
}

// The first three components are sums and w is their weight, so (2, 4, 6) over 2 is (1, 2, 3). A
// weight of zero would divide by zero and one of -1 would flip the signs, so both have to give
// black.
TEST(ToneSource, MeanOfTheSumsAndBlackWithoutWeight) {
    EXPECT_EQ(toneSource(float4(2.0f, 4.0f, 6.0f, 2.0f)), float3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(toneSource(float4(2.0f, 4.0f, 6.0f, 0.0f)), float3(0.0f));
    EXPECT_EQ(toneSource(float4(2.0f, 4.0f, 6.0f, -1.0f)), float3(0.0f));
}

// The arguments are the error and the two edges. An error of 0.1 lies (0.1 - 0.04) / 0.12 = 0.5 of
// the way, hence 0.5. With equal edges that division has no meaning, so the fade is a step: 1
// below the edge, 0 at it. A NaN error counts as no confidence.
TEST(ConfidenceFade, EdgesInEitherOrderAndAHardStepWhenEqual) {
    EXPECT_EQ(confidenceFade(0.01f, 0.04f, 0.16f), 1.0f);
    EXPECT_EQ(confidenceFade(0.2f, 0.04f, 0.16f), 0.0f);
    EXPECT_NEAR(confidenceFade(0.1f, 0.04f, 0.16f), 0.5f, 1e-6f);
    EXPECT_EQ(confidenceFade(0.1f, 0.16f, 0.04f), confidenceFade(0.1f, 0.04f, 0.16f));
    EXPECT_EQ(confidenceFade(0.05f, 0.1f, 0.1f), 1.0f);
    EXPECT_EQ(confidenceFade(0.1f, 0.1f, 0.1f), 0.0f);
    EXPECT_EQ(confidenceFade(std::numeric_limits<float>::quiet_NaN(), 0.04f, 0.16f), 0.0f);
}

// ---------------------------------------------------------------------------------------------------------
// The kernels
// ---------------------------------------------------------------------------------------------------------

class ToneKernelTest : public fixtures::ProgramTest {
protected:
    std::shared_ptr<gpu::Buffer> pixels(const std::vector<float4>& v) {
        return device_->makeBuffer(v.data(), v.size() * sizeof(float4));
    }

    // Full float channels store the kernel's output without quantising it, which is what allows
    // tolerances as small as 1e-6 when texels are read back.
    std::shared_ptr<gpu::Texture> texture(std::uint32_t w, std::uint32_t h) {
        auto d = gpu::TextureDescriptor::texture2D(gpu::PixelFormat::rgba32Float, w, h, false);
        d.usage = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
        return device_->makeTexture(d);
    }

    // Runs one kernel over `grid` with the buffers and the texture bound at the tone kernels' slots.
    void run(const char* name, gpu::Size grid,
             const std::vector<std::pair<std::uint32_t, std::shared_ptr<gpu::Buffer>>>& buffers,
             const ToneParams& p, const std::shared_ptr<gpu::Texture>& target, const float4* conf = nullptr) {
        // The call blocks until the command buffer has finished, so callers may read the target or
        // a bound buffer as soon as it returns. A null target or conf is simply not bound, for
        // kernels that do not use it.
        auto cb = queue_->makeCommandBuffer();
        auto enc = cb->makeComputeCommandEncoder();
        enc->setComputePipelineState(pipeline(name));
        for (const auto& [index, buffer] : buffers) enc->setBuffer(buffer, 0, index);
        enc->setBytes(&p, sizeof p, ToneBinding::params);
        if (conf) enc->setBytes(conf, sizeof *conf, ToneBinding::confidence);
        if (target) enc->setTexture(target, ToneBinding::texture);
        enc->dispatchThreads(grid, gpu::Size{8, 8, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        // A failed ASSERT leaves only this function, not the test that called it, so the caller's
        // own checks still run afterwards.
        ASSERT_EQ(cb->status(), gpu::CommandBufferStatus::completed);
    }
};

TEST_F(ToneKernelTest, TheProgramHasTheThreeToneKernels) {
    for (const char* name : {"tonemap", "tonemapTexture", "tonemapConfidence"})
        EXPECT_NE(GPUProgram::table().find(name), nullptr) << name;
}

TEST_F(ToneKernelTest, TonemapWritesRowMajorBytesWithOpaqueAlpha) {
    // 3 x 2 image: the means are (x + 3y) / 5 of white in every channel; pixel (2, 1) has no samples.
    std::vector<float4> src;
    // The loop order makes the vector index x + 3y, which is also the numerator of the mean. Sums
    // are twice the mean with weight 2, so a kernel that skipped the division would come out too
    // bright.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const float mean = float(x + 3 * y) / 5.0f * kWhite;
            src.push_back(float4(float3(2.0f * mean), 2.0f));
        }
    // Index 5 is pixel (2, 1), whose mean would otherwise be full white. Only its weight is
    // cleared, so the expected 0 shows that the weight decides, while alpha stays 255.
    src[5].w = 0.0f;
    auto bytes = device_->makeBuffer(6 * 4);
    const ToneParams p = params(TONE_CLAMP, 1.0f, 1.12f, 1.1f, 3, 2);
    run("tonemap", gpu::Size{3, 2, 1},
        {{ToneBinding::source, pixels(src)}, {ToneBinding::destination, bytes}}, p, nullptr);
    const std::uint8_t* b = bytes->contentsAs<const std::uint8_t>();
    for (int i = 0; i < 6; ++i) {
        const std::uint8_t expected = i == 5 ? 0 : toneByte(srgbOetf(float(i) / 5.0f));
        EXPECT_EQ(b[4 * i + 0], expected) << i;
        EXPECT_EQ(b[4 * i + 1], expected) << i;
        EXPECT_EQ(b[4 * i + 2], expected) << i;
        EXPECT_EQ(b[4 * i + 3], 255) << i;
    }
}

TEST_F(ToneKernelTest, TonemapIgnoresThreadsOutsideTheImageAndShortBuffers) {
    std::vector<float4> src(4, float4(float3(kWhite), 1.0f));
    // The image needs 2 * 2 * 4 = 16 bytes; the 8 after it are a guard filled with 7. Of the 256
    // threads dispatched, (0, 2) would map to pixel index 4 and write bytes 16 to 19 if it were
    // not turned away.
    auto bytes = device_->makeBuffer(16 + 8);
    std::fill_n(bytes->contentsAs<std::uint8_t>(), 24, std::uint8_t(7));
    const ToneParams p = params(TONE_CLAMP, 1.0f, 1.12f, 1.1f, 2, 2);
    run("tonemap", gpu::Size{16, 16, 1},
        {{ToneBinding::source, pixels(src)}, {ToneBinding::destination, bytes}}, p, nullptr);
    const std::uint8_t* b = bytes->contentsAs<const std::uint8_t>();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], 255) << i;
    for (int i = 16; i < 24; ++i) EXPECT_EQ(b[i], 7) << i;

    // A source shorter than the image is not read at all.
    auto untouched = device_->makeBuffer(16);
    // Three source pixels for an image of four: not even the first three may be written. The check
    // relies on a new buffer reading as zeros, and a written pixel would show through its alpha of
    // 255.
    run("tonemap", gpu::Size{2, 2, 1},
        {{ToneBinding::source, pixels(std::vector<float4>(3, float4(1.0f)))},
         {ToneBinding::destination, untouched}},
        p, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(untouched->contentsAs<const std::uint8_t>()[i], 0);
}

TEST_F(ToneKernelTest, TonemapTextureWritesColourWithAlphaOne) {
    std::vector<float4> src = {float4(float3(0.18f * kWhite), 1.0f), float4(0.0f)};
    auto target = texture(2, 1);
    run("tonemapTexture", gpu::Size{2, 1, 1}, {{ToneBinding::source, pixels(src)}},
        params(TONE_CLAMP, 1, 1.12f, 1.1f, 2, 1), target);
    const float4 a = target->read(uint2(0, 0));
    EXPECT_NEAR(a.x, srgbOetf(0.18f), 1e-6f);
    EXPECT_EQ(a.w, 1.0f);
    // The second source pixel has zero weight, so it must come out as opaque black and not as NaN
    // from 0 / 0.
    EXPECT_EQ(target->read(uint2(1, 0)), float4(0.0f, 0.0f, 0.0f, 1.0f));
}

TEST_F(ToneKernelTest, ConfidenceFollowsTheRelativeErrorOfTheNeighbourhood) {
    // 6 x 6 image, 100 samples per pixel at luminance 1 (as a mean of white 1): guideB.w holds the sum of
    // squared sample luminance, so variance of a sample = guideB.w / n - mean^2.
    constexpr std::uint32_t W = 6, H = 6;
    const float n = 100.0f;
    // Builds uniform sums with a chosen variance. For variance 4, guideB.w is 100 * 5 = 500, and
    // 500 / 100 - 1 gives the 4 back.
    const auto image = [&](float sampleVariance) {
        std::vector<float4> accum(W * H), guideB(W * H);
        for (std::uint32_t i = 0; i < W * H; ++i) {
            accum[i] = float4(float3(n), n);
            guideB[i] = float4(0.0f, 0.0f, n, n * (1.0f + sampleVariance));
        }
        return std::pair(accum, guideB);
    };
    // Each call renders the whole image and returns the alpha of one pixel. emptyPixel is a
    // row-major index whose accumulated sums and weight are cleared, negative for none; its guideB
    // entry stays filled, so only the weight marks it as empty.
    const auto alpha = [&](float sampleVariance, bool denoised, std::uint32_t x, std::uint32_t y,
                           float emptyPixel = -1.0f) {
        auto [accum, guideB] = image(sampleVariance);
        if (emptyPixel >= 0.0f) accum[std::size_t(emptyPixel)] = float4(0.0f);
        auto a = pixels(accum);
        auto target = texture(W, H);
        // The first component says whether the source is denoised, and the next two are the fade
        // edges. Source and accum share one buffer in every call, so the denoised cases differ by
        // this flag alone.
        const float4 C(denoised ? 1.0f : 0.0f, 0.04f, 0.16f, 1.0f);
        run("tonemapConfidence", gpu::Size{W, H, 1},
            {{ToneBinding::source, a}, {ToneBinding::guideB, pixels(guideB)}, {ToneBinding::accum, a}},
            params(TONE_AGX, 1, 1.12f, 1.1f, W, H), target, &C);
        return target->read(uint2(x, y)).w;
    };
    // Relative error sqrt(var / n) / (1 + 0.004): variance 0.01 gives 0.01 (converged), 1 gives 0.1 (half
    // way through the fade), 4 gives 0.2 (not converged).
    EXPECT_EQ(alpha(0.01f, false, 2, 2), 1.0f);
    // The error is 0.1 / 1.004 = 0.0996, just short of the midpoint 0.1, so the result is a little
    // above 0.5 and needs the wider tolerance. The cases on either side lie outside the edges and
    // are exact.
    EXPECT_NEAR(alpha(1.0f, false, 2, 2), 1.0f - 0.5f, 0.02f);
    EXPECT_EQ(alpha(4.0f, false, 2, 2), 0.0f);
    // A denoised source counts a third of the error.
    EXPECT_NEAR(alpha(4.0f, true, 2, 2), confidenceFade(0.2f / 1.004f / 3.0f, 0.04f, 0.16f), 1e-4f);
    // A third of the error is about 0.066, 0.22 of the way between the edges. A straight ramp
    // would give 0.78 there, so this bound also requires a fade that leaves 1 gently.
    EXPECT_GT(alpha(4.0f, true, 2, 2), 0.8f);
    // Corner pixels repeat the edge and see the same uniform neighbourhood.
    EXPECT_NEAR(alpha(1.0f, false, 0, 0), alpha(1.0f, false, 3, 3), 1e-6f);
    // A pixel without samples has confidence 0 (and its neighbours ignore it).
    EXPECT_EQ(alpha(0.01f, false, 1, 1, 1 + 6 * 1), 0.0f);
    // Index 7 is pixel (1, 1), directly left of the one read here. Its empty sums must be left out
    // of the neighbourhood, so confidence stays at exactly 1.
    EXPECT_EQ(alpha(0.01f, false, 2, 1, 1 + 6 * 1), 1.0f);
}

} // namespace
