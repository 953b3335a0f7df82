/*
 * Fills the argument table of one stage with raw pointers, while the command buffer holds the
 * shared ownership that keeps them valid. Buffers, inline bytes and acceleration structures share
 * one index space, so binding one kind clears what another left in that slot; textures and
 * samplers have their own. A parallel array remembers each slot's whole buffer, which lets a later
 * offset change start again from the buffer's beginning.
 */
#include "gpu/ArgumentBindings.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/Sampler.hpp"
#include "gpu/Texture.hpp"

namespace qm::gpu {

namespace {

void checkIndex(std::uint32_t index, std::uint32_t slots, const char* what) {
    if (index >= slots)
        throw std::out_of_range(std::string(what) + " index " + std::to_string(index) + " is past the " +
                                std::to_string(slots) + " slots of the argument table");
}

// An offset equal to the length passes and leaves zero readable bytes.
void checkOffset(std::size_t offset, const Buffer& buffer) {
    if (offset > buffer.length())
        throw std::out_of_range("buffer offset " + std::to_string(offset) + " is past the buffer's " +
                                std::to_string(buffer.length()) + " bytes");
}

} // namespace

void ArgumentBindings::setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset,
                                 std::uint32_t index) {
    checkIndex(index, ArgumentTable::kBufferSlots, "buffer");
    table_.accelerationStructures[index] = nullptr;
    if (!buffer) {
        buffers_[index] = nullptr;
        table_.bufferData[index] = nullptr;
        table_.bufferLength[index] = 0;
        return;
    }
    checkOffset(offset, *buffer);
    commandBuffer_->retain(buffer);
    buffers_[index] = buffer.get();
    table_.bufferData[index] = static_cast<std::byte*>(buffer->contents()) + offset;
    // The length counts from the offset: a 256-byte buffer bound at 64 gives 192.
    table_.bufferLength[index] = buffer->length() - offset;
}

void ArgumentBindings::setBufferOffset(std::size_t offset, std::uint32_t index) {
    checkIndex(index, ArgumentTable::kBufferSlots, "buffer");
    // The offset is absolute, not added to the previous one. No new retain is needed because
    // setBuffer already made one. Slots filled by setBytes or setAccelerationStructure hold null
    // here and are refused.
    Buffer* buffer = buffers_[index];
    if (!buffer) throw std::logic_error("setBufferOffset on a slot without a buffer");
    checkOffset(offset, *buffer);
    table_.bufferData[index] = static_cast<std::byte*>(buffer->contents()) + offset;
    table_.bufferLength[index] = buffer->length() - offset;
}

void ArgumentBindings::setBytes(const void* bytes, std::size_t length, std::uint32_t index) {
    checkIndex(index, ArgumentTable::kBufferSlots, "buffer");
    if (!bytes && length) throw std::invalid_argument("setBytes without bytes");
    // 16-byte aligned copy, so records of float4 rows can be read in place.
    const std::size_t rows = length / sizeof(float4) + 1;
    // The extra row keeps the allocation nonempty: with 16-byte rows, 0 bytes take one row and 20
    // bytes take two.
    std::shared_ptr<float4[]> copy(new float4[rows]());
    if (length) std::memcpy(copy.get(), bytes, length);
    commandBuffer_->retain(copy);
    buffers_[index] = nullptr;
    table_.accelerationStructures[index] = nullptr;
    table_.bufferData[index] = reinterpret_cast<std::byte*>(copy.get());
    // The table reports the caller's length, not the rounded-up size of the copy.
    table_.bufferLength[index] = length;
}

void ArgumentBindings::setTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index) {
    checkIndex(index, ArgumentTable::kTextureSlots, "texture");
    // The table stores a plain pointer, so the retain is what keeps the texture alive once the
    // caller lets go.
    commandBuffer_->retain(texture);
    table_.textures[index] = texture.get();
}

void ArgumentBindings::setSamplerState(const std::shared_ptr<Sampler>& sampler, std::uint32_t index) {
    checkIndex(index, ArgumentTable::kSamplerSlots, "sampler");
    commandBuffer_->retain(sampler);
    table_.samplers[index] = sampler.get();
}

void ArgumentBindings::setAccelerationStructure(const std::shared_ptr<AccelerationStructure>& structure,
                                                std::uint32_t index) {
    checkIndex(index, ArgumentTable::kBufferSlots, "buffer");
    // The conversion to a const void pointer shares the same ownership count, so the structure is
    // still destroyed as its real type.
    commandBuffer_->retain(std::shared_ptr<const void>(structure));
    buffers_[index] = nullptr;
    table_.bufferData[index] = nullptr;
    table_.bufferLength[index] = 0;
    table_.accelerationStructures[index] = structure.get();
}

} // namespace qm::gpu
