// The renderer's frame: buffer sizing and allocation, the per-dispatch uniforms, the encoding of whole and
// banded samples, the environment, and exposure and tone mapping of the accumulated image.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include <glm/geometric.hpp>

#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/RadianceDumps.hpp"
#include "pathtracer/Renderer.hpp"
#include "pathtracer/SceneWhiteBalance.hpp"
#include "pathtracer/SkyEnvironment.hpp"
#include "pathtracer/ToneOutput.hpp"

namespace qm {

namespace {

// One plane is a float4 per pixel, four floats of 4 bytes. checkFrameSize compares a single plane
// with the device's buffer limit, because the largest buffers made by allocateFrame have this
// stride.
constexpr std::int64_t kPlaneBytesPerPixel = 16;
// Budget for the whole frame per pixel, compared with the recommended working set rather than with
// the limit on one buffer.
constexpr std::int64_t kFrameBytesPerPixel = 196;
// Stride of guideX, which allocateFrame leaves as a small placeholder. ensureGuideX allocates the
// full 48 bytes per pixel once a denoiser wants the guides.
constexpr std::int64_t kGuideXBytesPerPixel = 48;
constexpr std::size_t kGuideXPlaceholderBytes = 64;
constexpr gpu::Size kGroup{8, 8, 1};
// The wavefront kernel traces each row of a group as batches of 64 paths.
constexpr gpu::Size kWavefrontGroup{64, 1, 1};

// a x b, or the largest signed 64-bit value when the product does not fit.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
    // The builtin returns true on overflow. The saturated value then fails the size checks, where
    // a wrapped product could turn small or negative and pass.
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
    return out;
}

// Decimal gigabytes with one digit, so 4294967296 bytes read as "4.3 GB" and 40 million bytes as
// "0.0 GB".
std::string gigabytes(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

// A vector with fewer than three elements gives the whole fallback, never a mix of both. Elements
// past the third are ignored.
float3 vec3Or(const std::vector<float>& v, float3 fallback) {
    return v.size() >= 3 ? float3(v[0], v[1], v[2]) : fallback;
}

// Values outside the range saturate instead of wrapping: -5 becomes 0 and 5000000000 becomes
// 4294967295.
std::uint32_t toU32(std::int64_t v) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

// Frame size and buffers ------------------------------------------------------------------------------------

void Renderer::checkFrameSize(std::int64_t w, std::int64_t h) const {
    // For 3840x2160 this gives 8294400 pixels, a plane of 132710400 bytes and a frame of
    // 1625702400 bytes, about 1.6 GB. The products saturate, so an absurd size ends in the error
    // message.
    const std::int64_t pixels = saturatingProduct(w, h);
    const std::int64_t plane = saturatingProduct(pixels, kPlaneBytesPerPixel);
    const std::int64_t frame = saturatingProduct(pixels, kFrameBytesPerPixel);
    const std::string image = "image " + std::to_string(w) + "x" + std::to_string(h) + " is too large: ";
    const std::uint64_t bufferLimit = device->maxBufferLength();
    const std::uint64_t workingSet = device->recommendedMaxWorkingSetSize();
    // The signed size is raised to zero before the cast, since a negative one would become a huge
    // unsigned number. A size equal to the limit passes.
    if (bufferLimit < std::uint64_t(std::max<std::int64_t>(plane, 0)))
        throw RendererError::tooLarge(image + "one float4 plane needs " + gigabytes(double(plane)) +
                                      ", this GPU's buffer limit is " + gigabytes(double(bufferLimit)));
    if (workingSet < std::uint64_t(std::max<std::int64_t>(frame, 0)))
        throw RendererError::tooLarge(image + "the frame needs " + gigabytes(double(frame)) +
                                      ", this GPU's recommended working set is " +
                                      gigabytes(double(workingSet)));
}

// Sizes below 1 become 1. An unchanged size returns early and keeps the accumulated samples; a
// real change starts the accumulation again. The checks come before any member changes, so a
// refused size leaves the current frame usable.
void Renderer::resize(std::int64_t newWidth, std::int64_t newHeight) {
    const std::int64_t w = std::max<std::int64_t>(newWidth, 1);
    const std::int64_t h = std::max<std::int64_t>(newHeight, 1);
    if (accum && w == width && h == height) return;
    checkFrameSize(w, h);
    const std::int64_t pixels = w * h; // bounded by the buffer limit just checked
    // Any shape that fits the allocated pixel count reuses the buffers: after 3840x2160, both
    // 1920x1080 and 1080x1920 fit. The sums must still be reset, because a pixel's index depends
    // on the width.
    if (accum && capacityPixels >= pixels) {
        width = w;
        height = h;
        resetAccumulation(false);
        return;
    }
    allocateFrame(pixels, w, h);
}

// Replaces the frame's buffers as one step. New buffers are held in locals until all of them
// exist, so an allocation failure throws while the members still describe the old frame.
void Renderer::allocateFrame(std::int64_t pixels, std::int64_t frameWidth, std::int64_t frameHeight) {
    const std::size_t n = static_cast<std::size_t>(pixels);
    // Turns a null buffer into a RendererError that names the frame and the byte count. The pixel
    // count is captured, so callers give just the stride.
    const auto make = [&](std::size_t bytesPerPixel, gpu::StorageMode mode) {
        const std::size_t bytes = n * bytesPerPixel;
        std::shared_ptr<gpu::Buffer> buffer = device->makeBuffer(bytes, mode);
        if (!buffer)
            throw RendererError::tooLarge("could not allocate a " + std::to_string(frameWidth) + "x" +
                                          std::to_string(frameHeight) + " frame (" + std::to_string(bytes) +
                                          " bytes)");
        return buffer;
    };
    // Shared storage is readable by the CPU, private storage by the GPU alone. At 1920x1080 the
    // planes of 16 bytes per pixel take 33177600 bytes each and rgba8 takes 8294400.
    std::shared_ptr<gpu::Buffer> newAccum = make(16, gpu::StorageMode::shared);
    std::shared_ptr<gpu::Buffer> newGuideA = make(16, gpu::StorageMode::shared);
    std::shared_ptr<gpu::Buffer> newGuideB = make(16, gpu::StorageMode::private_);
    std::shared_ptr<gpu::Buffer> newRgba8 = make(4, gpu::StorageMode::shared);
    // Gives beginSamples something to bind as guideX while no denoiser needs the guides, which
    // spares 48 bytes per pixel.
    std::shared_ptr<gpu::Buffer> placeholder =
        device->makeBuffer(kGuideXPlaceholderBytes, gpu::StorageMode::private_);
    if (!placeholder)
        throw RendererError::tooLarge("could not allocate a " + std::to_string(frameWidth) + "x" +
                                      std::to_string(frameHeight) + " frame (" +
                                      std::to_string(kGuideXPlaceholderBytes) + " bytes)");

    // Work already queued keeps the old buffers alive through its command buffers. The denoisers' planes
    // were sized for the old frame and go with it.
    atrous.dropPlanes();
    temporal.dropFrameBuffers();
    accum = std::move(newAccum);
    guideA = std::move(newGuideA);
    guideB = std::move(newGuideB);
    rgba8 = std::move(newRgba8);
    guideX = std::move(placeholder);
    // Capacity records what the buffers hold, while width and height may later shrink below it.
    // resize, guideXComplete and ensureGuideX rely on this number matching the buffers.
    capacityPixels = pixels;
    width = frameWidth;
    height = frameHeight;
    resetAccumulation(false);
}

// Gives back memory that resize keeps when a frame shrinks. If the frame buffers are reallocated,
// the accumulated samples are lost, and the allocation can throw.
void Renderer::compactFrameMemory() {
    const std::int64_t pixels = saturatingProduct(width, height);
    // The temporal denoiser's spare and mismatched objects, and a hybrid image far larger than the frame.
    temporal.compactFrameMemory(width, height);
    if (temporal.mfxOut &&
        std::uint64_t(temporal.mfxOut->length()) > std::uint64_t(saturatingProduct(pixels, 32)))
        temporal.mfxOut.reset();
    // Reallocates when the frame uses less than half of the capacity. With room for 8294400
    // pixels, a 1920x1080 frame doubles to 4147200 and is reallocated; a frame of exactly half
    // stays.
    if (accum && saturatingProduct(pixels, 2) < capacityPixels) allocateFrame(pixels, width, height);
}

// Measured against the capacity, not the current size, so that a later resize within the capacity
// needs no new guide buffer. The division rounds down, so a partly covered pixel does not count.
bool Renderer::guideXComplete() const {
    return guideX && guideX->length() / std::size_t(kGuideXBytesPerPixel) >= std::size_t(capacityPixels);
}

// Makes the full guide buffer on first demand and zeroes it in the caller's command buffer, ahead
// of the samples. On failure guideX keeps its placeholder, and beginSamples falls back to the
// plain pipeline.
bool Renderer::ensureGuideX(gpu::CommandBuffer& commandBuffer) {
    if (guideXComplete()) return true;
    const std::size_t need = std::size_t(capacityPixels) * std::size_t(kGuideXBytesPerPixel);
    std::shared_ptr<gpu::Buffer> buffer = device->makeBuffer(need, gpu::StorageMode::private_);
    std::shared_ptr<gpu::BlitEncoder> blit = buffer ? commandBuffer.makeBlitCommandEncoder() : nullptr;
    if (!blit) {
        // The temporal denoiser cannot have this accumulation's guides.
        temporal.mfxGuidesPartial = true;
        return false;
    }
    // The CPU cannot write private storage, so the GPU clears it. The encoder has to end here,
    // before beginSamples opens the compute encoder on the same command buffer.
    blit->fill(buffer, 0, need, 0);
    blit->endEncoding();
    guideX = std::move(buffer);
    // Samples or bands already in the sums were traced without these guides, so the guides cover
    // just part of the accumulation and the temporal denoiser is told.
    if (sampleCount != 0 || bandRow >= 1) temporal.mfxGuidesPartial = true;
    return true;
}

// Uniforms ------------------------------------------------------------------------------------------------

bool Renderer::guidesWanted() const {
    // The metalfx denoiser wants guides at any sample count. The hybrid wants them while
    // sampleCount is below blendSpp.y: with a value of 64, the sample encoded at count 63 still
    // writes them and the one at 64 does not.
    if (!temporal.writeDenoiserGuides) return false;
    if (temporal.denoiser == DenoiserKind::metalfx) return true;
    return temporal.denoiser == DenoiserKind::hybrid && temporal.blendSpp.y > float(sampleCount) &&
           !temporal.mfxRetired;
}

// Rebuilds the whole uniform block from the camera, settings, environment and sample count. It
// must run again before each dispatch, since sampleCount and the guide flag can change between
// samples.
void Renderer::updateUniforms() {
    const float3 eye = vec3Or(camera.eye, float3(0.0f, 1.5f, 0.0f));
    // The fallback target is built from the resolved eye, so a camera without a target looks along
    // +X from wherever it stands.
    const float3 target = vec3Or(camera.target, eye + float3(1.0f, 0.0f, 0.0f));
    float3 forward = target - eye;
    // Normalizing a vector of zero length would give NaN in every ray, so an eye that coincides
    // with its target looks along +X.
    forward = glm::length(forward) < 1e-5f ? float3(1.0f, 0.0f, 0.0f) : glm::normalize(forward);
    // When the view is vertical, the cross product with world up vanishes and +X stands in.
    // Looking straight down then gives an up vector of -Z. No normalization is needed for up, as
    // right and forward are perpendicular unit vectors.
    float3 right = glm::cross(forward, float3(0.0f, 1.0f, 0.0f));
    right = glm::length(right) < 1e-5f ? float3(1.0f, 0.0f, 0.0f) : glm::normalize(right);
    const float3 up = glm::cross(right, forward);

    const float frameW = float(std::max<std::int64_t>(width, 1));
    const float frameH = float(std::max<std::int64_t>(height, 1));
    const float aspect = frameW / frameH;
    const float fov = camera.verticalFovDeg(aspect) * std::numbers::pi_v<float> / 180.0f;
    // Half the image height at distance 1. A vertical field of 90 degrees gives ty = 1, and at
    // 16:9 tx is about 1.78. Right and up are scaled by these, so adding either one to forward
    // reaches the frame's edge.
    const float ty = std::tan(fov / 2.0f);
    const float tx = aspect * ty;
    const bool equirect = settings.projection == Projection::equirect;

    GPUUniforms u{};
    u.camPos = float4(eye, 0.0f);
    u.camRight = float4(right * tx, 0.0f);
    u.camUp = float4(up * ty, 0.0f);
    u.camFwd = float4(forward, 0.0f);
    // A panorama covers all directions, so only the heading of the camera matters: pitch is
    // dropped and up is world up. A vertical view has no heading and takes -Z. Right and up keep
    // unit length here, unlike the perspective case.
    if (equirect) {
        float3 level(forward.x, 0.0f, forward.z);
        level = glm::length(level) < 1e-5f ? float3(0.0f, 0.0f, -1.0f) : glm::normalize(level);
        u.camFwd = float4(level, 0.0f);
        u.camRight = float4(glm::normalize(glm::cross(level, float3(0.0f, 1.0f, 0.0f))), 0.0f);
        u.camUp = float4(0.0f, 1.0f, 0.0f, 0.0f);
    }

    // The sun disc: 1 - cos r without cancellation, and its solid angle.
    const float r = environment.sunAngularRadiusDeg * std::numbers::pi_v<float> / 180.0f;
    // With a radius of 0.25 degrees, 2s² is about 9.52e-6 and the solid angle about 5.98e-5
    // steradians. Subtracting a float cosine so close to 1 would lose most of those digits.
    const float s = std::sin(r / 2.0f);
    const float oneMinusCos = 2.0f * s * s;
    const float omega = 2.0f * std::numbers::pi_v<float> * oneMinusCos;
    u.sunDir = float4(sunDir, oneMinusCos);
    // Spreading the illuminance over the disc's solid angle gives its radiance, so a smaller sun
    // is brighter but lights the scene equally. A zero angle gives zero radiance instead of a
    // division by zero.
    u.sunRadiance = float4(omega > 0.0f ? sunIlluminance / omega : float3(0.0f), omega);

    // The clamp is set as a multiple of the white luminance, so it follows the exposure: a
    // multiple of 10 at a white of 200 clamps at 2000. Zero or less passes 0.
    const float lw = whiteLuminance();
    // Vertical size of one pixel: an angle for a panorama, which spans pi from top to bottom, and
    // a length at distance 1 for a perspective view. With ty = 1 and 1080 rows it is about
    // 0.00185.
    const float spread = (equirect ? std::numbers::pi_v<float> : 2.0f * ty) / frameH;
    u.params0 = float4(settings.clampMultiple > 0.0f ? settings.clampMultiple * lw : 0.0f,
                       settings.regularizeRoughness, spread, settings.textureFootprint);
    // An unset clip also passes 0, so FLAG_CLIP is what tells it from a real limit. The third
    // component is the first row of the dispatch: 0 for a whole frame, overwritten by encodeRows
    // for a band.
    u.params1 = float4(settings.clipAbove.value_or(0.0f), lw, 0.0f, 0.0f);
    // sampleCount here is the index of the sample about to be traced, so the encoders raise it
    // after the dispatch and not before.
    u.dims = uint4(toU32(width), toU32(height), sampleCount, settings.maxDepth);
    u.counts = uint4(toU32(lightCount), toU32(emissiveCount), skyMapWidth, skyMapHeight);

    // Polarity differs between flags: FLAG_SKY_NEE is set unless its debug switch is on, while
    // FLAG_NO_LIGHT_NEE is set when its switch is on.
    std::uint32_t flags = 0;
    if (sunOn) flags |= FLAG_SUN;
    if (!settings.debugNoSkyNEE) flags |= FLAG_SKY_NEE;
    if (skyFinite) flags |= FLAG_SKY_FINITE;
    if (settings.noCaustics) flags |= FLAG_NO_CAUSTICS;
    if (settings.debugNoLightNEE) flags |= FLAG_NO_LIGHT_NEE;
    if (settings.debugNeeOnly) flags |= FLAG_NEE_ONLY;
    if (settings.clipAbove) flags |= FLAG_CLIP;
    if (settings.debugAlbedo) flags |= FLAG_ALBEDO;
    if (settings.debugNeeStats) flags |= FLAG_NEE_STATS;
    // The guides are written only into a guide buffer that holds every pixel.
    if (guidesWanted() && guideXComplete()) flags |= FLAG_MFX_GUIDES;
    if (equirect) flags |= FLAG_EQUIRECT;
    u.flags = uint4(flags, settings.rrDepth, 17u + settings.seed * 7919u, toU32(glassTriangles));

    // Angle per column of a panorama, counting only the columns between the two side pads. A width
    // of 2080 with a pad of 16 leaves 2048 columns and a step of about 0.00307 radians. The lower
    // bound of 1 avoids dividing by zero or less.
    const float panoramaStep = equirect ? 2.0f * std::numbers::pi_v<float> /
                                              float(std::max<std::int64_t>(width - 2 * equirectPad, 1))
                                        : 0.0f;
    // The third component marks the jitter as fixed, which keeps a fixed offset of (0, 0) distinct
    // from having none.
    u.params2 = fixedJitter ? float4(fixedJitter->x, fixedJitter->y, 1.0f, panoramaStep)
                            : float4(0.0f, 0.0f, 0.0f, panoramaStep);
    uniforms = u;
}

// Refreshes the uniforms first, so the basis matches the current camera even if nothing was
// encoded since it moved. Right and up carry the field-of-view scale in perspective and are unit
// vectors for a panorama.
Renderer::CameraBasis Renderer::cameraBasis() {
    updateUniforms();
    return CameraBasis{float3(uniforms.camPos), float3(uniforms.camFwd), float3(uniforms.camRight),
                       float3(uniforms.camUp)};
}

// Sample encoding -----------------------------------------------------------------------------------------

std::shared_ptr<gpu::ComputeEncoder> Renderer::beginSamples(gpu::CommandBuffer& commandBuffer) {
    // Samples never add to sums that a reset could not clear.
    if (frameClearPending && !encodeFrameClear(commandBuffer)) return nullptr;
    // The guides variant runs only once guideX holds every pixel; until then the plain one does.
    const bool guides = guidesWanted() && ensureGuideX(commandBuffer);
    // Opened after the clear and the guide fill, which need their own place in the command buffer
    // ahead of the samples.
    std::shared_ptr<gpu::ComputeEncoder> encoder = commandBuffer.makeComputeCommandEncoder();
    if (!encoder) return nullptr;
    const std::optional<SceneBindings> bindings = sceneBindings();
    if (!bindings) {
        // An encoder must be ended before it is released, even if nothing was dispatched.
        encoder->endEncoding();
        return nullptr;
    }
    bindings->apply(*encoder);
    if (wavefrontSamples)
        encoder->setComputePipelineState(guides ? ptWavefrontGuidesPipeline : ptWavefrontPipeline);
    else
        encoder->setComputePipelineState(guides ? ptGuidesPipeline : ptPipeline);
    encoder->setBuffer(accum, 0, PTBinding::accum);
    encoder->setBuffer(guideA, 0, PTBinding::guideA);
    encoder->setBuffer(guideB, 0, PTBinding::guideB);
    encoder->setBuffer(stats, 0, PTBinding::stats);
    // This can still be the placeholder. FLAG_MFX_GUIDES stays off until guideXComplete holds, and
    // the plain pipeline is then the one in use.
    encoder->setBuffer(guideX, 0, PTBinding::guideX);
    return encoder;
}

// The group shape has to go with the kernel picked in beginSamples, so both depend on
// wavefrontSamples.
gpu::Size Renderer::sampleGroup() const {
    return wavefrontSamples ? kWavefrontGroup : kGroup;
}

void Renderer::encodeSamples(gpu::CommandBuffer& commandBuffer, std::int64_t count) {
    if (count < 1 || !accum) return;
    // A sample left partly done by encodeRows is finished first and counts as one of those
    // requested. With height 1080, bandRow 400 and a count of 4, this encodes 680 rows and then
    // three whole samples.
    if (bandRow >= 1) {
        if (encodeRows(commandBuffer, height - bandRow) < 1) return;
        count -= 1;
        if (count < 1) return;
    }
    std::shared_ptr<gpu::ComputeEncoder> encoder = beginSamples(commandBuffer);
    if (!encoder) return;
    // The pipeline is chosen once for the batch, but the uniforms are rebuilt per sample. In
    // hybrid mode the guide flag can therefore drop partway, when sampleCount reaches blendSpp.y.
    for (std::int64_t k = 0; k < count; ++k) {
        updateUniforms();
        encoder->setBytes(&uniforms, sizeof uniforms, PTBinding::U);
        encoder->dispatchThreads(gpu::Size{toU32(width), toU32(height), 1}, sampleGroup());
        // Counts encoded samples, not finished ones, so the next uniforms get a new index before
        // the GPU has run this dispatch.
        sampleCount += 1;
    }
    encoder->endEncoding();
}

// Encodes bands that continue from bandRow and returns how many samples were completed, so 0 can
// also mean progress within one sample. With height 1080, bandRow 1000 and 200 rows, it traces 80
// rows, wraps, traces 120 more, returns 1 and leaves bandRow at 120.
std::int64_t Renderer::encodeRows(gpu::CommandBuffer& commandBuffer, std::int64_t rows) {
    if (rows < 1 || height < 1 || !accum) return 0;
    std::shared_ptr<gpu::ComputeEncoder> encoder = beginSamples(commandBuffer);
    if (!encoder) return 0;
    std::int64_t left = rows, completed = 0;
    while (left > 0) {
        // bandRow stays below height between dispatches, so n is at least 1 and the loop ends. A
        // band never crosses into the next sample, which needs a different sample index.
        const std::int64_t n = std::min(height - bandRow, left);
        updateUniforms();
        // Must follow updateUniforms, which resets this component to 0. The dispatch counts its
        // rows from 0, so the shader needs the band's first row.
        uniforms.params1.z = float(bandRow);
        encoder->setBytes(&uniforms, sizeof uniforms, PTBinding::U);
        encoder->dispatchThreads(gpu::Size{toU32(width), toU32(n), 1}, sampleGroup());
        bandRow += n;
        left -= n;
        if (bandRow >= height) {
            bandRow = 0;
            sampleCount += 1;
            completed += 1;
        }
    }
    encoder->endEncoding();
    return completed;
}

// Environment ---------------------------------------------------------------------------------------------

void Renderer::setEnvironment(const EnvironmentPreset& env) {
    const float north = scene && scene->north_deg ? *scene->north_deg : 0.0f;
    // The members are assigned after this call returns, so the sky's maps, sun values and flags
    // change together.
    SkyEnvironment sky = SkyEnvironment::make({*device, *queue, skyPipeline, sunOutBuf}, env, north,
                                              settings.skyWidth, settings.skyHeight, skyBuf);
    environment = env;
    skyBuf = sky.skyBuf;
    skyRowCdf = sky.skyRowCdf;
    skyColumns = sky.skyColumns;
    skyGuide = sky.skyGuide;
    skyMapWidth = sky.width;
    skyMapHeight = sky.height;
    skyFinite = sky.finite;
    zenithLuminanceValue = sky.zenithLuminance;
    sunIlluminance = sky.sunIlluminance;
    sunDir = sky.sunDir;
    sunOn = sky.sunOn;
    skyIrradiance = sky.skyIrradiance;
    globalIlluminance = sky.globalIlluminance;
    environmentGeneration += 1;
    // The sums hold light from the previous sky and cannot be mixed with samples of the new one.
    resetAccumulation(false);
}

// Exposure and tone mapping ---------------------------------------------------------------------------------

float Renderer::effectiveEV100() const {
    return Exposure::effectiveEV100(settings, environment);
}

// Depends on the settings and the environment. Besides tone mapping, it scales the clamp in
// updateUniforms and reaches the denoisers, so samples traced before an exposure change used the
// old clamp.
float Renderer::whiteLuminance() const {
    return Exposure::whiteLuminance(effectiveEV100());
}

float3 Renderer::whiteBalanceGains() const {
    return Exposure::whiteBalanceGains(Exposure::activeWhiteBalance(settings, environment), globalIlluminance,
                                       sceneIlluminant);
}

std::string Renderer::whiteBalanceDescription() const {
    // The same active setting feeds the gains and the text, so the description matches what
    // whiteBalanceGains returns.
    const WhiteBalance active = Exposure::activeWhiteBalance(settings, environment);
    return Exposure::whiteBalanceDescription(
        active, Exposure::whiteBalanceGains(active, globalIlluminance, sceneIlluminant),
        sceneIlluminant.has_value());
}

// The screen paths pass true, and displayGainsOverride is handed over with that flag. readRGBA8
// and toneMetadata both pass false, so the metadata describes the gains used for the pixels read
// back.
GPUToneParams Renderer::toneParams(bool display) const {
    const float3 gains = ToneOutput::toneGains(display, displayGainsOverride, whiteBalanceGains());
    return ToneOutput::toneParams(gains, effectiveEV100(), settings, width, height);
}

bool Renderer::encodeToneMap(gpu::CommandBuffer& commandBuffer, const std::shared_ptr<gpu::Texture>& target,
                             bool denoise, bool reuseDenoised) {
    // denoise takes precedence over reuseDenoised. Reuse encodes no denoising: it offers the
    // earlier output together with the accumulation and the current pixel count.
    std::shared_ptr<gpu::Buffer> source = accum;
    if (denoise)
        source = encodeDenoise(commandBuffer);
    else if (reuseDenoised)
        source = ToneOutput::imageSource(atrous.dnOut, accum, std::uint64_t(width * height));
    return ToneOutput::encodeToneMap(commandBuffer, target, source, toneParams(true), toneTexPipeline);
}

bool Renderer::encodeToneMapConfidence(gpu::CommandBuffer& commandBuffer,
                                       const std::shared_ptr<gpu::Texture>& target, bool denoise) {
    // The accumulation is passed a second time below, because the displayed source may be the
    // denoised image.
    const std::shared_ptr<gpu::Buffer> source = denoise ? encodeDenoise(commandBuffer) : accum;
    return ToneOutput::encodeToneMapConfidence(
        commandBuffer, target, source, guideB, accum, toneParams(true),
        ToneOutput::confidenceParams(denoise, confidenceRange, whiteLuminance()), toneConfPipeline);
}

// When denoising, a callback is passed instead of a buffer, so that the denoiser is encoded into
// the command buffer the helper supplies.
std::vector<std::uint8_t> Renderer::readRGBA8(bool denoise, bool reuseDenoised) {
    const GPUToneParams params = toneParams(false);
    if (denoise)
        return ToneOutput::readRGBA8(queue, tonePipeline, rgba8, params,
                                     [this](gpu::CommandBuffer& cb) { return encodeDenoise(cb); });
    if (reuseDenoised)
        return ToneOutput::readRGBA8(
            queue, tonePipeline, rgba8, params,
            ToneOutput::imageSource(atrous.dnOut, accum, std::uint64_t(width * height)));
    return ToneOutput::readRGBA8(queue, tonePipeline, rgba8, params, accum);
}

// Denoiser
// ---------------------------------------------------------------------------------------------------

DenoiseFrame Renderer::denoiseFrame() const {
    // A snapshot for one denoise call. Its size, sample count and generation do not follow later
    // changes, so build a new one after a resize, a reset or further samples.
    DenoiseFrame f;
    f.device = device;
    f.accum = accum;
    f.guideA = guideA;
    f.guideB = guideB;
    f.guideX = guideX;
    f.width = width;
    f.height = height;
    f.capacityPixels = capacityPixels;
    f.sampleCount = sampleCount;
    f.accumulationGeneration = accumulationGeneration;
    f.whiteLuminance = whiteLuminance();
    f.log = log;
    return f;
}

DenoiseChain::Parts Renderer::denoiseParts() {
    // The lambda captures this and reads the camera and settings when it is invoked, so the parts
    // must not outlive the renderer. Calling it also overwrites the member uniforms, including any
    // band row.
    return {atrous, atrousTuning, temporal, denoiserPipelines, [this] {
                updateUniforms();
                TemporalView v;
                v.uniforms = uniforms;
                v.panorama = settings.projection == Projection::equirect;
                const float white = whiteLuminance();
                // Combines white balance and exposure in one factor: at a white of 200, gains of 1
                // become 0.005. The gains are used alone if white is not positive.
                v.toneGain = white > 0 ? whiteBalanceGains() / white : whiteBalanceGains();
                v.settingsViewNormals = settings.mfxViewNormals;
                v.settingsNoSplit = settings.mfxNoSplit;
                if (motionPrevious)
                    v.motionPrevious = MotionCamera{motionPrevious->pos, motionPrevious->fwd,
                                                    motionPrevious->right, motionPrevious->up};
                return v;
            }};
}

std::shared_ptr<gpu::Buffer> Renderer::encodeDenoise(gpu::CommandBuffer& commandBuffer) {
    return DenoiseChain::encodeDenoise(commandBuffer, denoiseParts(), denoiseFrame());
}

// Works through the renderer's queue, where encodeDenoise adds to a command buffer owned by the
// caller.
double Renderer::denoiseNow() {
    return DenoiseChain::denoiseNow(*queue, denoiseParts(), denoiseFrame());
}

void Renderer::prepareDenoiser() {
    DenoiseChain::prepareDenoiser(temporal, denoiseFrame());
}

nlohmann::json Renderer::toneMetadata() const {
    return ToneOutput::toneMetadata(toneParams(false), settings.toneMapper, sampleCount, effectiveEV100(),
                                    whiteBalanceDescription());
}

// Scene white balance, statistics and dumps
// -------------------------------------------------------------------

bool Renderer::measureSceneWhiteBalance() {
    // Measures from the undenoised accumulation and its guide, and the result goes to
    // sceneIlluminant, which whiteBalanceGains reads. The sums stay valid, as the gains apply
    // after tracing, so no reset is needed.
    return SceneWhiteBalance::measureInto(sceneIlluminant, queue, accum, guideA, width, height);
}

bool Renderer::updateSceneWhiteBalance(float blend) {
    return SceneWhiteBalance::updateInto(sceneIlluminant, blend, queue, accum, guideA, width, height);
}

void Renderer::setSceneIlluminant(float3 illuminant, float blend) {
    sceneIlluminant = Exposure::storeIlluminant(sceneIlluminant, illuminant, blend);
}

float3 Renderer::mixIlluminant(float3 a, float3 b, float t) {
    return Exposure::mixIlluminant(a, b, t);
}

RadianceStats Renderer::radianceStats() const {
    return RadianceStatistics::computeOnQueue(queue, accum, width, height);
}

void Renderer::dumpLinear(const std::string& path, bool denoised) const {
    // With denoised set, the last denoiser output is offered along with the accumulation. Nothing
    // is denoised here, so run a denoise first to dump a current result.
    const std::shared_ptr<gpu::Buffer> source =
        denoised ? ToneOutput::imageSource(atrous.dnOut, accum, std::uint64_t(width * height)) : accum;
    RadianceDumps::dumpLinear(path, queue, source, width, height, sampleCount);
}

void Renderer::dumpGuides(const std::string& path) const {
    RadianceDumps::dumpGuides(path, queue, accum, guideA, guideB, width, height, sampleCount);
}

} // namespace qm
