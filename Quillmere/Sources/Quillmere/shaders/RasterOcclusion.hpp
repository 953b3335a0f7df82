#pragma once
// Ray-traced ambient occlusion of the realtime frame's half-resolution pass: eight cosine-distributed rays
// per pixel, stratified and rotated by the pixel's hash, traced as one packet against the opaque geometry.
#include <cmath>
#include <cstdint>

#include "gpu/RayQuery.hpp"
#include "gpu/VectorTypes.hpp"
#include "shaders/RasterSurface.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// The openness of the surface at x (unit normal n, distance g from the eye) seen by pixel p within `radius`:
// 1 open, less as nearer opaque geometry covers the hemisphere, (1 - distance / radius)^2 per ray; 1 when
// the radius is 0 or less.
inline float ambientOcclusion(const gpu::AccelerationStructure* opAS, float radius, uint2 p, float3 x,
                              float3 n, float g) {
    if (!(radius > 0.0f)) return 1.0f;
    const Basis fr = makeBasis(n);
    const float3 o = x + n * (0.002f + 0.0008f * g);
    const float j1 = hash12(p, 1), j2 = hash12(p, 2);
    gpu::Ray rays[gpu::kRayPacket];
    for (int k = 0; k < gpu::kRayPacket; ++k) {
        const float a = (float(k) + j1) / 8.0f;
        const float u1 = a - std::floor(a);
        const float b = 0.618034f * float(k) + j2;
        const float u2 = b - std::floor(b);
        const float rr = std::sqrt(u1), phi = TWO_PI * u2;
        const float3 dir = fr.t * (rr * std::cos(phi)) + fr.b * (rr * std::sin(phi)) +
                           n * std::sqrt(std::fmax(0.0f, 1.0f - u1));
        rays[k] = gpu::Ray{o, dir, 0.0f, radius};
    }
    gpu::RayHit hits[gpu::kRayPacket];
    gpu::closestHit8(opAS, rays, gpu::kRayPacket, hits);
    float occ = 0.0f;
    for (const gpu::RayHit& h : hits) {
        if (!h) continue;
        const float f = 1.0f - h.distance / radius;
        occ += f * f;
    }
    return 1.0f - occ / 8.0f;
}

} // namespace qm
