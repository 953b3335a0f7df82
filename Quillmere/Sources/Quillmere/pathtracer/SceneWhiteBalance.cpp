/*
 * Estimates the tint of a scene's light by summing radiance over albedo across a frame in two
 * parallel passes. The first pass finds the mean luminance, which sets the cap that the second
 * applies while summing colours, so the passes cannot be merged or swapped. Around that core, one
 * function queues the sums as work on a command buffer, another commits such a buffer and waits,
 * and two more store the outcome. A failed measurement travels up as an empty optional and leaves
 * the stored value alone.
 */
#include "pathtracer/SceneWhiteBalance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Parallel.hpp"
#include "pathtracer/Exposure.hpp"

namespace qm::SceneWhiteBalance {

namespace {

constexpr std::uint64_t kPartPixels = 32768;
constexpr std::uint64_t kManyPixels = std::uint64_t(1) << 21;
constexpr std::uint64_t kMaxParts = 64;
constexpr float kSkyDistance = 1000.0f;
constexpr float kAlbedoFloor = 0.02f;

// The radiance-over-albedo ratio of pixel i and its luminance; false when the pixel does not count.
bool pixelRatio(const float4& a, const float4& g, float3& ratio, float& lum) {
    // The negated comparisons here and below also turn away NaN, which a plain "c <= 0" would let
    // through.
    const float c = a.w;
    if (!(c > 0.0f)) return false;
    if (!(g.w / c < kSkyDistance)) return false;
    const float3 radiance = float3(a) / c;
    // fmax returns the other operand when one is NaN, so a NaN albedo also ends up at the floor.
    // With 4 samples, a radiance sum of 2.0 and an albedo sum of 0.8 give 0.5 / 0.2 = 2.5.
    const float3 albedo = float3(std::fmax(g.x / c, kAlbedoFloor), std::fmax(g.y / c, kAlbedoFloor),
                                 std::fmax(g.z / c, kAlbedoFloor));
    ratio = radiance / albedo;
    if (!std::isfinite(ratio.x) || !std::isfinite(ratio.y) || !std::isfinite(ratio.z)) return false;
    lum = 0.2126f * ratio.x + 0.7152f * ratio.y + 0.0722f * ratio.z;
    return std::isfinite(lum);
}

// The alignment pads each element to 64 bytes, so threads storing neighbouring parts do not write
// to the same 64-byte block.
struct alignas(64) PartSums {
    double luminance = 0;
    std::uint64_t count = 0;
    double rgb[3] = {0, 0, 0};
};

} // namespace

// Depends on the pixel count alone, never on the thread count. 1920 x 1080 = 2073600 pixels give
// 63 parts, fewer than 32768 pixels give 1, and the two branches meet at 2^21 / 32768 = 64.
std::uint64_t partCount(std::uint64_t pixels) {
    if (pixels < kManyPixels) return std::max(pixels, kPartPixels) / kPartPixels;
    return kMaxParts;
}

// One part's end is the same expression as the next part's begin, so rounding leaves no gap or
// overlap. 100000 pixels in 3 parts split at 33333 and 66666.
PixelRange partRange(std::uint64_t pixels, std::uint64_t parts, std::uint64_t part) {
    // pixels < 2^57 for any frame a buffer can hold, so pixels * 64 does not overflow.
    return {pixels * part / parts, pixels * (part + 1) / parts};
}

std::optional<float3> measure(const float4* accum, const float4* guideA, std::uint64_t pixels) {
    if (pixels < 1 || !accum || !guideA) return std::nullopt;
    const std::uint64_t parts = partCount(pixels);
    // One slot per part: each worker writes just the slots of its own parts, so no lock is needed.
    std::vector<PartSums> sums(parts);

    // Pass 1: the mean luminance of the ratio.
    gpu::parallelFor(parts, 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t p = first; p < last; ++p) {
            const PixelRange r = partRange(pixels, parts, p);
            PartSums s;
            for (std::uint64_t i = r.begin; i < r.end; ++i) {
                float3 ratio;
                float lum;
                if (!pixelRatio(accum[i], guideA[i], ratio, lum)) continue;
                s.luminance += double(lum);
                s.count += 1;
            }
            sums[p] = s;
        }
    });
    double luminance = 0;
    std::uint64_t count = 0;
    // Adding the parts serially in index order fixes the floating-point rounding, whichever thread
    // finished first.
    for (const PartSums& s : sums) {
        luminance += s.luminance;
        count += s.count;
    }
    // Guards the division below and ensures a positive cap; a NaN sum fails the test too.
    if (count == 0 || !(luminance > 0)) return std::nullopt;
    const float cap = float(4.0 * (luminance / double(count)));

    // Pass 2: the colour sums, each pixel capped at four times the mean luminance.
    gpu::parallelFor(parts, 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t p = first; p < last; ++p) {
            const PixelRange r = partRange(pixels, parts, p);
            double rgb[3] = {0, 0, 0};
            for (std::uint64_t i = r.begin; i < r.end; ++i) {
                float3 ratio;
                float lum;
                // A pixel of zero or negative luminance counts towards the mean but is skipped
                // here, since the next line divides by lum.
                if (!pixelRatio(accum[i], guideA[i], ratio, lum) || !(lum > 0.0f)) continue;
                // Scales all three channels alike, so a capped pixel keeps its hue. With a mean of
                // 0.5 the cap is 2, and a pixel of luminance 10 is multiplied by 0.2.
                const float3 v = ratio * (std::fmin(cap, lum) / lum);
                rgb[0] += double(v.x);
                rgb[1] += double(v.y);
                rgb[2] += double(v.z);
            }
            std::copy(rgb, rgb + 3, sums[p].rgb);
        }
    });
    double rgb[3] = {0, 0, 0};
    for (const PartSums& s : sums)
        for (int c = 0; c < 3; ++c) rgb[c] += s.rgb[c];
    if (!(rgb[0] > 0) || !(rgb[1] > 0) || !(rgb[2] > 0)) return std::nullopt;

    // Only the hue matters: sums too large for single precision are scaled down together.
    const double largest = std::max({rgb[0], rgb[1], rgb[2]});
    // Sums of 8e38, 4e38 and 2e38 would become 1, 0.5 and 0.25.
    const double scale = largest > double(std::numeric_limits<float>::max()) ? 1.0 / largest : 1.0;
    return float3(float(rgb[0] * scale), float(rgb[1] * scale), float(rgb[2] * scale));
}

// The outer pointer tells whether work was encoded, the inner optional whether it measured
// anything. The work shares ownership of the slot and both buffers, so the caller may drop its own
// references before it runs.
std::shared_ptr<std::optional<float3>> encodeMeasure(gpu::CommandBuffer& commandBuffer,
                                                     const std::shared_ptr<gpu::Buffer>& accum,
                                                     const std::shared_ptr<gpu::Buffer>& guideA,
                                                     std::int64_t width, std::int64_t height) {
    if (!accum || !guideA || width < 1 || height < 1) return nullptr;
    // Sides of at most 2^31 keep the product within 2^62.
    if (std::uint64_t(width) > (std::uint64_t(1) << 31) || std::uint64_t(height) > (std::uint64_t(1) << 31))
        return nullptr;
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    // Dividing the length avoids multiplying pixels by the element size, which could overflow.
    if (accum->length() / sizeof(float4) < pixels || guideA->length() / sizeof(float4) < pixels)
        return nullptr;
    auto result = std::make_shared<std::optional<float3>>();
    commandBuffer.encodeWork([result, accum, guideA, pixels] {
        *result = measure(accum->contentsAs<const float4>(), guideA->contentsAs<const float4>(), pixels);
    });
    return result;
}

std::optional<float3> measureOnQueue(const std::shared_ptr<gpu::CommandQueue>& queue,
                                     const std::shared_ptr<gpu::Buffer>& accum,
                                     const std::shared_ptr<gpu::Buffer>& guideA, std::int64_t width,
                                     std::int64_t height) {
    if (!queue) return std::nullopt;
    auto commandBuffer = queue->makeCommandBuffer();
    if (!commandBuffer) return std::nullopt;
    commandBuffer->setLabel("scene white balance");
    const auto result = encodeMeasure(*commandBuffer, accum, guideA, width, height);
    if (!result) return std::nullopt;
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    // The slot is read only after the wait and only for a completed buffer, so a failed run never
    // passes for a measurement.
    if (commandBuffer->status() != gpu::CommandBufferStatus::completed) return std::nullopt;
    return *result;
}

bool measureInto(std::optional<float3>& sceneIlluminant, const std::shared_ptr<gpu::CommandQueue>& queue,
                 const std::shared_ptr<gpu::Buffer>& accum, const std::shared_ptr<gpu::Buffer>& guideA,
                 std::int64_t width, std::int64_t height) {
    const auto measured = measureOnQueue(queue, accum, guideA, width, height);
    if (!measured) return false;
    sceneIlluminant = *measured;
    return true;
}

bool updateInto(std::optional<float3>& sceneIlluminant, float blend,
                const std::shared_ptr<gpu::CommandQueue>& queue, const std::shared_ptr<gpu::Buffer>& accum,
                const std::shared_ptr<gpu::Buffer>& guideA, std::int64_t width, std::int64_t height) {
    const auto measured = measureOnQueue(queue, accum, guideA, width, height);
    if (!measured) return false;
    sceneIlluminant = Exposure::blendMeasurement(sceneIlluminant, *measured, blend);
    return true;
}

} // namespace qm::SceneWhiteBalance
