#pragma once
// The records, constants and binding indices shared by the realtime renderer's host side and the raster
// section of the GPU program: the per-frame uniform block, the lamp points, the probe and shadow-map
// dispatch records, the binding table of the raster passes and the texture slots of every pass. Laid out in
// 16-byte rows exactly as the shaders read them; the GPU program's names are aliases of the host's.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gpu/VectorTypes.hpp"

namespace qm {

// ---------------------------------------------------------------------------------------------------------
// Constants of the raster program
// ---------------------------------------------------------------------------------------------------------

// The near plane of the raster camera (m): reversed depth is kRasterNear / distance.
inline constexpr float kRasterNear = 0.03f;
// Side of one layer of the lamp shadow-map atlas (texels).
inline constexpr std::uint32_t kShadowAtlasSize = 512;
// Words of a probe's light mask (128 bits).
inline constexpr std::uint32_t kMaskWordsMax = 4;
inline constexpr std::uint32_t kMaskBitsMax = 128;
// Radiance and illuminance written to half-float targets are capped here (below 65504, with headroom for
// the filters that add neighbours).
inline constexpr float kHalfRadianceCap = 60000.0f;

// Light buckets: with n scene lights and B = min(n, 128) mask bits, light l sets bit floor(l B / n), and
// bucket b holds the lights from lightBucketLo(b) up to lightBucketLo(b + 1). The light tree orders lights
// spatially, so a bucket is a group of nearby fittings.
inline std::uint32_t lightBucketLo(std::uint32_t b, std::uint32_t n, std::uint32_t B) {
    return std::uint32_t((std::uint64_t(b) * n + B - 1) / B);
}
inline std::uint32_t lightBucketOf(std::uint32_t l, std::uint32_t n, std::uint32_t B) {
    return std::uint32_t(std::uint64_t(l) * B / n);
}

// `QM_RASTER_OFF` bits (`lightInfo.w`): parts of the frame switched off.
inline constexpr std::uint32_t RASTER_OFF_SUN = 1;            // the sun's direct light
inline constexpr std::uint32_t RASTER_OFF_LAMPS = 2;          // the lamps' direct light
inline constexpr std::uint32_t RASTER_OFF_MIRRORS = 4;        // traced mirror reflections
inline constexpr std::uint32_t RASTER_OFF_GLASS = 8;          // the glass pass (tested by the host)
inline constexpr std::uint32_t RASTER_OFF_REFL_SUN = 16;      // the sun in traced reflections
inline constexpr std::uint32_t RASTER_OFF_REFL_LAMPS = 32;    // the lamps in traced reflections
inline constexpr std::uint32_t RASTER_OFF_REFL_FITTINGS = 64; // fittings and frosted panes in reflections

// ---------------------------------------------------------------------------------------------------------
// Shared records
// ---------------------------------------------------------------------------------------------------------

// The per-frame uniform block of every raster pass: inline bytes at buffer index 0.
struct GPURasterUniforms {
    float4x4 viewProj{1.0f};  // world to clip, reversed depth, infinite far plane
    float4 camPos{0.0f};      // xyz eye; w 1 / Lw (the exposure scale)
    float4 camRight{0.0f};    // xyz right x aspect x tan(half vertical fov)
    float4 camUp{0.0f};       // xyz up x tan(half vertical fov)
    float4 camFwd{0.0f};      // xyz unit forward; w the near plane (m)
    float4 sunDir{0.0f};      // xyz toward the sun; w 1 - cos(angular radius)
    float4 sunIllum{0.0f};    // rgb sun illuminance (lux); w 1 when the sun is on
    float4 sunRadiance{0.0f}; // rgb disc radiance (cd/m^2); w disc solid angle (sr)
    float4 probeOrigin{0.0f}; // xyz probe (0, 0, 0); w spacing (0 = no probes shown)
    uint4 probeDims{0u};      // nx, ny, nz, light-mask words (0 = every light is considered)
    float4 globalSH[4]{};     // the open sky's coefficients c0 to c3 (rgb)
    float4 params{0.0f};      // x Lw, y AO radius, z AO strength, w lamp cut-off (lux)
    uint4 counts{0u};         // x lamp points, y sky width, z sky height, w RasterView raw value
    float4 viewport{0.0f};    // width, height, half width, half height
    float4 misc{0.0f};        // x frame index, y mirror max roughness, z shadow tile, w glass triangles
    uint4 lightInfo{0u};      // x scene lights, y emissive triangles, z scene has glass, w QM_RASTER_OFF bits
    float4 shadowInfo{0.0f};  // x tile S, y tiles per side T, z atlas layer size, w 2 soft / 1 hard / 0 off
    float4 misc2{0.0f};       // x probe visibility rays on, y firefly clamp (cd/m^2, 0 off)
};

// One lamp point of the raster (a disc, a sphere, a strip's line entry or one of its shadow points).
struct GPURLight {
    float4 posIndex{0.0f};  // xyz position; w index of the scene light it belongs to
    float4 axisExp{0.0f};   // xyz lobe axis; w cosine exponent (0 = omnidirectional)
    float4 intensity{0.0f}; // rgb peak intensity (cd); w emitter radius (strips: half width)
    float4 frameU{0.0f};    // xyz shadow-map tangent; w the record's own index (its shadow tile)
    float4 frameV{0.0f};    // xyz shadow-map bitangent; w luminance of the peak intensity
    float4 line{0.0f};      // strips' line entry: xyz half extent, w shadow points that follow; else 0
};

// How far a group of lamps reaches: a light-mask bucket, or a block of kLampBlockLights consecutive scene
// lights. `sphere` holds every lamp point of the group's lights (strips to both ends); `power.x` is the
// largest luminance scale among them (`frameV.w`). With the falloff at most lobe / d^2 and the lobe at most
// 1, a point farther than sphere.w + sqrt(power.x / c) from the centre gets less than c of luminance from
// each of them, so a lamp loop with cut-off c passes them all by. The buffer holds the min(n, 128) buckets,
// then the ceil(n / kLampBlockLights) blocks.
struct GPURLampBucket {
    float4 sphere{0.0f}; // xyz centre; w radius
    float4 power{0.0f};  // x largest frameV.w; yzw 0
};

// Scene lights per block of the lamp groups' reach; buckets of more lights than this are walked by blocks.
inline constexpr std::uint32_t kLampBlockLights = 32;

// One dispatch of the probe kernels; inline bytes.
struct GPUProbeParams {
    float4 origin{0.0f}; // xyz probe (0, 0, 0); w spacing (m)
    uint4 dims{0u};      // nx, ny, nz, probe count
    uint4 pass{0u};      // x first probe, y probes in this dispatch, z rays per probe, w pass index
    uint4 lights{0u};    // x scene lights tested for masks, y mask words, z bilateral filter on
};

// One batch of lamp shadow maps; inline bytes at index 0 of lampShadowGen.
struct GPUShadowGenParams {
    uint4 dims{0u}; // tile size S, maps in this dispatch, first map, tiles per side T
};

// The GPU program's names.
using RasterUniforms = GPURasterUniforms;
using RLight = GPURLight;
using RLampBucket = GPURLampBucket;
using ProbeParams = GPUProbeParams;
using ShadowGenParams = GPUShadowGenParams;

#define QM_CHECK_RASTER_ROW(T, field, row)                                                                   \
    static_assert(offsetof(T, field) == (row)*16, #T "." #field " is not at its row")
#define QM_CHECK_RASTER_RECORD(T, bytes)                                                                     \
    static_assert(sizeof(T) == (bytes), #T " has the wrong size");                                           \
    static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>,                           \
                  #T " is not a plain record")

static_assert(sizeof(float4x4) == 64);
QM_CHECK_RASTER_RECORD(GPURasterUniforms, 384);
QM_CHECK_RASTER_ROW(GPURasterUniforms, viewProj, 0);
QM_CHECK_RASTER_ROW(GPURasterUniforms, camPos, 4);
QM_CHECK_RASTER_ROW(GPURasterUniforms, camRight, 5);
QM_CHECK_RASTER_ROW(GPURasterUniforms, camUp, 6);
QM_CHECK_RASTER_ROW(GPURasterUniforms, camFwd, 7);
QM_CHECK_RASTER_ROW(GPURasterUniforms, sunDir, 8);
QM_CHECK_RASTER_ROW(GPURasterUniforms, sunIllum, 9);
QM_CHECK_RASTER_ROW(GPURasterUniforms, sunRadiance, 10);
QM_CHECK_RASTER_ROW(GPURasterUniforms, probeOrigin, 11);
QM_CHECK_RASTER_ROW(GPURasterUniforms, probeDims, 12);
QM_CHECK_RASTER_ROW(GPURasterUniforms, globalSH, 13);
QM_CHECK_RASTER_ROW(GPURasterUniforms, params, 17);
QM_CHECK_RASTER_ROW(GPURasterUniforms, counts, 18);
QM_CHECK_RASTER_ROW(GPURasterUniforms, viewport, 19);
QM_CHECK_RASTER_ROW(GPURasterUniforms, misc, 20);
QM_CHECK_RASTER_ROW(GPURasterUniforms, lightInfo, 21);
QM_CHECK_RASTER_ROW(GPURasterUniforms, shadowInfo, 22);
QM_CHECK_RASTER_ROW(GPURasterUniforms, misc2, 23);

QM_CHECK_RASTER_RECORD(GPURLight, 96);
QM_CHECK_RASTER_ROW(GPURLight, posIndex, 0);
QM_CHECK_RASTER_ROW(GPURLight, axisExp, 1);
QM_CHECK_RASTER_ROW(GPURLight, intensity, 2);
QM_CHECK_RASTER_ROW(GPURLight, frameU, 3);
QM_CHECK_RASTER_ROW(GPURLight, frameV, 4);
QM_CHECK_RASTER_ROW(GPURLight, line, 5);

QM_CHECK_RASTER_RECORD(GPURLampBucket, 32);
QM_CHECK_RASTER_ROW(GPURLampBucket, sphere, 0);
QM_CHECK_RASTER_ROW(GPURLampBucket, power, 1);

QM_CHECK_RASTER_RECORD(GPUProbeParams, 64);
QM_CHECK_RASTER_ROW(GPUProbeParams, origin, 0);
QM_CHECK_RASTER_ROW(GPUProbeParams, dims, 1);
QM_CHECK_RASTER_ROW(GPUProbeParams, pass, 2);
QM_CHECK_RASTER_ROW(GPUProbeParams, lights, 3);

QM_CHECK_RASTER_RECORD(GPUShadowGenParams, 16);

#undef QM_CHECK_RASTER_ROW
#undef QM_CHECK_RASTER_RECORD

// Per-probe entries of the probe buffers.
inline constexpr std::size_t kProbeAccFloat4s = 5;  // sums of c0..c3, then (rays, back faces, nearest hit)
inline constexpr std::size_t kProbeSHFloat4s = 4;   // c0 (w validity), c1, c2, c3
inline constexpr std::size_t kProbeFreeFloat4s = 2; // free distances +x +y +z, then -x -y -z
// Bytes per probe of the accumulation, shown coefficients, free distances and masks (the grid's log line
// counts these; the raw coefficients add 64 more).
inline constexpr std::size_t kProbeBytes =
    16 * (kProbeAccFloat4s + kProbeSHFloat4s + kProbeFreeFloat4s) + 4 * kMaskWordsMax;
static_assert(kProbeBytes == 192);
// Rays per probe and bake dispatch.
inline constexpr std::uint32_t kProbeRaysPerPass = 16;
// Threads per threadgroup of the probe kernels.
inline constexpr std::uint32_t kProbeGroup = 64;

// ---------------------------------------------------------------------------------------------------------
// The binding table of the raster passes (buffers, acceleration structures and textures)
// ---------------------------------------------------------------------------------------------------------
namespace RasterBinding {
inline constexpr std::uint32_t U = 0;
inline constexpr std::uint32_t opPos = 1;
inline constexpr std::uint32_t opIdx = 2;
inline constexpr std::uint32_t opInfo = 3;
inline constexpr std::uint32_t mats = 4;
inline constexpr std::uint32_t rlights = 5;
inline constexpr std::uint32_t auxPos = 6;
inline constexpr std::uint32_t auxIdx = 7;
inline constexpr std::uint32_t auxInfo = 8;
inline constexpr std::uint32_t sky = 9;
inline constexpr std::uint32_t dfg = 10;
inline constexpr std::uint32_t dfgAvg = 11;
inline constexpr std::uint32_t lights = 12;
inline constexpr std::uint32_t probeSH = 13;
inline constexpr std::uint32_t probeFree = 14;
inline constexpr std::uint32_t probeMasks = 15;
inline constexpr std::uint32_t opAS = 16;
inline constexpr std::uint32_t glassAS = 17; // bound only when present
inline constexpr std::uint32_t auxAS = 18;   // bound only when present
inline constexpr std::uint32_t ranges = 19;
inline constexpr std::uint32_t emTris = 20;
inline constexpr std::uint32_t opNrm = 21;
inline constexpr std::uint32_t opUV = 22;
inline constexpr std::uint32_t glassPass = 23;   // the glass pass number (fragment stage of glassPSO)
inline constexpr std::uint32_t lampBuckets = 24; // how far the lamp groups reach
inline constexpr std::uint32_t baseTex = 0;      // texture: the base-colour array (bound only when present)
inline constexpr std::uint32_t shadowTex = 6;    // texture: the lamp shadow-map atlas
} // namespace RasterBinding

// Vertex-stage buffers of the opaque and auxiliary draws.
namespace RasterVertexBinding {
inline constexpr std::uint32_t U = 0;
inline constexpr std::uint32_t opPos = 1;
inline constexpr std::uint32_t opNrm = 2;
inline constexpr std::uint32_t opUV = 3;
inline constexpr std::uint32_t auxPos = 1;
inline constexpr std::uint32_t auxInfo = 8;
inline constexpr std::uint32_t lights = 12;
} // namespace RasterVertexBinding

// Fragment-stage buffers of the pre-pass draws (besides U at 0 and the texture array at texture 0).
namespace RasterPrepassBinding {
inline constexpr std::uint32_t opPos = 1;
inline constexpr std::uint32_t opIdx = 2;
inline constexpr std::uint32_t opInfo = 3;
inline constexpr std::uint32_t mats = 4;
inline constexpr std::uint32_t auxPos = 6;
inline constexpr std::uint32_t auxIdx = 7;
inline constexpr std::uint32_t auxInfo = 8;
} // namespace RasterPrepassBinding

// Textures of the ambient pass (`rasterAmbient`, half resolution).
namespace RasterAmbientTexture {
inline constexpr std::uint32_t gbuf = 0;
inline constexpr std::uint32_t ambD = 1;
inline constexpr std::uint32_t ambS = 2;
inline constexpr std::uint32_t mask = 3;
inline constexpr std::uint32_t aoRaw = 4;
inline constexpr std::uint32_t lamp = 5;
inline constexpr std::uint32_t shadow = 6;
inline constexpr std::uint32_t albedo = 7;
inline constexpr std::uint32_t lampSpec = 8;
inline constexpr std::uint32_t baseTex = 9; // none when the scene has no texture array
inline constexpr std::uint32_t glassRefl = 10;
} // namespace RasterAmbientTexture

// `rasterAOBlur`: the direction (two 32-bit integers) at buffer 1; textures source, geometry, target.
namespace RasterAOBlurBinding {
inline constexpr std::uint32_t U = 0;
inline constexpr std::uint32_t direction = 1;
inline constexpr std::uint32_t srcTex = 0;
inline constexpr std::uint32_t gbufTex = 1;
inline constexpr std::uint32_t dstTex = 2;
} // namespace RasterAOBlurBinding

// Fragment textures of the opaque main-pass draw (besides the binding table's 0 and 6).
namespace RasterMainTexture {
inline constexpr std::uint32_t gbuf = 1;
inline constexpr std::uint32_t ambD = 2;
inline constexpr std::uint32_t ambS = 3;
inline constexpr std::uint32_t mask = 4;
inline constexpr std::uint32_t ao = 5;
inline constexpr std::uint32_t lamp = 7;
inline constexpr std::uint32_t lampSpec = 8;
inline constexpr std::uint32_t glassRefl = 9;
} // namespace RasterMainTexture

// `rasterResolve`: the tone record at buffer 0; textures multisampled colour, LDR, HDR.
namespace RasterResolveBinding {
inline constexpr std::uint32_t tone = 0;
inline constexpr std::uint32_t msaaTex = 0;
inline constexpr std::uint32_t ldrTex = 1;
inline constexpr std::uint32_t hdrTex = 2;
} // namespace RasterResolveBinding

// `rasterWhiteBalance`: the cap (a 32-bit float) at 0, the partial sums at 1 and 2; textures HDR,
// geometry, albedo. Threadgroups of 16 x 16 over the half-resolution frame, one 16-byte entry each.
namespace RasterWhiteBalanceBinding {
inline constexpr std::uint32_t cap = 0;
inline constexpr std::uint32_t partA = 1;
inline constexpr std::uint32_t partB = 2;
inline constexpr std::uint32_t hdrTex = 0;
inline constexpr std::uint32_t gbufTex = 1;
inline constexpr std::uint32_t albedoTex = 2;
inline constexpr std::uint32_t group = 16;
} // namespace RasterWhiteBalanceBinding

// `lampShadowGen`: the record at 0, lamp points 1, opaque structure 2, glass structure 3, auxiliary info 4,
// materials 5, the glass flag (32-bit) 6; the atlas as texture 0.
namespace ShadowGenBinding {
inline constexpr std::uint32_t params = 0;
inline constexpr std::uint32_t rlights = 1;
inline constexpr std::uint32_t opAS = 2;
inline constexpr std::uint32_t glassAS = 3;
inline constexpr std::uint32_t auxInfo = 4;
inline constexpr std::uint32_t mats = 5;
inline constexpr std::uint32_t hasGlass = 6;
inline constexpr std::uint32_t atlas = 0;
} // namespace ShadowGenBinding

// The probe kernels' own arguments. `probeBake` sees the path tracer's binding table besides these.
namespace ProbeBinding {
inline constexpr std::uint32_t bakeAcc = 18;
inline constexpr std::uint32_t bakeFree = 19;
inline constexpr std::uint32_t bakeParams = 20;
inline constexpr std::uint32_t bakeMasks = 21;
inline constexpr std::uint32_t resolveAcc = 0;
inline constexpr std::uint32_t resolveSH = 1;
inline constexpr std::uint32_t resolveParams = 2;
inline constexpr std::uint32_t filterSrc = 0;
inline constexpr std::uint32_t filterDst = 1;
inline constexpr std::uint32_t filterFree = 2;
inline constexpr std::uint32_t filterParams = 3;
} // namespace ProbeBinding

} // namespace qm
