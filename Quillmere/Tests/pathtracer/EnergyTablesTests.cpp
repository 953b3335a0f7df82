// Building the GGX energy tables through the device: the dispatch's result, and every way it can fail.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/ProgramTest.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/EnergyTables.hpp"
#include "pathtracer/RendererError.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/Program.hpp"

using namespace qm;

namespace {

// Runs buildEnergyTables on the fixture's device and checks the finished tables as well as the
// errors it raises. The fixture fetches the dfgGen pipeline before each test, and the success test
// compares the buffers with dfgCell and averageEnergyRows called directly. The failure tests arm a
// device fault, pass a null pipeline or swap in a throwing kernel, and expect a RendererError of
// kind buildFailed. Armed faults stay on the device, so they are reset between steps and after a
// test. The last test needs no device.
void failingKernel(const gpu::ArgumentTable&, const gpu::ThreadPosition& t) {
    // A single throwing cell must fail the whole build, although every other cell returns
    // normally.
    if (t.threadPositionInGrid.x == 3 && t.threadPositionInGrid.y == 5)
        throw std::runtime_error("cell broke");
}

class EnergyTablesTest : public fixtures::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        pipeline_ = pipeline("dfgGen");
        ASSERT_TRUE(pipeline_);
    }
    // Runs even when an assertion ended the test early, so an armed fault is cleared on that path
    // too.
    void TearDown() override { device_->faults().reset(); }

    // Expects buildEnergyTables to fail with buildFailed and exactly this message (or this prefix).
    void expectBuildFailed(const std::shared_ptr<gpu::ComputePipelineState>& pipeline,
                           const std::string& text, bool prefix = false) {
        try {
            buildEnergyTables(*device_, *queue_, pipeline);
            ADD_FAILURE() << "no error";
        } catch (const RendererError& e) {
            // Only RendererError is caught here; another exception type leaves the helper and
            // fails the test through GoogleTest.
            EXPECT_EQ(e.kind(), RendererError::Kind::buildFailed);
            if (prefix) {
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix check.
                EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
            } else {
                EXPECT_EQ(std::string(e.what()), text);
            }
        }
    }

    std::shared_ptr<gpu::ComputePipelineState> pipeline_;
};

} // namespace

TEST_F(EnergyTablesTest, TableHoldsEveryCellAndRowAveragesBesideIt) {
    const EnergyTables t = buildEnergyTables(*device_, *queue_, pipeline_);
    ASSERT_TRUE(t.dfgBuf && t.dfgAvgBuf);
    // 32 x 32 cells of 8-byte float2 make 8192 bytes; 32 rows of 16-byte float4 make 512.
    EXPECT_EQ(t.dfgBuf->length(), 8192u);
    EXPECT_EQ(t.dfgAvgBuf->length(), 512u);
    const float2* dfg = t.dfgBuf->contentsAs<const float2>();
    for (std::uint32_t j = 0; j < DFG_N; ++j)
        for (std::uint32_t i = 0; i < DFG_N; ++i) {
            const float2 e = dfg[j * DFG_N + i];
            ASSERT_GT(e.x + e.y, 0.0f) << i << "," << j; // every cell was written
            ASSERT_LE(e.x + e.y, 1.0f + 1e-4f);          // G1 <= 1, up to float summation
        }
    // Samples edges and interior against dfgCell, which also pins the layout: i runs fastest, so
    // cell (22, 13) sits at 13 * 32 + 22 = 438.
    for (std::uint32_t j : {0u, 13u, 31u})
        for (std::uint32_t i : {0u, 1u, 22u, 31u}) {
            const float2 ref = dfgCell(i, j);
            EXPECT_NEAR(dfg[j * DFG_N + i].x, ref.x, 1e-6f);
            EXPECT_NEAR(dfg[j * DFG_N + i].y, ref.y, 1e-6f);
        }
    const auto rows = averageEnergyRows(dfg);
    const float4* avg = t.dfgAvgBuf->contentsAs<const float4>();
    for (std::uint32_t j = 0; j < DFG_N; ++j) EXPECT_EQ(avg[j], rows[j]);
    // Head-on on a smooth surface nothing is lost; grazing on a rough one much is.
    EXPECT_NEAR(dfg[31].x + dfg[31].y, 1.0f, 2e-3f);
    // Index 31 above is row 0, column 31; this one is row 31, column 1. So i grows towards head-on
    // and j towards rough.
    EXPECT_LT(dfg[31 * DFG_N + 1].x + dfg[31 * DFG_N + 1].y, 0.7f);
}

TEST_F(EnergyTablesTest, ProgramTableServesTheKernelAndRefusesUnknownNames) {
    EXPECT_TRUE(library_->makeFunction("dfgGen"));
    // The unknown name begins with a registered one, so a prefix match is not enough.
    EXPECT_FALSE(library_->makeFunction("dfgGenerate"));
}

TEST_F(EnergyTablesTest, AllocationAndEncodingFailuresReportTheTable) {
    const std::string text = "could not allocate the GGX energy table";
    device_->faults().failAllocation(1); // the table buffer
    expectBuildFailed(pipeline_, text);
    // All four faults yield the same text, so one left armed could hide that the next had no
    // effect.
    device_->faults().reset();
    device_->faults().failAllocation(2); // the row averages, after the dispatch
    expectBuildFailed(pipeline_, text);
    device_->faults().reset();
    device_->faults().failCommandBuffer = true;
    expectBuildFailed(pipeline_, text);
    device_->faults().reset();
    device_->faults().failComputeEncoder = true;
    expectBuildFailed(pipeline_, text);
    device_->faults().reset();
    expectBuildFailed(nullptr, "missing kernel dfgGen");
    // The device still works afterwards.
    EXPECT_NO_THROW(buildEnergyTables(*device_, *queue_, pipeline_));
}

TEST_F(EnergyTablesTest, AKernelFailureIsReportedWithItsDescription) {
    gpu::ProgramTable program;
    // Registered under the real kernel's name, so the build differs from a normal one only in what
    // the kernel does.
    program.addKernel<&failingKernel>("dfgGen");
    auto lib = device_->makeLibrary(program, gpu::CompileOptions{});
    auto pipeline = device_->makeComputePipelineState(lib->makeFunction("dfgGen"));
    expectBuildFailed(pipeline, "GGX energy table failed: ", true);
    try {
        buildEnergyTables(*device_, *queue_, pipeline);
    } catch (const RendererError& e) {
        // The prefix is settled above; this second build looks for the thrown text anywhere in the
        // message.
        EXPECT_NE(std::string(e.what()).find("cell broke"), std::string::npos) << e.what();
    }
}

TEST(RendererErrorText, DescriptionsAreTheUserFacingMessages) {
    EXPECT_STREQ(RendererError::buildFailed("missing kernel pathTrace").what(), "missing kernel pathTrace");
    EXPECT_STREQ(RendererError::tooLarge("frame too large").what(), "frame too large");
    EXPECT_STREQ(RendererError::noDevice().what(), "no ray-tracing device");
    EXPECT_STREQ(RendererError::noRaytracing().what(), "this CPU does not support the ray tracer");
    EXPECT_EQ(RendererError::noDevice().kind(), RendererError::Kind::noDevice);
    // The const reference keeps the returned temporary alive to the end of the scope, so what()
    // can still be read through the base.
    const Error& base = RendererError::tooLarge("x");
    EXPECT_STREQ(base.what(), "x");
}
