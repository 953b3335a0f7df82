#pragma once
// The tone-mapping record shared by the host and the tone kernels, and the binding indices of those kernels.
// The host fills it through toneParams (the renderer's `toneParams(display:)`); the raster renderer's
// resolve pass reads the same record.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gpu/VectorTypes.hpp"

namespace qm {

// Exposure, white balance and look of one tone-mapping pass (three 16-byte rows).
struct GPUToneParams {
    float4 gain{0.0f}; // rgb = white-balance gains / white luminance; w 0
    float4 look{0.0f}; // x saturation before the operator, y AgX look power, z AgX look saturation; w 0
    uint4 opts{0u};    // x operator (ToneMapper raw value), y width, z height; w 0
};
using ToneParams = GPUToneParams;

static_assert(std::is_standard_layout_v<GPUToneParams>);
static_assert(sizeof(GPUToneParams) == 48);
static_assert(offsetof(GPUToneParams, gain) == 0);
static_assert(offsetof(GPUToneParams, look) == 16);
static_assert(offsetof(GPUToneParams, opts) == 32);

// Operator codes of `opts.x`.
inline constexpr std::uint32_t TONE_AGX = 0;
inline constexpr std::uint32_t TONE_ACES = 1;
inline constexpr std::uint32_t TONE_CLAMP = 2;

// Binding indices of `tonemap`, `tonemapTexture` and `tonemapConfidence`.
namespace ToneBinding {
inline constexpr std::uint32_t source = 0;      // W x H float4: rgb sums (or values) with the weight in w
inline constexpr std::uint32_t destination = 1; // `tonemap`: four bytes per pixel
inline constexpr std::uint32_t guideB = 1;      // `tonemapConfidence`: normal sums, squared luminance in w
inline constexpr std::uint32_t params = 2;      // ToneParams, 48 inline bytes
inline constexpr std::uint32_t accum = 3;       // `tonemapConfidence`: the accumulation
inline constexpr std::uint32_t confidence = 4;  // `tonemapConfidence`: float4 C
inline constexpr std::uint32_t texture = 0;     // texture slot of the two texture kernels
} // namespace ToneBinding

} // namespace qm
