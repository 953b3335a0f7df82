#pragma once
// Records copies, fills and mipmap generation into a command buffer; they run in encode order with the rest
// of the buffer's work. Owner: the encoding thread, until endEncoding().
// Ranges are checked when encoded: a range outside a resource throws std::out_of_range.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gpu/Types.hpp"

namespace qm::gpu {

class Buffer;
class Texture;
class CommandBuffer;

class BlitEncoder final {
public:
    ~BlitEncoder();
    BlitEncoder(const BlitEncoder&) = delete;
    BlitEncoder& operator=(const BlitEncoder&) = delete;

    // Sets every byte of [offset, offset + length) to `value`.
    void fill(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t length,
              std::uint8_t value);
    void copy(const std::shared_ptr<Buffer>& source, std::size_t sourceOffset,
              const std::shared_ptr<Buffer>& destination, std::size_t destinationOffset, std::size_t size);
    // A region of one level and slice into rows of `destinationBytesPerRow` bytes.
    void copy(const std::shared_ptr<Texture>& source, std::uint32_t sourceSlice, std::uint32_t sourceLevel,
              Origin sourceOrigin, Size sourceSize, const std::shared_ptr<Buffer>& destination,
              std::size_t destinationOffset, std::size_t destinationBytesPerRow);
    void copy(const std::shared_ptr<Buffer>& source, std::size_t sourceOffset, std::size_t sourceBytesPerRow,
              Size sourceSize, const std::shared_ptr<Texture>& destination, std::uint32_t destinationSlice,
              std::uint32_t destinationLevel, Origin destinationOrigin);
    // Same-format texture to texture copy of one region.
    void copy(const std::shared_ptr<Texture>& source, std::uint32_t sourceSlice, std::uint32_t sourceLevel,
              Origin sourceOrigin, Size sourceSize, const std::shared_ptr<Texture>& destination,
              std::uint32_t destinationSlice, std::uint32_t destinationLevel, Origin destinationOrigin);
    // Fills every level past 0 of every slice with a 2 x 2 box filter of the level above (in linear space for
    // sRGB formats; odd edges fold the last row or column in).
    void generateMipmaps(const std::shared_ptr<Texture>& texture);

    void endEncoding();

    // Internal: made by CommandBuffer::makeBlitCommandEncoder.
    static std::shared_ptr<BlitEncoder> make(std::shared_ptr<CommandBuffer> commandBuffer);

private:
    BlitEncoder() = default;
    void checkOpen() const;

    std::shared_ptr<CommandBuffer> commandBuffer_;
    bool ended_ = false;
};

} // namespace qm::gpu
