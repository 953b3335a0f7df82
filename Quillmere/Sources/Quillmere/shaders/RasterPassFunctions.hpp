#pragma once
// The vertex and fragment functions of a realtime frame's render passes, with their stage records: the
// pre-pass, the main pass's opaque surfaces, the light fittings, the glass panes and the sky.
#include <cstdint>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"
#include "gpu/RenderFunction.hpp"
#include "shaders/RasterPasses.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

// ---------------------------------------------------------------------------------------------------------
// Stage records
// ---------------------------------------------------------------------------------------------------------

// Opaque surfaces.
struct RVOut {
    float4 pos;
    float3 wpos;
    float3 nrm;
    float2 uv;
};

// Auxiliary triangles: fittings and the frosted-glass pre-pass. `scale` is the radiance scale of a strip
// widened on screen.
struct AuxVOut {
    float4 pos;
    float3 wpos;
    float scale;
};

// Glass panes: the probes' coefficients on the pane's +normal (winding) side and on its other side, and for
// frosted panes the radiance they blur, seen through them from the eye.
struct GlassVOut {
    float4 pos;
    float3 wpos;
    float3 f0, f1, f2, f3;
    float3 b0, b1, b2, b3;
    float3 far;
};

struct SkyVOut {
    float4 pos;
};

// The pre-pass targets: (normal facing the eye, distance) and (base colour, roughness/metal code).
struct GBufOut {
    float4 nd;
    float4 albedo;
};

// The glass blend's two sources: out = color + destination x trans.
struct GlassOut {
    float4 color;
    float4 trans;
};

// ---------------------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------------------

RVOut rasterVS(const gpu::ArgumentTable& a, std::uint32_t vid);
GBufOut rasterPrepassFS(const gpu::FragmentInput<RVOut>& f, const gpu::ArgumentTable& a);
AuxVOut rasterAuxVS(const gpu::ArgumentTable& a, std::uint32_t vid);
GBufOut rasterPrepassGlassFS(const gpu::FragmentInput<AuxVOut>& f, const gpu::ArgumentTable& a);
float4 rasterFS(const gpu::FragmentInput<RVOut>& f, const gpu::ArgumentTable& a);
float4 rasterProxyFS(const gpu::FragmentInput<AuxVOut>& f, const gpu::ArgumentTable& a);
GlassVOut rasterGlassVS(const gpu::ArgumentTable& a, std::uint32_t vid);
GlassOut rasterGlassFS(const gpu::FragmentInput<GlassVOut>& f, const gpu::ArgumentTable& a);
SkyVOut rasterSkyVS(const gpu::ArgumentTable& a, std::uint32_t vid);
float4 rasterSkyFS(const gpu::FragmentInput<SkyVOut>& f, const gpu::ArgumentTable& a);

// The screen-space widening of a strip fitting seen edge-on: the clip position of a vertex at p of the
// strip lamp L (already projected to clip), moved to make the strip at least 1.5 pixels wide; `scale` the
// radiance factor that keeps the strip's pixel sum. vp is half the full-resolution viewport.
float4 widenStrip(const float4x4& viewProj, float2 vp, const Light& L, float3 p, float4 clip, float& scale);

// Registers the vertex and fragment functions.
void addRasterPassFunctions(gpu::ProgramTable& table);

} // namespace qm
