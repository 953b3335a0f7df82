// Our temporal denoiser behind the seam, run through the denoiser chain as the renderer runs it (the
// temporal denoiser alone, history kept): what it keeps, how its history converges, resets, is rejected and
// clamped, and that its result does not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "fixtures/DenoiseFixtures.hpp"
#include "pathtracer/TemporalFilter.hpp"
#include "shaders/Denoise.hpp"
#include "shaders/Program.hpp"
#include "shaders/TemporalKernels.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {
namespace {

using testing::ChainRun;
using testing::DenoiseRig;
using testing::SampleFrame;

constexpr int W = 24, H = 20;

float3 checkerAlbedo(int x, int y) {
    return (x + y) % 2 ? float3(0.7f, 0.4f, 0.2f) : float3(0.2f, 0.4f, 0.7f);
}

// What the scene shows at a pixel: its lighting (the mean of the radiance over the albedo), surface and
// depth.
struct Shot {
    std::function<float3(int, int)> light = [](int, int) { return float3(1.0f); };
    std::function<float(int, int)> depth = [](int, int) { return 3.0f; };
    std::function<float3(int, int)> normal = [](int, int) { return float3(0.0f, 0.0f, 1.0f); };
    std::function<float(int, int)> roughness = [](int, int) { return 0.5f; };
    float noise = 0.0f; // each sample's lighting is scaled by 1 + noise x uniform(-1, 1)
};

// One frame of `spp` samples per pixel of the shot.
SampleFrame frameOf(const Shot& shot, int spp, std::uint32_t seed, int w = W, int h = H) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    SampleFrame s(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float3 albedo = checkerAlbedo(x, y);
            for (int k = 0; k < spp; ++k)
                s.addSample(x, y, albedo * shot.light(x, y) * (1.0f + shot.noise * u(rng)), albedo,
                            shot.depth(x, y), shot.normal(x, y));
            s.guideX[3 * s.index(x, y)].w = shot.roughness(x, y) * float(spp);
        }
    return s;
}

// A chain whose temporal denoiser is our filter, keeping its history from frame to frame.
struct TemporalRun {
    DenoiseRig& rig;
    MainThreadQueue mainQueue;
    ChainRun chain;

    explicit TemporalRun(DenoiseRig& r, const TemporalFilterTuning& tuning = {})
        : rig(r), chain({}, temporalFilterFactory(r.library, tuning), &mainQueue) {
        chain.temporal.denoiser = DenoiserKind::metalfx;
        chain.temporal.mfxHistory = true;
    }
    std::vector<float4> denoise(const SampleFrame& s, std::uint32_t spp) {
        std::vector<float4> out = chain.run(rig, rig.frameOf(s, spp));
        EXPECT_FALSE(chain.temporal.mfxFailure) << *chain.temporal.mfxFailure;
        return out;
    }
};

// Mean luminance over a rectangle, each pixel divided by its albedo (the lighting the filter sees).
float meanLight(const std::vector<float4>& img, int x0, int y0, int x1, int y1) {
    double sum = 0.0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            sum += luminance(float3(img[std::size_t(y) * W + x]) / checkerAlbedo(x, y));
    return float(sum / double((x1 - x0) * (y1 - y0)));
}

float relativeMSE(const std::vector<float4>& img, const SampleFrame& truth) {
    double sum = 0.0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float3 m = truth.mean(x, y);
            const float3 d = float3(img[truth.index(x, y)]) - m;
            sum += double(glm::dot(d, d)) / double(glm::dot(m, m));
        }
    return float(sum / double(W * H));
}

class TemporalFilterChain : public ::testing::Test {
protected:
    DenoiseRig rig;
};

TEST_F(TemporalFilterChain, ANoiseFreeSequencePassesThroughUnchanged) {
    Shot shot;
    shot.light = [](int x, int y) {
        return float3(1.5f, 1.4f, 1.2f) * (x < W / 2 ? 1.0f : 0.25f) * (y < 3 ? 2.0f : 1.0f);
    };
    TemporalRun run(rig);
    const SampleFrame s = frameOf(shot, 4, 1);
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        const std::vector<float4> out = run.denoise(s, 4);
        float worst = 0.0f;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c)
                    worst =
                        std::max(worst, std::fabs(out[s.index(x, y)][c] - s.mean(x, y)[c]) / s.mean(x, y)[c]);
        EXPECT_LT(worst, 2e-3f) << "half-float precision";
    }
    EXPECT_EQ(run.chain.temporal.mfxBox->framesSinceReset, 4);
}

TEST_F(TemporalFilterChain, AStaticNoisySequenceConvergesAndSteadies) {
    Shot shot;
    shot.noise = 1.0f;
    const SampleFrame truth = frameOf(Shot{}, 1, 0);
    TemporalRun run(rig);
    std::vector<float> error, change;
    std::vector<float4> previous;
    for (std::uint32_t frame = 0; frame < 16; ++frame) {
        const std::vector<float4> out = run.denoise(frameOf(shot, 1, 100 + frame), 1);
        error.push_back(relativeMSE(out, truth));
        if (!previous.empty()) {
            double d = 0.0;
            for (std::size_t i = 0; i < out.size(); ++i)
                d += std::fabs(luminance(float3(out[i] - previous[i])));
            change.push_back(float(d / double(out.size())));
        }
        previous = out;
    }
    // The error falls as the history grows, toward the mean rather than any other value.
    EXPECT_LT(error[3], 0.7f * error[0]);
    EXPECT_LT(error[15], 0.5f * error[0]);
    EXPECT_LT(error[15], 0.01f);
    EXPECT_NEAR(meanLight(previous, 0, 0, W, H), 1.0f, 0.05f);
    // And the frames change less from one to the next.
    EXPECT_LT(change[14], 0.6f * change[0]);
}

TEST_F(TemporalFilterChain, AResetDropsTheHistory) {
    Shot shot;
    shot.noise = 1.0f;
    TemporalRun kept(rig);
    for (std::uint32_t frame = 0; frame < 5; ++frame) kept.denoise(frameOf(shot, 2, frame), 2);
    kept.chain.temporal.resetAccumulation(false);
    const SampleFrame next = frameOf(shot, 2, 77);
    const std::vector<float4> afterReset = kept.denoise(next, 2);
    EXPECT_EQ(kept.chain.temporal.mfxBox->framesSinceReset, 1);

    TemporalRun fresh(rig);
    const std::vector<float4> first = fresh.denoise(next, 2);
    ASSERT_EQ(afterReset.size(), first.size());
    EXPECT_EQ(std::memcmp(afterReset.data(), first.data(), first.size() * sizeof(float4)), 0);
}

TEST_F(TemporalFilterChain, NoiseAloneKeepsTheHistory) {
    // The history must keep growing under the noise of a few samples, however the noise is shaped: even
    // and sparse (most samples dark, a few bright, as indirect light gives them), on a plain surface and
    // on the pixels of a silhouette, whose samples fall on the near or the far surface at random, so that
    // their mean depth and normal change from frame to frame. Only a history that is kept brings the error
    // down to a small share of the first frame's.
    const auto edge = [](int x) { return x == W / 2; };
    struct Case {
        std::string what;
        bool sparse, silhouette;
    };
    for (const Case& c : std::vector<Case>{{"even", false, false},
                                           {"sparse", true, false},
                                           {"silhouette", false, true},
                                           {"sparse silhouette", true, true}}) {
        SCOPED_TRACE(c.what);
        TemporalRun run(rig);
        std::vector<float> error;
        for (std::uint32_t frame = 0; frame < 16; ++frame) {
            std::mt19937 rng(500 + frame);
            std::uniform_real_distribution<float> u(0.0f, 1.0f);
            SampleFrame s(W, H);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    for (int k = 0; k < 2; ++k) {
                        // Lighting 1 on average: 8 with probability 1 / 8, or 1 +- 1.
                        const float light = c.sparse ? (u(rng) < 0.125f ? 8.0f : 0.0f) : 2.0f * u(rng);
                        const bool near = x < W / 2 || (c.silhouette && edge(x) && u(rng) < 0.5f);
                        s.addSample(x, y, checkerAlbedo(x, y) * light, checkerAlbedo(x, y),
                                    near ? 1.5f : 3.0f,
                                    near ? float3(0.6f, 0.0f, 0.8f) : float3(0.0f, 0.0f, 1.0f));
                    }
            const std::vector<float4> out = run.denoise(s, 2);
            double sum = 0.0;
            int n = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if (!c.silhouette || edge(x)) {
                        const float d = luminance(float3(out[s.index(x, y)]) / checkerAlbedo(x, y)) - 1.0f;
                        sum += double(d * d);
                        ++n;
                    }
            error.push_back(float(sum / n));
        }
        EXPECT_LT(error[15], 0.25f * error[0]);
    }
}

TEST_F(TemporalFilterChain, ADisocclusionTakesNoneOfTheStaleHistory) {
    // A bright object in the middle for eight frames, then what lay behind it. The clamp is off, so only the
    // rejection of history from another surface can keep the old brightness out.
    TemporalFilterTuning noClamp;
    noClamp.clampSigmas = 0.0f;
    const auto inside = [](int x, int y) { return x >= 8 && x < 16 && y >= 6 && y < 14; };
    Shot before;
    before.light = [&](int x, int y) { return float3(inside(x, y) ? 5.0f : 0.2f); };
    struct Case {
        std::string what;
        std::function<void(Shot&)> object; // how the object differs from the background
        bool rejected;
    };
    const std::vector<Case> cases = {
        {"nearer", [&](Shot& s) { s.depth = [&](int x, int y) { return inside(x, y) ? 1.0f : 3.0f; }; },
         true},
        {"turned",
         [&](Shot& s) {
             s.normal = [&](int x, int y) {
                 return inside(x, y) ? float3(1.0f, 0.0f, 0.0f) : float3(0.0f, 0.0f, 1.0f);
             };
         },
         true},
        {"rougher", [&](Shot& s) { s.roughness = [&](int x, int y) { return inside(x, y) ? 1.0f : 0.5f; }; },
         true},
        // The same surface under other light keeps its history (the clamp's job, off here).
        {"lit", [](Shot&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shot object = before;
        c.object(object);
        TemporalRun run(rig, noClamp);
        for (std::uint32_t frame = 0; frame < 8; ++frame) run.denoise(frameOf(object, 2, frame), 2);
        Shot after;
        after.light = [](int, int) { return float3(0.2f); };
        const std::vector<float4> out = run.denoise(frameOf(after, 2, 9), 2);
        const float region = meanLight(out, 9, 7, 15, 13);
        if (c.rejected)
            EXPECT_NEAR(region, 0.2f, 1e-3f);
        else
            EXPECT_GT(region, 2.0f) << "the history must survive where the surface is the same";
    }
}

TEST_F(TemporalFilterChain, TheClampStopsTheGhostOfARemovedBrightSquare) {
    const auto inside = [](int x, int y) { return x >= 8 && x < 16 && y >= 6 && y < 14; };
    Shot lit;
    lit.noise = 0.5f;
    lit.light = [&](int x, int y) { return float3(inside(x, y) ? 5.0f : 0.2f); };
    Shot dark = lit;
    dark.light = [](int, int) { return float3(0.2f); };
    for (const bool clamp : {true, false}) {
        SCOPED_TRACE(clamp);
        TemporalFilterTuning tuning;
        if (!clamp) tuning.clampSigmas = 0.0f;
        TemporalRun run(rig, tuning);
        for (std::uint32_t frame = 0; frame < 8; ++frame) run.denoise(frameOf(lit, 2, frame), 2);
        const float region = meanLight(run.denoise(frameOf(dark, 2, 8), 2), 8, 6, 16, 14);
        if (clamp)
            EXPECT_LT(region, 0.3f);
        else
            EXPECT_GT(region, 2.0f);
    }
}

TEST_F(TemporalFilterChain, OneAndEightThreadsGiveTheSameFrames) {
    Shot shot;
    shot.noise = 1.0f;
    shot.depth = [](int x, int) { return x < W / 2 ? 2.0f : 4.0f; };
    const auto sequence = [&](int threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        TemporalRun run(rig);
        std::vector<float4> all;
        for (std::uint32_t frame = 0; frame < 5; ++frame) {
            const std::vector<float4> out = run.denoise(frameOf(shot, 1, frame), 1);
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    };
    const std::vector<float4> one = sequence(1), eight = sequence(8);
    ASSERT_EQ(one.size(), eight.size());
    EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(float4)), 0);
}

TEST_F(TemporalFilterChain, RowsOfLanesMatchOnePixelAtATime) {
    // The program runs the denoiser's input, preparation, accumulation, variance and the wavelet passes on
    // rows of pixels as vectors; the one-pixel kernels must give the same bits, at the image's edges (a width
    // that is no multiple of the vector width) and inside it, with short histories (the spatial variance) and
    // long ones.
    gpu::ProgramTable single = GPUProgram::table();
    single.addKernel<&mfxPrep>("mfxPrep");
    single.addKernel<&mfxFinish>("mfxFinish");
    single.addKernel<&temporalPrepare>("temporalPrepare");
    single.addKernel<&temporalAccumulate>("temporalAccumulate");
    single.addKernel<&temporalVariance>("temporalVariance");
    single.addKernel<&temporalAtrous>("temporalAtrous");
    const std::shared_ptr<const gpu::Library> onePixel =
        rig.device->makeLibrary(single, gpu::CompileOptions{});
    Shot shot;
    shot.noise = 1.0f;
    shot.depth = [](int x, int y) { return 2.0f + 0.1f * float(x) + (y > 10 ? 3.0f : 0.0f); };
    const auto sequence = [&](const std::shared_ptr<const gpu::Library>& library) {
        // The denoiser's input and output kernels come from the same library.
        const DenoiserPipelines kept = rig.pipelines;
        rig.pipelines = DenoiserPipelines::make(*rig.device, *library);
        const TemporalBackendFactory factory = temporalFilterFactory(library);
        MainThreadQueue mainQueue;
        ChainRun run({}, std::move(factory), &mainQueue);
        run.temporal.denoiser = DenoiserKind::metalfx;
        run.temporal.mfxHistory = true;
        std::vector<float4> all;
        for (std::uint32_t frame = 0; frame < 5; ++frame) {
            const std::vector<float4> out = run.run(rig, rig.frameOf(frameOf(shot, 1, frame, 37, 29), 1));
            all.insert(all.end(), out.begin(), out.end());
        }
        rig.pipelines = kept;
        return all;
    };
    const std::vector<float4> vector = sequence(rig.library), scalar = sequence(onePixel);
    ASSERT_EQ(vector.size(), scalar.size());
    EXPECT_EQ(std::memcmp(vector.data(), scalar.data(), vector.size() * sizeof(float4)), 0);
}

TEST_F(TemporalFilterChain, AProgramWithoutTheKernelsCannotMakeTheDenoiser) {
    gpu::ProgramTable bare;
    const auto library = rig.device->makeLibrary(bare, gpu::CompileOptions{});
    MainThreadQueue mainQueue;
    ChainRun run({}, temporalFilterFactory(library), &mainQueue);
    run.temporal.denoiser = DenoiserKind::metalfx;
    const SampleFrame s = frameOf(Shot{}, 2, 1);
    const std::vector<float4> out = run.run(rig, rig.frameOf(s, 2));
    EXPECT_EQ(run.temporal.mfxFailure, "the temporal denoiser could not create a 24x20 denoiser");
    EXPECT_EQ(out.size(), s.accum.size()) << "the a-trous image stands in";
}

} // namespace
} // namespace qm
