#pragma once
// Tone mapping on the host's side: the parameter block, the encoding of the two screen passes, the 8-bit
// read-back and the tone metadata of a dump. Stands for the Renderer's `toneParams(display:)`,
// `encodeToneMap`, `encodeToneMapConfidence`, `readRGBA8` and `toneMetadata()`; the denoiser's part of
// those operations stays with the renderer, which hands in the buffer to tone-map. Call on the renderer's
// thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/VectorTypes.hpp"
#include "pathtracer/RenderSettings.hpp"
#include "shaders/ToneTypes.hpp"

namespace qm {

namespace gpu {
class Buffer;
class CommandBuffer;
class CommandQueue;
class ComputePipelineState;
class Texture;
} // namespace gpu

namespace ToneOutput {

// The gains of a pass: on screen the app's eased display gains when it has set them, else the renderer's
// white-balance gains.
float3 toneGains(bool display, const std::optional<float3>& displayGainsOverride, float3 whiteBalanceGains);

// gain = gains / (1.2 x 2^ev100); look = (saturation, lookPower, lookSaturation); opts = (operator, W, H).
// Throws RendererError (tooLarge) when W or H is negative or does not fit in 32 bits.
GPUToneParams toneParams(float3 gains, float effectiveEV100, const RenderSettings& settings,
                         std::int64_t width, std::int64_t height);

// The confidence pass's parameters: (denoised ? 1 : 0, range.x, range.y, white luminance).
float4 confidenceParams(bool denoised, float2 confidenceRange, float whiteLuminance);

// The image a pass reads: the last denoise's output when it exists and holds `pixels` pixels, else the
// raw accumulation (which a denoise that could not allocate its planes leaves as its result).
std::shared_ptr<gpu::Buffer> imageSource(const std::shared_ptr<gpu::Buffer>& denoised,
                                         const std::shared_ptr<gpu::Buffer>& accum, std::uint64_t pixels);

// Encodes `tonemapTexture` from `source` into `target` over min(texture size, W x H); does not commit.
// False (nothing encoded) without a source, target or pipeline, or when no compute encoder can be made.
bool encodeToneMap(gpu::CommandBuffer& commandBuffer, const std::shared_ptr<gpu::Texture>& target,
                   const std::shared_ptr<gpu::Buffer>& source, const GPUToneParams& params,
                   const std::shared_ptr<gpu::ComputePipelineState>& toneTexPipeline);

// The same with `tonemapConfidence`, which also reads `guideB` and `accum` and the parameters C.
bool encodeToneMapConfidence(gpu::CommandBuffer& commandBuffer, const std::shared_ptr<gpu::Texture>& target,
                             const std::shared_ptr<gpu::Buffer>& source,
                             const std::shared_ptr<gpu::Buffer>& guideB,
                             const std::shared_ptr<gpu::Buffer>& accum, const GPUToneParams& params,
                             float4 confidence,
                             const std::shared_ptr<gpu::ComputePipelineState>& toneConfPipeline);

// Encodes whatever must precede the tone pass into the read-back's command buffer (a denoise) and returns
// the buffer to tone-map.
using SourceEncoder = std::function<std::shared_ptr<gpu::Buffer>(gpu::CommandBuffer&)>;

// Tone-maps W x H pixels with `tonemap` on a new command buffer of `queue` (after all work committed
// before), waits, and returns W·H·4 bytes: R, G, B, 255, row-major from the top row. `rgba8` is the
// renderer's byte buffer; a missing or short one is replaced by a temporary buffer. Throws RendererError
// ("could not read back the image...") when there is no source, no command buffer or encoder, or the work
// fails.
std::vector<std::uint8_t> readRGBA8(const std::shared_ptr<gpu::CommandQueue>& queue,
                                    const std::shared_ptr<gpu::ComputePipelineState>& tonePipeline,
                                    const std::shared_ptr<gpu::Buffer>& rgba8, const GPUToneParams& params,
                                    const SourceEncoder& source);
std::vector<std::uint8_t> readRGBA8(const std::shared_ptr<gpu::CommandQueue>& queue,
                                    const std::shared_ptr<gpu::ComputePipelineState>& tonePipeline,
                                    const std::shared_ptr<gpu::Buffer>& rgba8, const GPUToneParams& params,
                                    const std::shared_ptr<gpu::Buffer>& source);

// "agx", "aces" or "clamp".
std::string operatorName(ToneMapper mapper);

// The twelve entries of a dump's metadata, from the saving parameters (`toneParams` with display false).
nlohmann::json toneMetadata(const GPUToneParams& params, ToneMapper mapper, std::uint32_t sampleCount,
                            float effectiveEV100, const std::string& whiteBalanceDescription);

} // namespace ToneOutput
} // namespace qm
