/*
 * Computes each table cell independently from its thread position, so threads can run in any
 * order.
 */
#include "shaders/EnergyTableKernel.hpp"

#include "shaders/BSDF.hpp"

namespace qm {

void dfgGen(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    const std::uint32_t i = t.threadPositionInGrid.x;
    const std::uint32_t j = t.threadPositionInGrid.y;
    if (i >= DFG_N || j >= DFG_N) return;
    // A buffer too short for the whole table stays untouched, not partly filled.
    if (args.count<float2>(0) < DFG_N * DFG_N) return;
    args.buffer<float2>(0)[j * DFG_N + i] = dfgCell(i, j);
}

} // namespace qm
