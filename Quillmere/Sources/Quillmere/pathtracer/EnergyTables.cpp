/*
 * Fills the energy table on the GPU, waits for it, and reduces each of its rows to three
 * polynomial coefficients on the CPU. The reduction reads the table's memory directly, so it may
 * start only after the command buffer has completed without error. Both buffers are returned
 * together, and a failed step throws instead of giving a partial result.
 */
#include "pathtracer/EnergyTables.hpp"

#include <algorithm>
#include <cstring>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/RendererError.hpp"

namespace qm {

std::array<float4, DFG_N> averageEnergyRows(const float2* dfg) {
    std::array<float4, DFG_N> rows{};
    const double last = static_cast<double>(DFG_N - 1);
    for (std::uint32_t j = 0; j < DFG_N; ++j) {
        double c0 = 0.0, c1 = 0.0, c2 = 0.0;
        for (std::uint32_t i = 0; i < DFG_N; ++i) {
            // Trapezoid weights of 2 * integral of E(mu) mu over [0, 1] on the columns mu_i = i / 31.
            const double mu = static_cast<double>(i) / last;
            // The first column has mu = 0 and so no weight; the last gets half a step, 2 * 1 / 31
            // / 2 = 1 / 31. The inner columns add up to 30 / 31, so the weights sum to 1 and a
            // constant averages to itself.
            const double w = i == 0 ? 0.0 : (i == DFG_N - 1 ? 1.0 / last : 2.0 * mu / last);
            const double T1 = dfg[j * DFG_N + i].x;
            const double T2 = dfg[j * DFG_N + i].y;
            // Expanding (F0 T1 + T2)(1 + F0 k) gives the three sums below. With T1 = 0.6 and T2 =
            // 0.2, k is 0.25 and the terms are 0.2, 0.65 and 0.15, which make 1 at F0 = 1. The
            // floor of 0.01 keeps k at 99 or less.
            const double k = 1.0 / std::max(T1 + T2, 0.01) - 1.0;
            c0 += w * T2;
            c1 += w * (T1 + k * T2);
            c2 += w * k * T1;
        }
        rows[j] = float4(static_cast<float>(c0), static_cast<float>(c1), static_cast<float>(c2), 0.0f);
    }
    return rows;
}

EnergyTables buildEnergyTables(gpu::Device& device, gpu::CommandQueue& queue,
                               const std::shared_ptr<gpu::ComputePipelineState>& dfgGenPipeline) {
    if (!dfgGenPipeline) throw RendererError::buildFailed("missing kernel dfgGen");
    const auto allocFailed = [] {
        return RendererError::buildFailed("could not allocate the GGX energy table");
    };

    // Shared storage lets the host read the finished table through contentsAs.
    std::shared_ptr<gpu::Buffer> table = device.makeBuffer(kDfgTableBytes, gpu::StorageMode::shared);
    if (!table) throw allocFailed();
    std::shared_ptr<gpu::CommandBuffer> cb = queue.makeCommandBuffer();
    if (!cb) throw allocFailed();
    std::shared_ptr<gpu::ComputeEncoder> enc = cb->makeComputeCommandEncoder();
    if (!enc) throw allocFailed();
    enc->setComputePipelineState(dfgGenPipeline);
    enc->setBuffer(table, 0, 0);
    enc->dispatchThreads(gpu::Size{DFG_N, DFG_N, 1}, gpu::Size{8, 8, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    if (cb->status() == gpu::CommandBufferStatus::error || cb->error()) {
        const auto err = cb->error();
        throw RendererError::buildFailed("GGX energy table failed: " +
                                         (err ? err->description : std::string("unknown error")));
    }

    // The table is complete: the queue has finished the only work that wrote it.
    const std::array<float4, DFG_N> rows = averageEnergyRows(table->contentsAs<const float2>());
    std::shared_ptr<gpu::Buffer> avg = device.makeBuffer(rows.data(), kDfgAvgBytes, gpu::StorageMode::shared);
    if (!avg) throw allocFailed();
    return EnergyTables{std::move(table), std::move(avg)};
}

} // namespace qm
