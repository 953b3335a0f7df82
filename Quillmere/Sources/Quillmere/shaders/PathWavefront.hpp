#pragma once
// The path integrator as a wavefront: a batch of paths advanced together, one vertex at a time. Every live
// path's next ray is traced in packets of 16 (the opaque triangles, then the auxiliary set before them),
// then every path takes its hits and makes its light estimates, whose shadow rays are traced together as
// one occlusion stream (like estimates together) before the estimates are added; the paths that ended drop
// out so the packets stay full. Each path keeps its own random state and adds its light in the same order, so
// it makes the same decisions as when `tracePath` follows it alone; only the last bits of a packet's hits may
// differ from the one-ray queries'.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "gpu/RayQuery.hpp"
#include "shaders/LightChoice.hpp"
#include "shaders/NextEventEstimation.hpp"
#include "shaders/PathIntegrator.hpp"
#include "shaders/ShadowRays.hpp"

namespace qm {

// Paths one wavefront holds.
inline constexpr std::uint32_t kWavefrontBatch = 64;

// How many paths ahead of adding its estimates a path's sky texels are fetched.
inline constexpr std::uint32_t kSettleAhead = 4;

// Room for N records that are written before they are read: no constructor runs (the wavefront's arrays
// would otherwise be filled with defaults at every batch).
template <class T, std::size_t N>
union Slots {
    Slots() {}
    T at[N];
};

// Follows walks[0 .. count) to their ends (count at most kWavefrontBatch). `coherent` says the first rays
// are camera rays of neighbouring pixels. The packets are the live walks in order, so the same walks give
// the same results whatever else runs.
template <bool kGuides, NeeVariant V>
inline void traceWavefront(const PathScene& C, PathWalk<kGuides, V>* walks, std::uint32_t count,
                           bool coherent) {
    constexpr std::uint32_t kMaxShadows = kWavefrontBatch * PendingShadows::kMax;
    const SceneData& S = C.S;
    std::uint8_t live[kWavefrontBatch];
    Slots<gpu::RayHit, kWavefrontBatch> opSlots, axSlots;
    Slots<PendingShadows, kWavefrontBatch> pendingSlots;
    gpu::RayHit *op = opSlots.at, *ax = axSlots.at;
    PendingShadows* pending = pendingSlots.at;
    gpu::OcclusionStream<kMaxShadows> shadowRays; // trivial: nothing is filled in beforehand
    bool blocked[kMaxShadows];
    std::uint16_t slot[kWavefrontBatch][PendingShadows::kMax];
    Slots<OpaqueVertex, kWavefrontBatch> vertexSlots;
    OpaqueVertex* vertex = vertexSlots.at;
    Slots<LampChoice, kWavefrontBatch> choiceSlots;
    LampChoice* choices = choiceSlots.at;
    bool atVertex[kWavefrontBatch];
    std::int8_t choiceOf[kWavefrontBatch];

    std::uint32_t n = 0;
    for (std::uint32_t k = 0; k < count && k < kWavefrontBatch; ++k)
        if (walks[k].alive) live[n++] = static_cast<std::uint8_t>(k);

    for (; n > 0; coherent = false) {
        // The live paths' next segments, packed straight from the walks. The opaque triangle's records and
        // the hit's light-grid cell, or the sky's for a bounce that leaves, arrive while the rest is searched
        // (camera rays read the sky in order).
        const auto segment = [&](int k) {
            const PathWalk<kGuides, V>& w = walks[live[k]];
            return gpu::Ray{w.o, w.d, 0.0f, BIG};
        };
        gpu::closestHitsThrough(C.opAS, C.auxAS, static_cast<int>(n), segment, op, ax, coherent, [&](int k) {
            const PathWalk<kGuides, V>& w = walks[live[k]];
            if (!op[k]) {
                if (!coherent) prefetchSkyEscape(S, C.U, w.d);
                return;
            }
            prefetchOpaqueTri(S, op[k].primitiveIndex);
            prefetchLightCell(S, w.o + w.d * op[k].distance);
        });

        // Every path's vertex, its light estimates held back, and their shadow rays, every path's first
        // estimate first (mostly the sun's, which run parallel), then every path's second, and so on: the
        // j-th estimates' rays are laid out in region j of the stream (n rays from j * n) as the paths make
        // them, then the regions are closed up.
        std::uint32_t inRegion[PendingShadows::kMax] = {};
        const auto gather = [&](std::uint32_t k) {
            const PendingShadows& p = pending[live[k]];
            for (std::uint32_t j = 0; j < p.count; ++j) {
                const ShadowedLight& s = p.s[j];
                slot[k][j] = static_cast<std::uint16_t>(inRegion[j]);
                shadowRays.set(static_cast<int>(j * n + inRegion[j]++), gpu::Ray{s.o, s.d, 0.0f, s.tmax});
            }
        };
        // First every path's opaque vertex, then their lamp choices together (the lamp lists' reservoirs side
        // by side in lanes, so that their chains of divisions overlap), then the rest of each vertex.
        std::uint32_t made = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            PathWalk<kGuides, V>& w = walks[live[k]];
            atVertex[k] = w.advanceToVertex(C, op[k], ax[k], pending[live[k]], vertex[k]);
            choiceOf[k] = -1;
            if (atVertex[k] && w.lampChoice(C, vertex[k], choices[made]))
                choiceOf[k] = static_cast<std::int8_t>(made++);
        }
        chooseLights(S, choices, made);
        for (std::uint32_t k = 0; k < n; ++k) {
            if (atVertex[k])
                walks[live[k]].advanceFromVertex(C, vertex[k], pending[live[k]],
                                                 choiceOf[k] >= 0 ? &choices[choiceOf[k]] : nullptr);
            gather(k);
        }
        std::uint32_t regionStart[PendingShadows::kMax];
        std::uint32_t shadows = 0;
        for (std::uint32_t j = 0; j < PendingShadows::kMax; ++j) {
            regionStart[j] = shadows;
            shadowRays.move(static_cast<int>(shadows), static_cast<int>(j * n),
                            static_cast<int>(inRegion[j]));
            shadows += inRegion[j];
        }

        // Their shadow rays: the opaque triangles as one stream, then the glass of those that pass, walked as
        // each path adds its estimates.
        gpu::anyHits(C.opAS, shadowRays, static_cast<int>(shadows), blocked);
        // The sky texels an open sky estimate reads are fetched again a few paths ahead: the stream's
        // search has pushed them out of the nearest cache since its sample fetched them.
        const auto fetchSkyTexels = [&](std::uint32_t k) {
            const PendingShadows& p = pending[live[k]];
            for (std::uint32_t j = 0; j < p.count; ++j)
                if (p.s[j].skyLight && !blocked[regionStart[j] + slot[k][j]])
                    prefetchSkyLookup(S, C.U, SkyDir{p.s[j].skyPhi, p.s[j].skyTheta, true});
        };
        for (std::uint32_t k = 0; k < n && k < kSettleAhead; ++k) fetchSkyTexels(k);
        std::uint32_t m = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            if (k + kSettleAhead < n) fetchSkyTexels(k + kSettleAhead);
            PathWalk<kGuides, V>& w = walks[live[k]];
            const PendingShadows& p = pending[live[k]];
            float3 pathT[PendingShadows::kMax];
            for (std::uint32_t j = 0; j < p.count; ++j) {
                const ShadowedLight& s = p.s[j];
                pathT[j] = blocked[regionStart[j] + slot[k][j]]
                               ? float3(0.0f)
                               : glassTransmittance(C.glassAS, S, s.o, s.d, s.tmax);
            }
            w.settle(C, p, pathT);
            if (w.alive) live[m++] = live[k];
        }
        n = m;
    }
}

} // namespace qm
