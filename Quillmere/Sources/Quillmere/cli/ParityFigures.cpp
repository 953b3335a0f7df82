/*
 * Reduces frames held as host arrays to a few numbers, accumulating in double precision so that
 * millions of float pixels lose little. Path-traced pixels arrive as sums with their weight in w
 * and are divided by it before use, while raster pixels are already colours. Means and tile sums
 * apply the same luminance cap to both kinds, which is what makes them comparable. No state is
 * kept between calls.
 */
#include "cli/ParityFigures.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/ColorMath.hpp"
#include "pathtracer/Exposure.hpp"
#include "support/StringFormat.hpp"

namespace qm::ParityFigures {

namespace {

// Adds c, scaled down to luminance `cap` when it is brighter, in double precision.
void addCapped(Colour& sum, float3 c, float cap) {
    const float l = luminance(c);
    // All three channels shrink by one factor, so a capped pixel keeps its hue: cap 10 and
    // luminance 40 give 0.25.
    const double s = cap < l ? double(cap) / double(l) : 1.0;
    sum[0] += double(c.x) * s;
    sum[1] += double(c.y) * s;
    sum[2] += double(c.z) * s;
}

Colour divided(Colour c, std::uint64_t n) {
    // An empty input divides its zero sum by 1 and yields black instead of NaN.
    const double d = double(std::max<std::uint64_t>(n, 1));
    return {c[0] / d, c[1] / d, c[2] / d};
}

} // namespace

float pixelCap(float ev100) {
    return Exposure::whiteLuminance(ev100) * 16.0f;
}

Range tileRange(std::int64_t n, int parts, int i) {
    // Multiplying before dividing makes neighbouring parts share a bound, without gap or overlap:
    // 10 items in 4 parts give 0-2, 2-5, 5-7 and 7-10.
    return {n * i / parts, n * (i + 1) / parts};
}

Colour meanColor(std::span<const float4> accum, std::uint64_t pixels, float cap) {
    Colour sum{0, 0, 0};
    const std::uint64_t n = std::min<std::uint64_t>(pixels, accum.size());
    for (std::uint64_t i = 0; i < n; ++i) {
        const float4 a = accum[i];
        // Written as a negation so that a NaN weight is skipped as well.
        if (!(a.w > 0)) continue;
        addCapped(sum, float3(a) / a.w, cap);
    }
    // The divisor is `pixels` and not n, so entries absent from a short buffer count as black.
    return divided(sum, pixels);
}

Colour cappedMean(std::span<const float3> colours, float cap) {
    Colour sum{0, 0, 0};
    for (const float3& c : colours) addCapped(sum, c, cap);
    return divided(sum, colours.size());
}

Colour srgbMean(std::span<const std::uint8_t> rgba) {
    Colour sum{0, 0, 0};
    // Adding to i, rather than subtracting from size(), avoids unsigned wrap-around on an empty
    // span. The fourth byte is never read.
    for (std::size_t i = 0; i + 2 < rgba.size(); i += 4) {
        sum[0] += rgba[i];
        sum[1] += rgba[i + 1];
        sum[2] += rgba[i + 2];
    }
    return divided(sum, rgba.size() / 4);
}

Colour chromaticity(const Colour& mean, float3 gains) {
    const Colour b{mean[0] * gains.x, mean[1] * gains.y, mean[2] * gains.z};
    const double t = b[0] + b[1] + b[2];
    // The negated test also catches a NaN sum. A balanced mean of (2, 3, 5) gives (0.2, 0.3, 0.5).
    if (!(t > 0)) return {0, 0, 0};
    return {b[0] / t, b[1] / t, b[2] / t};
}

float3 whiteBalanceEstimate(const std::function<float3(std::size_t)>& value, std::span<const float4> accum,
                            std::span<const float4> guideA, std::uint64_t pixels) {
    struct Kept {
        float3 v;
        float l;
    };
    // Gathered first and summed in a second pass, because the weighting cap depends on the mean
    // luminance of all kept pixels.
    std::vector<Kept> kept;
    const std::uint64_t n = std::min<std::uint64_t>({pixels, accum.size(), guideA.size()});
    for (std::uint64_t i = 0; i < n; ++i) {
        const float w = accum[i].w;
        // The weight is tested first because the depth test divides by it; guideA holds sums, like
        // accum.
        if (!(w > 0) || !(guideA[i].w / w < 1000.0f)) continue;
        // The floor limits the division to a gain of 50, so near-black surfaces cannot dominate.
        const float3 albedo = glm::max(float3(guideA[i]) / w, float3(0.02f));
        const float3 v = value(i) / albedo;
        kept.push_back({v, luminance(v)});
    }
    if (kept.empty()) return ColorMath::whiteBalanceGains(float3(0));
    double meanL = 0;
    for (const Kept& k : kept) meanL += k.l;
    const double cap4 = 4.0 * meanL / double(kept.size());
    Colour sum{0, 0, 0};
    for (const Kept& k : kept) {
        if (!(k.l > 0)) continue;
        // Nine pixels of luminance 1 and one of 91 have mean 10 and cap 40, so the bright one
        // counts with 40 / 91, about 0.44.
        const double s = std::min(cap4, double(k.l)) / double(k.l);
        sum[0] += double(k.v.x) * s;
        sum[1] += double(k.v.y) * s;
        sum[2] += double(k.v.z) * s;
    }
    return ColorMath::whiteBalanceGains(float3(float(sum[0]), float(sum[1]), float(sum[2])));
}

std::string tileRatios(std::span<const float3> raster, std::span<const float4> accum, std::int64_t width,
                       std::int64_t height, float cap) {
    // Negative sizes become 0 before the conversion, which would otherwise wrap to a huge count.
    const std::uint64_t pixels =
        std::uint64_t(std::max<std::int64_t>(width, 0)) * std::uint64_t(std::max<std::int64_t>(height, 0));
    std::string out;
    for (int r = 0; r < 3; ++r) {
        if (r > 0) out += " | ";
        const Range rows = tileRange(height, 3, r);
        for (int c = 0; c < 4; ++c) {
            const Range cols = tileRange(width, 4, c);
            // Plain sums suffice: both cover the same tile, so a pixel count would cancel in the
            // ratio.
            double R = 0, P = 0;
            for (std::int64_t y = rows.begin; y < rows.end; ++y) {
                for (std::int64_t x = cols.begin; x < cols.end; ++x) {
                    const std::uint64_t i = std::uint64_t(y * width + x);
                    if (i < raster.size()) R += std::min(luminance(raster[i]), cap);
                    if (i < accum.size() && i < pixels && accum[i].w > 0) {
                        P += std::min(luminance(float3(accum[i]) / accum[i].w), cap);
                    }
                }
            }
            if (c > 0) out += ' ';
            // A tile black in both frames prints 0.00; one black only in the path-traced frame
            // prints a very large number.
            out += formatted("%.2f", R / std::max(P, 1e-9));
        }
    }
    return out;
}

} // namespace qm::ParityFigures
