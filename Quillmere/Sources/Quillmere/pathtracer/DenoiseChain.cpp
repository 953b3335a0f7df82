/*
 * Encodes one denoising pass whose stages all lead to the a-trous object's dnOut. The temporal
 * stage runs first, into its own mfxOut for the hybrid or straight into dnOut when it is used
 * alone. The a-trous filter then fills dnOut unless the temporal stage already has, and the
 * hybrid's blend comes last. The retirement flag and the record of the last temporal image live in
 * the TemporalDenoiser between calls, so one call can build on an earlier one.
 */
#include "pathtracer/DenoiseChain.hpp"

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"

namespace qm::DenoiseChain {

namespace {

// Restores run only from this many samples on; below it the filtered image stands.
constexpr std::uint32_t kRestoreMinSamples = 4;
constexpr float kDefaultRestoreK = 2.0f;

} // namespace

std::shared_ptr<gpu::Buffer> encodeDenoise(gpu::CommandBuffer& commandBuffer, const Parts& parts,
                                           const DenoiseFrame& frame) {
    AtrousDenoiser& atrous = parts.atrous;
    TemporalDenoiser& temporal = parts.temporal;
    if (!atrous.ensurePlanes(frame)) return frame.accum;

    // The hybrid's temporal share and retirement.
    const bool hybrid = temporal.denoiser == DenoiserKind::hybrid;
    const double share = TemporalDenoiser::hybridShare(frame.sampleCount, temporal.blendSpp);
    // Must precede the test of mfxRetired below, so that the flag is judged for this frame's
    // accumulation generation.
    temporal.updateRetirement(frame.accumulationGeneration);

    // The hybrid's temporal image, made now or re-used while the samples have grown little.
    std::shared_ptr<gpu::Buffer> temporalImage;
    // The buffers are prepared only once the share is positive and the temporal denoiser is not
    // retired. If any of these tests fails, temporalImage stays null and the a-trous result stands
    // unblended.
    if (hybrid && share > 0.0 && !temporal.mfxRetired && temporal.prepareHybridBuffers(frame)) {
        if (temporal.canReuseTemporalImage(frame)) {
            temporalImage = temporal.mfxOut;
        } else {
            temporalImage =
                temporal.encodeMetalFX(commandBuffer, parts.pipelines, frame, parts.view, temporal.mfxOut);
            // Recorded only on success, so a failed encode leaves the earlier record as it was.
            if (temporalImage)
                temporal.lastMfx = TemporalDenoiser::MfxSource{frame.accumulationGeneration,
                                                               frame.sampleCount, frame.width, frame.height};
        }
    }

    // The temporal denoiser alone, with the simple restore only when asked for.
    bool done = false;
    if (temporal.denoiser == DenoiserKind::metalfx) {
        // On failure done stays false and the a-trous branch below fills dnOut instead, with the
        // default restore strength if none was set.
        if (temporal.encodeMetalFX(commandBuffer, parts.pipelines, frame, parts.view, atrous.dnOut)) {
            done = true;
            if (parts.tuning.restoreK && *parts.tuning.restoreK > 0.0f)
                atrous.encodeSimpleRestore(commandBuffer, parts.pipelines, frame, *parts.tuning.restoreK);
        }
    }

    // The a-trous filter with the three-stage restore.
    if (!done) {
        if (!atrous.encodeAtrous(commandBuffer, parts.pipelines, frame, parts.tuning)) return frame.accum;
        const float k = parts.tuning.restoreK.value_or(kDefaultRestoreK);
        if (frame.sampleCount >= kRestoreMinSamples && k > 0.0f)
            atrous.encodeRestore(commandBuffer, parts.pipelines, frame, parts.tuning, k);
    }

    // Comes last because the blend works on dnOut, which must already hold the filtered and
    // restored image.
    if (hybrid) {
        if (temporalImage)
            temporal.encodeBlend(commandBuffer, parts.pipelines, frame, temporalImage, atrous.dnOut,
                                 float(share));
        else
            temporal.encodeClearBlendCounters(commandBuffer);
    }
    return atrous.dnOut;
}

double denoiseNow(gpu::CommandQueue& queue, const Parts& parts, const DenoiseFrame& frame) {
    const std::shared_ptr<gpu::CommandBuffer> commandBuffer = queue.makeCommandBuffer();
    if (!commandBuffer) return 0.0;
    encodeDenoise(*commandBuffer, parts, frame);
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    return commandBuffer->gpuEndTime() - commandBuffer->gpuStartTime();
}

void prepareDenoiser(TemporalDenoiser& temporal, const DenoiseFrame& frame) {
    if (temporal.denoiser == DenoiserKind::atrous) return;
    temporal.metalFX(frame);
}

} // namespace qm::DenoiseChain
