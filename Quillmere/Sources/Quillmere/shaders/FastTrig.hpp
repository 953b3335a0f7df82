#pragma once
// Sine and cosine, the azimuth atan2 and acos in float arithmetic, inline and branch-free, over lanes
// (shaders/SimdLanes.hpp) with the scalar twin from the same definition, so that a lane gives the bits the
// scalar call gives. For the angles and direction components the samplers and the sky work with they are
// within 4 units in the last place of the exact result (or 2^-24 absolute where it is near 0), as the
// library's sinf/cosf/atan2f/acosf are within 1: results differ from the library's only in the last bits.
// Tests/shaders/FastTrigTests.cpp holds them to that against double-precision references.
//
// sinCos: |x| <= 64 (Cody-Waite reduction by pi/2 in three parts, exact products for quadrants below 2^12,
// then Cephes' minimax polynomials on [-pi/4, pi/4]). atan2Azimuth: any finite (y, x) but (0, 0), result
// in [0, 2 pi]. acos: c in [-1, 1] (NaN outside, as acosf).
#include <cstdint>

#include "shaders/SimdLanes.hpp"

namespace qm::simd {

namespace trig_detail {

// pi/2 in three parts: the first two carry 12 significant bits each, so their products with a quadrant
// number below 2^12 are exact.
inline constexpr float kPio2A = 1.5703125f;
inline constexpr float kPio2B = 4.837512969970703125e-4f;
inline constexpr float kPio2C = 7.549790126404332e-8f;
// Constants as float plus the float nearest their remainder, for sums that must not carry the constant's
// own rounding.
inline constexpr float kPio4Hi = 0.785398185253143310546875f, kPio4Lo = -2.1855694143368964e-08f;
inline constexpr float kPio2Hi = 1.57079637050628662109375f, kPio2Lo = -4.371138828673793e-08f;
inline constexpr float kPiHi = 3.1415927410125732421875f, kPiLo = -8.742277657347586e-08f;
inline constexpr float kTwoPiHi = 6.283185482025146484375f, kTwoPiLo = -1.7484555314695172e-07f;

// x with its sign bit flipped where `flip` has bit 31 set.
template <class L>
[[gnu::always_inline]] inline typename L::F flipSign(typename L::F x, typename L::U flip) {
    return L::fromBits(L::ubitsOf(x) ^ flip);
}

// asin(s) for s in [0, 0.5], z = s^2 (Cephes' asinf polynomial).
template <class L>
[[gnu::always_inline]] inline typename L::F asinSmall(typename L::F s, typename L::F z) {
    const typename L::F p =
        (((4.2163199048e-2f * z + 2.4181311049e-2f) * z + 4.5470025998e-2f) * z + 7.4953002686e-2f) * z +
        1.6666752422e-1f;
    return s + s * z * p;
}

} // namespace trig_detail

// sin x and cos x of every lane, |x| <= 64.
template <class L>
[[gnu::always_inline]] inline void sinCosLanes(typename L::F x, typename L::F& s, typename L::F& c) {
    using F = typename L::F;
    using namespace trig_detail;
    // Adding 1.5 * 2^23 rounds x 2/pi to the nearest integer n, which the low bits then hold.
    constexpr float kShift = 12582912.0f;
    const F t = x * 0.636619772f + kShift;
    const typename L::U q = L::ubitsOf(t);
    const F n = t - kShift;
    F r = x - n * kPio2A;
    r = r - n * kPio2B;
    r = r - n * kPio2C;
    const F z = r * r;
    const F sr = r + r * z * ((-1.9515295891e-4f * z + 8.3321608736e-3f) * z - 1.6666654611e-1f);
    const F cr = (1.0f - 0.5f * z) +
                 z * z * ((2.443315711809948e-5f * z - 1.388731625493765e-3f) * z + 4.166664568298827e-2f);
    // Quadrant n: sin x = sin r, cos r, -sin r, -cos r for n = 0, 1, 2, 3 (mod 4), and cos x one ahead.
    const auto odd = (q & 1u) != 0u;
    s = flipSign<L>(L::select(odd, cr, sr), (q & 2u) << 30);
    c = flipSign<L>(L::select(odd, sr, cr), ((q + 1u) & 2u) << 30);
}

// atan2(y, x) of every lane as an azimuth in [0, 2 pi]: the library's atan2 plus 2 pi where it is negative
// (atan2(-0, x) gives 0). Not for y = x = 0.
template <class L>
[[gnu::always_inline]] inline typename L::F atan2AzimuthLanes(typename L::F y, typename L::F x) {
    using F = typename L::F;
    using namespace trig_detail;
    const F ax = L::abs(x), ay = L::abs(y);
    const F hi = L::max(ax, ay), lo = L::min(ax, ay);
    // atan(lo / hi) on [0, 1], above tan(pi/8) as pi/4 + atan((lo - hi) / (lo + hi)), so that the
    // polynomial's argument stays within tan(pi/8).
    const auto upper = lo > 0.414213562f * hi;
    const F t = L::select(upper, lo - hi, lo) / L::select(upper, lo + hi, hi);
    const F z = t * t;
    const F p = ((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f;
    const F at = t + t * z * p;
    F a = L::select(upper, (at + kPio4Lo) + kPio4Hi, at);
    a = L::select(ay > ax, (kPio2Hi - a) + kPio2Lo, a);
    a = L::select(x < 0.0f, (kPiHi - a) + kPiLo, a);
    return L::select(y < 0.0f, (kTwoPiHi - a) + kTwoPiLo, a);
}

// acos c of every lane, c in [-1, 1]: pi/2 - asin c for |c| <= 1/2, else 2 asin sqrt((1 - |c|)/2) (and pi
// less that for negative c).
template <class L>
[[gnu::always_inline]] inline typename L::F acosLanes(typename L::F c) {
    using F = typename L::F;
    using namespace trig_detail;
    const F ac = L::abs(c);
    const auto outer = ac > 0.5f;
    const F half = 0.5f * (1.0f - ac); // exact for |c| >= 1/2
    const F z = L::select(outer, half, c * c);
    const F s = L::select(outer, L::sqrt(half), ac);
    const F as = asinSmall<L>(s, z);
    const F twice = as + as;
    const F outerAcos = L::select(c < 0.0f, (kPiHi - twice) + kPiLo, twice);
    const F signedAsin = L::select(c < 0.0f, -as, as);
    return L::select(outer, outerAcos, (kPio2Hi - signedAsin) + kPio2Lo);
}

} // namespace qm::simd

namespace qm {

// The scalar forms.
[[gnu::always_inline]] inline void fastSinCos(float x, float& s, float& c) {
    simd::sinCosLanes<simd::Lanes<1>>(x, s, c);
}

[[gnu::always_inline]] inline float fastSin(float x) {
    float s, c;
    fastSinCos(x, s, c);
    return s;
}

[[gnu::always_inline]] inline float fastCos(float x) {
    float s, c;
    fastSinCos(x, s, c);
    return c;
}

[[gnu::always_inline]] inline float fastAtan2Azimuth(float y, float x) {
    return simd::atan2AzimuthLanes<simd::Lanes<1>>(y, x);
}

[[gnu::always_inline]] inline float fastAcos(float c) {
    return simd::acosLanes<simd::Lanes<1>>(c);
}

} // namespace qm
