#pragma once
// Our temporal denoiser, behind the temporal seam (TemporalBackend): spatio-temporal variance-guided
// filtering on the device. Each encode reprojects the last frame's history with the motion vectors, rejects
// it where the surface disagrees, clamps it to the new frame's neighbourhood, accumulates colour and
// luminance moments, and runs five variance-guided wavelet passes on the albedo-demodulated colour; the
// first pass's output is the next frame's history (shaders/TemporalKernels.hpp has the passes).
//
// The history lives in ping-pong planes that alternate at every encode, so encodes must reach the device
// in the order they are made (one queue, as the renderer has). A reset drops the history; the first encode
// after creation always resets.
//
// Owner: the renderer's owning thread encodes; the planes are touched only by the work it encodes.
#include <array>
#include <memory>

#include "gpu/VectorTypes.hpp"
#include "pathtracer/TemporalDenoiser.hpp"
#include "shaders/TemporalKernels.hpp"

namespace qm {

namespace gpu {
class Buffer;
class ComputePipelineState;
class Library;
} // namespace gpu

// The filter's tuning (every denoise uses the same).
struct TemporalFilterTuning {
    float historyCap = 32.0f;       // frames; the new frame's weight never falls below 1 / cap
    float clampSigmas = 1.5f;       // width of the neighbourhood clamp in standard deviations (0 = off)
    float shortenFrom = 1.0f;       // a history this far outside the clamp's box (standard deviations of
    float dropFrom = 3.0f;          // its luminance) starts to lose its length, this far loses all of it
    float deviationFloor = 0.05f;   // the smallest deviation counted, as a share of the box's mean
    float luminanceSigma = 8.0f;    // luminance stop, in standard deviations of the filtered variance
    float depthTolerance = 0.05f;   // history rejection: relative difference of the expected depth
    float normalCosine = 0.9f;      // history rejection: smallest cosine between the normals
    float surfaceTolerance = 0.25f; // history rejection: largest albedo or roughness difference
    float depthSigma = 1.0f;        // depth stop, in multiples of the surface's own slope
    // The first wavelet passes with the 5 x 5 kernel, the others 3 x 3: past the first pass the wider
    // kernel gave no lower error and no steadier frames on the demo house, at twice the taps and rows read.
    int wideKernelPasses = 1;
};

class TemporalFilter final : public TemporalBackend {
public:
    // Null when a pipeline or a plane cannot be made.
    static std::unique_ptr<TemporalFilter> make(gpu::Device& device, const gpu::Library& library,
                                                const TemporalBackendDescriptor& descriptor,
                                                const TemporalFilterTuning& tuning = {});

    void encode(gpu::CommandBuffer& commandBuffer, const TemporalTextures& textures,
                const TemporalEncodeArguments& arguments) override;

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }

private:
    TemporalFilter() = default;

    std::int64_t width_ = 0, height_ = 0;
    TemporalFilterTuning tuning_;
    std::shared_ptr<gpu::ComputePipelineState> prepare_, accumulate_, variance_, atrous_;
    // Per frame: demodulated colour, the wavelet ping-pong pair (the accumulation writes the first).
    std::shared_ptr<gpu::Buffer> demod_, filterA_, filterB_;
    // Alternating between frames: guide, surface, colour history, moments.
    std::array<std::shared_ptr<gpu::Buffer>, 2> guide_, surface_, history_, moments_;
    int current_ = 0;
    bool hasHistory_ = false;
    float4x4 previousWorldToView_{1.0f};
};

// A factory of filters made from `library`'s kernels with `tuning`.
TemporalBackendFactory temporalFilterFactory(std::shared_ptr<const gpu::Library> library,
                                             const TemporalFilterTuning& tuning = {});

} // namespace qm
