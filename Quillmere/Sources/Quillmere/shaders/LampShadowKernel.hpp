#pragma once
// `lampShadowGen`: the octahedral distance map of each lamp point of a batch, one thread per texel (grid
// S x S x maps, groups of 8 x 8 x 1). Bindings: 0 the ShadowGenParams, 1 the lamp points, 2 the opaque and
// 3 the glass structure, 4 the auxiliary per-triangle info, 5 the materials, 6 the glass flag (32-bit); the
// atlas as texture 0. A texel holds the distance to the first opaque surface or frosted pane along its
// direction (clear panes pass), 1e4 when nothing is hit.
#include "gpu/Library.hpp"

namespace qm::GPUProgram {

void addLampShadowKernels(gpu::ProgramTable& table);

} // namespace qm::GPUProgram
