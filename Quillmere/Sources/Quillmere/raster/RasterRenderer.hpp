#pragma once
// The realtime raster renderer: draws frames of the path tracer's GPU scene with its device, queue, program,
// buffers, acceleration structures, sky, settings, camera and white-balance gains, lit by its own baked
// probe grid, lamp points with ray-traced shadow maps and the open sky's spherical harmonics.
//
// Owned through std::shared_ptr by its face and used only on the driver's thread (the main thread), except:
// the probe bake's completion handler (GPU completion thread) touches `secondsPerPath` under `timingLock`,
// and `readWhiteBalance` may run in a frame's completion handler: it reads only what that frame captured
// when it was encoded, and `lastWBMean` is atomic. bakeStep(wait = true), readBack and buildLights wait on
// the path tracer's queue and must never be called from a completion handler (they would wait on the very
// thread that has to run the work).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/VectorTypes.hpp"
#include "model/SceneDescription.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/LampPoints.hpp"
#include "raster/ProbeGrid.hpp"
#include "raster/RasterTuning.hpp"
#include "raster/RasterView.hpp"
#include "raster/TriangleClusters.hpp"
#include "shaders/RasterTypes.hpp"
#include "support/Environment.hpp"

namespace qm {

namespace gpu {
class AccelerationStructure;
class Buffer;
class CommandBuffer;
class ComputePipelineState;
class DepthStencilState;
class Device;
class RenderEncoder;
class RenderPipelineState;
class Texture;
} // namespace gpu

class RasterRenderer final {
    struct Token {};

public:
    using LogFunction = std::function<void(const std::string&)>;
    // Called at each stage boundary with the stage's name and the command buffer encoded so far; returns the
    // command buffer that receives the following passes.
    using ProfileFunction = std::function<std::shared_ptr<gpu::CommandBuffer>(
        const std::string&, const std::shared_ptr<gpu::CommandBuffer>&)>;

    // What creation may be handed besides the path tracer: the tuning environment (none: the process's,
    // read at creation, and for the bake's debug switch at every step).
    struct Options {
        std::optional<Environment> environment;
    };

    // The previously shown grid, kept on screen while a new grid bakes.
    struct PrevProbes {
        std::shared_ptr<gpu::Buffer> sh, freeD;
        float3 origin{0.0f};
        std::array<std::int64_t, 3> dims{0, 0, 0};
        float spacing = 0.0f;
    };

    // What a measuring frame captured for its white-balance read-back: the buffers it wrote and their
    // entry count, never the fields a later resize replaces.
    struct WhiteBalanceCapture {
        std::shared_ptr<gpu::Buffer> partA, partB;
        std::uint32_t groups = 0;
        std::uint32_t frameIndex = 0;
    };

    // Throws RendererError::buildFailed when the device cannot run ray queries in render passes or a raster
    // function is missing, and the device layer's error when a pipeline is refused.
    static std::shared_ptr<RasterRenderer> create(std::shared_ptr<Renderer> renderer, const Options& options);
    static std::shared_ptr<RasterRenderer> create(std::shared_ptr<Renderer> renderer);

    RasterRenderer(Token, std::shared_ptr<Renderer> renderer, const Options& options);
    ~RasterRenderer();
    RasterRenderer(const RasterRenderer&) = delete;
    RasterRenderer& operator=(const RasterRenderer&) = delete;

    // Operations -----------------------------------------------------------------------------------------

    // Brings the lamp points, probe grid and sky coefficients up to date with the path tracer's geometry and
    // environment generations (waits for the shadow maps when the lamps are rebuilt).
    void prepare();
    // The raster frame size for a display size, within the pixel budget.
    std::pair<std::int64_t, std::int64_t> rasterSize(std::int64_t displayWidth,
                                                     std::int64_t displayHeight) const;
    // Encodes one raster frame into `commandBuffer` (never commits). Returns false when nothing was encoded:
    // no opaque geometry, or render targets of that size could not be made (then `lastError` says why).
    bool encodeFrame(const std::shared_ptr<gpu::CommandBuffer>& commandBuffer, std::int64_t frameWidth,
                     std::int64_t frameHeight, bool measureWhiteBalance,
                     const ProfileFunction& profile = nullptr);
    // One bake step of about `budget` GPU seconds; with `wait` it returns after the step completed.
    // `completion` runs on the GPU's completion thread. False when nothing was committed.
    bool bakeStep(double budget, bool wait, std::function<void()> completion = nullptr);

    // The composite into the display image and the read-backs (the resolve and composite passes).
    void encodeComposite(const std::shared_ptr<gpu::CommandBuffer>& commandBuffer, std::int64_t displayWidth,
                         std::int64_t displayHeight, float ptWeight, float ptFloor, bool ptDenoise);
    std::optional<float3> readWhiteBalance();
    std::vector<std::uint8_t> readDisplay();
    std::vector<float3> readRadiance();
    std::vector<std::uint8_t> readBack(const std::shared_ptr<gpu::Texture>& texture,
                                       std::size_t bytesPerPixel);
    // Swaps bytes 0 and 2 of every 4-byte pixel (BGRA to RGBA and back).
    static void swapRedBlue(std::vector<std::uint8_t>& pixels);

    // The steps of prepare(), public for the drivers and tests.
    void buildLights();
    // Makes the next buildLights generate the shadow maps even when nothing they depend on changed.
    void forgetShadowAtlas() { shadowInputs = 0; }
    void setUpProbeGrid();
    void computeGlobalSH();
    void restartBake();
    GPUProbeParams probeParams(std::int64_t first, std::int64_t count) const;

    // The uniform block of the next frame.
    GPURasterUniforms uniforms() const;
    // Makes the render targets for a frame of width x height (each raised to 16); false, with nothing
    // replaced and `lastError` set, when any of them cannot be made.
    bool resize(std::int64_t frameWidth, std::int64_t frameHeight);

    // The bake's running estimate of GPU seconds per probe path (under timingLock).
    double secondsPerPath() const;
    std::int64_t probeCount() const { return probeDims[0] * probeDims[1] * probeDims[2]; }
    // The white-balance buffers of the last measuring frame; none before one was encoded.
    std::shared_ptr<const WhiteBalanceCapture> lastWhiteBalanceCapture() const;

    // Shared with the path tracer ----------------------------------------------------------------------
    std::shared_ptr<gpu::Device> device;
    const std::shared_ptr<Renderer> pt;
    LogFunction log;
    std::optional<SceneDescription::CameraDef> camera;

    // Settings (read from the environment at creation, then set by the drivers) ---------------------------
    float aoRadius = 0.45f;
    float aoStrength = 0.75f;
    float mirrorMaxRoughness = 0.15f;
    RasterView view = RasterView::full;
    std::uint32_t debugFlags = 0;
    int lampShadowMode = 2;
    bool useLightMasks = true;
    float lampCutoffFraction = 0.004f;
    static constexpr int msaaSamples = 4;
    bool probeVisibilityRays = true;
    std::int64_t maxRasterPixels = RasterTuning::kDefaultMaxRasterPixels;
    std::uint32_t maxProbeRays = 512;
    int probeFilterPasses = 2;
    bool probeFilterBilateral = true;
    bool detailTransfer = true;
    // The probe-count limit of a grid layout (QM_MAX_PROBES).
    std::int64_t maxProbes = RasterTuning::kDefaultMaxProbes;

    // Pipelines and fixed states -------------------------------------------------------------------------
    std::shared_ptr<gpu::RenderPipelineState> prepassPSO, prepassGlassPSO, mainPSO, proxyPSO, glassPSO,
        skyPSO;
    std::shared_ptr<gpu::DepthStencilState> depthWrite, depthTestOnly, depthAlways;
    std::shared_ptr<gpu::ComputePipelineState> shadowGenPSO, ambientPSO, aoBlurPSO, resolvePSO, compositePSO,
        wbPSO;

    // Lamps ----------------------------------------------------------------------------------------------
    std::shared_ptr<gpu::Buffer> rlBuf, rangeBuf, bucketBuf;
    std::int64_t rasterLightCount = 0;
    std::shared_ptr<gpu::Texture> shadowTex;
    std::int64_t shadowTile = kShadowAtlasSize;
    std::int64_t shadowTilesPerSide = 1;
    bool lampShadowsOn = true;
    std::uint32_t maskWords = 0;
    std::uint32_t maskLights = 0;
    // Milliseconds the last atlas took to make (0 when it was kept).
    double lastAtlasMilliseconds = 0;

    // The opaque triangles in runs with their boxes (made for geometry generation `builtClusters`), and the
    // index ranges of the runs the current frame draws.
    TriangleClusters opClusters;
    std::int64_t builtClusters = -1;
    std::vector<gpu::IndexRange> opRanges;

    // Build stamps ---------------------------------------------------------------------------------------
    std::int64_t builtGeometry = -1;
    std::int64_t builtEnvironment = -1;

    // Probes ---------------------------------------------------------------------------------------------
    float3 probeOrigin{0.0f};
    float probeSpacingInUse = kProbeSpacing;
    std::array<std::int64_t, 3> probeDims{0, 0, 0};
    std::shared_ptr<gpu::Buffer> accBuf, shBuf, shRawBuf, freeBuf, maskBuf;
    std::optional<PrevProbes> prevProbes;
    bool masksValid = false;
    std::uint32_t bakeRays = 0;
    std::int64_t bakeNextProbe = 0;
    std::uint32_t displayRays = 0;
    std::int64_t bakeGeneration = 0;
    std::array<float4, 4> globalSH{};
    // A restart whose clear could not be encoded on its own: the next bake step clears first.
    bool bakeClearPending = false;

    // Frame targets --------------------------------------------------------------------------------------
    std::int64_t width = 0, height = 0, halfW = 0, halfH = 0;
    std::shared_ptr<gpu::Texture> gbufTex, albedoTex, prepassDepth, ambDTex, ambSTex, maskTex, aoRawTex,
        aoTmpTex, aoTex, lampTex, lampSpecTex, glassReflTex, msaaColor, msaaDepth, ldrTex, hdrTex;
    std::shared_ptr<gpu::Texture> displayTex, ptLDR;
    std::int64_t displayW = 0, displayH = 0;
    std::shared_ptr<gpu::Buffer> wbPartA, wbPartB;
    std::uint32_t wbGroups = 0;
    std::atomic<float> lastWBMean{0.0f};
    // The white luminance Lw of the frame in hdrTex, captured when that frame was encoded: readRadiance
    // undoes that frame's exposure, not the current settings'.
    float hdrWhiteLuminance = 0.0f;
    std::uint32_t frameIndex = 0;
    // Why the last resize or frame could not be made; empty when it could.
    std::string lastError;

private:
    using BufferBinding = std::pair<std::shared_ptr<gpu::Buffer>, std::uint32_t>;

    // The buffers of the raster binding table with their indices.
    std::array<BufferBinding, 20> rasterBuffers() const;
    enum class RasterStage { vertex, fragment };
    // Binds the raster binding table (with the uniforms) for one stage of a render pass.
    void bindRasterBuffers(gpu::RenderEncoder& encoder, const GPURasterUniforms& U, RasterStage stage);
    // The render pipelines and depth states of the passes.
    void makeRenderPipelines();
    void makeDepthStates();
    // Encodes the clear of the accumulation (and of the shown coefficients when nothing is shown).
    bool encodeBakeClear(gpu::CommandBuffer& commandBuffer);
    // Whether QM_BAKE_DEBUG is present now.
    bool bakeDebugOn() const;
    // Makes the shadow atlas for the current lamp points and fills it (blocking); keeps the current one
    // when nothing it depends on changed.
    void buildShadowAtlas(std::int64_t sceneLights, const std::vector<GPURLight>& records);

    // The bake's time per path, shared with its completion handlers (held weakly there, so a renderer
    // released before its bake completes is never destroyed on the completion thread).
    struct BakeTiming {
        std::mutex timingLock;
        double secondsPerPath = RasterTuning::kInitialSecondsPerPath;
    };

    std::optional<Environment> injectedEnvironment;
    // What the current atlas was made from: the lamp points' positions and frames, and the structures.
    std::uint64_t shadowInputs = 0;
    std::weak_ptr<gpu::AccelerationStructure> atlasOpAS, atlasGlassAS;
    std::shared_ptr<BakeTiming> timing = std::make_shared<BakeTiming>();
    // Written on the driver's thread when a measuring frame is encoded; read by readWhiteBalance.
    std::atomic<std::shared_ptr<const WhiteBalanceCapture>> wbCapture;
};

} // namespace qm
