/*
 * Runs a temporal denoise on the GPU as four compute stages: prepare the inputs, accumulate them
 * with the previous frame, estimate variance, then smooth with repeated a-trous passes into the
 * output texture. Creation loads the pipelines and allocates the buffers for one fixed size, and
 * gives null if any of them fails. Per-frame buffers come in pairs, and each completed encode
 * swaps their roles, so what one frame wrote becomes the next frame's past. The previous camera
 * matrix is carried along the same way. Since this state advances while encoding and not when the
 * GPU finishes, command buffers have to execute in the order they were encoded.
 */
#include "pathtracer/TemporalFilter.hpp"

#include <limits>
#include <string>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/Texture.hpp"

namespace qm {

namespace {

// The kernels take rows of a threadgroup a vector at a time.
constexpr gpu::Size kRowGroup{64, 4, 1};

// A name missing from the library gives null here instead of reaching pipeline creation, so the
// caller needs just one null test per pipeline.
std::shared_ptr<gpu::ComputePipelineState> pipelineOrNull(gpu::Device& device, const gpu::Library& library,
                                                          const std::string& name) {
    std::shared_ptr<gpu::Function> function = library.makeFunction(name);
    return function ? device.makeComputePipelineState(function) : nullptr;
}

// Larger textures pass too, because the dispatches cover only the w by h corner. A null texture
// counts as not covering.
bool coversFrame(const std::shared_ptr<gpu::Texture>& t, std::int64_t w, std::int64_t h) {
    return t && std::int64_t(t->width()) >= w && std::int64_t(t->height()) >= h;
}

} // namespace

std::unique_ptr<TemporalFilter> TemporalFilter::make(gpu::Device& device, const gpu::Library& library,
                                                     const TemporalBackendDescriptor& descriptor,
                                                     const TemporalFilterTuning& tuning) {
    const std::int64_t w = descriptor.width, h = descriptor.height;
    // Checked before any multiplication: positive, bounded sizes make the later casts to unsigned
    // types and the pixel count well defined.
    if (w <= 0 || h <= 0 || w > gpu::Texture::kMaxDimension || h > gpu::Texture::kMaxDimension)
        return nullptr;
    std::unique_ptr<TemporalFilter> f(new TemporalFilter());
    f->width_ = w;
    f->height_ = h;
    f->tuning_ = tuning;
    f->prepare_ = pipelineOrNull(device, library, "temporalPrepare");
    f->accumulate_ = pipelineOrNull(device, library, "temporalAccumulate");
    f->variance_ = pipelineOrNull(device, library, "temporalVariance");
    f->atrous_ = pipelineOrNull(device, library, "temporalAtrous");
    // All four stages are required, so a missing pipeline ends creation before any buffer memory
    // is requested.
    if (!f->prepare_ || !f->accumulate_ || !f->variance_ || !f->atrous_) return nullptr;

    // Row planes of the channels each holds (shaders/TemporalKernels.hpp); surface and history a float4 per
    // pixel.
    const std::size_t pixels = std::size_t(w) * std::size_t(h);
    // Bytes for one buffer are pixels times channels times 4. At 1920 by 1080 a four-channel
    // buffer takes 2,073,600 * 16 = 33,177,600 bytes, and the surface and history pairs need four
    // of that size.
    const auto planes = [&](int channels) {
        return device.makeBuffer(pixels * std::size_t(channels) * sizeof(float), gpu::StorageMode::private_);
    };
    if (!(f->demod_ = planes(kTemporalDemodChannels)) || !(f->filterA_ = planes(kTemporalFilterChannels)) ||
        !(f->filterB_ = planes(kTemporalFilterChannels)))
        return nullptr;
    // Slot k holds one frame's data and the other slot its neighbour in time. The demodulated
    // input and the two filter buffers need no pair, since nothing in them is carried to the next
    // frame.
    for (int k = 0; k < 2; ++k)
        if (!(f->guide_[k] = planes(kTemporalGuideChannels)) || !(f->surface_[k] = planes(4)) ||
            !(f->history_[k] = planes(4)) || !(f->moments_[k] = planes(kTemporalMomentChannels)))
            return nullptr;
    return f;
}

void TemporalFilter::encode(gpu::CommandBuffer& commandBuffer, const TemporalTextures& textures,
                            const TemporalEncodeArguments& arguments) {
    const std::int64_t w = width_, h = height_;
    // The exposure texture is left out because no stage binds it. Returning here leaves the slots,
    // the history flag and the previous matrix untouched, so the next successful encode continues
    // from the last frame that was really encoded.
    for (const auto* t : {&textures.color, &textures.depth, &textures.motion, &textures.diffuse,
                          &textures.specular, &textures.normal, &textures.roughness, &textures.output})
        if (!coversFrame(*t, w, h)) return;
    const std::shared_ptr<gpu::ComputeEncoder> enc = commandBuffer.makeComputeCommandEncoder();
    if (!enc) return;

    // The first encode always counts as a reset, whatever the caller asks, because the previous
    // slot has not been written yet. The flag reaches the kernels in P.clip.w.
    const bool reset = arguments.resetHistory || !hasHistory_;
    const int cur = current_, prev = 1 - current_;
    TemporalFilterParams P;
    P.dims = uint4(std::uint32_t(w), std::uint32_t(h), 1u, 0u);
    // The projection's scales and the near plane of the reversed depth, from the view-to-clip matrix.
    P.clip = float4(arguments.viewToClip[0][0], arguments.viewToClip[1][1], arguments.viewToClip[3][2],
                    reset ? 1.0f : 0.0f);
    // Read right to left: current view to world, then world to the previous frame's view. With an
    // unmoved camera the product is the identity up to rounding, which is also what a reset uses.
    P.viewToPrevView = reset ? float4x4(1.0f) : previousWorldToView_ * glm::inverse(arguments.worldToView);
    P.blend = float4(tuning_.historyCap, tuning_.clampSigmas, tuning_.luminanceSigma,
                     float(tuning_.wideKernelPasses));
    P.reject =
        float4(tuning_.depthTolerance, tuning_.normalCosine, tuning_.surfaceTolerance, tuning_.depthSigma);
    P.shorten = float4(tuning_.shortenFrom, tuning_.dropFrom, tuning_.deviationFloor, 0.0f);
    const gpu::Size grid{std::uint32_t(w), std::uint32_t(h), 1};
    // The sub-pixel jitter needs no correction here: the accumulation already spreads each pixel's samples
    // over its area, and the motion vectors are measured between pixel centres.

    {
        using namespace TemporalBinding::Prepare;
        enc->setComputePipelineState(prepare_);
        enc->setTexture(textures.color, color);
        enc->setTexture(textures.depth, depth);
        enc->setTexture(textures.diffuse, diffuse);
        enc->setTexture(textures.specular, specular);
        enc->setTexture(textures.normal, normal);
        enc->setTexture(textures.roughness, roughness);
        enc->setBuffer(demod_, 0, demod);
        enc->setBuffer(guide_[cur], 0, guide);
        enc->setBuffer(surface_[cur], 0, surface);
        enc->setBytes(&P, sizeof P, params);
        enc->dispatchThreads(grid, kRowGroup);
    }
    {
        using namespace TemporalBinding::Accumulate;
        // Reads this frame's prepared data beside the previous slot's guide, surface, history and
        // moments, and writes to filterA_ and the current moments. It must follow the prepare
        // stage, which fills the current guide and surface.
        enc->setComputePipelineState(accumulate_);
        enc->setTexture(textures.motion, motion);
        enc->setBuffer(demod_, 0, demod);
        enc->setBuffer(guide_[cur], 0, guide);
        enc->setBuffer(surface_[cur], 0, surface);
        enc->setBuffer(guide_[prev], 0, prevGuide);
        enc->setBuffer(surface_[prev], 0, prevSurface);
        enc->setBuffer(history_[prev], 0, history);
        enc->setBuffer(moments_[prev], 0, prevMoments);
        enc->setBuffer(filterA_, 0, filtered);
        enc->setBuffer(moments_[cur], 0, moments);
        enc->setBytes(&P, sizeof P, params);
        enc->dispatchThreads(grid, kRowGroup);
    }
    {
        using namespace TemporalBinding::Variance;
        enc->setComputePipelineState(variance_);
        enc->setBuffer(moments_[cur], 0, moments);
        enc->setBuffer(guide_[cur], 0, guide);
        // The same buffer the accumulation filled is bound again, so the first a-trous pass finds
        // the results of both stages in filterA_.
        enc->setBuffer(filterA_, 0, destination);
        enc->setBytes(&P, sizeof P, params);
        enc->dispatchThreads(grid, kRowGroup);
    }
    {
        using namespace TemporalBinding::Atrous;
        enc->setComputePipelineState(atrous_);
        enc->setBuffer(guide_[cur], 0, guide);
        // This is the current slot, which the next encode binds as its previous history. The
        // history carried forward therefore comes from the a-trous stage, not straight from the
        // accumulation.
        enc->setBuffer(history_[cur], 0, history);
        enc->setBuffer(moments_[cur], 0, moments);
        enc->setBuffer(surface_[cur], 0, surface);
        enc->setTexture(textures.output, output);
        for (std::uint32_t pass = 0; pass < kTemporalAtrousPasses; ++pass) {
            // The two filter buffers alternate: pass 0 reads filterA_ and writes filterB_, pass 1
            // goes back. Starting with filterA_ as source matters, since that is where the earlier
            // stages left their result.
            const bool even = pass % 2 == 0;
            // The step doubles with each pass: 1, 2, 4 and so on. P changes between dispatches, so
            // its bytes are set again for each one.
            P.dims.z = 1u << pass;
            P.dims.w = pass;
            enc->setBuffer(even ? filterA_ : filterB_, 0, source);
            enc->setBuffer(even ? filterB_ : filterA_, 0, destination);
            enc->setBytes(&P, sizeof P, params);
            enc->dispatchThreads(grid, kRowGroup);
        }
    }
    enc->endEncoding();

    // These three updates belong together and come last, since the code above still needs the old
    // matrix and slot. If current_ is 0, this frame filled slot 0 and the next one writes slot 1
    // while reading slot 0.
    previousWorldToView_ = arguments.worldToView;
    hasHistory_ = true;
    current_ = prev;
}

TemporalBackendFactory temporalFilterFactory(std::shared_ptr<const gpu::Library> library,
                                             const TemporalFilterTuning& tuning) {
    // The closure shares ownership of the library, keeping it alive as long as a copy of the
    // factory exists, and each denoiser made for a new size gets the same tuning.
    return [library = std::move(library),
            tuning](gpu::Device& device,
                    const TemporalBackendDescriptor& descriptor) -> std::unique_ptr<TemporalBackend> {
        // A null library still yields a non-empty factory, so TemporalDenoiser::hasBackend()
        // returns true and the absence shows only when a backend is requested.
        if (!library) return nullptr;
        return TemporalFilter::make(device, *library, descriptor, tuning);
    };
}

} // namespace qm
