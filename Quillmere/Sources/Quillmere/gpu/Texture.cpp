/*
 * Lays a texture's levels and slices out in one block of host memory, and copies regions between
 * that block and the caller's rows. A descriptor must pass validation before its sizes are used,
 * since the limits there keep the level table and the size sums in range. The level table filled
 * at creation then serves both the host copies here and the inline texel accessors. The byte count
 * charged to the device's ledger at creation is given back on destruction.
 */
#include "gpu/Texture.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "gpu/HostMemory.hpp"

namespace qm::gpu {

namespace {
// Entry i holds the linear value of i / 255, so reading an sRGB texel costs one lookup per colour
// channel instead of the curve. Alpha does not go through the table.
std::array<float, 256> makeSrgbDecode() {
    std::array<float, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = srgbToLinear(float(i) / 255.0f);
    return table;
}
} // namespace

const std::array<float, 256> Texture::kSrgbDecode = makeSrgbDecode();

// A plain cast would accept any number, so each enumerator's raw value has to be listed here too.
// Raw 0 gives `invalid`, not nullopt; validDescriptor turns that away later.
std::optional<PixelFormat> pixelFormatFromRaw(std::uint32_t raw) {
    switch (raw) {
    case 0:
    case 25:
    case 55:
    case 65:
    case 70:
    case 71:
    case 80:
    case 115:
    case 123:
    case 125:
    case 252:
        return static_cast<PixelFormat>(raw);
    default:
        return std::nullopt;
    }
}

std::size_t bytesPerPixel(PixelFormat format) {
    switch (format) {
    case PixelFormat::r16Float:
        return 2;
    case PixelFormat::r32Float:
    case PixelFormat::rg16Float:
    case PixelFormat::rgba8Unorm:
    case PixelFormat::rgba8Unorm_srgb:
    case PixelFormat::bgra8Unorm:
    case PixelFormat::depth32Float:
        return 4;
    case PixelFormat::rgba16Float:
        return 8;
    case PixelFormat::rgba32Uint:
    case PixelFormat::rgba32Float:
        return 16;
    case PixelFormat::invalid:
        break;
    }
    // Zero marks a format that has no storage, which validDescriptor relies on to refuse it.
    return 0;
}

bool isUintFormat(PixelFormat format) {
    return format == PixelFormat::rgba32Uint;
}

TextureDescriptor TextureDescriptor::texture2D(PixelFormat format, std::uint32_t width, std::uint32_t height,
                                               bool mipmapped) {
    TextureDescriptor d;
    d.pixelFormat = format;
    d.width = width;
    d.height = height;
    d.mipmapLevelCount = mipmapped ? fullMipCount(width, height) : 1;
    return d;
}

// Halves the larger side until it reaches 1: 300 x 200 goes 300, 150, 75, 37, 18, 9, 4, 2, 1, so 9
// levels. The largest allowed side, 16384, gives 15, which is kMaxLevels; raising one limit means
// raising the other.
std::uint32_t TextureDescriptor::fullMipCount(std::uint32_t width, std::uint32_t height) {
    std::uint32_t n = 1;
    for (std::uint32_t s = std::max(width, height); s > 1; s >>= 1) ++n;
    return n;
}

bool Texture::validDescriptor(const TextureDescriptor& d) {
    if (bytesPerPixel(d.pixelFormat) == 0) return false;
    if (d.width < 1 || d.height < 1 || d.width > kMaxDimension || d.height > kMaxDimension) return false;
    if (d.arrayLength < 1 || d.arrayLength > kMaxArrayLength) return false;
    if (d.mipmapLevelCount < 1 || d.mipmapLevelCount > TextureDescriptor::fullMipCount(d.width, d.height))
        return false;
    // Only arrays may have several slices, and a multisample texture has a single level. A type
    // outside the enumerators falls through to false.
    switch (d.textureType) {
    case TextureType::type2D:
        return d.arrayLength == 1 && d.sampleCount == 1;
    case TextureType::type2DArray:
        return d.sampleCount == 1;
    case TextureType::type2DMultisample:
        return d.arrayLength == 1 && d.mipmapLevelCount == 1 &&
               (d.sampleCount == 1 || d.sampleCount == 2 || d.sampleCount == 4 || d.sampleCount == 8);
    }
    return false;
}

std::shared_ptr<Texture> Texture::make(Device& device, const TextureDescriptor& d) {
    if (!validDescriptor(d)) return nullptr;
    std::shared_ptr<Texture> t(new Texture());
    t->desc_ = d;
    t->pixelBytes_ = bytesPerPixel(d.pixelFormat);
    t->texelStride_ = t->pixelBytes_ * d.sampleCount;
    // Levels one after another, each holding its slices; sizes fit easily in 64 bits under the limits above.
    std::size_t offset = 0;
    // A 4 x 2 rgba8Unorm texture with 3 levels puts 32 bytes at offset 0, 8 at 32 and 4 at 40, 44
    // in total. The short side reaches 0 when shifted, hence the floor of 1.
    for (std::uint32_t level = 0; level < d.mipmapLevelCount; ++level) {
        Level& l = t->levels_[level];
        l.width = std::max(1u, d.width >> level);
        l.height = std::max(1u, d.height >> level);
        l.offset = offset;
        l.sliceStride = std::size_t(l.width) * l.height * t->texelStride_;
        offset += l.sliceStride * d.arrayLength;
    }
    // Rounds up to a multiple of 64 with at least 16 spare bytes after the last texel: 48 gives
    // 64, 49 gives 128. The ledger counts only the texel bytes.
    const std::size_t reserved = (offset + 16 + 63) / 64 * 64;
    if (!device.reserveAllocation(offset)) return nullptr;
    void* data = allocateHostMemory(reserved);
    if (!data) return nullptr;
    t->data_ = static_cast<std::byte*>(data);
    t->size_ = offset;
    t->ledger_ = device.ledger();
    t->ledger_->allocated.fetch_add(offset);
    return t;
}

Texture::~Texture() {
    // The ledger is set only once the memory is held, so a texture abandoned halfway through
    // make() subtracts nothing.
    if (ledger_) ledger_->allocated.fetch_sub(size_);
    freeHostMemory(data_);
}

namespace {
void checkRegion(const Region& r, std::uint32_t levelWidth, std::uint32_t levelHeight, std::uint32_t level,
                 std::uint32_t levels, std::uint32_t slice, std::uint32_t slices) {
    if (level >= levels)
        throw std::out_of_range("mipmap level " + std::to_string(level) + " is past the texture");
    if (slice >= slices) throw std::out_of_range("slice " + std::to_string(slice) + " is past the texture");
    if (r.origin.z != 0 || r.size.depth != 1) throw std::out_of_range("a 2D region has depth 1");
    // Adding in 64 bits keeps an origin near the 32-bit maximum from wrapping round to a small
    // value that would pass.
    if (std::uint64_t(r.origin.x) + r.size.width > levelWidth ||
        std::uint64_t(r.origin.y) + r.size.height > levelHeight)
        throw std::out_of_range("region is outside the texture level");
}
} // namespace

void Texture::replaceRegion(const Region& region, std::uint32_t level, std::uint32_t slice, const void* bytes,
                            std::size_t bytesPerRow) {
    // The level is capped only so that these lookups stay inside the table; checkRegion gets the
    // real level and throws before the sizes matter.
    checkRegion(region, levels_[std::min(level, kMaxLevels - 1)].width,
                levels_[std::min(level, kMaxLevels - 1)].height, level, desc_.mipmapLevelCount, slice,
                desc_.arrayLength);
    const std::size_t rowBytes = std::size_t(region.size.width) * texelStride_;
    if (bytesPerRow < rowBytes) throw std::out_of_range("bytesPerRow is shorter than one row of the region");
    const Level& l = levels_[level];
    const auto* src = static_cast<const std::byte*>(bytes);
    std::byte* base = levelData(level, slice);
    for (std::uint32_t y = 0; y < region.size.height; ++y) {
        // Rows in the texture are packed at the level's full width, while the source steps by
        // bytesPerRow. In an rgba8Unorm level 8 wide, a region at (2, 3) starts at byte (3 * 8 +
        // 2) * 4 = 104.
        std::memcpy(base + ((std::size_t(region.origin.y) + y) * l.width + region.origin.x) * texelStride_,
                    src + std::size_t(y) * bytesPerRow, rowBytes);
    }
}

void Texture::getBytes(void* bytes, std::size_t bytesPerRow, const Region& region, std::uint32_t level,
                       std::uint32_t slice) const {
    checkRegion(region, levels_[std::min(level, kMaxLevels - 1)].width,
                levels_[std::min(level, kMaxLevels - 1)].height, level, desc_.mipmapLevelCount, slice,
                desc_.arrayLength);
    const std::size_t rowBytes = std::size_t(region.size.width) * texelStride_;
    if (bytesPerRow < rowBytes) throw std::out_of_range("bytesPerRow is shorter than one row of the region");
    const Level& l = levels_[level];
    auto* dst = static_cast<std::byte*>(bytes);
    const std::byte* base = levelData(level, slice);
    for (std::uint32_t y = 0; y < region.size.height; ++y) {
        // Writes only rowBytes per row, so any padding up to bytesPerRow in the caller's buffer
        // keeps its old contents.
        std::memcpy(dst + std::size_t(y) * bytesPerRow,
                    base + ((std::size_t(region.origin.y) + y) * l.width + region.origin.x) * texelStride_,
                    rowBytes);
    }
}

} // namespace qm::gpu
