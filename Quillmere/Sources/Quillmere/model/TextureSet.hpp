#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "gpu/VectorTypes.hpp"
#include "model/LoadedModel.hpp"

namespace qm {

// The model's base-colour textures as one mipmapped 2D texture array (sRGB RGBA8, every layer `size` x
// `size`), with the maps from a glTF texture index to its slice and to its wrap codes. A plain value; the
// texture is shared.
struct TextureSet {
    std::shared_ptr<gpu::Texture> array;
    std::map<std::int64_t, std::uint32_t> layerOfTexture; // only layers that were filled
    std::map<std::int64_t, float2> wrapOfTexture;         // s and t: 0 repeat, 1 clamp to edge, 2 mirrored
    std::int64_t size = 0;                                // 1 for the placeholder
    std::int64_t bytes = 0;                               // uploaded bytes of every filled level

    static constexpr std::int64_t kMaxLayerSize = 2048;

    // One layer per texture that some material uses. Falls back to the placeholder when no texture is usable
    // or the array cannot be allocated; no value only when even the placeholder cannot be made.
    static std::optional<TextureSet> build(gpu::Device& device, const LoadedModel& model,
                                           const std::function<void(const std::string&)>& log);

    // One 1 x 1 opaque white layer with empty maps.
    static std::optional<TextureSet> placeholder(gpu::Device& device);

    // The edge of every layer for the longest side of the largest image: 64 up to 64 pixels, else the next
    // power of two, at most 2048.
    static std::int64_t layerSize(std::int64_t longestSide);
    // The shader's wrap code of a glTF wrap mode.
    static float wrapCode(std::int64_t gltfWrap);
};

} // namespace qm
