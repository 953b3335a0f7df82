// The scene's binding table: when bindings exist, the tuning clamps, and what a kernel sees once applied.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/SceneBindings.hpp"
#include "shaders/SceneData.hpp"

using namespace qm;

namespace {

// What the probe kernel saw: its one thread copies the table and the scene record made from it.
gpu::ArgumentTable gSeenTable;
// Filled by value, so its copy of the grid record stays readable after the command buffer is gone,
// while gSeenTable keeps plain pointers into buffers that must still be alive when a test compares
// them.
PTBuffers gSeenScene;

// Passed to addKernel as a template argument, so it can't capture anything and reports through the
// two globals. runProbe dispatches one thread, which keeps these plain writes free of races. Each
// run overwrites the last, so a test reads the globals before probing again.
void probeKernel(const gpu::ArgumentTable& args, const gpu::ThreadPosition&) {
    gSeenTable = args;
    gSeenScene = ptSceneData(args);
}

class SceneBindingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = gpu::Device::createSystemDefault();
        ASSERT_TRUE(device_);
        queue_ = device_->makeCommandQueue();
        r_.opAS = gpu::AccelerationStructure::make();
        r_.auxAS = gpu::AccelerationStructure::make();
        r_.glassAS = gpu::AccelerationStructure::make();
        // The length grows by 16 before each allocation, from 32 bytes for opPos to 272 for
        // dfgAvgBuf. No two buffers share a length, so a buffer bound at the wrong index shows in
        // the length check as well as in the pointer check.
        std::size_t length = 16;
        for (std::shared_ptr<gpu::Buffer>* b :
             {&r_.opPos, &r_.opIdx, &r_.opInfo, &r_.opTri, &r_.auxPos, &r_.auxIdx, &r_.auxInfo, &r_.matBuf,
              &r_.lightBuf, &r_.nodeBuf, &r_.skyBuf, &r_.skyRowCdf, &r_.skyColumns, &r_.skyGuide, &r_.dfgBuf,
              &r_.dfgAvgBuf}) {
            *b = device_->makeBuffer(length += 16);
            ASSERT_TRUE(*b);
        }
        // No emissive triangles and no light grid yet: those stay empty bindings.
    }

    // Applies the bindings on an encoder and runs the probe over them, with `own` at index 18.
    void runProbe(const SceneBindings& b, const std::shared_ptr<gpu::Buffer>& own = nullptr) {
        // Waits for the command buffer before returning, so the globals are settled and the
        // bindings need to live no longer than the call.
        gpu::ProgramTable program;
        program.addKernel<&probeKernel>("probe");
        auto lib = device_->makeLibrary(program, gpu::CompileOptions{});
        auto cb = queue_->makeCommandBuffer();
        auto enc = cb->makeComputeCommandEncoder();
        enc->setComputePipelineState(device_->makeComputePipelineState(lib->makeFunction("probe")));
        b.apply(*enc);
        if (own) enc->setBuffer(own, 0, 18);
        enc->dispatchThreads(gpu::Size{1, 1, 1}, gpu::Size{1, 1, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        // A fatal assertion in a helper returns from the helper only; the calling test goes on
        // after it.
        ASSERT_FALSE(cb->error());
    }

    std::shared_ptr<gpu::Device> device_;
    std::shared_ptr<gpu::CommandQueue> queue_;
    // Belongs to one test, since gtest makes a new fixture object for each, so tests may reset or
    // replace its members freely.
    SceneResources r_;
};

} // namespace

TEST_F(SceneBindingsTest, NoBindingsWithoutAllThreeStructures) {
    EXPECT_TRUE(SceneBindings::make(r_, nullptr, {}));
    for (auto member : {&SceneResources::opAS, &SceneResources::auxAS, &SceneResources::glassAS}) {
        // The copy shares the buffers and structures. Resetting one pointer in it leaves r_
        // complete, so each pass lacks exactly one structure.
        SceneResources missing = r_;
        (missing.*member).reset();
        EXPECT_FALSE(SceneBindings::make(missing, nullptr, {}));
    }
    EXPECT_FALSE(SceneBindings::make(SceneResources{}, nullptr, {}));
}

TEST_F(SceneBindingsTest, TuningIsClampedAsTheKernelsNeedIt) {
    // The four params are, in order, the defensive probability, the visibility floor, the offset
    // and the roulette limit. The cases show the first raised to 0, the second capped at 1, the
    // third left alone even when negative, and the fourth kept within 0.01 to 1. A candidate count
    // of 0 becomes 1.
    struct Case {
        const char* name;
        LightChoiceTuning tuning;
        float4 params;
        std::uint32_t candidates;
    };
    // Comparisons with a not-a-number are false, so what a clamp makes of it depends on how the
    // clamp is written. The table fixes the outcome: 0, 0 and 0.01 for the three clamped values.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"defaults", {}, float4(0.1f, 0.2f, 0.03f, 0.1f), 8},
        {"no candidates binds one",
         {0.1f, 0.2f, 0.03f, 0.1f, NEE_RIS_CELL, 0},
         float4(0.1f, 0.2f, 0.03f, 0.1f),
         1},
        {"roulette floor", {0.1f, 0.2f, 0.03f, 0.0f, NEE_CELL, 8}, float4(0.1f, 0.2f, 0.03f, 0.01f), 8},
        {"roulette ceiling", {0.1f, 0.2f, 0.03f, 5.0f, NEE_CELL, 8}, float4(0.1f, 0.2f, 0.03f, 1.0f), 8},
        {"negative defensive probability",
         {-1.0f, 0.2f, 0.03f, 0.1f, NEE_CELL, 8},
         float4(0.0f, 0.2f, 0.03f, 0.1f),
         8},
        {"visibility floor ceiling",
         {0.1f, 2.0f, 0.03f, 0.1f, NEE_CELL, 8},
         float4(0.1f, 1.0f, 0.03f, 0.1f),
         8},
        {"offset passes unchanged",
         {0.1f, 0.2f, -0.5f, 0.1f, NEE_CELL, 8},
         float4(0.1f, 0.2f, -0.5f, 0.1f),
         8},
        {"not-a-number takes the lower bound",
         {nan, nan, 0.03f, nan, NEE_CELL, 8},
         float4(0.0f, 0.0f, 0.03f, 0.01f),
         8},
    };
    for (const Case& c : cases) {
        const auto b = SceneBindings::make(r_, nullptr, c.tuning);
        ASSERT_TRUE(b) << c.name;
        EXPECT_EQ(b->grid.params, c.params) << c.name;
        EXPECT_EQ(b->grid.mode.x, c.tuning.neeMode) << c.name;
        EXPECT_EQ(b->grid.mode.y, c.candidates) << c.name;
    }
}

TEST_F(SceneBindingsTest, GridGeometryAndValidityComeFromTheInstalledGrid) {
    // With no grid installed, the geometry and the validity word mode.z must be zero.
    const auto before = SceneBindings::make(r_, nullptr, {});
    EXPECT_EQ(before->grid.origin, float4(0.0f));
    EXPECT_EQ(before->grid.dims, uint4(0u));
    EXPECT_EQ(before->grid.mode.z, 0u);

    GPULightGridParams installed;
    // Each value here differs from what the tuning supplies, so the results show the source of
    // each field. Origin, dims, mode.z and mode.w come from the grid; params, mode.x and mode.y
    // come from the tuning. Thus (NEE_TREE, 99, 1, 7) with a tuning of NEE_RIS_TREE and 4
    // candidates gives (NEE_RIS_TREE, 4, 1, 7).
    installed.origin = float4(-3.0f, 0.0f, -4.0f, 0.25f);
    installed.dims = uint4(24, 12, 32, 24 * 12 * 32);
    installed.params = float4(0.9f, 0.9f, 0.9f, 0.9f); // the settings' tuning wins over these
    installed.mode = uint4(NEE_TREE, 99, 1, 7);
    LightChoiceTuning tuning;
    tuning.neeMode = NEE_RIS_TREE;
    tuning.risCandidates = 4;
    const auto after = SceneBindings::make(r_, &installed, tuning);
    EXPECT_EQ(after->grid.origin, installed.origin);
    EXPECT_EQ(after->grid.dims, installed.dims);
    EXPECT_EQ(after->grid.params, float4(0.1f, 0.2f, 0.03f, 0.1f));
    EXPECT_EQ(after->grid.mode, uint4(NEE_RIS_TREE, 4, 1, 7));
}

TEST_F(SceneBindingsTest, FixedBuffersCoverTheTableOnceEach) {
    const auto b = SceneBindings::make(r_, nullptr, {});
    std::set<std::uint32_t> indices;
    for (const auto& f : b->fixed) indices.insert(f.second);
    // A set drops duplicates, so equal sizes mean that no index is bound twice; a second binding
    // at an index would replace the first.
    EXPECT_EQ(indices.size(), b->fixed.size());
    for (std::uint32_t i = 3; i <= 17; ++i) EXPECT_TRUE(indices.count(i)) << i;
    for (std::uint32_t i : {23u, 24u, 25u, 28u, 29u}) EXPECT_TRUE(indices.count(i)) << i;
    EXPECT_EQ(b->fixed.front().second, 23u); // the tree first, as the scene build orders them
    EXPECT_EQ(b->fixed.back().second, 17u);
}

TEST_F(SceneBindingsTest, AppliedBindingsAreWhatTheKernelSees) {
    gpu::TextureDescriptor d;
    d.textureType = gpu::TextureType::type2DArray;
    d.pixelFormat = gpu::PixelFormat::rgba8Unorm;
    d.width = d.height = 4;
    r_.texture = device_->makeTexture(d);
    ASSERT_TRUE(r_.texture);
    GPULightGridParams installed;
    installed.mode.z = 1;
    LightChoiceTuning tuning;
    tuning.risCandidates = 3;
    // Made after r_.texture is set, because the bindings are built from the resources as they
    // stand at this call.
    auto b = SceneBindings::make(r_, &installed, tuning);
    ASSERT_TRUE(b);
    auto own = device_->makeBuffer(64);
    runProbe(*b, own);

    const gpu::ArgumentTable& t = gSeenTable;
    EXPECT_EQ(t.accelerationStructure(1), r_.opAS.get());
    EXPECT_EQ(t.accelerationStructure(2), r_.auxAS.get());
    EXPECT_EQ(t.accelerationStructure(22), r_.glassAS.get());
    for (const auto& [buffer, index] : b->fixed) {
        // The emissive and light grid buffers were never made in SetUp, so their entries hold null
        // and must reach the kernel as null data.
        if (buffer) {
            EXPECT_EQ(t.bufferData[index], static_cast<std::byte*>(buffer->contents())) << index;
            EXPECT_EQ(t.length(index), buffer->length()) << index;
        } else {
            EXPECT_EQ(t.bufferData[index], nullptr) << index; // bound empty
        }
    }
    ASSERT_EQ(t.length(27), sizeof(GPULightGridParams));
    // Inline bytes live with the command buffer; the kernel's copy of the record is compared.
    EXPECT_EQ(std::memcmp(&gSeenScene.S.grid, &b->grid, sizeof(GPULightGridParams)), 0);
    EXPECT_EQ(t.texture(0), r_.texture.get());
    // The dispatching code's own slots are left to it.
    EXPECT_EQ(t.bufferData[0], nullptr);
    EXPECT_EQ(t.bufferData[18], static_cast<std::byte*>(own->contents()));
    // Nothing in this test binds these indices, so a pointer here would mean that apply wrote
    // outside its own entries.
    for (std::uint32_t i : {19u, 20u, 21u, 30u}) EXPECT_EQ(t.bufferData[i], nullptr) << i;

    // The kernel's scene record reads the same table.
    const PTBuffers& p = gSeenScene;
    EXPECT_EQ(p.opAS, r_.opAS.get());
    EXPECT_EQ(p.glassAS, r_.glassAS.get());
    EXPECT_EQ(p.baseTex, r_.texture.get());
    EXPECT_EQ(static_cast<const void*>(p.S.mats), r_.matBuf->contents());
    EXPECT_EQ(static_cast<const void*>(p.S.dfg), r_.dfgBuf->contents());
    EXPECT_EQ(static_cast<const void*>(p.S.skyColumns), r_.skyColumns->contents());
    EXPECT_EQ(static_cast<const void*>(p.S.skyGuide), r_.skyGuide->contents());
    EXPECT_EQ(p.S.emTris, nullptr);
    EXPECT_EQ(p.S.cellRange, nullptr);
    // NEE_CELL is the default mode, 3 comes from the tuning, 1 from the installed grid and 0 from
    // that grid's untouched last word.
    EXPECT_EQ(p.S.grid.mode, uint4(NEE_CELL, 3, 1, 0));
    EXPECT_EQ(p.S.dbg, nullptr);
    EXPECT_FALSE(p.S.dbgOn);
    EXPECT_FALSE(p.S.hasGlass); // no uniforms bound: all zero

    // Without a texture array nothing is bound at texture 0.
    r_.texture.reset();
    // The temporary bindings last until the end of this statement, which is enough because
    // runProbe waits for the work.
    runProbe(*SceneBindings::make(r_, nullptr, {}));
    EXPECT_EQ(gSeenTable.texture(0), nullptr);
}

TEST_F(SceneBindingsTest, BindingsKeepTheirBuffersAfterTheSceneReplacesThem) {
    auto b = SceneBindings::make(r_, nullptr, {});
    // A weak pointer watches the old buffer without keeping it alive. Once r_.matBuf is replaced,
    // the buffer can survive only through the bindings' own shared pointer.
    std::weak_ptr<gpu::Buffer> oldMats = r_.matBuf;
    r_.matBuf = device_->makeBuffer(64); // a rebuild replaces the renderer's buffer
    EXPECT_FALSE(oldMats.expired());
    runProbe(*b);
    EXPECT_EQ(static_cast<const void*>(gSeenScene.S.mats), oldMats.lock()->contents());
}

TEST(SceneDataRecord, UniformsDecideGlass) {
    Uniforms u;
    u.flags.w = 12; // glass triangles present
    gpu::ArgumentTable t;
    // The table is filled by hand, without a device or an encoder, to test ptSceneData alone.
    t.bufferData[PTBinding::U] = reinterpret_cast<std::byte*>(&u);
    t.bufferLength[PTBinding::U] = sizeof(u);
    EXPECT_TRUE(ptSceneData(t).S.hasGlass);
    EXPECT_EQ(ptSceneData(t).U.flags.w, 12u);
    // The pointer and the nonzero flag are unchanged, so the false result can only come from the
    // length check.
    t.bufferLength[PTBinding::U] = sizeof(u) - 16; // too short to be the record: read as zero
    EXPECT_FALSE(ptSceneData(t).S.hasGlass);
}
