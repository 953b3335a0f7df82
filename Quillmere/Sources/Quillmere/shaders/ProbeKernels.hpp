#pragma once
// The probe kernels of the realtime renderer, one thread per probe in groups of 64:
// - `probeBake`: 16 paths of the path tracer's integrator from each probe of a dispatch, added to its L1
//   sums (the first pass also measures its free distances along the six axes and its light mask). Sees the
//   path tracer's binding table, plus 18 the sums, 19 the free distances, 20 the ProbeParams, 21 the masks.
// - `probeResolve`: sums into coefficients with the probe's validity (0 sums, 1 coefficients, 2 params).
// - `probeFilter`: one pass of the edge-stopping spatial filter (0 source, 1 target, 2 free distances,
//   3 params).
#include <cstdint>

#include "gpu/Library.hpp"
#include "gpu/VectorTypes.hpp"
#include "shaders/RasterTypes.hpp"

namespace qm {

// Grid coordinates of probe p.
inline uint3 probeCoords(std::uint32_t p, uint4 dims) {
    return uint3(p % dims.x, (p / dims.x) % dims.y, p / (dims.x * dims.y));
}

// The first random state of probe p in bake pass `pass` (seedTerm: the path tracer's seed word).
std::uint32_t probeSeed(std::uint32_t p, std::uint32_t pass, std::uint32_t seedTerm);

// The random rotation (Arvo's fast random rotation) of three uniform numbers.
float3x3 arvoRotation(float3 u);

// Direction k of m on a spherical Fibonacci set about +y.
float3 fibonacciDirection(std::uint32_t k, std::uint32_t m);

namespace GPUProgram {
// Registers probeBake (with the library's lamp-choice and counter builds), probeResolve and probeFilter.
void addProbeKernels(gpu::ProgramTable& table);
} // namespace GPUProgram

} // namespace qm
