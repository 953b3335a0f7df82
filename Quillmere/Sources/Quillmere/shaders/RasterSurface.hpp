#pragma once
// Surface records of the realtime passes: the roughness/metal code the pre-pass stores in the albedo's
// alpha, the geometric normal and textured base colour of a drawn triangle, the per-pixel hash of the
// occlusion rays, and the depth- and normal-aware taps by which the full-resolution pass reads the
// half-resolution images. Plain inline functions, no state.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "gpu/Texture.hpp"
#include "gpu/VectorTypes.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/BaseTexture.hpp"
#include "shaders/LibmLanes.hpp"
#include "shaders/ShaderTypes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// ---------------------------------------------------------------------------------------------------------
// The roughness/metal code: 0.5 clamp(r, 0.03, 1) + (0.5 for metals) - 0.002 in an 8-bit channel. A frosted
// pane writes 1; every other surface stays at or below 0.998.
// ---------------------------------------------------------------------------------------------------------
inline float roughMetalCode(float roughness, float metallic) {
    const float r = std::fmin(std::fmax(roughness, 0.03f), 1.0f);
    return 0.5f * r + (metallic > 0.5f ? 0.5f : 0.0f) - 0.002f;
}

struct RoughMetal {
    bool metal = false;
    float roughness = 0.03f;
};

// The code as read back from the channel (a value in [0, 1], a multiple of 1/255 once stored).
inline RoughMetal decodeRoughMetal(float alpha) {
    RoughMetal rm;
    rm.metal = alpha >= 0.5f;
    rm.roughness = std::fmax((rm.metal ? alpha - 0.5f : alpha) * 2.0f + 0.004f, 0.03f);
    return rm;
}

// The code exactly as the 8-bit channel stores it.
inline float storedRoughMetalCode(float roughness, float metallic) {
    return unorm8ToFloat(floatToUnorm8(roughMetalCode(roughness, metallic)));
}

// Whether a material gets a traced mirror reflection. The ambient pass knows the material only through the
// stored code, so the main pass decides from the same rounded value: both passes agree for every roughness,
// also next to the limit.
inline bool mirrorLikeMaterial(float roughness, float metallic, float mirrorMaxRoughness) {
    const RoughMetal rm = decodeRoughMetal(storedRoughMetalCode(roughness, metallic));
    return rm.metal && rm.roughness <= mirrorMaxRoughness;
}

inline bool mirrorLikeCode(float alpha, float mirrorMaxRoughness) {
    const RoughMetal rm = decodeRoughMetal(alpha);
    return rm.metal && rm.roughness <= mirrorMaxRoughness;
}

// A frosted pane's code in the pre-pass; anything above this marks one.
inline constexpr float kFrostedCode = 1.0f;
inline bool frostedCode(float alpha) {
    return alpha > 0.999f;
}

// ---------------------------------------------------------------------------------------------------------
// Drawn triangles
// ---------------------------------------------------------------------------------------------------------

// A triangle's unit winding normal; +y when degenerate.
inline float3 triGeomNormal(const packed_float3* P, const std::uint32_t* I, std::uint32_t prim) {
    const std::size_t k = static_cast<std::size_t>(prim) * 3u;
    const float3 v0 = P[I[k]], v1 = P[I[k + 1]], v2 = P[I[k + 2]];
    const float3 n = glm::cross(v1 - v0, v2 - v0);
    const float len = glm::length(n);
    return len > 1e-20f ? n / len : float3(0.0f, 1.0f, 0.0f);
}

// A per-pixel number in [0, 1) for stream s.
inline float hash12(uint2 p, std::uint32_t s) {
    return static_cast<float>(pcgHash(p.x * 1973u + p.y * 9277u + s * 26699u) >> 8u) * 5.9604645e-8f;
}

// The base colour of a rasterised fragment at uv with the screen-space derivatives gx, gy of uv. One shading
// sample per pixel would alias fine high-contrast textures at grazing angles, so the gradients are widened
// with the anisotropy (half a level more than the sampler's choice, up to about 1.6 levels).
inline float4 rasterBaseColor(const gpu::Texture* baseTex, const Material& m, float2 uv, float2 gx,
                              float2 gy) {
    float4 c = m.baseColor;
    if (!(m.extra.x >= 0.0f) || !baseTex) return c;
    const float halfTexel = 0.5f / static_cast<float>(baseTex->width());
    const float2 u(uv.x - wrapOffset(uv.x, m.extra.z), uv.y - wrapOffset(uv.y, m.extra.w));
    const float2 suv(wrapCoord(u.x, m.extra.z, halfTexel), wrapCoord(u.y, m.extra.w, halfTexel));
    const float lx = glm::length(gx), ly = glm::length(gy);
    const float an = std::fmax(lx, ly) / std::fmax(std::fmin(lx, ly), 1e-12f);
    const float k = 1.41f * std::fmin(std::fmax(std::sqrt(an * 0.25f), 1.0f), 2.2f);
    const float lf = m.extra.x + 0.5f;
    const std::uint32_t layer = lf < 4294967040.0f ? static_cast<std::uint32_t>(lf) : 0xFFFFFFFFu;
    const float4 texel = baseSampler().sampleGrad(*baseTex, suv, layer, gx * k, gy * k);
    c = float4(texturedBaseColor(float3(c), texel), c.w);
    return c;
}

// ---------------------------------------------------------------------------------------------------------
// Reading the half-resolution images from a full-resolution fragment
// ---------------------------------------------------------------------------------------------------------
struct HalfResTaps {
    int2 c[4];
    float w[4];
};

// The four half-resolution texels around a fragment at window position fragPx (distance dist from the eye,
// unit normal n), weighted bilinearly and by how well each texel's surface matches; `gbuf(int2)` reads the
// pre-pass geometry (xyz normal, w distance, 0 without a surface), or `gbuf` is that texture, its four
// texels read together.
template <class GBufRead>
HalfResTaps halfResTaps(const GBufRead& gbuf, float2 fragPx, float dist, float3 n, float2 halfSize,
                        float2 fullSize) {
    const float2 hp = fragPx * (halfSize / fullSize) - 0.5f;
    const float2 b = glm::floor(hp);
    const float2 f = hp - b;
    const int2 bi(static_cast<int>(b.x), static_cast<int>(b.y));
    const int2 hi(static_cast<int>(halfSize.x) - 1, static_cast<int>(halfSize.y) - 1);
    HalfResTaps T;
    // The depth weights' four exponentials go through the library's expf as one run of lanes.
    using L = simd::Lanes<8>;
    alignas(32) float depthArg[8] = {};
    float4 gg[4];
    for (int k = 0; k < 4; ++k) T.c[k] = glm::clamp(bi + int2(k & 1, k >> 1), int2(0), glm::max(hi, int2(0)));
    if constexpr (std::is_same_v<GBufRead, gpu::Texture>) {
        const uint2 c[4] = {uint2(T.c[0]), uint2(T.c[1]), uint2(T.c[2]), uint2(T.c[3])};
        gbuf.readFour(c, gg);
    } else {
        for (int k = 0; k < 4; ++k) gg[k] = gbuf(T.c[k]);
    }
    for (int k = 0; k < 4; ++k)
        if (gg[k].w > 0.0f) depthArg[k] = -std::fabs(gg[k].w - dist) / (0.015f * dist + 0.005f);
    alignas(32) float depthW[8];
    L::store(depthW, simd::expLanes<L>(L::load(depthArg)));
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const int2 o(k & 1, k >> 1);
        const float wb = (o.x ? f.x : 1.0f - f.x) * (o.y ? f.y : 1.0f - f.y) + 0.001f;
        float wd = gg[k].w > 0.0f ? depthW[k] : 0.0f;
        const float nd = std::fmax(glm::dot(float3(gg[k]), n), 0.0f);
        wd *= nd * nd * nd * nd + 0.001f;
        T.w[k] = wb * (wd + 1e-4f);
        sum += T.w[k];
    }
    for (float& w : T.w) w /= sum;
    return T;
}

// The tap-weighted sum of a half-resolution image (level 0), its four texels read together.
inline float4 tapSum(const HalfResTaps& T, const gpu::Texture& image) {
    const uint2 c[4] = {uint2(T.c[0]), uint2(T.c[1]), uint2(T.c[2]), uint2(T.c[3])};
    float4 v[4];
    image.readFour(c, v);
    float4 s(0.0f);
    for (int k = 0; k < 4; ++k) s += v[k] * T.w[k];
    return s;
}

} // namespace qm
