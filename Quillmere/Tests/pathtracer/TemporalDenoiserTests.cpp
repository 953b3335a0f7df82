// The temporal denoiser's seam and the hybrid: the denoiser choice and tuning, the absence reported by an
// object without a backend, the two-slot cache with a fake backend, the camera matrices, the share,
// retirement and re-use of the hybrid with an identity backend plugged in, and the blend's share handed back
// through the main queue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fixtures/DenoiseFixtures.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/TemporalFilter.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {
namespace {

using testing::ChainRun;
using testing::DenoiseRig;
using testing::SampleFrame;

// What a fake backend saw.
struct BackendLog {
    // The log is held by shared pointer, so a test can still read the counts after the chain or
    // the cache has dropped the backend that wrote them. Creation is counted by the factories,
    // encodes and resets by the backends. lastDescriptor and failCreation are used by
    // identityFactory alone, so with the logged filter they keep their initial values.
    int created = 0;
    int encodes = 0;
    int resets = 0;
    bool failCreation = false;
    TemporalBackendDescriptor lastDescriptor;
    TemporalEncodeArguments lastArguments;
};

// Hands the input colour through unchanged.
class IdentityBackend final : public TemporalBackend {
public:
    explicit IdentityBackend(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}
    // The log is updated during the call itself, while the copy is handed to the command buffer as
    // work. The lambda captures the two texture handles by value because the caller's
    // TemporalTextures is merely a reference here. The loop runs over the input's size, so the
    // output must be at least as large.
    void encode(gpu::CommandBuffer& commandBuffer, const TemporalTextures& textures,
                const TemporalEncodeArguments& arguments) override {
        ++log_->encodes;
        log_->resets += arguments.resetHistory ? 1 : 0;
        log_->lastArguments = arguments;
        commandBuffer.encodeWork([in = textures.color, out = textures.output] {
            for (std::uint32_t y = 0; y < in->height(); ++y)
                for (std::uint32_t x = 0; x < in->width(); ++x)
                    out->write(in->read(uint2(x, y)), uint2(x, y));
        });
    }

private:
    std::shared_ptr<BackendLog> log_;
};

// Logs the encodes and hands them to another backend (our temporal filter).
class LoggedBackend final : public TemporalBackend {
public:
    // Takes sole ownership of the inner backend, which must not be null because encode calls it
    // without a check. loggedFilterFactory sees to that before it builds one.
    LoggedBackend(std::shared_ptr<BackendLog> log, std::unique_ptr<TemporalBackend> inner)
        : log_(std::move(log)), inner_(std::move(inner)) {}
    void encode(gpu::CommandBuffer& commandBuffer, const TemporalTextures& textures,
                const TemporalEncodeArguments& arguments) override {
        ++log_->encodes;
        log_->resets += arguments.resetHistory ? 1 : 0;
        log_->lastArguments = arguments;
        // The arguments go on unchanged, so the wrapped filter behaves as it would without the log
        // around it.
        inner_->encode(commandBuffer, textures, arguments);
    }

private:
    std::shared_ptr<BackendLog> log_;
    std::unique_ptr<TemporalBackend> inner_;
};

TemporalBackendFactory loggedFilterFactory(const std::shared_ptr<BackendLog>& log,
                                           std::shared_ptr<const gpu::Library> library) {
    // The filter factory is made once, here, and lives inside the returned lambda. Each later call
    // makes a new filter with it for the descriptor it is given.
    return [log, filters = temporalFilterFactory(std::move(library))](
               gpu::Device& device, const TemporalBackendDescriptor& d) -> std::unique_ptr<TemporalBackend> {
        std::unique_ptr<TemporalBackend> inner = filters(device, d);
        // A failed creation is passed on as null and is not counted, so created is the number of
        // backends really handed out.
        if (!inner) return nullptr;
        ++log->created;
        return std::make_unique<LoggedBackend>(log, std::move(inner));
    };
}

TemporalBackendFactory identityFactory(const std::shared_ptr<BackendLog>& log) {
    return [log](gpu::Device&, const TemporalBackendDescriptor& d) -> std::unique_ptr<TemporalBackend> {
        // The descriptor is noted before the failure switch is read, so a refused request leaves
        // its trace too, though it does not raise created.
        log->lastDescriptor = d;
        if (log->failCreation) return nullptr;
        ++log->created;
        return std::make_unique<IdentityBackend>(log);
    };
}

// A frame with a device and a size but none of its image buffers set. That is enough for the cache
// and for the parameter block, while a full run of the chain takes its frames from rig.frameOf.
// The 64-bit sizes let w * h hold the 10^10 pixels of the largest request below.
DenoiseFrame sizedFrame(DenoiseRig& rig, std::int64_t w, std::int64_t h) {
    DenoiseFrame f;
    f.device = rig.device;
    f.width = w;
    f.height = h;
    f.capacityPixels = w * h;
    return f;
}

// A checkerboard of two albedos under one constant light, with equal samples in each pixel, so the
// variance is zero while the albedo has an edge at every pixel. An even pixel has the colour (0.3,
// 0.56, 0.84), an odd one (1.05, 0.56, 0.24). A denoiser that blurs across these edges shows up at
// once in maxRelativeError.
SampleFrame noiseFree(int w, int h, int spp) {
    SampleFrame s(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float3 albedo = (x + y) % 2 ? float3(0.7f, 0.4f, 0.2f) : float3(0.2f, 0.4f, 0.7f);
            s.addSamples(x, y, spp, albedo * float3(1.5f, 1.4f, 1.2f), albedo);
        }
    return s;
}

// The largest error over the three colour channels, relative to the wanted mean; alpha is left
// out. The divisor has a floor of 1e-3 so that a black channel does not divide by zero. For a
// wanted 0.5 and a result of 0.501 the error is 0.002. The result must be laid out as the frame's
// own index function orders it.
float maxRelativeError(const std::vector<float4>& got, const SampleFrame& want) {
    float worst = 0.0f;
    for (int y = 0; y < want.h; ++y)
        for (int x = 0; x < want.w; ++x) {
            const float3 m = want.mean(x, y);
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::fabs(got[want.index(x, y)][c] - m[c]) / std::max(m[c], 1e-3f));
        }
    return worst;
}

// ---------------------------------------------------------------------------------------------------------
// Choice and tuning

TEST(DenoiserKind, RawValuesAreLowerCase) {
    EXPECT_EQ(denoiserKindFromRaw("metalfx"), DenoiserKind::metalfx);
    EXPECT_EQ(denoiserKindFromRaw("atrous"), DenoiserKind::atrous);
    EXPECT_EQ(denoiserKindFromRaw("hybrid"), DenoiserKind::hybrid);
    // The match is exact: other capitals or an empty string give no value, and the caller has to
    // choose the default.
    EXPECT_FALSE(denoiserKindFromRaw("MetalFX"));
    EXPECT_FALSE(denoiserKindFromRaw(""));
    // Three distinct entries in the set show that the enum can be hashed and that no two kinds
    // compare equal.
    const std::unordered_set<DenoiserKind> kinds{DenoiserKind::atrous, DenoiserKind::metalfx,
                                                 DenoiserKind::hybrid};
    EXPECT_EQ(kinds.size(), 3u);
}

TEST(TemporalTuning, VariablesFollowTheirRules) {
    // Builds an environment from the given variables alone, so the settings of the machine running
    // the tests have no influence. The second argument says whether the temporal denoiser is
    // available, which decides the default kind.
    const auto read = [](std::map<std::string, std::string, std::less<>> v, bool available = false) {
        return TemporalTuning::fromEnvironment(Environment(std::move(v)), available);
    };
    EXPECT_EQ(read({}).denoiser, DenoiserKind::atrous);
    EXPECT_EQ(read({}, true).denoiser, DenoiserKind::hybrid);
    EXPECT_EQ(read({{"QM_DENOISER", "metalfx"}}).denoiser, DenoiserKind::metalfx);
    // A misspelt kind counts as unset and falls back to the default, here atrous because available
    // is false.
    EXPECT_EQ(read({{"QM_DENOISER", "MetalFX"}}).denoiser, DenoiserKind::atrous);

    // Switches that are off by default need exactly "1"; "true" and "yes" leave them off. The
    // emitter split is on by default and works the other way round: "0" turns it off and "no" does
    // not.
    EXPECT_FALSE(read({}).mfxHistory);
    EXPECT_TRUE(read({{"QM_MFX_HISTORY", "1"}}).mfxHistory);
    EXPECT_FALSE(read({{"QM_MFX_HISTORY", "true"}}).mfxHistory);
    EXPECT_TRUE(read({{"QM_MFX_VIEW_NORMALS", "1"}}).mfxViewNormals);
    EXPECT_TRUE(read({}).mfxSplitEmitters);
    EXPECT_TRUE(read({{"QM_MFX_SPLIT", "no"}}).mfxSplitEmitters);
    EXPECT_FALSE(read({{"QM_MFX_SPLIT", "0"}}).mfxSplitEmitters);
    EXPECT_TRUE(read({{"QM_MFX_AUTOEXP", "1"}}).autoExposure);
    EXPECT_FALSE(read({{"QM_MFX_AUTOEXP", "yes"}}).autoExposure);

    EXPECT_EQ(read({{"QM_MFX_SCALE", "2.5"}}).mfxInputScale, 2.5f);
    // Infinity parses as a number but is not accepted as a scale, so the default of 1 stays.
    EXPECT_EQ(read({{"QM_MFX_SCALE", "inf"}}).mfxInputScale, 1.0f);
    EXPECT_EQ(read({{"QM_MFX_GUIDES", "1"}}).mfxGuideMode, 1);
    EXPECT_EQ(read({}).mfxGuideMode, 3);
    EXPECT_EQ(read({{"QM_MFX_MSIGN", "-1"}}).motionSign, -1.0f);

    EXPECT_EQ(read({}).blendRange, float2(0.15f, 0.4f));
    // Empty parts between commas are skipped, so this still counts as two numbers. Exactly two are
    // needed: one or three give back the whole default pair rather than a mixture of old and new
    // values.
    EXPECT_EQ(read({{"QM_DN_BLEND", "0.1,,0.3"}}).blendRange, float2(0.1f, 0.3f));
    EXPECT_EQ(read({{"QM_DN_BLEND", "0.1"}}).blendRange, float2(0.15f, 0.4f));
    EXPECT_EQ(read({{"QM_DN_BLEND_SPP", "32,64"}}).blendSpp, float2(32.0f, 64.0f));
    EXPECT_EQ(read({{"QM_DN_BLEND_SPP", "32,64,128"}}).blendSpp, float2(96.0f, 256.0f));
}

// ---------------------------------------------------------------------------------------------------------
// No backend

class TemporalChain : public ::testing::Test {
protected:
    DenoiseRig rig;
    // Objects under test get a pointer to this queue. They are locals of the test bodies and so
    // are destroyed before the fixture, which keeps the pointer valid for their whole life.
    MainThreadQueue mainQueue;
};

TEST_F(TemporalChain, WithoutBackendEveryRequestReportsTheAbsenceAndTheFilterRuns) {
    // The platform reports the feature as present, yet the runs below are given an empty factory.
    // The failure they report therefore comes from the missing backend and not from the machine.
    EXPECT_TRUE(TemporalDenoiser::metalFXAvailable());
    const SampleFrame s = noiseFree(16, 12, 4);
    const DenoiseFrame frame = rig.frameOf(s, 4);

    ChainRun atrousOnly;
    const auto reference = atrousOnly.run(rig, frame);

    for (const DenoiserKind kind : {DenoiserKind::metalfx, DenoiserKind::hybrid}) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        ChainRun run({}, {}, &mainQueue);
        run.temporal.denoiser = kind;
        // Preparing ahead of the first frame already reports the absence. The message is then
        // cleared, so that finding it again after the run proves that the run sets it by itself.
        DenoiseChain::prepareDenoiser(run.temporal, frame);
        EXPECT_EQ(run.temporal.mfxFailure, "the temporal denoiser is not available");
        run.temporal.mfxFailure.reset();
        // Even without the guides the absence is what is reported.
        run.temporal.writeDenoiserGuides = false;
        const auto out = run.run(rig, frame);
        EXPECT_EQ(run.temporal.mfxFailure, "the temporal denoiser is not available");
        // Compared bit by bit and not within a tolerance: a denoiser that is absent must leave no
        // trace at all in the filter's image.
        EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float4)), 0);
        EXPECT_FALSE(run.temporal.mfxBox);
        EXPECT_EQ(run.temporal.lastBlendShare(), 0.0);
    }

    // With the denoiser kind left as constructed, preparing is not a failure and must not leave a
    // message.
    ChainRun plain;
    DenoiseChain::prepareDenoiser(plain.temporal, frame);
    EXPECT_FALSE(plain.temporal.mfxFailure);
}

// ---------------------------------------------------------------------------------------------------------
// The cache, with a fake backend

TEST_F(TemporalChain, MetalFXKeepsTwoSizesAndReportsWhyItCannot) {
    auto log = std::make_shared<BackendLog>();
    TemporalTuning tuning;
    tuning.autoExposure = true;
    TemporalDenoiser t(tuning, identityFactory(log), &mainQueue);

    // One side below 4 is enough to refuse, however long the other is, and the refusal comes
    // before the factory is asked.
    EXPECT_FALSE(t.metalFX(sizedFrame(rig, 3, 200)));
    EXPECT_EQ(t.mfxFailure, "the temporal denoiser needs at least 4 x 4 pixels");
    EXPECT_EQ(log->created, 0);

    t.mfxSynchronous = false;
    const auto first = t.metalFX(sizedFrame(rig, 8, 8));
    ASSERT_TRUE(first);
    EXPECT_FALSE(t.mfxFailure);
    EXPECT_TRUE(t.mfxResetPending);
    EXPECT_EQ(first->framesSinceReset, 0);
    EXPECT_FALSE(log->lastDescriptor.synchronous);
    EXPECT_TRUE(log->lastDescriptor.autoExposure);
    EXPECT_EQ(first->color->pixelFormat(), gpu::PixelFormat::rgba16Float);
    EXPECT_EQ(first->depth->pixelFormat(), gpu::PixelFormat::r32Float);
    EXPECT_EQ(first->motion->pixelFormat(), gpu::PixelFormat::rg16Float);
    EXPECT_EQ(first->roughness->pixelFormat(), gpu::PixelFormat::r16Float);
    EXPECT_EQ(first->output->width(), 8u);
    // The exposure texture holds 1 even though this tuning asks for automatic exposure.
    EXPECT_EQ(first->exposure->read(uint2(0, 0)).x, 1.0f);

    // The flag is cleared by hand so that the next check can tell whether the call raised it. A
    // request for the current size returns the same object and leaves the history alone.
    t.mfxResetPending = false;
    EXPECT_EQ(t.metalFX(sizedFrame(rig, 8, 8)), first);
    EXPECT_FALSE(t.mfxResetPending);

    const auto second = t.metalFX(sizedFrame(rig, 16, 12));
    ASSERT_TRUE(second);
    EXPECT_EQ(t.mfxPrevBox, first);
    EXPECT_EQ(log->created, 2);

    // Back to the first size: the spare slot is swapped in, not re-made.
    t.mfxResetPending = false;
    // The 5 is a marker. Swapping in the spare creates nothing, so the creation time must be set
    // to 0 and not keep the time of an earlier creation. The swap does ask for a history reset,
    // unlike a repeated request for the current size.
    t.mfxCreateSeconds = 5;
    EXPECT_EQ(t.metalFX(sizedFrame(rig, 8, 8)), first);
    EXPECT_EQ(t.mfxPrevBox, second);
    EXPECT_EQ(t.mfxCreateSeconds, 0.0);
    EXPECT_TRUE(t.mfxResetPending);
    EXPECT_EQ(log->created, 2);

    // A third size drops the spare and keeps the one it replaces.
    ASSERT_TRUE(t.metalFX(sizedFrame(rig, 20, 20)));
    EXPECT_EQ(t.mfxPrevBox, first);
    EXPECT_EQ(log->created, 3);

    // 100000 x 100000 is 10^10 pixels, more than 32 bits can count, so the estimate in the message
    // also shows that the size is worked out without wrapping.
    EXPECT_FALSE(t.metalFX(sizedFrame(rig, 100000, 100000)));
    EXPECT_EQ(
        t.mfxFailure,
        "the temporal denoiser would need about 4200.0 GB at 100000x100000, more than the GPU has free");

    // The size has to be one not used before. A cached size would be answered without calling the
    // factory, and the failure switch would go unnoticed.
    log->failCreation = true;
    EXPECT_FALSE(t.metalFX(sizedFrame(rig, 8, 6)));
    EXPECT_EQ(t.mfxFailure, "the temporal denoiser could not create a 8x6 denoiser");

    // Compacting to the given size gives up the spare slot.
    t.compactFrameMemory(20, 20);
    EXPECT_FALSE(t.mfxPrevBox);
}

// ---------------------------------------------------------------------------------------------------------
// Matrices and parameters

TEST(TemporalMatrices, ViewLooksDownMinusZAndClipGivesReversedDepth) {
    GPUUniforms u{};
    u.camPos = float4(1.0f, 2.0f, 3.0f, 0.0f);
    const float3 f = glm::normalize(float3(1.0f, 0.0f, -1.0f));
    const float3 r = glm::normalize(float3(1.0f, 0.0f, 1.0f));
    const float3 up(0.0f, 1.0f, 0.0f);
    u.camFwd = float4(f, 0.0f);
    u.camRight = float4(r * 0.5f, 0.0f);
    u.camUp = float4(up * 0.25f, 0.0f);
    const auto [view, clip] = TemporalDenoiser::mfxMatrices(u);
    // A point 4 ahead, 0.5 to the right and 0.25 down from the camera. View space looks along
    // minus z, so it must come out as (0.5, -0.25, -4).
    const float3 q = float3(u.camPos) + f * 4.0f + r * 0.5f - up * 0.25f;
    const float4 v = view * float4(q, 1.0f);
    EXPECT_NEAR(v.x, 0.5f, 1e-5f);
    EXPECT_NEAR(v.y, -0.25f, 1e-5f);
    EXPECT_NEAR(v.z, -4.0f, 1e-5f);
    const float4 c = clip * v;
    // Depth is 0.05 divided by the distance, here 0.0125. It is 1 at a distance of 0.05 and falls
    // towards 0 far away. In the same way x gives 0.5 / (4 * 0.5) = 0.25 and y gives -0.25 / (4 *
    // 0.25) = -0.25.
    EXPECT_NEAR(c.z / c.w, 0.05f / 4.0f, 1e-6f);
    EXPECT_NEAR(c.x / c.w, 0.5f * 2.0f / 4.0f, 1e-5f);   // x / (z |camRight|)
    EXPECT_NEAR(c.y / c.w, -0.25f * 4.0f / 4.0f, 1e-5f); // y / (z |camUp|)

    // A zero camRight would mean a division by zero in the x scale. The scale stays finite at 1e6
    // instead.
    u.camRight = float4(0.0f);
    EXPECT_EQ(TemporalDenoiser::mfxMatrices(u).second[0][0], 1e6f);
}

TEST_F(TemporalChain, APanoramaGetsNoMotion) {
    TemporalDenoiser t({}, {}, &mainQueue);
    t.motionSign = -1.0f;
    TemporalView v;
    v.motionPrevious = MotionCamera{float3(1.0f), float3(0.0f, 0.0f, -1.0f), float3(1.0f, 0.0f, 0.0f),
                                    float3(0.0f, 1.0f, 0.0f)};
    v.uniforms.params2.w = 0.01f;
    const DenoiseFrame frame = sizedFrame(rig, 8, 8);
    // The w of prevPos carries the motion sign, so a value other than 0 there marks a usable
    // previous camera. The first two checks fix the ordinary view, and the panorama after them
    // differs from it in nothing but the flag.
    EXPECT_EQ(t.mfxParams(frame, v, float4x4(1.0f)).prevPos, float4(1.0f, 1.0f, 1.0f, -1.0f));
    EXPECT_EQ(t.mfxParams(frame, v, float4x4(1.0f)).camPos.w, 0.0f);
    v.panorama = true;
    const MfxParams P = t.mfxParams(frame, v, float4x4(1.0f));
    // A panorama clears the previous camera even though one was supplied. In exchange, camPos.w
    // passes on params2.w, which an ordinary view leaves at 0.
    EXPECT_EQ(P.prevPos, float4(0.0f));
    EXPECT_EQ(P.prevRight, float4(0.0f));
    EXPECT_EQ(P.camPos.w, 0.01f);
}

// ---------------------------------------------------------------------------------------------------------
// The hybrid's share, retirement and re-use

TEST(HybridShare, FallsFromOneToZeroOverTheSampleSpan) {
    struct Case {
        float2 spp;
        std::uint32_t samples;
        double share;
    };
    const Case cases[] = {
        {{96, 256}, 0, 1.0},    {{96, 256}, 96, 1.0},      {{96, 256}, 176, 0.5},     {{96, 256}, 256, 0.0},
        {{96, 256}, 5000, 0.0}, {{100, 100.5f}, 100, 1.0}, {{100, 100.5f}, 101, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_NEAR(TemporalDenoiser::hybridShare(c.samples, c.spp), c.share, 1e-12);
    }
}

TEST_F(TemporalChain, AMeasuredNegligibleShareRetiresTheTemporalDenoiser) {
    struct Case {
        std::int64_t generation;
        std::uint32_t spp;
        double share;
        bool retired;
    };
    // Retirement needs three things together: a measurement from the current generation, here 7,
    // at least 48 samples, and a share below 0.03. Each rejected case breaks one of them: 40
    // samples are too few, a share of 0.03 is not below the limit, and generation 6 belongs to an
    // older image.
    const Case cases[] = {{7, 60, 0.02, true},
                          {7, 40, 0.02, false},
                          {7, 48, 0.02, true},
                          {7, 60, 0.03, false},
                          {6, 60, 0.02, false}};
    for (const Case& c : cases) {
        TemporalDenoiser t({}, {}, &mainQueue);
        t.mfxShareDone = TemporalDenoiser::MfxShare{c.generation, c.spp, c.share};
        t.updateRetirement(7);
        EXPECT_EQ(t.mfxRetired, c.retired) << c.generation << " " << c.spp << " " << c.share;
        // A reset of the accumulation drops the measurement along with the decision; a kept
        // measurement could retire the denoiser again on the next update.
        t.resetAccumulation(true);
        EXPECT_FALSE(t.mfxRetired);
        EXPECT_FALSE(t.mfxShareDone);
    }
}

// The blend adds 1024 per fully temporal pixel. A frame of 4K or more passes 2^32 in that sum, and its
// share must stay what it is, not fall towards zero (which would retire the temporal denoiser early).
TEST_F(TemporalChain, TheBlendShareOfAFrameOfMillionsOfPixelsDoesNotWrap) {
    // Two samples of 0.5 and 1.5 in every pixel: noisy, and no brighter edge anywhere, so every weight is 1.
    SampleFrame s(16, 8);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            s.addSample(x, y, float3(0.5f), float3(0.5f));
            s.addSample(x, y, float3(1.5f), float3(0.5f));
        }
    const DenoiseFrame frame = rig.frameOf(s, 2);
    // Both images are 1, which is also the mean of 0.5 and 1.5. Blending them cannot change a
    // pixel, so the counters are all this dispatch has to show.
    const auto temporalImage = rig.upload(std::vector<float4>(s.accum.size(), float4(1.0f)));
    const auto inout = rig.upload(std::vector<float4>(s.accum.size(), float4(1.0f)));
    const auto stat = rig.device->makeBuffer(sizeof(BlendCounters), gpu::StorageMode::shared);
    // As if the rows above had already counted 4,194,303 fully temporal pixels: 1024 short of 2^32.
    constexpr std::uint32_t before = (1u << 22) - 1u;
    *stat->contentsAs<BlendCounters>() = BlendCounters{std::uint64_t(before) * 1024u, before, 0};

    const auto cb = rig.queue->makeCommandBuffer();
    const auto enc = cb->makeComputeCommandEncoder();
    {
        using namespace DenoiseBinding::Blend;
        // The first two numbers are the limits of the blend range. With 0 and 1e-9 the range is so
        // narrow that the noise of these samples lies far above it, which gives each pixel its
        // full weight.
        const float4 C(0.0f, 1e-9f, 1.0f, 1.0f);
        const uint4 D(std::uint32_t(s.w), std::uint32_t(s.h), 0, 0);
        enc->setComputePipelineState(rig.pipelines.blend);
        enc->setBuffer(frame.accum, 0, accum);
        enc->setBuffer(frame.guideB, 0, guideB);
        enc->setBuffer(temporalImage, 0, temporal);
        // The names inout and stat need their full path because the local buffers of the same name
        // hide the binding slots that the using directive brings in.
        enc->setBuffer(inout, 0, DenoiseBinding::Blend::inout);
        enc->setBytes(&C, sizeof C, params);
        enc->setBuffer(stat, 0, DenoiseBinding::Blend::stat);
        enc->setBytes(&D, sizeof D, dims);
        enc->dispatchThreads(gpu::Size{D.x, D.y, 1}, gpu::Size{8, 8, 1});
        enc->endEncoding();
    }
    cb->commit();
    // The counters are written by the GPU, so they must not be read before the command buffer has
    // completed.
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), gpu::CommandBufferStatus::completed);

    // The 128 new pixels bring the sum to 4194431 * 1024 = 4295097344. Cut to 32 bits it would be
    // 130048, and the share would come out near 0.00003 instead of 1.
    const std::uint64_t pixels = std::uint64_t(before) + 128u;
    EXPECT_EQ(stat->contentsAs<BlendCounters>()->weighted, pixels * 1024u);
    EXPECT_EQ(stat->contentsAs<BlendCounters>()->pixels, pixels);
    TemporalDenoiser t({}, {}, &mainQueue);
    t.blendStat = stat;
    EXPECT_DOUBLE_EQ(t.lastBlendShare(), 1.0);
}

// The hybrid's arithmetic with a backend that hands the colour through, and with our temporal filter.
class HybridWithBackend : public TemporalChain, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter picks the backend: true wraps the temporal filter, false copies the colour.
    // Expectations in these tests must hold for both, so they count encodes and use bounds where
    // the two images may differ.
    TemporalBackendFactory factory(const std::shared_ptr<BackendLog>& log) {
        return GetParam() ? loggedFilterFactory(log, rig.library) : identityFactory(log);
    }
};
INSTANTIATE_TEST_SUITE_P(Backends, HybridWithBackend, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TemporalFilter" : "Identity"; });

TEST_P(HybridWithBackend, HybridReusesTheTemporalImageWhileSamplesGrowLittle) {
    auto log = std::make_shared<BackendLog>();
    ChainRun run({}, factory(log), &mainQueue);
    run.temporal.denoiser = DenoiserKind::hybrid;
    // The span starts far above the sample counts of the steps, so the sample count alone never
    // lowers the share there. What changes between steps is whether the temporal image is made
    // anew.
    run.temporal.blendSpp = float2(1000.0f, 2000.0f);
    run.temporal.mfxReuseGrowth = 1.25f;
    run.temporal.mfxHistory = true;
    EXPECT_EQ(run.temporal.lastBlendShare(), 0.0);

    // Very noisy samples (0 or 2 around a mean of 1), so that the blend leans on the temporal image.
    SampleFrame s(12, 10);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            for (int k = 0; k < 2; ++k)
                s.addSample(x, y, float3(float((x * 7 + y * 3 + k) % 2) * 2.0f), float3(0.5f));
    struct Step {
        std::uint32_t spp;
        std::int64_t generation;
        int encodes;
    };
    // The image is re-used until the samples have grown by the factor 1.25. Made at 100, it serves
    // 110 and 124 and is replaced at 125; the one from 125 would last until 156.25, so 130 re-uses
    // it. The last step keeps 130 samples but changes the generation, and that alone forces a new
    // encode.
    const Step steps[] = {{100, 1, 1}, {110, 1, 1}, {124, 1, 1}, {125, 1, 2}, {130, 1, 2}, {130, 2, 3}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.spp);
        const DenoiseFrame frame = rig.frameOf(s, step.spp, step.generation);
        const auto out = run.run(rig, frame);
        EXPECT_EQ(log->encodes, step.encodes);
        ASSERT_TRUE(run.temporal.lastMfx);
        EXPECT_EQ(out.size(), s.accum.size());
        // The measured share travels through the main queue, so mfxShareDone must not be looked at
        // before the queue has been run. It is measured on each step, including those that re-use
        // the temporal image.
        mainQueue.runPending();
        ASSERT_TRUE(run.temporal.mfxShareDone);
        EXPECT_EQ(run.temporal.mfxShareDone->spp, step.spp);
        EXPECT_EQ(run.temporal.mfxShareDone->generation, step.generation);
        EXPECT_DOUBLE_EQ(run.temporal.mfxShareDone->share, run.temporal.lastBlendShare());
        // A share above 0.03 also keeps the hybrid from retiring, which would otherwise stop the
        // encodes that the steps count.
        EXPECT_GT(run.temporal.lastBlendShare(), 0.03);
        EXPECT_LE(run.temporal.lastBlendShare(), 1.0);
    }
    EXPECT_EQ(run.temporal.lastMfx->spp, 130u);
    EXPECT_EQ(log->created, 1);
    // History: the first denoise resets, the ones after it accumulate.
    EXPECT_EQ(log->resets, 1);

    // A noise-free image has no relative error: the blend keeps the filter's image exactly.
    const SampleFrame clean = noiseFree(12, 10, 8);
    // Generation 9 is new, so the temporal image is made once more and the encode count rises to
    // 4, even though the blend then gives it no weight.
    EXPECT_LT(maxRelativeError(run.run(rig, rig.frameOf(clean, 8, 9)), clean), 1e-5f);
    EXPECT_EQ(log->encodes, 4);
    mainQueue.runPending();
    EXPECT_EQ(run.temporal.mfxShareDone->share, 0.0);

    // Past the span there is no temporal image: the counters are zeroed in queue order.
    run.run(rig, rig.frameOf(s, 2000, 2));
    EXPECT_EQ(log->encodes, 4);
    EXPECT_EQ(run.temporal.lastBlendShare(), 0.0);
}

TEST_P(HybridWithBackend, RetiredHybridStopsAskingForTheTemporalImage) {
    auto log = std::make_shared<BackendLog>();
    ChainRun run({}, factory(log), &mainQueue);
    run.temporal.denoiser = DenoiserKind::hybrid;
    const SampleFrame s = noiseFree(8, 8, 4);
    // A measurement planted as if an earlier frame had delivered it. At 64 samples the default
    // span, which starts at 96, would still give the full share, so the missing encode can be put
    // down to retirement alone.
    run.temporal.mfxShareDone = TemporalDenoiser::MfxShare{3, 60, 0.02};
    run.run(rig, rig.frameOf(s, 64, 3));
    EXPECT_TRUE(run.temporal.mfxRetired);
    EXPECT_EQ(log->encodes, 0);
}

TEST_P(HybridWithBackend, TemporalDenoiserAloneKeepsANoiseFreeImage) {
    auto log = std::make_shared<BackendLog>();
    const SampleFrame s = noiseFree(12, 8, 6);
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore);
        ChainRun run({}, factory(log), &mainQueue);
        run.temporal.denoiser = DenoiserKind::metalfx;
        run.temporal.mfxJitter = float2(0.25f, -0.25f);
        if (restore) run.tuning.restoreK = 1.0f;
        const auto out = run.run(rig, rig.frameOf(s, 6));
        EXPECT_FALSE(run.temporal.mfxFailure);
        // The bound is looser than for the filter's own image because the colour passes through
        // half-float textures, whose rounding alone can reach about 0.0005 of a value.
        EXPECT_LT(maxRelativeError(out, s), 2e-3f);
        EXPECT_EQ(log->lastArguments.jitterOffset, float2(0.25f, -0.25f));
        // Each pass of the loop builds a new run, so its first denoise has no history and must ask
        // for a reset. The frame counter then stands at 1.
        EXPECT_TRUE(log->lastArguments.resetHistory);
        EXPECT_EQ(run.temporal.mfxBox->framesSinceReset, 1);
    }
    // Partial guides refuse the temporal denoiser; the filter's image stands.
    ChainRun partial({}, factory(log), &mainQueue);
    partial.temporal.denoiser = DenoiserKind::metalfx;
    partial.temporal.mfxGuidesPartial = true;
    // The log is shared with the two runs above, so the count is compared with its value before
    // this run and not with zero.
    const int before = log->encodes;
    EXPECT_LT(maxRelativeError(partial.run(rig, rig.frameOf(s, 6)), s), 1e-5f);
    EXPECT_EQ(log->encodes, before);
}

} // namespace
} // namespace qm
