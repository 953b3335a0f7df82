// The GPU program's table: kernels with a guides variant, and the QA counters kernels increment.
#include <algorithm>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "shaders/Program.hpp"
#include "shaders/SceneData.hpp"

using namespace qm;

namespace {

// Writes whether its variant carries the guides, and counts every thread in counter 0 and, when the
// statistics are on, counter 2.
template <bool kGuides>
void guidesProbe(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    // Every thread rebuilds the scene data from the argument table, then points the counters at
    // the stats buffer that the test binds and reads back afterwards.
    PTBuffers p = ptSceneData(args);
    p.S.dbg = args.buffer<std::uint32_t>(PTBinding::stats);
    p.S.dbgOn = (p.U.flags.x & FLAG_NEE_STATS) != 0;
    // Only the thread at x = 0 writes the word, so the one-dimensional dispatch has a single
    // writer. The two variants write 1 and 2, so neither result can be mistaken for a zero word.
    if (t.threadPositionInGrid.x == 0) args.buffer<std::uint32_t>(18)[0] = kGuidesOn<kGuides> ? 1u : 2u;
    qaCount(p.S.dbg, QACounter::nonFiniteSamples);
    qaCountNee(p.S, QACounter::lampNeeVertices);
}

// Gives each test its own device, queue and a library holding one function, "probe". Tests choose
// the variant through makeFunction and hand the result to run.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = gpu::Device::createSystemDefault();
        queue_ = device_->makeCommandQueue();
        gpu::ProgramTable program;
        // Both instantiations are registered under the one name, so only the function constant
        // given to makeFunction can tell them apart.
        GPUProgram::addGuidesKernel<&guidesProbe<false>, &guidesProbe<true>>(program, "probe");
        library_ = device_->makeLibrary(program, gpu::CompileOptions{});
    }

    // Runs 1000 threads of the function; returns (variant word, counter 0, counter 2).
    uint3 run(const std::shared_ptr<gpu::Function>& fn, std::uint32_t flags) {
        auto out = device_->makeBuffer(4);
        // Nothing clears this buffer before the dispatch, so the exact counts in the tests rely on
        // a new buffer starting at zero.
        auto stats = device_->makeBuffer(QACounter::bytes);
        Uniforms u;
        u.flags.x = flags;
        auto cb = queue_->makeCommandBuffer();
        auto enc = cb->makeComputeCommandEncoder();
        enc->setComputePipelineState(device_->makeComputePipelineState(fn));
        enc->setBytes(&u, sizeof(u), PTBinding::U);
        enc->setBuffer(out, 0, 18);
        enc->setBuffer(stats, 0, PTBinding::stats);
        // 1000 threads in groups of 64 make 15 full groups and one of 40. A dispatch rounded up to
        // whole groups would count 1024.
        enc->dispatchThreads(gpu::Size{1000, 1, 1}, gpu::Size{64, 1, 1});
        enc->endEncoding();
        cb->commit();
        // The results may be read only after the commands have finished.
        cb->waitUntilCompleted();
        const std::uint32_t* s = stats->contentsAs<const std::uint32_t>();
        return uint3(out->contentsAs<const std::uint32_t>()[0], s[0], s[2]);
    }

    std::shared_ptr<gpu::Device> device_;
    std::shared_ptr<gpu::CommandQueue> queue_;
    std::shared_ptr<gpu::Library> library_;
};

} // namespace

TEST_F(ProgramTest, GuidesVariantIsChosenByTheFunctionConstant) {
    gpu::FunctionConstantValues on, off;
    on.setConstantValue(true, GPUProgram::kGuidesIndex);
    off.setConstantValue(false, GPUProgram::kGuidesIndex);
    EXPECT_EQ(run(library_->makeFunction("probe", on), 0).x, 1u);
    EXPECT_EQ(run(library_->makeFunction("probe", off), 0).x, 2u);
    EXPECT_EQ(run(library_->makeFunction("probe"), 0).x, 2u); // built without the constant
}

TEST_F(ProgramTest, CountersAreExactUnderContentionAndStatisticsFollowTheirFlag) {
    const uint3 plain = run(library_->makeFunction("probe"), 0);
    // The threads all increment the same word, so a lost update would show as a count below 1000.
    EXPECT_EQ(plain.y, 1000u);
    EXPECT_EQ(plain.z, 0u);
    const uint3 stats = run(library_->makeFunction("probe"), FLAG_NEE_STATS);
    EXPECT_EQ(stats.y, 1000u);
    EXPECT_EQ(stats.z, 1000u);
    // Without counters bound, or past the last counter, nothing is written.
    std::uint32_t c[QACounter::count] = {};
    qaCount(nullptr, 0);
    // The index equal to count is the first one out of range, as valid counters end at count - 1.
    qaCount(c, QACounter::count);
    for (std::uint32_t v : c) EXPECT_EQ(v, 0u);
}

TEST(ProgramTable, HoldsTheSurfaceModelKernel) {
    const auto names = GPUProgram::table().names();
    EXPECT_NE(std::find(names.begin(), names.end(), "dfgGen"), names.end());
}
