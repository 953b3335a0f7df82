/*
 * Wraps a pluggable temporal denoiser backend in the passes that feed it, read its output and
 * blend it with another denoiser's image. For a frame, a backend of matching size is found or
 * created, a prep pass fills its textures, the backend encodes its own work, and a finish pass
 * writes the destination buffer. A blend counts how much weight the temporal image received; that
 * share returns later through the main thread's queue and can retire the temporal path. Reset
 * flags and accumulation generations keep history and results from one accumulation out of the
 * next.
 */
#include "pathtracer/TemporalDenoiser.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "gpu/Atomics.hpp"
#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {

namespace {

constexpr gpu::Size kGroup{8, 8, 1};
// The temporal denoiser's input and output run a threadgroup's rows a pixel at a time.
constexpr gpu::Size kRowGroup{64, 4, 1};
// Bytes per pixel the temporal denoiser is expected to need, for the memory check before creation.
constexpr double kBytesPerPixel = 420.0;
// Goes into both the projection matrix and the shader parameters, which must agree on it.
constexpr float kNearPlane = 0.05f;

float3 xyz(const float4& v) {
    return float3(v.x, v.y, v.z);
}

// A zero, infinite or NaN length yields the fallback, so the matrices never receive a degenerate
// axis from here.
float3 unitOr(float3 v, float3 fallback) {
    const float len = glm::length(v);
    return len > 0.0f && std::isfinite(len) ? v / len : fallback;
}

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The limit of 2^24 per side bounds the pixel count by 2^48, leaving room for the per-pixel byte
// factors in 64 bits.
bool frameGridOk(const DenoiseFrame& frame) {
    return frame.width > 0 && frame.height > 0 && frame.width <= (1 << 24) && frame.height <= (1 << 24);
}

// Call only after frameGridOk: a negative side would wrap to a huge unsigned value.
std::size_t framePixels(const DenoiseFrame& frame) {
    return std::size_t(frame.width) * std::size_t(frame.height);
}

// The mean temporal weight of the blend that last filled `stat`; nothing when it counted no pixel.
std::optional<double> blendShareOf(const gpu::Buffer& stat) {
    // The weights are stored as integers scaled by kBlendScale. Four pixels with weights 1, 1, 0
    // and 0 hold 2 * kBlendScale, which gives 2 / 4 = 0.5.
    if (stat.length() < sizeof(BlendCounters)) return std::nullopt;
    BlendCounters* counters = stat.contentsAs<BlendCounters>();
    const std::uint32_t pixels = gpu::atomicLoad(&counters->pixels);
    if (pixels == 0) return std::nullopt;
    return double(gpu::atomicLoad(&counters->weighted)) / double(kBlendScale) / double(pixels);
}

} // namespace

// A recognised QM_DENOISER wins even when no temporal backend is available; a missing or unknown
// value falls back to the default for this machine.
TemporalTuning TemporalTuning::fromEnvironment(const Environment& env, bool temporalAvailable) {
    TemporalTuning t;
    const auto kind = env.value("QM_DENOISER");
    if (const auto parsed = kind ? denoiserKindFromRaw(*kind) : std::nullopt)
        t.denoiser = *parsed;
    else
        t.denoiser = temporalAvailable ? DenoiserKind::hybrid : DenoiserKind::atrous;
    t.mfxHistory = env.isExactly("QM_MFX_HISTORY", "1");
    t.mfxViewNormals = env.isExactly("QM_MFX_VIEW_NORMALS", "1");
    // Unlike the other switches this one is on unless set to exactly "0"; those need exactly "1"
    // to turn on.
    t.mfxSplitEmitters = !env.isExactly("QM_MFX_SPLIT", "0");
    t.mfxInputScale = env.floatValue("QM_MFX_SCALE", t.mfxInputScale);
    t.mfxGuideMode = env.intValue("QM_MFX_GUIDES", t.mfxGuideMode);
    t.motionSign = env.floatValue("QM_MFX_MSIGN", t.motionSign);
    const auto range = env.floatArray<2>("QM_DN_BLEND", {t.blendRange.x, t.blendRange.y});
    t.blendRange = float2(range[0], range[1]);
    const auto spp = env.floatArray<2>("QM_DN_BLEND_SPP", {t.blendSpp.x, t.blendSpp.y});
    t.blendSpp = float2(spp[0], spp[1]);
    t.autoExposure = env.isExactly("QM_MFX_AUTOEXP", "1");
    return t;
}

// Builds the backend and its textures as a unit: if one piece cannot be made, the whole object is
// discarded and null returned.
std::shared_ptr<MetalFXDenoiser> MetalFXDenoiser::make(gpu::Device& device,
                                                       const TemporalBackendDescriptor& descriptor,
                                                       const TemporalBackendFactory& factory) {
    const auto start = std::chrono::steady_clock::now();
    // Checked before the sides are narrowed to 32 bits for the texture descriptors.
    if (!factory || descriptor.width <= 0 || descriptor.height <= 0 ||
        descriptor.width > gpu::Texture::kMaxDimension || descriptor.height > gpu::Texture::kMaxDimension)
        return nullptr;
    auto d = std::make_shared<MetalFXDenoiser>();
    d->width = descriptor.width;
    d->height = descriptor.height;
    d->scaler = factory(device, descriptor);
    if (!d->scaler) return nullptr;

    const auto w = std::uint32_t(descriptor.width), h = std::uint32_t(descriptor.height);
    const auto plane = [&](gpu::PixelFormat format) {
        gpu::TextureDescriptor td = gpu::TextureDescriptor::texture2D(format, w, h, false);
        td.usage = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
        // These planes are touched by GPU passes alone, so they need no CPU-visible storage.
        td.storageMode = gpu::StorageMode::private_;
        return device.makeTexture(td);
    };
    d->color = plane(gpu::PixelFormat::rgba16Float);
    d->depth = plane(gpu::PixelFormat::r32Float);
    d->motion = plane(gpu::PixelFormat::rg16Float);
    d->diffuse = plane(gpu::PixelFormat::rgba16Float);
    d->specular = plane(gpu::PixelFormat::rgba16Float);
    d->normal = plane(gpu::PixelFormat::rgba16Float);
    d->roughness = plane(gpu::PixelFormat::r16Float);
    d->output = plane(gpu::PixelFormat::rgba16Float);
    gpu::TextureDescriptor ed = gpu::TextureDescriptor::texture2D(gpu::PixelFormat::r16Float, 1, 1, false);
    ed.usage = gpu::textureUsageShaderRead;
    // Shared, unlike the planes, because the CPU writes its single texel below.
    ed.storageMode = gpu::StorageMode::shared;
    d->exposure = device.makeTexture(ed);
    for (const auto* t : {&d->color, &d->depth, &d->motion, &d->diffuse, &d->specular, &d->normal,
                          &d->roughness, &d->output, &d->exposure})
        if (!*t) return nullptr;
    // A 16-bit float texture takes the half-precision pattern of 1.0, a factor that changes
    // nothing when multiplied.
    const std::uint16_t one = floatToHalf(1.0f);
    d->exposure->replaceRegion(gpu::Region::make2D(0, 0, 1, 1), 0, &one, sizeof one);
    d->createSeconds = secondsSince(start);
    // Zero marks a denoiser that has not run yet; encodeMetalFX then asks for a history reset.
    d->framesSinceReset = 0;
    return d;
}

// Copies the tuning into members, so later changes to the caller's struct have no effect. A null
// mainQueue selects the shared queue. The int behind life_ has no meaning; its ownership alone
// shows that this object exists.
TemporalDenoiser::TemporalDenoiser(const TemporalTuning& tuning, TemporalBackendFactory factory,
                                   MainThreadQueue* mainQueue)
    : denoiser(tuning.denoiser), mfxHistory(tuning.mfxHistory), mfxViewNormals(tuning.mfxViewNormals),
      mfxSplitEmitters(tuning.mfxSplitEmitters), mfxInputScale(tuning.mfxInputScale),
      mfxGuideMode(tuning.mfxGuideMode), autoExposure(tuning.autoExposure), motionSign(tuning.motionSign),
      blendRange(tuning.blendRange), blendSpp(tuning.blendSpp), factory_(std::move(factory)),
      mainQueue_(mainQueue ? mainQueue : &MainThreadQueue::shared()), life_(std::make_shared<int>(0)) {}

// Releasing life_ makes the weak references in pending share callbacks expire, so they no longer
// touch this object.
TemporalDenoiser::~TemporalDenoiser() = default;

std::string TemporalDenoiser::unavailableText() {
    return "the temporal denoiser is not available";
}

// Looks at the current denoiser, then the previous one, then creates a new one. Keeping two lets a
// caller alternate between two sizes without paying for creation each time. On failure the reason
// is in mfxFailure and the current denoiser stays in place.
std::shared_ptr<MetalFXDenoiser> TemporalDenoiser::metalFX(const DenoiseFrame& frame) {
    const std::int64_t w = frame.width, h = frame.height;
    if (mfxBox && mfxBox->width == w && mfxBox->height == h) {
        mfxFailure.reset();
        return mfxBox;
    }
    if (mfxPrevBox && mfxPrevBox->width == w && mfxPrevBox->height == h) {
        std::swap(mfxBox, mfxPrevBox);
        mfxCreateSeconds = 0;
        // Its history stems from before the switch, so the next encode has to start afresh.
        mfxResetPending = true;
        mfxFailure.reset();
        return mfxBox;
    }
    if (!factory_ || !frame.device) {
        mfxFailure = unavailableText();
        return nullptr;
    }
    if (w < 4 || h < 4) {
        mfxFailure = "the temporal denoiser needs at least 4 x 4 pixels";
        return nullptr;
    }
    // Dropped before the memory check, so that this object never holds more than the current
    // denoiser and the one being made.
    mfxPrevBox.reset();
    // Computed in double to avoid integer overflow. 3840 x 2160 pixels at 420 bytes come to about
    // 3.5 GB.
    const double need = double(w) * double(h) * kBytesPerPixel;
    gpu::Device& device = *frame.device;
    if (double(device.currentAllocatedSize()) + need > double(device.recommendedMaxWorkingSetSize())) {
        char text[160];
        std::snprintf(text, sizeof text, "%.1f", need / 1e9);
        mfxFailure = "the temporal denoiser would need about " + std::string(text) + " GB at " +
                     sizeText(w, h) + ", more than the GPU has free";
        return nullptr;
    }
    // The two switches are fixed at creation; a cached denoiser keeps those it was made with.
    TemporalBackendDescriptor descriptor{w, h, mfxSynchronous, autoExposure};
    std::shared_ptr<MetalFXDenoiser> made = MetalFXDenoiser::make(device, descriptor, factory_);
    if (!made) {
        mfxFailure = "the temporal denoiser could not create a " + sizeText(w, h) + " denoiser";
        return nullptr;
    }
    mfxCreateSeconds = made->createSeconds;
    // Reached only after creation succeeded. The old denoiser must move aside before the new one
    // takes its place.
    mfxPrevBox = std::move(mfxBox);
    mfxBox = std::move(made);
    mfxResetPending = true;
    mfxFailure.reset();
    return mfxBox;
}

// Returns world-to-view and view-to-clip. The axes are normalised for the view matrix, while the
// lengths of camRight and camUp set the horizontal and vertical scale of the projection.
std::pair<float4x4, float4x4> TemporalDenoiser::mfxMatrices(const GPUUniforms& uniforms) {
    const float3 p = xyz(uniforms.camPos);
    const float3 f = unitOr(xyz(uniforms.camFwd), float3(0.0f, 0.0f, -1.0f));
    const float3 r = unitOr(xyz(uniforms.camRight), float3(1.0f, 0.0f, 0.0f));
    const float3 u = unitOr(xyz(uniforms.camUp), float3(0.0f, 1.0f, 0.0f));
    // GLM is column-major: m[column][row]. Rows (r, -r.p), (u, -u.p), (-f, f.p), (0, 0, 0, 1).
    float4x4 view(1.0f);
    for (int c = 0; c < 3; ++c) {
        view[c][0] = r[c];
        view[c][1] = u[c];
        view[c][2] = -f[c];
        view[c][3] = 0.0f;
    }
    // Moves the camera to the origin. With the camera at (0, 0, 5) looking along -z, the world
    // origin lands at view z = -5, so points ahead have negative z.
    view[3] = float4(-glm::dot(r, p), -glm::dot(u, p), glm::dot(f, p), 1.0f);

    const auto inverseLength = [](float3 v) {
        const float len = glm::length(v);
        // Limits the scale to 1e6 when an axis has almost no length, instead of dividing by zero.
        return len > 1e-6f ? 1.0f / len : 1e6f;
    };
    float4x4 clip(0.0f);
    clip[0] = float4(inverseLength(xyz(uniforms.camRight)), 0.0f, 0.0f, 0.0f);
    clip[1] = float4(0.0f, inverseLength(xyz(uniforms.camUp)), 0.0f, 0.0f);
    // Clip w becomes -z and clip z the constant near distance, so depth is near / distance: 1 at
    // 0.05, 0.005 at 10, and approaching 0 far away. There is no far plane.
    clip[2] = float4(0.0f, 0.0f, 0.0f, -1.0f);
    clip[3] = float4(0.0f, 0.0f, kNearPlane, 0.0f);
    return {view, clip};
}

// Gathers what the prep and finish shaders share. Scalars ride in fourth components, so the field
// order here has to match the shaders.
MfxParams TemporalDenoiser::mfxParams(const DenoiseFrame& frame, const TemporalView& view,
                                      const float4x4& worldToView) const {
    const GPUUniforms& U = view.uniforms;
    MfxParams P;
    P.gain = float4(mfxInputScale * view.toneGain, kNearPlane);
    P.camFwd = float4(xyz(U.camFwd), float(mfxGuideMode));
    P.camRight = U.camRight;
    P.camUp = U.camUp;
    // Either source can turn view normals on, whereas splitting emitters needs the tuning's
    // consent and can be vetoed by the view.
    P.dims = uint4(std::uint32_t(frame.width), std::uint32_t(frame.height),
                   (mfxViewNormals || view.settingsViewNormals) ? 1u : 0u,
                   (mfxSplitEmitters && !view.settingsNoSplit) ? 1u : 0u);
    P.worldToView = worldToView;
    P.camPos = float4(xyz(U.camPos), view.panorama ? U.params2.w : 0.0f);
    // A panorama, or a view without an earlier camera, leaves the previous-camera fields as
    // MfxParams initialises them, motionSign included.
    if (!view.panorama && view.motionPrevious) {
        const MotionCamera& m = *view.motionPrevious;
        P.prevPos = float4(m.pos, motionSign);
        P.prevFwd = float4(m.fwd, 0.0f);
        P.prevRight = float4(m.right, 0.0f);
        P.prevUp = float4(m.up, 0.0f);
    }
    return P;
}

// Returns the destination once all three stages are encoded, or null when it could not do so. The
// refusals up to the denoiser lookup encode nothing, so the caller can go on using the command
// buffer.
std::shared_ptr<gpu::Buffer> TemporalDenoiser::encodeMetalFX(gpu::CommandBuffer& commandBuffer,
                                                             const DenoiserPipelines& pipelines,
                                                             const DenoiseFrame& frame,
                                                             const std::function<TemporalView()>& view,
                                                             std::shared_ptr<gpu::Buffer> destination) {
    // Without a backend every request says so, whatever else would have refused it first.
    if (!factory_) {
        mfxFailure = unavailableText();
        return nullptr;
    }
    if (!frameGridOk(frame) || !destination || !frame.accum || !frame.guideA || !frame.guideB) return nullptr;
    if (!writeDenoiserGuides || mfxSuspended || mfxGuidesPartial) return nullptr;
    // Needs 48 bytes per pixel here and 16 in the destination: for 1920 x 1080 that is 99532800
    // and 33177600 bytes.
    if (!frame.guideX || frame.guideX->length() < framePixels(frame) * 48) return nullptr;
    if (destination->length() < framePixels(frame) * 16) return nullptr;
    // Comes after the cheaper checks because it may allocate a denoiser or swap the cached ones.
    const std::shared_ptr<MetalFXDenoiser> d = metalFX(frame);
    if (!d) return nullptr;

    // The callback runs only once a denoiser is at hand, so a refused frame never asks for a view.
    const TemporalView v = view ? view() : TemporalView{};
    const auto [worldToView, viewToClip] = mfxMatrices(v.uniforms);
    const MfxParams P = mfxParams(frame, v, worldToView);
    const gpu::Size grid{std::uint32_t(frame.width), std::uint32_t(frame.height), 1};

    const std::shared_ptr<gpu::ComputeEncoder> prep = commandBuffer.makeComputeCommandEncoder();
    if (!prep) return nullptr;
    {
        using namespace DenoiseBinding::MfxPrep;
        prep->setComputePipelineState(pipelines.mfxPrep);
        prep->setBuffer(frame.accum, 0, accum);
        prep->setBuffer(frame.guideA, 0, guideA);
        prep->setBuffer(frame.guideB, 0, guideB);
        prep->setBuffer(frame.guideX, 0, guideX);
        prep->setBytes(&P, sizeof P, params);
        prep->setTexture(d->color, color);
        prep->setTexture(d->depth, depth);
        prep->setTexture(d->diffuse, diffuse);
        prep->setTexture(d->specular, specular);
        prep->setTexture(d->normal, normal);
        prep->setTexture(d->roughness, roughness);
        prep->setTexture(d->motion, motion);
        prep->dispatchThreads(grid, kRowGroup);
        // This encoder has to end before the backend encodes its own work into the same command
        // buffer.
        prep->endEncoding();
    }

    TemporalEncodeArguments arguments;
    // With mfxHistory off each frame starts fresh, which makes the backend work on single frames.
    arguments.resetHistory = mfxResetPending || !mfxHistory || d->framesSinceReset == 0;
    arguments.jitterOffset = mfxJitter;
    arguments.worldToView = worldToView;
    arguments.viewToClip = viewToClip;
    d->scaler->encode(commandBuffer, *d, arguments);
    // Counts the frames in the current history: a reset frame is the first, the next one makes 2.
    d->framesSinceReset = arguments.resetHistory ? 1 : d->framesSinceReset + 1;
    // Cleared only after the backend has encoded, so a refusal further up leaves the reset pending
    // for the next attempt.
    mfxResetPending = false;
    // Keeps the textures alive until the GPU is done, even if the cache drops this denoiser in the
    // meantime.
    commandBuffer.retain(d);

    const std::shared_ptr<gpu::ComputeEncoder> finish = commandBuffer.makeComputeCommandEncoder();
    if (!finish) return nullptr;
    {
        using namespace DenoiseBinding::MfxFinish;
        finish->setComputePipelineState(pipelines.mfxFinish);
        finish->setTexture(d->output, output);
        finish->setBuffer(frame.accum, 0, accum);
        finish->setBuffer(frame.guideX, 0, guideX);
        finish->setBytes(&P, sizeof P, params);
        // Written in full because the function parameter of the same name hides the binding
        // constant.
        finish->setBuffer(destination, 0, DenoiseBinding::MfxFinish::destination);
        finish->dispatchThreads(grid, kRowGroup);
        finish->endEncoding();
    }
    return destination;
}

// The temporal image's share falls smoothly from 1 at spp.x samples to 0 at spp.y. For a range of
// 16 to 64, 40 samples give t = 0.5 and a share of 0.5, and 28 samples give about 0.84.
double TemporalDenoiser::hybridShare(std::uint32_t sampleCount, float2 spp) {
    double t = double(sampleCount) - double(spp.x);
    const double span = double(spp.y) - double(spp.x);
    // A span of 1 or less is not divided by, which avoids zero and reversed ranges. The fade then
    // takes one sample: with both ends at 8, the share is 1 at 8 samples and 0 at 9.
    if (span > 1.0) t /= span;
    // Too few samples keep the full share; a NaN from the settings ends with a share of 0.
    if (!(t >= 0.0)) t = std::isnan(t) ? 1.0 : 0.0;
    t = std::min(t, 1.0);
    return 1.0 - t * t * (3.0 - 2.0 * t);
}

// Retires the temporal path when a blend of this same accumulation, made at 48 samples or more,
// gave it under 3 percent. A share of 0.02 counts at 64 samples but not at 32. resetAccumulation
// lifts the retirement.
void TemporalDenoiser::updateRetirement(std::int64_t accumulationGeneration) {
    if (mfxShareDone && mfxShareDone->generation == accumulationGeneration && mfxShareDone->spp >= 48 &&
        mfxShareDone->share < 0.03)
        mfxRetired = true;
}

// Makes the buffers a hybrid frame needs and tells whether both exist. A failed allocation leaves
// a null pointer, so the next call tries again.
bool TemporalDenoiser::prepareHybridBuffers(const DenoiseFrame& frame) {
    if (!frame.device || !frameGridOk(frame) || frame.capacityPixels < std::int64_t(framePixels(frame)) ||
        frame.capacityPixels > std::int64_t(std::numeric_limits<std::size_t>::max() / 64))
        return false;
    if (!mfxOut || mfxOut->length() < framePixels(frame) * 16) {
        // lastMfx describes the image in the old buffer and must not outlive it.
        lastMfx.reset();
        // Sized for the capacity rather than the frame, so the frame can grow up to it without
        // another allocation.
        mfxOut = frame.device->makeBuffer(std::size_t(frame.capacityPixels) * 16, gpu::StorageMode::private_);
    }
    if (!blendStat) blendStat = frame.device->makeBuffer(sizeof(BlendCounters), gpu::StorageMode::shared);
    return mfxOut && blendStat;
}

// With a growth of 1.5, an image made at 100 samples serves until the count reaches 150. A factor
// of 1 or less turns reuse off, and another size or generation rules it out.
bool TemporalDenoiser::canReuseTemporalImage(const DenoiseFrame& frame) const {
    return mfxReuseGrowth > 1.0f && lastMfx && lastMfx->generation == frame.accumulationGeneration &&
           lastMfx->width == frame.width && lastMfx->height == frame.height &&
           double(mfxReuseGrowth) * double(lastMfx->spp) > double(frame.sampleCount);
}

// Mixes temporalImage into dnOut in place, so dnOut must already hold the other denoiser's result
// when this pass runs.
void TemporalDenoiser::encodeBlend(gpu::CommandBuffer& commandBuffer, const DenoiserPipelines& pipelines,
                                   const DenoiseFrame& frame,
                                   const std::shared_ptr<gpu::Buffer>& temporalImage,
                                   const std::shared_ptr<gpu::Buffer>& dnOut, float share) {
    if (!blendStat || !temporalImage || !dnOut || !frameGridOk(frame)) return;
    const std::shared_ptr<gpu::BlitEncoder> blit = commandBuffer.makeBlitCommandEncoder();
    if (!blit) return;
    // Zeroed on the GPU timeline ahead of the blend, so the counters cover this blend alone.
    blit->fill(blendStat, 0, blendStat->length(), 0);
    blit->endEncoding();
    const std::shared_ptr<gpu::ComputeEncoder> enc = commandBuffer.makeComputeCommandEncoder();
    if (!enc) return;
    {
        using namespace DenoiseBinding::Blend;
        const float4 C(blendRange.x, blendRange.y, frame.whiteLuminance, share);
        const uint4 D(std::uint32_t(frame.width), std::uint32_t(frame.height), 0, 0);
        enc->setComputePipelineState(pipelines.blend);
        enc->setBuffer(frame.accum, 0, accum);
        enc->setBuffer(frame.guideB, 0, guideB);
        enc->setBuffer(temporalImage, 0, temporal);
        enc->setBuffer(dnOut, 0, inout);
        enc->setBytes(&C, sizeof C, params);
        enc->setBuffer(blendStat, 0, stat);
        enc->setBytes(&D, sizeof D, dims);
        enc->dispatchThreads(gpu::Size{D.x, D.y, 1}, kGroup);
        enc->endEncoding();
    }
    // The share of this blend goes back to the owner on the main thread, tagged with what it was made from.
    const std::int64_t generation = frame.accumulationGeneration;
    const std::uint32_t spp = frame.sampleCount;
    // The handler can outlive this object, so it carries a weak token beside the raw pointer. The
    // token is tested inside the posted task, right before the pointer is used.
    std::weak_ptr<int> life = life_;
    MainThreadQueue* queue = mainQueue_;
    commandBuffer.addCompletedHandler(
        [stat = blendStat, generation, spp, life, queue, self = this](gpu::CommandBuffer& cb) {
            if (cb.status() != gpu::CommandBufferStatus::completed) return;
            // A blend that counted no pixel reports 1, which can never satisfy the retirement
            // limit.
            const double measured = blendShareOf(*stat).value_or(1.0);
            queue->post([life, self, generation, spp, measured] {
                if (life.lock()) self->mfxShareDone = MfxShare{generation, spp, measured};
            });
        });
}

// Once this has run, lastBlendShare gives 0, as no pixel is counted. If no blit encoder can be
// had, the same clearing is encoded as CPU work in the command buffer.
void TemporalDenoiser::encodeClearBlendCounters(gpu::CommandBuffer& commandBuffer) {
    if (!blendStat) return;
    if (const std::shared_ptr<gpu::BlitEncoder> blit = commandBuffer.makeBlitCommandEncoder()) {
        blit->fill(blendStat, 0, blendStat->length(), 0);
        blit->endEncoding();
        return;
    }
    // The work below captures a raw pointer, so the command buffer has to own the counters until
    // it has run.
    commandBuffer.retain(blendStat);
    commandBuffer.encodeWork([stat = blendStat.get()] {
        auto* counters = stat->contentsAs<std::uint32_t>();
        for (std::size_t i = 0; i < stat->length() / 4; ++i) gpu::atomicStore(&counters[i], 0);
    });
}

// Reads the counters as they stand at the call, so the blend in question should have completed. No
// buffer or no counted pixel gives 0, unlike the 1 that the completion handler reports.
double TemporalDenoiser::lastBlendShare() const {
    return blendStat ? blendShareOf(*blendStat).value_or(0.0) : 0.0;
}

// Forgets what was learned from the old accumulation. A share still on its way can arrive
// afterwards, but its generation tag lets updateRetirement pass over it.
void TemporalDenoiser::resetAccumulation(bool keepDenoiserHistory) {
    mfxRetired = false;
    lastMfx.reset();
    mfxShareDone.reset();
    if (!keepDenoiserHistory) mfxResetPending = true;
}

// The record goes with the buffer it describes; the small counter buffer stays.
void TemporalDenoiser::dropFrameBuffers() {
    mfxOut.reset();
    lastMfx.reset();
}

// Gives up the spare denoiser, and the current one too unless it fits the given size. Command
// buffers under way hold their own reference, so their textures stay until they finish.
void TemporalDenoiser::compactFrameMemory(std::int64_t width, std::int64_t height) {
    mfxPrevBox.reset();
    if (mfxBox && (mfxBox->width != width || mfxBox->height != height)) mfxBox.reset();
}

} // namespace qm
