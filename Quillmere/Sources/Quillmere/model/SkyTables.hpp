#pragma once
#include <cstddef>
#include <vector>

#include "gpu/VectorTypes.hpp"

namespace qm {

// Importance-sampling tables of the sky map (a latitude-longitude image, row 0 at the zenith): a cumulative
// distribution over rows, one over the columns of each row, and a per-pixel density. Only the upper
// hemisphere is ever sampled. A plain value.
struct SkyTables {
    std::vector<float> rowCdf; // H entries; the last is exactly 1
    std::vector<float> colCdf; // W x H entries, row after row
    std::vector<float> pdf; // W x H entries: pixel probability x W*H/(2 pi^2); divided by sin(theta) per sr

    // `env` addresses at least width x height pixels (RGB radiance and an ignored fourth channel).
    static SkyTables build(const float4* env, std::size_t width, std::size_t height);
};

} // namespace qm
