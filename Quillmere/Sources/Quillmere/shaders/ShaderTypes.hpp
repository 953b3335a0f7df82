#pragma once
// The records, constants and binding indices shared by the host and the GPU program. Every record is a
// sequence of 16-byte rows laid out exactly as the kernels read it; the host fills arrays of them and uploads
// them without conversion. The GPU program's names (`Uniforms`, `Material`, ...) are aliases of the host's.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gpu/VectorTypes.hpp"

namespace qm {

// ---------------------------------------------------------------------------------------------------------
// Constants of the GPU program
// ---------------------------------------------------------------------------------------------------------
inline constexpr float PI = 3.14159265358979f;
inline constexpr float TWO_PI = 6.28318530717959f;
inline constexpr float INV_PI = 0.31830988618379f;
inline constexpr float BIG = 1.0e30f;

// Feature bits of `Uniforms.flags.x`.
inline constexpr std::uint32_t FLAG_SUN = 1;
inline constexpr std::uint32_t FLAG_SKY_NEE = 2;
inline constexpr std::uint32_t FLAG_NO_CAUSTICS = 4;
inline constexpr std::uint32_t FLAG_NO_LIGHT_NEE = 8;
inline constexpr std::uint32_t FLAG_NEE_ONLY = 16;
inline constexpr std::uint32_t FLAG_CLIP = 32;
inline constexpr std::uint32_t FLAG_ALBEDO = 64;
inline constexpr std::uint32_t FLAG_NEE_STATS = 128;
inline constexpr std::uint32_t FLAG_MFX_GUIDES = 256;
inline constexpr std::uint32_t FLAG_EQUIRECT = 512;
// Every texel of the sky map is finite: a sky shadow ray that is blocked then adds exactly nothing, and the
// map need not be read for it.
inline constexpr std::uint32_t FLAG_SKY_FINITE = 1024;

// Kinds of auxiliary triangles (`auxInfo.x`).
inline constexpr std::uint32_t AUX_GLASS = 0;
inline constexpr std::uint32_t AUX_LIGHT = 1;

// Material flag bits (stored as a float value in `Material.params.w`).
inline constexpr std::uint32_t MAT_GLASS = 1;
inline constexpr std::uint32_t MAT_DOUBLE_SIDED = 2;

// `EmissiveTri.flags`.
inline constexpr std::uint32_t EM_TWO_SIDED = 1;
inline constexpr std::uint32_t EM_FLIP = 2;

// The GGX energy tables are DFG_N x DFG_N (cosine, roughness).
inline constexpr std::uint32_t DFG_N = 32;

// Next-event-estimation modes (`LightGridParams.mode.x`).
inline constexpr std::uint32_t NEE_TREE = 0;
inline constexpr std::uint32_t NEE_CELL = 1;
inline constexpr std::uint32_t NEE_RIS_TREE = 2;
inline constexpr std::uint32_t NEE_RIS_CELL = 3;

// `cellRange.w`: the bake found no free space in the cell, so lamp choice falls back to the tree.
inline constexpr std::uint32_t CELL_UNKNOWN = 0xFFFFFFFFu;

// "No emissive record" in `opInfo.y`.
inline constexpr std::uint32_t NO_EMISSIVE = 0xFFFFFFFFu;

// The function constant `kGuides` is a template parameter of the kernels that carry the temporal denoiser's
// guides; every kernel built without it sees `kGuidesOn<false>`.
template <bool kGuides>
inline constexpr bool kGuidesOn = kGuides;

// ---------------------------------------------------------------------------------------------------------
// Shared records
// ---------------------------------------------------------------------------------------------------------

// Per-dispatch camera, sun, tuning and frame description; inline bytes at buffer index 0.
struct GPUUniforms {
    float4 camPos{0.0f};      // xyz eye; w 0
    float4 camRight{0.0f};    // xyz right scaled by tan(horizontal half fov) (panorama: unit right)
    float4 camUp{0.0f};       // xyz up scaled by tan(vertical half fov) (panorama: +Y)
    float4 camFwd{0.0f};      // xyz unit forward (panorama: levelled)
    float4 sunDir{0.0f};      // xyz unit toward the sun; w 1 - cos(angular radius)
    float4 sunRadiance{0.0f}; // rgb disc radiance; w disc solid angle (sr)
    float4 params0{0.0f}; // x indirect clamp, y roughness regularisation, z pixel spread, w footprint scale
    float4 params1{0.0f}; // x clip height, y white luminance, z first row of this band
    uint4 dims{0u};       // x width, y height, z sample index, w maximum path depth
    uint4 counts{0u};     // x lamps, y emissive triangles, z sky width, w sky height
    uint4 flags{0u};      // x FLAG_* bits, y Russian-roulette depth, z seed term, w glass triangles
    float4 params2{0.0f}; // xy fixed sub-pixel offset when z = 1; w radians per panorama pixel
};

// One model material (or the ground); read by the BSDF and the glass paths.
struct GPUMaterial {
    float4 baseColor{0.0f}; // rgb albedo (glass: tint of one interface); a alpha (not read by kernels)
    float4 emission{0.0f};  // rgb emitted radiance (cd/m^2); w 1 when the material emits
    float4 params{0.0f};    // x roughness, y metallic, z index of refraction, w flag set as a float
    float4 extra{0.0f};     // x texture layer (-1 none), y frosted roughness, z/w wrap mode of s and t
};

// One scene lamp.
struct GPULight {
    float4 posType{0.0f};      // xyz centre; w type: 0 disc, 1 sphere, 2 quad
    float4 normalRadius{0.0f}; // xyz unit emitting normal; w radius or half extent
    float4 uArea{0.0f};        // xyz tangent (quad: half-extent vector along u); w emitting area (m^2)
    float4 vExp{0.0f};         // xyz bitangent (quad: half-extent vector along v); w cosine exponent
    float4 radiance{0.0f};     // rgb radiance along the normal (cd/m^2); w peak intensity (cd)
    float4 extra{0.0f}; // x disc segments, y lumens, z tree path bits (raw uint), w path depth (raw uint)
};

// One node of the light tree.
struct GPULightNode {
    float4 bmin{0.0f}; // xyz bounds minimum; w summed peak intensity (cd)
    float4 bmax{0.0f}; // xyz bounds maximum; w cos(half-angle) of the normal cone (-1 omnidirectional)
    float4 axis{0.0f}; // xyz normal cone axis; w the sine of the cone's half-angle (nodeConeSine of bmax.w)
    uint4 info{0u};    // inner: x left, y right, z 0; leaf: x first lamp, y lamp count, z 1; w 0
};

// One emissive model triangle.
struct GPUEmissiveTri {
    std::uint32_t tri = 0;   // index in the opaque set
    std::uint32_t flags = 0; // EM_TWO_SIDED, EM_FLIP
    float area = 0.0f;       // m^2
    float pmf = 0.0f;        // probability among the emissive triangles
};

// One opaque triangle's shading data in two 64-byte lines (the buffer is 64-byte aligned): its corners and
// its `opInfo` row in the first, the corners' normals and texture coordinates after them. The values are
// copies of the indexed arrays' (opPos, opNrm and opUV through opIdx), so a hit reads two lines in place of
// a chain of index, vertex, normal and coordinate loads.
struct alignas(64) GPUOpaqueTri {
    packed_float3 p0, p1, p2;
    uint2 info{0u};           // x material row, y emissive record or NO_EMISSIVE
    packed_float3 n0, n1, n2; // vertex normals as stored (not renormalised)
    float2 uv0{0.0f}, uv1{0.0f}, uv2{0.0f};
    std::uint32_t unused[6]{};
};

// The light-visibility grid and the lamp-choice tuning; inline bytes at buffer index 27.
struct GPULightGridParams {
    float4 origin{0.0f}; // xyz grid minimum corner; w cell size (m)
    uint4 dims{0u};      // xyz cell counts; w total cell count
    float4 params{
        0.0f};      // x defensive tree probability, y visibility floor, z lookup offset, w emissive roulette
    uint4 mode{0u}; // x NEE_* mode, y RIS candidates, z grid valid, w unused
};

// The GPU program's names for the shared records.
using Uniforms = GPUUniforms;
using Material = GPUMaterial;
using Light = GPULight;
using LightNode = GPULightNode;
using EmissiveTri = GPUEmissiveTri;
using OpaqueTri = GPUOpaqueTri;
using LightGridParams = GPULightGridParams;

#define QM_CHECK_ROW(T, field, row)                                                                          \
    static_assert(offsetof(T, field) == (row)*16, #T "." #field " is not at its row")

#define QM_CHECK_RECORD(T, bytes)                                                                            \
    static_assert(sizeof(T) == (bytes), #T " has the wrong size");                                           \
    static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>,                           \
                  #T " is not a plain record")

QM_CHECK_RECORD(GPUUniforms, 192);
QM_CHECK_ROW(GPUUniforms, camPos, 0);
QM_CHECK_ROW(GPUUniforms, camRight, 1);
QM_CHECK_ROW(GPUUniforms, camUp, 2);
QM_CHECK_ROW(GPUUniforms, camFwd, 3);
QM_CHECK_ROW(GPUUniforms, sunDir, 4);
QM_CHECK_ROW(GPUUniforms, sunRadiance, 5);
QM_CHECK_ROW(GPUUniforms, params0, 6);
QM_CHECK_ROW(GPUUniforms, params1, 7);
QM_CHECK_ROW(GPUUniforms, dims, 8);
QM_CHECK_ROW(GPUUniforms, counts, 9);
QM_CHECK_ROW(GPUUniforms, flags, 10);
QM_CHECK_ROW(GPUUniforms, params2, 11);

QM_CHECK_RECORD(GPUMaterial, 64);
QM_CHECK_ROW(GPUMaterial, baseColor, 0);
QM_CHECK_ROW(GPUMaterial, emission, 1);
QM_CHECK_ROW(GPUMaterial, params, 2);
QM_CHECK_ROW(GPUMaterial, extra, 3);

QM_CHECK_RECORD(GPULight, 96);
QM_CHECK_ROW(GPULight, posType, 0);
QM_CHECK_ROW(GPULight, normalRadius, 1);
QM_CHECK_ROW(GPULight, uArea, 2);
QM_CHECK_ROW(GPULight, vExp, 3);
QM_CHECK_ROW(GPULight, radiance, 4);
QM_CHECK_ROW(GPULight, extra, 5);

QM_CHECK_RECORD(GPULightNode, 64);
QM_CHECK_ROW(GPULightNode, bmin, 0);
QM_CHECK_ROW(GPULightNode, bmax, 1);
QM_CHECK_ROW(GPULightNode, axis, 2);
QM_CHECK_ROW(GPULightNode, info, 3);

QM_CHECK_RECORD(GPUEmissiveTri, 16);
static_assert(offsetof(GPUEmissiveTri, tri) == 0 && offsetof(GPUEmissiveTri, flags) == 4 &&
              offsetof(GPUEmissiveTri, area) == 8 && offsetof(GPUEmissiveTri, pmf) == 12);

QM_CHECK_RECORD(GPUOpaqueTri, 128);
static_assert(alignof(GPUOpaqueTri) == 64 && offsetof(GPUOpaqueTri, info) == 36 &&
              offsetof(GPUOpaqueTri, n0) == 44 && offsetof(GPUOpaqueTri, uv0) == 80 &&
              offsetof(GPUOpaqueTri, unused) == 104);

QM_CHECK_RECORD(GPULightGridParams, 64);
QM_CHECK_ROW(GPULightGridParams, origin, 0);
QM_CHECK_ROW(GPULightGridParams, dims, 1);
QM_CHECK_ROW(GPULightGridParams, params, 2);
QM_CHECK_ROW(GPULightGridParams, mode, 3);

#undef QM_CHECK_ROW
#undef QM_CHECK_RECORD

// Element types of the flat scene arrays.
static_assert(sizeof(packed_float3) == 12 && sizeof(uint2) == 8 && sizeof(float2) == 8);

// The energy tables: DFG_N x DFG_N float2 entries and DFG_N float4 row averages.
inline constexpr std::size_t kDfgTableBytes = DFG_N * DFG_N * sizeof(float2);
inline constexpr std::size_t kDfgAvgBytes = DFG_N * sizeof(float4);
static_assert(kDfgTableBytes == 8192 && kDfgAvgBytes == 512);

// ---------------------------------------------------------------------------------------------------------
// The binding table of every kernel that works on the scene
// ---------------------------------------------------------------------------------------------------------
namespace PTBinding {
inline constexpr std::uint32_t U = 0;
inline constexpr std::uint32_t opAS = 1;
inline constexpr std::uint32_t auxAS = 2;
inline constexpr std::uint32_t opPos = 3;
inline constexpr std::uint32_t opIdx = 4;
inline constexpr std::uint32_t opTri = 5; // GPUOpaqueTri per opaque triangle
inline constexpr std::uint32_t opInfo = 6;
inline constexpr std::uint32_t auxPos = 7;
inline constexpr std::uint32_t auxIdx = 8;
inline constexpr std::uint32_t auxInfo = 9;
inline constexpr std::uint32_t mats = 10;
inline constexpr std::uint32_t lights = 11;
inline constexpr std::uint32_t emTris = 12;
inline constexpr std::uint32_t emCdf = 13;
inline constexpr std::uint32_t sky = 14;
inline constexpr std::uint32_t skyRowCdf = 15;
inline constexpr std::uint32_t skyColumns = 16;
inline constexpr std::uint32_t skyGuide = 17;
inline constexpr std::uint32_t kernelFirst = 18; // 18 to 21: the kernel's own arguments
inline constexpr std::uint32_t kernelLast = 21;
inline constexpr std::uint32_t glassAS = 22;
inline constexpr std::uint32_t nodes = 23;
inline constexpr std::uint32_t dfg = 24;
inline constexpr std::uint32_t dfgAvg = 25;
inline constexpr std::uint32_t lgrid = 27;
inline constexpr std::uint32_t cellRange = 28;
inline constexpr std::uint32_t cellEntry = 29;
inline constexpr std::uint32_t guideX = 30; // pathTrace only
inline constexpr std::uint32_t baseTex = 0; // texture index

// pathTrace's own arguments.
inline constexpr std::uint32_t accum = 18;
inline constexpr std::uint32_t guideA = 19;
inline constexpr std::uint32_t guideB = 20;
inline constexpr std::uint32_t stats = 21;
} // namespace PTBinding

// ---------------------------------------------------------------------------------------------------------
// QA counters (`stats`): 64 relaxed 32-bit counters; depth 1 is the first surface seen from the camera
// ---------------------------------------------------------------------------------------------------------
namespace QACounter {
inline constexpr std::uint32_t count = 64;
inline constexpr std::size_t bytes = count * sizeof(std::uint32_t);
inline constexpr std::uint32_t nonFiniteSamples = 0;      // result not finite, stored as black
inline constexpr std::uint32_t droppedContributions = 1;  // a non-finite contribution was dropped
inline constexpr std::uint32_t lampNeeVertices = 2;       // vertices where lamp estimation ran
inline constexpr std::uint32_t lampChoices = 3;           // lamp choices made
inline constexpr std::uint32_t lampNonZeroBsdf = 4;       // chosen lamp samples with a non-zero BSDF value
inline constexpr std::uint32_t lampUnoccluded = 5;        // lamp shadow rays found unoccluded
inline constexpr std::uint32_t lampNeeVerticesDepth1 = 6; // counters 2 to 5 at depth 1 only
inline constexpr std::uint32_t lampChoicesDepth1 = 7;
inline constexpr std::uint32_t lampNonZeroBsdfDepth1 = 8;
inline constexpr std::uint32_t lampUnoccludedDepth1 = 9;
inline constexpr std::uint32_t emissiveShadowRays = 10;
inline constexpr std::uint32_t emissiveUnoccluded = 11;
inline constexpr std::uint32_t sunShadowRays = 12;
inline constexpr std::uint32_t sunUnoccluded = 13;
inline constexpr std::uint32_t skyShadowRays = 14;
inline constexpr std::uint32_t skyUnoccluded = 15;
inline constexpr std::uint32_t shadedVertices = 16;
} // namespace QACounter
static_assert(QACounter::bytes == 256);

} // namespace qm
