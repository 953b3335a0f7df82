#include "shaders/PathTraceKernel.hpp"

#include <algorithm>

#include "shaders/NextEventEstimation.hpp"
#include "shaders/PathIntegrator.hpp"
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

template <bool kGuides, NeeVariant V>
void pathTraceGroup(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group) {
    PTBuffers p = ptSceneData(a);
    const Uniforms& U = p.U;
    SceneData& S = p.S;
    if (a.count<std::uint32_t>(PTBinding::stats) >= QACounter::count)
        S.dbg = a.buffer<std::uint32_t>(PTBinding::stats);
    S.dbgOn = (U.flags.x & FLAG_NEE_STATS) != 0;
    const FrameTargets f = frameTargets(a);

    const std::uint32_t W = U.dims.x, H = U.dims.y;
    const std::uint32_t firstRow = static_cast<std::uint32_t>(std::clamp(U.params1.z, 0.0f, 4294967040.0f));
    const bool equirect = (U.flags.x & FLAG_EQUIRECT) != 0;
    const bool albedoOnly = (U.flags.x & FLAG_ALBEDO) != 0;
    const bool writeGuides = kGuides && (U.flags.x & FLAG_MFX_GUIDES) != 0;
    const float3 camPos(U.camPos), camFwd(U.camFwd), camRight(U.camRight), camUp(U.camUp);
    const float2 size(static_cast<float>(W), static_cast<float>(H));

    PathStart ps;
    ps.coneW = 0.0f;
    ps.coneSpread = U.params0.z;
    ps.clampFrom = 2;
    ps.maxDepth = U.dims.w;
    ps.rrDepth = U.flags.y;
    ps.anyRough = false;
    ps.skipDirect = false;
    ps.glassGuides = true;

    const std::uint32_t sampleTerm = pcgHash(U.dims.z * 0x9E3779B9u + U.flags.z);

    group.forEachThread([&](const gpu::ThreadPosition& t) {
        const std::uint32_t x = t.threadPositionInGrid.x;
        const std::uint32_t y = t.threadPositionInGrid.y + firstRow;
        if (x >= W || y >= H) return;
        const std::size_t i = std::size_t(y) * W + x;
        if (i >= f.pixels) return;

        std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(i) ^ sampleTerm);

        // Tent-filtered sub-pixel jitter; both numbers are drawn even when the offset is fixed.
        const float r1 = 2.0f * rnd(seed);
        const float r2 = 2.0f * rnd(seed);
        float2 offset(tentOffset(r1), tentOffset(r2));
        if (U.params2.z > 0.5f) offset = float2(U.params2.x, U.params2.y);

        // Primary ray; image rows run downward.
        const float2 pixel = float2(static_cast<float>(x), static_cast<float>(y)) + 0.5f + offset;
        float3 d;
        if (equirect) {
            d = equirectDir(pixel, size.x, size.y, U.params2.w, camFwd, camRight, camUp);
        } else {
            const float2 ndc = pixel / size * 2.0f - 1.0f;
            d = glm::normalize(camFwd + ndc.x * camRight - ndc.y * camUp);
        }

        const PathOut path =
            tracePath<kGuides, V>(U, S, p.opAS, p.auxAS, p.glassAS, p.baseTex, camPos, d, ps, seed);

        float3 L = albedoOnly ? path.gAlb * U.params1.y : path.L;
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
            if (writeGuides && i < f.guidePixels) {
                float3 e0(0.0f);
                if (!albedoOnly && !badVec(path.E0)) e0 = glm::min(path.E0, L);
                const float covered = (e0.x > 0.0f || e0.y > 0.0f || e0.z > 0.0f) ? 1.0f : 0.0f;
                f.guideX[3 * i] += float4(path.gDiff, path.gRough);
                f.guideX[3 * i + 1] += float4(path.gSpec, 0.0f);
                f.guideX[3 * i + 2] += float4(e0, covered);
            }
        }
    });
}

template <bool kGuides>
gpu::KernelGroupFunction pathTraceFor(NeeVariant v) {
    if (v.ris)
        return v.stats ? &pathTraceGroup<kGuides, NeeVariant{true, true}>
                       : &pathTraceGroup<kGuides, NeeVariant{true, false}>;
    return v.stats ? &pathTraceGroup<kGuides, NeeVariant{false, true}>
                   : &pathTraceGroup<kGuides, NeeVariant{false, false}>;
}

} // namespace

namespace GPUProgram {

void addPathTraceKernels(gpu::ProgramTable& table) {
    table.addFunction("pathTrace", [](const gpu::VariantRequest& r) -> std::optional<gpu::ProgramFunction> {
        const bool guides = r.boolConstant(kGuidesIndex).value_or(false);
        const NeeVariant v = neeVariantFor(r);
        return gpu::ProgramFunction{gpu::FunctionType::kernel,
                                    guides ? pathTraceFor<true>(v) : pathTraceFor<false>(v)};
    });
}

} // namespace GPUProgram

} // namespace qm
