#pragma once
// The scene as a kernel sees it: the pointers of the binding table shared by every kernel that works on the
// GPU scene (path tracing, the light-grid bake, the probe bake), read from the dispatch's argument table.
// Slots that are not bound read as null; the program touches the grid arrays only when the grid is valid and
// the emissive arrays only when `Uniforms.counts.y` is non-zero.
#include <cstdint>

#include "gpu/Atomics.hpp"
#include "gpu/Kernel.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

namespace gpu {
class AccelerationStructure;
class Texture;
} // namespace gpu

struct SceneData {
    const packed_float3* opPos = nullptr;
    const std::uint32_t* opIdx = nullptr;
    const packed_float3* opNrm = nullptr; // the raster passes' (the path tracer reads opTri)
    const uint2* opInfo = nullptr;
    const OpaqueTri* opTri = nullptr; // the path tracer's shading record of each opaque triangle
    const packed_float3* auxPos = nullptr;
    const std::uint32_t* auxIdx = nullptr;
    const uint2* auxInfo = nullptr;
    const Material* mats = nullptr;
    const Light* lights = nullptr;
    const EmissiveTri* emTris = nullptr;
    const float* emCdf = nullptr;
    const float4* sky = nullptr;
    const float* skyRowCdf = nullptr;
    const float2* skyColumns = nullptr;      // per pixel: x its row's column CDF, y its density entry
    const std::uint32_t* skyGuide = nullptr; // skyGuideSize(H): brackets of the column and row searches
    const LightNode* nodes = nullptr;
    const float2* dfg = nullptr;
    const float4* dfgAvg = nullptr;
    const float2* opUV = nullptr; // the raster passes' (the path tracer reads opTri)
    std::uint32_t* dbg = nullptr; // QA counters (relaxed atomics); set by pathTrace only
    LightGridParams grid{};       // zero (grid invalid, tree mode) when not bound
    const uint4* cellRange = nullptr;
    const std::uint32_t* cellEntry = nullptr;
    bool hasGlass = false;
    bool dbgOn = false;
};

// The binding table's fixed arguments with the scene record built from them.
struct PTBuffers {
    Uniforms U{};
    const gpu::AccelerationStructure* opAS = nullptr;
    const gpu::AccelerationStructure* auxAS = nullptr;
    const gpu::AccelerationStructure* glassAS = nullptr;
    gpu::Texture* baseTex = nullptr;
    SceneData S;
};

// Reads the binding table; a kernel calls it once at the top of its body.
inline PTBuffers ptSceneData(const gpu::ArgumentTable& a) {
    namespace B = PTBinding;
    PTBuffers p;
    if (const Uniforms* u = a.constant<Uniforms>(B::U)) p.U = *u;
    p.opAS = a.accelerationStructure(B::opAS);
    p.auxAS = a.accelerationStructure(B::auxAS);
    p.glassAS = a.accelerationStructure(B::glassAS);
    p.baseTex = a.texture(B::baseTex);

    SceneData& S = p.S;
    S.opPos = a.buffer<const packed_float3>(B::opPos);
    S.opIdx = a.buffer<const std::uint32_t>(B::opIdx);
    S.opInfo = a.buffer<const uint2>(B::opInfo);
    S.opTri = a.buffer<const OpaqueTri>(B::opTri);
    S.auxPos = a.buffer<const packed_float3>(B::auxPos);
    S.auxIdx = a.buffer<const std::uint32_t>(B::auxIdx);
    S.auxInfo = a.buffer<const uint2>(B::auxInfo);
    S.mats = a.buffer<const Material>(B::mats);
    S.lights = a.buffer<const Light>(B::lights);
    S.emTris = a.buffer<const EmissiveTri>(B::emTris);
    S.emCdf = a.buffer<const float>(B::emCdf);
    S.sky = a.buffer<const float4>(B::sky);
    S.skyRowCdf = a.buffer<const float>(B::skyRowCdf);
    S.skyColumns = a.buffer<const float2>(B::skyColumns);
    S.skyGuide = a.buffer<const std::uint32_t>(B::skyGuide);
    S.nodes = a.buffer<const LightNode>(B::nodes);
    S.dfg = a.buffer<const float2>(B::dfg);
    S.dfgAvg = a.buffer<const float4>(B::dfgAvg);
    if (const LightGridParams* g = a.constant<LightGridParams>(B::lgrid)) S.grid = *g;
    S.cellRange = a.buffer<const uint4>(B::cellRange);
    S.cellEntry = a.buffer<const std::uint32_t>(B::cellEntry);
    S.hasGlass = p.U.flags.w != 0;
    return p;
}

// Counts one event in a QA counter (relaxed); a kernel without its counters bound counts nothing.
inline void qaCount(std::uint32_t* counters, std::uint32_t index) {
    if (counters && index < QACounter::count) gpu::atomicAdd(counters + index, 1u);
}

// Counts a next-event-estimation statistic, only when the statistics are switched on for this dispatch.
inline void qaCountNee(const SceneData& S, std::uint32_t index) {
    if (S.dbgOn) qaCount(S.dbg, index);
}

} // namespace qm
