#pragma once
// Lamp choice and lamp sampling of the GPU program: the importance of a lamp and of a light-tree node for a
// shading point, the stochastic tree descent with its replayed probability, points on each lamp shape with
// their solid-angle densities, and the radiance a lamp emits toward a direction. Plain inline functions over
// the shared records, callable from kernels, fragment functions and host tests alike; no allocation, no
// state.
//
// A sampling routine and its density sit side by side (`selectLight` / `lightSelectPmf`,
// `sampleStrip` / `stripAreaPdf`, `sampleLight` / `lightPdf`): the pairs must be changed together, because
// multiple importance sampling needs the density of a BSDF-sampled hit to equal the sampler's own.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shaders/LibmLanes.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/ShaderTypes.hpp"
#include "shaders/SimdLanes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// Lamp shape codes of `Light.posType.w`.
inline constexpr int LIGHT_DISC = 0;
inline constexpr int LIGHT_SPHERE = 1;
inline constexpr int LIGHT_QUAD = 2;

// The largest float below 1: keeps a reused random number inside [0, 1).
inline constexpr float kOneMinusEpsilon = 0.99999994f;

// Steps of the tree descent before it gives up (the build stops splitting at depth 30).
inline constexpr int kMaxTreeSteps = 48;

// One sampled point on a lamp, seen from a shading point.
struct LightSample {
    float3 dir{0.0f};  // unit direction from the shading point to the sampled point
    float dist = 0.0f; // distance to the sampled point
    float3 Le{0.0f};   // radiance arriving along dir
    float pdf = 0.0f;  // solid-angle density of dir for this lamp (without the lamp-choice probability)
};

inline int lightShape(const Light& L) {
    return static_cast<int>(L.posType.w + 0.5f);
}

inline float3 lightCentre(const Light& L) {
    return float3(L.posType);
}

inline float3 lightNormal(const Light& L) {
    return float3(L.normalRadius);
}

// The light-tree path of a lamp: bit k set means "right" at the inner node of depth k.
inline std::uint32_t lightPathBits(const Light& L) {
    return std::bit_cast<std::uint32_t>(L.extra.z);
}

inline std::uint32_t lightPathDepth(const Light& L) {
    return std::bit_cast<std::uint32_t>(L.extra.w);
}

// Emission lobe cos^(p-1) of discs and quads toward a direction at cosine cosL from the normal.
inline float lightLobe(const Light& L, float cosL) {
    const float p = L.vExp.w;
    return p == 1.0f ? 1.0f : simd::powLanes<simd::Lanes<1>>(cosL, p - 1.0f);
}

// ---------------------------------------------------------------------------------------------------------
// Importance
// ---------------------------------------------------------------------------------------------------------

// Unnormalised importance of lamp L for point x with normal n: the approximate illuminance it delivers.
inline float lightWeight(const Light& L, float3 x, float3 n) {
    const float3 d = lightCentre(L) - x;
    const float d2 = fmax(glm::dot(d, d), 1e-8f);
    const float invDist = 1.0f / std::sqrt(d2);
    const float r = L.normalRadius.w;
    const float sinA = fmin(r * invDist, 1.0f);

    // Receiver cosine, widened by the lamp's angular radius.
    const float recv = glm::dot(n, d) * invDist + sinA;
    if (recv <= 0.0f) return 0.0f;

    float emit = 1.0f;
    if (L.posType.w != 1.0f) {
        // One-sided emitters: nothing reaches a point behind them.
        const float side = -glm::dot(d, lightNormal(L));
        if (side <= 0.0f) return 0.0f;
        const float cosL = std::clamp(side * invDist + sinA, 0.02f, 1.0f);
        const float p = L.vExp.w;
        emit = p == 1.0f ? cosL : simd::powLanes<simd::Lanes<1>>(cosL, p);
    }
    return L.radiance.w * emit * fmin(recv, 1.0f) / fmax(d2, r * r);
}

// fmin and fmax over lanes: a NaN operand gives the other one, as the library's do.
template <class Ln>
typename Ln::F minNumLanes(typename Ln::F a, typename Ln::F b) {
    return Ln::select((a < b) | (b != b), a, b);
}
template <class Ln>
typename Ln::F maxNumLanes(typename Ln::F a, typename Ln::F b) {
    return Ln::select((a > b) | (b != b), a, b);
}

// The four float4 rows at `row` (a multiple of 4 floats into each record) of Ln::size records of float4
// rows, turned into four lanes of the rows' x, y, z and w.
template <class Ln, class Record>
void recordRowLanes(const Record* const* records, std::size_t row, typename Ln::F (&out)[4]) {
    constexpr int N = Ln::size;
    const auto at = [records, row](int i) { return reinterpret_cast<const float*>(records[i]) + row; };
    if constexpr (N == 1) {
        for (int c = 0; c < 4; ++c) out[c] = at(0)[c];
        return;
    }
#if defined(__AVX__)
    if constexpr (N == 8) {
        __m256 a[4];
        for (int i = 0; i < 4; ++i) a[i] = _mm256_set_m128(_mm_loadu_ps(at(i + 4)), _mm_loadu_ps(at(i)));
        const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]), t1 = _mm256_unpackhi_ps(a[0], a[1]);
        const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]), t3 = _mm256_unpackhi_ps(a[2], a[3]);
        out[0] = __builtin_bit_cast(typename Ln::F, _mm256_shuffle_ps(t0, t2, 0x44));
        out[1] = __builtin_bit_cast(typename Ln::F, _mm256_shuffle_ps(t0, t2, 0xEE));
        out[2] = __builtin_bit_cast(typename Ln::F, _mm256_shuffle_ps(t1, t3, 0x44));
        out[3] = __builtin_bit_cast(typename Ln::F, _mm256_shuffle_ps(t1, t3, 0xEE));
        return;
    }
#endif
#if defined(__SSE__)
    if constexpr (N == 4) {
        __m128 a0 = _mm_loadu_ps(at(0)), a1 = _mm_loadu_ps(at(1)), a2 = _mm_loadu_ps(at(2)),
               a3 = _mm_loadu_ps(at(3));
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        out[0] = __builtin_bit_cast(typename Ln::F, a0);
        out[1] = __builtin_bit_cast(typename Ln::F, a1);
        out[2] = __builtin_bit_cast(typename Ln::F, a2);
        out[3] = __builtin_bit_cast(typename Ln::F, a3);
        return;
    }
#endif
    alignas(64) float v[4][N];
    for (int i = 0; i < N; ++i)
        for (int c = 0; c < 4; ++c) v[c][i] = at(i)[c];
    for (int c = 0; c < 4; ++c) out[c] = Ln::load(v[c]);
}

// The point and normal of each lane of a lane pass.
template <class Ln>
struct PointLanes {
    typename Ln::F x, y, z, nx, ny, nz;
};

// The one point (x, n) in every lane.
template <class Ln>
PointLanes<Ln> pointLanes(float3 x, float3 n) {
    return {Ln::splat(x.x), Ln::splat(x.y), Ln::splat(x.z), Ln::splat(n.x), Ln::splat(n.y), Ln::splat(n.z)};
}

// lightWeight of the lamps *lamps[0 .. Ln::size) for the points (x, n) of the lanes, a lamp and a point per
// lane: the same operations in the same order, so every lane holds the scalar call's bits; the cosine
// lobe's powers are taken over the lanes together (simd::powLanes).
template <class Ln>
[[gnu::always_inline]] inline typename Ln::F lightWeightLanes(const Light* const* lamps,
                                                              const PointLanes<Ln>& at) {
    using F = typename Ln::F;
    constexpr int N = Ln::size;
    const F &px = at.x, &py = at.y, &pz = at.z, &nx = at.nx, &ny = at.ny, &nz = at.nz;
    static_assert(offsetof(Light, posType) == 0 && offsetof(Light, normalRadius) == 16 &&
                  offsetof(Light, vExp) == 48 && offsetof(Light, radiance) == 64);
    F pos[4], nr[4], ve[4], rad[4];
    recordRowLanes<Ln>(lamps, 0, pos);
    recordRowLanes<Ln>(lamps, 4, nr);
    recordRowLanes<Ln>(lamps, 12, ve);
    recordRowLanes<Ln>(lamps, 16, rad);
    const F dx = pos[0] - px, dy = pos[1] - py, dz = pos[2] - pz;
    const F d2 = maxNumLanes<Ln>(dx * dx + dy * dy + dz * dz, Ln::splat(1e-8f));
    const F invDist = 1.0f / Ln::sqrt(d2);
    const F r = nr[3];
    const F sinA = minNumLanes<Ln>(r * invDist, Ln::splat(1.0f));
    const F recv = (nx * dx + ny * dy + nz * dz) * invDist + sinA;

    const F p = ve[3];
    const auto oneSided = pos[3] != 1.0f;
    const F side = -(dx * nr[0] + dy * nr[1] + dz * nr[2]);
    F cosL = side * invDist + sinA;
    cosL = Ln::select(cosL < 0.02f, Ln::splat(0.02f), Ln::select(1.0f < cosL, Ln::splat(1.0f), cosL));
    // The lanes the scalar call takes the power in: not returned early (a NaN is not <= 0) and p != 1.
    const auto lobed =
        oneSided & (p != 1.0f) & ((recv > 0.0f) | (recv != recv)) & ((side > 0.0f) | (side != side));
    bool anyLobed;
    if constexpr (N == 1)
        anyLobed = lobed;
    else {
        anyLobed = false;
        for (int i = 0; i < N; ++i) anyLobed |= lobed[i] != 0;
    }
    F emit = Ln::select(oneSided, Ln::select(p == 1.0f, cosL, Ln::splat(1.0f)), Ln::splat(1.0f));
    if (anyLobed)
        emit = Ln::select(lobed, simd::powLanes<Ln>(Ln::select(lobed, cosL, Ln::splat(1.0f)), p), emit);

    const F w = rad[3] * emit * minNumLanes<Ln>(recv, Ln::splat(1.0f)) / maxNumLanes<Ln>(d2, r * r);
    const auto zero = (recv <= 0.0f) | (oneSided & (side <= 0.0f));
    return Ln::select(zero, Ln::splat(0.0f), w);
}

// The same for the one point (x, n) in every lane.
template <class Ln>
typename Ln::F lightWeightLanes(const Light* const* lamps, float3 x, float3 n) {
    return lightWeightLanes<Ln>(lamps, pointLanes<Ln>(x, n));
}

// The lanes lamp weights are taken over: eight, the width the library's powers run at.
using LightWeightLanes = simd::Lanes<8>;

// Calls body(k, lightWeight(lights[index(k)], x, n)) for k = 0 .. count - 1 in order, the weights of
// Ln::size lamps at a time where more than kLightWeightLanesFrom remain (below that the lanes cost more than
// the scalar calls).
inline constexpr std::uint32_t kLightWeightLanesFrom = 5;
template <class Ln = LightWeightLanes, class Index, class Body>
inline void forLightWeights(const Light* lights, std::uint32_t count, Index&& index, float3 x, float3 n,
                            Body&& body) {
    constexpr std::uint32_t N = Ln::size;
    std::uint32_t k0 = 0;
    for (; count - k0 >= kLightWeightLanesFrom || (N == 1 && k0 < count); k0 += N) {
        const std::uint32_t m = std::min(N, count - k0);
        const Light* lamps[N];
        for (std::uint32_t i = 0; i < N; ++i) lamps[i] = &lights[index(k0 + std::min(i, m - 1))];
        alignas(64) float w[N];
        Ln::store(w, lightWeightLanes<Ln>(lamps, x, n));
        for (std::uint32_t i = 0; i < m; ++i) body(k0 + i, w[i]);
        if (m < N) return;
    }
    for (; k0 < count; ++k0) body(k0, lightWeight(lights[index(k0)], x, n));
}

// The sine of a node's normal-cone half-angle from its cosine, as the builder stores it beside the cosine
// (`LightNode.axis.w`) so that the descent need not take it at every visit.
inline float nodeConeSine(float cosTheta) {
    const double c = std::clamp(static_cast<double>(cosTheta), -1.0, 1.0);
    return static_cast<float>(std::sqrt(1.0 - c * c));
}

// Conservative importance of a tree node for (x, n): 0 only when no lamp below it can reach x's upper
// hemisphere (bounding-sphere cone against the receiver, then against the emitters' normal cone), after
// Conty and Kulla 2018: thetaU is the half-angle the bounding sphere subtends, thetaI = max(0, thetaW -
// thetaU) with thetaW the angle between n and the direction d to the centre, and thetaE = max(0, thetaA -
// thetaO - thetaU) with thetaA the angle between the cone axis and -d and thetaO the cone's half-angle; the
// importance is flux cos(thetaI) cos(thetaE) / |d|^2, 0 where either angle reaches pi/2.
//
// The angles are held as their cosines and sines times dist = |d|, from products with d alone: thetaU as
// (sqrt(d^2 - r^2), r), thetaW as (n . d, |n x d|), thetaA as (-axis . d, |axis x d|), so that the descent
// takes no inverse trigonometric function and its square roots do not wait on one another. For angles in
// [0, pi], max(0, a - b) is 0 exactly when cos a >= cos b, else cos(a - b) = cos a cos b + sin a sin b.
// A node and a point per lane, without branches; every width gives the scalar call's bits in each lane.
template <class Ln>
[[gnu::always_inline]] inline typename Ln::F nodeImportanceLanes(const LightNode* const* nodes,
                                                                 const PointLanes<Ln>& at) {
    using F = typename Ln::F;
    static_assert(offsetof(LightNode, bmin) == 0 && offsetof(LightNode, bmax) == 16 &&
                  offsetof(LightNode, axis) == 32);
    const F zero = Ln::splat(0.0f), one = Ln::splat(1.0f);
    F lo[4], hi[4], ax[4];
    recordRowLanes<Ln>(nodes, 0, lo);
    recordRowLanes<Ln>(nodes, 4, hi);
    recordRowLanes<Ln>(nodes, 8, ax);
    const F ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
    const F r = Ln::sqrt(ex * ex + ey * ey + ez * ez) * 0.5f;
    const F r2 = r * r;
    const F dx = (lo[0] + hi[0]) * 0.5f - at.x, dy = (lo[1] + hi[1]) * 0.5f - at.y,
            dz = (lo[2] + hi[2]) * 0.5f - at.z;
    const F d2 = dx * dx + dy * dy + dz * dz;
    const F invD2 = 1.0f / d2;
    const F flux = lo[3];

    const F dist = Ln::sqrt(d2);
    const F uc = Ln::sqrt(maxNumLanes<Ln>(zero, d2 - r2)); // dist cos thetaU; dist sin thetaU is r
    // |v x d| for a unit vector v: dist sin of the angle between v and d.
    const auto crossLength = [&](F vx, F vy, F vz) {
        const F cx = vy * dz - vz * dy, cy = vz * dx - vx * dz, cz = vx * dy - vy * dx;
        return Ln::sqrt(cx * cx + cy * cy + cz * cz);
    };

    const F wc = at.nx * dx + at.ny * dy + at.nz * dz;
    const F ws = crossLength(at.nx, at.ny, at.nz);
    const F cosI = Ln::select(wc >= uc, one, (wc * uc + ws * r) * invD2);
    F imp = flux * cosI * invD2;

    const F cosO = minNumLanes<Ln>(hi[3], one), sinO = ax[3];
    const F ac = -(ax[0] * dx + ax[1] * dy + ax[2] * dz);
    const F as = crossLength(ax[0], ax[1], ax[2]);
    // thetaP = max(0, thetaA - thetaO), times dist; then thetaE = max(0, thetaP - thetaU).
    const auto noneP = ac >= cosO * dist;
    const F pc = Ln::select(noneP, dist, ac * cosO + as * sinO);
    const F ps = Ln::select(noneP, zero, as * cosO - ac * sinO);
    const F cosE = Ln::select(pc >= uc, one, (pc * uc + ps * r) * invD2);
    const auto coned = hi[3] > -1.0f;
    imp = Ln::select(coned, imp * cosE, imp);
    imp = Ln::select((cosI <= 0.0f) | (coned & (cosE <= 0.0f)), zero, imp);

    // Inside the node's bounding sphere no direction can be ruled out.
    return Ln::select(d2 <= r2, flux / maxNumLanes<Ln>(r2, Ln::splat(1e-8f)), imp);
}

// The same for the one point (x, n) in every lane.
template <class Ln>
[[gnu::always_inline]] inline typename Ln::F nodeImportanceLanes(const LightNode* const* nodes, float3 x,
                                                                 float3 n) {
    return nodeImportanceLanes<Ln>(nodes, pointLanes<Ln>(x, n));
}

inline float nodeImportance(const LightNode& N, float3 x, float3 n) {
    const LightNode* nodes[1] = {&N};
    return nodeImportanceLanes<simd::Lanes<1>>(nodes, x, n);
}

// The importances of inner node N's two children, taken together.
inline float2 childImportances(const SceneData& S, const LightNode& N, float3 x, float3 n) {
    using L4 = simd::Lanes<4>;
    const LightNode* left = &S.nodes[N.info.x];
    const LightNode* right = &S.nodes[N.info.y];
    const LightNode* nodes[4] = {left, right, right, right};
    const L4::F w = nodeImportanceLanes<L4>(nodes, x, n);
    return float2(w[0], w[1]);
}

// The importances of inner node N's two children and of their children, two levels in one pass: children
// (left, right), then the left child's two and the right child's two (a leaf child's pair is not defined).
struct TwoLevelImportances {
    float2 children;
    float2 grandchildren[2];
};
inline TwoLevelImportances twoLevelImportances(const SceneData& S, const LightNode& N, float3 x, float3 n) {
    using L8 = simd::Lanes<8>;
    const LightNode* left = &S.nodes[N.info.x];
    const LightNode* right = &S.nodes[N.info.y];
    const LightNode* nodes[8] = {left, right, left, left, right, right, right, right};
    if (left->info.z != 1u) {
        nodes[2] = &S.nodes[left->info.x];
        nodes[3] = &S.nodes[left->info.y];
    }
    if (right->info.z != 1u) {
        nodes[4] = &S.nodes[right->info.x];
        nodes[5] = &S.nodes[right->info.y];
    }
    const L8::F w = nodeImportanceLanes<L8>(nodes, x, n);
    return {float2(w[0], w[1]), {float2(w[2], w[3]), float2(w[4], w[5])}};
}

// ---------------------------------------------------------------------------------------------------------
// Lamp choice through the light tree
// ---------------------------------------------------------------------------------------------------------

// A single-pass weighted reservoir over candidates in order with one uniform number reused, as at a tree
// leaf: candidate i is taken with probability p = w_i / (sum of w up to i), and u is rescaled after each
// candidate so that it stays uniform: u / p when taken, (u - p) / (1 - p) when passed (the quotient's
// operands chosen first, so that one division serves both). A candidate of weight <= 0 counts only in the
// sum. Free of branches on u: which candidate a random u takes is unpredictable.
//
// One reservoir per lane: `add` offers each lane in `active` its own candidate, and leaves the other lanes
// as they are; every lane does the one-lane reservoir's operations in its order, so it holds its bits. The
// reservoirs of several shading points run side by side this way, their chains of divisions overlapping.
template <class Ln>
struct ReservoirLanes {
    using F = typename Ln::F;
    using I = typename Ln::I;
    using M = typename Ln::M;
    F u = Ln::splat(0.0f);
    F wsum = Ln::splat(0.0f);
    F wTaken = Ln::splat(0.0f);
    I taken = I{} - 1;

    void add(F w, I index, M active = Ln::allLanes()) {
        const F ws = wsum + w;
        const F p = w / ws;
        const M take = u < p;
        const F next = minNumLanes<Ln>(Ln::select(take, u, u - p) / Ln::select(take, p, 1.0f - p),
                                       Ln::splat(kOneMinusEpsilon));
        const M counts = active & !(w <= 0.0f);
        wsum = Ln::select(active, ws, wsum);
        taken = Ln::select(counts & take, index, taken);
        wTaken = Ln::select(counts & take, w, wTaken);
        u = Ln::select(counts, next, u);
    }
};

// The one-lane reservoir.
using ReusedReservoir = ReservoirLanes<simd::Lanes<1>>;

// One lamp by stochastic descent of the light tree; pmf receives the probability of the choice. Returns -1
// with pmf 0 when nothing below the root can contribute.
inline int selectLight(const SceneData& S, float3 x, float3 n, std::uint32_t& seed, float& pmf) {
    pmf = 1.0f;
    std::uint32_t node = 0;
    bool ahead = false; // `next` holds this node's children's importances
    float2 next(0.0f), grand[2] = {float2(0.0f), float2(0.0f)};
    for (int step = 0; step < kMaxTreeSteps; ++step) {
        const LightNode& N = S.nodes[node];
        if (N.info.z == 1u) {
            // Leaf: weighted reservoir over its lamps in order, one random number reused.
            ReusedReservoir r;
            r.u = rnd(seed);
            const std::uint32_t first = N.info.x;
            const std::uint32_t end = first + N.info.y;
            forLightWeights(
                S.lights, end - first, [first](std::uint32_t k) { return first + k; }, x, n,
                [&r, first](std::uint32_t k, float w) { r.add(w, static_cast<int>(first + k)); });
            if (r.taken < 0 || !(r.wsum > 0.0f)) {
                pmf = 0.0f;
                return -1;
            }
            pmf *= r.wTaken / r.wsum;
            return r.taken;
        }

        // Inner node: compute child importances and randomly descend into one child. Every other level the
        // importances were taken with the level above (the same values a pass of its own gives).
        float2 w;
        if (ahead) {
            w = next;
        } else {
            const TwoLevelImportances t = twoLevelImportances(S, N, x, n);
            w = t.children;
            grand[0] = t.grandchildren[0];
            grand[1] = t.grandchildren[1];
        }
        const float wl = w.x;
        const float wr = w.y;
        const float ws = wl + wr;
        if (!(ws > 0.0f)) {
            pmf = 0.0f;
            return -1;
        }
        if (rnd(seed) * ws < wl) {
            pmf *= wl / ws;
            node = N.info.x;
            next = grand[0];
        } else {
            pmf *= wr / ws;
            node = N.info.y;
            next = grand[1];
        }
        ahead = !ahead;
    }
    pmf = 0.0f;
    return -1;
}

// `rnd` for the states of the lanes in `active`, the others left as they are: the same state step and
// output permutation, so each lane draws the number a call on its own state draws.
template <class Ln>
[[gnu::always_inline]] inline typename Ln::F rndLanes(typename Ln::U& seed, typename Ln::M active) {
    using U = typename Ln::U;
    const U s = seed * 747796405u + 2891336453u;
    seed = active ? s : seed;
    const U w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
    const U bits = ((w >> 22u) ^ w) >> 8u;
    // Below 2^24, so the signed conversion is exact, as the scalar one is.
    if constexpr (Ln::size == 1)
        return static_cast<float>(bits) * 5.9604645e-8f;
    else
        return Ln::toFloat(__builtin_bit_cast(typename Ln::I, bits)) * 5.9604645e-8f;
}

// The flags of a lane mask.
template <class Ln>
void laneFlags(typename Ln::M m, bool* out) {
    if constexpr (Ln::size == 1)
        out[0] = m;
    else
        for (int i = 0; i < Ln::size; ++i) out[i] = m[i] != 0;
}

// `selectLight` for the points of the lanes whose `todo` flag is set, side by side, a point per lane, each
// from its own random state seed[i]: li[i], pmf[i] and seed[i] receive the lamp, its probability and the
// state after the choice, bit for bit those of one call. Every lane takes the one-path descent's steps in
// its order; the children's importances of every lane's node are taken in two passes (left children, right
// children), a node per lane at that lane's point, and the leaf reservoirs run side by side as in
// `chooseFromListsLanes`.
template <class Ln>
inline void selectLightsLanes(const SceneData& S, const PointLanes<Ln>& at, const bool* todo,
                              std::uint32_t* seed, int* li, float* pmf) {
    using F = typename Ln::F;
    using I = typename Ln::I;
    using U = typename Ln::U;
    using M = typename Ln::M;
    constexpr int N = Ln::size;
    const LightNode* const root = &S.nodes[0];

    alignas(64) std::uint32_t state[N];
    std::uint32_t node[N];
    bool inner[N], leaf[N];
    for (int i = 0; i < N; ++i) {
        state[i] = seed[i];
        node[i] = 0u;
        inner[i] = todo[i];
        leaf[i] = false;
    }
    U rs;
    std::memcpy(&rs, state, sizeof rs);
    F p = Ln::splat(1.0f);

    for (int step = 0; step < kMaxTreeSteps; ++step) {
        // Lanes at a leaf leave the descent; the others weigh their node's two children.
        const LightNode* left[N];
        const LightNode* right[N];
        alignas(64) std::int32_t leftIndex[N], rightIndex[N];
        bool any = false;
        for (int i = 0; i < N; ++i) {
            left[i] = right[i] = root;
            leftIndex[i] = rightIndex[i] = 0;
            if (!inner[i]) continue;
            const LightNode& Nd = S.nodes[node[i]];
            if (Nd.info.z == 1u) {
                inner[i] = false;
                leaf[i] = true;
                continue;
            }
            left[i] = &S.nodes[Nd.info.x];
            right[i] = &S.nodes[Nd.info.y];
            leftIndex[i] = static_cast<std::int32_t>(Nd.info.x);
            rightIndex[i] = static_cast<std::int32_t>(Nd.info.y);
            any = true;
        }
        if (!any) break;
        const F wl = nodeImportanceLanes<Ln>(left, at);
        const F wr = nodeImportanceLanes<Ln>(right, at);
        const F ws = wl + wr;
        const M active = Ln::maskOf(inner);
        const M going = active & (ws > 0.0f);
        const F u = rndLanes<Ln>(rs, going);
        const M toLeft = u * ws < wl;
        p = going ? p * ((toLeft ? wl : wr) / ws) : p;
        bool goes[N], lefts[N];
        laneFlags<Ln>(going, goes);
        laneFlags<Ln>(toLeft, lefts);
        for (int i = 0; i < N; ++i) {
            if (!inner[i]) continue;
            if (!goes[i]) {
                inner[i] = false; // nothing below can contribute: the lane ends without a lamp
                continue;
            }
            node[i] = static_cast<std::uint32_t>(lefts[i] ? leftIndex[i] : rightIndex[i]);
        }
    }
    // Lanes still at an inner node ran out of steps and end without a lamp, as those that failed above.

    // Leaves: weighted reservoirs over their lamps in order, each with one random number reused.
    static constexpr Light kNoLamp{};
    std::uint32_t first[N], count[N], most = 0;
    for (int i = 0; i < N; ++i) {
        first[i] = count[i] = 0u;
        if (!leaf[i]) continue;
        const LightNode& Nd = S.nodes[node[i]];
        first[i] = Nd.info.x;
        count[i] = Nd.info.y;
        most = std::max(most, count[i]);
    }
    const M atLeaf = Ln::maskOf(leaf);
    ReservoirLanes<Ln> r;
    r.u = atLeaf ? rndLanes<Ln>(rs, atLeaf) : Ln::splat(0.0f);
    for (std::uint32_t k = 0; k < most; ++k) {
        const Light* lamps[N];
        alignas(64) std::int32_t index[N];
        bool offered[N];
        for (int i = 0; i < N; ++i) {
            offered[i] = leaf[i] && k < count[i];
            lamps[i] = offered[i] ? &S.lights[first[i] + k] : &kNoLamp;
            index[i] = static_cast<std::int32_t>(first[i] + k);
        }
        I candidate;
        std::memcpy(&candidate, index, sizeof candidate);
        r.add(lightWeightLanes<Ln>(lamps, at), candidate, Ln::maskOf(offered));
    }
    const M chosen = atLeaf & (r.taken >= 0) & (r.wsum > 0.0f);
    p = chosen ? p * (r.wTaken / r.wsum) : p;

    alignas(64) float pOut[N];
    alignas(64) std::int32_t taken[N];
    bool ok[N];
    Ln::store(pOut, p);
    std::memcpy(taken, &r.taken, sizeof taken);
    std::memcpy(state, &rs, sizeof state);
    laneFlags<Ln>(chosen, ok);
    for (int i = 0; i < N; ++i) {
        if (!todo[i]) continue;
        seed[i] = state[i];
        li[i] = ok[i] ? taken[i] : -1;
        pmf[i] = ok[i] ? pOut[i] : 0.0f;
    }
}

// The probability that `selectLight` at (x, n) returns lamp li: the lamp's path is replayed with the same
// arithmetic in the same order, so the two agree bit for bit.
inline float lightSelectPmf(const SceneData& S, int li, float3 x, float3 n) {
    if (li < 0) return 0.0f;
    const Light& target = S.lights[li];
    const std::uint32_t bits = lightPathBits(target);
    const std::uint32_t depth = lightPathDepth(target);
    float pmf = 1.0f;
    std::uint32_t node = 0;
    for (std::uint32_t k = 0; k < depth && k < static_cast<std::uint32_t>(kMaxTreeSteps); ++k) {
        const LightNode& N = S.nodes[node];
        if (N.info.z == 1u) break;
        const float2 w = childImportances(S, N, x, n);
        const float wl = w.x;
        const float wr = w.y;
        const float ws = wl + wr;
        if (!(ws > 0.0f)) return 0.0f;
        if ((bits >> k) & 1u) {
            pmf *= wr / ws;
            node = N.info.y;
        } else {
            pmf *= wl / ws;
            node = N.info.x;
        }
    }

    const LightNode& leaf = S.nodes[node];
    if (leaf.info.z != 1u) return 0.0f;
    float wsum = 0.0f;
    float wTarget = 0.0f;
    const std::uint32_t first = leaf.info.x;
    const std::uint32_t end = first + leaf.info.y;
    forLightWeights(
        S.lights, end - first, [first](std::uint32_t k) { return first + k; }, x, n,
        [&, first](std::uint32_t k, float w) {
            wsum += w;
            if (static_cast<int>(first + k) == li) wTarget = w;
        });
    if (!(wsum > 0.0f)) return 0.0f;
    return pmf * (wTarget / wsum);
}

// ---------------------------------------------------------------------------------------------------------
// Strip lamps (quads): equi-angular along the length as seen from x, uniform across the width
// ---------------------------------------------------------------------------------------------------------

// The strip's centre-line frame seen from x: unit axis a, half-length Lh, x's coordinate s0 along the axis,
// its distance h from the centre line and the angles th0, th1 under which the two ends appear.
inline void stripFrame(const Light& L, float3 x, float3& a, float& Lh, float& s0, float& h, float& th0,
                       float& th1) {
    const float3 hu = float3(L.uArea);
    Lh = glm::length(hu);
    a = hu / fmax(Lh, 1e-12f);
    const float3 rel = x - lightCentre(L);
    s0 = glm::dot(rel, a);
    h = fmax(glm::length(rel - a * s0), 1e-4f);
    th0 = std::atan((-Lh - s0) / h);
    th1 = std::atan((Lh - s0) / h);
}

// Equi-angular density along the length at offset ds from x's foot point, uniform across the width.
inline float stripDensity(float ds, float h, float dth, float Wh) {
    return (h / (ds * ds + h * h)) / dth / (2.0f * Wh);
}

// A point on the strip for two uniform numbers; areaPdf receives its density per unit area.
inline float3 sampleStrip(const Light& L, float3 x, float2 u, float& areaPdf) {
    float3 a;
    float Lh, s0, h, th0, th1;
    stripFrame(L, x, a, Lh, s0, h, th0, th1);
    const float dth = th1 - th0;
    const float3 hv = float3(L.vExp);
    const float Wh = glm::length(hv);
    const float3 centre = lightCentre(L);
    if (!(dth > 1e-7f) || !(Wh > 0.0f)) {
        // Seen end-on (or without width): uniform over the area.
        areaPdf = 1.0f / L.uArea.w;
        return centre + float3(L.uArea) * (2.0f * u.x - 1.0f) + hv * (2.0f * u.y - 1.0f);
    }
    const float t = std::clamp(s0 + h * std::tan(th0 + u.x * dth), -Lh, Lh);
    const float ds = t - s0;
    areaPdf = stripDensity(ds, h, dth, Wh);
    return centre + a * t + hv * (2.0f * u.y - 1.0f);
}

// The area density that `sampleStrip` from x has at strip point y (any point of the strip, so that a
// BSDF-sampled hit gets the same density as a light sample).
inline float stripAreaPdf(const Light& L, float3 x, float3 y) {
    float3 a;
    float Lh, s0, h, th0, th1;
    stripFrame(L, x, a, Lh, s0, h, th0, th1);
    const float dth = th1 - th0;
    const float Wh = glm::length(float3(L.vExp));
    if (!(dth > 1e-7f) || !(Wh > 0.0f)) return 1.0f / L.uArea.w;
    const float ds = glm::dot(y - lightCentre(L), a) - s0;
    return stripDensity(ds, h, dth, Wh);
}

// ---------------------------------------------------------------------------------------------------------
// Points on lamps and their solid-angle densities
// ---------------------------------------------------------------------------------------------------------

// 1 - cos of the half-angle a sphere of squared radius r2 subtends at squared distance d2, without
// cancellation.
inline float sphereOneMinusCosMax(float r2, float d2) {
    const float s2 = r2 / d2;
    const float cosMax = std::sqrt(fmax(0.0f, 1.0f - s2));
    return s2 / (1.0f + cosMax);
}

// True when x lies inside (or on) a sphere lamp, where it can be neither sampled nor weighted by density.
inline bool insideSphereLamp(const Light& L, float3 x) {
    const float3 d = lightCentre(L) - x;
    const float r = L.normalRadius.w;
    return glm::dot(d, d) <= r * r * 1.0001f;
}

// Corner k of a disc lamp's N-gon rim (the same points as its proxy fan).
inline float3 discRimPoint(float3 centre, float3 t1, float3 t2, float r, float k, float N) {
    const float ang = TWO_PI * k / N;
    return centre + (t1 * std::cos(ang) + t2 * std::sin(ang)) * r;
}

// The cosines and sines of the corners k = 0 .. N of the rim the light builder gives every disc (N = 24),
// taken once by the calls discRimPoint makes, so that they are the same floats: the sampler reads them
// instead of calling cos and sin for two corners per sample.
inline constexpr int kDiscRimCorners = 24;
struct DiscRimAngles {
    float cosA[kDiscRimCorners + 1];
    float sinA[kDiscRimCorners + 1];
};

inline const DiscRimAngles& discRimAngles() {
    static const DiscRimAngles table = [] {
        DiscRimAngles t{};
        // Read from memory, so that the compiler cannot fold the calls into constants of its own rounding.
        volatile float corners = static_cast<float>(kDiscRimCorners);
        const float N = corners;
        for (int k = 0; k <= kDiscRimCorners; ++k) {
            const float ang = TWO_PI * static_cast<float>(k) / N;
            t.cosA[k] = std::cos(ang);
            t.sinA[k] = std::sin(ang);
        }
        return t;
    }();
    return table;
}

// The shared end of the area lamps: direction, distance, facing test and emitted radiance toward x.
inline bool finishAreaSample(const Light& L, float3 x, float3 y, LightSample& ls, float& cosL) {
    const float3 d = y - x;
    const float dd = glm::dot(d, d);
    if (dd < 1e-10f) return false;
    ls.dist = std::sqrt(dd);
    ls.dir = d / ls.dist;
    cosL = -glm::dot(ls.dir, lightNormal(L));
    if (cosL <= 1e-6f) return false; // x is behind the emitter
    ls.Le = float3(L.radiance) * lightLobe(L, cosL);
    return true;
}

// A point on lamp L seen from x for u in [0, 1)^2. False when the lamp cannot be sampled from x (then ls is
// undefined).
inline bool sampleLight(const Light& L, float3 x, float2 u, LightSample& ls) {
    const int shape = lightShape(L);
    const float3 centre = lightCentre(L);
    const float r = L.normalRadius.w;

    if (shape == LIGHT_SPHERE) {
        // Uniform in the cone the sphere subtends.
        const float3 d = centre - x;
        const float d2 = glm::dot(d, d);
        if (d2 <= r * r * 1.0001f) return false;
        const float dist = std::sqrt(d2);
        const float3 w = d / dist;
        const float omc = sphereOneMinusCosMax(r * r, d2);
        float cosT, sinT;
        ls.dir = sampleCone(w, omc, u, cosT, sinT);
        ls.dist = fmax(dist * cosT - std::sqrt(fmax(r * r - d2 * sinT * sinT, 0.0f)), 0.0f);
        ls.Le = float3(L.radiance);
        ls.pdf = 1.0f / (TWO_PI * omc);
        return true;
    }

    if (shape == LIGHT_QUAD) {
        float areaPdf = 0.0f;
        const float3 y = sampleStrip(L, x, u, areaPdf);
        const float3 d = y - x;
        if (glm::dot(d, d) < 1e-10f || !(areaPdf > 0.0f)) return false;
        float cosL = 0.0f;
        if (!finishAreaSample(L, x, y, ls, cosL)) return false;
        ls.pdf = areaPdf * glm::dot(d, d) / cosL;
        return true;
    }

    // Disc: exactly the N-gon of the proxy fan; every fan triangle has the same area.
    const float N = L.extra.x;
    if (!(N >= 3.0f)) return false;
    const float fk = fmin(std::floor(u.x * N), N - 1.0f);
    const float uu = std::clamp(u.x * N - fk, 0.0f, 1.0f);
    const float3 t1 = float3(L.uArea);
    const float3 t2 = float3(L.vExp);
    float3 p1, p2;
    if (N == static_cast<float>(kDiscRimCorners) && fk >= 0.0f) {
        const DiscRimAngles& a = discRimAngles();
        const int k = static_cast<int>(fk);
        p1 = centre + (t1 * a.cosA[k] + t2 * a.sinA[k]) * r;
        p2 = centre + (t1 * a.cosA[k + 1] + t2 * a.sinA[k + 1]) * r;
    } else {
        p1 = discRimPoint(centre, t1, t2, r, fk, N);
        p2 = discRimPoint(centre, t1, t2, r, fk + 1.0f, N);
    }
    const float su = std::sqrt(uu);
    const float3 y = centre * (1.0f - su) + p1 * (u.y * su) + p2 * (1.0f - (1.0f - su) - u.y * su);
    float cosL = 0.0f;
    if (!finishAreaSample(L, x, y, ls, cosL)) return false;
    const float3 d = y - x;
    ls.pdf = glm::dot(d, d) / (L.uArea.w * cosL);
    return true;
}

// Solid-angle density with which `sampleLight` from x produces point y of lamp L in direction dir; 0 where it
// cannot.
inline float lightPdf(const Light& L, float3 x, float3 y, float3 dir) {
    const int shape = lightShape(L);
    if (shape == LIGHT_SPHERE) {
        if (insideSphereLamp(L, x)) return 0.0f;
        const float3 d = lightCentre(L) - x;
        const float r = L.normalRadius.w;
        return 1.0f / (TWO_PI * sphereOneMinusCosMax(r * r, glm::dot(d, d)));
    }
    const float cosL = -glm::dot(dir, lightNormal(L));
    if (cosL <= 1e-6f) return 0.0f;
    const float3 d = y - x;
    if (shape == LIGHT_QUAD) return stripAreaPdf(L, x, y) * glm::dot(d, d) / cosL;
    return glm::dot(d, d) / (L.uArea.w * cosL);
}

// Radiance emitted by L toward -dir, that is, seen along dir.
inline float3 lightLe(const Light& L, float3 dir) {
    if (lightShape(L) == LIGHT_SPHERE) return float3(L.radiance);
    const float cosL = -glm::dot(dir, lightNormal(L));
    if (cosL <= 0.0f) return float3(0.0f);
    return float3(L.radiance) * lightLobe(L, cosL);
}

} // namespace qm
