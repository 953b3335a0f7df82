// The a-trous filter with its detail restores: tuning tables, what the filter keeps (noise-free images,
// means, thin lines), the restore gates, determinism across thread counts and the planes' allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "fixtures/DenoiseFixtures.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "shaders/Denoise.hpp"

namespace qm {
namespace {

using testing::ChainRun;
using testing::DenoiseRig;
using testing::SampleFrame;

// Runs synthetic sample frames through the denoising chain and compares the planes read back with
// the frames' own pixel means, with a second run or with the raw sum. The helpers below build the
// frames, the rig turns one into a DenoiseFrame, and a ChainRun holds the tuning and the planes
// that the chain fills. Some tests encode into a command buffer themselves; they commit it and
// wait before they read a plane. Faults set on the rig's device stay until they are reset, so a
// test resets them before its next normal run. The tuning tests need no device and go through the
// environment alone.
Environment envOf(std::map<std::string, std::string, std::less<>> values) {
    return Environment(std::move(values));
}

// Components whose bits differ, every NaN counting as alike: which operand's NaN an operation passes on
// depends on the order the compiler gives its operands, and a sanitizer build orders them otherwise.
std::size_t differingComponents(const std::vector<float4>& a, const std::vector<float4>& b) {
    // Counts components, not pixels: a pixel with two differing channels adds 2. Since bits are
    // compared, 0.0 and -0.0 count as different.
    std::size_t n = 0;
    // The common length bounds the loop, so a longer tail goes uncounted; the caller asserts equal
    // sizes first.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        for (int c = 0; c < 4; ++c)
            if (!(std::isnan(a[i][c]) && std::isnan(b[i][c])) && std::memcmp(&a[i][c], &b[i][c], 4) != 0) ++n;
    return n;
}

// Compares by component, so a failure shows which one is off. EXPECT_FLOAT_EQ allows four units in
// the last place, which absorbs the rounding of parsed decimals.
void expectVec(float4 got, float4 want) {
    EXPECT_FLOAT_EQ(got.x, want.x);
    EXPECT_FLOAT_EQ(got.y, want.y);
    EXPECT_FLOAT_EQ(got.z, want.z);
    EXPECT_FLOAT_EQ(got.w, want.w);
}

// ---------------------------------------------------------------------------------------------------------
// Tuning variables

TEST(AtrousTuning, ListVariablesFollowTheirLengthRules) {
    // The three vectors a tuning has when its variable is absent or refused; a case that repeats
    // them here expects the value to have had no effect.
    const float4 sigmas{4.0f, 64.0f, 0.02f, 0.03f};
    const float4 chroma{0.5f, 0.05f, 2.0f, 0.0f};
    const float4 crease{0.98f, 0.08f, 4.0f, 0.0f};
    // One variable with its text, and all three vectors expected afterwards, so a case also shows
    // that the other two stayed as they were.
    struct Case {
        const char* name;
        const char* value;
        float4 sigmas, chroma, crease;
    };
    // The sigmas need at least three usable numbers: "3,32" has two and changes nothing,
    // "3,32,0.01" keeps the default 0.03 in w, and a fifth number is ignored. Empty and
    // non-numeric items are passed over, so "1,,2,word,3" reads as 1, 2, 3. The chroma and crease
    // lists take exactly three numbers, and a fourth refuses the whole list.
    const Case cases[] = {
        {"QM_ATROUS_SIGMAS", "3,32,0.01", {3, 32, 0.01f, 0.03f}, chroma, crease},
        {"QM_ATROUS_SIGMAS", "3,32", sigmas, chroma, crease},
        {"QM_ATROUS_SIGMAS", "1,,2,word,3", {1, 2, 3, 0.03f}, chroma, crease},
        {"QM_ATROUS_SIGMAS", "1,2,3,0,9", {1, 2, 3, 0}, chroma, crease},
        {"QM_ATROUS_SIGMAS", "1,2,inf", sigmas, chroma, crease},
        {"QM_ATROUS_CHROMA", "1,0,3", sigmas, {1, 0, 3, 0}, crease},
        {"QM_ATROUS_CHROMA", "1,0,3,4", sigmas, chroma, crease},
        {"QM_DN_CREASE", "0.9,0.1,3", sigmas, chroma, {0.9f, 0.1f, 3, 0}},
        {"QM_DN_CREASE", "0.9,0.1,3,4", sigmas, chroma, crease},
        {"QM_DN_CREASE", "", sigmas, chroma, crease},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // The environment holds this single variable, so nothing from the machine running the test
        // gets in.
        const AtrousTuning t = AtrousTuning::fromEnvironment(envOf({{c.name, c.value}}));
        expectVec(t.atrousSigmas, c.sigmas);
        expectVec(t.atrousChroma, c.chroma);
        expectVec(t.creaseParams, c.crease);
    }
}

TEST(AtrousTuning, RestoreStrengthIsOneNumber) {
    // An absent variable leaves the optional empty, which differs from "0" below: zero is a set
    // strength and turns the restore off.
    EXPECT_FALSE(AtrousTuning::fromEnvironment(envOf({})).restoreK);
    EXPECT_EQ(AtrousTuning::fromEnvironment(envOf({{"QM_DN_RESTORE", "0"}})).restoreK,
              std::optional<float>(0.0f));
    EXPECT_EQ(AtrousTuning::fromEnvironment(envOf({{"QM_DN_RESTORE", "1.5"}})).restoreK,
              std::optional<float>(1.5f));
    // Two numbers are refused as a whole rather than cut to the first, and a NaN is refused as
    // well.
    EXPECT_FALSE(AtrousTuning::fromEnvironment(envOf({{"QM_DN_RESTORE", "1,2"}})).restoreK);
    EXPECT_FALSE(AtrousTuning::fromEnvironment(envOf({{"QM_DN_RESTORE", "nan"}})).restoreK);
}

// ---------------------------------------------------------------------------------------------------------
// Frames

// A noise-free frame: a checkerboard of albedos under smoothly varying light, two depths and a normal edge.
SampleFrame noiseFreeFrame(int w, int h, int spp) {
    SampleFrame s(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Tiles are three pixels square: pixel (4, 1) has 1 + 0 = 1, an odd sum, and gets the
            // first albedo.
            const float3 albedo = ((x / 3 + y / 3) % 2) ? float3(0.8f, 0.3f, 0.1f) : float3(0.1f, 0.5f, 0.9f);
            // The same light reaches all pixels, so radiance changes just where the albedo does;
            // red is 0.8 * 2 = 1.6 on one kind of tile and 0.2 on the other.
            const float3 E(2.0f, 1.8f, 1.5f);
            // The normal changes at half the width and the depth at half the height, so the two
            // edges cross and also cut through albedo tiles.
            const float3 n = x < w / 2 ? float3(0.0f, 0.0f, 1.0f) : float3(1.0f, 0.0f, 0.0f);
            s.addSamples(x, y, spp, albedo * E, albedo, y < h / 2 ? 2.0f : 6.0f, n);
        }
    return s;
}

// A flat grey patch with independent noise in every sample.
SampleFrame noisyFlatFrame(int w, int h, int spp, float mean, float spread, std::uint32_t seed) {
    SampleFrame s(w, h);
    // The caller's seed fixes the noise, so a failure repeats from run to run.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-spread, spread);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < spp; ++k) s.addSample(x, y, float3(mean + u(rng)), float3(0.5f));
    return s;
}

// A dim noisy wall with a one-pixel bright vertical line at column `lineX`.
SampleFrame lineFrame(int w, int h, int spp, int lineX, std::uint32_t seed) {
    SampleFrame s(w, h);
    std::mt19937 rng(seed);
    // Samples of the wall lie between 0.1 and 0.3 and those of the line between 1.1 and 1.3, so
    // the two do not overlap.
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < spp; ++k) {
                const float base = x == lineX ? 1.2f : 0.2f;
                // Line and wall share one albedo and get no depth or normal of their own here, so
                // the radiance alone tells them apart.
                s.addSample(x, y, float3(base + u(rng)), float3(0.6f));
            }
    return s;
}

// Returns the largest relative colour error, or the largest distance of w from 1 if that is
// greater. The image must hold a value for each pixel of the frame.
float maxRelativeError(const std::vector<float4>& got, const SampleFrame& want) {
    float worst = 0.0f;
    for (int y = 0; y < want.h; ++y)
        for (int x = 0; x < want.w; ++x) {
            const float3 m = want.mean(x, y);
            const float4 g = got[want.index(x, y)];
            // The floor of 1e-3 keeps a mean near zero from blowing up the ratio: an error of 1e-5
            // on a mean of 1e-4 counts as 0.01, not 0.1.
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::fabs(g[c] - m[c]) / std::max(m[c], 1e-3f));
            worst = std::max(worst, std::fabs(g.w - 1.0f));
        }
    return worst;
}

class AtrousChain : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so every test starts with its own rig.
    DenoiseRig rig;
};

// ---------------------------------------------------------------------------------------------------------
// What the filter keeps

TEST_F(AtrousChain, NoiseFreeImagePassesEveryStageUnchanged) {
    const SampleFrame s = noiseFreeFrame(24, 20, 8);
    // All three blocks filter this one frame, so a difference between them comes from the stages
    // and not the input. Its 8 samples are enough for the restore to run.
    const DenoiseFrame frame = rig.frameOf(s, 8);
    {
        SCOPED_TRACE("filter alone");
        ChainRun run;
        // A strength of zero leaves the restore out, so an error here belongs to the filter.
        run.tuning.restoreK = 0.0f;
        EXPECT_LT(maxRelativeError(run.run(rig, frame), s), 1e-5f);
    }
    {
        SCOPED_TRACE("filter, crease and restore");
        ChainRun run;
        EXPECT_LT(maxRelativeError(run.run(rig, frame), s), 1e-5f);
    }
    {
        SCOPED_TRACE("simple restore of an exact image");
        ChainRun run;
        run.tuning.restoreK = 0.0f;
        // The returned image is not needed; the run is there to fill the planes that the simple
        // restore then works on.
        run.run(rig, frame);
        const auto cb = rig.queue->makeCommandBuffer();
        run.atrous.encodeSimpleRestore(*cb, rig.pipelines, frame, 2.0f);
        cb->commit();
        // The restore writes dnOut when the command buffer executes, so reading it before this
        // wait could give the filter's output instead.
        cb->waitUntilCompleted();
        EXPECT_LT(maxRelativeError(DenoiseRig::read(run.atrous.dnOut, s.accum.size()), s), 1e-5f);
    }
}

TEST_F(AtrousChain, FlatNoisyPatchKeepsItsMeanAndLosesItsNoise) {
    const int w = 48, h = 48, spp = 4;
    const SampleFrame s = noisyFlatFrame(w, h, spp, 0.5f, 0.4f, 7);
    ChainRun run;
    const auto out = run.run(rig, rig.frameOf(s, spp));
    // Sums are kept in double because the variance below is a small difference of two larger
    // numbers.
    double rawSum = 0, rawSq = 0, outSum = 0, outSq = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double r = s.mean(x, y).x, o = out[s.index(x, y)].x;
            rawSum += r;
            rawSq += r * r;
            outSum += o;
            outSq += o * o;
        }
    const double n = double(w) * h;
    const double rawMean = rawSum / n, outMean = outSum / n;
    // Rounding can push the difference slightly below zero for a nearly flat image, and the square
    // root would then give NaN.
    const double rawSd = std::sqrt(std::max(rawSq / n - rawMean * rawMean, 0.0));
    const double outSd = std::sqrt(std::max(outSq / n - outMean * outMean, 0.0));
    // The allowed drift of the mean. A sample's deviation is 0.4 / sqrt(3) = 0.23, the average of
    // four has about 0.115, and over 48 * 48 pixels that makes about 0.0024.
    const double standardError = rawSd / std::sqrt(n);
    // The reference is the measured raw mean and not 0.5, because the noise of this seed has a
    // small offset of its own that the filter should keep.
    EXPECT_NEAR(outMean, rawMean, standardError);
    EXPECT_LT(outSd, 0.5 * rawSd);
}

TEST_F(AtrousChain, OnePixelBrightLineSurvives) {
    const int w = 40, h = 32, spp = 16, lineX = 20;
    const SampleFrame s = lineFrame(w, h, spp, lineX, 11);
    ChainRun run;
    const auto out = run.run(rig, rig.frameOf(s, spp));
    double line = 0, beside = 0;
    // Four rows at the top and bottom are left out, so the figures describe the line away from the
    // image's edge; 24 rows remain, the h - 8 used below.
    for (int y = 4; y < h - 4; ++y) {
        line += out[s.index(lineX, y)].x;
        beside += 0.5 * (out[s.index(lineX - 1, y)].x + out[s.index(lineX + 1, y)].x);
    }
    line /= h - 8;
    beside /= h - 8;
    // Both limits are shares of the contrast of 1.0 over the wall's 0.2: the line must stay above
    // 1.1 and its neighbours below 0.3. Blurring would lower the first and raise the second.
    EXPECT_GT(line - 0.2, 0.9 * (1.2 - 0.2));
    EXPECT_LT(beside - 0.2, 0.1 * (1.2 - 0.2));
}

TEST_F(AtrousChain, ResultsAreIdenticalForOneAndEightThreads) {
    const SampleFrame s = lineFrame(64, 48, 6, 30, 3);
    std::vector<float4> one, eight;
    {
        // The limit lasts as long as this object. TBB applies the lowest limit alive, so without
        // separate blocks the 1 would still hold during the run meant for 8.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        ChainRun run;
        one = run.run(rig, rig.frameOf(s, 6));
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
        // A new ChainRun gets its own planes, so nothing from the first run can carry over into
        // the second.
        ChainRun run;
        eight = run.run(rig, rig.frameOf(s, 6));
    }
    // Must stop the test on failure, because the comparison below reads one.size() elements from
    // both vectors.
    ASSERT_EQ(one.size(), eight.size());
    EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(float4)), 0);
}

// Random sums (radiance, albedo, depth and normal vary from sample to sample), with `specials` entries
// replaced by NaN, infinity or a signed zero anywhere in the radiance, albedo, depth, normal and
// squared-luminance sums. (A NaN or infinite variance or depth leaves only negligible weights for its pixel,
// whose result then overflows and spreads: specials make most of a small image non-finite.)
SampleFrame wildFrame(int w, int h, int spp, std::uint32_t seed, int specials) {
    SampleFrame s(w, h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < spp; ++k)
                s.addSample(x, y, float3(u(rng), u(rng), u(rng)) * (u(rng) < 0.1f ? 40.0f : 1.0f),
                            float3(u(rng), u(rng), u(rng)), 0.5f + 8.0f * u(rng),
                            glm::normalize(float3(u(rng) - 0.5f, u(rng) - 0.5f, u(rng))));
    const float values[] = {std::nanf(""), -std::nanf(""), INFINITY, -INFINITY, 0.0f, -0.0f};
    std::vector<float4>* planes[] = {&s.accum, &s.guideA, &s.guideB};
    for (int n = 0; n < specials; ++n) {
        // Planes and components are drawn with repetition, so two draws may hit the same
        // component: `specials` is the most that can change, not an exact count.
        std::vector<float4>& plane = *planes[rng() % 3];
        plane[rng() % plane.size()][int(rng() % 4)] = values[rng() % 6];
    }
    return s;
}

TEST_F(AtrousChain, VectorLanesMatchTheScalarTwin) {
    // The program prepares, filters and restores rows of pixels as vectors; the one-pixel kernels (the scalar
    // twins) must give the same bits, at the image's edges and inside it, for NaN and infinite inputs too
    // (a NaN's sign and payload aside).
    gpu::ProgramTable single = GPUProgram::table();
    // Registers the one-pixel kernels under the names the chain's pipelines use, in a table of
    // this test's own; the rig's pipelines keep the vector versions.
    single.addKernel<&denoisePrep>("denoisePrep");
    single.addKernel<&denoiseResid>("denoiseResid");
    single.addKernel<&denoiseAtrous>("denoiseAtrous");
    single.addKernel<&denoiseRestore2>("denoiseRestore2");
    const auto library = rig.device->makeLibrary(single, gpu::CompileOptions{});
    const DenoiserPipelines onePixel = DenoiserPipelines::make(*rig.device, *library);

    // The widths 53, 97 and 37 are odd, so no row divides evenly into vectors of two or more
    // pixels and leftover pixels occur in all three frames.
    const SampleFrame frames[] = {lineFrame(53, 29, 5, 12, 9), wildFrame(97, 23, 4, 17, 0),
                                  wildFrame(37, 9, 3, 3, 30)};
    for (const SampleFrame& s : frames) {
        const DenoiseFrame frame = rig.frameOf(s, 5);
        // Two separate runs, so that each version writes planes of its own and the outputs can be
        // compared afterwards.
        ChainRun vector, scalar;
        const auto a = vector.run(rig, frame);
        const auto cb = rig.queue->makeCommandBuffer();
        // Goes through the chain directly, because ChainRun::run takes the rig and with it the
        // vector pipelines.
        DenoiseChain::encodeDenoise(*cb, scalar.parts(onePixel), frame);
        cb->commit();
        cb->waitUntilCompleted();
        const auto b = DenoiseRig::read(scalar.atrous.dnOut, a.size());
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(differingComponents(a, b), 0u) << s.w << " x " << s.h;
        // The third frame carries the special values, and most of its pixels may end up
        // non-finite, so the share below does not apply to it.
        if (&s == &frames[2]) continue;
        const auto finite = std::count_if(a.begin(), a.end(), [](float4 c) { return !badVec(c); });
        // For the 53 x 29 frame this asks for more than 1152 of 1537 pixels. Without it, two
        // images full of NaN would compare as equal.
        EXPECT_GT(finite, std::ptrdiff_t(a.size() * 3 / 4))
            << "most pixels stay finite, so that they can differ";
    }
}

// ---------------------------------------------------------------------------------------------------------
// Restore gates

TEST_F(AtrousChain, RestoreRunsFromFourSamplesAndKeepsUnsampledPixels) {
    // The two counts lie on either side of the gate: with 3 samples the restore must change
    // nothing at all, with 4 it must change something.
    for (const int spp : {3, 4}) {
        SCOPED_TRACE(spp);
        SampleFrame s = lineFrame(40, 24, spp, 18, 5);
        // The last rows have no samples yet, as in a banded frame.
        for (int y = 20; y < 24; ++y)
            for (int x = 0; x < 40; ++x) {
                const std::size_t i = s.index(x, y);
                // All three sums are cleared, as the sample count and the guides of an unsampled
                // pixel are zero too, not just its colour.
                s.accum[i] = s.guideA[i] = s.guideB[i] = float4(0.0f);
            }
        const DenoiseFrame frame = rig.frameOf(s, std::uint32_t(spp));
        ChainRun filterOnly;
        // The same frame without the restore is the baseline; what differs from it is the
        // restore's work.
        filterOnly.tuning.restoreK = 0.0f;
        const auto filtered = filterOnly.run(rig, frame);
        ChainRun restored;
        const auto out = restored.run(rig, frame);
        float change = 0.0f, unsampledChange = 0.0f;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float d = glm::length(out[i] - filtered[i]);
            // Rows follow one another in the planes, so indices from 20 * 40 = 800 on belong to
            // the rows without samples.
            float& slot = i >= s.index(0, 20) ? unsampledChange : change;
            slot = std::max(slot, d);
        }
        // Exactly zero, not merely small: the restore must hand these pixels on untouched.
        EXPECT_EQ(unsampledChange, 0.0f);
        if (spp == 3)
            EXPECT_EQ(change, 0.0f);
        else
            EXPECT_GT(change, 1e-4f);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Allocation failure

TEST_F(AtrousChain, PlanesThatCannotBeMadeLeaveTheRawSumAndTheOldPlanes) {
    const SampleFrame small = noiseFreeFrame(8, 8, 2);
    ChainRun run;
    DenoiseFrame frame = rig.frameOf(small, 2);
    // Fills the run with planes for 8 x 8 pixels, so that the failure below has something to leave
    // in place.
    run.run(rig, frame);
    const auto oldOut = run.atrous.dnOut;
    const auto oldA = run.atrous.dnColorA;
    ASSERT_TRUE(oldOut);

    // A larger frame whose fourth plane fails: nothing is installed, the warning names the size.
    const SampleFrame large = noiseFreeFrame(16, 12, 2);
    frame = rig.frameOf(large, 2);
    // Drops earlier messages, so that the count of one below covers this encode alone.
    rig.logLines.clear();
    // Three allocations succeed before the failure, which catches code that installs planes one by
    // one as they are made.
    rig.device->faults().failAllocation(4);
    const auto cb = rig.queue->makeCommandBuffer();
    const auto result = DenoiseChain::encodeDenoise(*cb, run.parts(rig.pipelines), frame);
    cb->commit();
    cb->waitUntilCompleted();
    // The fault has to be cleared before the later run, which must be able to allocate.
    rig.device->faults().reset();
    // The chain hands back its input, so the caller still has an image to show.
    EXPECT_EQ(result, frame.accum);
    EXPECT_EQ(run.atrous.dnOut, oldOut);
    EXPECT_EQ(run.atrous.dnColorA, oldA);
    ASSERT_EQ(rig.logLines.size(), 1u);
    EXPECT_EQ(rig.logLines[0],
              "warning: could not allocate the denoiser's buffers at 16x12; the image is not denoised");

    // Once memory is there again the planes are made for the new capacity.
    EXPECT_LT(maxRelativeError(run.run(rig, frame), large), 1e-5f);
    EXPECT_NE(run.atrous.dnOut, oldOut);
    // 16 x 12 pixels of 16 bytes are 3072 bytes; a larger buffer is allowed.
    EXPECT_GE(run.atrous.dnOut->length(), std::size_t(16 * 12 * 16));
}

TEST_F(AtrousChain, DenoiseNowTimesTheChainAndCopesWithoutCommandBuffersOrEncoders) {
    const SampleFrame s = noiseFreeFrame(16, 16, 4);
    const DenoiseFrame frame = rig.frameOf(s, 4);
    ChainRun run;
    // The return value is a time, positive when the chain ran. The next line reads dnOut directly,
    // so the call must have waited for the work to finish.
    EXPECT_GT(DenoiseChain::denoiseNow(*rig.queue, run.parts(rig.pipelines), frame), 0.0);
    EXPECT_LT(maxRelativeError(DenoiseRig::read(run.atrous.dnOut, s.accum.size()), s), 1e-5f);

    rig.device->faults().failCommandBuffer = true;
    // Zero marks a denoise that did not take place, here for want of a command buffer.
    EXPECT_EQ(DenoiseChain::denoiseNow(*rig.queue, run.parts(rig.pipelines), frame), 0.0);
    rig.device->faults().reset();

    // Without compute encoders the filter cannot run: the raw sum is the result, not a stale image.
    const auto cb = rig.queue->makeCommandBuffer();
    // Set after the command buffer was made, so the encoders are what fails.
    rig.device->faults().failComputeEncoder = true;
    EXPECT_EQ(DenoiseChain::encodeDenoise(*cb, run.parts(rig.pipelines), frame), frame.accum);
    rig.device->faults().reset();
    cb->commit();
    cb->waitUntilCompleted();
}

TEST_F(AtrousChain, KernelsIgnoreBuffersShorterThanTheImage) {
    // A destination one pixel short: the dispatch writes nothing rather than past the end.
    const SampleFrame s = noiseFreeFrame(8, 8, 2);
    const DenoiseFrame frame = rig.frameOf(s, 2);
    // Room for 63 of the 64 pixels, which is 1008 bytes instead of 1024.
    auto shortOut = rig.device->makeBuffer(63 * 16);
    const auto cb = rig.queue->makeCommandBuffer();
    const auto enc = cb->makeComputeCommandEncoder();
    DenoiseParams P;
    P.dims = uint4(8, 8, 1, 0);
    enc->setComputePipelineState(rig.pipelines.finish);
    enc->setBuffer(frame.accum, 0, DenoiseBinding::Finish::irradiance);
    enc->setBuffer(frame.guideA, 0, DenoiseBinding::Finish::albedo);
    enc->setBuffer(shortOut, 0, DenoiseBinding::Finish::destination);
    enc->setBytes(&P, sizeof P, DenoiseBinding::Finish::params);
    enc->dispatchThreads({8, 8, 1}, {8, 8, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    // A buffer that is too short is not an error of the command buffer: the dispatch is skipped
    // and the rest completes.
    EXPECT_EQ(cb->status(), gpu::CommandBufferStatus::completed);
    // Relies on a new buffer being zero-filled, so a single written pixel would show unless it
    // were zero itself.
    for (const float4& v : DenoiseRig::read(shortOut, 63)) EXPECT_EQ(v, float4(0.0f));
}

TEST_F(AtrousChain, VectorKernelsIgnoreBuffersShorterThanTheImage) {
    // The prep and the residual through the program's vector kernels (whole blocks and leftover pixels), each
    // with its output one pixel short: nothing is written.
    constexpr std::uint32_t W = 40, H = 8;
    const DenoiseFrame frame = rig.frameOf(noiseFreeFrame(W, H, 2), 2);
    // A full-size plane of 320 pixels for the bindings that are not under test, so that the
    // shortened output is the one reason to skip the work.
    const auto plane = [&] { return rig.device->makeBuffer(std::size_t(W) * H * 16); };
    for (const bool prep : {true, false}) {
        SCOPED_TRACE(prep ? "prep" : "residual");
        // 319 pixels, one fewer than the dispatch covers.
        const auto shortOut = rig.device->makeBuffer((std::size_t(W) * H - 1) * 16);
        const auto cb = rig.queue->makeCommandBuffer();
        const auto enc = cb->makeComputeCommandEncoder();
        // The binding names are imported per branch because both namespaces define names such as
        // accum, guideB and albedo.
        if (prep) {
            using namespace DenoiseBinding::Prep;
            DenoiseParams P;
            P.dims = uint4(W, H, 1, 0);
            enc->setComputePipelineState(rig.pipelines.prep);
            enc->setBuffer(frame.accum, 0, accum);
            enc->setBuffer(frame.guideA, 0, guideA);
            enc->setBuffer(frame.guideB, 0, guideB);
            for (const std::uint32_t slot : {guide, albedo, noise, taps}) enc->setBuffer(plane(), 0, slot);
            enc->setBuffer(shortOut, 0, color);
            enc->setBytes(&P, sizeof P, params);
        } else {
            using namespace DenoiseBinding::Resid;
            // The residual kernel takes the bare dimensions, while the prep reads them from
            // DenoiseParams.
            const uint4 D(W, H, 1, 0);
            enc->setComputePipelineState(rig.pipelines.resid);
            enc->setBuffer(frame.accum, 0, accum);
            enc->setBuffer(frame.guideB, 0, guideB);
            for (const std::uint32_t slot : {denoised, albedo, noise}) enc->setBuffer(plane(), 0, slot);
            enc->setBuffer(shortOut, 0, residual);
            enc->setBytes(&D, sizeof D, dims);
        }
        // With groups of 32 x 4 the 40 columns split into 32 and 8, and the 8 rows into two
        // groups, so full and partial groups both run.
        enc->dispatchThreads({W, H, 1}, {32, 4, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), gpu::CommandBufferStatus::completed);
        for (const float4& v : DenoiseRig::read(shortOut, std::size_t(W) * H - 1)) EXPECT_EQ(v, float4(0.0f));
    }
}

} // namespace
} // namespace qm
