/*
 * Turns a request to build an acceleration structure into deferred work on a command buffer. An
 * encoder made by make() keeps its command buffer alive; build() first has that buffer retain the
 * structure and its geometry buffers, then queues a closure that performs the build later. Misuse
 * throws at once on the encoding thread, while errors of the build itself arise only when the
 * closure runs.
 */
#include "gpu/AccelerationStructureEncoder.hpp"

#include <stdexcept>
#include <utility>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/Device.hpp"

namespace qm::gpu {

AccelerationStructureEncoder::~AccelerationStructureEncoder() = default;

std::shared_ptr<AccelerationStructureEncoder>
AccelerationStructureEncoder::make(const std::shared_ptr<CommandBuffer>& commandBuffer) {
    if (!commandBuffer)
        throw std::invalid_argument("acceleration-structure encoder without a command buffer");
    if (commandBuffer->device() && commandBuffer->device()->faults().failAccelerationStructureEncoder.load())
        return nullptr;
    // The constructor is private, which rules out std::make_shared, so the object is created with
    // new inside this member.
    std::shared_ptr<AccelerationStructureEncoder> encoder(new AccelerationStructureEncoder());
    encoder->commandBuffer_ = commandBuffer;
    return encoder;
}

void AccelerationStructureEncoder::checkOpen() const {
    if (ended_) throw std::logic_error("acceleration-structure encoder used after endEncoding()");
}

void AccelerationStructureEncoder::build(const std::shared_ptr<AccelerationStructure>& structure,
                                         const PrimitiveAccelerationStructureDescriptor& descriptor) {
    checkOpen();
    if (!structure) throw std::invalid_argument("acceleration-structure build without a structure");
    commandBuffer_->retain(structure);
    if (descriptor.geometry.vertexBuffer) commandBuffer_->retain(descriptor.geometry.vertexBuffer);
    if (descriptor.geometry.indexBuffer) commandBuffer_->retain(descriptor.geometry.indexBuffer);
    // The work holds plain pointers: the command buffer keeps their objects alive until it completes, and a
    // command buffer that outlives its device cannot exist.
    Device* device = commandBuffer_->device().get();
    AccelerationStructure* target = structure.get();
    // The descriptor is captured by value, so the caller may change or drop its own copy
    // afterwards. The fault flag is read when the work runs, not when it is encoded.
    commandBuffer_->encodeWork([device, target, descriptor] {
        if (device && device->faults().failAccelerationStructureBuild.load()) {
            // An empty view has zero triangles: build() counts the attempt and clears the old
            // scene, then returns before reading any geometry.
            target->build(TriangleGeometryView{}); // a failed build leaves the structure empty
            throw AccelerationStructureError("injected acceleration-structure failure");
        }
        target->build(descriptor);
    });
}

void AccelerationStructureEncoder::build(const std::shared_ptr<AccelerationStructure>& structure,
                                         const PrimitiveAccelerationStructureDescriptor& descriptor,
                                         const std::shared_ptr<Buffer>& scratchBuffer, std::size_t) {
    checkOpen();
    if (scratchBuffer) commandBuffer_->retain(scratchBuffer);
    build(structure, descriptor);
}

void AccelerationStructureEncoder::endEncoding() {
    // Only the flag changes: work already encoded stays in the command buffer, and a second call
    // has no effect.
    ended_ = true;
}

} // namespace qm::gpu
