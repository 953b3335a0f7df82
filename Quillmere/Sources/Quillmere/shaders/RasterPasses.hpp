#pragma once
// The raster passes of a realtime frame: their debug views, the probe and lamp lighting of traced
// reflections, and the half-resolution ambient pass. Every pass writes linear radiance in cd/m^2 times the
// exposure scale (`camPos.w`), capped at kHalfRadianceCap per channel for the half-float targets.
#include <cstdint>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/LampLighting.hpp"
#include "shaders/ProbeLookup.hpp"
#include "shaders/RasterScene.hpp"
#include "shaders/RasterTypes.hpp"

namespace qm {

// The debug views of the main pass (`counts.w`), the raw values of the renderer's RasterView.
namespace RasterViewRaw {
inline constexpr std::uint32_t full = 0;
inline constexpr std::uint32_t ao = 1;
inline constexpr std::uint32_t irradiance = 2;
inline constexpr std::uint32_t direct = 3;
inline constexpr std::uint32_t ambient = 4;
} // namespace RasterViewRaw

// ---------------------------------------------------------------------------------------------------------
// Lighting of traced reflections: the probes and the lamps' shadow maps
// ---------------------------------------------------------------------------------------------------------
struct ProbeLampLighting {
    const RasterScene& RS;

    ProbeLookup gather(float3 x, float3 n) const { return probeGather(RS, x, n); }
    float3 irradiance(const ProbeLookup& p, float3 n) const {
        return shIrradiance(p.c0, p.c1, p.c2, p.c3, n);
    }
    float3 radiance(const ProbeLookup& p, float3 d) const { return shRadiance(p.c0, p.c1, p.c2, p.c3, d); }
    // A Lambert surface of albedo 1: the lamps' shadowed illuminance.
    float3 lamps(float3 x, float3 ng, const ProbeLookup& p) const {
        BSDF lambert;
        lambert.diffuse = float3(1.0f);
        lambert.F0 = float3(0.0f);
        lambert.msScale = float3(1.0f);
        lambert.alpha = 1.0f;
        lambert.rough = 1.0f;
        lambert.pSpec = 0.0f;
        lambert.dfg = RS.S.dfg;
        return lampDirect(RS, lambert, x, ng, ng, p.mask);
    }
};

// The half-resolution ambient pass: one thread per pixel of the geometry buffer.
void rasterAmbient(const gpu::ArgumentTable& a, const gpu::ThreadPosition& t);

void addRasterAmbientKernel(gpu::ProgramTable& table);

} // namespace qm
