#pragma once
// The maths library's expf, log2f and powf over lanes, bit for bit. glibc's float functions on x86-64 are
// table and polynomial algorithms evaluated in double precision; on processors with FMA it runs the variant
// built with fused multiply-adds. The same steps on vectors of doubles, with the same tables, the same fused
// and unfused operations in the same order and the same final rounding to float, give in every lane the float
// the library call returns. Lanes outside the fast path (zero, subnormal, negative, infinite or NaN
// arguments, and powers whose base-2 logarithm reaches +-126) take the library call itself.
//
// The vector form is built for AVX-512 with FMA (the library's FMA variant is what such a processor runs);
// every other build, and the scalar twin, calls the library for every lane. Tests/shaders/LibmLanesTests.cpp
// compares both with the library on samples of every argument and Tools/LibmLanesCheck on all 2^32 floats.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "shaders/SimdLanes.hpp"

#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__FMA__)
#define QM_LIBM_LANES_AVX512 1
#else
#define QM_LIBM_LANES_AVX512 0
#endif

// GCC 12's AVX-512 header seeds some results from an undefined register and warns about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace qm::simd {

namespace libm_detail {

#if QM_LIBM_LANES_AVX512

// 1/c and log2(c) for the 16 subintervals of [0x3f330000, 2 x 0x3f330000) that log2f and powf split their
// reduced argument into (both functions use the same table).
alignas(64) inline constexpr double kLog2InvC[16] = {0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0,
                                                     0x1.49539f0f010bp+0,  0x1.3c995b0b80385p+0,
                                                     0x1.30d190c8864a5p+0, 0x1.25e227b0b8eap+0,
                                                     0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
                                                     0x1.0953f419900a7p+0, 0x1p+0,
                                                     0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aap-1,
                                                     0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1,
                                                     0x1.886e6037841edp-1, 0x1.767dcf5534862p-1};
alignas(64) inline constexpr double kLog2LogC[16] = {-0x1.efec65b963019p-2, -0x1.b0b6832d4fca4p-2,
                                                     -0x1.7418b0a1fb77bp-2, -0x1.39de91a6dcf7bp-2,
                                                     -0x1.01d9bf3f2b631p-2, -0x1.97c1d1b3b7afp-3,
                                                     -0x1.2f9e393af3c9fp-3, -0x1.960cbbf788d5cp-4,
                                                     -0x1.a6f9db6475fcep-5, 0x0p+0,
                                                     0x1.338ca9f24f53dp-4,  0x1.476a9543891bap-3,
                                                     0x1.e840b4ac4e4d2p-3,  0x1.40645f0c6651cp-2,
                                                     0x1.88e9c2c1b9ff8p-2,  0x1.ce0a44eb17bccp-2};
// log2f's polynomial for log1p(r) / ln 2, and powf's (one degree higher).
inline constexpr double kLog2fPoly[4] = {-0x1.712b6f70a7e4dp-2, 0x1.ecabf496832ep-2, -0x1.715479ffae3dep-1,
                                         0x1.715475f35c8b8p+0};
inline constexpr double kPowfLogPoly[5] = {0x1.27616c9496e0bp-2, -0x1.71969a075c67ap-2, 0x1.ec70a6ca7baddp-2,
                                           -0x1.7154748bef6c8p-1, 0x1.71547652ab82bp+0};
// exp2's 32 table entries: the bits of 2^(i/32) less i << 47, and the shift and polynomial of its range
// reduction to |r| <= 1/64.
alignas(64) inline constexpr std::uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
inline constexpr double kExp2Shift = 0x1.8p+47;
inline constexpr double kExp2Poly[3] = {0x1.c6af84b912394p-5, 0x1.ebfce50fac4f3p-3, 0x1.62e42ff0c52d6p-1};

inline __m512d splat(double v) {
    return _mm512_set1_pd(v);
}
inline __m512d lookup16(const double* table, __m512i index) {
    return _mm512_permutex2var_pd(_mm512_load_pd(table), index, _mm512_load_pd(table + 8));
}

// The shared first step of log2f and powf for 8 floats: x = 2^k z with z in [0x3f330000, 2 x 0x3f330000),
// r = z / c - 1 for the subinterval's c, and y0 = log2(c) + k; `outside` marks the lanes whose argument is
// not a positive normal float.
struct Log2Reduced {
    __m512d r, y0;
    __mmask8 outside;
};
inline Log2Reduced log2Reduce(__m256 x) {
    const __m256i ix = _mm256_castps_si256(x);
    const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(0x3f330000));
    const __m256i i = _mm256_and_si256(_mm256_srli_epi32(tmp, 19), _mm256_set1_epi32(15));
    const __m256i top = _mm256_and_si256(tmp, _mm256_set1_epi32(std::int32_t(0xff800000u)));
    const __m256i iz = _mm256_sub_epi32(ix, top);
    const __m256i k = _mm256_srai_epi32(tmp, 23);
    const __m512i index = _mm512_cvtepu32_epi64(i);
    const __m512d z = _mm512_cvtps_pd(_mm256_castsi256_ps(iz));
    Log2Reduced out;
    out.r = _mm512_fmadd_pd(z, lookup16(kLog2InvC, index), splat(-1.0));
    out.y0 = _mm512_add_pd(_mm512_cvtepi32_pd(k), lookup16(kLog2LogC, index));
    out.outside = _mm256_cmpgt_epu32_mask(_mm256_sub_epi32(ix, _mm256_set1_epi32(0x00800000)),
                                          _mm256_set1_epi32(0x7effffff));
    return out;
}

inline __m256 log2f8(__m256 x, __mmask8& outside) {
    const Log2Reduced a = log2Reduce(x);
    const double* A = kLog2fPoly;
    __m512d y = _mm512_fmadd_pd(a.r, splat(A[1]), splat(A[2]));
    const __m512d r2 = _mm512_mul_pd(a.r, a.r);
    const __m512d p = _mm512_fmadd_pd(a.r, splat(A[3]), a.y0);
    y = _mm512_fmadd_pd(r2, splat(A[0]), y);
    y = _mm512_fmadd_pd(r2, y, p);
    outside = a.outside;
    return _mm512_cvtpd_ps(y);
}

// expf's constants: 32 / ln 2, the shift that rounds to 1/32, and the polynomial of its 2^r scaled to r in
// units of 1/32.
inline constexpr double kExpInvLn2N = 0x1.71547652b82fep+5;
inline constexpr double kExpShift = 0x1.8p+52;
inline constexpr double kExpPoly[3] = {0x1.c6af84b912394p-20, 0x1.ebfce50fac4f3p-13, 0x1.62e42ff0c52d6p-6};

// 2^(k/32) s for the reduced argument's bits ki (its low five bits pick the table entry, the rest scale).
inline __m512d exp2Scale(__m512i ki) {
    const __m512i tLow =
        _mm512_permutex2var_epi64(_mm512_load_si512(kExp2Table), ki, _mm512_load_si512(kExp2Table + 8));
    const __m512i tHigh =
        _mm512_permutex2var_epi64(_mm512_load_si512(kExp2Table + 16), ki, _mm512_load_si512(kExp2Table + 24));
    return _mm512_castsi512_pd(_mm512_add_epi64(
        _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), tLow, tHigh),
        _mm512_slli_epi64(ki, 47)));
}

// The last step of expf and powf: 2^(k/32) (C0 r^3 + C1 r^2 + C2 r + 1) for the reduced argument r and the
// bits ki of its k, rounded to float.
inline __m256 exp2Finish(__m512d r, __m512i ki, const double* C) {
    const __m512d z = _mm512_fmadd_pd(r, splat(C[0]), splat(C[1]));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, splat(C[2]), splat(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    return _mm512_cvtpd_ps(_mm512_mul_pd(y, exp2Scale(ki)));
}

// expf for 8 floats; `outside` marks the lanes with |x| >= 2^43 in the exponent's top bits (beyond about
// 88, infinities and NaN), which the library handles apart.
inline __m256 expf8(__m256 x, __mmask8& outside) {
    const __m256i ix = _mm256_castps_si256(x);
    const __m256i abstop = _mm256_and_si256(_mm256_srli_epi32(ix, 20), _mm256_set1_epi32(0x7ff));
    outside = _mm256_cmpgt_epu32_mask(abstop, _mm256_set1_epi32(0x42a));
    const __m512d xd = _mm512_cvtps_pd(x);
    // x / ln 2 = k / 32 + r / 32 with |r| <= 1/2.
    __m512d kd = _mm512_fmadd_pd(splat(kExpInvLn2N), xd, splat(kExpShift));
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, splat(kExpShift));
    const __m512d r = _mm512_fmsub_pd(splat(kExpInvLn2N), xd, kd);
    return exp2Finish(r, ki, kExpPoly);
}

// powf for 8 pairs of floats; `outside` marks the lanes the fast path does not cover: x not a positive normal
// float, y zero, infinite or NaN, or |y log2 x| >= 126.
inline __m256 powf8(__m256 x, __m256 y, __mmask8& outside) {
    const Log2Reduced a = log2Reduce(x);
    const __m256i iy = _mm256_castps_si256(y);
    const __mmask8 oddY =
        _mm256_cmpgt_epu32_mask(_mm256_sub_epi32(_mm256_add_epi32(iy, iy), _mm256_set1_epi32(1)),
                                _mm256_set1_epi32(std::int32_t(0xfefffffeu)));
    const double* A = kPowfLogPoly;
    const __m512d r = a.r;
    const __m512d q0 = _mm512_fmadd_pd(r, splat(A[0]), splat(A[1]));
    const __m512d p = _mm512_fmadd_pd(r, splat(A[2]), splat(A[3]));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d q = _mm512_fmadd_pd(r, splat(A[4]), a.y0);
    const __m512d r4 = _mm512_mul_pd(r2, r2);
    q = _mm512_fmadd_pd(r2, p, q);
    const __m512d logx = _mm512_fmadd_pd(q0, r4, q);
    const __m512d ylogx = _mm512_mul_pd(_mm512_cvtps_pd(y), logx);
    // |y log2 x| >= 126: the library's overflow and underflow handling.
    const __m512i bits = _mm512_castpd_si512(ylogx);
    const __mmask8 large = _mm512_cmpgt_epu64_mask(
        _mm512_and_si512(_mm512_srli_epi64(bits, 47), _mm512_set1_epi64(0xffff)), _mm512_set1_epi64(0x80be));
    // exp2(ylogx) = 2^(k/32) 2^r with |r| <= 1/64.
    __m512d kd = _mm512_add_pd(ylogx, splat(kExp2Shift));
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, splat(kExp2Shift));
    const __m512d rr = _mm512_sub_pd(ylogx, kd);
    outside = a.outside | oddY | large;
    return exp2Finish(rr, ki, kExp2Poly);
}

// powf8's steps for one pair on plain doubles, inline; false (out untouched) where the fast path does not
// cover the pair.
inline bool powf1(float x, float y, float& out) {
    std::uint32_t ix, iy;
    std::memcpy(&ix, &x, 4);
    std::memcpy(&iy, &y, 4);
    if (ix - 0x00800000u > 0x7effffffu || iy + iy - 1u > 0xfefffffeu) return false;
    const std::uint32_t tmp = ix - 0x3f330000u;
    const unsigned i = (tmp >> 19) & 15u;
    const std::uint32_t iz = ix - (tmp & 0xff800000u);
    const int k = static_cast<std::int32_t>(tmp) >> 23;
    float zf;
    std::memcpy(&zf, &iz, 4);
    const double r = std::fma(static_cast<double>(zf), kLog2InvC[i], -1.0);
    const double y0 = static_cast<double>(k) + kLog2LogC[i];
    const double* A = kPowfLogPoly;
    const double q0 = std::fma(r, A[0], A[1]);
    const double p = std::fma(r, A[2], A[3]);
    const double r2 = r * r;
    double q = std::fma(r, A[4], y0);
    const double r4 = r2 * r2;
    q = std::fma(r2, p, q);
    const double ylogx = static_cast<double>(y) * std::fma(q0, r4, q);
    std::uint64_t bits;
    std::memcpy(&bits, &ylogx, 8);
    if (((bits >> 47) & 0xffffu) > 0x80beu) return false;
    double kd = ylogx + kExp2Shift;
    std::uint64_t ki;
    std::memcpy(&ki, &kd, 8);
    kd -= kExp2Shift;
    const double rr = ylogx - kd;
    const double* C = kExp2Poly;
    const double z = std::fma(rr, C[0], C[1]);
    double e = std::fma(rr, C[2], 1.0);
    e = std::fma(z, rr * rr, e);
    const std::uint64_t sbits = kExp2Table[ki & 31u] + (ki << 47);
    double scale;
    std::memcpy(&scale, &sbits, 8);
    out = static_cast<float>(e * scale);
    return true;
}

#endif

} // namespace libm_detail

namespace libm_detail {

enum class Function { exp, log2, pow };

// The library's own call for one lane; +0 to a positive power is +0 without the call, as the library
// gives it.
template <Function f>
float libraryCall(float x, float y) {
    if constexpr (f == Function::exp) return std::exp(x);
    if constexpr (f == Function::log2) return std::log2(x);
    if constexpr (f == Function::pow) {
        std::uint32_t bits;
        std::memcpy(&bits, &x, 4);
        return y > 0.0f && bits == 0u ? 0.0f : std::pow(x, y);
    }
}

// Function f of every lane (y only for pow): the vector form eight lanes at a time, and the library call
// for every lane it leaves to the library (every lane in a build without it).
template <Function f, class L>
typename L::F eachLane(typename L::F x, typename L::F y) {
    constexpr int N = L::size;
    typename L::F out;
#if QM_LIBM_LANES_AVX512
    if constexpr (N % 8 == 0) {
        for (int h = 0; h < N; h += 8) {
            __m256 v, e;
            std::memcpy(&v, reinterpret_cast<const float*>(&x) + h, sizeof v);
            std::memcpy(&e, reinterpret_cast<const float*>(&y) + h, sizeof e);
            __mmask8 outside;
            __m256 r;
            if constexpr (f == Function::exp) r = expf8(v, outside);
            if constexpr (f == Function::log2) r = log2f8(v, outside);
            if constexpr (f == Function::pow) r = powf8(v, e, outside);
            std::memcpy(reinterpret_cast<float*>(&out) + h, &r, sizeof r);
            for (unsigned m = outside; m != 0; m &= m - 1) {
                const int i = h + __builtin_ctz(m);
                out[i] = libraryCall<f>(x[i], y[i]);
            }
        }
        return out;
    }
#endif
    for (int i = 0; i < N; ++i) out[i] = libraryCall<f>(x[i], y[i]);
    return out;
}

} // namespace libm_detail

// std::exp of every lane.
template <class L>
typename L::F expLanes(typename L::F x) {
    if constexpr (L::size == 1)
        return std::exp(x);
    else
        return libm_detail::eachLane<libm_detail::Function::exp, L>(x, x);
}

// std::log2 of every lane.
template <class L>
typename L::F log2Lanes(typename L::F x) {
    if constexpr (L::size == 1)
        return std::log2(x);
    else
        return libm_detail::eachLane<libm_detail::Function::log2, L>(x, x);
}

// std::pow of every lane, each to its own power.
template <class L>
typename L::F powLanes(typename L::F x, typename L::F y) {
    if constexpr (L::size == 1) {
#if QM_LIBM_LANES_AVX512
        // The vector form's steps inline, without the call.
        float out;
        if (libm_detail::powf1(x, y, out)) return out;
#endif
        return libm_detail::libraryCall<libm_detail::Function::pow>(x, y);
    } else
        return libm_detail::eachLane<libm_detail::Function::pow, L>(x, y);
}

// std::pow of every lane to the power y (the scalar twin's is the one above).
template <class L>
requires(L::size > 1) typename L::F powLanes(typename L::F x, float y) {
    return powLanes<L>(x, L::splat(y));
}

} // namespace qm::simd

#pragma GCC diagnostic pop
