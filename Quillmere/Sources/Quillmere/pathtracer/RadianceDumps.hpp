#pragma once
// The raw radiance dump ("QMDP") and the guide dump ("QMDG"). Stands for the Renderer's
// `dumpLinear(to:denoised:)` and `dumpGuides(to:)`. Both files are little-endian: the four magic characters,
// W, H and the sample count as unsigned 32-bit integers, then per pixel, row-major from the top row, 32-bit
// floats (QMDP: mean R, G, B; QMDG: mean albedo R, G, B, mean first-hit distance, mean normal x, y, z, mean
// squared luminance). They are built in memory and written directly under the given path. Call on the
// renderer's thread.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gpu/VectorTypes.hpp"

namespace qm {

namespace gpu {
class Buffer;
class CommandQueue;
} // namespace gpu

namespace RadianceDumps {

inline constexpr std::size_t kHeaderBytes = 16;

// The dump files' bytes from host copies of the buffers (each at least W x H pixels). Throws
// std::length_error when W or H does not fit in 32 bits or the file would not fit in memory.
std::vector<std::uint8_t> radianceDumpBytes(std::span<const float4> source, std::int64_t width,
                                            std::int64_t height, std::uint32_t sampleCount);
std::vector<std::uint8_t> guideDumpBytes(std::span<const float4> accum, std::span<const float4> guideA,
                                         std::span<const float4> guideB, std::int64_t width,
                                         std::int64_t height, std::uint32_t sampleCount);

// Writes `bytes` under `path`, replacing the file; a failure of the file system is thrown as
// std::filesystem::filesystem_error with the path and the system's error.
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes);

// The radiance dump of `source` (the accumulation, or the denoised image: rgb / max(w, 1e-30)). The buffer
// is read once the work committed to `queue` before has finished. Throws RendererError ("could not read
// back the image") without a source covering the frame or a command buffer, and the file system's errors.
void dumpLinear(const std::string& path, const std::shared_ptr<gpu::CommandQueue>& queue,
                const std::shared_ptr<gpu::Buffer>& source, std::int64_t width, std::int64_t height,
                std::uint32_t sampleCount);

// The guide dump: `guideB` is copied into a new shared buffer by a blit after the work committed before;
// `accum` and `guideA` are read once that copy has finished. Throws RendererError ("could not read back
// the guides") when a buffer is missing or short, or the copy's buffer, command buffer or blit encoder
// cannot be made; and the file system's errors.
void dumpGuides(const std::string& path, const std::shared_ptr<gpu::CommandQueue>& queue,
                const std::shared_ptr<gpu::Buffer>& accum, const std::shared_ptr<gpu::Buffer>& guideA,
                const std::shared_ptr<gpu::Buffer>& guideB, std::int64_t width, std::int64_t height,
                std::uint32_t sampleCount);

} // namespace RadianceDumps
} // namespace qm
