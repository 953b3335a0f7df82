#pragma once
// Shadow rays: the fraction of light that passes between two points of the scene. Opaque geometry and
// frosted panes block it; every clear pane on the way is one air-glass interface that passes its Fresnel
// transmission times its tint. Light fittings never cast shadows. Shared by the path tracer, the
// light-visibility grid bake and the realtime viewport.
#include <cmath>
#include <cstdint>

#include "gpu/RayQuery.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/ShaderTypes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// Clear panes counted along one shadow ray; panes past these are treated as absent.
inline constexpr int kMaxShadowPanes = 16;

// Unit normal of triangle prim, (v1 - v0) x (v2 - v0) normalised; +y for a degenerate triangle.
inline float3 triNormal(const packed_float3* P, const std::uint32_t* I, std::uint32_t prim) {
    const std::size_t k = static_cast<std::size_t>(prim) * 3u;
    const float3 v0 = P[I[k]];
    const float3 v1 = P[I[k + 1]];
    const float3 v2 = P[I[k + 2]];
    const float3 n = glm::cross(v1 - v0, v2 - v0);
    const float len = glm::length(n);
    if (!(len > 1e-20f)) return float3(0.0f, 1.0f, 0.0f);
    return n / len;
}

// Transmittance of the glass alone from o along the unit direction d up to distance tmax, for a ray the
// opaque geometry does not block.
inline float3 glassTransmittance(const gpu::AccelerationStructure* glassAS, const SceneData& S, float3 o,
                                 float3 d, float tmax) {
    if (!S.hasGlass) return float3(1.0f);

    // Walk the glass in order of distance, multiplying the transmission of each clear interface.
    float3 T(1.0f);
    float t0 = 0.0f;
    for (int pane = 0; pane < kMaxShadowPanes; ++pane) {
        const gpu::RayHit hit = gpu::closestHit(glassAS, o, d, t0, tmax);
        if (!hit) break;
        const uint2 info = S.auxInfo[hit.primitiveIndex];
        if (info.x == AUX_GLASS) {
            const Material& m = S.mats[info.y];
            if (m.extra.y > 0.0f) return float3(0.0f); // frosted: reached only by paths scattering there
            const float3 ng = triNormal(S.auxPos, S.auxIdx, hit.primitiveIndex);
            const float cosi = std::fabs(glm::dot(d, ng));
            T *= (1.0f - fresnelDielectric(cosi, m.params.z)) * float3(m.baseColor);
            if (maxComp(T) < 1e-4f) return float3(0.0f);
        }
        t0 = hit.distance + fmax(1e-5f, hit.distance * 2e-6f);
    }
    return T;
}

// Transmittance from o along the unit direction d up to distance tmax.
inline float3 shadowTransmittance(const gpu::AccelerationStructure* opAS,
                                  const gpu::AccelerationStructure* glassAS, const SceneData& S, float3 o,
                                  float3 d, float tmax) {
    if (gpu::anyHit(opAS, o, d, 0.0f, tmax)) return float3(0.0f);
    return glassTransmittance(glassAS, S, o, d, tmax);
}

} // namespace qm
