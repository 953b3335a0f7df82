#pragma once
// The render targets of one raster frame size and the lamp shadow-map atlas: made all together or not at
// all, so a frame never binds a missing target.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm {

namespace gpu {
class Buffer;
class Device;
class Texture;
} // namespace gpu

struct RasterTargets {
    std::int64_t width = 0, height = 0, halfW = 0, halfH = 0;
    std::shared_ptr<gpu::Texture> gbufTex, albedoTex, prepassDepth, ambDTex, ambSTex, maskTex, aoRawTex,
        aoTmpTex, aoTex, lampTex, lampSpecTex, glassReflTex, msaaColor, msaaDepth, ldrTex, hdrTex;
    std::uint32_t wbGroups = 0;
    std::shared_ptr<gpu::Buffer> wbPartA, wbPartB;

    // Every target for a frame of w x h (each at least 16); none, with the reason in `why`, when any of them
    // cannot be made.
    static std::optional<RasterTargets> make(gpu::Device& device, std::int64_t w, std::int64_t h,
                                             std::string* why);
};

// The shadow-map atlas: `layers` layers of 512 x 512 32-bit float red; null when it cannot be made.
std::shared_ptr<gpu::Texture> makeShadowAtlas(gpu::Device& device, std::int64_t layers);

} // namespace qm
