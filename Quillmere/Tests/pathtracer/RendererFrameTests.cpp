// The renderer's frame and sampling: frame sizes and their limits, the uniforms made from the camera, whole
// and banded samples (bit for bit the same, for the wavefront and the one-path-per-thread kernels, on any
// number of threads), counting rules, non-finite samples, the guide buffer's growth,
// and the demo house rendered, tone-mapped and read back.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <numeric>
#include <vector>

#include "fixtures/SceneModels.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "model/GLBLoader.hpp"
#include "pathtracer/Renderer.hpp"
#include "shaders/PathTraceKernel.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace qm {
namespace {

const std::filesystem::path kHouse = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";
const std::filesystem::path kHouseScene = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "scene.json";

// Given to the renderer and the scene loader so that their messages do not clutter the test
// output.
const auto quiet = [](const std::string&) {};

// A grey floor and a raised white slab under the day sky, seen from above at an angle.
std::shared_ptr<Renderer> slabRenderer(std::int64_t w = 16, std::int64_t h = 8) {
    // Two calls with the same size build the same scene, camera and settings. The sampling tests
    // rely on this when they compare the bits of separate renderers.
    auto r = Renderer::create(gpu::Device::createSystemDefault());
    r->log = quiet;
    LoadedModel model;
    model.materials = {fixtures::material("floor"),
                       fixtures::material("slab", float4(0.9f, 0.9f, 0.9f, 1.0f))};
    fixtures::addQuad(model, 0.0f, 0.0f, 0.0f, 20.0f, 0);
    fixtures::addQuad(model, 0.5f, 0.6f, 0.0f, 1.5f, 1);
    r->load(std::move(model), SceneDescription{});
    r->setEnvironment(EnvironmentPreset::preset(TimeOfDay::day));
    r->camera.eye = {-3.0f, 2.5f, 0.5f};
    r->camera.target = {0.5f, 0.3f, 0.0f};
    r->camera.fov_deg = 60.0f;
    r->resize(w, h);
    return r;
}

// Records into a fresh command buffer, commits it and blocks until it is done, so buffers can be
// read right after. The callback must not commit. A failed ASSERT leaves only this helper, so the
// calling test carries on.
void run(Renderer& r, const std::function<void(gpu::CommandBuffer&)>& encode) {
    auto cb = r.queue->makeCommandBuffer();
    ASSERT_TRUE(cb);
    encode(*cb);
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), gpu::CommandBufferStatus::completed)
        << (cb->error() ? cb->error()->description : std::string());
}

// The first `pixels` rows of a buffer, copied after the queue has finished with it.
std::vector<float4> rows(const std::shared_ptr<gpu::Buffer>& b, std::size_t pixels) {
    // There is neither a wait nor a length check here: the caller must have waited for the queue,
    // and the buffer must hold at least this many float4.
    const float4* p = b->contentsAs<const float4>();
    return std::vector<float4>(p, p + pixels);
}

// Stricter than ==: 0 and -0 differ, while equal NaN patterns match. The sizes are compared first
// so that memcmp stays inside both vectors.
bool sameBits(const std::vector<float4>& a, const std::vector<float4>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float4)) == 0;
}

// Reads shared memory directly, so the samples that count into it must have finished, as they have
// after run.
std::uint32_t counter(const Renderer& r, std::uint32_t index) {
    return r.stats->contentsAs<const std::uint32_t>()[index];
}

// The pointer leads into the scene and is valid only while that scene lives unchanged. If two
// cameras share a name, the first is taken.
const SceneDescription::CameraDef* cameraNamed(const SceneDescription& scene, const std::string& name) {
    if (!scene.cameras) return nullptr;
    for (const auto& c : *scene.cameras)
        if (c.name == name) return &c;
    return nullptr;
}

// The demo house with its scene file, the day sky and the named camera; null when the house is missing.
std::shared_ptr<Renderer> houseRenderer(const std::string& cameraName, std::int64_t w, std::int64_t h) {
    if (!std::filesystem::exists(kHouse)) return nullptr;
    LoadedModel model = GLBLoader::load(kHouse);
    // The model is still needed here, so this has to come before it is moved into the renderer.
    const ResolvedScene resolved = SceneDescription::resolveSource(std::nullopt, kHouse, model, quiet);
    const SceneDescription::CameraDef* cam = cameraNamed(resolved.scene, cameraName);
    // A scene without this camera also gives null, so callers cannot tell it from a missing house.
    if (!cam) return nullptr;
    auto r = Renderer::create(gpu::Device::createSystemDefault());
    r->log = quiet;
    r->camera = *cam;
    // The exposure belongs to a time of day and must match the environment set below.
    r->settings.cameraExposureEV = cam->lookExposureEV(TimeOfDay::day);
    r->load(std::move(model), resolved.scene);
    r->setEnvironment(EnvironmentPreset::preset(TimeOfDay::day));
    r->resize(w, h);
    return r;
}

struct ImageStats {
    double mean = 0, deviation = 0;
};

// Works on the 8-bit values as they are, 0 to 255, and ignores alpha. Two grey pixels of 0 and 200
// give mean 100 and deviation 100; a flat image gives deviation 0. An empty image returns zeros
// before the divisions.
ImageStats statsOf(const std::vector<std::uint8_t>& rgba) {
    std::vector<double> lum;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
        lum.push_back(0.2126 * rgba[i] + 0.7152 * rgba[i + 1] + 0.0722 * rgba[i + 2]);
    ImageStats s;
    if (lum.empty()) return s;
    s.mean = std::accumulate(lum.begin(), lum.end(), 0.0) / double(lum.size());
    double v = 0;
    for (double l : lum) v += (l - s.mean) * (l - s.mean);
    s.deviation = std::sqrt(v / double(lum.size()));
    return s;
}

// Frame sizes --------------------------------------------------------------------------------------------

TEST(RendererFrame, ResizeRules) {
    auto r = Renderer::create(gpu::Device::createSystemDefault());
    // An empty size is raised to one pixel, so there is a frame with buffers from the first resize
    // on.
    r->resize(0, 0);
    EXPECT_EQ(r->width, 1);
    EXPECT_EQ(r->height, 1);
    ASSERT_TRUE(r->accum);

    r->resize(64, 32);
    const auto big = r->accum;
    EXPECT_EQ(r->capacityPixels, 64 * 32);
    // 2048 pixels of 16 bytes each; the tone-mapped image below takes 4 bytes per pixel.
    EXPECT_EQ(big->length(), std::size_t(64 * 32 * 16));
    EXPECT_EQ(r->rgba8->length(), std::size_t(64 * 32 * 4));
    // Only a small placeholder, whatever the frame size. GuideBufferGrowsBeforeTheGuidesRun shows
    // it growing once those guides are wanted.
    EXPECT_EQ(r->guideX->length(), 64u);

    // The current size changes nothing, not even the accumulation.
    const std::int64_t generation = r->accumulationGeneration;
    r->resize(64, 32);
    EXPECT_EQ(r->accumulationGeneration, generation);

    // A smaller frame keeps the buffers and resets.
    r->resize(20, 10);
    EXPECT_EQ(r->accum, big);
    EXPECT_EQ(r->accumulationGeneration, generation + 1);
    EXPECT_EQ(r->capacityPixels, 64 * 32);

    // Compaction gives the memory back once the frame uses less than half of it.
    r->compactFrameMemory();
    // The test still holds the old buffer, so its address cannot be reused and a different pointer
    // really means a new allocation.
    EXPECT_NE(r->accum, big);
    // 20 * 10 = 200 pixels is less than half of 2048, so the capacity shrinks to the frame in use.
    EXPECT_EQ(r->capacityPixels, 200);
    // The new buffers do not carry the old samples, so compaction counts as a reset as well.
    EXPECT_EQ(r->accumulationGeneration, generation + 2);
    r->resize(15, 10);
    r->compactFrameMemory();
    // 15 * 10 = 150 pixels is more than half of 200, so this compaction leaves the buffers alone.
    EXPECT_EQ(r->capacityPixels, 200);
}

TEST(RendererFrame, SizeLimitsAndAllocationFailures) {
    auto r = Renderer::create(gpu::Device::createSystemDefault());
    const std::uint64_t limit = r->device->maxBufferLength();
    char limitText[64];
    std::snprintf(limitText, sizeof limitText, "%.1f GB", double(limit) / 1e9);
    try {
        // 2^40 squared does not fit 64 bits. The byte count must stop at the largest signed value,
        // 2^63 - 1, which is the 9223372036.9 GB in the message; a wrapped product could pass as a
        // small frame.
        r->checkFrameSize(std::int64_t(1) << 40, std::int64_t(1) << 40);
        FAIL() << "no error";
    } catch (const RendererError& e) {
        EXPECT_EQ(e.kind(), RendererError::Kind::tooLarge);
        EXPECT_EQ(std::string(e.what()),
                  "image 1099511627776x1099511627776 is too large: one float4 plane needs "
                  "9223372036.9 GB, this GPU's buffer limit is " +
                      std::string(limitText));
    }
    // One plane that fits while the whole frame exceeds the working set.
    const std::uint64_t set = r->device->recommendedMaxWorkingSetSize();
    // A whole frame takes 196 bytes per pixel, so set / 196 + 1 is the first count beyond the
    // working set. The cap of limit / 16 keeps a single float4 plane within the buffer limit.
    const std::int64_t pixels = std::int64_t(std::min<std::uint64_t>(limit / 16, set / 196 + 1));
    // On a device where no pixel count meets both conditions, this part is skipped.
    if (std::uint64_t(pixels) * 196 > set && std::uint64_t(pixels) * 16 <= limit) {
        try {
            r->checkFrameSize(pixels, 1);
            FAIL() << "no error";
        } catch (const RendererError& e) {
            // The sizes depend on the device, so only the fixed parts of the message are compared.
            EXPECT_NE(std::string(e.what()).find("the frame needs"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("this GPU's recommended working set is"), std::string::npos);
        }
    }
    // 8294400 pixels at 196 bytes are about 1.63 GB, which has to pass.
    EXPECT_NO_THROW(r->checkFrameSize(3840, 2160));

    // A failed buffer leaves the previous frame as it was.
    r->resize(8, 4);
    const auto before = r->accum;
    // The fault strikes while the buffers of the larger frame are being made. They can replace the
    // old ones only once all of them exist, otherwise the renderer would be left with a mixed
    // frame.
    r->device->faults().failAllocation(3);
    try {
        r->resize(64, 32);
        FAIL() << "no error";
    } catch (const RendererError& e) {
        EXPECT_EQ(e.kind(), RendererError::Kind::tooLarge);
        // The bytes named are those of one float4 plane, 64 * 32 * 16.
        EXPECT_EQ(std::string(e.what()), "could not allocate a 64x32 frame (32768 bytes)");
    }
    r->device->faults().reset();
    // Buffers and size must stay together: an updated width with the old buffer would let kernels
    // write past its end.
    EXPECT_EQ(r->accum, before);
    EXPECT_EQ(r->width, 8);
    EXPECT_EQ(r->height, 4);
}

// Uniforms ------------------------------------------------------------------------------------------------

TEST(RendererFrame, UniformsFromTheCamera) {
    auto r = Renderer::create(gpu::Device::createSystemDefault());
    r->resize(200, 100);

    // Eye equal to target looks along +X.
    r->camera.eye = {1.0f, 2.0f, 3.0f};
    // The difference of the two points is zero and cannot be normalised, so a fixed direction has
    // to stand in for it.
    r->camera.target = {1.0f, 2.0f, 3.0f};
    r->camera.fov_deg = 90.0f;
    r->updateUniforms();
    EXPECT_EQ(float3(r->uniforms.camFwd), float3(1.0f, 0.0f, 0.0f));
    EXPECT_EQ(float3(r->uniforms.camPos), float3(1.0f, 2.0f, 3.0f));
    // The up vector is scaled by the tangent of half the field of view and the right vector also
    // by the aspect ratio, 200 / 100. Neither has unit length in general.
    EXPECT_NEAR(r->uniforms.camUp.y, 1.0f, 1e-6f);    // tan(45 degrees)
    EXPECT_NEAR(r->uniforms.camRight.z, 2.0f, 1e-6f); // aspect 2
    // The height of one pixel at distance 1: twice the tangent of 45 degrees, divided by 100 rows.
    EXPECT_NEAR(r->uniforms.params0.z, 2.0f / 100.0f, 1e-7f);

    // Straight down: right falls back to +X, up = right x forward.
    r->camera.target = {1.0f, 0.0f, 3.0f};
    r->updateUniforms();
    EXPECT_EQ(float3(r->uniforms.camFwd), float3(0.0f, -1.0f, 0.0f));
    EXPECT_NEAR(r->uniforms.camRight.x, 2.0f, 1e-6f);
    // (1, 0, 0) x (0, -1, 0) = (0, 0, -1), so the top of the picture points to -Z.
    EXPECT_NEAR(r->uniforms.camUp.z, -1.0f, 1e-6f);

    // The seed term.
    const std::pair<std::uint32_t, std::uint32_t> seeds[] = {{0, 17}, {1, 7936}, {0xFFFFFFFFu, 17u - 7919u}};
    // The term is seed * 7919 + 17 in 32-bit arithmetic. Seed 1 gives 7936, and the largest seed
    // acts as -1 and wraps round to 17 - 7919.
    for (auto [seed, term] : seeds) {
        r->settings.seed = seed;
        r->updateUniforms();
        EXPECT_EQ(r->uniforms.flags.z, term) << seed;
    }

    // Fixed jitter and the dimensions.
    r->fixedJitter = float2(0.25f, -0.5f);
    r->updateUniforms();
    // The last component stays 0 for a perspective camera; only the panorama below puts its
    // angular step there.
    EXPECT_EQ(r->uniforms.params2, float4(0.25f, -0.5f, 1.0f, 0.0f));
    EXPECT_EQ(r->uniforms.dims, uint4(200u, 100u, 0u, r->settings.maxDepth));
    EXPECT_EQ(r->uniforms.flags.x & FLAG_MFX_GUIDES, 0u);

    // A panorama's step ignores its pads.
    r->settings.projection = Projection::equirect;
    r->equirectPad = 64;
    // The width holds 64 pad pixels on each side of the 4096 that cover the full turn. Dividing by
    // all 4224 would make the step too small.
    r->resize(4096 + 128, 2048);
    r->updateUniforms();
    EXPECT_FLOAT_EQ(r->uniforms.params2.w, 2.0f * std::numbers::pi_v<float> / 4096.0f);
    EXPECT_NE(r->uniforms.flags.x & FLAG_EQUIRECT, 0u);
    // The camera still points straight down, yet up is +Y: a panorama keeps to the world's
    // vertical.
    EXPECT_EQ(float3(r->uniforms.camUp), float3(0.0f, 1.0f, 0.0f));
}

TEST(RendererFrame, CameraBasisComparesExactly) {
    auto r = Renderer::create(gpu::Device::createSystemDefault());
    r->resize(40, 30);
    r->camera.eye = {0.0f, 1.0f, 0.0f};
    r->camera.target = {0.0f, 1.0f, -4.0f};
    const Renderer::CameraBasis first = r->cameraBasis();
    // Equality has no tolerance, so the same inputs must give the very same bits each time.
    EXPECT_EQ(r->cameraBasis(), first);
    // Each entry changes one input of the basis. The eye moves by just a thousandth, and the
    // resize acts through the frame size alone.
    const std::function<void(Renderer&)> changes[] = {
        [](Renderer& x) { x.camera.eye[0] = 0.001f; },
        [](Renderer& x) { x.camera.target[1] = 1.1f; },
        [](Renderer& x) { x.camera.fov_deg = 50.0f; },
        [](Renderer& x) { x.resize(41, 30); },
    };
    for (const auto& change : changes) {
        // A fresh renderer for each change keeps the changes apart. It is first shown to equal the
        // original, so the later difference can only come from the change.
        auto other = Renderer::create(gpu::Device::createSystemDefault());
        other->resize(40, 30);
        other->camera = r->camera;
        EXPECT_EQ(other->cameraBasis(), first);
        change(*other);
        EXPECT_FALSE(other->cameraBasis() == first);
    }
}

// Sampling ------------------------------------------------------------------------------------------------

TEST(RendererSampling, BandsAreBitIdenticalToWholeSamples) {
    for (const bool wavefront : {true, false}) {
        SCOPED_TRACE(wavefront ? "wavefront" : "one path per thread");
        auto whole = slabRenderer();
        auto banded = slabRenderer();
        // Set on both before anything is encoded, since the two kernels are not required to agree
        // in every bit.
        whole->wavefrontSamples = banded->wavefrontSamples = wavefront;
        run(*whole, [&](gpu::CommandBuffer& cb) { whole->encodeSamples(cb, 2); });
        // Bands of 3 rows: each sample splits into bands of 3, 3, 2 and the second starts mid-buffer.
        std::int64_t completed = 0;
        // Five calls of 3 rows are 15 of the 16 rows in two samples. The third call ends the first
        // sample with two rows and spends its last row on the second; the single row after the
        // loop finishes that one.
        for (int i = 0; i < 5; ++i)
            run(*banded, [&](gpu::CommandBuffer& cb) { completed += banded->encodeRows(cb, 3); });
        run(*banded, [&](gpu::CommandBuffer& cb) { completed += banded->encodeRows(cb, 1); });
        EXPECT_EQ(completed, 2);
        EXPECT_EQ(banded->sampleCount, 2u);
        // The next band starts at the top again, so no half sample is left that would make the
        // comparison unfair.
        EXPECT_EQ(banded->bandRow, 0);
        const std::size_t n = 16 * 8;
        const auto a = rows(whole->accum, n);
        EXPECT_TRUE(sameBits(a, rows(banded->accum, n)));
        // The guides are summed over the same bands, so they must match too, not only the
        // radiance.
        EXPECT_TRUE(sameBits(rows(whole->guideA, n), rows(banded->guideA, n)));
        EXPECT_TRUE(sameBits(rows(whole->guideB, n), rows(banded->guideB, n)));
        // The fourth component counts samples, so a row that was left out or done twice would show
        // here.
        for (const float4& p : a) EXPECT_EQ(p.w, 2.0f);

        // The seed gives a different image.
        auto reseeded = slabRenderer();
        reseeded->wavefrontSamples = wavefront;
        reseeded->settings.seed = 1;
        run(*reseeded, [&](gpu::CommandBuffer& cb) { reseeded->encodeSamples(cb, 2); });
        // Also shows that sameBits can fail, so the matches above mean something.
        EXPECT_FALSE(sameBits(a, rows(reseeded->accum, n)));
    }
}

TEST(RendererSampling, WavefrontSamplesAreTheReferencesOnAnyNumberOfThreads) {
    // Wider than a wavefront batch, with a ragged last one.
    constexpr std::int64_t w = 150, h = 6;
    const std::size_t n = std::size_t(w * h);
    const auto render = [&](bool wavefront) {
        auto r = slabRenderer(w, h);
        r->wavefrontSamples = wavefront;
        run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 2); });
        return rows(r->accum, n);
    };
    const std::vector<float4> all = render(true);
    std::vector<float4> one;
    {
        // Limits TBB to one thread for as long as the object lives. The braces end that limit
        // before the reference is rendered.
        const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = render(true);
    }
    EXPECT_TRUE(sameBits(all, one));

    // The same paths as one path per thread: pixels differ at most where a packet's last bits decided.
    const std::vector<float4> reference = render(false);
    std::size_t same = 0;
    // All 16 bytes of a pixel must match, the weight included.
    for (std::size_t i = 0; i < n; ++i) same += std::memcmp(&all[i], &reference[i], sizeof(float4)) == 0;
    // At least 891 of the 900 pixels must be equal, so at most nine may differ.
    EXPECT_GE(same, n * 99 / 100);
}

TEST(RendererSampling, CountingRules) {
    auto r = slabRenderer(16, 8);
    // Everything up to the commit goes into one command buffer. The counts checked in between
    // therefore move when work is encoded, not when it has run.
    auto cb = r->queue->makeCommandBuffer();
    EXPECT_EQ(r->encodeRows(*cb, 0), 0);
    r->encodeSamples(*cb, 0);
    EXPECT_EQ(r->sampleCount, 0u);
    // 16 rows are exactly two samples of 8, so one call may finish more than one sample.
    EXPECT_EQ(r->encodeRows(*cb, 16), 2);
    EXPECT_EQ(r->sampleCount, 2u);
    // Half a sample returns 0 and leaves the count alone; only bandRow remembers the progress.
    EXPECT_EQ(r->encodeRows(*cb, 4), 0);
    EXPECT_EQ(r->bandRow, 4);
    EXPECT_EQ(r->encodeRows(*cb, 4), 1);
    EXPECT_EQ(r->sampleCount, 3u);
    EXPECT_EQ(r->bandRow, 0);
    // A half-done sample is completed first and counts as one of them.
    EXPECT_EQ(r->encodeRows(*cb, 4), 0);
    // Three samples are asked for: the open one is finished and two more follow, so the count goes
    // from 3 to 6 and not to 7.
    r->encodeSamples(*cb, 3);
    EXPECT_EQ(r->sampleCount, 6u);
    EXPECT_EQ(r->bandRow, 0);
    cb->commit();
    cb->waitUntilCompleted();
    // The work that ran must agree with the count kept while encoding.
    for (const float4& p : rows(r->accum, 16 * 8)) ASSERT_EQ(p.w, 6.0f);

    // A reset empties the frame on the queue.
    r->resetAccumulation(false);
    // The count drops at once, without waiting for the queue to clear the frame.
    EXPECT_EQ(r->sampleCount, 0u);
    run(*r, [&](gpu::CommandBuffer& c) { r->encodeSamples(c, 1); });
    // A weight of 7 would mean that the old samples were still there.
    for (const float4& p : rows(r->accum, 16 * 8)) ASSERT_EQ(p.w, 1.0f);
}

TEST(RendererSampling, AResetWithoutItsCommandBufferClearsBeforeTheNextSamples) {
    auto r = slabRenderer(8, 4);
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 2); });
    // With no command buffer to be had, the reset cannot queue its clear and has to leave it to
    // the next encoding.
    r->device->faults().failCommandBuffer = true;
    r->resetAccumulation(false);
    r->device->faults().reset();
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 1); });
    // Without the postponed clear the weight would be 2 + 1 = 3.
    for (const float4& p : rows(r->accum, 32)) ASSERT_EQ(p.w, 1.0f);

    // Nor is anything added while the clear cannot be encoded at all.
    r->device->faults().failCommandBuffer = true;
    r->resetAccumulation(false);
    r->device->faults().reset();
    // Now the clear cannot go in front of the samples either. They must be skipped, or they would
    // be added to the frame that was to be emptied.
    r->device->faults().failBlitEncoder = true;
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 1); });
    r->device->faults().reset();
    EXPECT_EQ(r->sampleCount, 0u);
    // The clear is still owed after the failed attempt. If it had been forgotten, the sample from
    // before would make the weight 3.
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 2); });
    for (const float4& p : rows(r->accum, 32)) ASSERT_EQ(p.w, 2.0f);
}

TEST(RendererSampling, NothingIsEncodedWithoutAnEncoderOrAScene) {
    // It has a frame but no scene, so there is nothing to trace.
    auto bare = Renderer::create(gpu::Device::createSystemDefault());
    bare->resize(8, 8);
    // The command buffer must still complete: encoding nothing is not an error.
    run(*bare, [&](gpu::CommandBuffer& cb) {
        bare->encodeSamples(cb, 2);
        EXPECT_EQ(bare->encodeRows(cb, 8), 0);
    });
    EXPECT_EQ(bare->sampleCount, 0u);
    EXPECT_EQ(bare->bandRow, 0);

    auto r = slabRenderer(8, 8);
    r->device->faults().failComputeEncoder = true;
    auto cb = r->queue->makeCommandBuffer();
    r->encodeSamples(*cb, 2);
    EXPECT_EQ(r->encodeRows(*cb, 3), 0);
    r->device->faults().reset();
    // The counters may move only once an encoder exists, otherwise the count would include samples
    // that never ran.
    EXPECT_EQ(r->sampleCount, 0u);
    EXPECT_EQ(r->bandRow, 0);
}

TEST(RendererSampling, NonFiniteSamplesAreCountedAndStoredBlack) {
    // The albedo view scaled by an infinite white luminance: every sample is infinite.
    auto r = slabRenderer(8, 4);
    r->settings.debugAlbedo = true;
    r->settings.ev100Override = 1000.0f;
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 3); });
    // 3 samples of 32 pixels are 96, so each bad sample is counted exactly once.
    EXPECT_EQ(counter(*r, QACounter::nonFiniteSamples), 3u * 8u * 4u);
    for (const float4& p : rows(r->accum, 32)) {
        EXPECT_EQ(float3(p), float3(0.0f));
        // A sample stored as black still adds to the weight, so w stays equal to the number of
        // samples.
        EXPECT_EQ(p.w, 3.0f);
    }

    // An infinite sun: its contributions are dropped and counted, the image stays finite.
    auto sun = slabRenderer(8, 4);
    ASSERT_TRUE(sun->sunOn);
    sun->sunIlluminance = float3(INFINITY);
    run(*sun, [&](gpu::CommandBuffer& cb) { sun->encodeSamples(cb, 2); });
    // How many contributions meet the sun depends on the paths, so only a count above zero is
    // required.
    EXPECT_GT(counter(*sun, QACounter::droppedContributions), 0u);
    // An infinity or NaN in one channel carries over into the sum, so one test covers all three.
    for (const float4& p : rows(sun->accum, 32)) EXPECT_TRUE(std::isfinite(p.x + p.y + p.z));
}

TEST(RendererSampling, GuideBufferGrowsBeforeTheGuidesRun) {
    auto plain = slabRenderer(8, 8);
    auto guided = slabRenderer(8, 8);
    guided->temporal.denoiser = DenoiserKind::metalfx;
    ASSERT_TRUE(guided->guidesWanted());
    run(*guided, [&](gpu::CommandBuffer& cb) { guided->encodeSamples(cb, 2); });
    // 48 bytes per pixel are three float4, in place of the 64-byte placeholder.
    EXPECT_EQ(guided->guideX->length(), std::size_t(64 * 48));
    EXPECT_NE(guided->uniforms.flags.x & FLAG_MFX_GUIDES, 0u);
    // The buffer grew before the first sample, so the guides cover the whole accumulation.
    EXPECT_FALSE(guided->temporal.mfxGuidesPartial);
    run(*plain, [&](gpu::CommandBuffer& cb) { plain->encodeSamples(cb, 2); });
    // The guides never change the radiance; they hold two samples' coverage at most.
    EXPECT_TRUE(sameBits(rows(plain->accum, 64), rows(guided->accum, 64)));
    const auto gx = rows(guided->guideX, 64 * 3);
    // The coverage is the fourth component of each pixel's third float4. It may be lower than the
    // sample count but never higher.
    for (std::size_t i = 0; i < 64; ++i) EXPECT_LE(gx[3 * i + 2].w, 2.0f);

    // A guide buffer that cannot be made: the plain kernel runs without the flag, the samples still count.
    auto starved = slabRenderer(8, 8);
    starved->temporal.denoiser = DenoiserKind::metalfx;
    // Set only after the renderer is ready, so the fault meets the growth of the guide buffer and
    // not the frame.
    starved->device->faults().failAllocation(1);
    run(*starved, [&](gpu::CommandBuffer& cb) { starved->encodeSamples(cb, 2); });
    starved->device->faults().reset();
    EXPECT_EQ(starved->guideX->length(), 64u);
    // The flag must be off, because the kernel would otherwise write guides for 64 pixels into 64
    // bytes.
    EXPECT_EQ(starved->uniforms.flags.x & FLAG_MFX_GUIDES, 0u);
    EXPECT_TRUE(starved->temporal.mfxGuidesPartial);
    EXPECT_EQ(starved->sampleCount, 2u);
    EXPECT_TRUE(sameBits(rows(plain->accum, 64), rows(starved->accum, 64)));

    // Growing the buffer in the middle of an accumulation marks the guides partial.
    auto late = slabRenderer(8, 8);
    // This denoiser does not ask for the large guide buffer, so the first sample runs without it.
    late->temporal.denoiser = DenoiserKind::atrous;
    run(*late, [&](gpu::CommandBuffer& cb) { late->encodeSamples(cb, 1); });
    late->temporal.denoiser = DenoiserKind::metalfx;
    run(*late, [&](gpu::CommandBuffer& cb) { late->encodeSamples(cb, 1); });
    // The first sample is missing from the guides, and growing the buffer later cannot bring it
    // back.
    EXPECT_TRUE(late->temporal.mfxGuidesPartial);
}

TEST(RendererSampling, SeedOfAPixel) {
    // The state mixes the sample index and seed term into the pixel index before hashing.
    EXPECT_EQ(pixelSeed(5, 0, 17), pcgHash(5u ^ pcgHash(17u)));
    // The product wraps modulo 2^32 as unsigned arithmetic does, so the seed is defined for every
    // sample index.
    EXPECT_EQ(pixelSeed(5, 3, 17), pcgHash(5u ^ pcgHash(3u * 0x9E3779B9u + 17u)));
    EXPECT_NE(pixelSeed(5, 3, 17), pixelSeed(6, 3, 17));
    // The input runs from 0 to 2, with the middle of the pixel at 1, and the offset from -1 to 1.
    EXPECT_FLOAT_EQ(tentOffset(0.0f), -1.0f);
    EXPECT_FLOAT_EQ(tentOffset(1.0f), 0.0f);
    EXPECT_NEAR(tentOffset(1.9999f), 1.0f, 0.02f);
}

TEST(RendererSampling, ReadBacksWaitForTheSamplesBeforeThem) {
    // Samples committed without waiting: every read-back runs after them on the queue.
    auto r = slabRenderer(16, 8);
    auto cb = r->queue->makeCommandBuffer();
    r->encodeSamples(*cb, 3);
    // There is deliberately no wait here; the right values below depend on the queue running its
    // work in order.
    cb->commit();
    const RadianceStats stats = r->radianceStats();
    EXPECT_GT(stats.mean, 0.0f);
    EXPECT_EQ(stats.blackFraction, 0.0f);

    const std::filesystem::path dump = std::filesystem::temp_directory_path() / "frames-dump-test.qmdp";
    r->dumpLinear(dump.string());
    // The header read as four words: the tag, width, height and sample count. The tag is not
    // checked here.
    std::uint32_t header[4] = {};
    std::FILE* f = std::fopen(dump.c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fread(header, 4, 4, f), 4u);
    std::fclose(f);
    std::filesystem::remove(dump);
    EXPECT_EQ(header[1], 16u);
    EXPECT_EQ(header[2], 8u);
    EXPECT_EQ(header[3], 3u);

    // The illuminant stays empty until it is measured, so the value found below must come from
    // this measurement.
    ASSERT_FALSE(r->sceneIlluminant);
    EXPECT_TRUE(r->measureSceneWhiteBalance());
    ASSERT_TRUE(r->sceneIlluminant);
    EXPECT_GT(r->sceneIlluminant->y, 0.0f);
    EXPECT_EQ(r->toneMetadata()["spp"], 3);

    const std::vector<std::uint8_t> image = r->readRGBA8();
    EXPECT_GT(statsOf(image).mean, 5.0);
    // The read-backs have already followed this work; the wait makes sure the command buffer is
    // done before the renderer goes away.
    cb->waitUntilCompleted();
}

// The demo house ------------------------------------------------------------------------------------------

TEST(RendererHouse, ExteriorRendersALitImage) {
    auto r = houseRenderer("Exterior", 64, 36);
    if (!r) GTEST_SKIP() << "the demo house has not been generated";
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 4); });
    const std::vector<std::uint8_t> image = r->readRGBA8();
    ASSERT_EQ(image.size(), std::size_t(64 * 36 * 4));
    for (const float4& p : rows(r->accum, 64 * 36)) {
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        ASSERT_EQ(p.w, 4.0f);
    }
    EXPECT_EQ(counter(*r, QACounter::nonFiniteSamples), 0u);
    const ImageStats s = statsOf(image);
    // Wide limits, meant to catch a black or blown-out picture rather than to fix its brightness.
    EXPECT_GT(s.mean, 20.0);
    EXPECT_LT(s.mean, 235.0);
    // The deviation sets a real picture apart from an even fill, which could pass the limits on
    // the mean.
    EXPECT_GT(s.deviation, 10.0);
    // Alpha is every fourth byte, starting at index 3, and must be opaque throughout.
    for (std::size_t i = 3; i < image.size(); i += 4) ASSERT_EQ(image[i], 255);
}

// Writes larger renders for a person to look at: run with --gtest_also_run_disabled_tests.
TEST(RendererHouse, DISABLED_WritePictures) {
    const std::pair<const char*, const char*> views[] = {{"Exterior", "/tmp/frames-exterior.png"},
                                                         {"Living room", "/tmp/frames-living.png"}};
    for (auto [name, path] : views) {
        auto r = houseRenderer(name, 320, 180);
        // Here a missing house is a failure and not a skip, because the run was asked for by hand.
        ASSERT_TRUE(r) << name;
        // Four command buffers of four samples each add up to 16 samples per pixel.
        for (int i = 0; i < 4; ++i) run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 4); });
        const std::vector<std::uint8_t> image = r->readRGBA8();
        ASSERT_TRUE(stbi_write_png(path, 320, 180, 4, image.data(), 320 * 4));
        const ImageStats s = statsOf(image);
        std::printf("%s: mean %.1f, deviation %.1f, lamps %lld\n", name, s.mean, s.deviation,
                    static_cast<long long>(r->lightCount));
    }
}

} // namespace
} // namespace qm

namespace qm {
namespace {

TEST(RendererDenoise, DenoisedReadBackAndPlanesThatFollowTheFrame) {
    auto r = slabRenderer(8, 8);
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 2); });
    const std::vector<std::uint8_t> plain = r->readRGBA8();
    // The second argument asks for the last denoise if there is one, without making a new one.
    EXPECT_EQ(r->readRGBA8(false, true), plain) << "nothing denoised yet: the accumulation is read";
    EXPECT_FALSE(r->atrous.dnOut);

    const std::vector<std::uint8_t> denoised = r->readRGBA8(true);
    ASSERT_EQ(denoised.size(), plain.size());
    // The denoiser's planes are made at the first denoise, not with the frame.
    ASSERT_TRUE(r->atrous.dnOut);
    EXPECT_EQ(r->readRGBA8(false, true), denoised) << "the last denoise is reused";
    EXPECT_GE(r->denoiseNow(), 0.0);
    EXPECT_EQ(r->readRGBA8(false, true), denoised) << "the same accumulation denoises the same";

    // A reallocated frame drops the planes; a reset alone keeps them.
    r->resetAccumulation(false);
    EXPECT_TRUE(r->atrous.dnOut);
    // 256 pixels exceed the capacity of 64, so the frame is reallocated; the planes were sized for
    // the old one.
    r->resize(16, 16);
    EXPECT_FALSE(r->atrous.dnOut);
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 1); });
    r->denoiseNow();
    ASSERT_TRUE(r->atrous.dnOut);
    r->resize(4, 4);
    EXPECT_TRUE(r->atrous.dnOut) << "within the capacity nothing is reallocated";
    r->compactFrameMemory();
    // 16 pixels are less than half of 256, so compaction takes effect.
    EXPECT_EQ(r->capacityPixels, 16);
    EXPECT_FALSE(r->atrous.dnOut) << "compaction reallocates the frame and its planes go with it";
}

// The hybrid viewport's path-traced layer: asked for denoised, it shows the current accumulation denoised,
// not the denoise of an earlier view still in the planes.
TEST(RendererDenoise, TheConfidenceLayerDenoisesTheCurrentView) {
    auto r = slabRenderer(8, 8);
    // Tone-maps into a new 8 x 8 texture and reads it row by row after run has waited, so entry i
    // is the same pixel as bytes 4 * i onward of readRGBA8.
    const auto layer = [&](bool denoise) {
        auto d = gpu::TextureDescriptor::texture2D(gpu::PixelFormat::rgba8Unorm, 8, 8, false);
        d.usage = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
        std::shared_ptr<gpu::Texture> t = r->queue->device()->makeTexture(d);
        run(*r, [&](gpu::CommandBuffer& cb) { EXPECT_TRUE(r->encodeToneMapConfidence(cb, t, denoise)); });
        std::vector<float3> rgb;
        for (std::uint32_t y = 0; y < 8; ++y)
            for (std::uint32_t x = 0; x < 8; ++x) rgb.push_back(float3(t->read(uint2(x, y))));
        return rgb;
    };
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 4); });
    const std::vector<float3> slab = layer(false);
    r->denoiseNow(); // as a path-traced preview of this view would have

    // The camera turns to the sky: a new view, accumulated afresh.
    r->camera.eye = {0.0f, 1.0f, 0.0f};
    r->camera.target = {0.0f, 5.0f, 0.3f};
    // A reset keeps the denoised planes, as the test above shows, so the slab's denoise is still
    // there to be picked up by mistake.
    r->resetAccumulation(false);
    run(*r, [&](gpu::CommandBuffer& cb) { r->encodeSamples(cb, 4); });
    const std::vector<float3> sky = layer(true);
    // Denoises the same accumulation for the saved image, which serves as the reference for the
    // layer.
    const std::vector<std::uint8_t> denoised = r->readRGBA8(true);
    ASSERT_EQ(denoised.size(), 8u * 8u * 4u);
    double off = 0.0, moved = 0.0;
    for (std::size_t i = 0; i < sky.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            // Keeps the largest difference over all channels, so a single wrong pixel is enough to
            // fail; a mean would hide it.
            off = std::max(off, std::fabs(double(sky[i][c]) - denoised[4 * i + c] / 255.0));
            moved = std::max(moved, std::fabs(double(sky[i][c]) - double(slab[i][c])));
        }
    }
    // Allows one 8-bit step and a half, which leaves room for rounding but not for another
    // picture.
    EXPECT_LE(off, 1.5 / 255.0) << "the layer is the denoise of the sky, as the saved image is";
    // If sky and slab looked alike, the check above would also pass with the old denoise.
    EXPECT_GT(moved, 0.1) << "the sky does not look like the slab";
    // Not denoised, it is the accumulation itself.
    const std::vector<float3> raw = layer(false);
    const std::vector<std::uint8_t> plain = r->readRGBA8();
    for (std::size_t i = 0; i < raw.size(); ++i)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(raw[i][c], plain[4 * i + c] / 255.0, 1.5 / 255.0);
}

} // namespace
} // namespace qm
