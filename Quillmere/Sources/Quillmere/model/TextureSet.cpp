/*
 * Packs the textures that a model's materials use into one GPU texture array, a square layer with
 * full mip levels for each. The used textures are collected first, since their number and largest
 * side fix the array's shape; the pixels are then converted in parallel and uploaded one layer
 * after another. Maps from texture index to layer and wrap mode record what was uploaded. When
 * nothing is used or the array cannot be made, a single white pixel takes its place.
 */
#include "model/TextureSet.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "gpu/Parallel.hpp"
#include "gpu/Types.hpp"
#include "model/TextureMath.hpp"

namespace qm {

// Caps the side first, then rounds up to a power of two, with 64 as the floor. A capped side of
// 300 steps through 128 and 256 to 512.
std::int64_t TextureSet::layerSize(std::int64_t longestSide) {
    const std::int64_t target = std::min(longestSide, kMaxLayerSize);
    if (target <= 64) return 64;
    std::int64_t size = 128;
    while (size < target) size *= 2;
    return size;
}

// Maps the glTF sampler constants for clamp to edge (1) and mirrored repeat (2); any other value
// counts as plain repeat (0).
float TextureSet::wrapCode(std::int64_t gltfWrap) {
    if (gltfWrap == 33071) return 1.0f;
    if (gltfWrap == 33648) return 2.0f;
    return 0.0f;
}

// Leaves the layer and wrap maps empty, so no texture index resolves to a layer. There is no value
// only when the device cannot make even this texture.
std::optional<TextureSet> TextureSet::placeholder(gpu::Device& device) {
    gpu::TextureDescriptor d;
    d.textureType = gpu::TextureType::type2DArray;
    d.pixelFormat = gpu::PixelFormat::rgba8Unorm_srgb;
    d.width = d.height = 1;
    d.mipmapLevelCount = 1;
    d.arrayLength = 1;
    d.usage = gpu::textureUsageShaderRead;
    d.storageMode = gpu::StorageMode::shared;
    auto texture = device.makeTexture(d);
    if (!texture) return std::nullopt;
    const std::uint8_t white[4] = {255, 255, 255, 255};
    texture->replaceRegion(gpu::Region::make2D(0, 0, 1, 1), 0, 0, white, 4);
    TextureSet set;
    set.array = std::move(texture);
    set.size = 1;
    set.bytes = 4;
    return set;
}

std::optional<TextureSet> TextureSet::build(gpu::Device& device, const LoadedModel& model,
                                            const std::function<void(const std::string&)>& log) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };

    // The textures that materials use, ascending, each once; indices without a decoded texture drop out.
    std::set<std::int64_t> named;
    for (const auto& material : model.materials)
        if (material.baseColorTexture) named.insert(*material.baseColorTexture);
    std::vector<std::int64_t> kept;
    for (const std::int64_t index : named) {
        // The sign is tested first, because a negative index cast to unsigned would turn into a
        // huge one.
        if (index < 0 || static_cast<std::uint64_t>(index) >= model.textures.size()) continue;
        if (!model.textures[static_cast<std::size_t>(index)]) continue;
        kept.push_back(index);
    }
    if (kept.empty()) return placeholder(device);

    // Stays 0 when none of the kept textures has an image, and layerSize then gives the smallest
    // layer.
    std::int64_t longest = 0;
    for (const std::int64_t index : kept) {
        const auto& image = model.textures[static_cast<std::size_t>(index)]->image;
        if (image) longest = std::max<std::int64_t>({longest, image->width, image->height});
    }
    const std::int64_t size = layerSize(longest);
    // Counts the levels down to 1 x 1: a size of 64 gives 7. This must equal the length of the
    // chain from mipChain, which is compared below.
    std::uint32_t levels = 1;
    while ((std::int64_t{1} << levels) <= size) ++levels;

    gpu::TextureDescriptor d;
    d.textureType = gpu::TextureType::type2DArray;
    d.pixelFormat = gpu::PixelFormat::rgba8Unorm_srgb;
    d.width = d.height = static_cast<std::uint32_t>(size);
    d.mipmapLevelCount = levels;
    d.arrayLength = static_cast<std::uint32_t>(std::min<std::size_t>(kept.size(), UINT32_MAX));
    d.usage = gpu::textureUsageShaderRead;
    d.storageMode = gpu::StorageMode::shared;
    // A count that does not fit the 32-bit layer field skips the allocation and takes the same
    // path as a failed one.
    auto array = kept.size() <= UINT32_MAX ? device.makeTexture(d) : nullptr;
    if (!array) {
        say("warning: could not allocate the texture array (" + std::to_string(kept.size()) + " x " +
            std::to_string(size) + " px) - textures off");
        return placeholder(device);
    }

    // Convert the layers in parallel, each task writing only its own slot.
    std::vector<std::optional<std::vector<std::vector<std::uint8_t>>>> slots(kept.size());
    const int edge = static_cast<int>(size);
    const auto convert = [&](std::size_t layer) {
        try {
            const auto& image = model.textures[static_cast<std::size_t>(kept[layer])]->image;
            if (!image) return;
            auto level0 = TextureMath::rgba8(*image, edge, edge);
            if (!level0) return;
            auto chain = TextureMath::mipChain(*level0, edge);
            // The upload reads exactly `levels` levels of s x s x 4 bytes, so a chain with another
            // shape is dropped here rather than read out of bounds there.
            if (chain.size() != levels) return;
            std::size_t s = static_cast<std::size_t>(edge);
            for (const auto& level : chain) {
                if (level.size() != s * s * 4) return;
                s = std::max<std::size_t>(s / 2, 1);
            }
            slots[layer] = std::move(chain);
        } catch (const std::exception&) {
            // Out of memory for this layer: it stays empty and is drawn white.
        }
    };
    gpu::parallelFor(kept.size(), 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t layer = begin; layer < end; ++layer) convert(static_cast<std::size_t>(layer));
    });

    TextureSet set;
    set.array = array;
    set.size = size;
    // Uploading in layer order on the calling thread also keeps the warnings in a fixed order.
    for (std::size_t layer = 0; layer < kept.size(); ++layer) {
        const std::int64_t index = kept[layer];
        const ModelTexture& texture = *model.textures[static_cast<std::size_t>(index)];
        // A failed texture keeps its layer number but gets no map entries, so the layers after it
        // do not shift.
        if (!slots[layer]) {
            say("warning: texture " + std::to_string(index) + " (" + texture.name +
                ") could not be converted - drawn white");
            continue;
        }
        std::uint32_t s = static_cast<std::uint32_t>(size);
        for (std::uint32_t level = 0; level < levels; ++level) {
            const auto& bytes = (*slots[layer])[level];
            array->replaceRegion(gpu::Region::make2D(0, 0, s, s), level, static_cast<std::uint32_t>(layer),
                                 bytes.data(), std::size_t{4} * s);
            set.bytes += static_cast<std::int64_t>(bytes.size());
            s = std::max(s / 2, 1u);
        }
        // Frees the converted pixels as soon as they are uploaded, rather than holding every chain
        // until the end.
        slots[layer].reset();
        set.layerOfTexture[index] = static_cast<std::uint32_t>(layer);
        set.wrapOfTexture[index] = float2(wrapCode(texture.wrapS), wrapCode(texture.wrapT));
    }
    return set;
}

} // namespace qm
