#pragma once
// Images in device memory: 2D, 2D array and 2D multisample, with mip levels, zero-filled when made.
// Owner: shared; kernels read and write texels through the inline accessors (no allocation, no locks);
// the host uses replaceRegion/getBytes only while no queued work uses the texture.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "gpu/Device.hpp"
#include "gpu/Types.hpp"
#include "gpu/VectorTypes.hpp"

namespace qm::gpu {

enum class PixelFormat : std::uint32_t {
    invalid = 0,
    r16Float = 25,
    r32Float = 55,
    rg16Float = 65,
    rgba8Unorm = 70,
    rgba8Unorm_srgb = 71,
    bgra8Unorm = 80,
    rgba16Float = 115,
    rgba32Uint = 123,
    rgba32Float = 125,
    depth32Float = 252,
};

std::optional<PixelFormat> pixelFormatFromRaw(std::uint32_t raw);
// Bytes of one texel (one sample); 0 for invalid.
std::size_t bytesPerPixel(PixelFormat format);
bool isUintFormat(PixelFormat format);

enum class TextureType : std::uint32_t { type2D = 2, type2DArray = 3, type2DMultisample = 4 };

inline std::optional<TextureType> textureTypeFromRaw(std::uint32_t raw) {
    if (raw < 2 || raw > 4) return std::nullopt;
    return static_cast<TextureType>(raw);
}

// Usage flags, recorded as given (every texture here supports every use).
enum TextureUsage : std::uint32_t {
    textureUsageUnknown = 0,
    textureUsageShaderRead = 1,
    textureUsageShaderWrite = 2,
    textureUsageRenderTarget = 4,
    textureUsagePixelFormatView = 0x10,
};

struct TextureDescriptor {
    TextureType textureType = TextureType::type2D;
    PixelFormat pixelFormat = PixelFormat::rgba8Unorm;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t mipmapLevelCount = 1;
    std::uint32_t sampleCount = 1;
    std::uint32_t arrayLength = 1;
    std::uint32_t usage = textureUsageShaderRead;
    StorageMode storageMode = StorageMode::shared;

    static TextureDescriptor texture2D(PixelFormat format, std::uint32_t width, std::uint32_t height,
                                       bool mipmapped);
    // Levels of a full mip chain down to 1 x 1.
    static std::uint32_t fullMipCount(std::uint32_t width, std::uint32_t height);
};

class Texture final {
public:
    static constexpr std::uint32_t kMaxDimension = 16384;
    static constexpr std::uint32_t kMaxArrayLength = 2048;
    static constexpr std::uint32_t kMaxLevels = 15;

    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    TextureType textureType() const { return desc_.textureType; }
    PixelFormat pixelFormat() const { return desc_.pixelFormat; }
    std::uint32_t width() const { return desc_.width; }
    std::uint32_t height() const { return desc_.height; }
    std::uint32_t mipmapLevelCount() const { return desc_.mipmapLevelCount; }
    std::uint32_t sampleCount() const { return desc_.sampleCount; }
    std::uint32_t arrayLength() const { return desc_.arrayLength; }
    std::uint32_t usage() const { return desc_.usage; }
    StorageMode storageMode() const { return desc_.storageMode; }
    const TextureDescriptor& descriptor() const { return desc_; }
    std::size_t allocatedSize() const { return size_; }

    std::uint32_t levelWidth(std::uint32_t level) const { return levels_[level].width; }
    std::uint32_t levelHeight(std::uint32_t level) const { return levels_[level].height; }

    // Host copies of a region of one level and slice; rows of `bytesPerRow` bytes in the texture's own texel
    // layout (samples of a pixel adjacent for a multisample texture). Throw std::out_of_range for a region,
    // level or slice outside the texture, or rows shorter than the region.
    void replaceRegion(const Region& region, std::uint32_t level, std::uint32_t slice, const void* bytes,
                       std::size_t bytesPerRow);
    void replaceRegion(const Region& region, std::uint32_t level, const void* bytes,
                       std::size_t bytesPerRow) {
        replaceRegion(region, level, 0, bytes, bytesPerRow);
    }
    void getBytes(void* bytes, std::size_t bytesPerRow, const Region& region, std::uint32_t level,
                  std::uint32_t slice = 0) const;

    // Kernel access. Coordinates outside the level, slice or sample range read zero and ignore writes.
    // Float reads decode the format (sRGB to linear, BGRA to RGBA order, half to float, depth in x).
    float4 read(uint2 coord, std::uint32_t slice = 0, std::uint32_t level = 0) const {
        const std::byte* p = texel(coord, slice, level, 0);
        return p ? decode(p) : float4(0.0f);
    }
    // Four texels of level 0 and slice 0, each as read() gives it, with one format dispatch.
    void readFour(const uint2 coords[4], float4 out[4]) const {
        const std::byte* p[4];
        for (int k = 0; k < 4; ++k) p[k] = texel(coords[k], 0, 0, 0);
        switch (desc_.pixelFormat) {
        case PixelFormat::rgba16Float:
            for (int k = 0; k < 4; ++k) out[k] = p[k] ? decodeHalf4(p[k]) : float4(0.0f);
            return;
        case PixelFormat::r16Float:
            for (int k = 0; k < 4; ++k) {
                std::uint16_t h = 0;
                if (p[k]) std::memcpy(&h, p[k], 2);
                out[k] = p[k] ? float4(halfToFloat(h), 0.0f, 0.0f, 1.0f) : float4(0.0f);
            }
            return;
        case PixelFormat::rgba32Float:
            for (int k = 0; k < 4; ++k) {
                out[k] = float4(0.0f);
                if (p[k]) std::memcpy(&out[k], p[k], 16);
            }
            return;
        default:
            for (int k = 0; k < 4; ++k) out[k] = p[k] ? decode(p[k]) : float4(0.0f);
            return;
        }
    }
    uint4 readUint(uint2 coord, std::uint32_t slice = 0, std::uint32_t level = 0) const {
        const std::byte* p = texel(coord, slice, level, 0);
        return p ? decodeUint(p) : uint4(0u);
    }
    // One sample of a multisample texture (or sample 0 of any other).
    float4 readSample(uint2 coord, std::uint32_t sampleIndex) const {
        const std::byte* p = texel(coord, 0, 0, sampleIndex);
        return p ? decode(p) : float4(0.0f);
    }
    void write(float4 value, uint2 coord, std::uint32_t slice = 0, std::uint32_t level = 0) {
        if (std::byte* p = texelMut(coord, slice, level, 0)) encode(value, p);
    }
    void write(uint4 value, uint2 coord, std::uint32_t slice = 0, std::uint32_t level = 0) {
        if (std::byte* p = texelMut(coord, slice, level, 0)) encodeUint(value, p);
    }
    void writeSample(float4 value, uint2 coord, std::uint32_t sampleIndex) {
        if (std::byte* p = texelMut(coord, 0, 0, sampleIndex)) encode(value, p);
    }

    // Unchecked access for samplers: (x, y) inside the level, slice and level valid.
    float4 fetch(std::uint32_t x, std::uint32_t y, std::uint32_t slice, std::uint32_t level) const {
        const Level& l = levels_[level];
        return decode(data_ + l.offset + slice * l.sliceStride +
                      (std::size_t(y) * l.width + x) * texelStride_);
    }

    // The four texels (x[0], y[0]), (x[1], y[0]), (x[0], y[1]), (x[1], y[1]) of a bilinear footprint, as
    // fetch() reads them; a negative coordinate reads zero.
    [[gnu::always_inline]] void fetchQuad(const int x[2], const int y[2], std::uint32_t slice,
                                          std::uint32_t level, float4 out[4]) const {
        const Level& l = levels_[level];
        const std::byte* base = data_ + l.offset + slice * l.sliceStride;
        if (x[0] == x[1] && y[0] == y[1] && x[0] >= 0 && y[0] >= 0) {
            // One texel under the whole footprint (a level one texel wide and high): decoded once.
            out[0] = decode(base + (std::size_t(y[0]) * l.width + std::size_t(x[0])) * texelStride_);
            out[1] = out[2] = out[3] = out[0];
            return;
        }
        const std::byte* p[4];
        for (int k = 0; k < 4; ++k) {
            const int tx = x[k & 1], ty = y[k >> 1];
            p[k] = tx < 0 || ty < 0 ? nullptr
                                    : base + (std::size_t(ty) * l.width + std::size_t(tx)) * texelStride_;
        }
        switch (desc_.pixelFormat) {
        case PixelFormat::rgba8Unorm_srgb:
            for (int k = 0; k < 4; ++k) {
                const auto* b = reinterpret_cast<const std::uint8_t*>(p[k]);
                out[k] =
                    b ? float4(kSrgbDecode[b[0]], kSrgbDecode[b[1]], kSrgbDecode[b[2]], unorm8ToFloat(b[3]))
                      : float4(0.0f);
            }
            return;
        case PixelFormat::rgba8Unorm:
            for (int k = 0; k < 4; ++k) {
                const auto* b = reinterpret_cast<const std::uint8_t*>(p[k]);
                out[k] = b ? float4(unorm8ToFloat(b[0]), unorm8ToFloat(b[1]), unorm8ToFloat(b[2]),
                                    unorm8ToFloat(b[3]))
                           : float4(0.0f);
            }
            return;
        default:
            for (int k = 0; k < 4; ++k) out[k] = p[k] ? decode(p[k]) : float4(0.0f);
            return;
        }
    }

    // Raw texel bytes of one level and slice (rows of levelWidth x texel size, samples adjacent).
    std::byte* levelData(std::uint32_t level, std::uint32_t slice) const {
        return data_ + levels_[level].offset + slice * levels_[level].sliceStride;
    }
    std::size_t texelStride() const { return texelStride_; }
    // One sample's bytes in the texture's format, decoded or encoded as read() and write() do.
    float4 decodeTexel(const std::byte* p) const { return decode(p); }
    void encodeTexel(float4 value, std::byte* p) const { encode(value, p); }
    // Four halves (the bytes of an rgba16Float texel) to floats (exact), with one conversion instruction
    // where the processor has F16C.
    [[gnu::always_inline]] static float4 decodeHalf4(const std::byte* p) {
#if defined(__F16C__)
        std::uint64_t bits;
        std::memcpy(&bits, p, 8);
        float4 v;
        _mm_storeu_ps(&v.x, _mm_cvtph_ps(_mm_cvtsi64_si128(static_cast<long long>(bits))));
        return v;
#else
        std::uint16_t h[4];
        std::memcpy(h, p, 8);
        return float4(halfToFloat(h[0]), halfToFloat(h[1]), halfToFloat(h[2]), halfToFloat(h[3]));
#endif
    }

    // Internal: made by Device::makeTexture; null on an invalid descriptor or when memory cannot be had.
    static std::shared_ptr<Texture> make(Device& device, const TextureDescriptor& descriptor);
    static bool validDescriptor(const TextureDescriptor& descriptor);

private:
    Texture() = default;

    struct Level {
        std::uint32_t width = 0, height = 0;
        std::size_t offset = 0, sliceStride = 0;
    };

    const std::byte* texel(uint2 c, std::uint32_t slice, std::uint32_t level, std::uint32_t sample) const {
        if (level >= desc_.mipmapLevelCount || slice >= desc_.arrayLength || sample >= desc_.sampleCount)
            return nullptr;
        const Level& l = levels_[level];
        if (c.x >= l.width || c.y >= l.height) return nullptr;
        return data_ + l.offset + slice * l.sliceStride + (std::size_t(c.y) * l.width + c.x) * texelStride_ +
               sample * pixelBytes_;
    }
    std::byte* texelMut(uint2 c, std::uint32_t slice, std::uint32_t level, std::uint32_t sample) {
        return const_cast<std::byte*>(texel(c, slice, level, sample));
    }

    // Inlined into every kernel's reads (one switch on a format the caller's loop keeps fixed).
    [[gnu::always_inline]] float4 decode(const std::byte* p) const {
        switch (desc_.pixelFormat) {
        case PixelFormat::rgba8Unorm: {
            const auto* b = reinterpret_cast<const std::uint8_t*>(p);
            return float4(unorm8ToFloat(b[0]), unorm8ToFloat(b[1]), unorm8ToFloat(b[2]), unorm8ToFloat(b[3]));
        }
        case PixelFormat::rgba8Unorm_srgb: {
            const auto* b = reinterpret_cast<const std::uint8_t*>(p);
            return float4(kSrgbDecode[b[0]], kSrgbDecode[b[1]], kSrgbDecode[b[2]], unorm8ToFloat(b[3]));
        }
        case PixelFormat::bgra8Unorm: {
            const auto* b = reinterpret_cast<const std::uint8_t*>(p);
            return float4(unorm8ToFloat(b[2]), unorm8ToFloat(b[1]), unorm8ToFloat(b[0]), unorm8ToFloat(b[3]));
        }
        case PixelFormat::rgba16Float:
            return decodeHalf4(p);
        case PixelFormat::rg16Float: {
            std::uint16_t h[2];
            std::memcpy(h, p, 4);
            return float4(halfToFloat(h[0]), halfToFloat(h[1]), 0.0f, 1.0f);
        }
        case PixelFormat::r16Float: {
            std::uint16_t h;
            std::memcpy(&h, p, 2);
            return float4(halfToFloat(h), 0.0f, 0.0f, 1.0f);
        }
        case PixelFormat::rgba32Float: {
            float4 v;
            std::memcpy(&v, p, 16);
            return v;
        }
        case PixelFormat::r32Float:
        case PixelFormat::depth32Float: {
            float f;
            std::memcpy(&f, p, 4);
            return float4(f, 0.0f, 0.0f, 1.0f);
        }
        case PixelFormat::rgba32Uint: {
            uint4 u;
            std::memcpy(&u, p, 16);
            return float4(u);
        }
        case PixelFormat::invalid:
            break;
        }
        return float4(0.0f);
    }

    uint4 decodeUint(const std::byte* p) const {
        if (desc_.pixelFormat == PixelFormat::rgba32Uint) {
            uint4 u;
            std::memcpy(&u, p, 16);
            return u;
        }
        std::uint32_t raw[4] = {0, 0, 0, 0};
        std::memcpy(raw, p, std::min<std::size_t>(pixelBytes_, 16));
        return uint4(raw[0], raw[1], raw[2], raw[3]);
    }

    void encode(float4 v, std::byte* p) const {
        switch (desc_.pixelFormat) {
        case PixelFormat::rgba8Unorm: {
            const std::uint8_t b[4] = {floatToUnorm8(v.x), floatToUnorm8(v.y), floatToUnorm8(v.z),
                                       floatToUnorm8(v.w)};
            std::memcpy(p, b, 4);
            break;
        }
        case PixelFormat::rgba8Unorm_srgb: {
            const std::uint8_t b[4] = {floatToUnorm8(linearToSrgb(v.x)), floatToUnorm8(linearToSrgb(v.y)),
                                       floatToUnorm8(linearToSrgb(v.z)), floatToUnorm8(v.w)};
            std::memcpy(p, b, 4);
            break;
        }
        case PixelFormat::bgra8Unorm: {
            const std::uint8_t b[4] = {floatToUnorm8(v.z), floatToUnorm8(v.y), floatToUnorm8(v.x),
                                       floatToUnorm8(v.w)};
            std::memcpy(p, b, 4);
            break;
        }
        case PixelFormat::rgba16Float: {
            const std::uint16_t h[4] = {floatToHalf(v.x), floatToHalf(v.y), floatToHalf(v.z),
                                        floatToHalf(v.w)};
            std::memcpy(p, h, 8);
            break;
        }
        case PixelFormat::rg16Float: {
            const std::uint16_t h[2] = {floatToHalf(v.x), floatToHalf(v.y)};
            std::memcpy(p, h, 4);
            break;
        }
        case PixelFormat::r16Float: {
            const std::uint16_t h = floatToHalf(v.x);
            std::memcpy(p, &h, 2);
            break;
        }
        case PixelFormat::rgba32Float:
            std::memcpy(p, &v, 16);
            break;
        case PixelFormat::r32Float:
        case PixelFormat::depth32Float:
            std::memcpy(p, &v.x, 4);
            break;
        case PixelFormat::rgba32Uint: {
            // Float values written to an integer texture are range-checked before conversion.
            std::uint32_t u[4];
            for (int i = 0; i < 4; ++i) {
                const float f = v[i];
                u[i] = f > 0.0f ? (f < 4294967040.0f ? static_cast<std::uint32_t>(f) : 0xFFFFFFFFu) : 0u;
            }
            std::memcpy(p, u, 16);
            break;
        }
        case PixelFormat::invalid:
            break;
        }
    }

    void encodeUint(uint4 v, std::byte* p) const {
        if (desc_.pixelFormat == PixelFormat::rgba32Uint) {
            std::memcpy(p, &v, 16);
        } else {
            encode(float4(v), p);
        }
    }

    // 8-bit sRGB code to linear value.
    static const std::array<float, 256> kSrgbDecode;

    TextureDescriptor desc_;
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pixelBytes_ = 0;  // one sample
    std::size_t texelStride_ = 0; // one pixel, all samples
    std::array<Level, kMaxLevels> levels_{};
    std::shared_ptr<Device::Ledger> ledger_;
};

} // namespace qm::gpu
