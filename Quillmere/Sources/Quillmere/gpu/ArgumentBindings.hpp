#pragma once
// The argument table an encoder fills for one stage (a compute dispatch, or the vertex or fragment stage of
// a draw): buffers with offsets, inline bytes, textures, samplers and acceleration structures, in Metal's
// slot spaces. Every bound resource is retained by the command buffer until it completes.
// Owner: the encoding thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gpu/Kernel.hpp"

namespace qm::gpu {

class Buffer;
class CommandBuffer;

class ArgumentBindings {
public:
    explicit ArgumentBindings(CommandBuffer& commandBuffer) : commandBuffer_(&commandBuffer) {}

    // A null buffer clears the slot. Throws std::out_of_range for an index past the table or an offset past
    // the buffer.
    void setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::uint32_t index);
    void setBufferOffset(std::size_t offset, std::uint32_t index);
    // Copies `length` bytes now (16-byte aligned); the function sees the copy.
    void setBytes(const void* bytes, std::size_t length, std::uint32_t index);
    void setTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index);
    void setSamplerState(const std::shared_ptr<Sampler>& sampler, std::uint32_t index);
    void setAccelerationStructure(const std::shared_ptr<AccelerationStructure>& structure,
                                  std::uint32_t index);

    // The table as it stands; a dispatch or draw copies it.
    const ArgumentTable& table() const { return table_; }

private:
    CommandBuffer* commandBuffer_;
    ArgumentTable table_;
    // The start of each bound buffer, so that setBufferOffset can move within it.
    std::array<Buffer*, ArgumentTable::kBufferSlots> buffers_{};
};

} // namespace qm::gpu
