#pragma once
// The raster's lamp light: lamp points with an intensity lobe, inverse-square falloff and a cut-off that
// fades negligible lamps out; strips integrated exactly as lines of cosine emitters; octahedral distance maps
// per point in a tiled atlas, filtered with percentage-closer soft shadows; the loop over the lamps a light
// mask admits; and the three shading entries of the ambient pass, the traced reflections and frosted glass.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gpu/Sampler.hpp"
#include "gpu/Texture.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/LightSampling.hpp"
#include "shaders/MinMax.hpp"
#include "shaders/RasterSamplers.hpp"
#include "shaders/RasterScene.hpp"
#include "shaders/RasterTypes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// The squared distance below which a lamp's falloff stops growing (1 mm), when its radius is smaller.
inline constexpr float kLampDistance2Floor = 1e-6f;

// ---------------------------------------------------------------------------------------------------------
// Octahedral mapping of the unit sphere onto [0, 1]^2 (+z at the centre)
// ---------------------------------------------------------------------------------------------------------
inline float signNotZero(float v) {
    return v >= 0.0f ? 1.0f : -1.0f;
}

inline float2 octEncode(float3 n) {
    n /= std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
    float2 p(n.x, n.y);
    if (n.z < 0.0f)
        p = float2((1.0f - std::fabs(p.y)) * signNotZero(p.x), (1.0f - std::fabs(p.x)) * signNotZero(p.y));
    return p * 0.5f + 0.5f;
}

inline float3 octDecode(float2 e) {
    e = e * 2.0f - 1.0f;
    float3 n(e.x, e.y, 1.0f - std::fabs(e.x) - std::fabs(e.y));
    const float t = clampNum(-n.z, 0.0f, 1.0f);
    n.x += n.x >= 0.0f ? -t : t;
    n.y += n.y >= 0.0f ? -t : t;
    return glm::normalize(n);
}

// ---------------------------------------------------------------------------------------------------------
// Lamp points: lobe, falloff, cut-off
// ---------------------------------------------------------------------------------------------------------

// The intensity lobe toward `toPoint` (unit, from the lamp to the shaded point): 1 for an omnidirectional
// point, else cos^p about the axis, 0 behind the emitter.
inline float rlightLobe(const RLight& L, float3 toPoint) {
    const float p = L.axisExp.w;
    if (!(p > 0.0f)) return 1.0f;
    const float c = glm::dot(float3(L.axisExp), toPoint);
    if (!(c > 0.0f)) return 0.0f;
    return p == 1.0f ? c : std::pow(c, p);
}

// lobe / max(d^2, r^2), with the square floored so that a point lamp never gives infinity.
inline float rlightAttenuation(const RLight& L, float lobe, float d2) {
    const float r = L.intensity.w;
    return lobe / fmax(fmax(d2, r * r), kLampDistance2Floor);
}

// How much of a lamp counts at illuminance luminance eLum: 0 below the cut-off, fading in up to twice it.
inline float rlightFade(float eLum, float cutoff) {
    return clampNum(eLum / cutoff - 1.0f, 0.0f, 1.0f);
}

// ---------------------------------------------------------------------------------------------------------
// Strips: the exact illuminance of a line of cosine emitters
// ---------------------------------------------------------------------------------------------------------
struct LineIrradiance {
    float3 E{0.0f};  // illuminance (lux) at the point, clipped to its hemisphere
    float foot = 0;  // where along the strip (0 to 1) the point is closest
    float3 P0{0.0f}; // the strip's start relative to the point
    float3 Ld{0.0f}; // the strip's full extent
};

inline LineIrradiance lineIrradiance(const RLight& L, float3 x, float3 n) {
    LineIrradiance out;
    const float3 hu(L.line);
    const float len = 2.0f * glm::length(hu);
    const float lenSafe = fmax(len, 1e-6f);
    const float3 t = hu * 2.0f / lenSafe;
    out.P0 = (float3(L.posIndex) - hu) - x;
    out.Ld = 2.0f * hu;
    float u0 = glm::dot(out.P0, t);
    const float3 q = out.P0 - u0 * t;
    out.foot = clampNum(-u0 / lenSafe, 0.0f, 1.0f);
    const float cE = -glm::dot(q, float3(L.axisExp));
    if (!(cE > 0.0f)) return out;
    const float r = L.intensity.w;
    const float h2 = fmax(fmax(glm::dot(q, q), r * r), kLampDistance2Floor);
    const float h = std::sqrt(h2);
    float u1 = u0 + len;
    const float qn = glm::dot(q, n), tn = glm::dot(t, n);
    if (std::fabs(tn) < 1e-6f) {
        if (!(qn > 0.0f)) return out;
    } else {
        const float uz = -qn / tn;
        if (tn > 0.0f)
            u0 = fmax(u0, uz);
        else
            u1 = fmin(u1, uz);
        if (!(u1 > u0)) return out;
    }
    const float a0 = h2 + u0 * u0, a1 = h2 + u1 * u1;
    const float F1 =
        (u1 / a1 - u0 / a0) / (2.0f * h2) + (std::atan(u1 / h) - std::atan(u0 / h)) / (2.0f * h2 * h);
    const float F2 = 1.0f / (2.0f * a0) - 1.0f / (2.0f * a1);
    const float G = qn * F1 + tn * F2;
    out.E = float3(L.intensity) * (cE * fmax(G, 0.0f) / lenSafe);
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Shadow maps
// ---------------------------------------------------------------------------------------------------------

// Where a record's map lives in the atlas: its layer and the pixel origin of its tile; false for a record
// without a map (a negative or out-of-range index).
inline bool shadowTileOf(const RLight& L, const gpu::Texture& atlas, std::uint32_t S, std::uint32_t T,
                         std::uint32_t& layer, float2& origin) {
    const float fi = std::floor(L.frameU.w + 0.5f);
    const std::uint32_t perLayer = T * T;
    if (!(fi >= 0.0f) || perLayer == 0 || !(fi < float(atlas.arrayLength()) * float(perLayer))) return false;
    const std::uint32_t i = std::uint32_t(fi);
    layer = i / perLayer;
    const std::uint32_t tile = i - layer * perLayer;
    origin = float2(float((tile % T) * S), float((tile / T) * S));
    return true;
}

// The 2 x 2 distances around map position p (in texels of an S-texel tile), kept inside the tile.
inline float4 lampShadowGather(const gpu::Texture& atlas, float2 p, float2 origin, float S,
                               std::uint32_t layer) {
    const float2 base = clampNum(float2(std::floor(p.x), std::floor(p.y)), 0.0f, S - 2.0f);
    const float2 uv = (origin + base + 1.0f) / float(kShadowAtlasSize);
    if (atlas.pixelFormat() != gpu::PixelFormat::r32Float || atlas.sampleCount() != 1)
        return rNearestClamp().gather(atlas, uv, layer);
    // The atlas's own format read in place: the clamped nearest sampler's gather of component 0 (the same
    // texel coordinates from uv, the same clamping to the edges, the same order), without its format
    // dispatch per texel.
    const std::uint32_t slice = gpu::Sampler::clampSlice(atlas, layer);
    const int w = int(atlas.levelWidth(0)), h = int(atlas.levelHeight(0));
    const int2 o = gpu::Sampler::gatherOrigin(atlas, uv);
    const int x0 = o.x, y0 = o.y;
    const std::size_t xs[2] = {std::size_t(std::clamp(x0, 0, w - 1)),
                               std::size_t(std::clamp(x0 + 1, 0, w - 1))};
    const std::size_t ys[2] = {std::size_t(std::clamp(y0, 0, h - 1)) * std::size_t(w),
                               std::size_t(std::clamp(y0 + 1, 0, h - 1)) * std::size_t(w)};
    const std::byte* texels = atlas.levelData(0, slice);
    const auto at = [&](int i, int j) {
        float v;
        std::memcpy(&v, texels + 4 * (ys[j] + xs[i]), 4);
        return v;
    };
    return float4(at(0, 1), at(1, 1), at(1, 0), at(0, 0));
}

// Lit texels of a gather: 1 where the stored distance reaches the reference.
inline float4 litOf(float4 g, float ref) {
    return float4(g.x >= ref ? 1.0f : 0.0f, g.y >= ref ? 1.0f : 0.0f, g.z >= ref ? 1.0f : 0.0f,
                  g.w >= ref ? 1.0f : 0.0f);
}

// The fraction of lamp point L's light that reaches x (geometric normal ng): a 2 x 2 filtered test, or with
// soft shadows a blocker search and a hexagon of gathers whose radius follows the penumbra.
inline float lampShadow(const gpu::Texture* atlas, const RLight& L, float3 x, float3 ng, float4 shadowInfo) {
    if (!(shadowInfo.w > 0.0f) || !atlas) return 1.0f;
    const float S = shadowInfo.x;
    if (!(S >= 2.0f)) return 1.0f;
    const float tau = 3.6f / S;
    const float3 pos(L.posIndex);
    const float texel = glm::length(x - pos) * tau;
    const float3 xs = x + ng * (0.003f + 1.5f * texel);
    const float3 dl = xs - pos;
    const float dd = glm::length(dl);
    if (!(dd >= 1e-5f)) return 1.0f;

    std::uint32_t layer = 0;
    float2 origin(0.0f);
    const std::uint32_t T = std::uint32_t(clampNum(std::floor(shadowInfo.y + 0.5f), 0.0f, 512.0f));
    if (!shadowTileOf(L, *atlas, std::uint32_t(S), T, layer, origin)) return 1.0f;
    const float3 w = dl / dd;
    const float3 fU(L.frameU), fV(L.frameV);
    const float2 uv = octEncode(float3(glm::dot(w, fU), glm::dot(w, fV), glm::dot(w, glm::cross(fU, fV))));
    const float2 p = uv * S - 0.5f;
    const float2 base = clampNum(float2(std::floor(p.x), std::floor(p.y)), 0.0f, S - 2.0f);
    const float2 f = clampNum(p - base, 0.0f, 1.0f);

    const float4 g = lampShadowGather(*atlas, p, origin, S, layer);
    const float ref = dd - (0.004f + 0.5f * texel);
    const float4 lit = litOf(g, ref);
    const float top = glm::mix(lit.w, lit.z, f.x), bottom = glm::mix(lit.x, lit.y, f.x);
    const float hard = glm::mix(top, bottom, f.y);

    const float rl = L.intensity.w;
    const float sr = fmin(3.0f * rl / (dd * tau), 6.0f);
    if (!(sr >= 1.0f) || shadowInfo.w < 1.5f) return hard;

    // Blocker search: the centre gather and two more across the search radius.
    const float4 g1 = lampShadowGather(*atlas, p + float2(0.7f, 0.35f) * sr, origin, S, layer);
    const float4 g2 = lampShadowGather(*atlas, p - float2(0.7f, 0.35f) * sr, origin, S, layer);
    float blockers = 0.0f, sum = 0.0f;
    for (const float4& gg : {g, g1, g2})
        for (int k = 0; k < 4; ++k)
            if (gg[k] < ref) {
                blockers += 1.0f;
                sum += gg[k];
            }
    if (blockers == 0.0f) return 1.0f;
    const float db = sum / blockers;
    float k = rl * fmax(dd - db, 0.0f) / (fmax(db, 1e-3f) * dd * tau);
    if (!(k >= 1.0f)) return hard;
    k = fmin(k, 8.0f);

    // A hexagon of two radii.
    constexpr float kHex[6][2] = {{1.0f, 0.0f},  {0.5f, 0.866f},   {-0.5f, 0.866f},
                                  {-1.0f, 0.0f}, {-0.5f, -0.866f}, {0.5f, -0.866f}};
    const float4 ones(1.0f);
    float litCount = glm::dot(lit, ones);
    for (int i = 0; i < 6; ++i) {
        const float s = (i % 2 == 0) ? k : 0.55f * k;
        litCount += glm::dot(
            litOf(lampShadowGather(*atlas, p + float2(kHex[i][0], kHex[i][1]) * s, origin, S, layer), ref),
            ones);
    }
    return litCount / 28.0f;
}

// The shadow of strip line entry j at foot (0 to 1 along it): its two nearest shadow points blended.
inline float lineShadow(const RasterScene& RS, std::size_t j, float foot, float3 x, float3 n) {
    const RLight& L = RS.rl[j];
    const float K = std::floor(L.line.w + 0.5f);
    if (!(K >= 1.0f)) return 1.0f;
    const float fk = clampNum(foot * K - 0.5f, 0.0f, K - 1.0f);
    const float k0f = std::floor(fk);
    const std::size_t k0 = std::size_t(k0f);
    const std::size_t k1 = std::min<std::size_t>(k0 + 1, std::size_t(K) - 1);
    const float w = fk - k0f;
    const std::size_t j0 = j + 1 + k0, j1 = j + 1 + k1;
    if (j1 >= RS.rlCount) return 1.0f;
    const float s0 = lampShadow(RS.shadowTex, RS.rl[j0], x, n, RS.R.shadowInfo);
    const float s1 = w > 0.0f ? lampShadow(RS.shadowTex, RS.rl[j1], x, n, RS.R.shadowInfo) : s0;
    return glm::mix(s0, s1, w);
}

// ---------------------------------------------------------------------------------------------------------
// The lamps a light mask admits
// ---------------------------------------------------------------------------------------------------------

// Whether a lamp of group g of the reach buffer (bucket g, or block g - B after the B buckets) may light x
// above the smallest cut-off of the lamp loops (a quarter of `params.w`); true when the group's reach is
// not bound or there is no cut-off.
inline bool groupReaches(const RasterScene& RS, std::size_t g, float3 x) {
    const float c = 0.25f * RS.R.params.w;
    if (g >= RS.bucketCount || !(c > 0.0f)) return true;
    const RLampBucket& k = RS.buckets[g];
    const float3 v = x - float3(k.sphere);
    // A thousandth of margin for the rounding of the lobes and falloffs it bounds; NaN reaches everywhere.
    const float reach = 1.001f * (k.sphere.w + std::sqrt(k.power.x / c)) + 1e-3f;
    return !(glm::dot(v, v) > reach * reach);
}

// Calls body(j) for every lamp point j of the scene lights whose bucket bit is set in mask, in order, and
// that may light x above the cut-off (a bucket out of reach is passed by whole, and a big bucket's blocks
// out of reach too); the body returns how many of the following records to skip (a strip's shadow points
// after its line entry).
template <class Body>
inline void forMaskedRLights(const RasterScene& RS, uint4 mask, float3 x, Body&& body) {
    const std::uint32_t n = RS.R.lightInfo.x;
    if (n == 0 || !RS.rl || !RS.ranges) return;
    const std::uint32_t B = std::min(n, kMaskBitsMax);
    const std::size_t lights = std::min<std::size_t>(n, RS.rangeCount);
    const bool blocksBound =
        RS.bucketCount >= std::size_t(B) + (std::size_t(n) + kLampBlockLights - 1) / kLampBlockLights;
    for (std::uint32_t word = 0; word < kMaskWordsMax && word * 32 < B; ++word) {
        std::uint32_t bits = mask[word];
        while (bits) {
            const std::uint32_t bit = word * 32 + std::uint32_t(std::countr_zero(bits));
            bits &= bits - 1;
            if (bit >= B) break;
            if (!groupReaches(RS, bit, x)) continue;
            const std::uint32_t lBegin = lightBucketLo(bit, n, B), lEnd = lightBucketLo(bit + 1, n, B);
            const bool byBlocks = blocksBound && lEnd - lBegin > kLampBlockLights;
            for (std::uint32_t l = lBegin; l < lEnd && l < lights;) {
                std::uint32_t stop = lEnd;
                if (byBlocks) {
                    const std::uint32_t g = l / kLampBlockLights;
                    stop =
                        std::uint32_t(std::min<std::uint64_t>(lEnd, std::uint64_t(g + 1) * kLampBlockLights));
                    if (!groupReaches(RS, std::size_t(B) + g, x)) {
                        l = stop;
                        continue;
                    }
                }
                for (; l < stop && l < lights; ++l) {
                    const uint2 range = RS.ranges[l];
                    const std::size_t end = std::min<std::size_t>(std::size_t(range.x) + range.y, RS.rlCount);
                    for (std::size_t j = range.x; j < end; ++j) j += body(j);
                }
            }
        }
    }
}

// The GGX lobe of bs widened by an emitter of angular radius rho, toward l (both in the shading frame).
inline float3 specEvalWide(const BSDF& bs, float3 v, float3 l, float rho) {
    if (!(l.z > 0.0f) || !(v.z > 0.0f)) return float3(0.0f);
    const float a = fmin(std::sqrt(bs.alpha * bs.alpha + rho * rho), 1.0f);
    const float a2 = a * a;
    const float3 h = glm::normalize(v + l);
    const float3 F = F_Schlick(bs.F0, fmax(glm::dot(v, h), 1e-6f));
    const float D = D_GGX(fmax(h.z, 0.0f), a2);
    const float G = G1_GGX(v.z, a2) * G1_GGX(l.z, a2);
    return F * (D * G / (4.0f * v.z * l.z)) * bs.msScale;
}

// The lamps' diffuse light at x (illuminance through bs.diffuse: with a diffuse colour of 1 it is the
// illuminance), Lambert only, as the traced reflections shade their hits.
inline float3 lampDirect(const RasterScene& RS, const BSDF& bs, float3 x, float3 ng, float3 ns, uint4 mask) {
    const float cutoff = RS.R.params.w;
    float3 sum(0.0f);
    forMaskedRLights(RS, mask, x, [&](std::size_t j) -> std::size_t {
        const RLight& L = RS.rl[j];
        if (L.line.w > 0.0f) {
            const LineIrradiance li = lineIrradiance(L, x, ng);
            if (luminance(li.E) >= cutoff * 0.25f)
                sum += bs.diffuse * li.E * lineShadow(RS, j, li.foot, x, ng);
            return std::size_t(std::floor(L.line.w + 0.5f));
        }
        const float3 toLamp = float3(L.posIndex) - x;
        const float d2 = glm::dot(toLamp, toLamp);
        const float3 ld = toLamp / std::sqrt(fmax(d2, 1e-12f));
        if (!(glm::dot(ld, ng) > 0.0f)) return 0;
        const float att = rlightAttenuation(L, rlightLobe(L, -ld), d2);
        const float eLum = L.frameV.w * att;
        if (!(eLum >= cutoff)) return 0;
        const float lz = glm::dot(ld, ns);
        if (!(lz > 0.0f)) return 0;
        const float vis = lampShadow(RS.shadowTex, L, x, ng, RS.R.shadowInfo);
        if (!(vis > 0.0f)) return 0;
        sum += bs.diffuse * lz * att * vis * rlightFade(eLum, cutoff) * float3(L.intensity);
        return 0;
    });
    return sum;
}

struct LampHalfRes {
    float3 E{0.0f};    // shadowed illuminance (lux, cosine weighted)
    float3 spec{0.0f}; // GGX specular radiance toward the eye
};

// The lamps' shadowed illuminance at x and, with wantSpec, the specular radiance of bs toward wo, sharing
// each lamp's shadow lookup; both capped for the half-float targets (NaN counts as 0).
inline LampHalfRes lampHalfRes(const RasterScene& RS, const BSDF& bs, float3 x, float3 n, float3 wo,
                               uint4 mask, bool wantSpec) {
    const float cutoff = RS.R.params.w;
    const Basis fr = makeBasis(n);
    const float3 v = toLocal(fr, n, wo);
    if (v.z <= 1e-4f) wantSpec = false;
    LampHalfRes out;
    forMaskedRLights(RS, mask, x, [&](std::size_t j) -> std::size_t {
        const RLight& L = RS.rl[j];
        if (L.line.w > 0.0f) {
            const LineIrradiance li = lineIrradiance(L, x, n);
            if (luminance(li.E) >= cutoff * 0.25f) {
                const float3 El = li.E * lineShadow(RS, j, li.foot, x, n);
                out.E += El;
                if (wantSpec) {
                    // The strip's point nearest the mirror ray stands for it.
                    const float3 Rr = glm::reflect(-wo, n);
                    const float a = glm::dot(Rr, li.Ld);
                    const float s = clampNum((glm::dot(Rr, li.P0) * a - glm::dot(li.P0, li.Ld)) /
                                                 fmax(glm::dot(li.Ld, li.Ld) - a * a, 1e-8f),
                                             0.0f, 1.0f);
                    const float3 Lrep = li.P0 + s * li.Ld;
                    const float dr = glm::length(Lrep);
                    const float3 l = toLocal(fr, n, Lrep / fmax(dr, 1e-6f));
                    const float lineNorm =
                        bs.alpha / fmin(1.0f, bs.alpha + 0.5f * glm::length(li.Ld) / fmax(dr, 1e-3f));
                    out.spec += specEvalWide(bs, v, l, L.intensity.w / fmax(dr, 1e-3f)) * El * lineNorm;
                }
            }
            return std::size_t(std::floor(L.line.w + 0.5f));
        }
        const float3 toLamp = float3(L.posIndex) - x;
        const float d2 = fmax(glm::dot(toLamp, toLamp), 1e-12f);
        const float d = std::sqrt(d2);
        const float3 ld = toLamp / d;
        const float cosR = glm::dot(ld, n);
        if (!(cosR > 0.0f)) return 0;
        const float att = rlightAttenuation(L, rlightLobe(L, -ld), d2);
        const float eLum = L.frameV.w * att;
        if (!(eLum >= cutoff)) return 0;
        const float vis = lampShadow(RS.shadowTex, L, x, n, RS.R.shadowInfo);
        if (!(vis > 0.0f)) return 0;
        const float3 Ei = float3(L.intensity) * (att * vis * rlightFade(eLum, cutoff));
        out.E += Ei * cosR;
        if (wantSpec) {
            const float r = L.intensity.w;
            out.spec +=
                specEvalWide(bs, v, float3(glm::dot(ld, fr.t), glm::dot(ld, fr.b), cosR), r / fmax(d, r)) *
                Ei * cosR;
        }
        return 0;
    });
    out.E = clampNum(out.E, 0.0f, kHalfRadianceCap);
    out.spec = clampNum(out.spec, 0.0f, kHalfRadianceCap);
    return out;
}

// The radiance toward the eye of lamps seen through a frosted pane: xb just beyond the pane, nb its normal
// facing the lamps, (gt, gb2, ngEye) the pane's frame with ngEye facing the eye, gv the view direction in it.
// Strips count through their shadow points; each lamp sample is firefly-clamped as the path tracer's.
inline float3 lampsThroughFrosted(const RasterScene& RS, float3 xb, float3 nb, float3 gt, float3 gb2,
                                  float3 ngEye, float3 gv, float alpha, float eta, float3 tint, uint4 mask) {
    const float cutoff = RS.R.params.w * 0.25f;
    const float clampLum = RS.R.misc2.y;
    const float tint2 = luminance(tint * tint);
    float3 sum(0.0f);
    forMaskedRLights(RS, mask, xb, [&](std::size_t j) -> std::size_t {
        const RLight& L = RS.rl[j];
        if (L.line.w > 0.0f) return 0;
        const float3 toLamp = float3(L.posIndex) - xb;
        const float d2 = glm::dot(toLamp, toLamp);
        const float3 ld = toLamp / std::sqrt(fmax(d2, 1e-12f));
        if (!(glm::dot(ld, nb) > 0.0f)) return 0;
        const float att = rlightAttenuation(L, rlightLobe(L, -ld), d2);
        if (!(L.frameV.w * att >= cutoff)) return 0;
        const float3 l(glm::dot(ld, gt), glm::dot(ld, gb2), glm::dot(ld, ngEye));
        float pdf = 0.0f;
        const float3 f = frostedEval(gv, l, alpha, eta, tint, pdf);
        if (!(maxComp(f) > 0.0f)) return 0;
        const float vis = lampShadow(RS.shadowTex, L, xb, nb, RS.R.shadowInfo);
        if (!(vis > 0.0f)) return 0;
        float k = 1.0f;
        const float li = std::floor(L.posIndex.w + 0.5f);
        if (clampLum > 0.0f && RS.S.lights && li >= 0.0f && li < float(RS.lightCount)) {
            const float le = luminance(lightLe(RS.S.lights[std::size_t(li)], ld)) * tint2;
            if (le > clampLum) k = clampLum / le;
        }
        sum += f * std::fabs(l.z) * att * vis * k * float3(L.intensity);
        return 0;
    });
    return sum;
}

} // namespace qm
