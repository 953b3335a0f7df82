#pragma once
// The path tracer's shading record of each opaque triangle (`GPUOpaqueTri`), made once per scene build from
// the indexed arrays the other kernels keep reading (Embree, the raster passes, the light-grid bake).
#include <cstdint>
#include <span>

#include "shaders/ShaderTypes.hpp"

namespace qm {

// The indexed opaque set: triangle t has the corners idx[3t .. 3t+2] and the row info[t].
struct OpaqueTriArrays {
    std::span<const packed_float3> positions, normals;
    std::span<const float2> uvs;
    std::span<const std::uint32_t> indices;
    std::span<const uint2> info;
};

// Fills out[t] for every triangle of `a` (out holds exactly a.info.size() records). False, with `out`
// left unspecified, when the arrays disagree: fewer than three indices per triangle, or an index past
// the positions, normals or texture coordinates.
bool fillOpaqueTriRecords(const OpaqueTriArrays& a, std::span<GPUOpaqueTri> out);

} // namespace qm
