#pragma once
// Lamp choice by light-visibility grid cell: the cell of a shading point, one lamp from the cell's list in
// proportion to importance times baked visibility (with a defensive light-tree branch for the lamps the list
// lacks), the replayed probability of a given lamp, and the roulette probability of the emissive-surface
// estimate. Without a grid, in the tree modes and outside the grid every function falls back to the light
// tree, so the integrator calls these in every mode.
//
// `chooseLight` and `lightChoicePmf` sit side by side: the probability a BSDF-sampled lamp hit uses in its
// MIS weight must equal the probability of the choice bit for bit, so the two are changed together.
#include <cmath>
#include <cstdint>

#include "shaders/LightSampling.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/ShaderTypes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// A cell entry: the lamp's index in the light buffer and its baked visibility byte.
inline std::uint32_t cellEntryLamp(std::uint32_t e) {
    return e & 0xFFFFu;
}

inline std::uint32_t cellEntryVisibility(std::uint32_t e) {
    return (e >> 16u) & 0xFFu;
}

// True when the next-event mode picks lamps from the grid's cells at all.
inline bool neeModeUsesCells(std::uint32_t mode) {
    return mode != NEE_TREE && mode != NEE_RIS_TREE;
}

// The index of the grid cell containing p, or -1 (tree modes, no grid, p outside or not a number), from
// arithmetic alone: a solid cell keeps its index.
inline int lightCellIndexAt(const SceneData& S, float3 p) {
    const LightGridParams& g = S.grid;
    if (!neeModeUsesCells(g.mode.x) || g.mode.z == 0u || !S.cellRange) return -1;
    const float3 f = (p - float3(g.origin)) / g.origin.w;
    if (!(f.x >= 0.0f && f.y >= 0.0f && f.z >= 0.0f)) return -1;
    // Range-check in floating point before truncating, so that the conversion is always defined.
    if (!(f.x < static_cast<float>(g.dims.x) && f.y < static_cast<float>(g.dims.y) &&
          f.z < static_cast<float>(g.dims.z)))
        return -1;
    const std::uint64_t cx = static_cast<std::uint64_t>(f.x);
    const std::uint64_t cy = static_cast<std::uint64_t>(f.y);
    const std::uint64_t cz = static_cast<std::uint64_t>(f.z);
    if (cx >= g.dims.x || cy >= g.dims.y || cz >= g.dims.z) return -1;
    const std::uint64_t ci =
        cx + static_cast<std::uint64_t>(g.dims.x) * (cy + static_cast<std::uint64_t>(g.dims.y) * cz);
    if (ci >= g.dims.w || ci > 0x7FFFFFFFu) return -1;
    return static_cast<int>(ci);
}

// The grid cell containing p, or -1 (tree modes, no grid, p outside or not a number, or a solid cell).
inline int lightCellAt(const SceneData& S, float3 p) {
    const int ci = lightCellIndexAt(S, p);
    if (ci < 0 || S.cellRange[ci].w == CELL_UNKNOWN) return -1;
    return ci;
}

// Asks for the record of the grid cell containing p, ahead of a vertex's lookup near p (a hint: the lookup
// itself first moves a little along the normal).
inline void prefetchLightCell(const SceneData& S, float3 p) {
    const int ci = lightCellIndexAt(S, p);
    if (ci >= 0) __builtin_prefetch(S.cellRange + ci);
}

// The cell of shading point x, looked up a little way along the normal on the side the light is sampled
// from, so that a wall or slab lying on a cell boundary never takes the other room's list.
inline int lightCellOf(const SceneData& S, float3 x, float3 ng) {
    return lightCellAt(S, x + ng * S.grid.params.z);
}

// The baked visibility of a cell entry, raised above the floor.
inline float cellEntryVisibilityWeight(const SceneData& S, std::uint32_t e) {
    const float vmin = S.grid.params.y;
    return vmin + (1.0f - vmin) * static_cast<float>(cellEntryVisibility(e)) / 255.0f;
}

// Importance of a cell entry's lamp for (x, n), scaled by its baked visibility above the floor.
inline float cellEntryWeight(const SceneData& S, std::uint32_t e, float3 x, float3 n) {
    return lightWeight(S.lights[cellEntryLamp(e)], x, n) * cellEntryVisibilityWeight(S, e);
}

// Calls body(e, cellEntryWeight(S, e, x, n)) for the entries e of the cell range in order, the lamp
// importances taken several lamps at a time.
template <class Body>
inline void forCellEntryWeights(const SceneData& S, uint4 range, float3 x, float3 n, Body&& body) {
    const std::uint32_t* entries = S.cellEntry + range.x;
    forLightWeights(
        S.lights, range.y, [entries](std::uint32_t k) { return cellEntryLamp(entries[k]); }, x, n,
        [&](std::uint32_t k, float w) { body(entries[k], w * cellEntryVisibilityWeight(S, entries[k])); });
}

// True when lamp li appears in the list of cell `cell`.
inline bool cellListsLamp(const SceneData& S, int cell, int li) {
    const uint4 range = S.cellRange[cell];
    for (std::uint32_t k = 0; k < range.y; ++k)
        if (static_cast<int>(cellEntryLamp(S.cellEntry[range.x + k])) == li) return true;
    return false;
}

// One lamp for next-event estimation at (x, n) in `cell` (-1: the light tree), with q the probability of the
// choice; -1 with q = 0 when nothing was chosen. Every lamp has exactly one strategy here: listed lamps only
// the list, the others only the defensive tree branch.
inline int chooseLight(const SceneData& S, float3 x, float3 n, int cell, std::uint32_t& seed, float& q) {
    if (cell < 0) return selectLight(S, x, n, seed, q);
    const float eps = S.grid.params.x;
    const uint4 range = S.cellRange[cell];

    if (rnd(seed) < eps) {
        // Defensive branch: a tree sample counts only for lamps the list lacks.
        const int li = selectLight(S, x, n, seed, q);
        if (li < 0 || cellListsLamp(S, cell, li)) {
            q = 0.0f;
            return -1;
        }
        q = q * eps;
        return li;
    }

    // The list: a single-pass weighted reservoir, one random number reused as at a tree leaf.
    ReusedReservoir r;
    r.u = rnd(seed);
    forCellEntryWeights(S, range, x, n,
                        [&r](std::uint32_t e, float w) { r.add(w, static_cast<int>(cellEntryLamp(e))); });
    if (r.taken < 0 || !(r.wsum > 0.0f)) {
        q = 0.0f;
        return -1;
    }
    q = (1.0f - eps) * r.wTaken / r.wsum;
    return r.taken;
}

// The probability that `chooseLight`(x, n, cell) returns lamp li.
inline float lightChoicePmf(const SceneData& S, int li, float3 x, float3 n, int cell) {
    if (cell < 0) return lightSelectPmf(S, li, x, n);
    const float eps = S.grid.params.x;
    const uint4 range = S.cellRange[cell];
    float wsum = 0.0f;
    float wLi = 0.0f;
    bool listed = false;
    forCellEntryWeights(S, range, x, n, [&](std::uint32_t e, float w) {
        wsum += w;
        if (static_cast<int>(cellEntryLamp(e)) == li) {
            wLi = w;
            listed = true;
        }
    });
    if (!listed) return lightSelectPmf(S, li, x, n) * eps;
    if (!(wsum > 0.0f)) return 0.0f;
    return (1.0f - eps) * wLi / wsum;
}

// Probability of tracing the emissive-surface estimate at a vertex in `cell`: 1 outside the grid and where
// the bake reached an emissive surface, else the emissive roulette probability.
inline float emissiveNeeProb(const SceneData& S, int cell) {
    if (cell < 0) return 1.0f;
    if (S.cellRange[cell].z > 0u) return 1.0f;
    return S.grid.params.w;
}

} // namespace qm
