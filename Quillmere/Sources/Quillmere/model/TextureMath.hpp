#pragma once
// Pixel arithmetic of the model's textures: drawing into RGBA8, resampling, sRGB tables and mip chains in
// linear light. Stateless apart from two tables built once; every function may run on many threads at once.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/LoadedModel.hpp"

namespace qm::TextureMath {

// sRGB decode of each byte value.
const std::array<float, 256>& srgbToLinear();
// sRGB encode of v = i / 16383 to a byte.
const std::array<std::uint8_t, 16384>& encodeLUT();

// The image stretched to width x height RGBA8 bytes (straight alpha), filtered in premultiplied alpha.
// No value for an empty image or size.
std::optional<std::vector<std::uint8_t>> rgba8(const ModelImage& image, int width, int height);
// The bytes of rgba8 as a new image; null when rgba8 gives no value.
std::shared_ptr<const ModelImage> resample(const ModelImage& image, int width, int height);
// All mip levels of a square RGBA8 image of edge `size`, level 0 first, averaged in linear light.
std::vector<std::vector<std::uint8_t>> mipChain(const std::vector<std::uint8_t>& level0, int size);

} // namespace qm::TextureMath
