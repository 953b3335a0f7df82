#pragma once
// The temporal denoiser and the hybrid blend, on the host side. It stands for the Renderer's fields of the
// temporal denoiser and the hybrid (`denoiser`, `writeDenoiserGuides`, `mfxHistory`, `mfxViewNormals`,
// `mfxSplitEmitters`, `mfxJitter`, `mfxInputScale`, `mfxGuideMode`, `mfxSynchronous`, `mfxResetPending`,
// `mfxSuspended`, `mfxGuidesPartial`, `mfxBox`, `mfxPrevBox`, `mfxCreateSeconds`, `mfxFailure`,
// `motionSign`, `blendRange`, `blendSpp`, `mfxRetired`, `mfxReuseGrowth`, `lastMfx`, `mfxShareDone`,
// `mfxOut`, `blendStat`) and its operations `metalFXAvailable`, `metalFX()`, `encodeMetalFX(_:into:)`,
// `mfxMatrices()` and `lastBlendShare`. `motionPrevious` travels in TemporalView.
//
// The denoiser itself sits behind one seam, TemporalBackendFactory: made for a size (synchronous or not),
// it encodes one denoise of the input textures into the output texture, given the history reset, the jitter
// and the matrices. The renderer plugs in our own filter (TemporalFilter.hpp); an object made without a
// factory reports the absence through mfxFailure, and the chain takes the a-trous road.
//
// The Renderer's lines:
//     TemporalDenoiser temporal{TemporalTuning::fromEnvironment(env)};   // in place of the fields above
//     // resetAccumulation(keep): temporal.resetAccumulation(keep);
//     // resize: temporal.dropFrameBuffers();  compactFrameMemory: temporal.compactFrameMemory(width,
//     height); double lastBlendShare() const { return temporal.lastBlendShare(); }
//
// Owner: the renderer's owning thread (the main thread); not movable, since the blend's completion handler
// hands its share back to this object through the main-thread queue while the object lives.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gpu/VectorTypes.hpp"
#include "pathtracer/AtrousDenoiser.hpp"
#include "pathtracer/DenoiserKind.hpp"
#include "shaders/Denoise.hpp"
#include "shaders/ShaderTypes.hpp"
#include "support/Environment.hpp"

namespace qm {

namespace gpu {
class Texture;
}
class MainThreadQueue;

// The tuning of the temporal denoiser and the hybrid, read once when the renderer is made.
struct TemporalTuning {
    DenoiserKind denoiser = DenoiserKind::atrous; // QM_DENOISER, else hybrid when available, else atrous
    bool mfxHistory = false;                      // QM_MFX_HISTORY = "1"
    bool mfxViewNormals = false;                  // QM_MFX_VIEW_NORMALS = "1"
    bool mfxSplitEmitters = true;                 // QM_MFX_SPLIT != "0"
    float mfxInputScale = 1;                      // QM_MFX_SCALE
    int mfxGuideMode = 3;                         // QM_MFX_GUIDES
    float motionSign = 1;                         // QM_MFX_MSIGN
    float2 blendRange{0.15f, 0.4f};               // QM_DN_BLEND, exactly 2 numbers
    float2 blendSpp{96.0f, 256.0f};               // QM_DN_BLEND_SPP, exactly 2 numbers
    bool autoExposure = false;                    // QM_MFX_AUTOEXP = "1"

    static TemporalTuning fromEnvironment(const Environment& env, bool temporalAvailable);
};

// The textures the temporal denoiser reads (all but `output`) and writes (`output`).
struct TemporalTextures {
    std::shared_ptr<gpu::Texture> color, depth, motion, diffuse, specular, normal, roughness, output,
        exposure;
};

// What one encode tells the denoiser besides its textures.
struct TemporalEncodeArguments {
    bool resetHistory = false;
    float2 jitterOffset{0.0f};
    float4x4 worldToView{1.0f};
    float4x4 viewToClip{1.0f};
    float2 motionVectorScale{1.0f, 1.0f};
    bool depthReversed = true;
};

// How a denoiser is asked for.
struct TemporalBackendDescriptor {
    std::int64_t width = 0, height = 0; // input and output size (no upscaling)
    bool synchronous = true;            // initialisation completes before creation returns
    bool autoExposure = false;
};

// The seam: one object per denoiser size. encode() adds the denoise to the command buffer; after it runs,
// `textures.output` holds the denoised colour in the units of the input colour.
class TemporalBackend {
public:
    virtual ~TemporalBackend() = default;
    virtual void encode(gpu::CommandBuffer& commandBuffer, const TemporalTextures& textures,
                        const TemporalEncodeArguments& arguments) = 0;
};
// Makes a backend; null when it cannot be made. An empty factory means no backend exists in this build.
using TemporalBackendFactory =
    std::function<std::unique_ptr<TemporalBackend>(gpu::Device&, const TemporalBackendDescriptor&)>;

// The denoiser for one frame size with its textures. Made only by TemporalDenoiser::metalFX().
class MetalFXDenoiser final : public TemporalTextures {
public:
    std::int64_t width = 0, height = 0;
    std::unique_ptr<TemporalBackend> scaler;
    double createSeconds = 0;
    std::int64_t framesSinceReset = 0;

    // Null when the backend or any texture cannot be made.
    static std::shared_ptr<MetalFXDenoiser> make(gpu::Device& device,
                                                 const TemporalBackendDescriptor& descriptor,
                                                 const TemporalBackendFactory& factory);
};

// A camera position with its (scaled) vectors, as the previous frame had them.
struct MotionCamera {
    float3 pos{0.0f}, fwd{0.0f, 0.0f, -1.0f}, right{1.0f, 0.0f, 0.0f}, up{0.0f, 1.0f, 0.0f};
};

// What the temporal denoise reads of the camera and the tone, taken after the renderer's updateUniforms().
struct TemporalView {
    GPUUniforms uniforms{};
    bool panorama = false;
    // The tone parameters for saving: the white-balance gains divided by the white luminance.
    float3 toneGain{1.0f};
    bool settingsViewNormals = false; // settings.mfxViewNormals
    bool settingsNoSplit = false;     // settings.mfxNoSplit
    std::optional<MotionCamera> motionPrevious;
};

class TemporalDenoiser final {
public:
    struct MfxSource {
        std::int64_t generation = 0;
        std::uint32_t spp = 0;
        std::int64_t width = 0, height = 0;
    };
    struct MfxShare {
        std::int64_t generation = 0;
        std::uint32_t spp = 0;
        double share = 0;
    };

    // `factory` makes the backend (none: every request reports the absence); `mainQueue` receives the blend's
    // share (the process's main-thread queue by default).
    explicit TemporalDenoiser(const TemporalTuning& tuning, TemporalBackendFactory factory = {},
                              MainThreadQueue* mainQueue = nullptr);
    ~TemporalDenoiser();
    TemporalDenoiser(const TemporalDenoiser&) = delete;
    TemporalDenoiser& operator=(const TemporalDenoiser&) = delete;

    // True when a temporal denoiser can be made here: ours runs on every device.
    static constexpr bool metalFXAvailable() { return true; }
    // True when this object has a backend to make denoisers with.
    bool hasBackend() const { return static_cast<bool>(factory_); }

    DenoiserKind denoiser = DenoiserKind::atrous;
    bool writeDenoiserGuides = true;
    bool mfxHistory = false;
    bool mfxViewNormals = false;
    bool mfxSplitEmitters = true;
    float2 mfxJitter{0.0f, 0.0f};
    float mfxInputScale = 1;
    int mfxGuideMode = 3;
    bool mfxSynchronous = true;
    bool mfxResetPending = true;
    bool mfxSuspended = false;
    bool mfxGuidesPartial = false;
    bool autoExposure = false;
    std::shared_ptr<MetalFXDenoiser> mfxBox, mfxPrevBox;
    double mfxCreateSeconds = 0;
    std::optional<std::string> mfxFailure;
    float motionSign = 1;
    float2 blendRange{0.15f, 0.4f};
    float2 blendSpp{96.0f, 256.0f};
    bool mfxRetired = false;
    float mfxReuseGrowth = 0;
    std::optional<MfxSource> lastMfx;
    std::optional<MfxShare> mfxShareDone;
    std::shared_ptr<gpu::Buffer> mfxOut, blendStat;

    // The denoiser for the frame's size, made (or swapped in from the spare slot) when needed; null with
    // mfxFailure set when impossible.
    std::shared_ptr<MetalFXDenoiser> metalFX(const DenoiseFrame& frame);

    // Denoises the accumulation into `destination` (radiance, w = 1; 0 for pixels without samples); null when
    // the temporal denoiser cannot be used now. `view` is asked only when it can.
    std::shared_ptr<gpu::Buffer> encodeMetalFX(gpu::CommandBuffer& commandBuffer,
                                               const DenoiserPipelines& pipelines, const DenoiseFrame& frame,
                                               const std::function<TemporalView()>& view,
                                               std::shared_ptr<gpu::Buffer> destination);

    // The view and clip matrices of the uniforms' camera (reversed depth, infinite far plane, near 0.05 m).
    static std::pair<float4x4, float4x4> mfxMatrices(const GPUUniforms& uniforms);
    // The parameters of mfxPrep and mfxFinish for one denoise.
    MfxParams mfxParams(const DenoiseFrame& frame, const TemporalView& view,
                        const float4x4& worldToView) const;

    // The temporal denoiser's share of the hybrid at `sampleCount` samples: 1 up to blendSpp.x, 0 from
    // blendSpp.y, smooth between (the difference is divided by the span only when it exceeds 1).
    static double hybridShare(std::uint32_t sampleCount, float2 blendSpp);
    // Retires the temporal denoiser when the last measured share of this accumulation is negligible.
    void updateRetirement(std::int64_t accumulationGeneration);
    // Makes mfxOut and blendStat as the hybrid needs them; false when they cannot be made.
    bool prepareHybridBuffers(const DenoiseFrame& frame);
    // True when the image in mfxOut may stand in for a new temporal denoise.
    bool canReuseTemporalImage(const DenoiseFrame& frame) const;

    // Blends the temporal image into dnOut (zeroing the counters first, in queue order) and adds the handler
    // that hands the measured share back.
    void encodeBlend(gpu::CommandBuffer& commandBuffer, const DenoiserPipelines& pipelines,
                     const DenoiseFrame& frame, const std::shared_ptr<gpu::Buffer>& temporalImage,
                     const std::shared_ptr<gpu::Buffer>& dnOut, float share);
    // Zeroes the blend counters in queue order, so that no blend still in flight races the reset.
    void encodeClearBlendCounters(gpu::CommandBuffer& commandBuffer);

    // The temporal denoiser's mean weight in the last blend: weighted / 1024 / pixels of its counters, 0
    // without statistics. Read it after the denoise's command buffer has completed.
    double lastBlendShare() const;

    // A reset of the accumulation: forgets the hybrid's state; the history resets unless kept.
    void resetAccumulation(bool keepDenoiserHistory);
    // The frame was reallocated: mfxOut goes.
    void dropFrameBuffers();
    // Drops the spare denoiser, and the current one when its size differs from the frame.
    void compactFrameMemory(std::int64_t width, std::int64_t height);

    // The absence text of an object without a backend.
    static std::string unavailableText();

private:
    TemporalBackendFactory factory_;
    MainThreadQueue* mainQueue_;
    // Expires with this object; the blend's handler checks it on the main thread before writing.
    std::shared_ptr<int> life_;
};

} // namespace qm
