#pragma once
// The denoiser section of the GPU program: the records the host hands the denoiser kernels, their binding
// slots, and the kernels themselves (one thread per pixel, 8 x 8 threadgroups over width x height).
//
// A-trous chain: denoisePrep -> 5 x denoiseAtrous, the last with denoiseFinish's work fused in (its albedo
// and finished slots bound; empty in the other passes), then the three-stage detail restore
// denoiseResid -> denoiseCrease -> denoiseRestore2. After the temporal denoiser alone: denoiseRestore.
//
// What the filter's taps read of a pixel beyond its colour and guide is made once per pass, beside the
// colour it belongs to: the tap terms (x the colour's luminance, y its reciprocal as the chromaticity stop
// takes it, z the factor that normalises the pixel's normal in the cosine, w the normal's length capped at
// 1), written by denoisePrep and then by each pass for its output; and the normal stop's power of the
// pixel's coherence in component z of the noise, written by denoisePrep for every pass.
// Temporal denoiser input and output: mfxPrep, mfxFinish. Hybrid: denoiseBlend.
//
// Every kernel returns at once for threads outside the image and when a bound buffer is shorter than the
// image needs, so a wrong binding reads or writes nothing out of bounds.
#include <cstddef>
#include <cstdint>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"
#include "gpu/VectorTypes.hpp"

namespace qm {

// The a-trous filter's parameters (inline bytes).
struct DenoiseParams {
    uint4 dims{0u};      // width, height, step width, iteration
    float4 sigmas{0.0f}; // x luminance sigma (multiple of the local noise), y normal power, z depth sigma,
                         // w coherence sigma (0 = off)
    float4 chroma{0.0f}; // x chroma weight in the colour stop, y chromaticity tolerance (0 = off), z its
                         // growth with the relative noise
};
static_assert(sizeof(DenoiseParams) == 48);
static_assert(offsetof(DenoiseParams, sigmas) == 16 && offsetof(DenoiseParams, chroma) == 32);

// The temporal denoiser's input preparation and output conversion (inline bytes).
struct MfxParams {
    float4 gain{0.0f};     // rgb colour scale into the denoiser; w near plane (m)
    float4 camFwd{0.0f};   // xyz forward; w guide mode as a float
    float4 camRight{0.0f}; // the uniforms' scaled camera vectors
    float4 camUp{0.0f};
    uint4 dims{0u}; // width, height, z view-space normals, w emitters and sky split out
    float4x4 worldToView{1.0f};
    float4 camPos{0.0f};  // xyz eye; w radians per panorama pixel (0 = perspective)
    float4 prevPos{0.0f}; // xyz previous eye; w motion-vector sign (0 = no motion)
    float4 prevFwd{0.0f}; // previous camera vectors, scaled like camRight / camUp; w 0
    float4 prevRight{0.0f};
    float4 prevUp{0.0f};
};
static_assert(sizeof(MfxParams) == 224);
static_assert(offsetof(MfxParams, dims) == 64 && offsetof(MfxParams, worldToView) == 80);
static_assert(offsetof(MfxParams, camPos) == 144 && offsetof(MfxParams, prevUp) == 208);

// Binding slots, kernel by kernel.
namespace DenoiseBinding {
namespace Prep {
inline constexpr std::uint32_t accum = 0, guideA = 1, guideB = 2, color = 3, guide = 4, albedo = 5,
                               params = 6, noise = 7, taps = 8;
}
namespace Atrous {
inline constexpr std::uint32_t source = 0, guide = 1, destination = 2, params = 3, noise = 4, sourceTaps = 5,
                               destinationTaps = 6, albedo = 7, finished = 8;
}
namespace Finish {
inline constexpr std::uint32_t irradiance = 0, albedo = 1, destination = 2, params = 3;
}
namespace Resid {
inline constexpr std::uint32_t accum = 0, guideB = 1, denoised = 2, albedo = 3, residual = 4, noise = 5,
                               dims = 6;
}
namespace Crease {
inline constexpr std::uint32_t residual = 0, noise = 1, guide = 2, destination = 3, params = 4, dims = 5;
}
namespace Restore2 {
inline constexpr std::uint32_t accum = 0, residual = 1, noise = 2, destination = 3, params = 4, dims = 5;
}
namespace Restore {
inline constexpr std::uint32_t accum = 0, guideB = 1, denoised = 2, destination = 3, params = 4;
}
namespace Blend {
inline constexpr std::uint32_t accum = 0, guideB = 1, temporal = 2, inout = 3, params = 4, stat = 5, dims = 6;
}
namespace MfxPrep {
inline constexpr std::uint32_t accum = 0, guideA = 1, guideB = 2, guideX = 3, params = 4;
inline constexpr std::uint32_t color = 0, depth = 1, diffuse = 2, specular = 3, normal = 4, roughness = 5,
                               motion = 6;
} // namespace MfxPrep
namespace MfxFinish {
inline constexpr std::uint32_t accum = 0, guideX = 1, params = 2, destination = 3;
inline constexpr std::uint32_t output = 0;
} // namespace MfxFinish
} // namespace DenoiseBinding

// The blend's counters: `weighted` adds round(weight x kBlendScale) per pixel, `pixels` counts the pixels.
// The weighted sum is 64-bit: at 1024 per pixel a 32-bit sum would wrap from about 4.2 million fully
// temporal pixels on (a 4K frame), and the share read from it would be wrong.
inline constexpr float kBlendScale = 1024.0f;
struct BlendCounters {
    std::uint64_t weighted = 0;
    std::uint32_t pixels = 0;
    std::uint32_t unused = 0;
};
// The noise level given to pixels without samples, so that every restore keeps their filtered value.
inline constexpr float kNoSampleNoise = 1e30f;

// One thread's pixel; the program registers denoisePrepGroup, which prepares rows of a threadgroup's pixels
// as vectors with the same arithmetic per pixel.
void denoisePrep(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void denoisePrepGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);
// One thread's pixel; the program registers denoiseAtrousGroup, which filters rows of a threadgroup's pixels
// as vectors (shaders/SimdLanes.hpp) with the same arithmetic per pixel.
void denoiseAtrous(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void denoiseAtrousGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);
void denoiseFinish(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
// One thread's pixel; the program registers denoiseResidGroup (rows of pixels as vectors, the same
// arithmetic per pixel).
void denoiseResid(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void denoiseResidGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);
void denoiseCrease(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
// One thread's pixel; the program registers denoiseRestore2Group, which restores rows of a threadgroup's
// pixels as vectors with the same arithmetic per pixel.
void denoiseRestore2(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void denoiseRestore2Group(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);
void denoiseRestore(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
// The program's denoiseBlend: blends a threadgroup's pixels and adds their counts to the counters once
// (every pixel adding its own made the counters' cache line the blend's cost).
void denoiseBlendGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);
// One thread's pixel; the program registers the group kernels, which check their bindings once per group.
void mfxPrep(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void mfxPrepGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);
void mfxFinish(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void mfxFinishGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);

namespace GPUProgram {
// Registers the ten denoiser kernels under their names.
void addDenoiseKernels(gpu::ProgramTable& table);
} // namespace GPUProgram

} // namespace qm
