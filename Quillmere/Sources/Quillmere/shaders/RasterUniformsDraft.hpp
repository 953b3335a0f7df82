#pragma once
// Stand-in for the raster records header until the renderer's own lands: the per-frame uniform block of the
// raster passes, field for field as the passes read it.
#include <cstddef>
#include <cstdint>

#include "gpu/VectorTypes.hpp"

namespace qm {

struct GPURasterUniforms {
    float4x4 viewProj{1.0f};
    float4 camPos{0.0f};
    float4 camRight{0.0f};
    float4 camUp{0.0f};
    float4 camFwd{0.0f};
    float4 sunDir{0.0f};
    float4 sunIllum{0.0f};
    float4 sunRadiance{0.0f};
    float4 probeOrigin{0.0f};
    uint4 probeDims{0u};
    float4 globalSH[4]{};
    float4 params{0.0f};
    uint4 counts{0u};
    float4 viewport{0.0f};
    float4 misc{0.0f};
    uint4 lightInfo{0u};
    float4 shadowInfo{0.0f};
    float4 misc2{0.0f};
};
static_assert(sizeof(GPURasterUniforms) == 384);
using RasterUniforms = GPURasterUniforms;

} // namespace qm
