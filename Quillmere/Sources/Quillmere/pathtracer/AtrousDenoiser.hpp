#pragma once
// The edge-avoiding a-trous filter with its detail restores, on the host side: the denoiser planes
// (`dnColorA`, `dnColorB`, `dnGuide`, `dnAlbedo`, `dnOut`, `dnNZ`), their all-or-nothing allocation with its
// warning, the filter's five passes (`encodeAtrous`), the three-stage restore (`encodeRestore`) and the
// simple restore after the temporal denoiser (`encodeSimpleRestore`). It stands for those Renderer fields and
// operations, and for the tuning fields `atrousSigmas`, `atrousChroma`, `creaseParams` and `restoreK`.
//
// The Renderer's lines:
//     AtrousTuning atrousTuning = AtrousTuning::fromEnvironment(env);   // in place of the four fields
//     AtrousDenoiser atrous;                                           // the six planes
//     DenoiserPipelines denoiserPipelines = DenoiserPipelines::make(*device, *library);
//     // reallocation of the frame (resize): atrous.dropPlanes();
// and builds a DenoiseFrame (below) from its frame fields for each call.
//
// Owner: the renderer's owning thread; encoding only. The planes are bound into command buffers, which keep
// them alive while queued work uses them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gpu/VectorTypes.hpp"
#include "support/Environment.hpp"

namespace qm {

namespace gpu {
class Buffer;
class CommandBuffer;
class ComputePipelineState;
class Device;
class Library;
} // namespace gpu

// The denoiser kernels' pipelines (the Renderer's dnPrepPipeline ... dnBlendPipeline, mfxPrepPipeline,
// mfxFinishPipeline).
struct DenoiserPipelines {
    std::shared_ptr<gpu::ComputePipelineState> prep, atrous, finish, restore, resid, crease, restore2, blend,
        mfxPrep, mfxFinish;

    // Makes the ten from the library; throws gpu::LibraryError naming a kernel the library lacks.
    static DenoiserPipelines make(gpu::Device& device, const gpu::Library& library);
};

// The a-trous tuning, read once when the renderer is made.
struct AtrousTuning {
    // Luminance sigma (multiple of the local noise), normal power, depth sigma, coherence sigma (0 = off).
    float4 atrousSigmas{4.0f, 64.0f, 0.02f, 0.03f};
    // Chroma weight in the colour stop, chromaticity tolerance (0 = off), its growth with relative noise, 0.
    float4 atrousChroma{0.5f, 0.05f, 2.0f, 0.0f};
    // Coherence threshold (0 = no crease step), coherence window, k, 0.
    float4 creaseParams{0.98f, 0.08f, 4.0f, 0.0f};
    // Restore strength; none: 2 after the a-trous filter and no restore after the temporal denoiser alone.
    std::optional<float> restoreK;

    // QM_ATROUS_SIGMAS (4 or more numbers: the first four; exactly 3: those and 0.03), QM_ATROUS_CHROMA and
    // QM_DN_CREASE (exactly 3 numbers: those and 0), QM_DN_RESTORE (one number).
    static AtrousTuning fromEnvironment(const Environment& env);
};

// What one denoise reads of the renderer's frame. Built by the renderer for each call.
struct DenoiseFrame {
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::Buffer> accum, guideA, guideB, guideX;
    std::int64_t width = 0, height = 0;
    std::int64_t capacityPixels = 0;
    std::uint32_t sampleCount = 0;
    std::int64_t accumulationGeneration = 0;
    // The tone mapper's white luminance (the uniforms' params1.y).
    float whiteLuminance = 1;
    // The renderer's log function.
    std::function<void(const std::string&)> log;
};

class AtrousDenoiser final {
public:
    std::shared_ptr<gpu::Buffer> dnColorA, dnColorB, dnGuide, dnAlbedo, dnOut, dnNZ;
    std::shared_ptr<gpu::Buffer> dnTapA, dnTapB; // the tap terms of dnColorA and dnColorB

    // Makes the six planes for `frame.capacityPixels` unless dnOut is already long enough. All six are made
    // before any is installed; on failure the old planes stay, the warning is logged and false returned.
    bool ensurePlanes(const DenoiseFrame& frame);
    // Drops the planes (the frame was reallocated).
    void dropPlanes();

    // The filter into dnOut: prep, five passes of step 1 to 16, the last also finishing; one compute encoder. False when no
    // encoder could be made (dnOut then holds nothing new).
    bool encodeAtrous(gpu::CommandBuffer& commandBuffer, const DenoiserPipelines& pipelines,
                      const DenoiseFrame& frame, const AtrousTuning& tuning);
    // The three-stage restore of dnOut with strength k (residual, crease, restore); skipped without an
    // encoder.
    void encodeRestore(gpu::CommandBuffer& commandBuffer, const DenoiserPipelines& pipelines,
                       const DenoiseFrame& frame, const AtrousTuning& tuning, float k);
    // The simple restore of the temporal denoiser's image in dnOut with strength k, through dnColorA and a
    // copy back; skipped without an encoder.
    void encodeSimpleRestore(gpu::CommandBuffer& commandBuffer, const DenoiserPipelines& pipelines,
                             const DenoiseFrame& frame, float k);

    // The warning logged when the planes cannot be made.
    static std::string allocationWarning(std::int64_t width, std::int64_t height);
};

} // namespace qm
