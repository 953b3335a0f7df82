#pragma once
// The tone-mapping section of the GPU program: exposure and white balance, saturation, the operators (AgX
// with its look, the fitted ACES curve, a plain clamp) and the sRGB encoding, plus the convergence
// confidence of the hybrid viewport. Plain inline functions, callable from kernels, the raster resolve pass
// and host tests alike; no allocation, no state.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "shaders/LibmLanes.hpp"
#include "shaders/SimdLanes.hpp"
#include "shaders/ToneTypes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

namespace tone_detail {

// A 3 x 3 matrix given by rows, applied to the column (r, g, b).
inline float3 mulRows(const float3& r0, const float3& r1, const float3& r2, float3 c) {
    return float3(r0.x * c.x + r0.y * c.y + r0.z * c.z, r1.x * c.x + r1.y * c.y + r1.z * c.z,
                  r2.x * c.x + r2.y * c.y + r2.z * c.z);
}

// max(x, 0) that also sends NaN to 0.
inline float atLeastZero(float x) {
    return x > 0.0f ? x : 0.0f;
}

// clamp(x, 0, 1) that also sends NaN to 0.
inline float unitClamp(float x) {
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
}

inline float3 unitClamp(float3 c) {
    return float3(unitClamp(c.x), unitClamp(c.y), unitClamp(c.z));
}

} // namespace tone_detail

// The sRGB encoding of a linear value, clamped into [0, 1] first.
inline float srgbOetf(float x) {
    x = tone_detail::unitClamp(x);
    return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

inline float3 srgbOetf(float3 c) {
    return float3(srgbOetf(c.x), srgbOetf(c.y), srgbOetf(c.z));
}

// AgX's sigmoid: a sixth-order polynomial fit over the normalised log range.
inline float3 agxContrast(float3 x) {
    const float3 x2 = x * x;
    const float3 x4 = x2 * x2;
    return 15.5f * x4 * x2 - 40.14f * x4 * x + 31.96f * x4 - 6.868f * x2 * x + 0.4298f * x2 + 0.1191f * x -
           0.00232f;
}

// AgX in its minimal published form, with a look (power and saturation on the display encoding); returns
// linear values for the sRGB encoding.
inline float3 agx(float3 c, float power, float sat) {
    using namespace tone_detail;
    constexpr float kMinEv = -12.47393f;
    constexpr float kMaxEv = 4.026069f;

    // Inset into the AgX working space.
    c = float3(fmax(c.x, 1e-10f), fmax(c.y, 1e-10f), fmax(c.z, 1e-10f));
    c = mulRows(float3(0.842479062253094f, 0.0784335999999992f, 0.0792237451477643f),
                float3(0.0423282422610123f, 0.878468636469772f, 0.0791661274605434f),
                float3(0.0423756549057051f, 0.0784336f, 0.879142973793104f), c);

    // Log encoding over the fixed exposure range.
    for (int i = 0; i < 3; ++i) {
        const float ev = fmin(fmax(std::log2(c[i]), kMinEv), kMaxEv);
        c[i] = (ev - kMinEv) / (kMaxEv - kMinEv);
    }
    c = agxContrast(c);

    // Look: the power also cuts the sigmoid's small negative foot to 0, so black stays black.
    c = float3(std::pow(atLeastZero(c.x), power), std::pow(atLeastZero(c.y), power),
               std::pow(atLeastZero(c.z), power));
    const float lc = luminance(c);
    c = lc + sat * (c - lc);

    // Outset (the inverse of the inset) and back to linear.
    c = mulRows(float3(1.19687900512017f, -0.0980208811401368f, -0.0990297440797205f),
                float3(-0.0528968517574562f, 1.15190312990417f, -0.0989611768448433f),
                float3(-0.0529716355144438f, -0.0980434501171241f, 1.15107367264116f), c);
    return float3(std::pow(atLeastZero(c.x), 2.2f), std::pow(atLeastZero(c.y), 2.2f),
                  std::pow(atLeastZero(c.z), 2.2f));
}

// The fitted ACES curve (RRT and ODT fit) on linear sRGB.
inline float3 acesFitted(float3 c) {
    using namespace tone_detail;
    c = mulRows(float3(0.59719f, 0.35458f, 0.04823f), float3(0.07600f, 0.90834f, 0.01566f),
                float3(0.02840f, 0.13383f, 0.83777f), c);
    const float3 a = c * (c + 0.0245786f) - 0.000090537f;
    const float3 b = c * (0.983729f * c + 0.4329510f) + 0.238081f;
    c = a / b;
    c = mulRows(float3(1.60475f, -0.53108f, -0.07367f), float3(-0.10208f, 1.10813f, -0.00605f),
                float3(-0.00327f, -0.07276f, 1.07602f), c);
    return unitClamp(c);
}

// One radiance value (cd/m²) through exposure, white balance, saturation and the operator, still linear.
inline float3 toneMapLinear(float3 c, const ToneParams& P) {
    using namespace tone_detail;
    // Exposure and white balance: the white luminance becomes 1.
    c *= float3(P.gain);
    // Saturation around the pixel's own luminance.
    const float l = luminance(c);
    c = l + P.look.x * (c - l);
    c = float3(atLeastZero(c.x), atLeastZero(c.y), atLeastZero(c.z));
    switch (P.opts.x) {
    case TONE_AGX:
        c = agx(c, P.look.y, P.look.z);
        break;
    case TONE_ACES:
        c = acesFitted(0.6f * c);
        break;
    default:
        c = unitClamp(c);
        break;
    }
    return c;
}

// One radiance value (cd/m²) to display-encoded sRGB in [0, 1].
inline float3 toneMapColor(float3 c, const ToneParams& P) {
    return srgbOetf(toneMapLinear(c, P));
}

// The colour a tone kernel reads from its source pixel: the weighted mean, black without weight.
inline float3 toneSource(float4 s) {
    return s.w > 0.0f ? float3(s) / s.w : float3(0.0f);
}

// A display value in [0, 1] as a byte, rounded to nearest.
inline std::uint8_t toneByte(float v) {
    return static_cast<std::uint8_t>(std::floor(255.0f * tone_detail::unitClamp(v) + 0.5f));
}

// 1 below the relative error `lo`, 0 above `hi`, a smooth fade between. The edges are taken in either
// order; equal edges make a hard step.
inline float confidenceFade(float e, float lo, float hi) {
    const float a = fmin(lo, hi);
    const float b = fmax(lo, hi);
    if (!(e == e)) return 0.0f;
    if (!(b > a)) return e < a ? 1.0f : 0.0f;
    const float t = tone_detail::unitClamp((e - a) / (b - a));
    return 1.0f - t * t * (3.0f - 2.0f * t);
}

// How far pixel (x, y) has converged: the standard error of the mean luminance over its 5 x 5
// neighbourhood (edges repeat), relative to that luminance plus 0.4 % of white, faded over C.yz; denoised
// sources (C.x > 0.5) count a third of the error. `accum` and `guideB` hold w x h pixels.
inline float toneConfidence(const float4* accum, const float4* guideB, std::uint32_t w, std::uint32_t h,
                            std::uint32_t x, std::uint32_t y, float4 C) {
    if (!(accum[std::size_t(y) * w + x].w > 0.0f)) return 0.0f;
    float vs = 0.0f, ms = 0.0f, ws = 0.0f;
    for (int dy = -2; dy <= 2; ++dy) {
        const std::int64_t yy =
            std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t(y) + dy, 0), h - 1);
        for (int dx = -2; dx <= 2; ++dx) {
            const std::int64_t xx =
                std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t(x) + dx, 0), w - 1);
            const std::size_t j = std::size_t(yy) * w + std::size_t(xx);
            const float n = accum[j].w;
            if (!(n > 0.0f)) continue;
            const float mq = luminance(float3(accum[j]) / n);
            vs += fmax(guideB[j].w / n - mq * mq, 0.0f) / n;
            ms += mq;
            ws += 1.0f;
        }
    }
    float e = ws > 0.0f ? std::sqrt(vs / ws) / (ms / ws + 0.004f * C.w) : 1e10f;
    if (C.x > 0.5f) e /= 3.0f;
    return confidenceFade(e, C.y, C.z);
}

// ---------------------------------------------------------------------------------------------------------
// The tone map over lanes of pixels: toneMapLinear and srgbOetf for N pixels at once, each channel a vector,
// with the same operations in the same order as the one-pixel functions above and the maths library's own
// results (simd::log2Lanes, simd::powLanes), so that every lane holds the bits the one-pixel call gives.
// ---------------------------------------------------------------------------------------------------------
template <class L>
struct ColourLanes {
    typename L::F r, g, b;
};

namespace tone_lanes {

template <class L>
using F = typename L::F;

template <class L>
F<L> atLeastZero(F<L> x) {
    return L::select(x > 0.0f, x, L::splat(0.0f));
}

template <class L>
F<L> unitClamp(F<L> x) {
    return L::select(x > 0.0f, L::select(x < 1.0f, x, L::splat(1.0f)), L::splat(0.0f));
}

// fmax(x, k) and fmin(x, k) for a number k: NaN lanes give k.
template <class L>
F<L> maxWith(F<L> x, float k) {
    return L::select(x > k, x, L::splat(k));
}
template <class L>
F<L> minWith(F<L> x, float k) {
    return L::select(x < k, x, L::splat(k));
}

template <class L>
ColourLanes<L> mulRows(const float3& r0, const float3& r1, const float3& r2, const ColourLanes<L>& c) {
    return {r0.x * c.r + r0.y * c.g + r0.z * c.b, r1.x * c.r + r1.y * c.g + r1.z * c.b,
            r2.x * c.r + r2.y * c.g + r2.z * c.b};
}

template <class L>
F<L> luminance(const ColourLanes<L>& c) {
    return c.r * 0.2126f + c.g * 0.7152f + c.b * 0.0722f;
}

template <class L>
F<L> agxContrast(F<L> x) {
    const F<L> x2 = x * x;
    const F<L> x4 = x2 * x2;
    return 15.5f * x4 * x2 - 40.14f * x4 * x + 31.96f * x4 - 6.868f * x2 * x + 0.4298f * x2 + 0.1191f * x -
           0.00232f;
}

template <class L>
ColourLanes<L> agx(ColourLanes<L> c, float power, float sat) {
    constexpr float kMinEv = -12.47393f;
    constexpr float kMaxEv = 4.026069f;
    c = {maxWith<L>(c.r, 1e-10f), maxWith<L>(c.g, 1e-10f), maxWith<L>(c.b, 1e-10f)};
    c = mulRows<L>(float3(0.842479062253094f, 0.0784335999999992f, 0.0792237451477643f),
                   float3(0.0423282422610123f, 0.878468636469772f, 0.0791661274605434f),
                   float3(0.0423756549057051f, 0.0784336f, 0.879142973793104f), c);
    F<L>* channels[3] = {&c.r, &c.g, &c.b};
    for (F<L>* ch : channels) {
        const F<L> ev = minWith<L>(maxWith<L>(simd::log2Lanes<L>(*ch), kMinEv), kMaxEv);
        *ch = agxContrast<L>((ev - kMinEv) / (kMaxEv - kMinEv));
        *ch = simd::powLanes<L>(atLeastZero<L>(*ch), power);
    }
    const F<L> lc = luminance<L>(c);
    c = {lc + sat * (c.r - lc), lc + sat * (c.g - lc), lc + sat * (c.b - lc)};
    c = mulRows<L>(float3(1.19687900512017f, -0.0980208811401368f, -0.0990297440797205f),
                   float3(-0.0528968517574562f, 1.15190312990417f, -0.0989611768448433f),
                   float3(-0.0529716355144438f, -0.0980434501171241f, 1.15107367264116f), c);
    return {simd::powLanes<L>(atLeastZero<L>(c.r), 2.2f), simd::powLanes<L>(atLeastZero<L>(c.g), 2.2f),
            simd::powLanes<L>(atLeastZero<L>(c.b), 2.2f)};
}

template <class L>
ColourLanes<L> acesFitted(ColourLanes<L> c) {
    c = mulRows<L>(float3(0.59719f, 0.35458f, 0.04823f), float3(0.07600f, 0.90834f, 0.01566f),
                   float3(0.02840f, 0.13383f, 0.83777f), c);
    F<L>* channels[3] = {&c.r, &c.g, &c.b};
    for (F<L>* ch : channels) {
        const F<L> x = *ch;
        const F<L> a = x * (x + 0.0245786f) - 0.000090537f;
        const F<L> b = x * (0.983729f * x + 0.4329510f) + 0.238081f;
        *ch = a / b;
    }
    c = mulRows<L>(float3(1.60475f, -0.53108f, -0.07367f), float3(-0.10208f, 1.10813f, -0.00605f),
                   float3(-0.00327f, -0.07276f, 1.07602f), c);
    return {unitClamp<L>(c.r), unitClamp<L>(c.g), unitClamp<L>(c.b)};
}

} // namespace tone_lanes

template <class L>
ColourLanes<L> toneMapLinearLanes(ColourLanes<L> c, const ToneParams& P) {
    using namespace tone_lanes;
    c = {c.r * P.gain.x, c.g * P.gain.y, c.b * P.gain.z};
    const F<L> l = luminance<L>(c);
    const float sat = P.look.x;
    c = {atLeastZero<L>(l + sat * (c.r - l)), atLeastZero<L>(l + sat * (c.g - l)),
         atLeastZero<L>(l + sat * (c.b - l))};
    switch (P.opts.x) {
    case TONE_AGX:
        return agx<L>(c, P.look.y, P.look.z);
    case TONE_ACES:
        return acesFitted<L>({0.6f * c.r, 0.6f * c.g, 0.6f * c.b});
    default:
        return {unitClamp<L>(c.r), unitClamp<L>(c.g), unitClamp<L>(c.b)};
    }
}

// The lanes at or below the linear segment's end are raised to 1 before the power: their power is not
// used, and 0 would leave the library's fast path.
template <class L>
typename L::F srgbOetfLanes(typename L::F x) {
    x = tone_lanes::unitClamp<L>(x);
    const auto linear = x <= 0.0031308f;
    const typename L::F curve =
        1.055f * simd::powLanes<L>(L::select(linear, L::splat(1.0f), x), 1.0f / 2.4f) - 0.055f;
    return L::select(linear, 12.92f * x, curve);
}

template <class L>
ColourLanes<L> srgbOetfLanes(const ColourLanes<L>& c) {
    return {srgbOetfLanes<L>(c.r), srgbOetfLanes<L>(c.g), srgbOetfLanes<L>(c.b)};
}

} // namespace qm
