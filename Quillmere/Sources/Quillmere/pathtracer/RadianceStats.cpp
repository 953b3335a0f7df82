/*
 * Reduces an accumulation buffer to its mean, median, maximum and share of black pixels. The
 * pixels are cut into parts, each part fills a record of its own, and the records are then added
 * up on the calling thread. The median comes from a logarithmic histogram, so no pixel values are
 * kept or sorted. The queue variant checks the buffer's size, runs the same reduction as encoded
 * work and blocks for the result.
 */
#include "pathtracer/RadianceStats.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Parallel.hpp"

namespace qm::RadianceStatistics {

namespace {

constexpr std::uint64_t kPartPixels = 65536;
constexpr std::uint64_t kManyPixels = std::uint64_t(1) << 22;
constexpr std::uint64_t kMaxParts = 64;

struct PartRecord {
    double sum = 0;
    float max = 0;
    std::uint64_t black = 0;
    std::array<std::uint64_t, kBins> histogram{};
};

} // namespace

// The cases meet without a jump: 65535 pixels give 1 part, 200000 give 200000 / 65536 = 3, and
// 2^22 give the same 64 as the division would.
std::uint64_t partCount(std::uint64_t pixels) {
    if (pixels < kPartPixels) return 1;
    if (pixels < kManyPixels) return pixels / kPartPixels;
    return kMaxParts;
}

// Adding 32 puts 2^-32 at bin 0: a luminance of 1 has log2 0 and lands in 32 * 64 = bin 2048.
// Infinity is held to bin 4095.
int luminanceBin(float x) {
    const float b = std::floor(float(kBinsPerStop) * (std::log2(x) + 32.0f));
    // Bounded before the conversion (NaN lands in bin 0).
    const float clamped = b > 0.0f ? std::fmin(b, float(kBins - 1)) : 0.0f;
    return int(clamped);
}

RadianceStats compute(const float4* accum, std::uint64_t pixels) {
    if (pixels == 0 || !accum) return {};
    const std::uint64_t parts = partCount(pixels);
    std::vector<PartRecord> records(parts);
    gpu::parallelFor(parts, 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t p = first; p < last; ++p) {
            PartRecord& r = records[p];
            // Each part ends where the next begins, so no pixel is skipped or counted twice:
            // 200000 pixels in 3 parts split at 66666 and 133333.
            const std::uint64_t begin = pixels * p / parts;
            const std::uint64_t end = pixels * (p + 1) / parts;
            for (std::uint64_t i = begin; i < end; ++i) {
                const float4 a = accum[i];
                const float c = a.w;
                // The negated comparison also catches a NaN count.
                if (!(c > 0.0f)) {
                    r.black += 1;
                    continue;
                }
                const float x = (0.2126f * a.x + 0.7152f * a.y + 0.0722f * a.z) / c;
                // A NaN luminance stays out of the sum, leaves the maximum alone because std::max
                // keeps its first argument, and is counted as black. A negative one enters the sum
                // but is counted as black too.
                if (x == x) r.sum += double(x);
                r.max = std::max(r.max, x);
                if (x > 0.0f)
                    r.histogram[std::size_t(luminanceBin(x))] += 1;
                else
                    r.black += 1;
            }
        }
    });

    double sum = 0;
    float max = 0;
    std::uint64_t black = 0;
    std::vector<std::uint64_t> histogram(kBins, 0);
    // Adding in part order keeps the rounding of the sum independent of how the threads were
    // scheduled.
    for (const PartRecord& r : records) {
        sum += r.sum;
        max = std::max(max, r.max);
        black += r.black;
        for (int b = 0; b < kBins; ++b) histogram[std::size_t(b)] += r.histogram[std::size_t(b)];
    }

    RadianceStats s;
    const std::uint64_t half = pixels / 2;
    if (black <= half) {
        // Black pixels rank below every bin, so the count starts with them. With 5 pixels, 1 of
        // them black, half is 2 and the bin holding the third-lowest pixel gives the median. If
        // more than half are black, the median stays 0.
        std::uint64_t running = black;
        for (int b = 0; b < kBins; ++b) {
            running += histogram[std::size_t(b)];
            if (running > half) {
                s.median = std::exp2((float(b) + 0.5f) / float(kBinsPerStop) - 32.0f);
                break;
            }
        }
    }
    s.mean = float(sum / double(pixels));
    s.max = max;
    s.blackFraction = float(double(black) / double(pixels));
    return s;
}

RadianceStats computeOnQueue(const std::shared_ptr<gpu::CommandQueue>& queue,
                             const std::shared_ptr<gpu::Buffer>& accum, std::int64_t width,
                             std::int64_t height) {
    if (!queue || !accum || width < 1 || height < 1) return {};
    const std::uint64_t have = accum->length() / sizeof(float4);
    // Dividing instead of multiplying keeps a huge width and height from overflowing past the
    // check.
    if (std::uint64_t(width) > have / std::uint64_t(height)) return {};
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);

    auto commandBuffer = queue->makeCommandBuffer();
    if (!commandBuffer) return {};
    commandBuffer->setLabel("radiance statistics");
    // Shared between the closure and this function, and read here only after the wait.
    auto result = std::make_shared<RadianceStats>();
    commandBuffer->encodeWork(
        [result, accum, pixels] { *result = compute(accum->contentsAs<const float4>(), pixels); });
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->status() != gpu::CommandBufferStatus::completed) return {};
    return *result;
}

} // namespace qm::RadianceStatistics
