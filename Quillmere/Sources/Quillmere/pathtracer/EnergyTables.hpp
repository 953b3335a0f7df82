#pragma once
// The GGX energy tables every kernel and render pass of both renderers reads: the single-scattering
// directional albedo (T1, T2) per (cosine, roughness) cell, and per roughness row the average of the
// compensated albedo as a quadratic in F0. Made once while the renderer is created; read-only afterwards.
#include <array>
#include <memory>

#include "shaders/ShaderTypes.hpp"

namespace qm {

namespace gpu {
class Buffer;
class CommandQueue;
class ComputePipelineState;
class Device;
} // namespace gpu

struct EnergyTables {
    std::shared_ptr<gpu::Buffer> dfgBuf;    // DFG_N x DFG_N float2, 8,192 bytes
    std::shared_ptr<gpu::Buffer> dfgAvgBuf; // DFG_N float4 (c0, c1, c2, 0), 512 bytes
};

// Row averages of a DFG_N x DFG_N table: the cosine-weighted mean over mu of the compensated specular
// albedo, c0 + F0 c1 + F0^2 c2, by the trapezoid rule on the table's columns (in double precision).
std::array<float4, DFG_N> averageEnergyRows(const float2* dfg);

// Dispatches `dfgGen` once on `queue` and waits for it, then averages the rows on the host. Throws
// RendererError::buildFailed when a buffer, the command buffer or the encoder cannot be had, or when the
// command buffer fails. The pipeline serves this one dispatch.
EnergyTables buildEnergyTables(gpu::Device& device, gpu::CommandQueue& queue,
                               const std::shared_ptr<gpu::ComputePipelineState>& dfgGenPipeline);

} // namespace qm
