#pragma once
// What the realtime viewport sees along one traced ray: the sky with the sun disc, the sun through a frosted
// pane (with that pane's own shadow ray), and the radiance arriving along a reflected ray. Reflected
// surfaces are shaded as diffuse, lit by the probes, the sun (one shadow ray) and the lamps; the probe and
// lamp lookups come in through a small lighting object so the ray walk stays one function for every caller.
// Radiance in cd/m^2, before the exposure scale. Plain inline functions, no state, no allocation.
#include <cmath>
#include <cstdint>

#include "gpu/RayQuery.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/LightSampling.hpp"
#include "shaders/PathIntegrator.hpp"
#include "shaders/RasterScene.hpp"
#include "shaders/RasterTypes.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/ShadowRays.hpp"
#include "shaders/Sky.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// Steps of a reflected ray through fittings and panes in front of its opaque hit.
inline constexpr int kMaxReflectionSteps = 8;

inline bool rasterOff(const RasterUniforms& R, std::uint32_t bit) {
    return (R.lightInfo.w & bit) != 0u;
}

// Whether an emissive triangle emits toward the side its hit was seen from.
inline bool emissiveSideEmits(const EmissiveTri& rec, bool front) {
    return (rec.flags & EM_TWO_SIDED) != 0u || front != ((rec.flags & EM_FLIP) != 0u);
}

// The emission an opaque hit shows from the side it was seen (front = the winding normal faced the ray).
inline float3 surfaceEmission(const SceneData& S, std::uint32_t emissiveCount, const Material& m, uint2 info,
                              bool front) {
    if (!(m.emission.w > 0.0f) || info.y >= emissiveCount || !S.emTris) return float3(0.0f);
    return emissiveSideEmits(S.emTris[info.y], front) ? float3(m.emission) : float3(0.0f);
}

// The sky map's radiance along d, plus the sun's disc when asked and the sun is up.
inline float3 rasterSky(const RasterUniforms& R, const float4* sky, float3 d, bool withSun) {
    float3 L = skyLookupWH(sky, R.counts.y, R.counts.z, d);
    if (withSun && R.sunIllum.w > 0.0f && 1.0f - glm::dot(d, float3(R.sunDir)) <= R.sunDir.w)
        L += float3(R.sunRadiance);
    return L;
}

// The transmittance of a sun ray leaving a frosted pane: as a shadow ray, except that frosted panes within
// ownDist along the ray (the pane's other face, the second pane of double glazing) do not block.
inline float3 paneSunTransmittance(const gpu::AccelerationStructure* opAS,
                                   const gpu::AccelerationStructure* glassAS, const SceneData& S, float3 o,
                                   float3 d, float ownDist) {
    if (gpu::anyHit(opAS, o, d, 0.0f, BIG)) return float3(0.0f);
    if (!S.hasGlass) return float3(1.0f);
    float3 T(1.0f);
    float t0 = 0.0f;
    for (int pane = 0; pane < kMaxShadowPanes; ++pane) {
        const gpu::RayHit hit = gpu::closestHit(glassAS, o, d, t0, BIG);
        if (!hit) break;
        const uint2 info = S.auxInfo[hit.primitiveIndex];
        if (info.x == AUX_GLASS) {
            const Material& m = S.mats[info.y];
            if (m.extra.y > 0.0f) {
                if (hit.distance > ownDist) return float3(0.0f);
            } else {
                const float3 ng = triNormal(S.auxPos, S.auxIdx, hit.primitiveIndex);
                T *= (1.0f - fresnelDielectric(std::fabs(glm::dot(d, ng)), m.params.z)) * float3(m.baseColor);
                if (maxComp(T) < 1e-4f) return float3(0.0f);
            }
        }
        t0 = hit.distance + std::fmax(1e-5f, hit.distance * 2e-6f);
    }
    return T;
}

// The sun's light that a frosted pane at x transmits toward the eye (ng faces the eye, d is the view
// direction, gm the pane's material). The sun acts as a directional source; its disc is not sampled.
inline float3 frostedSunGlow(const RasterUniforms& R, const SceneData& S,
                             const gpu::AccelerationStructure* opAS,
                             const gpu::AccelerationStructure* glassAS, float3 x, float3 ng, float3 d,
                             const Material& gm) {
    const float3 sunDir(R.sunDir);
    if (!(R.sunIllum.w > 0.0f) || glm::dot(sunDir, ng) >= 0.0f) return float3(0.0f);
    // Both rough faces of the pane as one lobe.
    const float galpha = frostedAlphaBothFaces(gm.extra.y);
    const Basis f = makeBasis(ng);
    const float3 gv = toLocal(f, ng, -d);
    const float3 l = toLocal(f, ng, sunDir);
    float pdf = 0.0f;
    const float3 fr = frostedEval(gv, l, galpha, gm.params.z, float3(gm.baseColor), pdf);
    if (!(maxComp(fr) > 0.0f)) return float3(0.0f);
    // From 2 mm behind the pane, ignoring frosted glass within 30 cm of its plane.
    const float3 Tr = paneSunTransmittance(opAS, glassAS, S, x - ng * 0.002f, sunDir,
                                           0.3f / std::fmax(-glm::dot(sunDir, ng), 0.05f));
    const float face = 1.0f - fresnelDielectric(std::fmin(std::fmax(gv.z, 0.0f), 1.0f), gm.params.z);
    return face * float3(gm.baseColor) * fr * std::fabs(l.z) * float3(R.sunIllum) * Tr;
}

// The radiance arriving at o from direction d. `Lighting` supplies the probes and lamps:
//   gather(x, n) -> G         the probes around x for normal n (with their light mask)
//   irradiance(G, n) -> float3, radiance(G, d) -> float3
//   lamps(x, n, G) -> float3  the lamps' shadowed illuminance on a diffuse surface
// sunOnly leaves the lamps out of the shading of the surface found.
template <class Lighting>
float3 traceReflection(const RasterScene& RS, const Lighting& lighting, float3 o, float3 d,
                       bool sunOnly = false) {
    const RasterUniforms& R = RS.R;
    const SceneData& S = RS.S;
    const gpu::RayHit op = gpu::closestHit(RS.opAS, o, d, 0.0f, BIG);
    const float tOp = op ? op.distance : BIG;

    // Fittings and frosted panes in front of the opaque hit.
    if (!rasterOff(R, RASTER_OFF_REFL_FITTINGS) && RS.auxAS) {
        float tl = 0.0f;
        for (int step = 0; step < kMaxReflectionSteps; ++step) {
            const gpu::RayHit h = gpu::closestHit(RS.auxAS, o, d, tl, tOp);
            if (!h) break;
            const uint2 info = S.auxInfo[h.primitiveIndex];
            if (info.x == AUX_LIGHT) {
                const Light& lamp = S.lights[info.y];
                if (lightShape(lamp) == LIGHT_SPHERE) {
                    const float3 oc = o - lightCentre(lamp);
                    const float r = lamp.normalRadius.w;
                    const float bq = glm::dot(oc, d);
                    const float cq = glm::dot(oc, oc) - r * r;
                    if (bq * bq - cq < 0.0f || cq <= 0.0f) {
                        tl = h.distance + 1e-4f;
                        continue;
                    }
                }
                const float3 Le = lightLe(lamp, d);
                return maxComp(Le) > 0.0f ? Le : float3(0.0f);
            }
            const Material& m = S.mats[info.y];
            if (m.extra.y > 0.0f && h.distance > 0.15f) {
                const float3 xh = o + d * h.distance;
                const auto pf = lighting.gather(xh + d * 0.1f, d);
                const float3 ngp = facing(triNormal(S.auxPos, S.auxIdx, h.primitiveIndex), d);
                const float3 face = float3(m.baseColor) * 0.92f;
                return face * face * lighting.radiance(pf, d) +
                       frostedSunGlow(R, S, RS.opAS, RS.glassAS, xh, ngp, d, m);
            }
            tl = h.distance + std::fmax(1e-5f, h.distance * 2e-6f);
        }
    }

    if (!op) return rasterSky(R, S.sky, d, true);

    // The opaque surface, shaded as diffuse.
    const TriVerts tv = triVerts(S.opPos, S.opIdx, op.primitiveIndex);
    const float3 x = baryPoint(tv, op.u, op.v);
    const float3 nw = windingNormal(tv, d);
    const bool front = glm::dot(nw, d) < 0.0f;
    const float3 ng = front ? nw : -nw;
    const uint2 info = S.opInfo[op.primitiveIndex];
    const Material& m = S.mats[info.x];
    const float3 base = surfaceBaseColor(S, RS.baseTex, m, tv, op.u, op.v, d, op.distance * 0.01f);

    const float3 Lo = surfaceEmission(S, R.lightInfo.y, m, info, front);
    const float metallic = std::fmin(std::fmax(m.params.y, 0.0f), 1.0f);
    const float3 albedo = base * (1.0f - metallic) * 0.96f + base * metallic * 0.5f;

    const auto pl = lighting.gather(x, ng);
    float3 E = lighting.irradiance(pl, ng);
    const float3 xo = offsetRay(x, ng);
    const float3 sunDir(R.sunDir);
    const float sunCos = glm::dot(sunDir, ng);
    if (!rasterOff(R, RASTER_OFF_REFL_SUN) && R.sunIllum.w > 0.0f && sunCos > 0.0f)
        E += float3(R.sunIllum) * shadowTransmittance(RS.opAS, RS.glassAS, S, xo, sunDir, BIG) * sunCos;
    if (!rasterOff(R, RASTER_OFF_REFL_LAMPS) && !sunOnly) E += lighting.lamps(x, ng, pl);
    return Lo + albedo * INV_PI * E;
}

} // namespace qm
