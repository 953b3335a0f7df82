#pragma once
// The surface model of the GPU program: GGX microfacet terms, the energy-table lookups, the opaque BSDF
// (Lambert plus GGX with energy compensation) and frosted thin glass. Directions are unit vectors in a local
// frame whose z axis is the shading normal (glass: the pane normal on the incident side); v points to the
// viewer, l to the light. Evaluations return f without the cosine; pdfs are per unit solid angle.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "shaders/ShaderTypes.hpp"
#include "shaders/SimdLanes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// ---------------------------------------------------------------------------------------------------------
// Microfacet terms (a2 = alpha^2)
// ---------------------------------------------------------------------------------------------------------
inline float D_GGX(float NoH, float a2) {
    const float k = NoH * NoH * (a2 - 1.0f) + 1.0f;
    return a2 / (PI * k * k);
}

// The denominator of Smith's masking term: G1_GGX(NoX, a2) = 2 NoX / smithDenom(NoX, a2).
inline float smithDenom(float NoX, float a2) {
    return NoX + std::sqrt(a2 + (1.0f - a2) * NoX * NoX);
}

inline float G1_GGX(float NoX, float a2) {
    return 2.0f * NoX / smithDenom(NoX, a2);
}

inline float3 F_Schlick(float3 F0, float c) {
    const float m = fmin(fmax(1.0f - c, 0.0f), 1.0f);
    const float m2 = m * m;
    return F0 + (float3(1.0f) - F0) * (m2 * m2 * m);
}

inline float3 reflectAbout(float3 v, float3 h) {
    return h * (2.0f * glm::dot(v, h)) - v;
}

// A microfacet normal from the GGX distribution of normals visible from v (Heitz 2018).
inline float3 sampleVNDF(float3 v, float alpha, float2 u) {
    const float3 Vh = glm::normalize(float3(alpha * v.x, alpha * v.y, v.z));
    const float len2 = Vh.x * Vh.x + Vh.y * Vh.y;
    const float3 T1 = len2 > 0.0f ? float3(-Vh.y, Vh.x, 0.0f) / std::sqrt(len2) : float3(1.0f, 0.0f, 0.0f);
    const float3 T2 = glm::cross(Vh, T1);
    const float r = std::sqrt(u.x);
    float sinP, cosP;
    fastSinCos(TWO_PI * u.y, sinP, cosP);
    const float t1 = r * cosP;
    float t2 = r * sinP;
    const float s = 0.5f * (1.0f + Vh.z);
    t2 = (1.0f - s) * std::sqrt(fmax(0.0f, 1.0f - t1 * t1)) + s * t2;
    const float3 Nh = T1 * t1 + T2 * t2 + Vh * std::sqrt(fmax(0.0f, 1.0f - t1 * t1 - t2 * t2));
    return glm::normalize(float3(alpha * Nh.x, alpha * Nh.y, fmax(0.0f, Nh.z)));
}

// ---------------------------------------------------------------------------------------------------------
// Energy tables: dfg[j * DFG_N + i] = (T1, T2) at cosine column i and roughness row j; dfgAvg[j] the
// row's average compensated albedo as a quadratic in F0
// ---------------------------------------------------------------------------------------------------------
struct TableCoord {
    int i0;
    float t;
};

inline TableCoord tableCoord(float x) {
    // Written so that a value that is not a number lands on entry 0 instead of an undefined conversion.
    const float f = fmin(fmax(x, 0.0f), 1.0f) * static_cast<float>(DFG_N - 1);
    const float fc = f == f ? f : 0.0f;
    const int i0 = std::min(static_cast<int>(fc), static_cast<int>(DFG_N) - 2);
    return {i0, fc - static_cast<float>(i0)};
}

inline float2 dfgLookup(const float2* tab, float mu, float rough) {
    const TableCoord x = tableCoord(mu);
    const TableCoord y = tableCoord(rough);
    const float2* r0 = tab + y.i0 * DFG_N;
    const float2* r1 = r0 + DFG_N;
    const float2 a = glm::mix(r0[x.i0], r0[x.i0 + 1], x.t);
    const float2 b = glm::mix(r1[x.i0], r1[x.i0 + 1], x.t);
    return glm::mix(a, b, y.t);
}

inline float4 dfgAvgLookup(const float4* tab, float rough) {
    const TableCoord y = tableCoord(rough);
    return glm::mix(tab[y.i0], tab[y.i0 + 1], y.t);
}

// Energy-compensated specular directional albedo for a table entry t.
inline float3 specAlbedo(float3 F0, float2 t) {
    const float E = fmax(t.x + t.y, 0.01f);
    return (F0 * t.x + t.y) * (float3(1.0f) + F0 * (1.0f / E - 1.0f));
}

// One cell of the single-scattering GGX directional albedo: the view at cosine mu on a surface of the given
// roughness, integrated over a 96 x 96 stratified set of visible normals.
inline float2 dfgCell(std::uint32_t i, std::uint32_t j) {
    constexpr int kSide = 96;
    const float mu = fmax(static_cast<float>(i) / 31.0f, 0.001f);
    const float rough = fmax(static_cast<float>(j) / 31.0f, 0.03f);
    const float alpha = rough * rough;
    const float a2 = alpha * alpha;
    const float3 v(std::sqrt(fmax(0.0f, 1.0f - mu * mu)), 0.0f, mu);
    float T1 = 0.0f;
    float T2 = 0.0f;
    for (int p = 0; p < kSide; ++p) {
        for (int q = 0; q < kSide; ++q) {
            const float2 u((static_cast<float>(p) + 0.5f) / kSide, (static_cast<float>(q) + 0.5f) / kSide);
            const float3 h = sampleVNDF(v, alpha, u);
            const float3 l = reflectAbout(v, h);
            if (l.z <= 0.0f) continue;
            const float g = G1_GGX(l.z, a2);
            const float m = fmin(fmax(1.0f - glm::dot(v, h), 0.0f), 1.0f);
            const float m2 = m * m;
            const float fc = m2 * m2 * m;
            T1 += g * (1.0f - fc);
            T2 += g * fc;
        }
    }
    return float2(T1, T2) / static_cast<float>(kSide * kSide);
}

// ---------------------------------------------------------------------------------------------------------
// The opaque BSDF: Lambert coupled to the compensated GGX lobe
// ---------------------------------------------------------------------------------------------------------
struct BSDF {
    float3 diffuse{0.0f}; // albedo/pi x (1 - Es(mu_o)) / (1 - Es_avg), before the light-side coupling
    float3 F0{0.0f};      // specular reflectance at normal incidence
    float3 msScale{1.0f}; // multiple-scattering factor of the specular lobe at the view angle
    float alpha = 1.0f;   // GGX alpha = rough^2
    float rough = 1.0f;   // the tables' row coordinate
    float pSpec = 1.0f;   // probability of sampling the specular lobe
    const float2* dfg = nullptr;
    float3 specView{0.0f}; // the compensated specular directional albedo at the view angle, in 0..1
};

inline BSDF makeBSDF(const float2* dfg, const float4* dfgAvg, float3 base, float metallic, float rough,
                     float mu) {
    BSDF m;
    m.rough = rough;
    m.alpha = rough * rough;
    m.dfg = dfg;
    const float3 baseDiff = base * (1.0f - metallic);
    m.F0 = glm::mix(float3(0.04f), base, metallic);

    // Compensate the single-scattering lobe at the view angle and find the energy it leaves to the diffuse.
    const float2 tv = dfgLookup(dfg, mu, rough);
    const float Ev = fmax(tv.x + tv.y, 0.01f);
    m.msScale = float3(1.0f) + m.F0 * (1.0f / Ev - 1.0f);
    const float3 esv = glm::clamp((m.F0 * tv.x + tv.y) * m.msScale, 0.0f, 1.0f);
    m.specView = esv;
    const float4 av = dfgAvgLookup(dfgAvg, rough);
    const float3 eavg = glm::clamp(float3(av.x) + m.F0 * av.y + m.F0 * m.F0 * av.z, 0.0f, 0.999f);
    m.diffuse = baseDiff * INV_PI * (float3(1.0f) - esv) / (float3(1.0f) - eavg);

    // Pick lobes by their share of the reflected energy, never starving either.
    const float sw = luminance(esv);
    const float dw = luminance(baseDiff * (float3(1.0f) - esv));
    m.pSpec = dw <= 0.0f ? 1.0f : fmin(fmax(sw / (sw + dw), 0.1f), 0.9f);
    return m;
}

// The diffuse lobe alone, giving up the compensated specular albedo at the light's angle.
inline float3 bsdfEvalDiffuse(const BSDF& m, float3 v, float3 l) {
    if (l.z <= 0.0f || v.z <= 0.0f || !(maxComp(m.diffuse) > 0.0f)) return float3(0.0f);
    return m.diffuse *
           (float3(1.0f) - glm::clamp(specAlbedo(m.F0, dfgLookup(m.dfg, l.z, m.rough)), 0.0f, 1.0f));
}

// f(v, l) and the density with which bsdfSample produces l.
inline float3 bsdfEval(const BSDF& m, float3 v, float3 l, float& pdf) {
    pdf = 0.0f;
    if (l.z <= 0.0f || v.z <= 0.0f) return float3(0.0f);
    const float3 h = glm::normalize(v + l);
    const float VoH = fmax(glm::dot(v, h), 1e-6f);
    const float a2 = m.alpha * m.alpha;
    // D G / (4 v.z l.z) with D = a2 / (pi k^2) and each G1 = 2 cos / smithDenom: the cosines cancel, so
    // a2 / (pi k^2 sv sl); the visible-normal density G1(v) D / (4 v.z) likewise is a2 / (pi k^2 2 sv).
    const float NoH = fmax(h.z, 0.0f);
    const float k = NoH * NoH * (a2 - 1.0f) + 1.0f;
    const float pk2 = PI * k * k;
    const float sv = smithDenom(v.z, a2);
    const float3 F = F_Schlick(m.F0, VoH);
    const float3 spec = F * (a2 / (pk2 * sv * smithDenom(l.z, a2))) * m.msScale;

    // The diffuse lobe gives up the compensated specular albedo at both angles, which keeps it reciprocal.
    const float3 diff = bsdfEvalDiffuse(m, v, l);

    pdf = m.pSpec * (a2 / (pk2 * 2.0f * sv)) + (1.0f - m.pSpec) * (l.z * INV_PI);
    return diff + spec;
}

// ---------------------------------------------------------------------------------------------------------
// bsdfEval toward up to four light directions at once: the light estimates of one vertex share its BSDF and
// view, so their evaluations run as four lanes, each lane the scalar function's arithmetic in its order
// ---------------------------------------------------------------------------------------------------------
struct BSDFEvals {
    float3 f[4];
    float pdf[4];
};

inline BSDFEvals bsdfEval4(const BSDF& m, float3 v, const float3 (&l)[4]) {
    using L = simd::Lanes<4>;
    using F = L::F;
    const F lx = {l[0].x, l[1].x, l[2].x, l[3].x};
    const F ly = {l[0].y, l[1].y, l[2].y, l[3].y};
    const F lz = {l[0].z, l[1].z, l[2].z, l[3].z};
    const F zero = L::splat(0.0f), one = L::splat(1.0f);
    // fmax(a, b) and fmin(a, b) for a b that is not a number: a NaN a gives b.
    const auto maxB = [](F a, F b) { return L::select(a > b, a, b); };
    const auto minB = [](F a, F b) { return L::select(a < b, a, b); };
    // glm::clamp(x, 0, 1): a NaN stays NaN.
    const auto clamp01 = [&](F x) {
        const F lo = L::select(x < 0.0f, zero, x);
        return L::select(1.0f < lo, one, lo);
    };

    // The half vector, normalised as glm does: times 1 / sqrt of the squared length.
    const F hx0 = v.x + lx, hy0 = v.y + ly, hz0 = v.z + lz;
    const F inv = 1.0f / L::sqrt(hx0 * hx0 + hy0 * hy0 + hz0 * hz0);
    const F hx = hx0 * inv, hy = hy0 * inv, hz = hz0 * inv;
    const F VoH = maxB(v.x * hx + v.y * hy + v.z * hz, L::splat(1e-6f));
    const float a2 = m.alpha * m.alpha;
    const F NoH = maxB(hz, zero);
    const F k = NoH * NoH * (a2 - 1.0f) + 1.0f;
    const F pk2 = PI * k * k;
    const float sv = smithDenom(v.z, a2);
    const F sl = lz + L::sqrt(a2 + (1.0f - a2) * lz * lz);
    const F sm = minB(maxB(1.0f - VoH, zero), one);
    const F sm2 = sm * sm;
    const F s5 = sm2 * sm2 * sm;
    const F t = a2 / (pk2 * sv * sl);
    const F specX = (m.F0.x + (1.0f - m.F0.x) * s5) * t * m.msScale.x;
    const F specY = (m.F0.y + (1.0f - m.F0.y) * s5) * t * m.msScale.y;
    const F specZ = (m.F0.z + (1.0f - m.F0.z) * s5) * t * m.msScale.z;

    // The diffuse lobe: the energy table at the light's cosine, row and weights as dfgLookup takes them.
    F diffX = zero, diffY = zero, diffZ = zero;
    const bool diffuse = !(v.z <= 0.0f) && maxComp(m.diffuse) > 0.0f;
    if (diffuse) {
        const TableCoord y = tableCoord(m.rough);
        const float* r0 = &m.dfg[y.i0 * DFG_N].x;
        const float* r1 = r0 + 2 * DFG_N;
        // tableCoord over the lanes (lz, clamped first, is never NaN afterwards).
        const F fx = minB(maxB(lz, zero), one) * static_cast<float>(DFG_N - 1);
        L::I xi = L::truncate(fx);
        xi = L::select(xi > static_cast<int>(DFG_N) - 2, L::I{} + (static_cast<int>(DFG_N) - 2), xi);
        const F wx = fx - L::toFloat(xi);
        // Entries x0 and x0 + 1 of a row are four adjacent floats (T1, T2, T1', T2'): one load per lane, then
        // a transpose to the four entries' lanes.
        const auto rowMix = [&](const float* r, F& e1, F& e2) {
            const F q0 = L::load(r + 2 * xi[0]), q1 = L::load(r + 2 * xi[1]);
            const F q2 = L::load(r + 2 * xi[2]), q3 = L::load(r + 2 * xi[3]);
            const F lo01 = __builtin_shuffle(q0, q1, L::I{0, 4, 1, 5});
            const F lo23 = __builtin_shuffle(q2, q3, L::I{0, 4, 1, 5});
            const F hi01 = __builtin_shuffle(q0, q1, L::I{2, 6, 3, 7});
            const F hi23 = __builtin_shuffle(q2, q3, L::I{2, 6, 3, 7});
            const F t1a = __builtin_shuffle(lo01, lo23, L::I{0, 1, 4, 5});
            const F t2a = __builtin_shuffle(lo01, lo23, L::I{2, 3, 6, 7});
            const F t1b = __builtin_shuffle(hi01, hi23, L::I{0, 1, 4, 5});
            const F t2b = __builtin_shuffle(hi01, hi23, L::I{2, 3, 6, 7});
            // glm::mix(a, b, t) = a (1 - t) + b t
            e1 = t1a * (1.0f - wx) + t1b * wx;
            e2 = t2a * (1.0f - wx) + t2b * wx;
        };
        F a1, a2r, b1, b2r;
        rowMix(r0, a1, a2r);
        rowMix(r1, b1, b2r);
        const F tx = a1 * (1.0f - y.t) + b1 * y.t;
        const F ty = a2r * (1.0f - y.t) + b2r * y.t;
        const F E = maxB(tx + ty, L::splat(0.01f));
        const F c = 1.0f / E - 1.0f;
        diffX = m.diffuse.x * (1.0f - clamp01((m.F0.x * tx + ty) * (1.0f + m.F0.x * c)));
        diffY = m.diffuse.y * (1.0f - clamp01((m.F0.y * tx + ty) * (1.0f + m.F0.y * c)));
        diffZ = m.diffuse.z * (1.0f - clamp01((m.F0.z * tx + ty) * (1.0f + m.F0.z * c)));
    }
    const F pdf = m.pSpec * (a2 / (pk2 * 2.0f * sv)) + (1.0f - m.pSpec) * (lz * INV_PI);
    const F fx = diffX + specX, fy = diffY + specY, fz = diffZ + specZ;

    // Light below the surface, or a view below it, evaluates to nothing.
    BSDFEvals out;
    for (int i = 0; i < 4; ++i) {
        const bool on = !(lz[i] <= 0.0f) && !(v.z <= 0.0f);
        out.f[i] = on ? float3(fx[i], fy[i], fz[i]) : float3(0.0f);
        out.pdf[i] = on ? pdf[i] : 0.0f;
    }
    return out;
}

// The direction bsdfSample draws from three uniform numbers, before it is evaluated: the specular lobe
// through visible normals (spec), or the cosine lobe.
inline float3 bsdfSampleDirection(const BSDF& m, float3 v, float3 u, bool& spec) {
    spec = u.x < m.pSpec;
    if (spec) return reflectAbout(v, sampleVNDF(v, m.alpha, float2(u.y, u.z)));
    const float r = std::sqrt(u.y);
    float sinP, cosP;
    fastSinCos(TWO_PI * u.z, sinP, cosP);
    return float3(r * cosP, r * sinP, std::sqrt(fmax(0.0f, 1.0f - u.y)));
}

// Draws l from three uniform numbers (bsdfSampleDirection) with f and its density; false when l is below
// the surface or has no density.
inline bool bsdfSample(const BSDF& m, float3 v, float3 u, float3& l, float3& f, float& pdf, bool& spec) {
    l = bsdfSampleDirection(m, v, u, spec);
    pdf = 0.0f;
    f = float3(0.0f);
    if (l.z <= 0.0f) return false;
    f = bsdfEval(m, v, l, pdf);
    return pdf > 0.0f;
}

// A cheap stand-in for bsdfEval used as the resampling target of lamp candidates: the diffuse lobe without
// its light-side coupling plus the specular lobe. Positive wherever bsdfEval is.
inline float3 bsdfEvalTarget(const BSDF& m, float3 v, float3 l) {
    if (l.z <= 0.0f || v.z <= 0.0f) return float3(0.0f);
    const float3 h = glm::normalize(v + l);
    const float VoH = fmax(glm::dot(v, h), 1e-6f);
    const float a2 = m.alpha * m.alpha;
    const float D = D_GGX(fmax(h.z, 0.0f), a2);
    const float G = G1_GGX(v.z, a2) * G1_GGX(l.z, a2);
    const float3 F = F_Schlick(m.F0, VoH);
    return m.diffuse + F * (D * G / (4.0f * v.z * l.z)) * m.msScale;
}

// ---------------------------------------------------------------------------------------------------------
// How every caller turns a material row into the BSDF's inputs
// ---------------------------------------------------------------------------------------------------------

// Stored roughness below 0.03 is never used: a perfectly smooth GGX lobe cannot be evaluated.
inline float shadingRoughness(float stored) {
    return fmax(stored, 0.03f);
}

// The base colour with its texel applied, capped below 1 so no surface reflects all the light it receives.
inline float3 texturedBaseColor(float3 baseColor, float4 texel) {
    return glm::min(baseColor * float3(texel), float3(0.98f));
}

// Frosted-pane alpha of one interface (the path tracer), and of both faces taken as one lobe (the viewport).
inline float frostedAlpha(float frostedRoughness) {
    return fmax(frostedRoughness * frostedRoughness, 0.001f);
}

inline float frostedAlphaBothFaces(float frostedRoughness) {
    return fmin(frostedAlpha(frostedRoughness) * 1.41421f, 1.0f);
}

// ---------------------------------------------------------------------------------------------------------
// Frosted thin glass: one rough interface that reflects by Fresnel at the microfacet and otherwise transmits
// the microfacet reflection mirrored through the pane (l.z < 0), tinted
// ---------------------------------------------------------------------------------------------------------
inline float3 frostedEval(float3 v, float3 l, float alpha, float eta, float3 tint, float& pdf) {
    pdf = 0.0f;
    if (v.z <= 1e-6f) return float3(0.0f);
    const bool refl = l.z > 0.0f;
    const float3 lr = refl ? l : float3(l.x, l.y, -l.z);
    if (lr.z <= 1e-6f) return float3(0.0f);
    const float3 h = glm::normalize(v + lr);
    const float a2 = alpha * alpha;
    const float D = D_GGX(fmax(h.z, 0.0f), a2);
    const float G1v = G1_GGX(v.z, a2);
    const float G = G1v * G1_GGX(lr.z, a2);
    const float F = fresnelDielectric(glm::dot(v, h), eta);
    const float pr = refl ? F : 1.0f - F;
    pdf = pr * G1v * D / (4.0f * v.z);
    const float3 colour = refl ? float3(1.0f) : tint;
    return colour * (pr * D * G / (4.0f * v.z * lr.z));
}

// Samples frostedEval exactly; w = f |l.z| / pdf is the throughput weight of the sample.
inline bool frostedSample(float3 v, float alpha, float eta, float3 tint, float3 u, float3& l, float3& w,
                          float& pdf) {
    pdf = 0.0f;
    w = float3(0.0f);
    if (v.z <= 1e-6f) return false;
    const float3 h = sampleVNDF(v, alpha, float2(u.x, u.y));
    const float3 lr = reflectAbout(v, h);
    if (lr.z <= 1e-6f) return false;
    const float F = fresnelDielectric(glm::dot(v, h), eta);
    const bool refl = u.z < F;
    const float pr = refl ? F : 1.0f - F;
    l = refl ? lr : float3(lr.x, lr.y, -lr.z);
    const float a2 = alpha * alpha;
    w = (refl ? float3(1.0f) : tint) * G1_GGX(lr.z, a2);
    pdf = pr * G1_GGX(v.z, a2) * D_GGX(fmax(h.z, 0.0f), a2) / (4.0f * v.z);
    return pdf > 0.0f;
}

} // namespace qm
