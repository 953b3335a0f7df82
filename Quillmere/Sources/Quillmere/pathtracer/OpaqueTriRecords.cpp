/*
 * Flattens indexed opaque triangles into self-contained records, so a reader gets corners,
 * normals, texture coordinates and info without following indices.
 */
#include "pathtracer/OpaqueTriRecords.hpp"

#include <algorithm>

namespace qm {

bool fillOpaqueTriRecords(const OpaqueTriArrays& a, std::span<GPUOpaqueTri> out) {
    const std::size_t triangles = a.info.size();
    // Dividing the index count avoids overflow in 3 x triangles; surplus indices are tolerated.
    if (out.size() != triangles || a.indices.size() / 3 < triangles) return false;
    const std::size_t vertices = std::min({a.positions.size(), a.normals.size(), a.uvs.size()});
    for (std::size_t t = 0; t < triangles; ++t) {
        const std::uint32_t i0 = a.indices[3 * t], i1 = a.indices[3 * t + 1], i2 = a.indices[3 * t + 2];
        // Checked before any read; records of earlier triangles are already written when this
        // fails.
        if (i0 >= vertices || i1 >= vertices || i2 >= vertices) return false;
        GPUOpaqueTri& r = out[t];
        r.p0 = a.positions[i0];
        r.p1 = a.positions[i1];
        r.p2 = a.positions[i2];
        r.info = a.info[t];
        r.n0 = a.normals[i0];
        r.n1 = a.normals[i1];
        r.n2 = a.normals[i2];
        r.uv0 = a.uvs[i0];
        r.uv1 = a.uvs[i1];
        r.uv2 = a.uvs[i2];
    }
    return true;
}

} // namespace qm
