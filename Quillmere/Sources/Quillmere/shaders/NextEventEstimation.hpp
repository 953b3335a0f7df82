#pragma once
// Next-event estimation: the direct light the path integrator adds at each scattering vertex, from the sun
// disc, the sky, one lamp and the emissive model triangles. Each estimate draws a point or direction on its
// emitter, evaluates the vertex toward it, traces one shadow ray and weights the result against BSDF
// sampling with the power heuristic. The order of the estimates and of the random numbers they draw is
// fixed: the same seed must give the same path in every build.
//
// Two builds of the program add to the plain one: the resampled lamp choice (`NeeVariant::ris`) and the QA
// counters (`NeeVariant::stats`). They are compile-time variants, chosen when the library is made.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gpu/Library.hpp"
#include "gpu/RayQuery.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/LightChoice.hpp"
#include "shaders/LightSampling.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/ShaderTypes.hpp"
#include "shaders/ShadowRays.hpp"
#include "shaders/Sky.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// Which optional parts of next-event estimation a build of the program carries.
struct NeeVariant {
    bool ris = false;   // resampled lamp choice (the NEE_RIS_* modes)
    bool stats = false; // QA counters
};

// The variant a library's macros select: `QM_NEE_RIS` and `QM_NEE_STATS`, read as `#if` reads them.
inline NeeVariant neeVariantFor(const gpu::VariantRequest& r) {
    return NeeVariant{r.macroTrue("QM_NEE_RIS"), r.macroTrue("QM_NEE_STATS")};
}

// Counts one event, only in the counting build and only while counting is on for the dispatch.
template <NeeVariant V>
inline void neeCount(const SceneData& S, std::uint32_t slot) {
    if constexpr (V.stats) qaCountNee(S, slot);
}

// Counts slot, and slot + 4 at the path's first vertex (the lamp counters have a depth-1 copy).
template <NeeVariant V>
inline void neeCountLamp(const SceneData& S, std::uint32_t slot, std::uint32_t depth) {
    if constexpr (V.stats) {
        qaCountNee(S, slot);
        if (depth == 1u) qaCountNee(S, slot + 4u);
    }
}

inline bool nonZero(float3 c) {
    return maxComp(c) > 0.0f;
}

// What the estimates need of the scene and the frame: the structures shadow rays use and the switches.
struct NeeScene {
    const Uniforms& U;
    const SceneData& S;
    const gpu::AccelerationStructure* opAS;
    const gpu::AccelerationStructure* glassAS;

    bool flag(std::uint32_t bit) const { return (U.flags.x & bit) != 0u; }
    bool sunEstimated() const { return flag(FLAG_SUN) && !flag(FLAG_NO_LIGHT_NEE); }
    std::uint32_t lightCount() const { return flag(FLAG_NO_LIGHT_NEE) ? 0u : U.counts.x; }
    std::uint32_t emissiveCount() const { return flag(FLAG_NO_LIGHT_NEE) ? 0u : U.counts.y; }
    float sunPdf() const { return 1.0f / U.sunRadiance.w; }
    // The MIS weight of an estimate of density a against BSDF density b.
    float weight(float a, float b) const { return flag(FLAG_NEE_ONLY) ? 1.0f : misW(a, b); }
    float3 shadow(float3 o, float3 d, float tmax) const {
        return shadowTransmittance(opAS, glassAS, S, o, d, tmax);
    }
};

inline constexpr std::uint32_t kNoCounter = 0xFFFFFFFFu;

// A light estimate waiting for its shadow ray from o along the unit direction d up to tmax: once the
// ray's transmittance T is known it adds pre * T * w1 * w2 / div (times the sky toward d first, for a sky
// estimate, looked up at the angles sampleSky drew d with), and counts countA and countB when the ray was
// not blocked.
struct ShadowedLight {
    float3 o{0.0f}, d{0.0f};
    float tmax = 0.0f;
    float3 pre{0.0f};
    float w1 = 1.0f, w2 = 1.0f, div = 1.0f;
    bool clampIt = false;
    bool skyLight = false;    // pre still lacks the sky's radiance toward d
    bool blockedRule = false; // adds when T is not exactly 0 (or addBlocked), instead of when T > 0
    bool addBlocked = false;
    std::uint32_t countA = kNoCounter, countB = kNoCounter;
    float skyPhi = 0.0f, skyTheta = 0.0f; // a sky estimate's angles of d
};

// The running radiance of a path and the clamp it applies; a shadowed estimate is traced at once.
struct NeeSink {
    float3& L;
    bool& dropped;
    float clampLum;

    void add(float3 c, bool doClamp) { addC(L, c, doClamp, clampLum, dropped); }
    template <NeeVariant V>
    void shadowed(const NeeScene& E, const ShadowedLight& s);
};

// What a shadowed estimate adds once its shadow ray's transmittance T is known.
template <NeeVariant V>
inline void resolveShadowed(const NeeScene& E, const ShadowedLight& s, float3 T, NeeSink& out) {
    const bool open = nonZero(T);
    if (open) {
        if (s.countA != kNoCounter) neeCount<V>(E.S, s.countA);
        if (s.countB != kNoCounter) neeCount<V>(E.S, s.countB);
    }
    const bool adds = s.blockedRule ? (!(T.x == 0.0f && T.y == 0.0f && T.z == 0.0f) || s.addBlocked) : open;
    if (!adds) return;
    const float3 pre = s.skyLight ? s.pre * skyLookup(E.S, E.U, SkyDir{s.skyPhi, s.skyTheta, true}) : s.pre;
    out.add(pre * T * s.w1 * s.w2 / s.div, s.clampIt);
}

template <NeeVariant V>
inline void NeeSink::shadowed(const NeeScene& E, const ShadowedLight& s) {
    resolveShadowed<V>(E, s, E.shadow(s.o, s.d, s.tmax), *this);
}

// The shadowed estimates of one vertex, held until their shadow rays are traced together with other
// paths' (at most one each of sun, sky, lamp and emissive triangle).
struct PendingShadows {
    static constexpr std::uint32_t kMax = 4;
    ShadowedLight s[kMax];
    std::uint32_t count = 0;
};

// A sink that holds shadowed estimates back instead of tracing them.
struct DeferringSink {
    PendingShadows& pending;

    template <NeeVariant V>
    void shadowed(const NeeScene&, const ShadowedLight& s) {
        if (pending.count < PendingShadows::kMax) pending.s[pending.count++] = s;
    }
};

// The counters of a lamp estimate whose shadow ray was not blocked (with the depth-1 copy).
inline void lampCounters(ShadowedLight& s, std::uint32_t slot, std::uint32_t depth) {
    s.countA = slot;
    s.countB = depth == 1u ? slot + 4u : kNoCounter;
}

// An opaque vertex (surface, section cap or fitting) as the integrator hands it over.
struct OpaqueVertex {
    float3 x{0.0f};          // hit point
    float3 ng{0.0f};         // geometric normal, facing the arriving ray
    Basis frame{};           // tangent and bitangent of the shading frame
    float3 ns{0.0f};         // shading normal
    float3 v{0.0f};          // view direction in the shading frame
    BSDF bs{};               // the vertex's reflectance
    float3 xo{0.0f};         // shadow-ray origin
    int cell = -1;           // light-visibility grid cell, -1 for none
    std::uint32_t depth = 0; // scattering vertices so far, this one included
    float3 beta{1.0f};       // path throughput
    bool clampIt = false;
};

// The direction a path leaves an opaque vertex in, drawn from its BSDF with the three numbers that follow
// the estimates' (bsdfSampleDirection), and its f and density (bsdfEval's) when the estimates' four-lane
// evaluation had a lane free for it.
struct NextDirection {
    float3 l{0.0f};
    bool spec = false;
    bool evaluated = false;
    float3 f{0.0f};
    float pdf = 0.0f;
};

// A frosted pane vertex: the pane frame (gt, gb, ng) with ng on the incident side.
struct FrostedVertex {
    float3 x{0.0f};
    float3 ng{0.0f};
    Basis frame{};
    float3 gv{0.0f}; // -d in the pane frame (gv.z > 0)
    float galpha = 0.001f;
    float eta = 1.5f;
    float3 tint{1.0f};
    std::uint32_t depth = 0;
    float3 beta{1.0f};
    std::uint32_t clampFrom = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Resampled lamp choice
// ---------------------------------------------------------------------------------------------------------

// A one-candidate reservoir over lamp samples, with the running weight sum.
struct LampReservoir {
    float wSum = 0.0f;
    bool kept = false;
    float3 point{0.0f};
    float3 l{0.0f};
    float3 Le{0.0f};
    float target = 0.0f;
    float src = 0.0f;
};

// Streams one candidate (lamp li chosen with discrete probability pd) into the reservoir.
inline void risCandidate(const NeeScene& E, const OpaqueVertex& c, int li, float pd, LampReservoir& r,
                         std::uint32_t& seed) {
    const float2 ul = rnd2(seed);
    LightSample ls;
    if (!sampleLight(E.S.lights[li], c.x, ul, ls) || !(glm::dot(ls.dir, c.ng) > 0.0f)) return;
    const float3 l = toLocal(c.frame, c.ns, ls.dir);
    const float target = luminance(bsdfEvalTarget(c.bs, c.v, l) * ls.Le) * l.z;
    if (!(target > 0.0f) || !(ls.pdf > 0.0f)) return;
    const float src = pd * ls.pdf;
    const float wc = target / src;
    r.wSum += wc;
    if (rnd(seed) * r.wSum < wc) {
        r.kept = true;
        r.point = c.x + ls.dir * ls.dist;
        r.l = l;
        r.Le = ls.Le;
        r.target = target;
        r.src = src;
    }
}

// The resampled lamp estimate of an opaque vertex (modes NEE_RIS_TREE, and NEE_RIS_CELL inside a cell).
template <NeeVariant V, class Sink>
inline void risLampEstimate(const NeeScene& E, const OpaqueVertex& c, Sink& out, std::uint32_t& seed) {
    const SceneData& S = E.S;
    const std::uint32_t M = std::max(S.grid.mode.y, 1u);
    const float eps = S.grid.params.x;
    const bool cellMode = S.grid.mode.x == NEE_RIS_CELL;

    float branchP = 1.0f;
    bool treeBranch = !cellMode;
    if (cellMode) {
        treeBranch = rnd(seed) < eps;
        branchP = treeBranch ? eps : 1.0f - eps;
    }
    const uint4 range = cellMode ? S.cellRange[c.cell] : uint4(0u);

    LampReservoir r;
    if (cellMode && treeBranch) {
        // The defensive branch: one tree candidate, unless the list holds that lamp.
        float pmf = 0.0f;
        const int li = selectLight(S, c.x, c.ns, seed, pmf);
        if (li >= 0 && pmf > 0.0f && !cellListsLamp(S, c.cell, li)) risCandidate(E, c, li, pmf, r, seed);
        r.wSum *= static_cast<float>(M);
    } else if (!cellMode) {
        for (std::uint32_t m = 0; m < M; ++m) {
            float pmf = 0.0f;
            const int li = selectLight(S, c.x, c.ns, seed, pmf);
            if (li >= 0 && pmf > 0.0f) risCandidate(E, c, li, pmf, r, seed);
        }
    } else {
        // The list: up to eight independent draws from its distribution in one pass.
        constexpr std::uint32_t kMaxListDraws = 8;
        const std::uint32_t Mc = std::min(M, kMaxListDraws);
        float uu[kMaxListDraws];
        int choice[kMaxListDraws];
        float wChoice[kMaxListDraws];
        for (std::uint32_t m = 0; m < Mc; ++m) {
            uu[m] = rnd(seed);
            choice[m] = -1;
            wChoice[m] = 0.0f;
        }
        float tot = 0.0f;
        for (std::uint32_t k = 0; k < range.y; ++k) {
            const std::uint32_t e = S.cellEntry[range.x + k];
            const float wk = cellEntryWeight(S, e, c.x, c.ns);
            tot += wk;
            if (wk <= 0.0f) continue;
            const float p = wk / tot;
            for (std::uint32_t m = 0; m < Mc; ++m) {
                if (uu[m] < p) {
                    choice[m] = static_cast<int>(cellEntryLamp(e));
                    wChoice[m] = wk;
                    uu[m] = fmin(uu[m] / p, kOneMinusEpsilon);
                } else {
                    uu[m] = fmin((uu[m] - p) / (1.0f - p), kOneMinusEpsilon);
                }
            }
        }
        if (tot > 0.0f)
            for (std::uint32_t m = 0; m < Mc; ++m)
                if (choice[m] >= 0) risCandidate(E, c, choice[m], wChoice[m] / tot, r, seed);
        r.wSum *= static_cast<float>(M) / static_cast<float>(Mc);
    }

    if (!r.kept || !(r.wSum > 0.0f)) return;
    neeCountLamp<V>(S, QACounter::lampChoices, c.depth);
    neeCountLamp<V>(S, QACounter::lampNonZeroBsdf, c.depth);
    float pb = 0.0f;
    const float3 f = bsdfEval(c.bs, c.v, r.l, pb);
    const float mL = E.weight(branchP * r.src, pb);
    const float3 so = r.point - c.xo;
    const float sd = glm::length(so);
    if (!nonZero(f) || !(mL > 0.0f) || !(sd > 0.0f)) return;
    ShadowedLight s;
    s.o = c.xo;
    s.d = so / sd;
    s.tmax = sd * 0.999f - 1e-4f;
    s.pre = c.beta * f * r.Le * r.l.z;
    s.w1 = mL;
    s.w2 = r.wSum;
    s.div = r.target * static_cast<float>(M) * branchP;
    s.clampIt = c.clampIt;
    lampCounters(s, QACounter::lampUnoccluded, c.depth);
    out.template shadowed<V>(E, s);
}

// ---------------------------------------------------------------------------------------------------------
// The estimates of an opaque vertex: sun, sky, one lamp, emissive triangles, in this order
// ---------------------------------------------------------------------------------------------------------

// True when the lamp estimate of an opaque vertex in `cell` is the resampled one, which makes its own choice.
template <NeeVariant V>
inline bool lampResampled(const SceneData& S, int cell) {
    if constexpr (V.ris) {
        const std::uint32_t mode = S.grid.mode.x;
        return mode == NEE_RIS_TREE || (mode == NEE_RIS_CELL && cell >= 0);
    }
    return false;
}

// True when the estimates of an opaque vertex in `cell` choose their lamp with `chooseLight`.
template <NeeVariant V>
inline bool choosesLamp(const NeeScene& E, int cell) {
    return E.lightCount() > 0u && !lampResampled<V>(E.S, cell);
}

// The random state at which an opaque vertex's lamp choice starts, from the state its estimates start from:
// past the sun's two numbers and the sky's four.
inline std::uint32_t lampChoiceSeed(const NeeScene& E, std::uint32_t seed) {
    if (E.sunEstimated()) rnd2(seed);
    if (E.flag(FLAG_SKY_NEE)) {
        for (int k = 0; k < 4; ++k) rnd(seed);
    }
    return seed;
}

// The lamp choice of an opaque vertex, as its estimates would make it, to be made ahead with other
// vertices' (`chooseLights`); seed is the state the estimates start from.
inline LampChoice lampChoiceOf(const NeeScene& E, const OpaqueVertex& c, std::uint32_t seed) {
    LampChoice ch;
    ch.x = c.x;
    ch.n = c.ns;
    ch.cell = c.cell;
    ch.seedIn = lampChoiceSeed(E, seed);
    return ch;
}

// With `next`, the path's next direction is drawn after the estimates' numbers, and evaluated in a lane the
// estimates leave free. `made`, when given, is the vertex's lamp choice made ahead from the same point and
// state (lampChoiceOf).
template <NeeVariant V, class Sink>
inline void estimateOpaqueVertex(const NeeScene& E, const OpaqueVertex& c, Sink& out, std::uint32_t& seed,
                                 NextDirection* next = nullptr, const LampChoice* made = nullptr) {
    const Uniforms& U = E.U;
    const SceneData& S = E.S;

    // The cell's lamp list is fetched while the sun and the sky are estimated (the integrator fetched the
    // cell's range when it found the cell).
    if (E.lightCount() > 0u && c.cell >= 0 && neeModeUsesCells(S.grid.mode.x) && S.cellEntry) {
        const uint4 range = S.cellRange[c.cell];
        if (range.y > 0u) __builtin_prefetch(S.cellEntry + range.x);
        if (range.y > 16u) __builtin_prefetch(S.cellEntry + range.x + 16u);
    }

    // The sky sample's tables are fetched ahead, its guide cell while the sun is drawn and the cell's columns
    // while the lamp is: its four numbers follow the sun's two.
    SkyAhead skyNext;
    if (E.flag(FLAG_SKY_NEE)) {
        std::uint32_t ahead = seed;
        if (E.sunEstimated()) rnd2(ahead);
        // Drawn as the estimate draws them below, so that the four numbers land in the same places.
        const float4 u(rnd(ahead), rnd(ahead), rnd(ahead), rnd(ahead));
        skyNext = skyAhead(S, U, u);
    }

    // Every estimate first draws its direction (with its random numbers in their order); the BSDF is then
    // evaluated toward the four directions at once, and the estimates are handed on in the same order.
    // A direction left below the surface evaluates to nothing.
    enum { kSun, kSky, kLamp, kEmissive };
    float3 l[4] = {float3(0.0f, 0.0f, -1.0f), float3(0.0f, 0.0f, -1.0f), float3(0.0f, 0.0f, -1.0f),
                   float3(0.0f, 0.0f, -1.0f)};
    bool drawn[4] = {false, false, false, false};

    // Sun disc: a direction uniform in its cone.
    float3 sunDir(0.0f);
    if (E.sunEstimated()) {
        sunDir = sampleCone(float3(U.sunDir), U.sunDir.w, rnd2(seed));
        drawn[kSun] = glm::dot(sunDir, c.ng) > 0.0f;
        if (drawn[kSun]) l[kSun] = toLocal(c.frame, c.ns, sunDir);
    }

    // Sky: its numbers now; the direction from the tables once they have arrived.
    float4 skyU(0.0f);
    if (E.flag(FLAG_SKY_NEE)) skyU = float4(rnd(seed), rnd(seed), rnd(seed), rnd(seed));
    prefetchSkyColumns(skyNext);

    // One lamp.
    PendingShadows resampledLamp; // the resampled estimate, handed on in the lamp's place
    int li = -1;
    float pmf = 0.0f;
    LightSample ls;
    if (E.lightCount() > 0u) {
        neeCountLamp<V>(S, QACounter::lampNeeVertices, c.depth);
        const bool resampled = lampResampled<V>(S, c.cell);
        if (resampled) {
            DeferringSink held{resampledLamp};
            risLampEstimate<V>(E, c, held, seed);
        } else {
            // The cell is -1 in the tree modes, so the list is used exactly where a BSDF-sampled hit's
            // probability uses it.
            // A choice made ahead is used only from the state it was made from.
            if (made && made->seedIn == seed) {
                li = made->li;
                pmf = made->q;
                seed = made->seed;
            } else {
                li = chooseLight(S, c.x, c.ns, c.cell, seed, pmf);
            }
            const float2 ul = rnd2(seed);
            if (li >= 0 && pmf > 0.0f) {
                neeCountLamp<V>(S, QACounter::lampChoices, c.depth);
                drawn[kLamp] = sampleLight(S.lights[li], c.x, ul, ls) && glm::dot(ls.dir, c.ng) > 0.0f;
                if (drawn[kLamp]) l[kLamp] = toLocal(c.frame, c.ns, ls.dir);
            }
        }
    }

    // Emissive model triangles, skipped by roulette where the grid's bake saw none: a point uniform on one.
    const std::uint32_t emCount = E.emissiveCount();
    float pEm = 0.0f, emPmf = 0.0f, emArea = 0.0f, emD2 = 0.0f, emCos = 0.0f;
    float3 emY(0.0f), emRadiance(0.0f);
    if (emCount > 0u) {
        pEm = emissiveNeeProb(S, c.cell);
        if (pEm >= 1.0f || rnd(seed) < pEm) {
            const std::uint32_t k = static_cast<std::uint32_t>(searchCdf(S.emCdf, emCount, rnd(seed)));
            const EmissiveTri et = S.emTris[std::min(k, emCount - 1u)];
            const OpaqueTri& rec = S.opTri[et.tri];
            const float3 p0 = rec.p0;
            const float3 p1 = rec.p1;
            const float3 p2 = rec.p2;

            const float su = std::sqrt(rnd(seed));
            const float u2 = rnd(seed);
            const float3 y = p0 * (1.0f - su) + p1 * (u2 * su) + p2 * ((1.0f - u2) * su);

            float3 en = glm::cross(p1 - p0, p2 - p0);
            const float el = glm::length(en);
            const float3 dd = y - c.x;
            const float d2 = glm::dot(dd, dd);
            if (el > 1e-20f && d2 > 1e-10f) {
                en /= el;
                if (et.flags & EM_FLIP) en = -en;
                const float dist = std::sqrt(d2);
                const float3 ld = dd / dist;
                const float cosL =
                    (et.flags & EM_TWO_SIDED) ? std::fabs(glm::dot(ld, en)) : -glm::dot(ld, en);
                if (cosL > 1e-6f && glm::dot(ld, c.ng) > 0.0f) {
                    drawn[kEmissive] = true;
                    l[kEmissive] = toLocal(c.frame, c.ns, ld);
                    emPmf = et.pmf;
                    emArea = et.area;
                    emD2 = d2;
                    emCos = cosL;
                    emY = y;
                    emRadiance = float3(S.mats[rec.info.x].emission);
                }
            }
        }
    }

    float skyPdf = 0.0f;
    float3 skyDir(0.0f);
    SkyDir skyAt;
    if (E.flag(FLAG_SKY_NEE)) {
        skyDir = sampleSky(S, U, skyU, skyPdf, skyAt, skyNext);
        drawn[kSky] = skyPdf > 0.0f && glm::dot(skyDir, c.ng) > 0.0f;
        if (drawn[kSky]) l[kSky] = toLocal(c.frame, c.ns, skyDir);
    }

    if (next) next->l = bsdfSampleDirection(c.bs, c.v, rnd3(seed), next->spec);
    if (!(drawn[kSun] || drawn[kSky] || drawn[kLamp] || drawn[kEmissive]) && resampledLamp.count == 0) return;
    int nextLane = -1;
    if (next) {
        for (int k = 0; k < 4 && nextLane < 0; ++k)
            if (!drawn[k]) nextLane = k;
        if (nextLane >= 0) l[nextLane] = next->l;
    }
    const BSDFEvals f = bsdfEval4(c.bs, c.v, l);
    if (nextLane >= 0) {
        next->evaluated = true;
        next->f = f.f[nextLane];
        next->pdf = f.pdf[nextLane];
    }

    if (drawn[kSun] && nonZero(f.f[kSun])) {
        neeCount<V>(S, QACounter::sunShadowRays);
        const float sunPdf = E.sunPdf();
        ShadowedLight s;
        s.o = c.xo;
        s.d = sunDir;
        s.tmax = BIG;
        s.pre = c.beta * f.f[kSun] * l[kSun].z * float3(U.sunRadiance);
        s.w1 = E.weight(sunPdf, f.pdf[kSun]);
        s.div = sunPdf;
        s.clampIt = c.clampIt;
        s.countA = QACounter::sunUnoccluded;
        out.template shadowed<V>(E, s);
    }

    if (drawn[kSky] && nonZero(f.f[kSky])) {
        neeCount<V>(S, QACounter::skyShadowRays);
        // A blocked ray (T exactly 0) adds +0 when all the other factors are finite, which changes nothing;
        // only a non-finite factor (counted as a dropped sample) needs the full product.
        const float3 bf = c.beta * f.f[kSky] * l[kSky].z;
        const float w = E.weight(skyPdf, f.pdf[kSky]);
        ShadowedLight s;
        s.o = c.xo;
        s.d = skyDir;
        s.tmax = BIG;
        s.pre = bf;
        s.w1 = w;
        s.div = skyPdf;
        s.clampIt = c.clampIt;
        s.skyLight = true;
        s.skyPhi = skyAt.phi;
        s.skyTheta = skyAt.theta;
        s.blockedRule = true;
        s.addBlocked = !E.flag(FLAG_SKY_FINITE) || badVec(bf) || badFloat(w);
        s.countA = QACounter::skyUnoccluded;
        out.template shadowed<V>(E, s);
    }

    for (std::uint32_t k = 0; k < resampledLamp.count; ++k) out.template shadowed<V>(E, resampledLamp.s[k]);
    if (drawn[kLamp] && nonZero(f.f[kLamp])) {
        neeCountLamp<V>(S, QACounter::lampNonZeroBsdf, c.depth);
        const float pl = pmf * ls.pdf;
        // Aim at the sampled point itself, from the offset origin.
        const float3 so = (c.x + ls.dir * ls.dist) - c.xo;
        const float sd = glm::length(so);
        if (sd > 0.0f) {
            ShadowedLight s;
            s.o = c.xo;
            s.d = so / sd;
            s.tmax = sd * 0.999f - 1e-4f;
            s.pre = c.beta * f.f[kLamp] * l[kLamp].z * ls.Le;
            s.w1 = E.weight(pl, f.pdf[kLamp]);
            s.div = pl;
            s.clampIt = c.clampIt;
            lampCounters(s, QACounter::lampUnoccluded, c.depth);
            out.template shadowed<V>(E, s);
        }
    }

    if (drawn[kEmissive] && nonZero(f.f[kEmissive])) {
        const float pl = pEm * emPmf * emD2 / (emArea * emCos);
        // Aim at y itself: aiming along y - x from the offset origin can clip the emitter.
        const float3 so = emY - c.xo;
        const float sd = glm::length(so);
        if (sd > 0.0f) {
            neeCount<V>(S, QACounter::emissiveShadowRays);
            ShadowedLight s;
            s.o = c.xo;
            s.d = so / sd;
            s.tmax = sd * 0.999f;
            s.pre = c.beta * f.f[kEmissive] * l[kEmissive].z * emRadiance;
            s.w1 = E.weight(pl, f.pdf[kEmissive]);
            s.div = pl;
            s.clampIt = c.clampIt;
            s.countA = QACounter::emissiveUnoccluded;
            out.template shadowed<V>(E, s);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The estimates of a frosted pane: sun, sky (either side of the pane), one lamp on the incident side.
// Returns the grid cell the lamp choice used (-1 when no lamp is estimated).
// ---------------------------------------------------------------------------------------------------------
template <NeeVariant V, class Sink>
inline int estimateFrostedVertex(const NeeScene& E, const FrostedVertex& c, Sink& out, std::uint32_t& seed) {
    const Uniforms& U = E.U;
    const SceneData& S = E.S;
    // The pane is a smooth secondary source: its sun and sky light reaching the first surface is not clamped.
    const bool clampSunSky = c.depth >= c.clampFrom + 1u;
    const bool clampLamp = c.depth >= c.clampFrom;

    if (E.sunEstimated()) {
        const float3 ld = sampleCone(float3(U.sunDir), U.sunDir.w, rnd2(seed));
        const float3 l = toLocal(c.frame, c.ng, ld);
        float pb = 0.0f;
        const float3 f = frostedEval(c.gv, l, c.galpha, c.eta, c.tint, pb);
        if (nonZero(f)) {
            const float sunPdf = E.sunPdf();
            ShadowedLight s;
            s.o = offsetRay(c.x, l.z > 0.0f ? c.ng : -c.ng);
            s.d = ld;
            s.tmax = BIG;
            s.pre = c.beta * f * std::fabs(l.z) * float3(U.sunRadiance);
            s.w1 = E.weight(sunPdf, pb);
            s.div = sunPdf;
            s.clampIt = clampSunSky;
            out.template shadowed<V>(E, s);
        }
    }

    if (E.flag(FLAG_SKY_NEE)) {
        const float4 u(rnd(seed), rnd(seed), rnd(seed), rnd(seed));
        float pl = 0.0f;
        SkyDir at;
        const float3 ld = sampleSky(S, U, u, pl, at);
        if (pl > 0.0f) {
            const float3 l = toLocal(c.frame, c.ng, ld);
            float pb = 0.0f;
            const float3 f = frostedEval(c.gv, l, c.galpha, c.eta, c.tint, pb);
            if (nonZero(f)) {
                ShadowedLight s;
                s.o = offsetRay(c.x, l.z > 0.0f ? c.ng : -c.ng);
                s.d = ld;
                s.tmax = BIG;
                s.pre = c.beta * f * std::fabs(l.z);
                s.w1 = E.weight(pl, pb);
                s.div = pl;
                s.clampIt = clampSunSky;
                s.skyLight = true;
                s.skyPhi = at.phi;
                s.skyTheta = at.theta;
                out.template shadowed<V>(E, s);
            }
        }
    }

    int fcell = -1;
    if (E.lightCount() > 0u) {
        // Lamps behind the pane are left to its transmitted rays, which weigh them 1.
        fcell = lightCellOf(S, c.x, c.ng);
        float pmf = 0.0f;
        const int li = chooseLight(S, c.x, c.ng, fcell, seed, pmf);
        const float2 ul = rnd2(seed);
        LightSample ls;
        if (li >= 0 && pmf > 0.0f && sampleLight(S.lights[li], c.x, ul, ls) &&
            glm::dot(ls.dir, c.ng) > 0.0f) {
            const float3 l = toLocal(c.frame, c.ng, ls.dir);
            float pb = 0.0f;
            const float3 f = frostedEval(c.gv, l, c.galpha, c.eta, c.tint, pb);
            if (nonZero(f)) {
                const float pl = pmf * ls.pdf;
                const float3 fxo = offsetRay(c.x, c.ng);
                const float3 so = (c.x + ls.dir * ls.dist) - fxo;
                const float sd = glm::length(so);
                if (sd > 0.0f) {
                    ShadowedLight s;
                    s.o = fxo;
                    s.d = so / sd;
                    s.tmax = sd * 0.999f - 1e-4f;
                    s.pre = c.beta * f * l.z * ls.Le;
                    s.w1 = E.weight(pl, pb);
                    s.div = pl;
                    s.clampIt = clampLamp;
                    out.template shadowed<V>(E, s);
                }
            }
        }
    }
    return fcell;
}

} // namespace qm
