#pragma once
// Probe lookup: the light at a surface point from the eight probes around it, using only probes that can see
// the point (their axis-aligned free boxes, or a visibility ray to each), with the union of their light
// masks; where all eight are invalid (inside furniture), the valid probes around them; outside the grid, and
// while no probe is shown, the open sky's coefficients. L1 spherical harmonics
// turned into irradiance with a non-linear reconstruction that stays positive, or into radiance along a
// direction. Coefficients: c0 constant (0.282095), c1, c2, c3 linear along y, z, x (0.488603).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "gpu/RayQuery.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/LibmLanes.hpp"
#include "shaders/MinMax.hpp"
#include "shaders/RasterScene.hpp"
#include "shaders/RasterTypes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

struct ProbeLookup {
    float3 c0{0.0f}, c1{0.0f}, c2{0.0f}, c3{0.0f};
    uint4 mask{0xFFFFFFFFu}; // bits of the scene lights (or buckets) seen by the probes used; all ones = all
    float weight = 0.0f;     // summed weight of the probes used; 0 = the open sky only
};

// The open sky's coefficients, every light considered.
inline ProbeLookup openSkyLookup(const RasterUniforms& R) {
    ProbeLookup r;
    r.c0 = float3(R.globalSH[0]);
    r.c1 = float3(R.globalSH[1]);
    r.c2 = float3(R.globalSH[2]);
    r.c3 = float3(R.globalSH[3]);
    return r;
}

// The eight probes of the cell around a lookup point, with their trilinear weights.
struct ProbeCell {
    uint3 base; // the grid coordinates of probe 0
    std::size_t index[8];
    float3 pos[8];
    float tri[8];
};

// The cell of X; false outside the grid (more than one spacing beyond its outer probes) or without probes.
inline bool probeCellOf(const RasterUniforms& R, float3 X, ProbeCell& cell) {
    const float h = R.probeOrigin.w;
    const uint3 n(R.probeDims.x, R.probeDims.y, R.probeDims.z);
    if (!(h > 0.0f) || n.x == 0 || n.y == 0 || n.z == 0) return false;
    const float3 origin(R.probeOrigin);
    const float3 g = (X - origin) / h;
    std::uint32_t i0[3];
    float t[3];
    for (int a = 0; a < 3; ++a) {
        const float na = static_cast<float>(n[a]);
        if (!(g[a] >= -1.0f && g[a] <= na)) return false; // NaN counts as outside
        const float ga = clampNum(g[a], 0.0f, na - 1.0f);
        // An axis of one probe has its base at 0 and its neighbour clamped back onto it.
        const float base = std::floor(clampNum(ga, 0.0f, fmax(na - 2.0f, 0.0f)));
        i0[a] = static_cast<std::uint32_t>(base);
        t[a] = clampNum(ga - base, 0.0f, 1.0f);
    }
    cell.base = uint3(i0[0], i0[1], i0[2]);
    for (int c = 0; c < 8; ++c) {
        const uint3 o(c & 1, (c >> 1) & 1, c >> 2);
        float w = 1.0f;
        uint3 ip;
        for (int a = 0; a < 3; ++a) {
            ip[a] = std::min(i0[a] + o[a], n[a] - 1);
            w *= o[a] ? t[a] : 1.0f - t[a];
        }
        cell.index[c] = std::size_t(ip.x) + std::size_t(n.x) * (std::size_t(ip.y) + std::size_t(n.y) * ip.z);
        cell.pos[c] = origin + float3(ip) * h;
        cell.tri[c] = w;
    }
    return true;
}

// The weight of a probe at P seen from lookup point X with normal n: trilinear plus eps, times how much the
// probe lies in front of the surface (behind it counts little, never nothing).
inline float probeNormalWeight(float tri, float eps, float3 X, float3 P, float3 n) {
    const float3 dp = X - P;
    const float l = glm::length(dp);
    const float wn = l > 1e-4f ? (glm::dot(-dp / l, n) + 1.0f) * 0.5f : 1.0f;
    return (tri + eps) * (wn * wn + 0.05f);
}

// A probe's light-mask words (all ones without masks); zero words past the bound buffer.
inline uint4 probeMask(const RasterScene& RS, std::size_t p) {
    const std::uint32_t m = std::min(RS.R.probeDims.w, kMaskWordsMax);
    if (m == 0) return uint4(0xFFFFFFFFu);
    uint4 out(0u);
    const std::size_t first = p * m;
    if (!RS.masks || first + m > RS.maskCount) return out;
    for (std::uint32_t w = 0; w < m; ++w) out[w] = RS.masks[first + w];
    return out;
}

// Whether probe p has coefficients in the bound buffers and is valid.
inline bool probeValid(const RasterScene& RS, std::size_t p) {
    return RS.sh && 4 * p + 4 <= RS.shCount && RS.sh[4 * p].w >= 0.5f;
}

// Sums of weighted coefficients and masks.
struct ProbeSums {
    float3 c[4] = {float3(0.0f), float3(0.0f), float3(0.0f), float3(0.0f)};
    uint4 mask{0u};
    float weight = 0.0f;

    void add(const RasterScene& RS, std::size_t p, float w) {
        for (int k = 0; k < 4; ++k) c[k] += float3(RS.sh[4 * p + k]) * w;
        mask |= probeMask(RS, p);
        weight += w;
    }
    ProbeLookup mean(const RasterScene& RS) const {
        ProbeLookup r;
        const float inv = 1.0f / weight;
        r.c0 = c[0] * inv;
        r.c1 = c[1] * inv;
        r.c2 = c[2] * inv;
        r.c3 = c[3] * inv;
        r.mask = RS.R.probeDims.w == 0 ? uint4(0xFFFFFFFFu) : mask;
        r.weight = weight;
        return r;
    }
};

// Whether X lies inside probe p's free box (its free distances along the six axes, with 2 cm to spare).
inline bool insideFreeBox(const RasterScene& RS, std::size_t p, float3 dp) {
    if (!RS.freeD || 2 * p + 2 > RS.freeCount) return false;
    const float4 plus = RS.freeD[2 * p], minus = RS.freeD[2 * p + 1];
    for (int a = 0; a < 3; ++a) {
        const float free = dp[a] >= 0.0f ? plus[a] : minus[a];
        if (!(std::fabs(dp[a]) <= free + 0.02f)) return false;
    }
    return true;
}

// A point whose eight probes are all invalid lies in a narrow space inside the house (the floor under a
// sofa, whose probes sit inside the furniture or below the floor): the valid probes of the 4 x 4 x 4 block
// around its cell stand in, nearer ones weighing more, those whose free box holds the point first. The open
// sky is the answer only when the whole block is invalid: it is the light outdoors, not under furniture.
inline ProbeLookup probeBlockLookup(const RasterScene& RS, float3 X, float3 n, const ProbeCell& cell) {
    const RasterUniforms& R = RS.R;
    const float h = R.probeOrigin.w;
    const int3 dims(int(R.probeDims.x), int(R.probeDims.y), int(R.probeDims.z));
    const float3 origin(R.probeOrigin);
    ProbeSums visible, fallback;
    for (int dz = -1; dz <= 2; ++dz)
        for (int dy = -1; dy <= 2; ++dy)
            for (int dx = -1; dx <= 2; ++dx) {
                const int3 c = int3(cell.base) + int3(dx, dy, dz);
                if (c.x < 0 || c.y < 0 || c.z < 0 || c.x >= dims.x || c.y >= dims.y || c.z >= dims.z)
                    continue;
                const std::size_t p =
                    std::size_t(c.x) + std::size_t(dims.x) * (std::size_t(c.y) + std::size_t(dims.y) * c.z);
                if (!probeValid(RS, p)) continue;
                const float3 P = origin + float3(c) * h;
                const float3 dp = X - P;
                const float w = probeNormalWeight(1.0f / (1.0f + glm::dot(dp, dp) / (h * h)), 0.0f, X, P, n);
                fallback.add(RS, p, w);
                if (insideFreeBox(RS, p, dp)) visible.add(RS, p, w);
            }
    if (visible.weight > 1e-6f) return visible.mean(RS);
    if (fallback.weight > 1e-6f) return fallback.mean(RS);
    return openSkyLookup(R);
}

// The cheap lookup: probes whose free box holds the point; every valid probe when none does.
inline ProbeLookup probeGather(const RasterScene& RS, float3 x, float3 n) {
    const RasterUniforms& R = RS.R;
    const float h = R.probeOrigin.w;
    if (!(h > 0.0f)) return openSkyLookup(R);
    const float3 X = x + 0.35f * h * n;
    ProbeCell cell;
    if (!probeCellOf(R, X, cell)) return openSkyLookup(R);
    ProbeSums visible, fallback;
    for (int c = 0; c < 8; ++c) {
        const std::size_t p = cell.index[c];
        if (!probeValid(RS, p)) continue;
        const float w = probeNormalWeight(cell.tri[c], 1e-4f, X, cell.pos[c], n);
        fallback.add(RS, p, w);
        if (insideFreeBox(RS, p, X - cell.pos[c])) visible.add(RS, p, w);
    }
    if (visible.weight > 1e-6f) return visible.mean(RS);
    if (fallback.weight > 1e-6f) return fallback.mean(RS);
    return probeBlockLookup(RS, X, n, cell);
}

// Nothing opaque and no glass between a and b (b itself excluded by 1 cm). Null structures block nothing.
inline bool probeVisible(const gpu::AccelerationStructure* opAS, const gpu::AccelerationStructure* glassAS,
                         bool hasGlass, float3 a, float3 b) {
    const float3 v = b - a;
    const float L = glm::length(v);
    if (!(L >= 0.011f)) return L == L; // nearly the same point; NaN positions see nothing
    const float3 d = v / L;
    if (gpu::anyHit(opAS, a, d, 0.0f, L - 0.01f)) return false;
    if (hasGlass && gpu::anyHit(glassAS, a, d, 0.0f, L - 0.01f)) return false;
    return true;
}

// probeVisible from a to each b[i] whose bit is set in `wanted`, the rays traced as packets (the opaque
// structure first, then the glass for the rays it left open): bit i set when b[i] is visible.
inline std::uint32_t probesVisible(const gpu::AccelerationStructure* opAS,
                                   const gpu::AccelerationStructure* glassAS, bool hasGlass, float3 a,
                                   const float3* b, std::uint32_t wanted) {
    static_assert(gpu::kRayPacket == 8, "one packet holds the eight probes of a cell");
    std::uint32_t visible = 0;
    gpu::Ray rays[gpu::kRayPacket];
    int lane[gpu::kRayPacket];
    int count = 0;
    for (int i = 0; i < 8; ++i) {
        if (!((wanted >> i) & 1u)) continue;
        const float3 v = b[i] - a;
        const float L = glm::length(v);
        if (!(L >= 0.011f)) {
            if (L == L) visible |= 1u << i; // nearly the same point; NaN positions see nothing
            continue;
        }
        rays[count] = gpu::Ray{a, v / L, 0.0f, L - 0.01f};
        lane[count++] = i;
    }
    if (count == 0) return visible;
    const std::uint32_t opaque = gpu::anyHit8(opAS, rays, count);
    std::uint32_t glass = 0;
    if (hasGlass && opaque != (1u << count) - 1u) {
        // Only the rays the opaque structure left open; packed to the front.
        gpu::Ray open[gpu::kRayPacket];
        int openLane[gpu::kRayPacket];
        int m = 0;
        for (int k = 0; k < count; ++k)
            if (!((opaque >> k) & 1u)) {
                open[m] = rays[k];
                openLane[m++] = k;
            }
        const std::uint32_t blocked = gpu::anyHit8(glassAS, open, m);
        for (int k = 0; k < m; ++k)
            if ((blocked >> k) & 1u) glass |= 1u << openLane[k];
    }
    for (int k = 0; k < count; ++k)
        if (!(((opaque | glass) >> k) & 1u)) visible |= 1u << lane[k];
    return visible;
}

// The lookup of camera-visible surfaces: probes that a ray from the point reaches, first around the point,
// then one spacing further out along the normal; the cheap lookup when neither finds one.
inline ProbeLookup probeGatherVis(const RasterScene& RS, float3 x, float3 n) {
    const RasterUniforms& R = RS.R;
    if (!(R.misc2.x > 0.0f)) return probeGather(RS, x, n);
    const float h = R.probeOrigin.w;
    if (!(h > 0.0f)) return openSkyLookup(R);
    const float3 X = x + 0.35f * h * n;
    const bool hasGlass = RS.S.hasGlass;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const float3 Y = attempt == 0 ? X : x + 1.35f * h * n;
        ProbeCell cell;
        if (!probeCellOf(R, Y, cell)) return openSkyLookup(R);
        std::uint32_t valid = 0;
        for (int c = 0; c < 8; ++c)
            if (probeValid(RS, cell.index[c])) valid |= 1u << c;
        const std::uint32_t visible = probesVisible(RS.opAS, RS.glassAS, hasGlass, X, cell.pos, valid);
        ProbeSums sums;
        for (int c = 0; c < 8; ++c) {
            const std::size_t p = cell.index[c];
            const float3 P = cell.pos[c];
            if (!((visible >> c) & 1u)) continue;
            float w = probeNormalWeight(cell.tri[c], 1e-3f, Y, P, n);
            // Probes behind the surface's own plane matter only when no other probe is visible.
            if (glm::dot(P - x, n) < 0.02f) w *= 1e-3f;
            sums.add(RS, p, w);
        }
        if (sums.weight > 1e-6f) return sums.mean(RS);
    }
    return probeGather(RS, x, n);
}

// Irradiance of one colour channel from L1 coefficients c0 and cd = (x, y, z) about unit normal n, by a
// non-linear reconstruction: exact for uniform light, a positive ((1 + cos) / 2)^p lobe toward the dominant
// direction as the light becomes directional, with the same mean.
inline float shIrrNL1(float c0, float3 cd, float3 n) {
    const float a0 = 3.5449077f * c0;
    const float3 a1 = 2.0466534f * cd;
    if (!(a0 > 0.0f)) return 0.0f;
    const float l1 = glm::length(a1);
    if (!(l1 >= 1e-6f * a0)) return a0 / 4.0f;
    const float r = fmin(l1 / a0, 0.999f);
    const float q = (1.0f + glm::dot(a1 / l1, n)) * 0.5f;
    const float p = 1.0f + 2.0f * r;
    const float a = (1.0f - r) / (1.0f + r);
    return a0 / 4.0f * (a + (1.0f - a) * (p + 1.0f) * std::pow(fmax(q, 0.0f), p));
}

inline float3 shIrradiance(float3 c0, float3 c1, float3 c2, float3 c3, float3 n) {
    float3 e;
    for (int ch = 0; ch < 3; ++ch) e[ch] = shIrrNL1(c0[ch], float3(c3[ch], c1[ch], c2[ch]), n);
    return e;
}

// shIrradiance toward two directions at once (a surface's normal and its mirror direction): the six
// channels' powers go through the maths library's powf as one run of lanes, everything else as shIrrNL1
// does it, so both results have shIrradiance's bits.
inline void shIrradiancePair(float3 c0, float3 c1, float3 c2, float3 c3, float3 n1, float3 n2, float3& e1,
                             float3& e2) {
    using L = simd::Lanes<8>;
    alignas(32) float base[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    alignas(32) float power[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float quarter[6], low[6], scale[6], plain[6];
    bool lobe[6];
    for (int k = 0; k < 6; ++k) {
        const int ch = k % 3;
        const float3 n = k < 3 ? n1 : n2;
        const float3 cd(c3[ch], c1[ch], c2[ch]);
        const float a0 = 3.5449077f * c0[ch];
        const float3 a1 = 2.0466534f * cd;
        lobe[k] = false;
        if (!(a0 > 0.0f)) {
            plain[k] = 0.0f;
            continue;
        }
        const float l1 = glm::length(a1);
        if (!(l1 >= 1e-6f * a0)) {
            plain[k] = a0 / 4.0f;
            continue;
        }
        const float r = fmin(l1 / a0, 0.999f);
        const float q = (1.0f + glm::dot(a1 / l1, n)) * 0.5f;
        const float p = 1.0f + 2.0f * r;
        const float a = (1.0f - r) / (1.0f + r);
        lobe[k] = true;
        base[k] = fmax(q, 0.0f);
        power[k] = p;
        quarter[k] = a0 / 4.0f;
        low[k] = a;
        scale[k] = (1.0f - a) * (p + 1.0f);
    }
    alignas(32) float lobePow[8];
    L::store(lobePow, simd::powLanes<L>(L::load(base), L::load(power)));
    float e[6];
    for (int k = 0; k < 6; ++k) e[k] = lobe[k] ? quarter[k] * (low[k] + scale[k] * lobePow[k]) : plain[k];
    e1 = float3(e[0], e[1], e[2]);
    e2 = float3(e[3], e[4], e[5]);
}

// The unconvolved L1 radiance arriving from direction d.
inline float3 shRadiance(float3 c0, float3 c1, float3 c2, float3 c3, float3 d) {
    return maxNum(0.282095f * c0 + 0.488603f * (c1 * d.y + c2 * d.z + c3 * d.x), 0.0f);
}

// The directional albedo of the energy-compensated GGX lobe at view cosine mu.
inline float3 specDirAlbedo(const float2* dfg, float3 F0, float mu, float rough) {
    if (!dfg) return clampNum(F0, 0.0f, 1.0f);
    const float2 t = dfgLookup(dfg, mu, rough);
    const float Ev = fmax(t.x + t.y, 0.01f);
    const float3 ms = float3(1.0f) + F0 * (1.0f / Ev - 1.0f);
    return clampNum((F0 * t.x + t.y) * ms, 0.0f, 1.0f);
}

} // namespace qm
