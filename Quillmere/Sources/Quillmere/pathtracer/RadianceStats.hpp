#pragma once
// Luminance statistics of the accumulation's mean radiance, which the command line prints and meters auto
// exposure with. Stands for the Renderer's `radianceStats()`.
#include <array>
#include <cstdint>
#include <memory>

#include "gpu/VectorTypes.hpp"

namespace qm {

namespace gpu {
class Buffer;
class CommandQueue;
} // namespace gpu

struct RadianceStats {
    float mean = 0;          // cd/m², over all pixels, blacks included
    float median = 0;        // cd/m², the geometric centre of the median's 1/64-stop bin
    float max = 0;           // cd/m², 0 when no pixel is positive
    float blackFraction = 0; // pixels without samples or with luminance 0
};

namespace RadianceStatistics {

inline constexpr int kBins = 4096;
inline constexpr int kBinsPerStop = 64;

// The fixed partition: one part below 65536 pixels, parts of at least 65536 pixels up to 2^22 pixels, else
// 64 parts. Part i covers [n i / p, n (i + 1) / p).
std::uint64_t partCount(std::uint64_t pixels);

// The histogram bin of a positive luminance: 64 bins per stop from 2^-32 to 2^32, the ends catching the
// rest.
int luminanceBin(float x);

// The statistics of `pixels` pixels of the accumulation (radiance sums, sample count in w), in parallel
// parts merged in part order. All zero for an empty image.
RadianceStats compute(const float4* accum, std::uint64_t pixels);

// The statistics of a width x height frame, computed as work on `queue` after everything committed to it
// before; blocks until done. All zero when the frame is empty, `accum` is missing or shorter than the
// frame, or no command buffer can be made.
RadianceStats computeOnQueue(const std::shared_ptr<gpu::CommandQueue>& queue,
                             const std::shared_ptr<gpu::Buffer>& accum, std::int64_t width,
                             std::int64_t height);

} // namespace RadianceStatistics
} // namespace qm
