#pragma once
// The rasterizer's eight-lane operations over the samples of a row: two pixels of four samples, or eight
// pixels of one. Exact 64-bit edge functions and float depth tests, with AVX-512 where the build targets it
// and a plain loop elsewhere; both give the same bits (each lane is the scalar IEEE operation).
#include <cstdint>

#include "gpu/RenderPipeline.hpp"

#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512DQ__)
#include <immintrin.h>
#define QM_RASTER_AVX512 1
#else
#define QM_RASTER_AVX512 0
#endif

namespace qm::gpu::raster {

inline constexpr int kLanes = 8;
using Mask = std::uint32_t; // bit l for lane l

// Lanes l where b0 + e0[l], b1 + e1[l] and b2 + e2[l] are all >= 0.
inline Mask insideEdges(const std::int64_t* e0, const std::int64_t* e1, const std::int64_t* e2,
                        std::int64_t b0, std::int64_t b1, std::int64_t b2) {
#if QM_RASTER_AVX512
    const __m512i zero = _mm512_setzero_si512();
    const __mmask8 m0 =
        _mm512_cmpge_epi64_mask(_mm512_add_epi64(_mm512_loadu_si512(e0), _mm512_set1_epi64(b0)), zero);
    const __mmask8 m1 = _mm512_mask_cmpge_epi64_mask(
        m0, _mm512_add_epi64(_mm512_loadu_si512(e1), _mm512_set1_epi64(b1)), zero);
    return _mm512_mask_cmpge_epi64_mask(m1, _mm512_add_epi64(_mm512_loadu_si512(e2), _mm512_set1_epi64(b2)),
                                        zero);
#else
    Mask m = 0;
    for (int l = 0; l < kLanes; ++l) m |= Mask(e0[l] + b0 >= 0 && e1[l] + b1 >= 0 && e2[l] + b2 >= 0) << l;
    return m;
#endif
}

// z[l] = clamp(base + offset[l], 0, 1).
inline void depthLanes(float base, const float* offset, float* z) {
#if QM_RASTER_AVX512
    const __m256 v = _mm256_add_ps(_mm256_set1_ps(base), _mm256_loadu_ps(offset));
    _mm256_storeu_ps(z, _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f)));
#else
    for (int l = 0; l < kLanes; ++l) {
        const float v = base + offset[l];
        z[l] = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    }
#endif
}

// Lanes of `lanes` where z[l] passes the comparison against stored[l].
inline Mask depthPasses(CompareFunction f, const float* z, const float* stored, Mask lanes) {
#if QM_RASTER_AVX512
    const __m256 a = _mm256_loadu_ps(z), b = _mm256_maskz_loadu_ps(__mmask8(lanes), stored);
    switch (f) {
    case CompareFunction::never:
        return 0;
    case CompareFunction::less:
        return _mm256_mask_cmp_ps_mask(__mmask8(lanes), a, b, _CMP_LT_OQ);
    case CompareFunction::equal:
        return _mm256_mask_cmp_ps_mask(__mmask8(lanes), a, b, _CMP_EQ_OQ);
    case CompareFunction::lessEqual:
        return _mm256_mask_cmp_ps_mask(__mmask8(lanes), a, b, _CMP_LE_OQ);
    case CompareFunction::greater:
        return _mm256_mask_cmp_ps_mask(__mmask8(lanes), a, b, _CMP_GT_OQ);
    case CompareFunction::notEqual:
        return _mm256_mask_cmp_ps_mask(__mmask8(lanes), a, b, _CMP_NEQ_UQ);
    case CompareFunction::greaterEqual:
        return _mm256_mask_cmp_ps_mask(__mmask8(lanes), a, b, _CMP_GE_OQ);
    case CompareFunction::always:
        return lanes;
    }
    return 0;
#else
    Mask m = 0;
    for (int l = 0; l < kLanes; ++l) {
        if (!(lanes & (1u << l))) continue;
        const float a = z[l], b = stored[l];
        bool pass = false;
        switch (f) {
        case CompareFunction::never:
            pass = false;
            break;
        case CompareFunction::less:
            pass = a < b;
            break;
        case CompareFunction::equal:
            pass = a == b;
            break;
        case CompareFunction::lessEqual:
            pass = a <= b;
            break;
        case CompareFunction::greater:
            pass = a > b;
            break;
        case CompareFunction::notEqual:
            pass = a != b;
            break;
        case CompareFunction::greaterEqual:
            pass = a >= b;
            break;
        case CompareFunction::always:
            pass = true;
            break;
        }
        m |= Mask(pass) << l;
    }
    return m;
#endif
}

// stored[l] = z[l] in the lanes of `lanes`.
inline void storeDepth(const float* z, float* stored, Mask lanes) {
#if QM_RASTER_AVX512
    _mm256_mask_storeu_ps(stored, __mmask8(lanes), _mm256_loadu_ps(z));
#else
    for (int l = 0; l < kLanes; ++l)
        if (lanes & (1u << l)) stored[l] = z[l];
#endif
}

// ids[l] = id in the lanes of `lanes`.
inline void storeIds(std::uint32_t id, std::uint32_t* ids, Mask lanes) {
#if QM_RASTER_AVX512
    _mm256_mask_storeu_epi32(ids, __mmask8(lanes), _mm256_set1_epi32(int(id)));
#else
    for (int l = 0; l < kLanes; ++l)
        if (lanes & (1u << l)) ids[l] = id;
#endif
}

} // namespace qm::gpu::raster
