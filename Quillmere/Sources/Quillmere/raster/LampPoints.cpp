/*
 * Flattens the scene's lights into one array of lamp records for the raster and sizes the shadow
 * atlas for a number of points. buildLampPoints walks the lights in order, appends one record for
 * a disc or sphere and 1 + K for a strip, and notes each light's slice in ranges. Once both arrays
 * are complete, lampBuckets condenses them into bounding spheres with a peak luminance per group
 * of lights. shadowAtlasLayout is separate arithmetic that depends on the point count alone.
 */
#include "raster/LampPoints.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shaders/Utility.hpp"

namespace qm {

namespace {

// The shape code of a light row; rows of unknown shape count as discs.
int shapeOf(const GPULight& L) {
    // Adding a half rounds a code stored as a float, so 1.9999 still reads as 2. The negated range
    // test also catches NaN, and it must precede the cast, which is undefined for values an int
    // cannot hold.
    const float w = L.posType.w + 0.5f;
    if (!(w >= 0.0f && w < 16.0f)) return 0;
    return int(w);
}

// The unit emitting axis, or straight down when the row's normal is too short to be one.
float3 axisOf(const GPULight& L) {
    const float3 n(L.normalRadius);
    const float len = glm::length(n);
    // A NaN length fails this test as well and gives the downward axis, so the division never sees
    // a zero or NaN length.
    return len > 0.5f ? n / len : float3(0.0f, -1.0f, 0.0f);
}

// Builds a record with a zero line, which makes both of its ends coincide in groupReach; a strip
// fills the line in afterwards. The luminance in frameV.w is what groupReach takes as the record's
// power. Indices are stored as floats and so stay exact up to 2^24.
GPURLight point(float3 position, std::uint32_t light, float3 axis, float exponent, float3 intensity,
                float radius, std::size_t index) {
    const Basis f = makeBasis(axis);
    GPURLight r;
    r.posIndex = float4(position, float(light));
    r.axisExp = float4(axis, exponent);
    r.intensity = float4(intensity, radius);
    r.frameU = float4(f.t, float(index));
    r.frameV = float4(f.b, luminance(intensity));
    r.line = float4(0.0f);
    return r;
}

// The reach of scene lights [lo, hi): the sphere round the points their records cover (a point lamp's
// position, a strip's line from end to end) and their largest luminance scale.
GPURLampBucket groupReach(std::span<const GPURLight> records, std::span<const uint2> ranges, std::uint32_t lo,
                          std::uint32_t hi) {
    const auto forEachEnd = [&](auto&& f) {
        for (std::uint32_t l = lo; l < std::min<std::uint32_t>(hi, std::uint32_t(ranges.size())); ++l) {
            // The sum is made in std::size_t so that it cannot wrap in 32 bits, and is then cut to
            // the records that exist.
            const std::size_t last =
                std::min<std::size_t>(std::size_t(ranges[l].x) + ranges[l].y, records.size());
            for (std::size_t j = ranges[l].x; j < last; ++j) {
                const GPURLight& r = records[j];
                const float3 p(r.posIndex), hu(r.line);
                f(p - hu, r.frameV.w);
                f(p + hu, r.frameV.w);
            }
        }
    };
    GPURLampBucket out;
    // The box starts inverted so that the first point sets both corners. With no point it would
    // stay inverted, hence the early return of a default bucket.
    float3 lo3(std::numeric_limits<float>::max()), hi3(-std::numeric_limits<float>::max());
    float power = 0.0f;
    bool any = false;
    forEachEnd([&](float3 p, float w) {
        lo3 = glm::min(lo3, p);
        hi3 = glm::max(hi3, p);
        power = std::max(power, w);
        any = true;
    });
    if (!any) return out;
    // The centre comes from the box and the second walk finds the farthest end from it: ends at x
    // = -1 and x = 3 give centre 1 and radius 2. Lamp radii are not added.
    const float3 c = 0.5f * (lo3 + hi3);
    float r2 = 0.0f;
    forEachEnd([&](float3 p, float) { r2 = std::max(r2, glm::dot(p - c, p - c)); });
    out.sphere = float4(c, std::sqrt(r2));
    out.power = float4(power, 0.0f, 0.0f, 0.0f);
    return out;
}

// The reach of every lamp group of `records`: the min(n, 128) light-mask buckets of the n lights of `ranges`,
// then their blocks of kLampBlockLights consecutive lights.
std::vector<GPURLampBucket> lampBuckets(std::span<const GPURLight> records, std::span<const uint2> ranges,
                                        std::uint32_t n) {
    const std::uint32_t B = std::min(n, kMaskBitsMax);
    std::vector<GPURLampBucket> out;
    out.reserve(B + (std::size_t(n) + kLampBlockLights - 1) / kLampBlockLights);
    // Neighbouring buckets share a boundary, since each one ends where the next begins. These come
    // first in the output, so the blocks start at index B.
    for (std::uint32_t b = 0; b < B; ++b)
        out.push_back(groupReach(records, ranges, lightBucketLo(b, n, B), lightBucketLo(b + 1, n, B)));
    // The counter is 64-bit because adding a block to a 32-bit one near its maximum would wrap and
    // never end the loop.
    for (std::uint64_t lo = 0; lo < n; lo += kLampBlockLights)
        out.push_back(groupReach(records, ranges, std::uint32_t(lo),
                                 std::uint32_t(std::min<std::uint64_t>(lo + kLampBlockLights, n))));
    return out;
}

} // namespace

std::uint32_t stripPointCount(float h) {
    // The strip is 2h long, so 8h is four points per metre: h = 0.3 gives ceil(2.4) = 3, h = 2
    // gives 16 and is cut to 12. An infinite h gives 1, not 12, because the finite test comes
    // before the clamp.
    const float k = std::ceil(8.0f * h);
    if (!std::isfinite(k)) return 1;
    return std::uint32_t(std::clamp(k, 1.0f, 12.0f));
}

std::uint32_t lightMaskWords(std::int64_t n) {
    if (n < 1) return 0;
    // Rounds up to whole words: 33 lights need 2, and 200 lights are capped at 128 bits, which is
    // 4.
    return std::uint32_t((std::min<std::int64_t>(n, kMaskBitsMax) + 31) / 32);
}

LampPoints buildLampPoints(std::span<const GPULight> lights) {
    LampPoints out;
    const std::size_t n = lights.size();
    // One zero range remains even without lights, so the array is never empty; maskLights still
    // says 0.
    out.ranges.assign(std::max<std::size_t>(n, 1), uint2(0u));
    for (std::size_t l = 0; l < n; ++l) {
        const GPULight& L = lights[l];
        const std::size_t first = out.records.size();
        const float3 centre(L.posType);
        const float3 radiance(L.radiance);
        const std::uint32_t index = std::uint32_t(l);
        switch (shapeOf(L)) {
        case 1: { // sphere: omnidirectional, its map centred straight down
            const float r = L.normalRadius.w;
            // Radiance times the sphere's projected area, pi r^2, which is the same from every
            // direction. Exponent 0 matches that, as a cosine to the power 0 is 1.
            out.records.push_back(point(centre, index, float3(0.0f, -1.0f, 0.0f), 0.0f,
                                        radiance * (3.1415925f * r * r), r, first));
            break;
        }
        case 2: { // strip: a line entry, then K shadow points at the centres of K equal segments
            const float3 hu(L.uArea);
            const float h = glm::length(hu);
            const std::uint32_t K = stripPointCount(h);
            const float3 n = axisOf(L);
            const float halfWidth = glm::length(float3(L.vExp));
            const float3 intensity = radiance * L.uArea.w;
            GPURLight line = point(centre, index, n, 1.0f, intensity, halfWidth, first);
            // K is stored with the line so that a reader knows how many shadow points follow
            // directly after it.
            line.line = float4(hu, float(K));
            out.records.push_back(line);
            // The K parts add up to the line entry's full intensity, so summing all of a strip's
            // records would count its light twice.
            const float3 part = intensity / float(K);
            // h / K is half a segment's length, so the radius covers the segment both along and
            // across the strip.
            const float radius = std::max(halfWidth, h / float(K));
            for (std::uint32_t k = 0; k < K; ++k) {
                // Segment centres run symmetrically from end to end: K = 4 gives -0.75, -0.25,
                // 0.25 and 0.75 times hu.
                const float3 p = centre + hu * (float(2 * k + 1) / float(K) - 1.0f);
                out.records.push_back(point(p, index, n, 1.0f, part, radius, out.records.size()));
            }
            break;
        }
        default: { // disc
            const float3 n = axisOf(L);
            out.records.push_back(point(centre, index, n, std::max(L.vExp.w, 1.0f), radiance * L.uArea.w,
                                        L.normalRadius.w, first));
            break;
        }
        }
        out.ranges[l] = uint2(std::uint32_t(first), std::uint32_t(out.records.size() - first));
    }
    out.maskLights = std::uint32_t(n);
    out.maskWords = lightMaskWords(std::int64_t(n));
    // Must follow the loop, as it reads the finished records and ranges.
    out.buckets = lampBuckets(out.records, out.ranges, out.maskLights);
    return out;
}

ShadowAtlasLayout shadowAtlasLayout(std::int64_t points) {
    ShadowAtlasLayout a;
    const std::int64_t N = std::max<std::int64_t>(points, 0);
    // Each threshold fills the 2^27 texel limit exactly: 512 maps of 512 x 512, 2048 of 256 x 256,
    // 8192 of 128 x 128. With 64-texel tiles the limit is reached at 32768 points.
    a.tile = N <= 512 ? 512 : N <= 2048 ? 256 : N <= 8192 ? 128 : 64;
    a.tilesPerSide = std::int64_t(kShadowAtlasSize) / a.tile;
    const std::int64_t perLayer = a.tilesPerSide * a.tilesPerSide;
    // Rounds up to whole layers: 600 points use 256-texel tiles, 4 to a layer, so 150 layers.
    a.layers = std::max<std::int64_t>((N + perLayer - 1) / perLayer, 1);
    a.texels = N * a.tile * a.tile;
    a.mapsPerBatch = kShadowBatchTexels / (a.tile * a.tile);
    // The limits are only reported; the other fields are filled in either way, so the caller has
    // to test this.
    a.fits = a.texels <= kShadowAtlasMaxTexels && a.layers <= kShadowAtlasMaxLayers;
    return a;
}

} // namespace qm
