#pragma once
// The path-tracing kernels: one camera sample per pixel of a band of rows, added to the accumulation and
// the guide buffers. `pathTrace` traces each pixel's path alone (`tracePath`, one path per thread);
// `pathTraceWavefront` traces each row of a threadgroup as batches of paths (`traceWavefront`, ray packets),
// the same paths up to the last bits of the packets' hits. Bindings: the scene table, 18 `accum`, 19
// `guideA`, 20 `guideB`, 21 `stats`, 30 `guideX`; the band's first row is `Uniforms.params1.z`.
#include <cmath>
#include <cstdint>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"
#include "shaders/ShaderTypes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

// The tent-filtered sub-pixel offset of one axis from r in [0, 2): within -1 to 1 pixel.
inline float tentOffset(float r) {
    return r < 1.0f ? std::sqrt(r) - 1.0f : 1.0f - std::sqrt(2.0f - r);
}

// The first random state of a pixel's sample: the pixel index mixed with the sample index and seed term.
inline std::uint32_t pixelSeed(std::uint32_t pixelIndex, std::uint32_t sampleIndex, std::uint32_t seedTerm) {
    return pcgHash(pixelIndex ^ pcgHash(sampleIndex * 0x9E3779B9u + seedTerm));
}

namespace GPUProgram {
// Registers `pathTrace` and `pathTraceWavefront` with their guides constant and the program's lamp-choice and
// counter builds.
void addPathTraceKernels(gpu::ProgramTable& table);
} // namespace GPUProgram

} // namespace qm
