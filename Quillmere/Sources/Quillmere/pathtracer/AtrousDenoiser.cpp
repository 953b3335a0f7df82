/*
 * Records the GPU work that smooths a noisy accumulated image and then puts back detail, and owns
 * the planes that work passes through. A caller secures the planes with ensurePlanes, then encodes
 * encodeAtrous, whose prep and five passes leave the result in dnOut. encodeRestore may follow in
 * the same command buffer, because it reads the albedo, guide and noise planes the filter used.
 * encodeSimpleRestore instead takes an image already in dnOut and needs only dnColorA as scratch.
 * The methods only encode, so no pixel is ready when they return.
 */
#include "pathtracer/AtrousDenoiser.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "shaders/Denoise.hpp"

namespace qm {

namespace {

// Square groups, for the crease step and the simple restore.
constexpr gpu::Size kGroup{8, 8, 1};
// The prep, the filter passes, the residual and the detail restore run rows of pixels as vectors (16 lanes
// with AVX-512): wide, flat threadgroups.
constexpr gpu::Size kFilterGroup{32, 4, 1};

// Turns a missing kernel into an exception at set-up, so that no null function reaches pipeline
// creation and a later encode does not find an empty pipeline.
std::shared_ptr<gpu::ComputePipelineState> pipelineFor(gpu::Device& device, const gpu::Library& library,
                                                       const std::string& name) {
    std::shared_ptr<gpu::Function> function = library.makeFunction(name);
    if (!function) throw gpu::LibraryError("missing kernel " + name);
    return device.makeComputePipelineState(function);
}

// The image's grid; none for a size the device cannot dispatch.
std::optional<gpu::Size> gridOf(const DenoiseFrame& frame) {
    // The grid holds 32-bit sizes while the frame's are 64-bit. Without this bound a width of
    // 4294967297 would be narrowed to 1 and dispatch a single column.
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (frame.width <= 0 || frame.height <= 0 || frame.width > kMax || frame.height > kMax)
        return std::nullopt;
    return gpu::Size{std::uint32_t(frame.width), std::uint32_t(frame.height), 1};
}

} // namespace

DenoiserPipelines DenoiserPipelines::make(gpu::Device& device, const gpu::Library& library) {
    DenoiserPipelines p;
    p.prep = pipelineFor(device, library, "denoisePrep");
    p.atrous = pipelineFor(device, library, "denoiseAtrous");
    p.finish = pipelineFor(device, library, "denoiseFinish");
    p.restore = pipelineFor(device, library, "denoiseRestore");
    p.resid = pipelineFor(device, library, "denoiseResid");
    p.crease = pipelineFor(device, library, "denoiseCrease");
    p.restore2 = pipelineFor(device, library, "denoiseRestore2");
    p.blend = pipelineFor(device, library, "denoiseBlend");
    p.mfxPrep = pipelineFor(device, library, "mfxPrep");
    p.mfxFinish = pipelineFor(device, library, "mfxFinish");
    return p;
}

AtrousTuning AtrousTuning::fromEnvironment(const Environment& env) {
    AtrousTuning t;
    // A list of one or two numbers is ignored as a whole and the default sigmas stay. A list of
    // three, say 4, 64, 0.02, gets 0.03 as its fourth value.
    if (const auto list = env.floatList("QM_ATROUS_SIGMAS"); list && list->size() >= 3) {
        const std::vector<float>& v = *list;
        t.atrousSigmas = float4(v[0], v[1], v[2], v.size() >= 4 ? v[3] : 0.03f);
    }
    // The fallback is the field's own default, so an absent or unusable variable leaves the field
    // as it was. The fourth component is set to 0 and cannot be given.
    const auto threeAndZero = [&](const char* name, float4 fallback) {
        const auto list = env.floatList(name, 3);
        return list ? float4((*list)[0], (*list)[1], (*list)[2], 0.0f) : fallback;
    };
    t.atrousChroma = threeAndZero("QM_ATROUS_CHROMA", t.atrousChroma);
    t.creaseParams = threeAndZero("QM_DN_CREASE", t.creaseParams);
    t.restoreK = env.optionalFloat("QM_DN_RESTORE");
    return t;
}

std::string AtrousDenoiser::allocationWarning(std::int64_t width, std::int64_t height) {
    return "warning: could not allocate the denoiser's buffers at " + std::to_string(width) + "x" +
           std::to_string(height) + "; the image is not denoised";
}

// Safe to call before each denoise: it allocates only when the present planes are too short, so a
// smaller image reuses the larger planes. A frame without a device or with an impossible size
// takes the same path as a failed allocation, warning included.
bool AtrousDenoiser::ensurePlanes(const DenoiseFrame& frame) {
    constexpr std::int64_t kMaxPixels = std::int64_t(std::numeric_limits<std::size_t>::max() / 64);
    const std::int64_t pixels = frame.capacityPixels;
    // Dividing instead of multiplying tests width times height against the capacity without
    // overflow. For 1920 x 1080 and a capacity of 2073600 the quotient is 1920, so the image just
    // fits.
    const bool sizeOk = frame.device && pixels > 0 && pixels <= kMaxPixels && frame.width > 0 &&
                        frame.height > 0 && frame.width <= pixels / frame.height;
    // Sixteen bytes a pixel in every plane, so 1920 x 1080 pixels take 33177600 bytes each. The
    // limit of kMaxPixels keeps this product within size_t.
    const std::size_t bytes = sizeOk ? std::size_t(pixels) * 16 : 0;
    // The length of dnOut answers for all the planes, since this method installs them together at
    // one size. A plane given another size would need its own test here.
    if (sizeOk && dnOut && dnOut->length() >= bytes) return true;

    std::shared_ptr<gpu::Buffer> made[8];
    bool ok = sizeOk;
    for (int i = 0; i < 8 && ok; ++i) {
        // Index 4 becomes dnOut, the one plane in shared storage; the others are private. The
        // indices must stay in step with the moves at the end of the method.
        const gpu::StorageMode mode = i == 4 ? gpu::StorageMode::shared : gpu::StorageMode::private_;
        made[i] = frame.device->makeBuffer(bytes, mode);
        ok = made[i] != nullptr;
    }
    if (!ok) {
        if (frame.log) frame.log(allocationWarning(frame.width, frame.height));
        return false;
    }
    dnColorA = std::move(made[0]);
    dnColorB = std::move(made[1]);
    dnGuide = std::move(made[2]);
    dnAlbedo = std::move(made[3]);
    dnOut = std::move(made[4]);
    dnNZ = std::move(made[5]);
    dnTapA = std::move(made[6]);
    dnTapB = std::move(made[7]);
    return true;
}

// The next ensurePlanes then allocates afresh, and until it succeeds the encode methods return
// without recording anything, because they test dnOut first.
void AtrousDenoiser::dropPlanes() {
    dnColorA.reset();
    dnColorB.reset();
    dnGuide.reset();
    dnAlbedo.reset();
    dnOut.reset();
    dnNZ.reset();
    dnTapA.reset();
    dnTapB.reset();
}

// Records prep and the filter passes into one encoder in the order they depend on: prep fills the
// first source planes and each pass reads what the one before it wrote.
bool AtrousDenoiser::encodeAtrous(gpu::CommandBuffer& commandBuffer, const DenoiserPipelines& pipelines,
                                  const DenoiseFrame& frame, const AtrousTuning& tuning) {
    const auto grid = gridOf(frame);
    if (!grid || !dnOut) return false;
    const std::shared_ptr<gpu::ComputeEncoder> enc = commandBuffer.makeComputeCommandEncoder();
    if (!enc) return false;
    DenoiseParams P;
    // In dims, z is the step between taps and w the pass index. Prep gets step 1 and index 0, and
    // the loop below sets both again for each pass.
    P.dims = uint4(grid->width, grid->height, 1, 0);
    P.sigmas = tuning.atrousSigmas;
    P.chroma = tuning.atrousChroma;

    {
        using namespace DenoiseBinding::Prep;
        enc->setComputePipelineState(pipelines.prep);
        enc->setBuffer(frame.accum, 0, accum);
        enc->setBuffer(frame.guideA, 0, guideA);
        enc->setBuffer(frame.guideB, 0, guideB);
        enc->setBuffer(dnColorA, 0, color);
        enc->setBuffer(dnGuide, 0, guide);
        enc->setBuffer(dnAlbedo, 0, albedo);
        enc->setBytes(&P, sizeof P, params);
        enc->setBuffer(dnNZ, 0, noise);
        enc->setBuffer(dnTapA, 0, taps);
        enc->dispatchThreads(*grid, kFilterGroup);
    }
    {
        using namespace DenoiseBinding::Atrous;
        enc->setComputePipelineState(pipelines.atrous);
        enc->setBuffer(dnGuide, 0, guide);
        enc->setBuffer(dnNZ, 0, noise);
        for (std::uint32_t i = 0; i < 5; ++i) {
            // The step doubles with each pass, 1, 2, 4, 8 and 16 pixels, so the reach grows
            // quickly while the number of passes stays small.
            P.dims = uint4(grid->width, grid->height, 1u << i, i);
            const bool even = i % 2 == 0;
            // Colour and tap planes swap roles together. Prep wrote the A pair, so even passes
            // read A and write B. Pass 3, for example, reads dnColorB with dnTapB and writes
            // dnColorA with dnTapA.
            enc->setBuffer(even ? dnColorA : dnColorB, 0, source);
            enc->setBuffer(even ? dnColorB : dnColorA, 0, destination);
            enc->setBuffer(even ? dnTapA : dnTapB, 0, sourceTaps);
            enc->setBuffer(even ? dnTapB : dnTapA, 0, destinationTaps);
            // The last pass also finishes: its output times the albedo, into dnOut.
            const bool last = i == 4;
            // Earlier passes bind null to both slots, so only the last has an albedo to multiply
            // by and a plane for the finished image. A change in the number of passes must change
            // this index too.
            enc->setBuffer(last ? dnAlbedo : nullptr, 0, albedo);
            enc->setBuffer(last ? dnOut : nullptr, 0, finished);
            enc->setBytes(&P, sizeof P, params);
            enc->dispatchThreads(*grid, kFilterGroup);
        }
    }
    // Five passes end in dnColorB (A -> B -> A -> B -> A -> B), the last one finished into dnOut.
    enc->endEncoding();
    return true;
}

// Must be encoded after encodeAtrous, since it works from dnOut and the albedo, noise and guide
// planes. It reuses both colour planes as scratch, so the filter's own contents there are lost.
void AtrousDenoiser::encodeRestore(gpu::CommandBuffer& commandBuffer, const DenoiserPipelines& pipelines,
                                   const DenoiseFrame& frame, const AtrousTuning& tuning, float k) {
    const auto grid = gridOf(frame);
    if (!grid || !dnOut) return;
    const std::shared_ptr<gpu::ComputeEncoder> enc = commandBuffer.makeComputeCommandEncoder();
    if (!enc) return;
    // z names the noise component that holds the filter's final level.
    const uint4 D(grid->width, grid->height, 1, 0);
    {
        using namespace DenoiseBinding::Resid;
        enc->setComputePipelineState(pipelines.resid);
        enc->setBuffer(frame.accum, 0, accum);
        enc->setBuffer(frame.guideB, 0, guideB);
        enc->setBuffer(dnOut, 0, denoised);
        enc->setBuffer(dnAlbedo, 0, albedo);
        enc->setBuffer(dnColorA, 0, residual);
        enc->setBuffer(dnNZ, 0, noise);
        enc->setBytes(&D, sizeof D, dims);
        enc->dispatchThreads(*grid, kFilterGroup);
    }
    // Tracks which plane holds the residual for the final stage: dnColorA straight from the first
    // stage, or dnColorB once the crease step has written its result there.
    std::shared_ptr<gpu::Buffer> residualPlane = dnColorA;
    // A threshold of 0 or less skips the crease step, and the restore then reads the unchanged
    // residual. With the default of 0.98 the step runs.
    if (tuning.creaseParams.x > 0.0f) {
        using namespace DenoiseBinding::Crease;
        enc->setComputePipelineState(pipelines.crease);
        enc->setBuffer(dnColorA, 0, residual);
        enc->setBuffer(dnNZ, 0, noise);
        enc->setBuffer(dnGuide, 0, guide);
        enc->setBuffer(dnColorB, 0, destination);
        enc->setBytes(&tuning.creaseParams, sizeof(float4), params);
        enc->setBytes(&D, sizeof D, dims);
        enc->dispatchThreads(*grid, kGroup);
        residualPlane = dnColorB;
    }
    {
        using namespace DenoiseBinding::Restore2;
        const float4 C(k, 0.0f, 0.0f, 0.0f);
        enc->setComputePipelineState(pipelines.restore2);
        enc->setBuffer(frame.accum, 0, accum);
        enc->setBuffer(residualPlane, 0, residual);
        enc->setBuffer(dnNZ, 0, noise);
        enc->setBuffer(dnOut, 0, destination);
        enc->setBytes(&C, sizeof C, params);
        enc->setBytes(&D, sizeof D, dims);
        enc->dispatchThreads(*grid, kFilterGroup);
    }
    enc->endEncoding();
}

void AtrousDenoiser::encodeSimpleRestore(gpu::CommandBuffer& commandBuffer,
                                         const DenoiserPipelines& pipelines, const DenoiseFrame& frame,
                                         float k) {
    const auto grid = gridOf(frame);
    if (!grid || !dnOut) return;
    // The cast comes first so that the product is formed in size_t and not in 32 bits.
    const std::size_t bytes = std::size_t(grid->width) * grid->height * 16;
    // A failed ensurePlanes leaves the old planes in place, and these may be too short for the
    // present image. Both the dispatch and the copy cover the whole image, so both planes must
    // hold it.
    if (dnOut->length() < bytes || dnColorA->length() < bytes) return;
    const std::shared_ptr<gpu::ComputeEncoder> enc = commandBuffer.makeComputeCommandEncoder();
    if (!enc) return;
    {
        using namespace DenoiseBinding::Restore;
        // This kernel takes the strength and the image size in one vector, as floats, and has no
        // separate dims.
        const float4 C(k, float(grid->width), float(grid->height), 0.0f);
        enc->setComputePipelineState(pipelines.restore);
        enc->setBuffer(frame.accum, 0, accum);
        enc->setBuffer(frame.guideB, 0, guideB);
        enc->setBuffer(dnOut, 0, denoised);
        enc->setBuffer(dnColorA, 0, destination);
        enc->setBytes(&C, sizeof C, params);
        enc->dispatchThreads(*grid, kGroup);
    }
    enc->endEncoding();
    // The restore cannot write in place (it reads neighbours of its source): copy the result back.
    const std::shared_ptr<gpu::BlitEncoder> blit = commandBuffer.makeBlitCommandEncoder();
    // Without the copy dnOut still holds the image it had before, because the restore wrote only
    // to dnColorA.
    if (!blit) return;
    blit->copy(dnColorA, 0, dnOut, 0, bytes);
    blit->endEncoding();
}

} // namespace qm
