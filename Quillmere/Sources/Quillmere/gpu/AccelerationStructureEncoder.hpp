#pragma once
// Records acceleration-structure builds into a command buffer. Owner: the encoding thread, until
// endEncoding(); the builds themselves run on the queue's worker, in encode order with the buffer's other
// work.
#include <cstddef>
#include <memory>

#include "gpu/AccelerationStructure.hpp"

namespace qm::gpu {

class Buffer;
class CommandBuffer;

class AccelerationStructureEncoder final {
public:
    ~AccelerationStructureEncoder();
    AccelerationStructureEncoder(const AccelerationStructureEncoder&) = delete;
    AccelerationStructureEncoder& operator=(const AccelerationStructureEncoder&) = delete;

    // An encoder on `commandBuffer`; null when the device's fault seam refuses one. Throws
    // std::invalid_argument for a null command buffer.
    static std::shared_ptr<AccelerationStructureEncoder>
    make(const std::shared_ptr<CommandBuffer>& commandBuffer);

    // Encodes a whole build of `structure` from the descriptor's buffers as they are when the work runs. A
    // failure (an Embree error, a descriptor that does not fit its buffers, the device's injected build
    // failure) becomes the command buffer's error and leaves the structure empty. The command buffer keeps
    // the structure and the buffers alive. Throws std::logic_error after endEncoding() and
    // std::invalid_argument for a null structure.
    void build(const std::shared_ptr<AccelerationStructure>& structure,
               const PrimitiveAccelerationStructureDescriptor& descriptor);
    // Metal's form: the scratch buffer is not needed here and is only kept alive.
    void build(const std::shared_ptr<AccelerationStructure>& structure,
               const PrimitiveAccelerationStructureDescriptor& descriptor,
               const std::shared_ptr<Buffer>& scratchBuffer, std::size_t scratchBufferOffset);

    void endEncoding();

private:
    AccelerationStructureEncoder() = default;
    void checkOpen() const;

    std::shared_ptr<CommandBuffer> commandBuffer_;
    bool ended_ = false;
};

} // namespace qm::gpu
