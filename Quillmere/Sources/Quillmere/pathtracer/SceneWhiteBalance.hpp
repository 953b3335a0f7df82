#pragma once
// The automatic white balance's measurement: the average colour of the light arriving at the visible
// surfaces, estimated per pixel as mean radiance over mean first-hit albedo. Stands for the Renderer's
// `measureSceneWhiteBalance()` (and the measuring step of `updateSceneWhiteBalance(blend:)`); the result is
// what the renderer stores in `sceneIlluminant`.
#include <cstdint>
#include <memory>
#include <optional>

#include "gpu/VectorTypes.hpp"

namespace qm {

namespace gpu {
class Buffer;
class CommandBuffer;
class CommandQueue;
} // namespace gpu

namespace SceneWhiteBalance {

// The fixed partition of n pixels: parts of at least 32768 pixels below 2^21 pixels, else 64 parts. Part i
// covers [n i / p, n (i + 1) / p). The sums are the same for any number of threads.
std::uint64_t partCount(std::uint64_t pixels);
struct PixelRange {
    std::uint64_t begin = 0, end = 0;
};
PixelRange partRange(std::uint64_t pixels, std::uint64_t parts, std::uint64_t part);

// The measurement over `pixels` pixels of the accumulation (radiance sums, sample count in w) and the first
// guide (albedo sums, distance sum in w). Pixels without samples, with a mean distance of 1000 m or more
// (sky) or with a ratio that is not finite drop out; albedo is floored at 0.02 per channel; no pixel counts
// brighter than four times the mean luminance. Returns the three sums (not divided by the count), or none
// when nothing usable was measured. Runs its parts on the caller's parallel loop.
std::optional<float3> measure(const float4* accum, const float4* guideA, std::uint64_t pixels);

// The measurement of a width x height frame, run as work on `queue` after everything committed to it
// before, so that it never overlaps the sampling that writes the buffers; blocks until it is done. None
// when the frame is empty, a buffer is missing or shorter than the frame, no command buffer can be made,
// or nothing usable was measured.
std::optional<float3> measureOnQueue(const std::shared_ptr<gpu::CommandQueue>& queue,
                                     const std::shared_ptr<gpu::Buffer>& accum,
                                     const std::shared_ptr<gpu::Buffer>& guideA, std::int64_t width,
                                     std::int64_t height);

// Encodes the measurement of a width x height frame as work on `commandBuffer`, after the work it already
// holds; the result is there once the buffer has completed (none when nothing usable was measured). Returns
// null, encoding nothing, when the frame does not fit the buffers.
std::shared_ptr<std::optional<float3>> encodeMeasure(gpu::CommandBuffer& commandBuffer,
                                                     const std::shared_ptr<gpu::Buffer>& accum,
                                                     const std::shared_ptr<gpu::Buffer>& guideA,
                                                     std::int64_t width, std::int64_t height);

// `measureSceneWhiteBalance()`: on success replaces `sceneIlluminant` with the measurement and returns true;
// on failure leaves it as it was.
bool measureInto(std::optional<float3>& sceneIlluminant, const std::shared_ptr<gpu::CommandQueue>& queue,
                 const std::shared_ptr<gpu::Buffer>& accum, const std::shared_ptr<gpu::Buffer>& guideA,
                 std::int64_t width, std::int64_t height);

// `updateSceneWhiteBalance(blend:)`: measures, then blends with the previous value when blend < 1 and one
// existed; returns whether the measurement succeeded (on failure the previous value stays).
bool updateInto(std::optional<float3>& sceneIlluminant, float blend,
                const std::shared_ptr<gpu::CommandQueue>& queue, const std::shared_ptr<gpu::Buffer>& accum,
                const std::shared_ptr<gpu::Buffer>& guideA, std::int64_t width, std::int64_t height);

} // namespace SceneWhiteBalance
} // namespace qm
