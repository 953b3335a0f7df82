#pragma once
// Lanes of floats for kernels that run one pixel per lane: GCC vector types of 16 lanes (AVX-512) or 8
// (AVX2), and a scalar twin of one lane, with the same operations. A kernel written over `Lanes<N>` gives
// the same bits in every width: each lane's arithmetic is the plain IEEE operation a scalar would do, in
// the same order (kernel code is built without contraction into fused multiply-adds).
//
// Usable generically: + - * / and comparisons work on both (a vector comparison gives a mask of -1 / 0,
// the scalar one a bool), `m ? a : b` selects per lane, `&` and `|` combine masks; the helpers below cover
// the rest.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE__)
#include <immintrin.h>
#endif

namespace qm::simd {

#if defined(__AVX512F__)
inline constexpr int kWidth = 16;
#elif defined(__AVX2__)
inline constexpr int kWidth = 8;
#else
inline constexpr int kWidth = 1;
#endif

// The vector types of each width (GCC takes no vector size that depends on a template parameter).
template <int N>
struct VectorsOf;
#define QM_SIMD_VECTORS(n)                                                                                   \
    template <>                                                                                              \
    struct VectorsOf<n> {                                                                                    \
        typedef float F __attribute__((vector_size(4 * n)));                                                 \
        typedef std::int32_t I __attribute__((vector_size(4 * n)));                                          \
        typedef std::uint32_t U __attribute__((vector_size(4 * n)));                                         \
    };
QM_SIMD_VECTORS(4)
QM_SIMD_VECTORS(8)
QM_SIMD_VECTORS(16)
#undef QM_SIMD_VECTORS

template <int N>
struct Lanes {
    using F = typename VectorsOf<N>::F;
    using I = typename VectorsOf<N>::I;
    using U = typename VectorsOf<N>::U;
    using M = I; // a mask: -1 in lanes where it holds, 0 elsewhere
    static constexpr int size = N;

    static F load(const float* p) {
        F v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static F splat(float s) { return F{} + s; }
    static I bitsOf(F v) { return __builtin_bit_cast(I, v); }
    static U ubitsOf(F v) { return __builtin_bit_cast(U, v); }
    static F fromBits(I v) { return __builtin_bit_cast(F, v); }
    static F fromBits(U v) { return __builtin_bit_cast(F, v); }
    static I truncate(F v) { return __builtin_convertvector(v, I); }
    static F toFloat(I v) { return __builtin_convertvector(v, F); }
    static F abs(F v) { return fromBits(bitsOf(v) & 0x7FFFFFFF); }
    // The correctly rounded square root, as std::sqrt gives it. (The masked form: the plain AVX-512 one
    // seeds its result from an undefined register, which GCC 12 warns about wherever it is inlined.)
    static F sqrt(F v) {
#if defined(__AVX512F__)
        if constexpr (N == 16) {
            const __m512 x = __builtin_bit_cast(__m512, v);
            return __builtin_bit_cast(F, _mm512_mask_sqrt_ps(x, __mmask16(0xFFFF), x));
        }
#endif
#if defined(__AVX__)
        if constexpr (N == 8) return __builtin_bit_cast(F, _mm256_sqrt_ps(__builtin_bit_cast(__m256, v)));
#endif
#if defined(__SSE__)
        if constexpr (N == 4) return __builtin_bit_cast(F, _mm_sqrt_ps(__builtin_bit_cast(__m128, v)));
#endif
        F r;
        for (int i = 0; i < N; ++i) r[i] = std::sqrt(v[i]);
        return r;
    }
    static F select(M mask, F a, F b) {
        return mask ? a : b;
    }
    static I select(M mask, I a, I b) {
        return mask ? a : b;
    }
    // As std::max and std::min: the first argument on a tie or an unordered comparison (NaN).
    static F max(F a, F b) {
        return select(a < b, b, a);
    }
    static F min(F a, F b) {
        return select(b < a, b, a);
    }
    static M allLanes() {
        return I{} == 0;
    }
    // A mask from N flags, one per lane.
    static M maskOf(const bool* flags) {
        I m{};
        for (int i = 0; i < N; ++i) m[i] = flags[i] ? -1 : 0;
        return m;
    }
    static void store(float* p, F v) {
        std::memcpy(p, &v, sizeof v);
    }

    // Channel `c` of N consecutive four-float texels (x y z w x y z w ...): lane i gets p[4 i + c].
    // The four vectors are loaded into registers one by one (copying the whole block into an array sends it
    // through the stack).
    template <int c>
    static F channel(const float* p) {
        return joinChannel<c>(load(p), load(p + N), load(p + 2 * N), load(p + 3 * N));
    }

    // As channel<c>, but reading only the floats p[4 i + c]: for texels whose other channels another thread
    // may be writing meanwhile. Masked loads leave the other floats untouched (AVX-512, AVX2).
    template <int c>
    static F channelOnly(const float* p) {
#if defined(__AVX512F__)
        if constexpr (N == 16) {
            const __mmask16 m = __mmask16(0x1111u << c);
            const F q0 = __builtin_bit_cast(F, _mm512_maskz_loadu_ps(m, p)),
                    q1 = __builtin_bit_cast(F, _mm512_maskz_loadu_ps(m, p + N)),
                    q2 = __builtin_bit_cast(F, _mm512_maskz_loadu_ps(m, p + 2 * N)),
                    q3 = __builtin_bit_cast(F, _mm512_maskz_loadu_ps(m, p + 3 * N));
            return joinChannel<c>(q0, q1, q2, q3);
        }
#endif
#if defined(__AVX2__)
        if constexpr (N == 8) {
            I picked{};
            picked[c] = picked[c + 4] = -1;
            const __m256i m = __builtin_bit_cast(__m256i, picked);
            const F q0 = __builtin_bit_cast(F, _mm256_maskload_ps(p, m)),
                    q1 = __builtin_bit_cast(F, _mm256_maskload_ps(p + N, m)),
                    q2 = __builtin_bit_cast(F, _mm256_maskload_ps(p + 2 * N, m)),
                    q3 = __builtin_bit_cast(F, _mm256_maskload_ps(p + 3 * N, m));
            return joinChannel<c>(q0, q1, q2, q3);
        }
#endif
        F r;
        for (int i = 0; i < N; ++i) r[i] = p[4 * i + c];
        return r;
    }

    // All four channels of N consecutive texels.
    static void texels(const float* p, F& x, F& y, F& z, F& w) {
        const F q0 = load(p), q1 = load(p + N), q2 = load(p + 2 * N), q3 = load(p + 3 * N);
        // Each half holds channels c and c + 1 of N / 2 texels: first c's N / 2 values, then c + 1's.
        const F xy0 = __builtin_shuffle(q0, q1, pickPair(0)), xy1 = __builtin_shuffle(q2, q3, pickPair(0));
        const F zw0 = __builtin_shuffle(q0, q1, pickPair(2)), zw1 = __builtin_shuffle(q2, q3, pickPair(2));
        x = __builtin_shuffle(xy0, xy1, joinHalves());
        y = __builtin_shuffle(xy0, xy1, joinUpperHalves());
        z = __builtin_shuffle(zw0, zw1, joinHalves());
        w = __builtin_shuffle(zw0, zw1, joinUpperHalves());
    }

private:
    // Channel c of the four vectors q0 .. q3 that hold N consecutive texels.
    template <int c>
    static F joinChannel(F q0, F q1, F q2, F q3) {
        const F lo = __builtin_shuffle(q0, q1, pickHalf(c));
        const F hi = __builtin_shuffle(q2, q3, pickHalf(c));
        return __builtin_shuffle(lo, hi, joinHalves());
    }

    // Index vectors of __builtin_shuffle(a, b, m): m[i] < N picks a[m[i]], else b[m[i] - N].
    static constexpr I pickHalf(int c) {
        I m{};
        for (int i = 0; i < N; ++i) m[i] = 4 * (i % (N / 2)) + c;
        return m;
    }
    static constexpr I pickPair(int c) {
        I m{};
        for (int i = 0; i < N / 2; ++i) {
            m[i] = 4 * i + c;
            m[i + N / 2] = 4 * i + c + 1;
        }
        return m;
    }
    static constexpr I joinHalves() {
        I m{};
        for (int i = 0; i < N / 2; ++i) {
            m[i] = i;
            m[i + N / 2] = N + i;
        }
        return m;
    }
    static constexpr I joinUpperHalves() {
        I m{};
        for (int i = 0; i < N / 2; ++i) {
            m[i] = N / 2 + i;
            m[i + N / 2] = N + N / 2 + i;
        }
        return m;
    }
};

// The scalar twin: one lane, plain floats and bools.
template <>
struct Lanes<1> {
    using F = float;
    using I = std::int32_t;
    using U = std::uint32_t;
    using M = bool;
    static constexpr int size = 1;

    static F load(const float* p) { return *p; }
    static F splat(float s) { return s; }
    static I bitsOf(F v) {
        I i;
        std::memcpy(&i, &v, 4);
        return i;
    }
    static U ubitsOf(F v) {
        U u;
        std::memcpy(&u, &v, 4);
        return u;
    }
    static F fromBits(I v) {
        F f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    static F fromBits(U v) {
        F f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    static I truncate(F v) { return I(v); }
    static F toFloat(I v) { return F(v); }
    static F abs(F v) { return fromBits(bitsOf(v) & 0x7FFFFFFF); }
    static F sqrt(F v) { return std::sqrt(v); }
    static F select(M mask, F a, F b) { return mask ? a : b; }
    static I select(M mask, I a, I b) { return mask ? a : b; }
    static F max(F a, F b) { return std::max(a, b); }
    static F min(F a, F b) { return std::min(a, b); }
    static M allLanes() { return true; }
    static M maskOf(const bool* flags) { return flags[0]; }
    static void store(float* p, F v) { *p = v; }

    template <int c>
    static F channel(const float* p) {
        return p[c];
    }
    template <int c>
    static F channelOnly(const float* p) {
        return p[c];
    }
    static void texels(const float* p, F& x, F& y, F& z, F& w) {
        x = p[0];
        y = p[1];
        z = p[2];
        w = p[3];
    }
};

// Maths over lanes that kernels share, the same operations in the same order in every width.

// exp(x) for x <= 0 (positive x give 1, NaN and x below -87 give e^-87): range reduction by ln 2 and a
// degree-6 polynomial on |r| <= ln 2 / 2.
template <class L>
[[gnu::always_inline]] inline typename L::F expNonPositive(typename L::F x) {
    using F = typename L::F;
    x = L::select(x > 0.0f, L::splat(0.0f), x);
    x = L::select(x >= -87.0f, x, L::splat(-87.0f));
    const auto n = L::truncate(x * 1.44269504f - 0.5f);
    const F fn = L::toFloat(n);
    F r = x - fn * 0.693145751953125f;
    r = r - fn * 1.428606765330187e-06f;
    const F poly =
        1.0f + r * (1.0f + r * (0.5f + r * (1.0f / 6.0f +
                                            r * (1.0f / 24.0f + r * (1.0f / 120.0f + r * (1.0f / 720.0f))))));
    return poly * L::fromBits((n + 127) << 23);
}

} // namespace qm::simd
