/*
 * Tone mapping on the host side: it packs gains, exposure and look into one parameter block and
 * encodes the compute passes that turn a float4 image buffer into a screen texture or into 8-bit
 * pixels. toneParams builds the block that the passes and the metadata read, with the image size
 * in opts.y and opts.z. The two screen encoders only append to a command buffer their caller
 * commits, while readRGBA8 makes its own, commits it and blocks until the device is done. Nothing
 * is kept between calls, so buffers, pipelines and parameters come in each time.
 */
#include "pathtracer/ToneOutput.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/RendererError.hpp"

namespace qm::ToneOutput {

namespace {

// toneParams writes the enum's raw value straight into opts.x with no mapping, so the enumerators
// must equal the TONE_ constants. Renumbering one side alone stops the build here.
static_assert(rawValue(ToneMapper::agx) == TONE_AGX && rawValue(ToneMapper::aces) == TONE_ACES &&
              rawValue(ToneMapper::clamp) == TONE_CLAMP);

constexpr gpu::Size kGroup{8, 8, 1};

// The first factor is widened before the multiplication: 65536 x 65536 is 2^32, which would wrap
// to 0 in 32 bits and pass for an empty image.
std::uint64_t imagePixels(const GPUToneParams& params) {
    return std::uint64_t(params.opts.y) * params.opts.z;
}

bool holdsPixels(const std::shared_ptr<gpu::Buffer>& buffer, std::uint64_t pixels,
                 std::size_t bytesPerPixel) {
    // Dividing the length, rather than multiplying the pixel count, cannot overflow for huge
    // images. A partial pixel at the end does not count: 100 bytes at 16 per pixel hold 6.
    return buffer && buffer->length() / bytesPerPixel >= pixels;
}

RendererError readBackFailure(const std::string& detail = {}) {
    return RendererError::buildFailed(detail.empty() ? "could not read back the image"
                                                     : "could not read back the image: " + detail);
}

} // namespace

// The override applies only to display passes, so a caller passing display false gets the
// white-balance gains even while the screen is easing between values.
float3 toneGains(bool display, const std::optional<float3>& displayGainsOverride, float3 whiteBalanceGains) {
    return display && displayGainsOverride ? *displayGainsOverride : whiteBalanceGains;
}

GPUToneParams toneParams(float3 gains, float effectiveEV100, const RenderSettings& settings,
                         std::int64_t width, std::int64_t height) {
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // This has to come before the narrowing casts below, which would wrap silently: a width of
    // 4294967296 would become 0.
    if (width < 0 || height < 0 || width > kMax || height > kMax)
        throw RendererError::tooLarge("image " + std::to_string(width) + "x" + std::to_string(height) +
                                      " is too large: its size does not fit in 32 bits");
    GPUToneParams p;
    // Exposure is folded into the gain, so a pass needs no separate EV. At EV100 3 the white
    // luminance is 1.2 x 8 = 9.6 and the gains are scaled by about 0.104; one EV more halves them.
    p.gain = float4(gains * (1.0f / Exposure::whiteLuminance(effectiveEV100)), 0.0f);
    p.look = float4(settings.saturation, settings.lookPower, settings.lookSaturation, 0.0f);
    p.opts = uint4(rawValue(settings.toneMapper), std::uint32_t(width), std::uint32_t(height), 0u);
    return p;
}

float4 confidenceParams(bool denoised, float2 confidenceRange, float whiteLuminance) {
    return float4(denoised ? 1.0f : 0.0f, confidenceRange.x, confidenceRange.y, whiteLuminance);
}

std::shared_ptr<gpu::Buffer> imageSource(const std::shared_ptr<gpu::Buffer>& denoised,
                                         const std::shared_ptr<gpu::Buffer>& accum, std::uint64_t pixels) {
    // Only the denoised buffer is measured. The accumulation is returned unchecked and may be null
    // or short: the screen encoders refuse a null source, and readRGBA8 measures whatever it is
    // given.
    return holdsPixels(denoised, pixels, sizeof(float4)) ? denoised : accum;
}

bool encodeToneMap(gpu::CommandBuffer& commandBuffer, const std::shared_ptr<gpu::Texture>& target,
                   const std::shared_ptr<gpu::Buffer>& source, const GPUToneParams& params,
                   const std::shared_ptr<gpu::ComputePipelineState>& toneTexPipeline) {
    // Checked before an encoder is made, so a false return leaves the command buffer as it was.
    if (!target || !source || !toneTexPipeline) return false;
    auto encoder = commandBuffer.makeComputeCommandEncoder();
    if (!encoder) return false;
    encoder->setComputePipelineState(toneTexPipeline);
    encoder->setBuffer(source, 0, ToneBinding::source);
    encoder->setTexture(target, ToneBinding::texture);
    encoder->setBytes(&params, sizeof params, ToneBinding::params);
    // The dispatch stays inside both the texture and the image, whose sizes can differ. A 1920 x
    // 1080 image with a 1280 x 720 texture runs 1280 x 720 threads, while params still carry the
    // full image size.
    const std::uint32_t w = std::min(target->width(), params.opts.y);
    const std::uint32_t h = std::min(target->height(), params.opts.z);
    // An empty area skips the dispatch but still ends the encoder and returns true, so true does
    // not mean that pixels were written.
    if (w > 0 && h > 0) encoder->dispatchThreads(gpu::Size{w, h, 1}, kGroup);
    encoder->endEncoding();
    return true;
}

bool encodeToneMapConfidence(gpu::CommandBuffer& commandBuffer, const std::shared_ptr<gpu::Texture>& target,
                             const std::shared_ptr<gpu::Buffer>& source,
                             const std::shared_ptr<gpu::Buffer>& guideB,
                             const std::shared_ptr<gpu::Buffer>& accum, const GPUToneParams& params,
                             float4 confidence,
                             const std::shared_ptr<gpu::ComputePipelineState>& toneConfPipeline) {
    // The accumulation is required in its own right, even though source may be that same buffer
    // when imageSource fell back to it.
    if (!target || !source || !guideB || !accum || !toneConfPipeline) return false;
    auto encoder = commandBuffer.makeComputeCommandEncoder();
    if (!encoder) return false;
    encoder->setComputePipelineState(toneConfPipeline);
    encoder->setBuffer(source, 0, ToneBinding::source);
    encoder->setBuffer(guideB, 0, ToneBinding::guideB);
    encoder->setBytes(&params, sizeof params, ToneBinding::params);
    encoder->setBuffer(accum, 0, ToneBinding::accum);
    encoder->setBytes(&confidence, sizeof confidence, ToneBinding::confidence);
    encoder->setTexture(target, ToneBinding::texture);
    const std::uint32_t w = std::min(target->width(), params.opts.y);
    const std::uint32_t h = std::min(target->height(), params.opts.z);
    if (w > 0 && h > 0) encoder->dispatchThreads(gpu::Size{w, h, 1}, kGroup);
    encoder->endEncoding();
    return true;
}

std::vector<std::uint8_t> readRGBA8(const std::shared_ptr<gpu::CommandQueue>& queue,
                                    const std::shared_ptr<gpu::ComputePipelineState>& tonePipeline,
                                    const std::shared_ptr<gpu::Buffer>& rgba8, const GPUToneParams& params,
                                    const SourceEncoder& source) {
    const std::uint64_t pixels = imagePixels(params);
    // An empty image is a valid result, returned before the queue and pipeline are looked at.
    if (pixels == 0) return {};
    // Keeps the byte count below from wrapping std::size_t.
    if (pixels > std::numeric_limits<std::size_t>::max() / 4) throw readBackFailure();
    if (!queue || !tonePipeline) throw readBackFailure();
    const std::size_t bytes = std::size_t(pixels) * 4;

    std::shared_ptr<gpu::Buffer> target = rgba8;
    // The replacement stays local: the caller's pointer is not updated, so a short rgba8 costs a
    // new allocation at each call.
    if (!holdsPixels(target, pixels, 4)) target = queue->device()->makeBuffer(bytes);
    if (!target) throw readBackFailure();

    auto commandBuffer = queue->makeCommandBuffer();
    if (!commandBuffer) throw readBackFailure();
    commandBuffer->setLabel("tone read-back");
    // The callback runs before the tone encoder is opened because it may encode passes of its own
    // into this command buffer, and only one encoder can be open at a time. An empty callback
    // counts as no image, and a throw here leaves the buffer uncommitted.
    const std::shared_ptr<gpu::Buffer> image = source ? source(*commandBuffer) : nullptr;
    if (!holdsPixels(image, pixels, sizeof(float4))) throw readBackFailure();
    auto encoder = commandBuffer->makeComputeCommandEncoder();
    if (!encoder) throw readBackFailure();
    encoder->setComputePipelineState(tonePipeline);
    encoder->setBuffer(image, 0, ToneBinding::source);
    encoder->setBuffer(target, 0, ToneBinding::destination);
    encoder->setBytes(&params, sizeof params, ToneBinding::params);
    // No clamping is needed, unlike in the screen passes, since both buffers were measured against
    // the full pixel count.
    encoder->dispatchThreads(gpu::Size{params.opts.y, params.opts.z, 1}, kGroup);
    encoder->endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    // The wait also ends when the work failed, so the status decides whether the bytes may be
    // read.
    if (commandBuffer->status() != gpu::CommandBufferStatus::completed) {
        const auto error = commandBuffer->error();
        throw readBackFailure(error ? error->description : std::string());
    }
    // The target may be longer than the image, so just the first W x H x 4 bytes are copied out.
    const auto* first = target->contentsAs<const std::uint8_t>();
    return std::vector<std::uint8_t>(first, first + bytes);
}

std::vector<std::uint8_t> readRGBA8(const std::shared_ptr<gpu::CommandQueue>& queue,
                                    const std::shared_ptr<gpu::ComputePipelineState>& tonePipeline,
                                    const std::shared_ptr<gpu::Buffer>& rgba8, const GPUToneParams& params,
                                    const std::shared_ptr<gpu::Buffer>& source) {
    return readRGBA8(queue, tonePipeline, rgba8, params, [&source](gpu::CommandBuffer&) { return source; });
}

std::string operatorName(ToneMapper mapper) {
    switch (mapper) {
    case ToneMapper::agx:
        return "agx";
    case ToneMapper::aces:
        return "aces";
    case ToneMapper::clamp:
        break;
    }
    // Reached by clamp and by a value outside the enumerators, so the function returns a name for
    // whatever it is given.
    return "clamp";
}

// mapper and effectiveEV100 must be the ones params was built from, as nothing here compares them.
// The gain already includes the exposure: multiplying it by white_luminance gives back the plain
// gains, and a reader must not apply ev100 a second time.
nlohmann::json toneMetadata(const GPUToneParams& params, ToneMapper mapper, std::uint32_t sampleCount,
                            float effectiveEV100, const std::string& whiteBalanceDescription) {
    nlohmann::json m = nlohmann::json::object();
    m["format"] = "QMDP";
    m["width"] = params.opts.y;
    m["height"] = params.opts.z;
    m["spp"] = sampleCount;
    m["gain"] = nlohmann::json::array({double(params.gain.x), double(params.gain.y), double(params.gain.z)});
    m["saturation"] = double(params.look.x);
    m["look_power"] = double(params.look.y);
    m["look_saturation"] = double(params.look.z);
    m["operator"] = operatorName(mapper);
    m["ev100"] = double(effectiveEV100);
    m["white_luminance"] = double(Exposure::whiteLuminance(effectiveEV100));
    m["white_balance"] = whiteBalanceDescription;
    return m;
}

} // namespace qm::ToneOutput
