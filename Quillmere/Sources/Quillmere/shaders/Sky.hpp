#pragma once
// Reading and sampling the sky map: the bilinear radiance lookup, the binary search of a cumulative table,
// and the importance sampler of the sky with its density per unit solid angle. The map is W x H float4
// pixels, latitude-longitude, row 0 next to the zenith, pixel (x, y) centred on azimuth (x + 0.5)/W 2pi and
// polar angle (y + 0.5)/H pi, direction (sin t cos p, cos t, sin t sin p). The tables are those of
// SkyTables in the sampler's form: the row CDF as it stands, the column CDF and the density interleaved
// per pixel (one cache line serves the end of a column search and the density it needs), a guide per
// row that brackets the column search exactly, and one that brackets the row search. Plain inline functions
// for kernels, fragment functions and host tests; a missing map or table reads as black and samples nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "shaders/FastTrig.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

// Azimuth in [0, 2pi] (0 for a direction straight up or down) and polar angle of d; false when d is not
// finite.
[[gnu::always_inline]] inline bool skyAngles(float3 d, float& phi, float& theta) {
    phi = std::fabs(d.x) + std::fabs(d.z) > 1e-20f ? fastAtan2Azimuth(d.z, d.x) : 0.0f;
    theta = fastAcos(fmin(fmax(d.y, -1.0f), 1.0f));
    return std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z);
}

// The cell index of a non-negative position f along an axis of n cells, at most n - 1.
inline std::uint32_t skyCell(float f, std::uint32_t n) {
    const float c = std::floor(f);
    return c < static_cast<float>(n - 1) ? static_cast<std::uint32_t>(c) : n - 1;
}

// A direction's sky angles, found once for the lookups that take them: `finite` is skyAngles' result.
struct SkyDir {
    float phi = 0.0f, theta = 0.0f;
    bool finite = false;
};

[[gnu::always_inline]] inline SkyDir skyDir(float3 d) {
    SkyDir s;
    s.finite = skyAngles(d, s.phi, s.theta);
    return s;
}

// The four texels (columns xa, xb of rows ya, yb) and the weights (tx, ty) of the map's bilinear lookup at
// angles a, between pixel centres; columns wrap, rows clamp. For finite angles and a map of W x H > 0.
struct SkyTexels {
    std::size_t xa, xb, ya, yb;
    float tx, ty;
};

[[gnu::always_inline]] inline SkyTexels skyTexels(std::uint32_t W, std::uint32_t H, const SkyDir& a) {
    const float fx = a.phi * static_cast<float>(W) / TWO_PI - 0.5f;
    const float fy = a.theta * static_cast<float>(H) / PI - 0.5f;
    const float x0f = std::floor(fx), y0f = std::floor(fy);
    // For skyDir's angles both lie in [-1, W] and [-1, H], so the conversions are exact and a column wraps
    // with one step (a division only for angles from elsewhere, beyond a turn).
    const std::int64_t x0 = static_cast<std::int64_t>(x0f), y0 = static_cast<std::int64_t>(y0f);
    const std::int64_t w = W, h = H;
    const auto col = [w](std::int64_t x) {
        if (x < -w || x >= 2 * w) return static_cast<std::size_t>(((x % w) + w) % w);
        return static_cast<std::size_t>(x < 0 ? x + w : (x >= w ? x - w : x));
    };
    const auto row = [h](std::int64_t y) {
        return static_cast<std::size_t>(y < 0 ? 0 : (y > h - 1 ? h - 1 : y));
    };
    return {col(x0), col(x0 + 1), row(y0), row(y0 + 1), fx - x0f, fy - y0f};
}

// Radiance of the map in the direction of angles a, bilinear between pixel centres; columns wrap, rows
// clamp.
inline float3 skyLookupWH(const float4* sky, std::uint32_t W, std::uint32_t H, const SkyDir& a) {
    if (!sky || W == 0 || H == 0 || !a.finite) return float3(0.0f);
    const SkyTexels t = skyTexels(W, H, a);
    const float3 p00(sky[t.ya * W + t.xa]), p10(sky[t.ya * W + t.xb]);
    const float3 p01(sky[t.yb * W + t.xa]), p11(sky[t.yb * W + t.xb]);
    const float3 top = p00 * (1.0f - t.tx) + p10 * t.tx;
    const float3 bottom = p01 * (1.0f - t.tx) + p11 * t.tx;
    return top * (1.0f - t.ty) + bottom * t.ty;
}

// Radiance of the map in direction d.
inline float3 skyLookupWH(const float4* sky, std::uint32_t W, std::uint32_t H, float3 d) {
    if (!sky || W == 0 || H == 0) return float3(0.0f);
    return skyLookupWH(sky, W, H, skyDir(d));
}

// The map of the scene record, of the size the uniforms carry (counts.z x counts.w).
inline float3 skyLookup(const SceneData& S, const Uniforms& U, float3 d) {
    return skyLookupWH(S.sky, U.counts.z, U.counts.w, d);
}

inline float3 skyLookup(const SceneData& S, const Uniforms& U, const SkyDir& a) {
    return skyLookupWH(S.sky, U.counts.z, U.counts.w, a);
}

// Fetches ahead the two rows of the map's texels that skyLookup reads for angles a (the columns of a pair
// mostly share a line). Changes nothing.
inline void prefetchSkyLookup(const SceneData& S, const Uniforms& U, const SkyDir& a) {
    const std::uint32_t W = U.counts.z, H = U.counts.w;
    if (!S.sky || W == 0 || H == 0 || !a.finite) return;
    const SkyTexels t = skyTexels(W, H, a);
    __builtin_prefetch(S.sky + t.ya * W + t.xa);
    __builtin_prefetch(S.sky + t.yb * W + t.xa);
}

// The first index in [lo, hi) whose entry exceeds u, hi when none does, for entries that never fall
// (above(i) says whether entry i exceeds u). Halves the range with selects instead of branches: the
// comparisons of a random u are unpredictable, and the index is the same as a branching binary search's.
template <class Above>
inline std::uint32_t firstAbove(std::uint32_t lo, std::uint32_t hi, const Above& above) {
    std::uint32_t n = hi - lo;
    while (n > 1) {
        const std::uint32_t half = n / 2;
        lo = above(lo + half - 1) ? lo : lo + half;
        n -= half;
    }
    return n == 1 && !above(lo) ? lo + 1 : lo;
}

// The first index whose entry exceeds u; n - 1 when none does; 0 for an empty table.
inline std::uint32_t searchCdf(const float* cdf, std::uint32_t n, float u) {
    if (!cdf || n == 0) return 0;
    return firstAbove(0, n - 1, [cdf, u](std::uint32_t i) { return cdf[i] > u; });
}

// Cells of a row's guide: cell j covers u in [j/G, (j+1)/G). A power of two, so that u G and j/G are exact.
inline constexpr std::uint32_t kSkyGuideCells = 128;
inline constexpr std::uint32_t kSkyGuideStride = kSkyGuideCells + 1; // entries per row
// Cells of the guide of the row search, which follows the rows' guides in the same table.
inline constexpr std::uint32_t kSkyRowGuideCells = 1024;
inline constexpr std::uint32_t kSkyRowGuideStride = kSkyRowGuideCells + 1;

// Entries of the guide table of a map with H rows: H rows' guides, then the guide of the row search.
inline std::size_t skyGuideSize(std::uint32_t H) {
    return std::size_t(H) * kSkyGuideStride + kSkyRowGuideStride;
}

// The searchCdf of the column CDF (the x of each entry) of one row, between lo and hi: the first index in
// [lo, hi) whose entry exceeds u, hi when none does.
inline std::uint32_t searchColumns(const float2* columns, std::uint32_t lo, std::uint32_t hi, float u) {
    return firstAbove(lo, hi, [columns, u](std::uint32_t i) { return columns[i].x > u; });
}

// Interleaves each pixel's column CDF entry (x) and density entry (y).
inline void packSkyColumns(const float* colCdf, const float* pdf, std::size_t count, float2* columns) {
    for (std::size_t i = 0; i < count; ++i) columns[i] = float2(colCdf[i], pdf[i]);
}

// The guides (skyGuideSize(H) entries): entry j of a row's guide is its searchCdf at u = j/G, entry j of
// the row search's guide the row CDF's searchCdf at u = j/G'. As the CDFs never fall, searchCdf is monotone
// in u, so entries j and j + 1 bracket the searchCdf of every u in cell j.
inline void fillSkyGuide(const float* rowCdf, const float2* columns, std::uint32_t W, std::uint32_t H,
                         std::uint32_t* guide) {
    for (std::uint32_t y = 0; y < H; ++y) {
        const float2* row = columns + std::size_t(y) * W;
        std::uint32_t* g = guide + std::size_t(y) * kSkyGuideStride;
        for (std::uint32_t j = 0; j <= kSkyGuideCells; ++j)
            g[j] = W == 0 ? 0u
                          : searchColumns(row, 0, W - 1,
                                          static_cast<float>(j) / static_cast<float>(kSkyGuideCells));
    }
    std::uint32_t* g = guide + std::size_t(H) * kSkyGuideStride;
    for (std::uint32_t j = 0; j <= kSkyRowGuideCells; ++j)
        g[j] = searchCdf(rowCdf, H, static_cast<float>(j) / static_cast<float>(kSkyRowGuideCells));
}

// The row for u: exactly searchCdf over the row CDF, searched only inside the guide's bracket of u (u
// outside [0, 1), NaN included, searches every row).
inline std::uint32_t searchSkyRow(const SceneData& S, std::uint32_t H, float u) {
    if (!(u >= 0.0f && u < 1.0f)) return searchCdf(S.skyRowCdf, H, u);
    const std::uint32_t j = static_cast<std::uint32_t>(u * static_cast<float>(kSkyRowGuideCells));
    const std::uint32_t* g = S.skyGuide + std::size_t(H) * kSkyGuideStride + j;
    const float* cdf = S.skyRowCdf;
    return firstAbove(g[0], g[1], [cdf, u](std::uint32_t i) { return cdf[i] > u; });
}

// The column of row `row` for u: exactly searchCdf over the row's column CDF, searched only inside the
// guide's bracket of u (u outside [0, 1), NaN included, searches the whole row).
inline std::uint32_t searchSkyColumn(const SceneData& S, std::uint32_t W, std::uint32_t row, float u) {
    const float2* columns = S.skyColumns + std::size_t(row) * W;
    std::uint32_t lo = 0, hi = W - 1;
    if (u >= 0.0f && u < 1.0f) {
        const std::uint32_t j = static_cast<std::uint32_t>(u * static_cast<float>(kSkyGuideCells));
        const std::uint32_t* g = S.skyGuide + std::size_t(row) * kSkyGuideStride + j;
        lo = g[0];
        hi = g[1];
    }
    return searchColumns(columns, lo, hi, u);
}

// The row a lookup inside row y blends with: the one above for a position in the row's upper half, else the
// one below; y itself at the map's edges.
inline std::uint32_t skyBlendRow(std::uint32_t y, bool upperHalf, std::uint32_t H) {
    return upperHalf ? (y > 0 ? y - 1 : y) : (y + 1 < H ? y + 1 : y);
}

// What sampleSky will read for u, fetched ahead in two steps that change nothing: skyAhead finds u's row
// and fetches its guide cell; prefetchSkyColumns, once that has had time to arrive, fetches both ends of the
// cell's bracket in the column table.
struct SkyAhead {
    const std::uint32_t* guide = nullptr; // u's guide cell, null when sampleSky searches without the guide
    const float2* row = nullptr;          // the row's column table
    std::uint32_t rowIndex = 0;           // the row searchSkyRow found for ux
    float ux = 0.0f, uy = 0.0f;           // the numbers of the row and column searches
};

inline SkyAhead skyAhead(const SceneData& S, const Uniforms& U, float4 u) {
    const std::uint32_t W = U.counts.z, H = U.counts.w;
    SkyAhead a;
    if (!S.skyRowCdf || !S.skyColumns || !S.skyGuide || W == 0 || H == 0 || !(u.y >= 0.0f && u.y < 1.0f))
        return a;
    const std::uint32_t row = searchSkyRow(S, H, u.x);
    const std::uint32_t j = static_cast<std::uint32_t>(u.y * static_cast<float>(kSkyGuideCells));
    a.guide = S.skyGuide + std::size_t(row) * kSkyGuideStride + j;
    a.row = S.skyColumns + std::size_t(row) * W;
    a.rowIndex = row;
    a.ux = u.x;
    a.uy = u.y;
    __builtin_prefetch(a.guide);
    return a;
}

inline void prefetchSkyColumns(const SkyAhead& a) {
    if (!a.guide) return;
    // A day sky's brackets hold about eight entries of eight bytes, so most straddle two cache lines.
    __builtin_prefetch(a.row + a.guide[0]);
    __builtin_prefetch(a.row + a.guide[1]);
}

// A direction drawn from the sky tables with four uniform numbers (row, column, and the position inside
// the pixel), its density per unit solid angle in `pdf` (0 when nothing can be drawn) and its sky angles in
// `at` (those skyDir finds for it but for rounding, so the lookup that follows the shadow ray takes them
// instead). The map's texel under the direction and its neighbour row toward it are fetched ahead for that
// lookup. `ahead`, when skyAhead made it for the same numbers, gives the row and the column bracket its
// searches found, so they are not searched again.
inline float3 sampleSky(const SceneData& S, const Uniforms& U, float4 u, float& pdf, SkyDir& at,
                        const SkyAhead& ahead) {
    const std::uint32_t W = U.counts.z, H = U.counts.w;
    pdf = 0.0f;
    at = SkyDir{};
    if (!S.skyRowCdf || !S.skyColumns || !S.skyGuide || W == 0 || H == 0) return float3(0.0f, 1.0f, 0.0f);
    const bool known = ahead.guide && ahead.ux == u.x && ahead.uy == u.y;
    const std::uint32_t row = known ? ahead.rowIndex : searchSkyRow(S, H, u.x);
    const std::uint32_t col = known ? searchColumns(ahead.row, ahead.guide[0], ahead.guide[1], u.y)
                                    : searchSkyColumn(S, W, row, u.y);
    if (S.sky) {
        const std::size_t texel = std::size_t(row) * W + col;
        __builtin_prefetch(S.sky + texel);
        const std::uint32_t side = skyBlendRow(row, u.w < 0.5f, H);
        __builtin_prefetch(S.sky + std::size_t(side) * W + col);
    }
    const float phi = (static_cast<float>(col) + u.z) * TWO_PI / static_cast<float>(W);
    const float theta = (static_cast<float>(row) + u.w) * PI / static_cast<float>(H);
    float st, ct, sp, cp;
    fastSinCos(theta, st, ct);
    fastSinCos(phi, sp, cp);
    if (st > 1e-6f) pdf = S.skyColumns[std::size_t(row) * W + col].y / st;
    at.phi = phi;
    at.theta = theta;
    at.finite = true;
    return float3(st * cp, ct, st * sp);
}

inline float3 sampleSky(const SceneData& S, const Uniforms& U, float4 u, float& pdf, SkyDir& at) {
    return sampleSky(S, U, u, pdf, at, SkyAhead{});
}

inline float3 sampleSky(const SceneData& S, const Uniforms& U, float4 u, float& pdf) {
    SkyDir at;
    return sampleSky(S, U, u, pdf, at);
}

// The density with which sampleSky produces the direction of angles a: the table entry of the pixel
// containing it over sin(theta).
inline float skyPdfDir(const SceneData& S, const Uniforms& U, const SkyDir& a) {
    const std::uint32_t W = U.counts.z, H = U.counts.w;
    if (!S.skyColumns || W == 0 || H == 0 || !a.finite) return 0.0f;
    const float phi = a.phi, theta = a.theta;
    const std::uint32_t x = skyCell(phi * static_cast<float>(W) / TWO_PI, W);
    const std::uint32_t y = skyCell(theta * static_cast<float>(H) / PI, H);
    const float s = fastSin(theta);
    return s > 1e-6f ? S.skyColumns[std::size_t(y) * W + x].y / s : 0.0f;
}

// The density with which sampleSky produces d.
inline float skyPdfDir(const SceneData& S, const Uniforms& U, float3 d) {
    if (!S.skyColumns || U.counts.z == 0 || U.counts.w == 0) return 0.0f;
    return skyPdfDir(S, U, skyDir(d));
}

// The pixel (x, y) of a W x H map under the unit direction d, and its position (fx, fy) in pixels, from
// angles approximated to within about 1e-4 radian (a fiftieth of a pixel of the 1024 x 512 map): a cheap
// stand-in for skyDir and skyCell where a neighbour will do, as for fetching ahead. False, and nothing
// set, for a direction that is not finite or an empty map.
inline bool skyPixelNear(std::uint32_t W, std::uint32_t H, float3 d, std::uint32_t& x, std::uint32_t& y,
                         float& fx, float& fy) {
    if (W == 0 || H == 0 || !(std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z) < INFINITY)) return false;
    // atan(a) on [0, 1] by an odd polynomial, unfolded to the azimuth's quadrant.
    const float ax = std::fabs(d.x), az = std::fabs(d.z);
    const float hi = fmax(ax, az), lo = fmin(ax, az);
    const float a = hi > 0.0f ? lo / hi : 0.0f;
    const float a2 = a * a;
    float phi = ((-0.0464964749f * a2 + 0.15931422f) * a2 - 0.327622764f) * a2 * a + a;
    if (az > ax) phi = 0.5f * PI - phi;
    if (d.x < 0.0f) phi = PI - phi;
    if (d.z < 0.0f) phi = TWO_PI - phi;
    // acos(c) as sqrt(1 - |c|) times a cubic, mirrored for c < 0.
    const float c = fmin(std::fabs(d.y), 1.0f);
    float theta = std::sqrt(1.0f - c) * (1.5707288f + c * (-0.2121144f + c * (0.0742610f - 0.0187293f * c)));
    if (d.y < 0.0f) theta = PI - theta;
    fx = phi * static_cast<float>(W) / TWO_PI;
    fy = theta * static_cast<float>(H) / PI;
    if (!(fx >= 0.0f && fx <= static_cast<float>(W) && fy >= 0.0f && fy <= static_cast<float>(H)))
        return false;
    x = skyCell(fx, W);
    y = skyCell(fy, H);
    return true;
}

// Fetches ahead what a ray leaving the scene along d reads: the density entry of its pixel and the map's
// texels of the two rows the lookup blends. Changes nothing.
inline void prefetchSkyEscape(const SceneData& S, const Uniforms& U, float3 d) {
    const std::uint32_t W = U.counts.z, H = U.counts.w;
    std::uint32_t x = 0, y = 0;
    float fx = 0.0f, fy = 0.0f;
    if (!skyPixelNear(W, H, d, x, y, fx, fy)) return;
    if (S.skyColumns) __builtin_prefetch(S.skyColumns + std::size_t(y) * W + x);
    if (S.sky) {
        const std::uint32_t side = skyBlendRow(y, fy - static_cast<float>(y) < 0.5f, H);
        __builtin_prefetch(S.sky + std::size_t(y) * W + x);
        __builtin_prefetch(S.sky + std::size_t(side) * W + x);
    }
}

} // namespace qm
