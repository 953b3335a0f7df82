/*
 * Answers two questions about a finished model by scanning its indexed triangles: whether a point
 * has a surface overhead, and where the middle of the geometry lies. Both are read-only, keep no
 * state between calls, and trust each index to be a valid position. The first may visit every
 * triangle, while the second samples large models.
 */
#include "model/LoadedModel.hpp"

#include <algorithm>
#include <cmath>

namespace qm {

bool LoadedModel::isUnderRoof(float3 p) const {
    if (indices.size() < 3) return false;
    // A NaN would slip through the range tests below, since comparisons with it are false.
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;
    if (p.x < boundsMin.x || p.x > boundsMax.x || p.z < boundsMin.z || p.z > boundsMax.z) return false;
    if (p.y >= boundsMax.y) return false;

    const float h = p.y + 0.05f;
    const std::size_t triangles = indices.size() / 3;
    for (std::size_t t = 0; t < triangles; ++t) {
        const float3& a = positions[indices[3 * t]];
        const float3& b = positions[indices[3 * t + 1]];
        const float3& c = positions[indices[3 * t + 2]];
        // Cheap rejections first: the triangle must rise above the head and cover the point's x-z box.
        if (std::max({a.y, b.y, c.y}) <= h) continue;
        if (p.x < std::min({a.x, b.x, c.x}) || p.x > std::max({a.x, b.x, c.x})) continue;
        if (p.z < std::min({a.z, b.z, c.z}) || p.z > std::max({a.z, b.z, c.z})) continue;

        // Point in triangle in the x-z plane, either orientation, edges inclusive.
        const float e0 = (p.z - a.z) * (b.x - a.x) - (b.z - a.z) * (p.x - a.x);
        const float e1 = (p.z - b.z) * (c.x - b.x) - (c.z - b.z) * (p.x - b.x);
        const float e2 = (p.z - c.z) * (a.x - c.x) - (a.z - c.z) * (p.x - c.x);
        // A point inside has all three edge values on one side of zero; which side depends on the
        // winding. Zeros fit either side.
        const bool anyNegative = e0 < 0 || e1 < 0 || e2 < 0;
        const bool anyPositive = e0 > 0 || e1 > 0 || e2 > 0;
        if (anyNegative && anyPositive) continue;

        // Height of the triangle's plane above the point, from barycentric weights.
        const float den = (b.z - c.z) * (a.x - c.x) + (c.x - b.x) * (a.z - c.z);
        // `den` is twice the triangle's area seen from above, so a vertical wall gives about 0 and
        // has no single height here.
        if (std::fabs(den) <= 1e-12f) continue;
        const float w0 = ((b.z - c.z) * (p.x - c.x) + (c.x - b.x) * (p.z - c.z)) / den;
        const float w1 = ((c.z - a.z) * (p.x - c.x) + (a.x - c.x) * (p.z - c.z)) / den;
        const float y = a.y * w0 + b.y * w1 + c.y * (1 - w0 - w1);
        // A sloping triangle can have a corner above `h` and still pass below it at this point, so
        // the interpolated height decides.
        if (y > h) return true;
    }
    return false;
}

float3 LoadedModel::robustCentre() const {
    const std::size_t k = indices.size();
    if (k == 0) return float3(0, 0, 0);
    // Up to 131071 indices the step is 1 and all are used; 200000 indices give step 3 and 66667
    // samples. The count stays below 131072.
    const std::size_t step = std::max<std::size_t>(k, 65536) / 65536;
    std::vector<float> xs, ys, zs;
    const std::size_t samples = (k + step - 1) / step;
    xs.reserve(samples);
    ys.reserve(samples);
    zs.reserve(samples);
    for (std::size_t i = 0; i < k; i += step) {
        const float3& v = positions[indices[i]];
        xs.push_back(v.x);
        ys.push_back(v.y);
        zs.push_back(v.z);
    }
    // Upper median of each axis on its own.
    auto median = [](std::vector<float>& values) {
        // With four values `mid` is 2, the third smallest. A few far-off pieces hardly move a
        // median, unlike the centre of the bounds.
        const std::size_t mid = values.size() / 2;
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
        return std::clamp(values[mid], -10000.0f, 10000.0f);
    };
    return float3(median(xs), median(ys), median(zs));
}

} // namespace qm
