#pragma once
// The compute kernels that finish a realtime frame: the occlusion blur, the resolve of the multisampled
// colour, the white-balance measurement (one 16 x 16 group reduction per threadgroup) and the composite of
// the display image. Their binding indices are fixed here; the kernels are registered by
// addRasterFrameKernels.
#include <cstdint>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"

namespace qm {

namespace RasterFrameBinding {
// rasterAOBlur: uniforms at buffer 0, a direction (two 32-bit integers) at 1; textures source, geometry
// buffer, destination.
inline constexpr std::uint32_t blurUniforms = 0;
inline constexpr std::uint32_t blurDirection = 1;
inline constexpr std::uint32_t blurSource = 0;
inline constexpr std::uint32_t blurGBuf = 1;
inline constexpr std::uint32_t blurDestination = 2;
// rasterResolve: ToneParams at buffer 0; textures multisampled colour, ldr, hdr.
inline constexpr std::uint32_t resolveParams = 0;
inline constexpr std::uint32_t resolveColor = 0;
inline constexpr std::uint32_t resolveLDR = 1;
inline constexpr std::uint32_t resolveHDR = 2;
// rasterWhiteBalance: the cap (float) at buffer 0, partial sums A and B at 1 and 2; textures hdr, geometry
// buffer, albedo.
inline constexpr std::uint32_t wbCap = 0;
inline constexpr std::uint32_t wbPartA = 1;
inline constexpr std::uint32_t wbPartB = 2;
inline constexpr std::uint32_t wbHDR = 0;
inline constexpr std::uint32_t wbGBuf = 1;
inline constexpr std::uint32_t wbAlbedo = 2;
// rasterComposite: the parameters (float4) at buffer 0; textures raster image, path-traced image, output.
inline constexpr std::uint32_t compositeParams = 0;
inline constexpr std::uint32_t compositeRaster = 0;
inline constexpr std::uint32_t compositePT = 1;
inline constexpr std::uint32_t compositeOut = 2;
} // namespace RasterFrameBinding

void rasterAOBlur(const gpu::ArgumentTable& a, const gpu::ThreadPosition& t);
void rasterResolve(const gpu::ArgumentTable& a, const gpu::ThreadPosition& t);
void rasterWhiteBalance(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group);
void rasterComposite(const gpu::ArgumentTable& a, const gpu::ThreadPosition& t);

void addRasterFrameKernels(gpu::ProgramTable& table);

} // namespace qm
