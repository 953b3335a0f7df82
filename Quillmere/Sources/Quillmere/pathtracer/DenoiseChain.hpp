#pragma once
// The denoiser chain's entry points: the Renderer's `encodeDenoise(_:)`, `denoiseNow()` and
// `prepareDenoiser()`. The chain makes the planes, runs the temporal denoiser (alone or for the hybrid), the
// a-trous filter with its detail restore, and the hybrid's blend, and returns the buffer that holds the
// result.
//
// The Renderer's lines (with the members of AtrousDenoiser.hpp and TemporalDenoiser.hpp):
//     DenoiseChain::Parts denoiseParts() {
//         return {atrous, atrousTuning, temporal, denoiserPipelines, [this] { updateUniforms(); return ...;
//         }};
//     }
//     std::shared_ptr<gpu::Buffer> encodeDenoise(gpu::CommandBuffer& cb) {
//         return DenoiseChain::encodeDenoise(cb, denoiseParts(), denoiseFrame());
//     }
//     double denoiseNow() { return DenoiseChain::denoiseNow(*queue, denoiseParts(), denoiseFrame()); }
//     void prepareDenoiser() { DenoiseChain::prepareDenoiser(temporal, denoiseFrame()); }
// where denoiseFrame() fills a DenoiseFrame from the frame fields.
//
// Runs on the renderer's owning thread; the work it encodes runs on the queue.
#include <functional>
#include <memory>

#include "pathtracer/AtrousDenoiser.hpp"
#include "pathtracer/TemporalDenoiser.hpp"

namespace qm {

namespace gpu {
class CommandQueue;
}

namespace DenoiseChain {

// The denoiser state and pipelines one call works with.
struct Parts {
    AtrousDenoiser& atrous;
    const AtrousTuning& tuning;
    TemporalDenoiser& temporal;
    const DenoiserPipelines& pipelines;
    // The camera and tone for the temporal denoiser, asked only when it runs.
    std::function<TemporalView()> view;
};

// Encodes the whole chain for the current accumulation; returns dnOut, or the accumulation itself (the raw
// sum, w = sample count) when the planes cannot be made or the filter cannot be encoded.
std::shared_ptr<gpu::Buffer> encodeDenoise(gpu::CommandBuffer& commandBuffer, const Parts& parts,
                                           const DenoiseFrame& frame);

// Encodes the chain on its own command buffer, waits for it and returns its GPU seconds (0 when no command
// buffer could be made). The result stays in dnOut.
double denoiseNow(gpu::CommandQueue& queue, const Parts& parts, const DenoiseFrame& frame);

// Makes the temporal denoiser for the frame ahead of the first denoise when the chosen denoiser wants it, so
// that its creation time and any failure text are known early.
void prepareDenoiser(TemporalDenoiser& temporal, const DenoiseFrame& frame);

} // namespace DenoiseChain

} // namespace qm
