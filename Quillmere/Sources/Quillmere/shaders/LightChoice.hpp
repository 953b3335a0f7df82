#pragma once
// Lamp choice by light-visibility grid cell: the cell of a shading point, one lamp from the cell's list in
// proportion to importance times baked visibility (with a defensive light-tree branch for the lamps the list
// lacks), the replayed probability of a given lamp, and the roulette probability of the emissive-surface
// estimate. Without a grid, in the tree modes and outside the grid every function falls back to the light
// tree, so the integrator calls these in every mode.
//
// `chooseLight` and `lightChoicePmf` sit side by side: the probability a BSDF-sampled lamp hit uses in its
// MIS weight must equal the probability of the choice bit for bit, so the two are changed together.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// What the defensive branch in `cell` keeps of tree sample li of probability q: only a lamp the list lacks,
// with q scaled by the branch's probability; else -1 with q = 0.
inline int keepOffList(const SceneData& S, int cell, int li, float& q) {
    if (li < 0 || cellListsLamp(S, cell, li)) {
        q = 0.0f;
        return -1;
    }
    q = q * S.grid.params.x;
    return li;
}

// The defensive branch of the lamp choice in `cell`: a tree sample that counts only for lamps the list lacks.
inline int chooseOffList(const SceneData& S, float3 x, float3 n, int cell, std::uint32_t& seed, float& q) {
    const int li = selectLight(S, x, n, seed, q);
    return keepOffList(S, cell, li, q);
}

// The end of a list choice: the reservoir's lamp and q, or -1 with q = 0 when nothing was chosen.
inline int listChoice(float eps, int taken, float wTaken, float wsum, float& q) {
    if (taken < 0 || !(wsum > 0.0f)) {
        q = 0.0f;
        return -1;
    }
    q = (1.0f - eps) * wTaken / wsum;
    return taken;
}

// One lamp for next-event estimation at (x, n) in `cell` (-1: the light tree), with q the probability of the
// choice; -1 with q = 0 when nothing was chosen. Every lamp has exactly one strategy here: listed lamps only
// the list, the others only the defensive tree branch.
inline int chooseLight(const SceneData& S, float3 x, float3 n, int cell, std::uint32_t& seed, float& q) {
    if (cell < 0) return selectLight(S, x, n, seed, q);
    const float eps = S.grid.params.x;
    const uint4 range = S.cellRange[cell];

    if (rnd(seed) < eps) return chooseOffList(S, x, n, cell, seed, q);

    // The list: a single-pass weighted reservoir, one random number reused as at a tree leaf.
    ReusedReservoir r;
    r.u = rnd(seed);
    forCellEntryWeights(S, range, x, n,
                        [&r](std::uint32_t e, float w) { r.add(w, static_cast<int>(cellEntryLamp(e))); });
    return listChoice(eps, r.taken, r.wTaken, r.wsum, q);
}

// A lamp choice made ahead of the rest of its shading point, beside other points': where it is made and the
// random state it starts from, then the lamp, its probability and the state after it, as `chooseLight`
// gives them.
struct LampChoice {
    float3 x{0.0f};
    float3 n{0.0f};
    int cell = -1;
    std::uint32_t seedIn = 0;
    int li = -1;
    float q = 0.0f;
    std::uint32_t seed = 0;
};

// The points and normals of the choices *at[0 .. Ln::size), a choice per lane.
template <class Ln>
inline PointLanes<Ln> choicePoints(const LampChoice* const* at) {
    alignas(64) float v[6][Ln::size];
    for (int j = 0; j < Ln::size; ++j) {
        v[0][j] = at[j]->x.x;
        v[1][j] = at[j]->x.y;
        v[2][j] = at[j]->x.z;
        v[3][j] = at[j]->n.x;
        v[4][j] = at[j]->n.y;
        v[5][j] = at[j]->n.z;
    }
    return {Ln::load(v[0]), Ln::load(v[1]), Ln::load(v[2]), Ln::load(v[3]), Ln::load(v[4]), Ln::load(v[5])};
}

// The lanes the list reservoirs of several shading points run in, a point per lane.
using LightChoiceLanes = simd::Lanes<8>;

// The list choices of choices[group[0 .. m)] (m at most Ln::size, each past its first random number), their
// reservoirs in lanes side by side: candidate k of every list in one step, each lane as the one-lane
// reservoir takes its own list. The lamp weights of all the lists' entries are taken together, an entry
// and its point per lane, a chunk of candidates at a time.
template <class Ln>
inline void chooseFromListsLanes(const SceneData& S, LampChoice* choices, const std::uint32_t* group,
                                 std::uint32_t m) {
    using I = typename Ln::I;
    using W = LightWeightLanes;
    constexpr std::uint32_t N = Ln::size;
    constexpr std::uint32_t NW = W::size;
    constexpr std::uint32_t kChunk = 16;
    const float eps = S.grid.params.x;
    alignas(64) float u0[N];
    alignas(64) std::int32_t count[N];
    uint4 range[N];
    std::uint32_t most = 0;
    for (std::uint32_t i = 0; i < N; ++i) {
        if (i < m) {
            LampChoice& c = choices[group[i]];
            range[i] = S.cellRange[c.cell];
            u0[i] = rnd(c.seed);
            most = std::max(most, range[i].y);
        } else {
            range[i] = uint4(0u);
            u0[i] = 0.0f;
        }
        count[i] = static_cast<std::int32_t>(std::min(range[i].y, 0x7FFFFFFFu));
    }
    ReservoirLanes<Ln> r;
    r.u = Ln::load(u0);
    I counts;
    std::memcpy(&counts, count, sizeof counts);

    alignas(64) float w[kChunk][N];
    alignas(64) std::int32_t lamp[kChunk][N];
    std::uint32_t entry[kChunk * N];
    std::uint8_t pairLane[kChunk * N], pairRow[kChunk * N];
    for (std::uint32_t k0 = 0; k0 < most; k0 += kChunk) {
        const std::uint32_t rows = std::min(kChunk, most - k0);
        // The chunk's candidates, row by row; a lane past its list's end offers nothing.
        std::uint32_t pairs = 0;
        for (std::uint32_t kk = 0; kk < rows; ++kk)
            for (std::uint32_t i = 0; i < N; ++i) {
                if (k0 + kk < range[i].y) {
                    const std::uint32_t e = S.cellEntry[range[i].x + k0 + kk];
                    entry[pairs] = e;
                    pairLane[pairs] = static_cast<std::uint8_t>(i);
                    pairRow[pairs] = static_cast<std::uint8_t>(kk);
                    ++pairs;
                    lamp[kk][i] = static_cast<std::int32_t>(cellEntryLamp(e));
                } else {
                    lamp[kk][i] = -1;
                    w[kk][i] = 0.0f;
                }
            }
        // Their weights, NW candidates at a time, each lane at its own list's point.
        for (std::uint32_t b = 0; b < pairs; b += NW) {
            const Light* lamps[NW];
            const LampChoice* at[NW];
            for (std::uint32_t j = 0; j < NW; ++j) {
                const std::uint32_t q = std::min(b + j, pairs - 1u);
                at[j] = &choices[group[pairLane[q]]];
                lamps[j] = &S.lights[cellEntryLamp(entry[q])];
            }
            const PointLanes<W> points = choicePoints<W>(at);
            alignas(64) float wk[NW];
            W::store(wk, lightWeightLanes<W>(lamps, points));
            const std::uint32_t here = std::min(NW, pairs - b);
            for (std::uint32_t j = 0; j < here; ++j)
                w[pairRow[b + j]][pairLane[b + j]] = wk[j] * cellEntryVisibilityWeight(S, entry[b + j]);
        }
        for (std::uint32_t kk = 0; kk < rows; ++kk) {
            I index;
            std::memcpy(&index, lamp[kk], sizeof index);
            r.add(Ln::load(w[kk]), index, (I{} + static_cast<std::int32_t>(k0 + kk)) < counts);
        }
    }

    alignas(64) float wTaken[N], wsum[N];
    alignas(64) std::int32_t taken[N];
    Ln::store(wTaken, r.wTaken);
    Ln::store(wsum, r.wsum);
    std::memcpy(taken, &r.taken, sizeof taken);
    for (std::uint32_t i = 0; i < m; ++i) {
        LampChoice& c = choices[group[i]];
        c.li = listChoice(eps, taken[i], wTaken[i], wsum[i], c.q);
    }
}

// The tree descents of choices[group[0 .. m)] (m at most Ln::size, each from its state so far) side by side
// in lanes (`selectLightsLanes`), a choice per lane: outside the grid the choice itself, in a cell the
// defensive branch, which keeps only lamps the list lacks (`chooseOffList`).
template <class Ln>
inline void selectFromTreeLanes(const SceneData& S, LampChoice* choices, const std::uint32_t* group,
                                std::uint32_t m) {
    constexpr std::uint32_t N = Ln::size;
    const LampChoice* at[N];
    std::uint32_t seed[N];
    int li[N];
    float q[N];
    bool todo[N];
    for (std::uint32_t i = 0; i < N; ++i) {
        at[i] = &choices[group[std::min(i, m - 1u)]];
        seed[i] = at[i]->seed;
        todo[i] = i < m;
    }
    const PointLanes<Ln> points = choicePoints<Ln>(at);
    selectLightsLanes<Ln>(S, points, todo, seed, li, q);
    for (std::uint32_t i = 0; i < m; ++i) {
        LampChoice& c = choices[group[i]];
        c.seed = seed[i];
        c.q = q[i];
        c.li = c.cell < 0 ? li[i] : keepOffList(S, c.cell, li[i], c.q);
    }
}

// `chooseLight` for each of choices[0 .. count): the same lamp, probability and random state as one call
// from the choice's point and state, with the tree descents and the list reservoirs of Ln::size points at a
// time in lanes.
template <class Ln = LightChoiceLanes>
[[gnu::noinline]] inline void chooseLights(const SceneData& S, LampChoice* choices, std::uint32_t count) {
    constexpr std::uint32_t N = Ln::size;
    const float eps = S.grid.params.x;
    std::uint32_t lists[N], trees[N];
    std::uint32_t m = 0, t = 0;
    const auto treeChoice = [&](std::uint32_t i) {
        trees[t++] = i;
        if (t == N) {
            selectFromTreeLanes<Ln>(S, choices, trees, t);
            t = 0;
        }
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        LampChoice& c = choices[i];
        c.seed = c.seedIn;
        // Outside the grid the tree chooses; in a cell, the defensive branch's number decides.
        if (c.cell < 0 || rnd(c.seed) < eps) {
            treeChoice(i);
            continue;
        }
        lists[m++] = i;
        if (m == N) {
            chooseFromListsLanes<Ln>(S, choices, lists, m);
            m = 0;
        }
    }
    if (m > 0u) chooseFromListsLanes<Ln>(S, choices, lists, m);
    if (t > 0u) selectFromTreeLanes<Ln>(S, choices, trees, t);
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
