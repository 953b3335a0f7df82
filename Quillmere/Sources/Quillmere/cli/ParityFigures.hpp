#pragma once
// The figures the parity mode prints when it compares a realtime frame with the path-traced one: capped
// mean colours, white-balanced chromaticities, displayed sRGB means, CPU white-balance estimates and the
// luminance ratios of a 4 x 3 grid of tiles. Pure functions over host copies of the frames.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "gpu/VectorTypes.hpp"

namespace qm::ParityFigures {

using Colour = std::array<double, 3>;

// Rec. 709 luminance.
inline float luminance(float3 c) {
    return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}
inline double luminance(const Colour& c) {
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}

// The pixel cap of the comparison: 16 x the white luminance 2^ev100 x 1.2, in single precision.
float pixelCap(float ev100);

// Part i of n items cut into `parts`: [n i / parts, n (i + 1) / parts), integer division.
struct Range {
    std::int64_t begin = 0;
    std::int64_t end = 0;
};
Range tileRange(std::int64_t n, int parts, int i);

// The mean of the accumulation's per-pixel mean colours over its first `pixels` entries (radiance sums,
// weight in w), each pixel brighter than `cap` scaled down to it; entries of weight 0 or less count in the
// divisor and add nothing. An infinite cap scales nothing.
Colour meanColor(std::span<const float4> accum, std::uint64_t pixels, float cap);

// The mean of per-pixel colours with the same cap (the raster frame's radiance).
Colour cappedMean(std::span<const float3> colours, float cap);

// The means of the first three bytes of each 4-byte pixel, as displayed (code values, not linearised).
Colour srgbMean(std::span<const std::uint8_t> rgba);

// b = mean x gains, then b / (b.r + b.g + b.b); (0, 0, 0) when that sum is not positive.
Colour chromaticity(const Colour& mean, float3 gains);

// The CPU estimate of white-balance gains: over pixels with weight > 0 whose mean depth is under 1000 m,
// value(i) divided by the pixel's mean albedo (each channel at least 0.02), weighed by
// min(4 x mean luminance, luminance) / luminance. (1, 1, 1) when no pixel qualifies.
float3 whiteBalanceEstimate(const std::function<float3(std::size_t)>& value, std::span<const float4> accum,
                            std::span<const float4> guideA, std::uint64_t pixels);

// "R/P R/P R/P R/P | ... | ...": per tile, the raster's capped luminance sum over the path tracer's, over
// the pixels with samples ("%.2f", the divisor at least 1e-9). Rows from the top.
std::string tileRatios(std::span<const float3> raster, std::span<const float4> accum, std::int64_t width,
                       std::int64_t height, float cap);

} // namespace qm::ParityFigures
