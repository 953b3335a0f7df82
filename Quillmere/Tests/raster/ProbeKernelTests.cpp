// The probe resolve and filter kernels: coefficients scaled by 4 pi / rays with the back-face validity rule,
// and a filter that never averages through a wall, stops at edges when bilateral, and copies invalid probes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures/ProgramTest.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "shaders/RasterTypes.hpp"

namespace qm {
namespace {

class ProbeKernels : public fixtures::ProgramTest {
protected:
    std::vector<float4> run(const char* kernel,
                            const std::vector<std::pair<std::vector<float4>, std::uint32_t>>& in,
                            std::uint32_t outIndex, std::size_t outCount, const GPUProbeParams& P,
                            std::uint32_t paramsIndex) {
        auto out = device_->makeBuffer(outCount * sizeof(float4));
        auto cb = queue_->makeCommandBuffer();
        auto enc = cb->makeComputeCommandEncoder();
        enc->setComputePipelineState(pipeline(kernel));
        std::vector<std::shared_ptr<gpu::Buffer>> keep;
        for (const auto& [data, index] : in) {
            keep.push_back(device_->makeBuffer(data.data(), data.size() * sizeof(float4)));
            enc->setBuffer(keep.back(), 0, index);
        }
        enc->setBuffer(out, 0, outIndex);
        enc->setBytes(&P, sizeof P, paramsIndex);
        enc->dispatchThreads(gpu::Size{P.dims.w, 1, 1}, gpu::Size{kProbeGroup, 1, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), gpu::CommandBufferStatus::completed);
        const float4* p = out->contentsAs<const float4>();
        return std::vector<float4>(p, p + outCount);
    }
};

TEST_F(ProbeKernels, ResolveScalesAndJudgesValidity) {
    GPUProbeParams P;
    P.dims = uint4(3, 1, 1, 3);
    std::vector<float4> acc(15, float4(0.0f));
    for (int p = 0; p < 3; ++p)
        for (int k = 0; k < 4; ++k) acc[5 * p + k] = float4(float(k + 1), 2.0f, 3.0f, 0.0f);
    acc[4] = float4(16.0f, 3.0f, 0.5f, 0.0f); // 3 of 16 back faces: valid
    acc[9] = float4(16.0f, 4.0f, 0.5f, 0.0f); // a quarter: inside a wall
    acc[14] = float4(0.0f, 0.0f, 0.0f, 0.0f); // no rays yet
    const auto sh = run("probeResolve", {{acc, ProbeBinding::resolveAcc}}, ProbeBinding::resolveSH, 12, P,
                        ProbeBinding::resolveParams);
    const float k = 4.0f * 3.14159265f / 16.0f;
    EXPECT_NEAR(sh[0].x, k, 1e-6f);
    EXPECT_EQ(sh[0].w, 1.0f);
    EXPECT_NEAR(sh[3].x, 4.0f * k, 1e-5f);
    EXPECT_EQ(sh[3].w, 0.0f);
    EXPECT_EQ(sh[4].w, 0.0f);
    EXPECT_EQ(sh[8].w, 0.0f);
}

TEST_F(ProbeKernels, FilterStopsAtWallsAndEdges) {
    // Four probes in a row 1 m apart; a wall between the third and the fourth; the first is dim.
    GPUProbeParams P;
    P.origin = float4(0.0f, 0.0f, 0.0f, 1.0f);
    P.dims = uint4(4, 1, 1, 4);
    std::vector<float4> sh(16, float4(0.0f));
    const float c0[4] = {1.0f, 1.0f, 1.0f, 100.0f};
    for (int p = 0; p < 4; ++p) sh[4 * p] = float4(c0[p], c0[p], c0[p], 1.0f);
    std::vector<float4> freeD(8, float4(5.0f, 5.0f, 5.0f, 0.0f));
    freeD[2 * 2] = float4(0.5f, 5.0f, 5.0f, 0.0f);     // the third's +x meets the wall
    freeD[2 * 3 + 1] = float4(0.5f, 5.0f, 5.0f, 0.0f); // the fourth's -x too
    const auto out = run("probeFilter", {{sh, ProbeBinding::filterSrc}, {freeD, ProbeBinding::filterFree}},
                         ProbeBinding::filterDst, 16, P, ProbeBinding::filterParams);
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(out[4 * p].x, 1.0f, 1e-6f) << p;
    EXPECT_NEAR(out[12].x, 100.0f, 1e-4f);
    EXPECT_EQ(out[12].w, 1.0f);

    // Bilateral: a neighbour ten times brighter counts much less than with the plain binomial weights.
    sh[12] = float4(10.0f, 10.0f, 10.0f, 1.0f);
    freeD[2 * 2] = freeD[2 * 3 + 1] = float4(5.0f, 5.0f, 5.0f, 0.0f);
    const auto plain = run("probeFilter", {{sh, ProbeBinding::filterSrc}, {freeD, ProbeBinding::filterFree}},
                           ProbeBinding::filterDst, 16, P, ProbeBinding::filterParams);
    P.lights.z = 1;
    const auto edge = run("probeFilter", {{sh, ProbeBinding::filterSrc}, {freeD, ProbeBinding::filterFree}},
                          ProbeBinding::filterDst, 16, P, ProbeBinding::filterParams);
    EXPECT_NEAR(plain[8].x, (2.0f * 1.0f + 1.0f * 10.0f + 1.0f * 1.0f) / 4.0f, 1e-5f);
    EXPECT_LT(edge[8].x, plain[8].x - 1.0f);
    // An invalid probe is copied as it is.
    sh[4] = float4(7.0f, 7.0f, 7.0f, 0.0f);
    P.lights.z = 0;
    const auto copy = run("probeFilter", {{sh, ProbeBinding::filterSrc}, {freeD, ProbeBinding::filterFree}},
                          ProbeBinding::filterDst, 16, P, ProbeBinding::filterParams);
    EXPECT_EQ(copy[4], float4(7.0f, 7.0f, 7.0f, 0.0f));
}

} // namespace
} // namespace qm
