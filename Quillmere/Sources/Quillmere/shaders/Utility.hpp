#pragma once
// The utility section of the GPU program: hashing and random numbers, frames, ray offsetting, the MIS weight,
// clamped accumulation, Fresnel, cone sampling and the panorama direction. Plain inline functions, callable
// from kernels, fragment functions and host tests alike; no allocation, no state.
#include <bit>
#include <cmath>
#include <cstdint>

#include "shaders/FastTrig.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

inline float luminance(float3 c) {
    return c.x * 0.2126f + c.y * 0.7152f + c.z * 0.0722f;
}

inline float maxComp(float3 c) {
    return fmax(c.x, fmax(c.y, c.z));
}

// True when x is infinite or not a number (all exponent bits set).
inline bool badFloat(float x) {
    return (std::bit_cast<std::uint32_t>(x) & 0x7F800000u) == 0x7F800000u;
}

inline bool badVec(float3 v) {
    return badFloat(v.x) || badFloat(v.y) || badFloat(v.z);
}

inline bool badVec(float4 v) {
    return badFloat(v.x) || badFloat(v.y) || badFloat(v.z) || badFloat(v.w);
}

// PCG: one 32-bit LCG step followed by the RXS-M-XS output permutation.
inline std::uint32_t pcgPermute(std::uint32_t s) {
    const std::uint32_t w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
    return (w >> 22u) ^ w;
}

inline std::uint32_t pcgHash(std::uint32_t v) {
    return pcgPermute(v * 747796405u + 2891336453u);
}

// Advances the caller's state and returns a float in [0, 1) carrying 24 random bits.
inline float rnd(std::uint32_t& seed) {
    seed = seed * 747796405u + 2891336453u;
    return static_cast<float>(pcgPermute(seed) >> 8u) * 5.9604645e-8f;
}

inline float2 rnd2(std::uint32_t& seed) {
    const float a = rnd(seed);
    const float b = rnd(seed);
    return float2(a, b);
}

inline float3 rnd3(std::uint32_t& seed) {
    const float a = rnd(seed);
    const float b = rnd(seed);
    const float c = rnd(seed);
    return float3(a, b, c);
}

// Orthonormal tangent and bitangent of a unit normal, branch-free in the reference axis (Duff et al. 2017).
struct Basis {
    float3 t;
    float3 b;
};

inline Basis makeBasis(float3 n) {
    const float s = n.z >= 0.0f ? 1.0f : -1.0f;
    const float a = -1.0f / (s + n.z);
    const float bb = n.x * n.y * a;
    return {float3(1.0f + s * n.x * n.x * a, s * bb, -s * n.x), float3(bb, s + n.y * n.y * a, -n.y)};
}

inline float3 toLocal(const Basis& f, float3 n, float3 w) {
    return float3(glm::dot(w, f.t), glm::dot(w, f.b), glm::dot(w, n));
}

inline float3 toWorld(const Basis& f, float3 n, float3 w) {
    return f.t * w.x + f.b * w.y + n * w.z;
}

// Moves a hit point off its surface along n by a few units in the last place of each coordinate
// (Waechter and Binder, Ray Tracing Gems ch. 6); coordinates near an axis plane take a fixed step instead.
inline float3 offsetRay(float3 p, float3 n) {
    // The three coordinates side by side in one vector (a fourth lane idle), without branches.
    typedef float V __attribute__((vector_size(16)));
    typedef std::int32_t Vi __attribute__((vector_size(16)));
    typedef std::uint32_t Vu __attribute__((vector_size(16)));
    constexpr float kOrigin = 1.0f / 32.0f;
    constexpr float kFloatScale = 1.0f / 65536.0f;
    constexpr float kIntScale = 256.0f;
    const V pv = {p.x, p.y, p.z, 0.0f};
    const V nv = {n.x, n.y, n.z, 0.0f};
    // A unit normal gives offsets within +-256; anything else (not a number, unnormalised) is bounded
    // first.
    const V scaled = kIntScale * nv;
    V bounded = scaled == scaled ? scaled : V{};
    bounded = bounded > 4096.0f ? V{} + 4096.0f : bounded;
    bounded = bounded < -4096.0f ? V{} - 4096.0f : bounded;
    const Vi oi = __builtin_convertvector(bounded, Vi);
    const Vu step = __builtin_bit_cast(Vu, pv < 0.0f ? -oi : oi);
    const V moved = __builtin_bit_cast(V, __builtin_bit_cast(Vu, pv) + step);
    const V absP = __builtin_bit_cast(V, __builtin_bit_cast(Vi, pv) & 0x7FFFFFFF);
    const V out = absP < kOrigin ? pv + kFloatScale * nv : moved;
    return float3(out[0], out[1], out[2]);
}

// Power-heuristic weight of the strategy with density a against one with density b.
inline float misW(float a, float b) {
    if (!(a > 0.0f)) return 0.0f;
    const float r = b / a;
    return 1.0f / (1.0f + r * r);
}

// Adds one path contribution: non-finite contributions are dropped and reported through `bad`; with
// clamping on, a contribution brighter than clampLum is scaled down to it, keeping its colour.
inline void addC(float3& L, float3 c, bool doClamp, float clampLum, bool& bad) {
    if (badVec(c)) {
        bad = true;
        return;
    }
    if (doClamp && clampLum > 0.0f) {
        const float l = luminance(c);
        if (l > clampLum) c *= clampLum / l;
    }
    L += c;
}

// Unpolarised Fresnel reflectance of a dielectric interface of relative index eta.
inline float fresnelDielectric(float cosi, float eta) {
    cosi = fmin(fmax(cosi, 0.0f), 1.0f);
    const float sin2t = (1.0f - cosi * cosi) / (eta * eta);
    if (!(sin2t < 1.0f)) return 1.0f;
    const float cost = std::sqrt(1.0f - sin2t);
    const float rs = (cosi - eta * cost) / (cosi + eta * cost);
    const float rp = (eta * cosi - cost) / (eta * cosi + cost);
    return (rs * rs + rp * rp) * 0.5f;
}

// A direction uniform in solid angle inside the cone around the unit axis with 1 - cos(half angle) =
// oneMinusCosMax, with the cosine and sine of its angle to the axis. Unit as it stands (an orthonormal
// frame's combination with cos^2 + sin^2 = 1), so it is not normalised again.
inline float3 sampleCone(float3 axis, float oneMinusCosMax, float2 u, float& cosT, float& sinT) {
    cosT = 1.0f - u.x * oneMinusCosMax;
    sinT = std::sqrt(fmax(0.0f, 1.0f - cosT * cosT));
    const float phi = TWO_PI * u.y;
    float sinP, cosP;
    fastSinCos(phi, sinP, cosP);
    const Basis f = makeBasis(axis);
    return f.t * (cosP * sinT) + f.b * (sinP * sinT) + axis * cosT;
}

inline float3 sampleCone(float3 axis, float oneMinusCosMax, float2 u) {
    float cosT, sinT;
    return sampleCone(axis, oneMinusCosMax, u, cosT, sinT);
}

// Direction of an equirectangular panorama at pixel position p: longitude 0 at the centre column along fwd,
// growing to the right; latitude +90 degrees at the top row; past the top or bottom the path continues over
// the pole.
inline float3 equirectDir(float2 p, float W, float H, float dLon, float3 fwd, float3 right, float3 up) {
    const float lon = (p.x - W * 0.5f) * dLon;
    const float lat = PI * 0.5f - p.y * PI / H;
    const float cl = std::cos(lat);
    return glm::normalize((right * std::sin(lon) + fwd * std::cos(lon)) * cl + up * std::sin(lat));
}

} // namespace qm
