#pragma once
// The sky generator: a latitude-longitude radiance map (row 0 next to the zenith) of a single-scattering
// atmosphere of Rayleigh, Mie and ozone lit by the sun or the moon, and the sun's light after the
// atmosphere. The kernel marches a run of pixels of one row in SIMD lanes; `skyRadiance` marches one pixel
// with the same arithmetic in the same order, so both give the same bits.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

// The sky generator's record, constant buffer 2 of `skyGen`.
struct GPUSkyParams {
    float4 sunDir{0.0f};   // xyz toward the sun or moon; w 0
    float4 sunE{0.0f};     // rgb top-of-atmosphere illuminance (lux); w Mie anisotropy g
    float4 tint{0.0f};     // rgb factor on the scattered radiance; w Mie density scale
    float4 floorRad{0.0f}; // rgb radiance added in every direction (night airglow); w 0
    uint4 dims{0u};        // x width, y height, z view steps, w light steps
};
using SkyParams = GPUSkyParams;

static_assert(sizeof(GPUSkyParams) == 80 && std::is_standard_layout_v<GPUSkyParams> &&
              std::is_trivially_copyable_v<GPUSkyParams>);
static_assert(offsetof(GPUSkyParams, sunDir) == 0 && offsetof(GPUSkyParams, sunE) == 16 &&
              offsetof(GPUSkyParams, tint) == 32 && offsetof(GPUSkyParams, floorRad) == 48 &&
              offsetof(GPUSkyParams, dims) == 64);

// `skyGen`'s arguments.
namespace SkyBinding {
inline constexpr std::uint32_t sky = 0;    // W x H float4, written
inline constexpr std::uint32_t sunOut = 1; // one float4, written by thread (0, 0)
inline constexpr std::uint32_t params = 2; // SkyParams
} // namespace SkyBinding

// Threadgroup of `skyGen`.
inline constexpr std::uint32_t SKY_GROUP_W = 16;
inline constexpr std::uint32_t SKY_GROUP_H = 8;

// March lengths: the view ray, the light ray from each view step, and the sun's own ray from the eye.
inline constexpr std::uint32_t SKY_VIEW_STEPS = 64;
inline constexpr std::uint32_t SKY_LIGHT_STEPS = 16;
inline constexpr std::uint32_t SKY_SUN_STEPS = 256;
// Step counts in `dims` past this are taken as this, so that a bad record cannot stall the queue.
inline constexpr std::uint32_t SKY_MAX_STEPS = 1024;

// The atmosphere (metres; coefficients per metre).
inline constexpr float RE = 6360e3f;                                  // planet radius
inline constexpr float RA = 6420e3f;                                  // top of the atmosphere
inline constexpr float BETA_R[3] = {5.802e-6f, 13.558e-6f, 33.1e-6f}; // Rayleigh scattering and extinction
inline constexpr float BETA_MS = 3.996e-6f;                           // Mie scattering
inline constexpr float BETA_ME = 4.40e-6f;                            // Mie extinction
inline constexpr float BETA_O[3] = {0.650e-6f, 1.881e-6f, 0.085e-6f}; // ozone absorption
inline constexpr float SKY_EYE_HEIGHT = 100.0f;                       // above the ground
inline constexpr float SKY_SHADOW_DEPTH = 1e9f; // optical depth of a ray that meets the planet

// The kernel: grid W x H in groups of SKY_GROUP_W x SKY_GROUP_H; pixels outside W x H are left alone.
void skyGen(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);

// Registers the sky section of the program.
void addSkyKernels(gpu::ProgramTable& table);

// One pixel of the map, (L, 1) as the kernel stores it. W and H are `dims.x`, `dims.y` (both above 0).
float4 skyRadiance(const SkyParams& params, std::uint32_t x, std::uint32_t y);

// The record thread (0, 0) writes: (sun illuminance after the atmosphere, 1), or zero when the sun is below
// the ground as seen from the eye.
float4 skySunOut(const SkyParams& params);

// e^x as the generator computes it (within two units in the last place of std::exp; 0 below -87).
float skyExp(float x);

} // namespace qm
