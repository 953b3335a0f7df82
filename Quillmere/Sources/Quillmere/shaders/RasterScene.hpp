#pragma once
// The scene as a raster pass sees it: the pointers of the raster binding table read from the argument table
// of a fragment stage or of the ambient compute pass, with the element count of every array that is indexed
// by data (probe and lamp indices), and a SceneData for the path tracer's shared functions
// (`shadowTransmittance`, `lightLe`, `skyLookupWH`, `makeBSDF`). Slots not bound read as null and count 0.
#include <cstddef>
#include <cstdint>

#include "gpu/Kernel.hpp"
#include "shaders/RasterTypes.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

namespace gpu {
class AccelerationStructure;
class Texture;
} // namespace gpu

struct RasterScene {
    RasterUniforms R{};
    const float4* sh = nullptr;    // shown probe coefficients, 4 per probe
    std::size_t shCount = 0;       // float4 entries
    const float4* freeD = nullptr; // shown free distances, 2 per probe
    std::size_t freeCount = 0;
    const std::uint32_t* masks = nullptr; // light-mask words, R.probeDims.w per probe
    std::size_t maskCount = 0;
    const RLight* rl = nullptr; // lamp points
    std::size_t rlCount = 0;
    const uint2* ranges = nullptr; // per scene light: first lamp point, count
    std::size_t rangeCount = 0;
    const RLampBucket* buckets = nullptr; // how far the lamp groups reach: mask buckets, then blocks
    std::size_t bucketCount = 0;
    const gpu::AccelerationStructure* opAS = nullptr;
    const gpu::AccelerationStructure* glassAS = nullptr;
    const gpu::AccelerationStructure* auxAS = nullptr;
    gpu::Texture* baseTex = nullptr;
    gpu::Texture* shadowTex = nullptr;
    std::size_t lightCount = 0; // scene light records bound
    // The path tracer's scene record over the same buffers; `sky` is read with R.counts.y x R.counts.z.
    SceneData S;
};

// Reads the raster binding table; a shader calls it once at the top of its body.
inline RasterScene rasterSceneData(const gpu::ArgumentTable& a) {
    namespace B = RasterBinding;
    RasterScene r;
    if (const RasterUniforms* u = a.constant<RasterUniforms>(B::U)) r.R = *u;
    r.sh = a.buffer<const float4>(B::probeSH);
    r.shCount = r.sh ? a.count<float4>(B::probeSH) : 0;
    r.freeD = a.buffer<const float4>(B::probeFree);
    r.freeCount = r.freeD ? a.count<float4>(B::probeFree) : 0;
    r.masks = a.buffer<const std::uint32_t>(B::probeMasks);
    r.maskCount = r.masks ? a.count<std::uint32_t>(B::probeMasks) : 0;
    r.rl = a.buffer<const RLight>(B::rlights);
    r.rlCount = r.rl ? a.count<RLight>(B::rlights) : 0;
    r.ranges = a.buffer<const uint2>(B::ranges);
    r.rangeCount = r.ranges ? a.count<uint2>(B::ranges) : 0;
    r.buckets = a.buffer<const RLampBucket>(B::lampBuckets);
    r.bucketCount = r.buckets ? a.count<RLampBucket>(B::lampBuckets) : 0;
    r.opAS = a.accelerationStructure(B::opAS);
    r.glassAS = a.accelerationStructure(B::glassAS);
    r.auxAS = a.accelerationStructure(B::auxAS);
    r.baseTex = a.texture(B::baseTex);
    r.shadowTex = a.texture(B::shadowTex);

    SceneData& S = r.S;
    S.opPos = a.buffer<const packed_float3>(B::opPos);
    S.opIdx = a.buffer<const std::uint32_t>(B::opIdx);
    S.opNrm = a.buffer<const packed_float3>(B::opNrm);
    S.opInfo = a.buffer<const uint2>(B::opInfo);
    S.opUV = a.buffer<const float2>(B::opUV);
    S.auxPos = a.buffer<const packed_float3>(B::auxPos);
    S.auxIdx = a.buffer<const std::uint32_t>(B::auxIdx);
    S.auxInfo = a.buffer<const uint2>(B::auxInfo);
    S.mats = a.buffer<const Material>(B::mats);
    S.lights = a.buffer<const Light>(B::lights);
    r.lightCount = S.lights ? a.count<Light>(B::lights) : 0;
    S.emTris = a.buffer<const EmissiveTri>(B::emTris);
    S.sky = a.buffer<const float4>(B::sky);
    S.dfg = a.buffer<const float2>(B::dfg);
    S.dfgAvg = a.buffer<const float4>(B::dfgAvg);
    // Glass counts only when its structure is bound.
    S.hasGlass = r.R.lightInfo.z != 0 && r.glassAS != nullptr;
    return r;
}

} // namespace qm
