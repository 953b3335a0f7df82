#pragma once
// The raster's lamp points and the layout of their shadow-map atlas, free of GPU objects: each scene lamp
// becomes one point (discs and spheres) or a line entry followed by K shadow points (strips), with a range
// per scene light; light-mask buckets; the atlas tile size, layer count and batch size for N points.
#include <cstdint>
#include <span>
#include <vector>

#include "shaders/RasterTypes.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

// Shadow points of a strip whose half extent is h: four per metre of strip, 1 to 12; 1 when h is not finite.
std::uint32_t stripPointCount(float halfLength);

struct LampPoints {
    std::vector<GPURLight> records;
    std::vector<uint2> ranges;           // per scene light: first record, record count (at least one entry)
    std::vector<GPURLampBucket> buckets; // how far the lamp groups reach: mask buckets, then blocks
    std::uint32_t maskLights = 0;
    std::uint32_t maskWords = 0;
};

// The lamp points of `lights` in order.
LampPoints buildLampPoints(std::span<const GPULight> lights);

// Light-mask words for n scene lights: 0 without lights, else ceil(min(n, 128) / 32).
std::uint32_t lightMaskWords(std::int64_t lights);

// The atlas's limits: texels over all maps, and layers.
inline constexpr std::int64_t kShadowAtlasMaxTexels = 134217728; // 2^27, 512 MiB of 32-bit floats
inline constexpr std::int64_t kShadowAtlasMaxLayers = 2048;
// Texels one command buffer of shadow maps may cover.
inline constexpr std::int64_t kShadowBatchTexels = 16777216; // 2^24

struct ShadowAtlasLayout {
    std::int64_t tile = kShadowAtlasSize; // S
    std::int64_t tilesPerSide = 1;        // T = 512 / S
    std::int64_t layers = 1;              // ceil(N / T^2), at least 1
    std::int64_t texels = 0;              // N x S^2
    std::int64_t mapsPerBatch = 64;       // 2^24 / S^2
    bool fits = true;                     // within both limits
};

// The layout for N lamp points (N >= 0), all in 64-bit arithmetic.
ShadowAtlasLayout shadowAtlasLayout(std::int64_t points);

} // namespace qm
