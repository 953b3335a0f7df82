#include "shaders/PathTraceKernel.hpp"

#include <algorithm>

#include "shaders/NextEventEstimation.hpp"
#include "shaders/PathIntegrator.hpp"
#include "shaders/PathWavefront.hpp"
#include "shaders/Program.hpp"
#include "shaders/SceneData.hpp"

namespace qm {

namespace {

// The frame buffers of one dispatch, with the pixels each can hold (a short or missing buffer holds none).
struct FrameTargets {
    float4* accum = nullptr;
    float4* guideA = nullptr;
    float4* guideB = nullptr;
    float4* guideX = nullptr;
    std::size_t pixels = 0;      // pixels every one of accum, guideA and guideB holds
    std::size_t guidePixels = 0; // pixels guideX holds (three rows each)
};

FrameTargets frameTargets(const gpu::ArgumentTable& a) {
    namespace B = PTBinding;
    FrameTargets f;
    f.accum = a.buffer<float4>(B::accum);
    f.guideA = a.buffer<float4>(B::guideA);
    f.guideB = a.buffer<float4>(B::guideB);
    f.guideX = a.buffer<float4>(B::guideX);
    if (f.accum && f.guideA && f.guideB)
        f.pixels =
            std::min({a.count<float4>(B::accum), a.count<float4>(B::guideA), a.count<float4>(B::guideB)});
    if (f.guideX) f.guidePixels = a.count<float4>(B::guideX) / 3;
    return f;
}

// What every camera sample of a dispatch shares.
struct CameraFrame {
    std::uint32_t W = 0, H = 0;
    std::uint32_t firstRow = 0;
    bool equirect = false;
    bool albedoOnly = false;
    bool writeGuides = false;
    float3 camPos{0.0f}, camFwd{0.0f}, camRight{0.0f}, camUp{0.0f};
    float2 size{0.0f};
    std::uint32_t sampleTerm = 0;
    PathStart ps;
};

CameraFrame cameraFrame(const Uniforms& U, bool guides) {
    CameraFrame c;
    c.W = U.dims.x;
    c.H = U.dims.y;
    c.firstRow = static_cast<std::uint32_t>(std::clamp(U.params1.z, 0.0f, 4294967040.0f));
    c.equirect = (U.flags.x & FLAG_EQUIRECT) != 0;
    c.albedoOnly = (U.flags.x & FLAG_ALBEDO) != 0;
    c.writeGuides = guides && (U.flags.x & FLAG_MFX_GUIDES) != 0;
    c.camPos = float3(U.camPos);
    c.camFwd = float3(U.camFwd);
    c.camRight = float3(U.camRight);
    c.camUp = float3(U.camUp);
    c.size = float2(static_cast<float>(c.W), static_cast<float>(c.H));
    c.ps.coneW = 0.0f;
    c.ps.coneSpread = U.params0.z;
    c.ps.clampFrom = 2;
    c.ps.maxDepth = U.dims.w;
    c.ps.rrDepth = U.flags.y;
    c.ps.anyRough = false;
    c.ps.skipDirect = false;
    c.ps.glassGuides = true;
    c.sampleTerm = pcgHash(U.dims.z * 0x9E3779B9u + U.flags.z);
    return c;
}

// The camera ray of pixel (x, y) and the path's random state after its two jitter numbers.
struct CameraRay {
    float3 d{0.0f};
    std::uint32_t seed = 0;
};

CameraRay cameraRay(const CameraFrame& c, const Uniforms& U, std::uint32_t x, std::uint32_t y,
                    std::size_t i) {
    CameraRay r;
    r.seed = pcgHash(static_cast<std::uint32_t>(i) ^ c.sampleTerm);

    // Tent-filtered sub-pixel jitter; both numbers are drawn even when the offset is fixed.
    const float r1 = 2.0f * rnd(r.seed);
    const float r2 = 2.0f * rnd(r.seed);
    float2 offset(tentOffset(r1), tentOffset(r2));
    if (U.params2.z > 0.5f) offset = float2(U.params2.x, U.params2.y);

    // Primary ray; image rows run downward.
    const float2 pixel = float2(static_cast<float>(x), static_cast<float>(y)) + 0.5f + offset;
    if (c.equirect) {
        r.d = equirectDir(pixel, c.size.x, c.size.y, U.params2.w, c.camFwd, c.camRight, c.camUp);
    } else {
        const float2 ndc = pixel / c.size * 2.0f - 1.0f;
        r.d = glm::normalize(c.camFwd + ndc.x * c.camRight - ndc.y * c.camUp);
    }
    return r;
}

// Adds one finished camera path to pixel i's sums; a non-finite sample counts and adds black.
template <bool kGuides>
void addSample(const CameraFrame& c, const FrameTargets& f, const SceneData& S, const Uniforms& U,
               std::size_t i, const PathOut& path) {
    float3 L = c.albedoOnly ? path.gAlb * U.params1.y : path.L;
    const float lum = luminance(L);
    if (badVec(L) || badFloat(lum)) {
        L = float3(0.0f);
        qaCount(S.dbg, QACounter::nonFiniteSamples);
    }
    if (path.dropped) qaCount(S.dbg, QACounter::droppedContributions);

    const float sampleLum = luminance(L);
    f.accum[i] += float4(L, 1.0f);
    f.guideA[i] += float4(path.gAlb, path.gDepth);
    f.guideB[i] += float4(path.gNrm, sampleLum * sampleLum);

    if constexpr (kGuides) {
        if (c.writeGuides && i < f.guidePixels) {
            float3 e0(0.0f);
            if (!c.albedoOnly && !badVec(path.E0)) e0 = glm::min(path.E0, L);
            const float covered = (e0.x > 0.0f || e0.y > 0.0f || e0.z > 0.0f) ? 1.0f : 0.0f;
            f.guideX[3 * i] += float4(path.gDiff, path.gRough);
            f.guideX[3 * i + 1] += float4(path.gSpec, 0.0f);
            f.guideX[3 * i + 2] += float4(e0, covered);
        }
    }
}

PTBuffers groupSceneData(const gpu::ArgumentTable& a) {
    PTBuffers p = ptSceneData(a);
    if (a.count<std::uint32_t>(PTBinding::stats) >= QACounter::count)
        p.S.dbg = a.buffer<std::uint32_t>(PTBinding::stats);
    p.S.dbgOn = (p.U.flags.x & FLAG_NEE_STATS) != 0;
    return p;
}

// One path per thread, each traced alone by `tracePath`.
template <bool kGuides, NeeVariant V>
void pathTraceGroup(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group) {
    PTBuffers p = groupSceneData(a);
    const Uniforms& U = p.U;
    const SceneData& S = p.S;
    const FrameTargets f = frameTargets(a);
    const CameraFrame c = cameraFrame(U, kGuides);

    group.forEachThread([&](const gpu::ThreadPosition& t) {
        const std::uint32_t x = t.threadPositionInGrid.x;
        const std::uint32_t y = t.threadPositionInGrid.y + c.firstRow;
        if (x >= c.W || y >= c.H) return;
        const std::size_t i = std::size_t(y) * c.W + x;
        if (i >= f.pixels) return;
        CameraRay r = cameraRay(c, U, x, y, i);
        const PathOut path =
            tracePath<kGuides, V>(U, S, p.opAS, p.auxAS, p.glassAS, p.baseTex, c.camPos, r.d, c.ps, r.seed);
        addSample<kGuides>(c, f, S, U, i, path);
    });
}

// One run of pixels of row y as a wavefront. A batch is a fixed run of pixels of one row, so its packets
// (and with them the last bits of each hit) are the same for whole frames and bands and for any number of
// threads.
template <bool kGuides, NeeVariant V>
void wavefrontBatch(const PathScene& C, const CameraFrame& c, const FrameTargets& f, std::uint32_t y,
                    std::uint32_t x0, std::uint32_t count) {
    PathWalk<kGuides, V> walks[kWavefrontBatch];
    for (std::uint32_t k = 0; k < count; ++k) {
        const CameraRay r = cameraRay(c, C.U, x0 + k, y, std::size_t(y) * c.W + x0 + k);
        walks[k] = PathWalk<kGuides, V>(c.ps, c.camPos, r.d, r.seed);
    }
    traceWavefront(C, walks, count, true);
    for (std::uint32_t k = 0; k < count; ++k)
        addSample<kGuides>(c, f, C.S, C.U, std::size_t(y) * c.W + x0 + k, walks[k].result());
}

// The wavefront form of `pathTrace`: the same paths, each row of the group traced as batches of up to
// kWavefrontBatch pixels.
template <bool kGuides, NeeVariant V>
void pathTraceWavefrontGroup(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group) {
    PTBuffers p = groupSceneData(a);
    const FrameTargets f = frameTargets(a);
    const CameraFrame c = cameraFrame(p.U, kGuides);
    const PathScene C{p.U, p.S, p.opAS, p.auxAS, p.glassAS, p.baseTex, c.ps};

    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    for (std::uint32_t gy = 0; gy < group.threadsInThreadgroup.y; ++gy) {
        const std::uint32_t y = base.y + gy + c.firstRow;
        if (y >= c.H) break;
        const std::uint32_t xEnd = std::min(base.x + group.threadsInThreadgroup.x, c.W);
        for (std::uint32_t x0 = base.x; x0 < xEnd; x0 += kWavefrontBatch) {
            // Only pixels the sums hold; they form a prefix of the row's pixels.
            const std::size_t first = std::size_t(y) * c.W + x0;
            if (first >= f.pixels) return;
            const std::uint32_t count = static_cast<std::uint32_t>(
                std::min<std::size_t>({kWavefrontBatch, xEnd - x0, f.pixels - first}));
            wavefrontBatch<kGuides, V>(C, c, f, y, x0, count);
        }
    }
}

template <bool kGuides, bool kWavefront, NeeVariant V>
constexpr gpu::KernelGroupFunction pathTraceEntry() {
    if constexpr (kWavefront)
        return &pathTraceWavefrontGroup<kGuides, V>;
    else
        return &pathTraceGroup<kGuides, V>;
}

template <bool kGuides, bool kWavefront>
gpu::KernelGroupFunction pathTraceFor(NeeVariant v) {
    if (v.ris)
        return v.stats ? pathTraceEntry<kGuides, kWavefront, NeeVariant{true, true}>()
                       : pathTraceEntry<kGuides, kWavefront, NeeVariant{true, false}>();
    return v.stats ? pathTraceEntry<kGuides, kWavefront, NeeVariant{false, true}>()
                   : pathTraceEntry<kGuides, kWavefront, NeeVariant{false, false}>();
}

} // namespace

namespace GPUProgram {

void addPathTraceKernels(gpu::ProgramTable& table) {
    table.addFunction("pathTrace", [](const gpu::VariantRequest& r) -> std::optional<gpu::ProgramFunction> {
        const bool guides = r.boolConstant(kGuidesIndex).value_or(false);
        const NeeVariant v = neeVariantFor(r);
        return gpu::ProgramFunction{gpu::FunctionType::kernel,
                                    guides ? pathTraceFor<true, false>(v) : pathTraceFor<false, false>(v)};
    });
    table.addFunction(
        "pathTraceWavefront", [](const gpu::VariantRequest& r) -> std::optional<gpu::ProgramFunction> {
            const bool guides = r.boolConstant(kGuidesIndex).value_or(false);
            const NeeVariant v = neeVariantFor(r);
            return gpu::ProgramFunction{gpu::FunctionType::kernel,
                                        guides ? pathTraceFor<true, true>(v) : pathTraceFor<false, true>(v)};
        });
}

} // namespace GPUProgram

} // namespace qm
