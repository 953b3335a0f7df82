/*
 * Allocates the GPU textures and buffers that a raster frame of one size works with and,
 * separately, the layered shadow-map texture. RasterTargets::make clamps the size, derives the
 * half size, requests each texture through one helper and checks them in a single sweep before it
 * sizes the two buffers. Failures leave through one lambda that words the reason, and the partly
 * filled struct then drops its references to whatever was already made. makeShadowAtlas shares no
 * state with this and signals failure by null alone.
 */
#include "raster/RasterTargets.hpp"

#include "gpu/Buffer.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "shaders/RasterTypes.hpp"
#include "support/StringFormat.hpp"

namespace qm {

namespace {

using gpu::PixelFormat;
using gpu::StorageMode;

constexpr std::uint32_t kRead = gpu::textureUsageShaderRead;
constexpr std::uint32_t kReadWrite = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
constexpr std::uint32_t kTarget = gpu::textureUsageRenderTarget;

// The 32-bit casts keep their values only because make bounds w and h before calling. More than
// one sample also selects the multisample type, so type and count cannot disagree.
std::shared_ptr<gpu::Texture> target(gpu::Device& device, PixelFormat format, std::int64_t w, std::int64_t h,
                                     std::uint32_t usage, StorageMode storage, std::uint32_t samples = 1) {
    gpu::TextureDescriptor d;
    d.textureType = samples > 1 ? gpu::TextureType::type2DMultisample : gpu::TextureType::type2D;
    d.pixelFormat = format;
    d.width = std::uint32_t(w);
    d.height = std::uint32_t(h);
    d.sampleCount = samples;
    d.usage = usage;
    d.storageMode = storage;
    return device.makeTexture(d);
}

} // namespace

std::optional<RasterTargets> RasterTargets::make(gpu::Device& device, std::int64_t width, std::int64_t height,
                                                 std::string* why) {
    RasterTargets t;
    // Zero, negative and tiny sides become 16, which keeps both halves at 8 or more. The stored
    // size can thus exceed the request: 10 x 1080 becomes 16 x 1080.
    t.width = std::max<std::int64_t>(width, 16);
    t.height = std::max<std::int64_t>(height, 16);
    // Reports the clamped size rather than the requested one; a null why just drops the message.
    const auto fail = [&](const char* what) -> std::optional<RasterTargets> {
        if (why)
            *why = formatted("realtime: could not make the %s for a %lld x %lld frame", what,
                             static_cast<long long>(t.width), static_cast<long long>(t.height));
        return std::nullopt;
    };
    // Has to precede the narrowing in target; a side equal to the limit still passes.
    if (t.width > gpu::Texture::kMaxDimension || t.height > gpu::Texture::kMaxDimension)
        return fail("render targets");
    // Halves round down, so a height of 1081 gives 540.
    t.halfW = t.width / 2;
    t.halfH = t.height / 2;
    const std::int64_t hw = t.halfW, hh = t.halfH, w = t.width, h = t.height;

    t.gbufTex = target(device, PixelFormat::rgba32Float, hw, hh, kRead | kTarget, StorageMode::private_);
    t.albedoTex = target(device, PixelFormat::rgba8Unorm, hw, hh, kRead | kTarget, StorageMode::private_);
    // Memoryless contents do not outlive their render pass, hence no shader-read usage here.
    t.prepassDepth = target(device, PixelFormat::depth32Float, hw, hh, kTarget, StorageMode::memoryless);
    t.ambDTex = target(device, PixelFormat::rgba16Float, hw, hh, kReadWrite, StorageMode::private_);
    t.ambSTex = target(device, PixelFormat::rgba16Float, hw, hh, kReadWrite, StorageMode::private_);
    t.maskTex = target(device, PixelFormat::rgba32Uint, hw, hh, kReadWrite, StorageMode::private_);
    t.aoRawTex = target(device, PixelFormat::r16Float, hw, hh, kReadWrite, StorageMode::private_);
    t.aoTmpTex = target(device, PixelFormat::r16Float, hw, hh, kReadWrite, StorageMode::private_);
    t.aoTex = target(device, PixelFormat::r16Float, hw, hh, kReadWrite, StorageMode::private_);
    t.lampTex = target(device, PixelFormat::rgba16Float, hw, hh, kReadWrite, StorageMode::private_);
    t.lampSpecTex = target(device, PixelFormat::rgba16Float, hw, hh, kReadWrite, StorageMode::private_);
    t.glassReflTex = target(device, PixelFormat::rgba32Float, hw, hh, kReadWrite, StorageMode::private_);
    t.msaaColor = target(device, PixelFormat::rgba16Float, w, h, kRead | kTarget, StorageMode::private_, 4);
    t.msaaDepth = target(device, PixelFormat::depth32Float, w, h, kTarget, StorageMode::memoryless, 4);
    t.ldrTex = target(device, PixelFormat::rgba8Unorm, w, h, kReadWrite, StorageMode::private_);
    t.hdrTex = target(device, PixelFormat::rgba16Float, w, h, kReadWrite, StorageMode::private_);
    // A texture added to the struct must join this list, or its failure goes unnoticed.
    for (const auto* tex : {&t.gbufTex, &t.albedoTex, &t.prepassDepth, &t.ambDTex, &t.ambSTex, &t.maskTex,
                            &t.aoRawTex, &t.aoTmpTex, &t.aoTex, &t.lampTex, &t.lampSpecTex, &t.glassReflTex,
                            &t.msaaColor, &t.msaaDepth, &t.ldrTex, &t.hdrTex})
        if (!*tex) return fail("render targets");

    const std::int64_t g = RasterWhiteBalanceBinding::group;
    // Rounds up per axis so that partial groups at the edges get a slot. If g were 16, halves of
    // 320 x 180 would give 20 x 12 = 240 groups.
    t.wbGroups = std::uint32_t(((hw + g - 1) / g) * ((hh + g - 1) / g));
    t.wbPartA = device.makeBuffer(std::size_t(t.wbGroups) * 16, StorageMode::shared);
    t.wbPartB = device.makeBuffer(std::size_t(t.wbGroups) * 16, StorageMode::shared);
    if (!t.wbPartA || !t.wbPartB) return fail("white-balance buffers");
    return t;
}

std::shared_ptr<gpu::Texture> makeShadowAtlas(gpu::Device& device, std::int64_t layers) {
    // Tested in 64 bits, before the cast below could wrap a huge count into a small valid one.
    if (layers < 1 || layers > gpu::Texture::kMaxArrayLength) return nullptr;
    gpu::TextureDescriptor d;
    d.textureType = gpu::TextureType::type2DArray;
    d.pixelFormat = PixelFormat::r32Float;
    d.width = kShadowAtlasSize;
    d.height = kShadowAtlasSize;
    d.arrayLength = std::uint32_t(layers);
    d.usage = kReadWrite;
    d.storageMode = StorageMode::private_;
    return device.makeTexture(d);
}

} // namespace qm
