#pragma once
// The compute kernels that finish a realtime frame: the occlusion blur, the resolve of the multisampled
// colour, the white-balance measurement (one 16 x 16 group reduction per threadgroup) and the composite of
// the display image, registered by addRasterFrameKernels. The composite's bindings are here, the others'
// with the raster records.
#include <cstdint>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"

namespace qm {

// rasterComposite: the parameters (float4) at buffer 0; textures raster image, path-traced image, output.
namespace RasterCompositeBinding {
inline constexpr std::uint32_t params = 0;
inline constexpr std::uint32_t rasterTex = 0;
inline constexpr std::uint32_t ptTex = 1;
inline constexpr std::uint32_t outTex = 2;
} // namespace RasterCompositeBinding

void rasterAOBlur(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group);
void rasterResolve(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group);
void rasterWhiteBalance(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group);
void rasterComposite(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group);

void addRasterFrameKernels(gpu::ProgramTable& table);

} // namespace qm
