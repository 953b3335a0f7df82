#include "shaders/PathTraceKernel.hpp"

#include <algorithm>
#include <memory>

#include "shaders/NextEventEstimation.hpp"
#include "shaders/PathIntegrator.hpp"
#include "shaders/PathWavefront.hpp"
#include "shaders/Program.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/SimdLanes.hpp"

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

// The camera ray of a pixel and the path's random state after its two jitter numbers.
struct CameraRay {
    float3 d{0.0f};
    std::uint32_t seed = 0;
};

// Lane k of v (the value itself for one lane).
template <class L, class V>
auto laneOf(const V& v, int k) {
    if constexpr (L::size == 1)
        return v;
    else
        return v[k];
}

// pcgHash over lanes: the same integer steps per lane.
template <class L>
typename L::U pcgHashLanes(typename L::U v) {
    const typename L::U s = v * 747796405u + 2891336453u;
    const typename L::U w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
    return (w >> 22u) ^ w;
}

// tentOffset over lanes.
template <class L>
typename L::F tentOffsetLanes(typename L::F r) {
    return L::select(r < 1.0f, L::sqrt(r) - 1.0f, 1.0f - L::sqrt(2.0f - r));
}

// The camera rays of the L::size pixels x0, x0 + 1, ... of row y, one per lane: per pixel the same
// operations in the same order as one pixel alone (`Lanes<1>`), so both kernels start the same paths.
template <class L>
void cameraRays(const CameraFrame& c, const Uniforms& U, std::uint32_t x0, std::uint32_t y, CameraRay* out) {
    using F = typename L::F;
    using I = typename L::I;
    using Uv = typename L::U;
    I lane{};
    if constexpr (L::size > 1)
        for (int k = 0; k < L::size; ++k) lane[k] = k;
    // The pixel index as the seed takes it: its low 32 bits.
    const std::uint32_t i0 = static_cast<std::uint32_t>(std::size_t(y) * c.W + x0);
    Uv seed = pcgHashLanes<L>((L::ubitsOf(L::fromBits(lane)) + i0) ^ c.sampleTerm);

    // Tent-filtered sub-pixel jitter; both numbers are drawn even when the offset is fixed.
    const F r1 = 2.0f * rndLanes<L>(seed, L::allLanes());
    const F r2 = 2.0f * rndLanes<L>(seed, L::allLanes());
    F ox = tentOffsetLanes<L>(r1), oy = tentOffsetLanes<L>(r2);
    if (U.params2.z > 0.5f) {
        ox = L::splat(U.params2.x);
        oy = L::splat(U.params2.y);
    }

    // Primary rays; image rows run downward.
    const F px = (L::toFloat(lane + static_cast<std::int32_t>(x0)) + 0.5f) + ox;
    const F py = (L::splat(static_cast<float>(y)) + 0.5f) + oy;
    if (c.equirect) {
        for (int k = 0; k < L::size; ++k) {
            out[k].seed = laneOf<L>(seed, k);
            out[k].d = equirectDir(float2(laneOf<L>(px, k), laneOf<L>(py, k)), c.size.x, c.size.y,
                                   U.params2.w, c.camFwd, c.camRight, c.camUp);
        }
        return;
    }
    const F nx = px / c.size.x * 2.0f - 1.0f;
    const F ny = py / c.size.y * 2.0f - 1.0f;
    // glm::normalize(camFwd + nx camRight - ny camUp), written out.
    const F dx = (c.camFwd.x + nx * c.camRight.x) - ny * c.camUp.x;
    const F dy = (c.camFwd.y + nx * c.camRight.y) - ny * c.camUp.y;
    const F dz = (c.camFwd.z + nx * c.camRight.z) - ny * c.camUp.z;
    const F inv = 1.0f / L::sqrt((dx * dx + dy * dy) + dz * dz);
    const F ux = dx * inv, uy = dy * inv, uz = dz * inv;
    for (int k = 0; k < L::size; ++k) {
        out[k].seed = laneOf<L>(seed, k);
        out[k].d = float3(laneOf<L>(ux, k), laneOf<L>(uy, k), laneOf<L>(uz, k));
    }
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
        CameraRay r;
        cameraRays<simd::Lanes<1>>(c, U, x, y, &r);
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
    // Rays in lane-wide runs; the walks are built in place (a copy of each would wait on its stores).
    constexpr int kRun = simd::kWidth;
    Slots<CameraRay, kWavefrontBatch + kRun> raySlots;
    CameraRay* r = raySlots.at;
    for (std::uint32_t k = 0; k < count; k += kRun) cameraRays<simd::Lanes<kRun>>(c, C.U, x0 + k, y, r + k);
    Slots<PathWalk<kGuides, V>, kWavefrontBatch> slots;
    PathWalk<kGuides, V>* walks = slots.at;
    for (std::uint32_t k = 0; k < count; ++k) std::construct_at(walks + k, c.ps, c.camPos, r[k].d, r[k].seed);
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
