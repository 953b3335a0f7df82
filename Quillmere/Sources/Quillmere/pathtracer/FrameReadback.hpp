#pragma once
// Copies of per-pixel buffers read in queue order: the copy runs as work on the queue after everything
// committed before it, so it never races the kernels that write the buffer.
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/VectorTypes.hpp"

namespace qm {

namespace gpu {
class Buffer;
class CommandQueue;
} // namespace gpu

namespace FrameReadback {

// The first `count` float4 entries of `buffer`, copied on `queue` after the work committed to it before;
// blocks until done. Empty when the buffer is missing or shorter, or the copy cannot run.
std::vector<float4> readFloat4s(const std::shared_ptr<gpu::CommandQueue>& queue,
                                const std::shared_ptr<gpu::Buffer>& buffer, std::uint64_t count);

} // namespace FrameReadback
} // namespace qm
