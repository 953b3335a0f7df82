/*
 * Turns fill, copy and mipmap requests into closures on a command buffer, which later runs them on
 * the CPU. A recording call checks that the encoder is open, validates its arguments, has the
 * command buffer retain the resources, and only then encodes the closure. Closures hold raw
 * resource pointers and plain values, never the encoder, so the encoder may go away before the
 * work runs. Bad arguments throw to the caller at encode time, whereas an exception inside a
 * closure becomes the command buffer's error.
 */
#include "gpu/BlitEncoder.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/Parallel.hpp"
#include "gpu/Texture.hpp"

namespace qm::gpu {

namespace {

// Compares by subtraction because offset + length could wrap around; the first test keeps length()
// - offset from going below zero. With a 256-byte buffer, offset 192 and length 64 pass, while
// length 65 throws. An empty range at offset 256 is accepted.
void checkRange(const Buffer& buffer, std::size_t offset, std::size_t length, const char* what) {
    if (offset > buffer.length() || length > buffer.length() - offset)
        throw std::out_of_range(std::string(what) + ": range [" + std::to_string(offset) + ", +" +
                                std::to_string(length) + ") is outside a buffer of " +
                                std::to_string(buffer.length()) + " bytes");
}

// Allows one flat slice: o.z must be 0 and the depth 1. The sums are widened to 64 bits so that an
// origin near the 32-bit limit can't wrap back into range.
void checkTextureRegion(const Texture& t, std::uint32_t slice, std::uint32_t level, Origin o, Size s,
                        const char* what) {
    // The level test comes first so that levelWidth() and levelHeight() are asked only about an
    // existing level.
    if (level >= t.mipmapLevelCount() || slice >= t.arrayLength() || o.z != 0 || s.depth != 1 ||
        std::uint64_t(o.x) + s.width > t.levelWidth(level) ||
        std::uint64_t(o.y) + s.height > t.levelHeight(level))
        throw std::out_of_range(std::string(what) + ": region is outside the texture");
}

// Bytes a buffer must hold for `rows` rows of `rowBytes` at a pitch of `bytesPerRow`, overflow-checked.
std::size_t spanBytes(std::size_t rows, std::size_t rowBytes, std::size_t bytesPerRow, const char* what) {
    if (bytesPerRow < rowBytes)
        throw std::out_of_range(std::string(what) + ": bytesPerRow is shorter than a row");
    // Has to come before the next test, where rows - 1 would wrap to SIZE_MAX.
    if (rows == 0) return 0;
    // A pitch of 0 gets here only with rowBytes 0; the substitute divisor of 1 avoids dividing by
    // zero.
    if (rows - 1 > (SIZE_MAX - rowBytes) / (bytesPerRow ? bytesPerRow : 1))
        throw std::out_of_range(std::string(what) + ": copy size overflows");
    // The last row counts without its padding, so 3 rows of 16 bytes at a pitch of 64 need 2 * 64
    // + 16 = 144 bytes, not 192.
    return (rows - 1) * bytesPerRow + rowBytes;
}

} // namespace

std::shared_ptr<BlitEncoder> BlitEncoder::make(std::shared_ptr<CommandBuffer> commandBuffer) {
    std::shared_ptr<BlitEncoder> encoder(new BlitEncoder());
    encoder->commandBuffer_ = std::move(commandBuffer);
    return encoder;
}

BlitEncoder::~BlitEncoder() = default;

void BlitEncoder::checkOpen() const {
    if (ended_) throw std::logic_error("blit encoder used after endEncoding");
}

void BlitEncoder::fill(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t length,
                       std::uint8_t value) {
    checkOpen();
    if (!buffer) throw std::invalid_argument("fill: no buffer");
    checkRange(*buffer, offset, length, "fill");
    // The closure below keeps only a raw pointer, so this reference is what holds the buffer until
    // the work has run, even if the caller drops its own.
    commandBuffer_->retain(buffer);
    Buffer* b = buffer.get();
    commandBuffer_->encodeWork([b, offset, length, value] {
        std::memset(static_cast<std::byte*>(b->contents()) + offset, value, length);
    });
}

void BlitEncoder::copy(const std::shared_ptr<Buffer>& source, std::size_t sourceOffset,
                       const std::shared_ptr<Buffer>& destination, std::size_t destinationOffset,
                       std::size_t size) {
    checkOpen();
    if (!source || !destination) throw std::invalid_argument("copy: no buffer");
    checkRange(*source, sourceOffset, size, "copy source");
    checkRange(*destination, destinationOffset, size, "copy destination");
    commandBuffer_->retain(source);
    commandBuffer_->retain(destination);
    Buffer* s = source.get();
    Buffer* d = destination.get();
    commandBuffer_->encodeWork([s, d, sourceOffset, destinationOffset, size] {
        // memmove, since source and destination may be the same buffer with overlapping ranges.
        std::memmove(static_cast<std::byte*>(d->contents()) + destinationOffset,
                     static_cast<const std::byte*>(s->contents()) + sourceOffset, size);
    });
}

void BlitEncoder::copy(const std::shared_ptr<Texture>& source, std::uint32_t sourceSlice,
                       std::uint32_t sourceLevel, Origin sourceOrigin, Size sourceSize,
                       const std::shared_ptr<Buffer>& destination, std::size_t destinationOffset,
                       std::size_t destinationBytesPerRow) {
    checkOpen();
    if (!source || !destination) throw std::invalid_argument("copy: no texture or buffer");
    checkTextureRegion(*source, sourceSlice, sourceLevel, sourceOrigin, sourceSize, "copy source");
    const std::size_t rowBytes = std::size_t(sourceSize.width) * source->texelStride();
    checkRange(*destination, destinationOffset,
               spanBytes(sourceSize.height, rowBytes, destinationBytesPerRow, "copy destination"),
               "copy destination");
    commandBuffer_->retain(source);
    commandBuffer_->retain(destination);
    Texture* t = source.get();
    Buffer* b = destination.get();
    commandBuffer_->encodeWork([=] {
        t->getBytes(static_cast<std::byte*>(b->contents()) + destinationOffset, destinationBytesPerRow,
                    Region{sourceOrigin, sourceSize}, sourceLevel, sourceSlice);
    });
}

void BlitEncoder::copy(const std::shared_ptr<Buffer>& source, std::size_t sourceOffset,
                       std::size_t sourceBytesPerRow, Size sourceSize,
                       const std::shared_ptr<Texture>& destination, std::uint32_t destinationSlice,
                       std::uint32_t destinationLevel, Origin destinationOrigin) {
    checkOpen();
    if (!source || !destination) throw std::invalid_argument("copy: no buffer or texture");
    checkTextureRegion(*destination, destinationSlice, destinationLevel, destinationOrigin, sourceSize,
                       "copy destination");
    // A buffer has no pixel format, so the destination's texel stride decides how many source
    // bytes make a row.
    const std::size_t rowBytes = std::size_t(sourceSize.width) * destination->texelStride();
    checkRange(*source, sourceOffset,
               spanBytes(sourceSize.height, rowBytes, sourceBytesPerRow, "copy source"), "copy source");
    commandBuffer_->retain(source);
    commandBuffer_->retain(destination);
    Buffer* b = source.get();
    Texture* t = destination.get();
    commandBuffer_->encodeWork([=] {
        t->replaceRegion(Region{destinationOrigin, sourceSize}, destinationLevel, destinationSlice,
                         static_cast<const std::byte*>(b->contents()) + sourceOffset, sourceBytesPerRow);
    });
}

void BlitEncoder::copy(const std::shared_ptr<Texture>& source, std::uint32_t sourceSlice,
                       std::uint32_t sourceLevel, Origin sourceOrigin, Size sourceSize,
                       const std::shared_ptr<Texture>& destination, std::uint32_t destinationSlice,
                       std::uint32_t destinationLevel, Origin destinationOrigin) {
    checkOpen();
    if (!source || !destination) throw std::invalid_argument("copy: no texture");
    // The closure uses one stride and one row size for both sides and copies bytes without
    // conversion, so the layouts have to match.
    if (source->pixelFormat() != destination->pixelFormat() ||
        source->sampleCount() != destination->sampleCount())
        throw std::invalid_argument("copy: textures differ in format or sample count");
    checkTextureRegion(*source, sourceSlice, sourceLevel, sourceOrigin, sourceSize, "copy source");
    checkTextureRegion(*destination, destinationSlice, destinationLevel, destinationOrigin, sourceSize,
                       "copy destination");
    commandBuffer_->retain(source);
    commandBuffer_->retain(destination);
    Texture* s = source.get();
    Texture* d = destination.get();
    commandBuffer_->encodeWork([=] {
        const std::size_t stride = s->texelStride();
        const std::size_t rowBytes = std::size_t(sourceSize.width) * stride;
        const std::byte* sb = s->levelData(sourceLevel, sourceSlice);
        std::byte* db = d->levelData(destinationLevel, destinationSlice);
        // Rows lie level width times stride apart, and the two levels may differ in width. At
        // stride 4 and width 8, origin (2, 1) starts at byte (1 * 8 + 2) * 4 = 40.
        const std::size_t sw = s->levelWidth(sourceLevel), dw = d->levelWidth(destinationLevel);
        for (std::uint32_t y = 0; y < sourceSize.height; ++y) {
            std::memmove(db + ((destinationOrigin.y + y) * dw + destinationOrigin.x) * stride,
                         sb + ((sourceOrigin.y + y) * sw + sourceOrigin.x) * stride, rowBytes);
        }
    });
}

void BlitEncoder::generateMipmaps(const std::shared_ptr<Texture>& texture) {
    checkOpen();
    if (!texture) throw std::invalid_argument("generateMipmaps: no texture");
    if (texture->sampleCount() != 1) throw std::invalid_argument("generateMipmaps: multisample texture");
    commandBuffer_->retain(texture);
    Texture* t = texture.get();
    commandBuffer_->encodeWork([t] {
        for (std::uint32_t slice = 0; slice < t->arrayLength(); ++slice) {
            // Levels go in ascending order, as each one is averaged from the level before it; the
            // rows of one level must be finished before the next begins. A texture with a single
            // level is left as it is.
            for (std::uint32_t level = 1; level < t->mipmapLevelCount(); ++level) {
                const std::uint32_t sw = t->levelWidth(level - 1), sh = t->levelHeight(level - 1);
                const std::uint32_t dw = t->levelWidth(level), dh = t->levelHeight(level);
                parallelFor(dh, 1, [&](std::uint64_t begin, std::uint64_t end) {
                    for (std::uint32_t y = std::uint32_t(begin); y != std::uint32_t(end); ++y) {
                        // Source rows and columns of this texel; an odd last row or column joins the last
                        // texel.
                        const std::uint32_t y0 = std::min(2 * y, sh - 1);
                        // With sh = 5 and dh = 2, y = 0 averages rows 0 to 1 and y = 1 averages
                        // rows 2 to 4.
                        const std::uint32_t y1 = (y + 1 == dh) ? sh - 1 : std::min(2 * y + 1, sh - 1);
                        for (std::uint32_t x = 0; x < dw; ++x) {
                            const std::uint32_t x0 = std::min(2 * x, sw - 1);
                            const std::uint32_t x1 = (x + 1 == dw) ? sw - 1 : std::min(2 * x + 1, sw - 1);
                            float4 sum(0.0f);
                            for (std::uint32_t sy = y0; sy <= y1; ++sy)
                                for (std::uint32_t sx = x0; sx <= x1; ++sx)
                                    sum += t->fetch(sx, sy, slice, level - 1);
                            // Divides by the number of texels actually summed: 4 for a plain 2 x 2
                            // box, 6 where one odd edge is folded in, 9 in the last corner of a 5
                            // x 5 source.
                            t->write(sum / float((x1 - x0 + 1) * (y1 - y0 + 1)), uint2(x, y), slice, level);
                        }
                    }
                });
            }
        }
    });
}

// Only closes the encoder: the work went to the command buffer call by call, so nothing is
// submitted here. A second call throws.
void BlitEncoder::endEncoding() {
    checkOpen();
    ended_ = true;
}

} // namespace qm::gpu
