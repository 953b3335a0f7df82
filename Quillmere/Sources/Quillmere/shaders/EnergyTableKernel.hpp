#pragma once
// The kernel that fills the GGX energy table.
#include "gpu/Kernel.hpp"

namespace qm {

// One thread per table cell (thread position (i, j)); `out` is the DFG_N x DFG_N float2 buffer at index 0.
void dfgGen(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);

} // namespace qm
