#pragma once
// The path integrator as a wavefront: a batch of paths advanced together, one vertex at a time. Every live
// path's next ray is traced in packets of 16 (the opaque triangles, then the auxiliary set before them),
// then every path takes its hits, and the paths that ended drop out so the packets stay full. Each path
// keeps its own random state, so it makes the same decisions as when `tracePath` follows it alone; only
// the last bits of a packet's hits may differ from the one-ray queries'.
#include <cstddef>
#include <cstdint>

#include "gpu/RayQuery.hpp"
#include "shaders/PathIntegrator.hpp"

namespace qm {

// Paths one wavefront holds.
inline constexpr std::uint32_t kWavefrontBatch = 64;

// Follows walks[0 .. count) to their ends (count at most kWavefrontBatch). `coherent` says the first rays
// are camera rays of neighbouring pixels. The packets are the live walks in order, so the same walks give
// the same results whatever else runs.
template <bool kGuides, NeeVariant V>
inline void traceWavefront(const PathScene& C, PathWalk<kGuides, V>* walks, std::uint32_t count,
                           bool coherent) {
    const SceneData& S = C.S;
    std::uint8_t live[kWavefrontBatch];
    gpu::Ray rays[kWavefrontBatch];
    gpu::RayHit op[kWavefrontBatch], ax[kWavefrontBatch];

    std::uint32_t n = 0;
    for (std::uint32_t k = 0; k < count && k < kWavefrontBatch; ++k)
        if (walks[k].alive) live[n++] = static_cast<std::uint8_t>(k);

    for (; n > 0; coherent = false) {
        for (std::uint32_t k = 0; k < n; ++k) {
            const PathWalk<kGuides, V>& w = walks[live[k]];
            rays[k] = gpu::Ray{w.o, w.d, 0.0f, BIG};
        }
        gpu::closestHits(C.opAS, rays, static_cast<int>(n), op, coherent);
        for (std::uint32_t k = 0; k < n; ++k) {
            if (!op[k]) continue;
            // The opaque triangle's records arrive while the aux structure is searched.
            __builtin_prefetch(S.opIdx + std::size_t(op[k].primitiveIndex) * 3u);
            __builtin_prefetch(S.opInfo + op[k].primitiveIndex);
            rays[k].maxDistance = op[k].distance;
        }
        gpu::closestHits(C.auxAS, rays, static_cast<int>(n), ax, coherent);

        std::uint32_t m = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            PathWalk<kGuides, V>& w = walks[live[k]];
            w.advance(C, op[k], ax[k]);
            if (w.alive) live[m++] = live[k];
        }
        n = m;
    }
}

} // namespace qm
