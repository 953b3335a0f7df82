// One realtime frame with the stand-ins of the raster passes' functions: creation makes the six render
// pipelines and three depth states, a frame's passes fail by function name, the stage hooks arrive in order
// with the following passes in the command buffer they return, and frames that cannot be drawn encode
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/SceneModels.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/RenderPipeline.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"
#include "shaders/PlaceholderKernels.hpp"
#include "shaders/Program.hpp"

namespace qm {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The program with stand-ins for every raster vertex and fragment function (and none of their own).
const gpu::ProgramTable& standInProgram() {
    // Static, because each renderer gets the table as a bare pointer in its options; a table made
    // per call would leave that pointer dangling.
    static const gpu::ProgramTable t = [] {
        const gpu::ProgramTable full = GPUProgram::table();
        gpu::ProgramTable out;
        // A function is dropped only when its name has both the prefix and one of the two endings:
        // rasterVS and rasterSkyFS go, while a raster function with another ending keeps its real
        // body.
        for (const std::string& name : full.names())
            if (!(name.rfind("raster", 0) == 0 && (name.ends_with("VS") || name.ends_with("FS"))))
                out.addFunction(name, *full.find(name));
        // Runs after the copy, so the names dropped above are the gaps left for placeholders to
        // take.
        GPUProgram::addPlaceholderKernels(out);
        return out;
    }();
    return t;
}

std::shared_ptr<Renderer> pathTracer(bool withModel) {
    Renderer::Options o;
    o.environment = Environment(Env{});
    o.program = &standInProgram();
    auto pt = Renderer::create(gpu::Device::createSystemDefault(), o);
    pt->log = [](const std::string&) {};
    if (withModel) {
        LoadedModel m;
        // The one material has index 0, which the quad below refers to.
        m.materials = {fixtures::material("floor")};
        fixtures::addQuad(m, 0.0f, 0.0f, 0.0f, 6.0f, 0);
        // The bounds are set by hand to match the quad: 6 wide around the origin gives -3 to 3 in
        // x and z, flat in y. They must be set before the model is moved into load.
        m.boundsMin = m.coreBoundsMin = float3(-3.0f, 0.0f, -3.0f);
        m.boundsMax = m.coreBoundsMax = float3(3.0f, 0.0f, 3.0f);
        pt->load(std::move(m), SceneDescription{});
        pt->setEnvironment(EnvironmentPreset::preset(TimeOfDay::day));
    }
    return pt;
}

std::shared_ptr<RasterRenderer> raster(const std::shared_ptr<Renderer>& pt) {
    RasterRenderer::Options o;
    o.environment = Environment(Env{{"QM_MAX_PROBES", "200"}});
    auto r = RasterRenderer::create(pt, o);
    r->log = [](const std::string&) {};
    return r;
}

// Commits the buffer itself, so encoding must be finished and each buffer can be passed only once.
// An empty string means that it completed without an error.
std::string failure(const std::shared_ptr<gpu::CommandBuffer>& cb) {
    cb->commit();
    cb->waitUntilCompleted();
    return cb->error() ? cb->error()->description : std::string();
}

TEST(RasterFrame, CreationMakesThePipelinesAndDepthStates) {
    auto r = raster(pathTracer(false));
    // Asserts rather than expects, since the checks below dereference these pointers.
    for (const auto* p :
         {&r->prepassPSO, &r->prepassGlassPSO, &r->mainPSO, &r->proxyPSO, &r->skyPSO, &r->glassPSO})
        ASSERT_TRUE(*p);
    EXPECT_EQ(r->prepassPSO->label(), "raster prepass");
    EXPECT_EQ(r->prepassGlassPSO->label(), "raster prepass (frosted glass)");
    EXPECT_EQ(r->glassPSO->label(), "raster glass");
    EXPECT_EQ(r->prepassPSO->sampleCount(), 1u);
    EXPECT_EQ(r->mainPSO->sampleCount(), 4u);
    EXPECT_EQ(r->prepassPSO->colorAttachmentCount(), 2u);
    EXPECT_TRUE(r->glassPSO->blends());
    const auto& glass = r->glassPSO->descriptor().colorAttachments[0];
    // Dual-source blending: what is already in the target is scaled per channel by the fragment's
    // second colour output, so a second output of (0.9, 0.5, 0.5) keeps 90% of the red and half of
    // the green and blue. The alpha factors, zero for the source and one for the destination, give
    // the glass's own alpha no weight.
    EXPECT_EQ(glass.destinationRGBBlendFactor, gpu::BlendFactor::source1Color);
    EXPECT_EQ(glass.sourceAlphaBlendFactor, gpu::BlendFactor::zero);
    EXPECT_EQ(glass.destinationAlphaBlendFactor, gpu::BlendFactor::one);
    // Larger depth wins, and strictly: 0.5 passes over a stored 0.2 but fails against an equal
    // 0.5.
    EXPECT_EQ(r->depthWrite->depthCompareFunction(), gpu::CompareFunction::greater);
    EXPECT_TRUE(r->depthWrite->depthWriteEnabled());
    EXPECT_EQ(r->depthTestOnly->depthCompareFunction(), gpu::CompareFunction::greater);
    EXPECT_FALSE(r->depthTestOnly->depthWriteEnabled());
    EXPECT_EQ(r->depthAlways->depthCompareFunction(), gpu::CompareFunction::always);
    EXPECT_FALSE(r->depthAlways->depthWriteEnabled());
}

TEST(RasterFrame, AMissingFunctionIsNamed) {
    Renderer::Options o;
    o.environment = Environment(Env{});
    const gpu::ProgramTable& program = standInProgram();
    // Declared before the path tracer that points to it, so it is destroyed after it.
    gpu::ProgramTable partial;
    for (const std::string& name : program.names())
        if (name != "rasterSkyFS") partial.addFunction(name, *program.find(name));
    o.program = &partial;
    // Outside the try block: the path tracer must be created without the sky function, and only
    // the raster renderer may throw.
    auto pt = Renderer::create(gpu::Device::createSystemDefault(), o);
    try {
        raster(pt);
        ADD_FAILURE() << "no error";
    } catch (const RendererError& e) {
        EXPECT_STREQ(e.what(), "missing raster function rasterSkyFS");
    }
}

TEST(RasterFrame, StandInsFailTheirPassesByName) {
    auto pt = pathTracer(true);
    auto r = raster(pt);
    std::vector<std::string> labels;
    // The last element is always the buffer being encoded into. The hook appends one per stage, so
    // three stages leave four buffers.
    std::vector<std::shared_ptr<gpu::CommandBuffer>> buffers{pt->queue->makeCommandBuffer()};
    const auto profile = [&](const std::string& label, const std::shared_ptr<gpu::CommandBuffer>& cb) {
        labels.push_back(label);
        EXPECT_EQ(cb, buffers.back());
        buffers.push_back(pt->queue->makeCommandBuffer());
        return buffers.back();
    };
    ASSERT_TRUE(r->encodeFrame(buffers[0], 40, 20, true, profile));
    EXPECT_EQ(labels, (std::vector<std::string>{"prepass", "ambient+AO", "main pass"}));
    EXPECT_EQ(r->frameIndex, 1u);
    EXPECT_EQ(r->width, 40);
    EXPECT_EQ(r->hdrWhiteLuminance, pt->whiteLuminance());
    // Each stage went into its own command buffer; the resolve into the one the last hook returned.
    EXPECT_EQ(failure(buffers[0]), "vertex function rasterVS: not available in this build");
    EXPECT_EQ(failure(buffers[1]), "");
    EXPECT_EQ(failure(buffers[2]), "vertex function rasterSkyVS: not available in this build");
    EXPECT_EQ(failure(buffers[3]), "");
    // The measuring frame captured its own white-balance buffers; a later size keeps them.
    const auto capture = r->lastWhiteBalanceCapture();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->partA, r->wbPartA);
    EXPECT_EQ(capture->groups, r->wbGroups);
    EXPECT_EQ(capture->frameIndex, 1u);
    // All four buffers have completed by now, so no frame is using the targets being replaced.
    ASSERT_TRUE(r->resize(400, 200));
    EXPECT_NE(capture->partA, r->wbPartA);
    EXPECT_EQ(capture->groups, 2u);
}

TEST(RasterFrame, FramesThatCannotBeDrawnEncodeNothing) {
    // No geometry: prepared and sized, nothing encoded.
    auto empty = pathTracer(false);
    auto r = raster(empty);
    auto cb = empty->queue->makeCommandBuffer();
    // Refused, yet the width below is already 32: sizing comes before the refusal, and the frame
    // index does not advance.
    EXPECT_FALSE(r->encodeFrame(cb, 32, 16, false));
    EXPECT_EQ(r->frameIndex, 0u);
    EXPECT_EQ(r->width, 32);
    EXPECT_EQ(failure(cb), "");
    // Targets that cannot be made: the error, no frame, the old targets kept.
    auto pt = pathTracer(true);
    auto s = raster(pt);
    // Prepared and sized while allocation still works, so that only the targets for 64 x 32 can
    // fail and there are old ones to keep.
    s->prepare();
    ASSERT_TRUE(s->resize(32, 16));
    // Holding this copy keeps the old texture alive, so the comparison below cannot match a new
    // texture that reuses its address.
    const auto ldr = s->ldrTex;
    pt->device->faults().failAllAllocations = true;
    auto cb2 = pt->queue->makeCommandBuffer();
    EXPECT_FALSE(s->encodeFrame(cb2, 64, 32, false));
    pt->device->faults().failAllAllocations = false;
    EXPECT_EQ(s->frameIndex, 0u);
    EXPECT_EQ(s->ldrTex, ldr);
    // Searches for part of the message, so text around it may vary.
    EXPECT_NE(s->lastError.find("could not make the render targets"), std::string::npos);
    EXPECT_EQ(failure(cb2), "");
}

} // namespace
} // namespace qm
