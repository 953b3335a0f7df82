/*
 * Sets up the renderer and holds its accumulation reset and scene binding. Construction runs in a
 * fixed order: tuning variables, device checks, queue, library, pipelines, then buffers and the
 * energy tables, which need both the queue and a finished pipeline. A failed step throws, so no
 * half-made renderer is handed out. A reset zeroes the counters at once and queues the clearing of
 * the frame buffers; a pending flag carries the clear over when it cannot be encoded. The binding
 * step gathers the current scene buffers and settings for a kernel.
 */
#include "pathtracer/Renderer.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/EnergyTables.hpp"
#include "pathtracer/TemporalFilter.hpp"
#include "shaders/PlaceholderKernels.hpp"
#include "shaders/Program.hpp"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so an adjustment of the system time cannot distort the result.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

float2 toFloat2(const std::array<float, 2>& a) {
    return float2(a[0], a[1]);
}

// A plain kernel's pipeline; a kernel the library lacks is the renderer's own error.
std::shared_ptr<gpu::ComputePipelineState> plainPipeline(gpu::Device& device, const gpu::Library& library,
                                                         const std::string& name) {
    std::shared_ptr<gpu::Function> function = library.makeFunction(name);
    if (!function) throw RendererError::buildFailed("missing kernel " + name);
    return device.makeComputePipelineState(function);
}

// A kernel specialised on the guides constant; the library's error passes unchanged.
std::shared_ptr<gpu::ComputePipelineState> guidesPipeline(gpu::Device& device, const gpu::Library& library,
                                                          const std::string& name, bool guides) {
    gpu::FunctionConstantValues constants;
    constants.setConstantValue(guides, GPUProgram::kGuidesIndex);
    return device.makeComputePipelineState(library.makeFunction(name, constants));
}

} // namespace

// The constructor is public because std::make_shared has to call it, but Token is private to the
// class, so outside code cannot name it and comes through here.
std::shared_ptr<Renderer> Renderer::create(std::shared_ptr<gpu::Device> device, const Options& options) {
    return std::make_shared<Renderer>(Token{}, std::move(device), options);
}

std::shared_ptr<Renderer> Renderer::create(std::shared_ptr<gpu::Device> device) {
    return create(std::move(device), Options{});
}

// The denoiser's callback captures this, so the object must stay at one address; the deleted copy
// operations, which also rule out moves, see to that.
Renderer::Renderer(Token, std::shared_ptr<gpu::Device> dev, const Options& options)
    : atrousTuning(AtrousTuning::fromEnvironment(options.environment)),
      temporal(TemporalTuning::fromEnvironment(options.environment, metalFXAvailable),
               // The library exists by the time the first denoiser is asked for.
               [this](gpu::Device& d,
                      const TemporalBackendDescriptor& descriptor) -> std::unique_ptr<TemporalBackend> {
                   // Asked before the library is set, this gives null instead of dereferencing an
                   // empty pointer.
                   return library ? TemporalFilter::make(d, *library, descriptor) : nullptr;
               }) {
    // Defaults that differ from a value-initialised field.
    camera.eye = {0.0f, 1.5f, 0.0f};
    // Eye and target share the height 1.5, so the default view is level and looks along +x.
    camera.target = {1.0f, 1.5f, 0.0f};
    camera.fov_deg = 70.0f;
    // The newline is added here, so callers pass lines without one.
    log = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    };

    // Tuning variables, read before the device checks.
    const Environment& env = options.environment;
    // The confidence fade needs increasing edges; any other pair keeps the default.
    if (const float2 conf = toFloat2(env.floatArray<2>("QM_CONF", {confidenceRange.x, confidenceRange.y}));
        conf.x < conf.y)
        confidenceRange = conf;

    // Device checks.
    if (!dev) throw RendererError::noDevice();
    // Both must hold: the device's own support and the availability of the ray tracing backend.
    if (!dev->supportsRaytracing() || !gpu::RaytracingDevice::available())
        throw RendererError::noRaytracing();
    std::shared_ptr<gpu::CommandQueue> q = dev->makeCommandQueue();
    if (!q) throw RendererError::noDevice();
    device = std::move(dev);
    queue = std::move(q);

    // The scalar kernel has to be asked for by name; otherwise the wavefront kernel is used.
    wavefrontSamples = !env.isExactly("QM_PATH_KERNEL", "scalar");

    // The program's variants.
    gpu::CompileOptions compile;
    // The macros are set before the library is made because makeLibrary takes them as an argument.
    // When a variable is not "1" the macro is left undefined rather than set to 0.
    if (env.isExactly("QM_NEE_RIS", "1")) compile.preprocessorMacros["QM_NEE_RIS"] = "1";
    if (env.isExactly("QM_NEE_STATS", "1")) compile.preprocessorMacros["QM_NEE_STATS"] = "1";

    const Clock::time_point compileStart = Clock::now();
    if (options.program) {
        library = device->makeLibrary(*options.program, compile);
    } else {
        gpu::ProgramTable program = GPUProgram::table();
        GPUProgram::addPlaceholderKernels(program);
        library = device->makeLibrary(program, compile);
    }

    gpu::Device& d = *device;
    const gpu::Library& lib = *library;
    // Two kernels times two values of the guides constant give four pipelines, all made up front,
    // so a later change of choice needs no compilation.
    ptPipeline = guidesPipeline(d, lib, "pathTrace", false);
    ptGuidesPipeline = guidesPipeline(d, lib, "pathTrace", true);
    ptWavefrontPipeline = guidesPipeline(d, lib, "pathTraceWavefront", false);
    ptWavefrontGuidesPipeline = guidesPipeline(d, lib, "pathTraceWavefront", true);
    skyPipeline = plainPipeline(d, lib, "skyGen");
    tonePipeline = plainPipeline(d, lib, "tonemap");
    toneTexPipeline = plainPipeline(d, lib, "tonemapTexture");
    toneConfPipeline = plainPipeline(d, lib, "tonemapConfidence");
    dnPrepPipeline = plainPipeline(d, lib, "denoisePrep");
    dnAtrousPipeline = plainPipeline(d, lib, "denoiseAtrous");
    dnFinishPipeline = plainPipeline(d, lib, "denoiseFinish");
    mfxPrepPipeline = plainPipeline(d, lib, "mfxPrep");
    mfxFinishPipeline = plainPipeline(d, lib, "mfxFinish");
    dnRestorePipeline = plainPipeline(d, lib, "denoiseRestore");
    dnResidPipeline = plainPipeline(d, lib, "denoiseResid");
    dnCreasePipeline = plainPipeline(d, lib, "denoiseCrease");
    dnRestore2Pipeline = plainPipeline(d, lib, "denoiseRestore2");
    dnBlendPipeline = plainPipeline(d, lib, "denoiseBlend");
    // Kept in a local because only the building of the energy tables below uses it.
    std::shared_ptr<gpu::ComputePipelineState> dfgPipeline = plainPipeline(d, lib, "dfgGen");
    // This kernel also takes the guides constant, so it cannot go through plainPipeline; only the
    // variant without guides is made.
    probePipeline = guidesPipeline(d, lib, "probeBake", false);
    probeResolvePipeline = plainPipeline(d, lib, "probeResolve");
    probeFilterPipeline = plainPipeline(d, lib, "probeFilter");
    lightGridPipeline = plainPipeline(d, lib, "lightGridBake");
    // The list is positional and its elements share one type, so two swapped entries would still
    // compile and run the wrong kernel. The mfx pair comes last here, although it is created
    // before the restore pipelines.
    denoiserPipelines = {dnPrepPipeline,  dnAtrousPipeline, dnFinishPipeline,   dnRestorePipeline,
                         dnResidPipeline, dnCreasePipeline, dnRestore2Pipeline, dnBlendPipeline,
                         mfxPrepPipeline, mfxFinishPipeline};
    // Covers the library and all pipelines, but not the energy tables built afterwards.
    compileSeconds = secondsSince(compileStart);

    // QA counters and the sun's read-back.
    stats = device->makeBuffer(QACounter::bytes, gpu::StorageMode::shared);
    sunOutBuf = device->makeBuffer(16, gpu::StorageMode::shared);
    if (!stats || !sunOutBuf) throw RendererError::buildFailed("could not allocate the statistics buffers");

    // Comes after the pipelines because it dispatches the one made for it. An error from it leaves
    // the constructor unchanged.
    EnergyTables tables = buildEnergyTables(d, *queue, dfgPipeline);
    dfgBuf = std::move(tables.dfgBuf);
    dfgAvgBuf = std::move(tables.dfgAvgBuf);
}

Renderer::~Renderer() = default;

// The counters restart even before a frame exists. Setting bandRow to 0 drops a partly encoded
// sample, which would otherwise resume in the middle of the new image. The generation advances on
// each call, so a holder of an older number can tell that its image is out of date.
void Renderer::resetAccumulation(bool keepDenoiserHistory) {
    temporal.resetAccumulation(keepDenoiserHistory);
    temporal.mfxGuidesPartial = false;
    sampleCount = 0;
    bandRow = 0;
    accumulationGeneration += 1;

    if (!accum) return;
    // Raised before the attempt, so that each way of failing leaves it set; encodeFrameClear
    // lowers it on success.
    frameClearPending = true;
    std::shared_ptr<gpu::CommandBuffer> cb = queue->makeCommandBuffer();
    // Without a command buffer of its own the clear goes ahead of the next samples instead.
    if (cb && encodeFrameClear(*cb)) cb->commit();
}

// Lowers the pending flag once the fills are encoded, not once they have run. The caller therefore
// has to commit the command buffer, or the clear is lost and old radiance stays in the sums.
bool Renderer::encodeFrameClear(gpu::CommandBuffer& commandBuffer) {
    std::shared_ptr<gpu::BlitEncoder> blit = commandBuffer.makeBlitCommandEncoder();
    if (!blit) return false;
    // At least one pixel, so the size is not zero for an empty frame.
    const std::size_t pixels = std::size_t(std::max<std::int64_t>(width * height, 1));
    // Clears the current frame's share, not the whole capacity: 1280 x 720 at 16 bytes is 14745600
    // bytes. The minimum keeps the fill inside a buffer shorter than that, and a missing buffer is
    // skipped.
    const auto clear = [&](const std::shared_ptr<gpu::Buffer>& buffer, std::size_t bytesPerPixel) {
        if (buffer) blit->fill(buffer, 0, std::min(buffer->length(), pixels * bytesPerPixel), 0);
    };
    clear(accum, 16);
    clear(guideA, 16);
    clear(guideB, 16);
    clear(guideX, 48);
    if (stats) blit->fill(stats, 0, stats->length(), 0);
    blit->endEncoding();
    frameClearPending = false;
    return true;
}

// Requires a non-null grid, which is dereferenced unchecked; the texture set may be absent.
// Whether the collected resources are enough is decided by SceneBindings::make, whose result is
// returned as it is.
std::optional<SceneBindings> Renderer::sceneBindings() const {
    SceneResources r;
    r.opAS = opAS;
    r.auxAS = auxAS;
    r.glassAS = glassAS;
    r.opPos = opPos;
    r.opIdx = opIdx;
    r.opInfo = opInfo;
    r.opTri = opTri;
    r.auxPos = auxPos;
    r.auxIdx = auxIdx;
    r.auxInfo = auxInfo;
    r.matBuf = matBuf;
    r.lightBuf = lightBuf;
    r.nodeBuf = nodeBuf;
    r.emTriBuf = emTriBuf;
    r.emCdfBuf = emCdfBuf;
    r.skyBuf = skyBuf;
    r.skyRowCdf = skyRowCdf;
    r.skyColumns = skyColumns;
    r.skyGuide = skyGuide;
    r.dfgBuf = dfgBuf;
    r.dfgAvgBuf = dfgAvgBuf;
    r.cellRangeBuf = grid->cellRangeBuf;
    r.cellEntryBuf = grid->cellEntryBuf;
    if (textures) r.texture = textures->array;
    // Filled from the settings on each call, so bindings made earlier do not follow a later
    // change.
    LightChoiceTuning tuning;
    tuning.lightGridEps = settings.lightGridEps;
    tuning.lightGridVisFloor = settings.lightGridVisFloor;
    tuning.lightGridOffset = settings.lightGridOffset;
    tuning.emissiveRoulette = settings.emissiveRoulette;
    tuning.neeMode = rawValue(settings.neeMode);
    tuning.risCandidates = settings.risCandidates;
    // A grid whose mode.z is 0 is passed as null, though its cell buffers were still handed over
    // above.
    return SceneBindings::make(r, grid->lightGrid.mode.z != 0 ? &grid->lightGrid : nullptr, tuning);
}

} // namespace qm
