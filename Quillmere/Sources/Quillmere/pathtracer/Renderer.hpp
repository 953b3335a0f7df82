#pragma once
// The path tracer's one long-lived object: the device and its queue, the GPU program and every compute
// pipeline (the realtime renderer's probe kernels included), the GPU scene, the frame buffers and the
// denoisers' state. Both faces make one on the system's device and keep it for the process's life.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/VectorTypes.hpp"
#include "model/EnvironmentPreset.hpp"
#include "model/LoadedModel.hpp"
#include "model/SceneDescription.hpp"
#include "model/TextureSet.hpp"
#include <nlohmann/json.hpp>

#include "pathtracer/AtrousDenoiser.hpp"
#include "pathtracer/DenoiseChain.hpp"
#include "pathtracer/DenoiserKind.hpp"
#include "pathtracer/LightGrid.hpp"
#include "pathtracer/RadianceStats.hpp"
#include "pathtracer/RenderSettings.hpp"
#include "pathtracer/RendererError.hpp"
#include "pathtracer/SceneBindings.hpp"
#include "pathtracer/TemporalDenoiser.hpp"
#include "shaders/ShaderTypes.hpp"
#include "shaders/ToneTypes.hpp"
#include "support/Environment.hpp"

namespace qm {

namespace gpu {
class AccelerationStructure;
class Buffer;
class CommandBuffer;
class CommandQueue;
class ComputeEncoder;
class ComputePipelineState;
class Device;
class Library;
class ProgramTable;
class Texture;
} // namespace gpu

// Owned through std::shared_ptr by its face; used only on the thread that created it (the main thread).
class Renderer final {
    struct Token {};

public:
    using LogFunction = std::function<void(const std::string&)>;

    // A camera as the uniforms hold it: position, unit forward, and right and up scaled by the tangents of
    // the half fields of view (a panorama's are unit vectors).
    struct CameraBasis {
        float3 pos{0.0f}, fwd{0.0f, 0.0f, -1.0f}, right{1.0f, 0.0f, 0.0f}, up{0.0f, 1.0f, 0.0f};
        friend bool operator==(const CameraBasis&, const CameraBasis&) = default;
    };

    // What creation may be handed besides the device: the tuning environment (the process's by default) and
    // the GPU program (the program's own table, with stand-ins for kernels not written yet, by default).
    struct Options {
        Environment environment = Environment::process();
        const gpu::ProgramTable* program = nullptr;
    };

    static constexpr float3 defaultGroundAlbedo{0.13f, 0.2f, 0.08f};
    // Our temporal denoiser runs on every device.
    static constexpr bool metalFXAvailable = TemporalDenoiser::metalFXAvailable();

    // Creates the renderer on `device` (the system's default, which may be null). Throws RendererError for a
    // missing device, a device without ray tracing or a missing kernel, gpu::LibraryError when a pipeline
    // cannot be made or specialised, and the energy tables' error.
    static std::shared_ptr<Renderer> create(std::shared_ptr<gpu::Device> device, const Options& options);
    static std::shared_ptr<Renderer> create(std::shared_ptr<gpu::Device> device);

    Renderer(Token, std::shared_ptr<gpu::Device> device, const Options& options);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Scene build ---------------------------------------------------------------------------------------

    // Stores the model and the scene, builds the texture array and the geometry, resets accumulation. A
    // failed build throws and leaves the previous model, scene, texture array and GPU scene in place.
    void load(LoadedModel model, SceneDescription scene);
    // The whole rebuild from the stored model, scene and settings; all-or-nothing like load. Does not reset
    // accumulation. Throws RendererError::buildFailed.
    void buildGeometry();
    // Rescales lamp and emissive radiance without a rebuild; false when the caller must rebuild instead.
    bool updateLightIntensity(float lightScale, float emissiveNits);
    // The radiance row of lamp `index` as the GPU light list holds it; none without a list or out of range.
    std::optional<float4> lightRadiance(std::int64_t index) const;

    // Frame and samples ----------------------------------------------------------------------------------

    // Throws RendererError::tooLarge when a frame of that size exceeds the device's buffer length or its
    // recommended working set. Allocates nothing.
    void checkFrameSize(std::int64_t width, std::int64_t height) const;
    // Makes the frame width x height (each at least 1) and resets accumulation; a size within the capacity
    // keeps the buffers, the current size does nothing. Throws tooLarge; a failure keeps the old frame.
    void resize(std::int64_t width, std::int64_t height);
    // Reallocates the frame at its exact size when it uses less than half of the capacity.
    void compactFrameMemory();
    // Starts the accumulation over; the clear of the frame buffers is encoded on the queue.
    void resetAccumulation(bool keepDenoiserHistory);
    // Recomputes `uniforms` from the camera, settings, frame and sky.
    void updateUniforms();
    // The camera of the current uniforms (recomputed first).
    CameraBasis cameraBasis();
    // Whether sampling also writes the temporal denoiser's guides.
    bool guidesWanted() const;
    // Encodes `count` whole samples (completing a banded sample first); does not commit.
    void encodeSamples(gpu::CommandBuffer& commandBuffer, std::int64_t count);
    // Encodes the next `rows` rows from `bandRow`, wrapping into the next sample; returns the samples
    // completed. Does not commit.
    std::int64_t encodeRows(gpu::CommandBuffer& commandBuffer, std::int64_t rows);

    // Environment -----------------------------------------------------------------------------------------

    // Generates the sky and sun for `env` (waits for the device) and resets accumulation. A failure throws
    // and keeps the previous environment.
    void setEnvironment(const EnvironmentPreset& env);
    // Mean luminance of the sky map's top row (cd/m^2); 0 before an environment is set.
    float zenithLuminance() const { return zenithLuminanceValue; }

    // Exposure, white balance and tone mapping -------------------------------------------------------------

    float effectiveEV100() const;
    float whiteLuminance() const;
    float3 whiteBalanceGains() const;
    std::string whiteBalanceDescription() const;
    // The tone record of the current frame: display gains (the override when set) on screen, the renderer's
    // own white-balance gains otherwise.
    GPUToneParams toneParams(bool display) const;
    // Encodes the tone map of the mean radiance into `target` with the display gains; false when nothing
    // could be encoded. Does not commit.
    bool encodeToneMap(gpu::CommandBuffer& commandBuffer, const std::shared_ptr<gpu::Texture>& target,
                       bool denoise = false, bool reuseDenoised = false);
    // The same with the per-pixel confidence in alpha (the hybrid viewport's path-traced layer); with
    // `denoise` the denoiser chain runs first in the same command buffer. Does not commit.
    bool encodeToneMapConfidence(gpu::CommandBuffer& commandBuffer,
                                 const std::shared_ptr<gpu::Texture>& target, bool denoise);
    // Tone-maps the mean radiance on the queue after the work committed before, waits, and returns
    // width x height x 4 bytes (R, G, B, 255), rows from the top. Throws RendererError.
    // With `denoise` the denoiser chain runs first in the same command buffer; with `reuseDenoised` the last
    // denoise's output is read when it holds the frame (else the accumulation).
    std::vector<std::uint8_t> readRGBA8(bool denoise = false, bool reuseDenoised = false);
    // The tone metadata of a dump (the saving parameters, never the display gains).
    nlohmann::json toneMetadata() const;

    // Measures the light colour on the visible surfaces (in queue order) into `sceneIlluminant`; false when
    // nothing could be measured (the previous illuminant stays).
    bool measureSceneWhiteBalance();
    // Measures and, with blend < 1 and a previous illuminant, mixes the two; whether a measurement was made.
    bool updateSceneWhiteBalance(float blend);
    // Stores `illuminant` (ignored unless finite and positive), mixed with the kept one unless blend >= 1.
    void setSceneIlluminant(float3 illuminant, float blend);
    static float3 mixIlluminant(float3 a, float3 b, float t);

    // Statistics of the accumulated mean image, computed in queue order.
    RadianceStats radianceStats() const;
    // The radiance dump of the accumulation (or, with `denoised`, of the last denoise's output when it holds
    // the frame) and the guide dump, read in queue order; throw RendererError and the file system's errors.
    void dumpLinear(const std::string& path, bool denoised = false) const;
    void dumpGuides(const std::string& path) const;

    // Denoiser -------------------------------------------------------------------------------------------

    // Encodes the denoiser chain for the current accumulation; returns its output (the accumulation itself
    // when the planes cannot be made). Does not commit.
    std::shared_ptr<gpu::Buffer> encodeDenoise(gpu::CommandBuffer& commandBuffer);
    // Runs the chain on its own command buffer, waits, and returns its GPU seconds.
    double denoiseNow();
    // Makes the temporal denoiser ahead of the first denoise when the chosen denoiser wants it.
    void prepareDenoiser();
    // The temporal denoiser's mean weight in the last hybrid blend.
    double lastBlendShare() const { return temporal.lastBlendShare(); }
    // What one denoise reads of the frame.
    DenoiseFrame denoiseFrame() const;

    // The current scene's bindings for a kernel; none before the first successful build.
    std::optional<SceneBindings> sceneBindings() const;

    // Device --------------------------------------------------------------------------------------------
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::CommandQueue> queue;

    // Program and pipelines ------------------------------------------------------------------------------
    std::shared_ptr<gpu::Library> library;
    // The camera samples: batches of paths as a wavefront with ray packets (`pathTraceWavefront`, the
    // default), or one path per thread (`pathTrace`, the reference; QM_PATH_KERNEL=scalar). Both trace the
    // same paths, up to the last bits of the ray hits.
    bool wavefrontSamples = true;
    std::shared_ptr<gpu::ComputePipelineState> ptPipeline, ptGuidesPipeline, ptWavefrontPipeline,
        ptWavefrontGuidesPipeline;
    std::shared_ptr<gpu::ComputePipelineState> skyPipeline, tonePipeline, toneTexPipeline, toneConfPipeline,
        dnPrepPipeline, dnAtrousPipeline, dnFinishPipeline, mfxPrepPipeline, mfxFinishPipeline,
        dnRestorePipeline, dnResidPipeline, dnCreasePipeline, dnRestore2Pipeline, dnBlendPipeline,
        probePipeline, probeResolvePipeline, probeFilterPipeline, lightGridPipeline;
    double compileSeconds = 0;

    // Energy tables --------------------------------------------------------------------------------------
    std::shared_ptr<gpu::Buffer> dfgBuf, dfgAvgBuf;

    // Inputs ---------------------------------------------------------------------------------------------
    RenderSettings settings;
    std::optional<SceneDescription> scene;
    std::shared_ptr<const LoadedModel> model;
    SceneDescription::CameraDef camera;
    LogFunction log;

    // GPU scene ------------------------------------------------------------------------------------------
    std::shared_ptr<gpu::AccelerationStructure> opAS, auxAS, glassAS;
    std::int64_t glassTriangles = 0;
    std::shared_ptr<gpu::Buffer> opPos, opIdx, opNrm, opInfo, opUV;
    std::shared_ptr<gpu::Buffer> opTri; // the path tracer's GPUOpaqueTri records
    std::optional<TextureSet> textures;
    std::int64_t textureLayers = 0;
    std::int64_t texturedMaterials = 0;
    std::int64_t frostedMaterials = 0;
    std::shared_ptr<gpu::Buffer> auxPos, auxIdx, auxInfo;
    std::shared_ptr<gpu::Buffer> matBuf, emTriBuf, emCdfBuf;
    std::int64_t emissiveCount = 0;
    std::int64_t opaqueTriangles = 0;
    std::int64_t auxTriangles = 0;
    std::int64_t hiddenTriangles = 0;
    std::int64_t clippedTriangles = 0;
    float3 groundAlbedo = defaultGroundAlbedo;
    std::int64_t geometryGeneration = 0;
    float builtLightScale = 1;
    float builtEmissiveNits = 1000;
    // Material rows of the model (the ground row follows them in matBuf).
    std::int64_t modelMaterialRows = 0;

    // Lamps ----------------------------------------------------------------------------------------------
    std::shared_ptr<gpu::Buffer> lightBuf, nodeBuf;
    std::int64_t lightCount = 0;
    std::int64_t lightNodes = 0;

    // Light-visibility grid ------------------------------------------------------------------------------
    // The installed grid (lightGrid, its cell buffers, lightGridSeconds, the request token, bakeQueue).
    std::shared_ptr<LightGrid> grid = LightGrid::make();
    // Bake the grid in the background, installing it from the main-thread queue.
    bool asyncLightGrid = false;

    // Sky and sun ----------------------------------------------------------------------------------------
    std::shared_ptr<gpu::Buffer> skyBuf, skyRowCdf, skyColumns, skyGuide, sunOutBuf;
    EnvironmentPreset environment = EnvironmentPreset::preset(TimeOfDay::day);
    float3 sunIlluminance{0.0f};
    float3 globalIlluminance{1.0f, 1.0f, 1.0f};
    float3 sunDir{0.0f, 1.0f, 0.0f};
    bool sunOn = false;
    bool skyFinite = false; // every texel of skyBuf is finite
    float3 skyIrradiance{0.0f};
    std::int64_t environmentGeneration = 0;
    std::uint32_t skyMapWidth = 0, skyMapHeight = 0; // of the map in skyBuf
    float zenithLuminanceValue = 0;

    // Exposure and white balance -------------------------------------------------------------------------
    std::optional<float3> sceneIlluminant;
    std::optional<float3> displayGainsOverride;

    // Frame and accumulation -----------------------------------------------------------------------------
    std::int64_t width = 0, height = 0;
    std::shared_ptr<gpu::Buffer> accum, guideA, guideB, stats, guideX, rgba8;
    std::int64_t capacityPixels = 0;
    std::uint32_t sampleCount = 0;
    std::int64_t bandRow = 0;
    std::int64_t accumulationGeneration = 0;
    GPUUniforms uniforms{};
    std::int64_t equirectPad = 0;
    std::optional<float2> fixedJitter;

    // Denoisers ------------------------------------------------------------------------------------------
    AtrousTuning atrousTuning;
    AtrousDenoiser atrous;
    DenoiserPipelines denoiserPipelines;
    TemporalDenoiser temporal;
    std::optional<CameraBasis> motionPrevious;

    // Tone mapping ---------------------------------------------------------------------------------------
    float2 confidenceRange{0.04f, 0.16f};

private:
    struct BuiltScene;

    DenoiseChain::Parts denoiseParts();

    // Encodes the reset's clear of the frame buffers and the counters; false without a blit encoder.
    bool encodeFrameClear(gpu::CommandBuffer& commandBuffer);
    // A reset whose clear could not be encoded yet.
    bool frameClearPending = false;
    // Allocates the four frame buffers for pixels (all or none), installs them and resets accumulation.
    void allocateFrame(std::int64_t pixels, std::int64_t frameWidth, std::int64_t frameHeight);
    // Grows guideX to capacityPixels x 48 bytes, cleared on `commandBuffer`; false when it cannot.
    bool ensureGuideX(gpu::CommandBuffer& commandBuffer);
    // Whether guideX holds every pixel of the capacity.
    bool guideXComplete() const;
    // Opens the compute encoder of a sample with the scene bound and the pipeline chosen; none when there is
    // no encoder or no scene.
    std::shared_ptr<gpu::ComputeEncoder> beginSamples(gpu::CommandBuffer& commandBuffer);
    // The threadgroup of a sample dispatch, by the kernel the settings choose.
    gpu::Size sampleGroup() const;

    // The texture array of `source`; none when even the placeholder cannot be made.
    std::optional<TextureSet> makeTextures(const LoadedModel& source, double* seconds) const;
    // Builds every buffer, count and structure of a scene without touching the renderer's scene fields.
    BuiltScene buildScene(const LoadedModel& source, const SceneDescription* sceneFile,
                          const std::optional<TextureSet>& textureSet);
    // Installs a built scene whole, then requests the light grid and advances the geometry generation.
    void install(BuiltScene&& built);
    std::shared_ptr<gpu::AccelerationStructure> buildAS(const std::shared_ptr<gpu::Buffer>& positions,
                                                        const std::shared_ptr<gpu::Buffer>& indices,
                                                        std::int64_t triangles);
    void buildLightGrid();
};

} // namespace qm
