#pragma once
// The temporal denoiser's section of the GPU program: spatio-temporal variance-guided filtering of a
// path-traced frame sequence, at the input's size.
//
// One denoise runs, in order, each kernel over width x height, a threadgroup's rows a vector of pixels at a
// time:
//   temporalPrepare     the denoiser's input textures -> demodulated colour, guides and surface
//   temporalAccumulate  reproject last frame's history by the motion vectors, reject it where depth, normal
//                       or surface disagree (looser where a silhouette or crease runs through the pixel),
//                       clamp it to this frame's 5 x 5 neighbourhood (mean +- gamma standard deviations;
//                       a history far outside the box loses its length), blend colour and luminance
//                       moments with a weight that falls with the history length to a floor; writes the
//                       colour and the moments' variance as the first wavelet pass's input
//   temporalVariance    where the history is short, the luminance variance estimated spatially instead
//   temporalAtrous x 5  edge-avoiding wavelet passes (steps 1 to 16) weighted by depth, normal and
//                       luminance against the filtered variance; pass 0's colour is the next frame's
//                       history, the last pass re-modulates by the albedo into the output texture
//
// Planes the passes read as vectors are row planes: row y of a set of C channels holds channel 0's width
// floats, then channel 1's, and so on, so that a run of pixels of one channel is one vector load:
//   demod     colour / albedo (3)
//   guide     unit normal, view depth (0 marks a pixel without samples), depth slope per pixel (5)
//   moments   luminance mean, mean square, history length (3)
//   filter    ping-pong of the wavelet passes: colour, variance, luminance (5)
// Planes read a pixel at a time hold one float4 per pixel, row-major: surface (albedo, roughness) and
// history (colour, history length).
//
// Every kernel returns at once for threads outside the image and when a bound buffer or texture is smaller
// than the image, so a wrong binding reads or writes nothing out of bounds.
#include <cstddef>
#include <cstdint>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"
#include "gpu/VectorTypes.hpp"

namespace qm {

// The parameters of one kernel of the temporal denoiser (inline bytes).
struct TemporalFilterParams {
    uint4 dims{0u};    // width, height, a-trous step width, a-trous pass index (the last pass re-modulates)
    float4 clip{0.0f}; // x, y the projection's scales (1 / |camRight|, 1 / |camUp|), z near plane (m),
                       // w 1 when the history is dropped
    float4x4 viewToPrevView{1.0f}; // this frame's view space to the previous frame's
    float4 blend{0.0f};   // x history cap in frames, y clamp width in standard deviations (0 = no clamp),
                          // z luminance sigma, w the wavelet passes from which the kernel is 3 x 3
                          // instead of 5 x 5
    float4 reject{0.0f};  // x relative depth tolerance, y normal cosine floor, z surface tolerance,
                          // w depth sigma of the wavelet passes
    float4 shorten{0.0f}; // how far outside the clamp's box a history may lie and keep its length: x where
                          // it starts to shorten, y where it is dropped (standard deviations of the box's
                          // luminance), z the smallest deviation as a share of the box's mean luminance; w 0
};
static_assert(sizeof(TemporalFilterParams) == 144);
static_assert(offsetof(TemporalFilterParams, viewToPrevView) == 32 &&
              offsetof(TemporalFilterParams, blend) == 96 && offsetof(TemporalFilterParams, reject) == 112);

namespace TemporalBinding {
namespace Prepare {
inline constexpr std::uint32_t color = 0, depth = 1, diffuse = 2, specular = 3, normal = 4, roughness = 5;
inline constexpr std::uint32_t demod = 0, guide = 1, surface = 2, params = 3;
} // namespace Prepare
namespace Accumulate {
inline constexpr std::uint32_t motion = 0;
inline constexpr std::uint32_t demod = 0, guide = 1, surface = 2, prevGuide = 3, prevSurface = 4, history = 5,
                               prevMoments = 6, filtered = 7, moments = 8, params = 9;
} // namespace Accumulate
namespace Variance {
inline constexpr std::uint32_t moments = 0, guide = 1, destination = 2, params = 3;
}
namespace Atrous {
inline constexpr std::uint32_t output = 0;
inline constexpr std::uint32_t source = 0, guide = 1, destination = 2, history = 3, moments = 4, surface = 5,
                               params = 6;
} // namespace Atrous
} // namespace TemporalBinding

// The channels of the row planes.
inline constexpr int kTemporalDemodChannels = 3, kTemporalGuideChannels = 5, kTemporalMomentChannels = 3,
                     kTemporalFilterChannels = 5;
// The number of wavelet passes (step widths 1, 2, 4, 8, 16).
inline constexpr std::uint32_t kTemporalAtrousPasses = 5;
// Below this history length the variance is estimated spatially.
inline constexpr float kTemporalShortHistory = 4.0f;
// The clamp's box reaches this many pixels from the pixel (5 x 5): at a few samples per pixel a smaller box
// holds too few samples to bound the noise, and the clamp would cut a sound history.
inline constexpr int kTemporalClampRadius = 2;
// Where the normal turns across a pixel's neighbours, the history's normal may differ from the pixel's by
// as much as the neighbours' do, less this margin of cosine.
inline constexpr float kTemporalNormalMargin = 0.1f;

// Each kernel for one thread's pixel; the program registers their group kernels, which run a threadgroup's
// rows simd::kWidth pixels at a time as vectors (shaders/SimdLanes.hpp) with the same arithmetic per pixel.
void temporalPrepare(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void temporalPrepareGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);
void temporalAccumulate(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void temporalAccumulateGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);
void temporalVariance(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void temporalVarianceGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);
void temporalAtrous(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
void temporalAtrousGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);

namespace GPUProgram {
// Registers the temporal denoiser's kernels under their names.
void addTemporalKernels(gpu::ProgramTable& table);
} // namespace GPUProgram

} // namespace qm
