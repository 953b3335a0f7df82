#pragma once
// The path integrator: one light path followed backwards from a starting ray through the GPU scene, with
// the radiance arriving along the ray and the first-hit guides the denoisers and white balance use. Serves
// the path-tracing kernel (camera rays) and the probe bake (rays from points in free space).
//
// The path meets the opaque triangles, the auxiliary set (glass, then the lamps' fittings) and, for shadow
// rays, the glass alone. Clear glass is a Fresnel choice between a mirror reflection and a tinted straight
// pass; frosted glass and every opaque surface are scattering vertices with next-event estimation, BSDF
// continuation, multiple importance sampling, a firefly clamp, a caustics rule and Russian roulette.
//
// `kGuides` carries the temporal denoiser's extra guides; with it false they keep their initial values and
// the radiance is bit for bit the same.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gpu/RayQuery.hpp"
#include "gpu/Texture.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/BaseTexture.hpp"
#include "shaders/LightChoice.hpp"
#include "shaders/LightSampling.hpp"
#include "shaders/NextEventEstimation.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/ShaderTypes.hpp"
#include "shaders/ShadowRays.hpp"
#include "shaders/Sky.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// Rays one path may trace, passes through glass and fittings included.
inline constexpr int kMaxPathRays = 64;
// Straight passes `guideBehindGlass` follows past clear panes.
inline constexpr int kMaxGuidePasses = 8;
// The distance guide of the sky.
inline constexpr float kSkyGuideDepth = 10000.0f;

// How a path starts: camera paths and probe paths differ only in these.
struct PathStart {
    float coneW = 0.0f;          // ray-cone width at the origin (m)
    float coneSpread = 0.0f;     // ray-cone spread angle (rad)
    std::uint32_t clampFrom = 2; // contributions found at this depth or deeper are clamped
    std::uint32_t maxDepth = 1;  // most scattering vertices
    std::uint32_t rrDepth = 1;   // Russian roulette from this depth
    bool anyRough = false;       // the path already left a rough surface
    bool skipDirect = false;     // leave out the sun disc and lamps seen on the first segment
    bool glassGuides = true; // a clear-glass reflection before the first hit takes the guides behind the pane
};

struct PathOut {
    float3 L{0.0f};
    float3 gAlb{1.0f};
    float3 gNrm{0.0f};
    float gDepth = kSkyGuideDepth;
    float3 gDiff{0.0f};
    float3 gSpec{0.0f};
    float gRough = 1.0f;
    float3 E0{0.0f};
    float firstDist = BIG;
    bool firstBack = false;
    bool dropped = false;
};

// The guides found behind a clear pane.
struct GuideHit {
    float3 alb{1.0f};
    float3 nrm{0.0f};
    float dist = kSkyGuideDepth;
    float3 diff{0.0f};
    float3 spec{0.0f};
    float rough = 1.0f;
};

// ---------------------------------------------------------------------------------------------------------
// Surface geometry of a hit
// ---------------------------------------------------------------------------------------------------------

// A triangle's three corners.
struct TriCorners {
    float3 p0, p1, p2;
};

// A triangle's three vertices from a position and an index buffer.
struct TriVerts : TriCorners {
    std::uint32_t i0, i1, i2;
};

inline TriVerts triVerts(const packed_float3* P, const std::uint32_t* I, std::uint32_t prim) {
    const std::size_t k = static_cast<std::size_t>(prim) * 3u;
    TriVerts t;
    t.i0 = I[k];
    t.i1 = I[k + 1];
    t.i2 = I[k + 2];
    t.p0 = P[t.i0];
    t.p1 = P[t.i1];
    t.p2 = P[t.i2];
    return t;
}

// An opaque triangle's corners from its shading record.
inline TriCorners triCorners(const OpaqueTri& r) {
    return TriCorners{float3(r.p0), float3(r.p1), float3(r.p2)};
}

// The two lines of an opaque triangle's shading record, fetched ahead of its hit.
inline void prefetchOpaqueTri(const SceneData& S, std::uint32_t prim) {
    const char* line = reinterpret_cast<const char*>(S.opTri + prim);
    __builtin_prefetch(line);
    __builtin_prefetch(line + 64);
}

inline float3 baryPoint(const TriCorners& t, float u, float v) {
    return t.p0 * (1.0f - u - v) + t.p1 * u + t.p2 * v;
}

// The winding normal of a triangle, or -d for a degenerate one.
inline float3 windingNormal(const TriCorners& t, float3 d) {
    const float3 n = glm::cross(t.p1 - t.p0, t.p2 - t.p0);
    const float len = glm::length(n);
    return len > 1e-20f ? n / len : -d;
}

inline float3 facing(float3 n, float3 d) {
    return glm::dot(n, d) > 0.0f ? -n : n;
}

// The interpolated vertex normal, on the side of the (facing) geometric normal; ng when it is degenerate.
inline float3 shadingNormal(const OpaqueTri& r, float u, float v, float3 ng) {
    const float3 n = float3(r.n0) * (1.0f - u - v) + float3(r.n1) * u + float3(r.n2) * v;
    const float len = glm::length(n);
    if (!(len > 1e-6f)) return ng;
    const float3 ns = n / len;
    return glm::dot(ns, ng) < 0.0f ? -ns : ns;
}

// Base colour of an opaque hit with corners t and texture coordinates uv0..uv2, textured with the cone's
// footprint when the material has a layer.
inline float3 surfaceBaseColor(const gpu::Texture* baseTex, const Material& m, const TriCorners& t,
                               float2 uv0, float2 uv1, float2 uv2, float u, float v, float3 d,
                               float footprint) {
    const float3 base(m.baseColor);
    if (!(m.extra.x >= 0.0f)) return base;
    const float4 texel = sampleBaseTexture(baseTex, m, t.p0, t.p1, t.p2, uv0, uv1, uv2, u, v, d, footprint);
    return texturedBaseColor(base, texel);
}

// The same from the indexed arrays (the raster passes); the base colour when there are no coordinates.
inline float3 surfaceBaseColor(const SceneData& S, const gpu::Texture* baseTex, const Material& m,
                               const TriVerts& t, float u, float v, float3 d, float footprint) {
    if (!S.opUV) return float3(m.baseColor);
    return surfaceBaseColor(baseTex, m, t, S.opUV[t.i0], S.opUV[t.i1], S.opUV[t.i2], u, v, d, footprint);
}

// The same from an opaque triangle's shading record (the path tracer).
inline float3 surfaceBaseColor(const gpu::Texture* baseTex, const Material& m, const OpaqueTri& r,
                               const TriCorners& t, float u, float v, float3 d, float footprint) {
    return surfaceBaseColor(baseTex, m, t, r.uv0, r.uv1, r.uv2, u, v, d, footprint);
}

// ---------------------------------------------------------------------------------------------------------
// Guides behind a clear pane
// ---------------------------------------------------------------------------------------------------------

// Follows the straight ray past further clear panes to the first opaque surface, fitting or frosted pane,
// so that a window's guides describe the room behind it even when Fresnel chose the reflection.
inline GuideHit guideBehindGlass(const SceneData& S, const gpu::AccelerationStructure* opAS,
                                 const gpu::AccelerationStructure* auxAS, const gpu::Texture* baseTex,
                                 float3 o, float3 d, float travelled, float coneW, float coneSpread,
                                 float texScale) {
    GuideHit g;
    g.nrm = -d;
    for (int pass = 0; pass < kMaxGuidePasses; ++pass) {
        const gpu::RayHit op = gpu::closestHit(opAS, o, d, 0.0f, BIG);
        const float tOp = op ? op.distance : BIG;
        const gpu::RayHit ax = gpu::closestHit(auxAS, o, d, 0.0f, tOp);
        const bool aux = ax && ax.distance < tOp;
        if (!aux && !op) return g;

        if (aux) {
            const TriVerts t = triVerts(S.auxPos, S.auxIdx, ax.primitiveIndex);
            const float3 x = baryPoint(t, ax.u, ax.v);
            const float3 ng = facing(windingNormal(t, d), d);
            travelled += ax.distance;
            coneW += coneSpread * ax.distance;
            const uint2 info = S.auxInfo[ax.primitiveIndex];
            if (info.x == AUX_GLASS) {
                const Material& gm = S.mats[info.y];
                if (gm.extra.y > 0.0f) {
                    const float3 tint(gm.baseColor);
                    return GuideHit{
                        glm::max(tint, float3(0.02f)), ng, travelled, tint, float3(0.04f), gm.extra.y};
                }
            } else if (info.x == AUX_LIGHT) {
                return GuideHit{float3(1.0f), ng, travelled, float3(0.8f), float3(0.04f), 0.5f};
            }
            o = offsetRay(x, -ng);
            continue;
        }

        const OpaqueTri& rec = S.opTri[op.primitiveIndex];
        const TriCorners t = triCorners(rec);
        const float3 ng = facing(windingNormal(t, d), d);
        const float3 ns = shadingNormal(rec, op.u, op.v, ng);
        travelled += op.distance;
        coneW += coneSpread * op.distance;
        const Material& m = S.mats[rec.info.x];
        const float3 base = surfaceBaseColor(baseTex, m, rec, t, op.u, op.v, d, coneW * texScale);
        const float r = shadingRoughness(m.params.x);
        const float mu = fmax(-glm::dot(d, ns), 1e-4f);
        const BSDF bs = makeBSDF(S.dfg, S.dfgAvg, base, std::clamp(m.params.y, 0.0f, 1.0f), r, mu);
        return GuideHit{glm::max(base, float3(0.02f)), ns, travelled, bs.diffuse * PI, bs.specView, r};
    }
    return g;
}

// ---------------------------------------------------------------------------------------------------------
// The path
// ---------------------------------------------------------------------------------------------------------

// The material of a scattering vertex: an opaque surface, a section cap or a fitting.
struct ShadingPoint {
    float3 x{0.0f};
    float3 ng{0.0f};
    float3 ns{0.0f};
    float3 base{0.0f};
    float metallic = 0.0f;
    float rough = 0.5f;
};

// What every path of a dispatch shares: the frame, the scene, its structures and how paths start.
struct PathScene {
    const Uniforms& U;
    const SceneData& S;
    const gpu::AccelerationStructure* opAS;
    const gpu::AccelerationStructure* auxAS;
    const gpu::AccelerationStructure* glassAS;
    const gpu::Texture* baseTex;
    PathStart ps;
};

// One path between its ray queries: the ray it traces next and everything its next vertex needs. The path
// integrator is this walk driven one ray at a time (`tracePath`); the wavefront kernel drives a batch of
// walks with packets of rays. A walk's decisions depend only on its own random state, so it gives the same
// path whichever way it is driven.
template <bool kGuides, NeeVariant V = NeeVariant{}>
struct PathWalk {
    float3 o{0.0f}, d{0.0f, 0.0f, 1.0f}; // the ray to trace next
    std::uint32_t seed = 0;
    bool alive = true;
    int rays = 0;

    PathOut out; // the radiance (out.L), the guides and the first hit, as they stand
    float3 beta{1.0f};
    float3 prevX{0.0f};
    float3 prevN{0.0f, 1.0f, 0.0f};
    float prevPdf = 0.0f;
    bool prevDelta = true;
    bool anyRough = false;
    bool afterRoughDelta = false;
    bool prevFrosted = false;
    bool guideDone = false;
    bool matGuide = false;
    int prevCell = -1;
    float coneW = 0.0f;
    float coneSpread = 0.0f;
    std::uint32_t depth = 0;
    float travelled = 0.0f;

    PathWalk() = default;
    PathWalk(const PathStart& ps, float3 origin, float3 direction, std::uint32_t seed0)
        : o(origin), d(direction), seed(seed0), prevX(origin), anyRough(ps.anyRough), coneW(ps.coneW),
          coneSpread(ps.coneSpread) {}

    // The walk's result once it ended.
    PathOut result() {
        noteE0();
        return out;
    }

    // Takes the hits of the ray (o, d) in the opaque structure and, before the opaque hit, in the auxiliary
    // one; adds what the ray found, and either sets the next ray or ends the walk.
    void advance(const PathScene& C, const gpu::RayHit& op, const gpu::RayHit& ax) {
        OpaqueVertex vx;
        if (reachVertex<false>(C, op, ax, nullptr, vx)) shadeVertex<false>(C, vx, nullptr, nullptr);
        countRay();
    }

    // The same step in two parts, holding the vertex's shadowed light estimates back in `pending` (emptied
    // first; `settle` adds them once their shadow rays are traced), so that a batch can make its vertices'
    // lamp choices together between the parts: up to the opaque vertex the hits make, true when there is one
    // (then held in vx, and the walk is advanced by `advanceFromVertex`), false when the step is done without
    // one.
    bool advanceToVertex(const PathScene& C, const gpu::RayHit& op, const gpu::RayHit& ax,
                         PendingShadows& pending, OpaqueVertex& vx) {
        pending.count = 0;
        if (reachVertex<true>(C, op, ax, &pending, vx)) return true;
        countRay();
        return false;
    }

    // The lamp choice vertex vx's estimates make with `chooseLight`, to be made ahead; false when they make
    // none.
    bool lampChoice(const PathScene& C, const OpaqueVertex& vx, LampChoice& ch) const {
        const NeeScene E{C.U, C.S, C.opAS, C.glassAS};
        if (!choosesLamp<V>(E, vx.cell)) return false;
        ch = lampChoiceOf(E, vx, seed);
        return true;
    }

    // The rest of the step from vertex vx, with its lamp choice made ahead (or null).
    void advanceFromVertex(const PathScene& C, const OpaqueVertex& vx, PendingShadows& pending,
                           const LampChoice* made) {
        shadeVertex<true>(C, vx, &pending, made);
        countRay();
    }

    // Adds the held estimates, T[k] being the transmittance of pending.s[k]'s shadow ray.
    void settle(const PathScene& C, const PendingShadows& pending, const float3* T) {
        const NeeScene E{C.U, C.S, C.opAS, C.glassAS};
        NeeSink sink{out.L, out.dropped, C.U.params0.x};
        for (std::uint32_t k = 0; k < pending.count; ++k) resolveShadowed<V>(E, pending.s[k], T[k], sink);
    }

private:
    void end() { alive = false; }
    // A step traced one more ray of the path; the walk ends at the path's ray limit.
    void countRay() {
        if (alive && ++rays >= kMaxPathRays) alive = false;
    }
    bool endStep() {
        alive = false;
        return false;
    }

    // The weight of an emitter hit by a BSDF-sampled ray whose estimate had density pl.
    float hitWeight(const NeeScene& E, float pl) const {
        return E.flag(FLAG_NEE_ONLY) ? (pl > 0.0f ? 0.0f : 1.0f) : misW(prevPdf, pl);
    }
    void setGuides(float3 alb, float3 nrm, float dist) {
        if (guideDone) return;
        out.gAlb = alb;
        out.gNrm = nrm;
        out.gDepth = dist;
        guideDone = true;
    }
    void setMaterialGuides(float3 diff, float3 spec, float rough) {
        if constexpr (kGuides) {
            if (matGuide) return;
            out.gDiff = diff;
            out.gSpec = spec;
            out.gRough = rough;
            matGuide = true;
        }
    }
    void noteE0() {
        if constexpr (kGuides)
            if (depth == 0u) out.E0 = out.L;
    }
    // Russian roulette; false ends the path.
    bool survive(const PathStart& ps) {
        if (depth < ps.rrDepth) return true;
        const float q = fmin(maxComp(beta), 0.95f);
        if (rnd(seed) >= q) return false;
        beta /= q;
        return true;
    }
    // A new throughput that is not finite, or no longer positive, ends the path.
    bool throughputDead() {
        if (badVec(beta)) {
            out.dropped = true;
            return true;
        }
        return !(maxComp(beta) > 0.0f);
    }

    // Runs a vertex's light estimates through the sink: traced at once, or held back in `pending`.
    template <bool kDefer, class Estimate>
    static auto estimate(NeeSink& sink, PendingShadows* pending, const Estimate& e) {
        if constexpr (kDefer) {
            DeferringSink held{*pending};
            return e(held);
        } else {
            return e(sink);
        }
    }

    // True when the hits make an opaque vertex, held in vx for `shadeVertex`; false when the step ended
    // without one (the walk ended, or the ray goes on past glass or a fitting's proxy).
    template <bool kDefer>
    [[gnu::noinline]] bool reachVertex(const PathScene& C, const gpu::RayHit& op, const gpu::RayHit& ax,
                                       PendingShadows* pending, OpaqueVertex& vx) {
        const Uniforms& U = C.U;
        const SceneData& S = C.S;
        const PathStart& ps = C.ps;
        const NeeScene E{U, S, C.opAS, C.glassAS};
        NeeSink sink{out.L, out.dropped, U.params0.x};
        const bool direct0 = ps.skipDirect && depth == 0u;
        // Light reaching a rough surface through a clear-glass mirror reflection is left out.
        const bool causticBlocked = E.flag(FLAG_NO_CAUSTICS) && afterRoughDelta;
        const float tOp = op ? op.distance : BIG;
        const bool aux = ax && ax.distance < tOp;

        // Escape: the sky, and the sun disc when the ray falls inside it.
        if (!aux && !op) {
            // The angles of d once, for both the density and the lookup.
            const SkyDir sd = skyDir(d);
            float ws = 1.0f;
            if (!prevDelta && E.flag(FLAG_SKY_NEE)) ws = hitWeight(E, skyPdfDir(S, U, sd));
            sink.add(beta * skyLookup(S, U, sd) * ws, depth >= ps.clampFrom);
            if (!direct0 && E.flag(FLAG_SUN) && 1.0f - glm::dot(d, float3(U.sunDir)) <= U.sunDir.w &&
                !causticBlocked) {
                const float w = (prevDelta || !E.sunEstimated()) ? 1.0f : hitWeight(E, E.sunPdf());
                sink.add(beta * float3(U.sunRadiance) * w, depth >= ps.clampFrom);
            }
            setGuides(float3(1.0f), -d, kSkyGuideDepth);
            return endStep();
        }

        ShadingPoint sp;
        if (aux) {
            const TriVerts t = triVerts(S.auxPos, S.auxIdx, ax.primitiveIndex);
            float3 x = baryPoint(t, ax.u, ax.v);
            float3 ng = facing(windingNormal(t, d), d);
            const uint2 info = S.auxInfo[ax.primitiveIndex];

            if (info.x == AUX_GLASS) {
                travelled += ax.distance;
                coneW += coneSpread * ax.distance;
                const Material& gm = S.mats[info.y];
                const float3 tint(gm.baseColor);

                if (gm.extra.y > 0.0f) {
                    // Frosted pane: a scattering vertex with a rough dielectric lobe.
                    setGuides(glm::max(tint, float3(0.02f)), ng, travelled);
                    setMaterialGuides(tint, float3(0.04f), gm.extra.y);
                    if (depth == 0u) out.firstDist = travelled;
                    noteE0();
                    ++depth;
                    if (depth > ps.maxDepth) return endStep();

                    FrostedVertex fv;
                    fv.x = x;
                    fv.ng = ng;
                    fv.frame = makeBasis(ng);
                    fv.gv = toLocal(fv.frame, ng, -d);
                    fv.galpha = frostedAlpha(gm.extra.y);
                    fv.eta = gm.params.z;
                    fv.tint = tint;
                    fv.depth = depth;
                    fv.beta = beta;
                    fv.clampFrom = ps.clampFrom;
                    const int fcell = estimate<kDefer>(
                        sink, pending, [&](auto& out) { return estimateFrostedVertex<V>(E, fv, out, seed); });

                    float3 l, w;
                    float pdf = 0.0f;
                    if (!frostedSample(fv.gv, fv.galpha, fv.eta, tint, rnd3(seed), l, w, pdf))
                        return endStep();
                    beta *= w;
                    if (throughputDead()) return endStep();
                    d = glm::normalize(toWorld(fv.frame, ng, l));
                    o = offsetRay(x, l.z > 0.0f ? ng : -ng);
                    prevX = x;
                    prevN = ng;
                    prevPdf = pdf;
                    prevCell = fcell;
                    prevDelta = false;
                    prevFrosted = true;
                    anyRough = true;
                    afterRoughDelta = false;
                    coneSpread += 2.0f * fv.galpha;
                    if (!survive(ps)) return endStep();
                    return false;
                }

                // Clear pane: mirror reflection with probability F, else a tinted straight pass.
                const float F = fresnelDielectric(-glm::dot(d, ng), gm.params.z);
                if (rnd(seed) < F) {
                    if (!guideDone && ps.glassGuides) {
                        const GuideHit gh = guideBehindGlass(S, C.opAS, C.auxAS, C.baseTex, offsetRay(x, -ng),
                                                             d, travelled, coneW, coneSpread, U.params0.w);
                        setGuides(gh.alb, gh.nrm, gh.dist);
                        setMaterialGuides(gh.diff, gh.spec, gh.rough);
                    }
                    d = glm::reflect(d, ng);
                    o = offsetRay(x, ng);
                    prevDelta = true;
                    if (anyRough) afterRoughDelta = true;
                    noteE0();
                    ++depth;
                    if (depth > ps.maxDepth) return endStep();
                } else {
                    beta *= tint;
                    o = offsetRay(x, -ng);
                }
                return false;
            }

            if (info.x != AUX_LIGHT) {
                // Any other kind is passed through untouched.
                travelled += ax.distance;
                coneW += coneSpread * ax.distance;
                o = offsetRay(x, -ng);
                return false;
            }

            // A lamp fitting.
            const std::uint32_t lamp = info.y;
            const Light& Lt = S.lights[lamp];
            float tHit = ax.distance;
            if (lightShape(Lt) == LIGHT_SPHERE) {
                // The proxy encloses the analytic sphere: only a ray that hits the sphere sees the emitter.
                const float3 centre = lightCentre(Lt);
                const float r = Lt.normalRadius.w;
                const float3 oc = o - centre;
                const float bq = glm::dot(oc, d);
                const float cq = glm::dot(oc, oc) - r * r;
                const float disc = bq * bq - cq;
                const float tS = disc < 0.0f ? -1.0f : -bq - std::sqrt(disc);
                if (cq <= 0.0f || !(tS > 0.0f) || !(tS < tOp)) {
                    travelled += ax.distance;
                    coneW += coneSpread * ax.distance;
                    o = offsetRay(x, -ng);
                    return false;
                }
                tHit = tS;
                x = o + d * tS;
                ng = glm::normalize(x - centre);
            }
            travelled += tHit;
            coneW += coneSpread * tHit;

            const float3 Le = lightLe(Lt, d);
            if (!direct0 && maxComp(Le) > 0.0f && !causticBlocked) {
                float w = 1.0f;
                // A ray that crossed a frosted pane: the pane estimated lamps only on its incident side.
                if (!prevDelta && !(prevFrosted && glm::dot(d, prevN) <= 0.0f)) {
                    const float plh = E.lightCount() > 0u ? lightChoicePmf(S, static_cast<int>(lamp), prevX,
                                                                           prevN, prevCell) *
                                                                lightPdf(Lt, prevX, x, d)
                                                          : 0.0f;
                    w = hitWeight(E, plh);
                }
                sink.add(beta * Le * w, depth >= ps.clampFrom);
            }
            setGuides(float3(1.0f), ng, travelled);
            if (depth == 0u) out.firstDist = travelled;

            // The fitting scatters like opal glass.
            sp.x = x;
            sp.ng = ng;
            sp.ns = ng;
            sp.base = float3(0.8f);
            sp.metallic = 0.0f;
            sp.rough = 0.5f;
        } else {
            const OpaqueTri& rec = S.opTri[op.primitiveIndex];
            const TriCorners t = triCorners(rec);
            const uint2 info = rec.info;
            __builtin_prefetch(S.mats + info.x);
            float3 x = baryPoint(t, op.u, op.v);
            const float3 nw = windingNormal(t, d);
            const bool front = glm::dot(nw, d) < 0.0f;
            float3 ng = front ? nw : -nw;
            float3 ns = shadingNormal(rec, op.u, op.v, ng);
            const Material& m = S.mats[info.x];
            float tHit = op.distance;

            // Section cap: a back face seen from above the cut, through the cut, is the cut face.
            bool cap = false;
            const float clipY = U.params1.x;
            if (E.flag(FLAG_CLIP) && !front && o.y > clipY && d.y < -1e-6f) {
                tHit = (clipY - o.y) / d.y;
                x = o + d * tHit;
                ng = ns = float3(0.0f, 1.0f, 0.0f);
                cap = true;
            }
            travelled += tHit;
            coneW += coneSpread * tHit;
            if (depth == 0u) {
                out.firstDist = travelled;
                out.firstBack = !front && !cap;
            }

            const float3 base =
                cap ? float3(m.baseColor)
                    : surfaceBaseColor(C.baseTex, m, rec, t, op.u, op.v, d, coneW * U.params0.w);

            if (!cap && m.emission.w > 0.0f && info.y < U.counts.y && !causticBlocked) {
                const EmissiveTri& rec = S.emTris[info.y];
                const bool emits = (rec.flags & EM_TWO_SIDED) != 0u || front != ((rec.flags & EM_FLIP) != 0u);
                if (emits) {
                    float w = 1.0f;
                    if (!prevDelta && !prevFrosted) {
                        float pl = 0.0f;
                        if (E.emissiveCount() > 0u) {
                            const float3 dx = x - prevX;
                            pl = emissiveNeeProb(S, prevCell) * rec.pmf * glm::dot(dx, dx) /
                                 (rec.area * fmax(std::fabs(glm::dot(ng, d)), 1e-6f));
                        }
                        w = hitWeight(E, pl);
                    }
                    sink.add(beta * float3(m.emission) * w, depth >= ps.clampFrom);
                }
            }
            setGuides(glm::max(base, float3(0.02f)), ns, travelled);

            sp.x = x;
            sp.ng = ng;
            sp.ns = ns;
            sp.base = base;
            sp.metallic = std::clamp(m.params.y, 0.0f, 1.0f);
            sp.rough = m.params.x;
        }

        // The shading vertex.
        noteE0();
        ++depth;
        if (depth > ps.maxDepth) return endStep();
        neeCount<V>(S, QACounter::shadedVertices);

        const float3 wo = -d;
        float3 ns = sp.ns;
        if (glm::dot(wo, ns) <= 1e-4f) ns = sp.ng;
        vx.x = sp.x;
        vx.ng = sp.ng;
        vx.ns = ns;
        vx.frame = makeBasis(ns);
        vx.v = toLocal(vx.frame, ns, wo);
        float r = shadingRoughness(sp.rough);
        if (anyRough) r = fmax(r, U.params0.y);
        vx.bs = makeBSDF(S.dfg, S.dfgAvg, sp.base, sp.metallic, r, vx.v.z);
        // The specular guide is the BSDF's directional albedo at the view angle.
        if (kGuides && !matGuide) setMaterialGuides(vx.bs.diffuse * PI, vx.bs.specView, r);
        vx.xo = offsetRay(sp.x, sp.ng);
        vx.cell = (E.lightCount() > 0u || E.emissiveCount() > 0u) ? lightCellOf(S, sp.x, sp.ng) : -1;
        // The cell's lamp list is asked for now: the lamp choice reads it next (the cell's range is at hand,
        // read by the lookup).
        if (vx.cell >= 0 && S.cellEntry) __builtin_prefetch(S.cellEntry + S.cellRange[vx.cell].x);
        vx.depth = depth;
        vx.beta = beta;
        vx.clampIt = depth >= ps.clampFrom;
        return true;
    }

    // made: the vertex's lamp choice made ahead (lampChoiceOf, chooseLights), or null.
    template <bool kDefer>
    [[gnu::noinline]] void shadeVertex(const PathScene& C, const OpaqueVertex& vx, PendingShadows* pending,
                                       const LampChoice* made) {
        const NeeScene E{C.U, C.S, C.opAS, C.glassAS};
        NeeSink sink{out.L, out.dropped, C.U.params0.x};
        const PathStart& ps = C.ps;
        // The estimates also draw the BSDF sample the path continues with (bsdfSample's direction, from
        // the numbers that follow theirs), and evaluate it with their own directions when they can.
        NextDirection next;
        estimate<kDefer>(sink, pending,
                         [&](auto& out) { estimateOpaqueVertex<V>(E, vx, out, seed, &next, made); });

        // Continue by sampling the BSDF, as bsdfSample does.
        const float3 l = next.l;
        const bool spec = next.spec;
        if (l.z <= 0.0f) return end();
        float pdf = next.pdf;
        const float3 f = next.evaluated ? next.f : bsdfEval(vx.bs, vx.v, l, pdf);
        if (!(pdf > 0.0f)) return end();
        const float3 nd = glm::normalize(toWorld(vx.frame, vx.ns, l));
        if (!(glm::dot(nd, vx.ng) > 0.0f)) return end();
        beta *= f * l.z / pdf;
        if (throughputDead()) return end();
        prevX = vx.x;
        prevN = vx.ns;
        prevPdf = pdf;
        prevCell = vx.cell;
        prevDelta = false;
        prevFrosted = false;
        anyRough = true;
        afterRoughDelta = false;
        coneSpread += spec ? 2.0f * vx.bs.alpha : 0.5f;
        if (!survive(ps)) return end();
        o = vx.xo; // offsetRay(vx.x, vx.ng), as the shadow rays leave
        d = nd;
    }
};

// The two ray queries of one path segment: the opaque triangles, then the auxiliary set before them.
struct SegmentHits {
    gpu::RayHit op, ax;
};

inline SegmentHits traceSegment(const PathScene& C, float3 o, float3 d) {
    SegmentHits h;
    h.op = gpu::closestHit(C.opAS, o, d, 0.0f, BIG);
    const float tOp = h.op ? h.op.distance : BIG;
    // The opaque triangle's record arrives while the aux structure is searched.
    if (h.op) prefetchOpaqueTri(C.S, h.op.primitiveIndex);
    h.ax = gpu::closestHit(C.auxAS, o, d, 0.0f, tOp);
    return h;
}

// The path integrator: one path from the ray (o, d), one ray query at a time. The reference the wavefront
// kernel is measured against; the probe bake uses it.
template <bool kGuides, NeeVariant V = NeeVariant{}>
inline PathOut tracePath(const Uniforms& U, const SceneData& S, const gpu::AccelerationStructure* opAS,
                         const gpu::AccelerationStructure* auxAS, const gpu::AccelerationStructure* glassAS,
                         const gpu::Texture* baseTex, float3 o, float3 d, const PathStart& ps,
                         std::uint32_t& seed) {
    const PathScene C{U, S, opAS, auxAS, glassAS, baseTex, ps};
    PathWalk<kGuides, V> walk(ps, o, d, seed);
    while (walk.alive) {
        const SegmentHits h = traceSegment(C, walk.o, walk.d);
        walk.advance(C, h.op, h.ax);
    }
    seed = walk.seed;
    return walk.result();
}

} // namespace qm
