#pragma once
// The arithmetic of the realtime frame's last steps: the resolve of the multisampled colour (tone-mapped per
// sample, then averaged), the light-reaching-the-surface term of the white-balance measurement and its sum
// on the host, and the composite's cross-fade with the path-traced image. Plain inline functions shared by
// the kernels and the host.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "gpu/VectorTypes.hpp"
#include "shaders/ToneMapping.hpp"
#include "shaders/ToneTypes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// The largest finite half float: what a half-float target holds at most.
inline constexpr float kHalfMax = 65504.0f;

// A sample as the resolve reads it: negative and NaN-free, infinity and NaN sent to the largest finite
// value so that a blend that overflowed stays finite in every image and mean made from it.
inline float resolveChannel(float v) {
    if (v != v || v > kHalfMax) return kHalfMax;
    return v > 0.0f ? v : 0.0f;
}

inline float3 resolveSample(float4 s) {
    return float3(resolveChannel(s.x), resolveChannel(s.y), resolveChannel(s.z));
}

struct ResolvedPixel {
    float4 ldr; // display-encoded, alpha 1
    float4 hdr; // linear mean, alpha 1
};

// Resolves n samples (1 to 4): every sample is tone-mapped before averaging, so bright lamps against dark
// ceilings keep clean edges; equal samples (the inside of every triangle) are tone-mapped once.
inline ResolvedPixel resolvePixel(const float4* samples, std::uint32_t n, const ToneParams& P) {
    ResolvedPixel out{float4(0.0f, 0.0f, 0.0f, 1.0f), float4(0.0f, 0.0f, 0.0f, 1.0f)};
    if (n == 0) return out;
    bool equal = true;
    for (std::uint32_t i = 1; i < n; ++i)
        equal = equal && samples[i].x == samples[0].x && samples[i].y == samples[0].y &&
                samples[i].z == samples[0].z;
    float3 linear(0.0f), mapped(0.0f);
    if (equal) {
        linear = resolveSample(samples[0]);
        mapped = toneMapLinear(linear, P);
    } else {
        for (std::uint32_t i = 0; i < n; ++i) {
            const float3 c = resolveSample(samples[i]);
            linear += c;
            mapped += toneMapLinear(c, P);
        }
        linear /= static_cast<float>(n);
        mapped /= static_cast<float>(n);
    }
    out.ldr = float4(srgbOetf(mapped), 1.0f);
    out.hdr = float4(linear, 1.0f);
    return out;
}

// resolvePixel for `count` (1 to L::size) pixels of n samples each, pixel i's at samples[4 i] to
// samples[4 i + n - 1]: every colour to tone-map (one per pixel whose samples are equal, n per other pixel)
// goes through the tone map as lanes, the sums and means are taken in resolvePixel's order, and the display
// encoding runs as lanes again. Every pixel gets the bits resolvePixel gives it.
template <class L>
void resolvePixels(const float4* samples, std::uint32_t n, std::uint32_t count, const ToneParams& P,
                   ResolvedPixel* out) {
    constexpr int N = L::size;
    if (n == 0 || n > 4 || count == 0 || count > std::uint32_t(N)) {
        for (std::uint32_t i = 0; i < count; ++i) out[i] = resolvePixel(samples + 4 * i, n, P);
        return;
    }
    // The colours to tone-map, pixel by pixel: entry first[i] onward, one or n of them.
    alignas(64) float lin[3][4 * N];
    std::uint32_t first[N], taken[N];
    std::uint32_t entries = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const float4* s = samples + 4 * i;
        bool equal = true;
        for (std::uint32_t k = 1; k < n; ++k)
            equal = equal && s[k].x == s[0].x && s[k].y == s[0].y && s[k].z == s[0].z;
        first[i] = entries;
        taken[i] = equal ? 1u : n;
        for (std::uint32_t k = 0; k < taken[i]; ++k, ++entries) {
            const float3 c = resolveSample(s[k]);
            lin[0][entries] = c.x;
            lin[1][entries] = c.y;
            lin[2][entries] = c.z;
        }
    }
    // Lanes past the last entry repeat it.
    const std::uint32_t padded = (entries + N - 1) / N * N;
    for (std::uint32_t e = entries; e < padded; ++e)
        for (int c = 0; c < 3; ++c) lin[c][e] = lin[c][entries - 1];
    alignas(64) float mapped[3][4 * N];
    for (std::uint32_t e = 0; e < padded; e += N) {
        const ColourLanes<L> m =
            toneMapLinearLanes<L>({L::load(lin[0] + e), L::load(lin[1] + e), L::load(lin[2] + e)}, P);
        L::store(mapped[0] + e, m.r);
        L::store(mapped[1] + e, m.g);
        L::store(mapped[2] + e, m.b);
    }
    // Each pixel's means, in resolvePixel's order.
    alignas(64) float mean[3][N];
    for (int i = 0; i < N; ++i) {
        const std::uint32_t p = std::min<std::uint32_t>(std::uint32_t(i), count - 1);
        const std::uint32_t e0 = first[p];
        float3 linear(lin[0][e0], lin[1][e0], lin[2][e0]);
        float3 tone(mapped[0][e0], mapped[1][e0], mapped[2][e0]);
        if (taken[p] > 1) {
            linear = float3(0.0f);
            tone = float3(0.0f);
            for (std::uint32_t k = 0; k < taken[p]; ++k) {
                linear += float3(lin[0][e0 + k], lin[1][e0 + k], lin[2][e0 + k]);
                tone += float3(mapped[0][e0 + k], mapped[1][e0 + k], mapped[2][e0 + k]);
            }
            linear /= static_cast<float>(n);
            tone /= static_cast<float>(n);
        }
        mean[0][i] = tone.x;
        mean[1][i] = tone.y;
        mean[2][i] = tone.z;
        if (std::uint32_t(i) < count) out[i].hdr = float4(linear, 1.0f);
    }
    const ColourLanes<L> enc =
        srgbOetfLanes<L>(ColourLanes<L>{L::load(mean[0]), L::load(mean[1]), L::load(mean[2])});
    alignas(64) float ldr[3][N];
    L::store(ldr[0], enc.r);
    L::store(ldr[1], enc.g);
    L::store(ldr[2], enc.b);
    for (std::uint32_t i = 0; i < count; ++i) out[i].ldr = float4(ldr[0][i], ldr[1][i], ldr[2][i], 1.0f);
}

// ---------------------------------------------------------------------------------------------------------
// White balance: the light reaching a visible surface is its radiance over its albedo
// ---------------------------------------------------------------------------------------------------------
struct WhiteBalanceTerm {
    float4 a{0.0f}; // (e x capping weight, 0)
    float4 b{0.0f}; // (luminance of e, 1, 0, 0)
};

// L the pixel's exposure-scaled radiance, albedo its base colour; cap > 0 limits a pixel's luminance.
inline WhiteBalanceTerm whiteBalanceTerm(float3 L, float3 albedo, float cap) {
    WhiteBalanceTerm t;
    const float3 e = L / glm::max(albedo, float3(0.02f));
    const float l = luminance(e);
    if (!(l > 0.0f) || badVec(e) || badFloat(l)) return t;
    const float weight = cap > 0.0f ? std::fmin(l, cap) / l : 1.0f;
    t.a = float4(e * weight, 0.0f);
    t.b = float4(l, 1.0f, 0.0f, 0.0f);
    return t;
}

struct WhiteBalanceSum {
    float3 colour{0.0f}; // the summed light colour, in the exposure-scaled units of the frame
    float meanLuminance = 0.0f;
};

// Sums the groups' partial sums in double precision; nothing when no pixel counted or a channel is 0.
inline std::optional<WhiteBalanceSum> sumWhiteBalance(const float4* partA, const float4* partB,
                                                      std::size_t groups) {
    if (!partA || !partB || groups == 0) return std::nullopt;
    double sa[3] = {0.0, 0.0, 0.0}, sl = 0.0, sn = 0.0;
    for (std::size_t i = 0; i < groups; ++i) {
        sa[0] += partA[i].x;
        sa[1] += partA[i].y;
        sa[2] += partA[i].z;
        sl += partB[i].x;
        sn += partB[i].y;
    }
    if (!(sn > 0.0) || !(sa[0] > 0.0) || !(sa[1] > 0.0) || !(sa[2] > 0.0)) return std::nullopt;
    WhiteBalanceSum s;
    s.colour = float3(float(sa[0]), float(sa[1]), float(sa[2]));
    s.meanLuminance = float(sl / sn);
    return s;
}

// ---------------------------------------------------------------------------------------------------------
// The composite
// ---------------------------------------------------------------------------------------------------------

// Whether the path-traced image is coarse enough (below 70% of the raster frame's width) for detail
// transfer.
inline bool detailTransferWanted(std::int64_t ptWidth, std::int64_t rasterWidth, bool enabled) {
    return enabled && ptWidth * 10 < rasterWidth * 7;
}

// The path-traced colour b with the raster frame's detail: scaled by the raster luminance over its average
// across the path-traced pixel (rl), within [0.5, 2].
inline float3 transferDetail(float3 raster, float3 b, float rl) {
    const float ratio = std::fmin(std::fmax((luminance(raster) + 0.01f) / (rl + 0.01f), 0.5f), 2.0f);
    return glm::clamp(b * ratio, float3(0.0f), float3(1.0f));
}

// The cross-fade of raster colour a toward path-traced colour b by weight x confidence (floored at P.y).
inline float3 compositeMix(float3 a, float3 b, float confidence, float4 P) {
    const float c = std::fmax(std::fmin(std::fmax(confidence, 0.0f), 1.0f), P.y);
    return glm::mix(a, b, P.x * c);
}

} // namespace qm
