#pragma once
// Base-colour texture sampling with a footprint from a ray cone: the cone's cross-section at the hit is
// projected onto the triangle's plane and carried into texture space as two gradient vectors, so textures
// seen after several bounces or at grazing angles are filtered rather than aliased.
#include <cmath>
#include <cstdint>

#include "gpu/Sampler.hpp"
#include "gpu/Texture.hpp"
#include "shaders/ShaderTypes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// Repeat addressing, trilinear filtering, anisotropy up to 16.
inline const gpu::Sampler& baseSampler() {
    static const gpu::Sampler sampler([] {
        gpu::SamplerDescriptor d;
        d.sAddressMode = gpu::SamplerAddressMode::repeat;
        d.tAddressMode = gpu::SamplerAddressMode::repeat;
        d.minFilter = gpu::SamplerMinMagFilter::linear;
        d.magFilter = gpu::SamplerMinMagFilter::linear;
        d.mipFilter = gpu::SamplerMipFilter::linear;
        d.maxAnisotropy = 16;
        return d;
    }());
    return sampler;
}

// Wrap modes as the material row stores them: below 0.5 repeat, below 1.5 clamp to edge, else mirrored.
enum class WrapMode { repeat, clamp, mirror };

inline WrapMode wrapModeOf(float mode) {
    if (mode < 0.5f) return WrapMode::repeat;
    if (mode < 1.5f) return WrapMode::clamp;
    return WrapMode::mirror;
}

// The whole periods removed from a triangle's texture coordinates before interpolation.
inline float wrapOffset(float t0, float mode) {
    switch (wrapModeOf(mode)) {
    case WrapMode::repeat:
        return std::floor(t0);
    case WrapMode::clamp:
        return 0.0f;
    case WrapMode::mirror:
        return 2.0f * std::floor(t0 * 0.5f);
    }
    return 0.0f;
}

// Applies the wrap mode the repeating sampler cannot: clamping inside the half-texel border, and mirroring.
inline float wrapCoord(float x, float mode, float halfTexel) {
    switch (wrapModeOf(mode)) {
    case WrapMode::repeat:
        return x;
    case WrapMode::clamp:
        return fmin(fmax(x, halfTexel), 1.0f - halfTexel);
    case WrapMode::mirror: {
        const float m = x - 2.0f * std::floor(x * 0.5f);
        return m <= 1.0f ? m : 2.0f - m;
    }
    }
    return x;
}

// The texture-space footprint of a cone coneW metres wide, arriving along d at a triangle (world vertices
// v0..v2, texture coordinates t0..t2 already shifted by their wrap offset): two gradient vectors of uv.
struct TextureFootprint {
    float2 gA{0.0f};
    float2 gB{0.0f};
};

inline TextureFootprint coneFootprint(float3 v0, float3 v1, float3 v2, float2 t0, float2 t1, float2 t2,
                                      float3 d, float coneW) {
    TextureFootprint g;
    const float3 e1 = v1 - v0, e2 = v2 - v0;
    const float3 nn = glm::cross(e1, e2);
    const float n2 = glm::dot(nn, nn);
    if (!(n2 > 1e-30f) || !(coneW > 0.0f)) return g;

    // Project two vectors across the ray onto the triangle's plane; the 0.03 floor bounds the stretch at
    // grazing incidence.
    const float3 nu = nn / std::sqrt(n2);
    float dn = glm::dot(d, nu);
    dn = dn < 0.0f ? fmin(dn, -0.03f) : fmax(dn, 0.03f);
    const Basis across = makeBasis(d);
    float3 A = across.t * coneW;
    float3 B = across.b * coneW;
    A -= d * (glm::dot(A, nu) / dn);
    B -= d * (glm::dot(B, nu) / dn);

    // Barycentric derivatives of each vector, carried through the texture coordinates.
    const float2 du1 = t1 - t0, du2 = t2 - t0;
    const float inv = 1.0f / n2;
    g.gA = (du1 * glm::dot(glm::cross(A, e2), nn) + du2 * glm::dot(glm::cross(e1, A), nn)) * inv;
    g.gB = (du1 * glm::dot(glm::cross(B, e2), nn) + du2 * glm::dot(glm::cross(e1, B), nn)) * inv;
    return g;
}

// Linear base colour at barycentrics (b1, b2) of a triangle for a ray of direction d whose cone is coneW
// metres wide at the hit. Called only for materials with a texture layer (m.extra.x >= 0); without a
// bound texture array the texel is white.
inline float4 sampleBaseTexture(const gpu::Texture* tex, const Material& m, float3 v0, float3 v1, float3 v2,
                                float2 t0, float2 t1, float2 t2, float b1, float b2, float3 d, float coneW) {
    if (!tex) return float4(1.0f);

    // Remove whole periods first so that large coordinates keep their precision.
    const float2 off(wrapOffset(t0.x, m.extra.z), wrapOffset(t0.y, m.extra.w));
    t0 -= off;
    t1 -= off;
    t2 -= off;
    const float2 uv = t0 * (1.0f - b1 - b2) + t1 * b1 + t2 * b2;

    const TextureFootprint g = coneFootprint(v0, v1, v2, t0, t1, t2, d, coneW);
    const float halfTexel = 0.5f / static_cast<float>(tex->width());
    const float2 suv(wrapCoord(uv.x, m.extra.z, halfTexel), wrapCoord(uv.y, m.extra.w, halfTexel));

    // The layer, range-checked before conversion (the sampler clamps it to the array).
    const float lf = m.extra.x + 0.5f;
    const std::uint32_t layer =
        lf > 0.0f ? (lf < 4294967040.0f ? static_cast<std::uint32_t>(lf) : 0xFFFFFFFFu) : 0u;
    return baseSampler().sampleGrad(*tex, suv, layer, g.gA, g.gB);
}

} // namespace qm
