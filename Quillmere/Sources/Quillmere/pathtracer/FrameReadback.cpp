/*
 * Gives the host a snapshot of a buffer's leading float4 entries by queueing a memcpy as work and
 * blocking on it; a failure reported by any step comes back as an empty vector.
 */
#include "pathtracer/FrameReadback.hpp"

#include <cstring>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"

namespace qm::FrameReadback {

std::vector<float4> readFloat4s(const std::shared_ptr<gpu::CommandQueue>& queue,
                                const std::shared_ptr<gpu::Buffer>& buffer, std::uint64_t count) {
    // Dividing the length, rather than multiplying count, keeps a huge count from wrapping past
    // this check.
    if (!queue || !buffer || count == 0 || buffer->length() / sizeof(float4) < count) return {};
    auto commandBuffer = queue->makeCommandBuffer();
    if (!commandBuffer) return {};
    commandBuffer->setLabel("frame read-back");
    auto copy = std::make_shared<std::vector<float4>>();
    commandBuffer->encodeWork([copy, buffer, count] {
        copy->resize(count);
        std::memcpy(copy->data(), buffer->contents(), count * sizeof(float4));
    });
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->status() != gpu::CommandBufferStatus::completed) return {};
    return std::move(*copy);
}

} // namespace qm::FrameReadback
