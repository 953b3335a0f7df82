// A measuring frame's white balance read on the completion thread while the driver's thread resizes the
// targets under it: the read-back sums the buffers that frame wrote, the same as without the resize, and the
// mean it hands to the next frame's cap crosses the threads safely (clean under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "fixtures/SceneModels.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"

namespace qm {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// A lit floor with a wall behind it, seen from above the floor's edge; the probes are not baked (the open
// sky lights it), which keeps the frames short.
struct LitFloor {
    std::shared_ptr<Renderer> pt;
    std::shared_ptr<RasterRenderer> rr;
    LitFloor() {
        Renderer::Options o;
        o.environment = Environment(Env{});
        pt = Renderer::create(gpu::Device::createSystemDefault(), o);
        pt->log = [](const std::string&) {};
        LoadedModel m;
        m.materials = {fixtures::material("floor"), fixtures::material("wall", float4(0.7f, 0.6f, 0.4f, 1))};
        fixtures::addQuad(m, 0.0f, 0.0f, 0.0f, 4.0f, 0);
        const float3 n(0.0f, 0.0f, 1.0f);
        fixtures::addTriangle(m, {-2, 0, -2}, {2, 0, -2}, {2, 2, -2}, 1, n);
        fixtures::addTriangle(m, {-2, 0, -2}, {2, 2, -2}, {-2, 2, -2}, 1, n);
        m.boundsMin = m.coreBoundsMin = float3(-2.0f, 0.0f, -2.0f);
        m.boundsMax = m.coreBoundsMax = float3(2.0f, 2.0f, 2.0f);
        pt->load(std::move(m), SceneDescription{});
        pt->setEnvironment(EnvironmentPreset::preset(TimeOfDay::day));
        pt->camera.eye = {0.0f, 1.5f, 2.0f};
        pt->camera.target = {0.0f, 0.5f, -2.0f};
        RasterRenderer::Options ro;
        ro.environment = Environment(Env{{"QM_MAX_PROBES", "500"}});
        rr = RasterRenderer::create(pt, ro);
        rr->log = [](const std::string&) {};
        rr->prepare();
    }

    // One measuring frame of 64 x 32, its white balance read in its completion handler; `meanwhile` runs on
    // this thread right after the commit, while the frame may still be running.
    std::optional<float3> measuredFrame(const std::function<void()>& meanwhile) {
        rr->lastWBMean.store(0.0f); // every frame measured without a cap
        std::shared_ptr<gpu::CommandBuffer> cb = pt->queue->makeCommandBuffer();
        EXPECT_TRUE(rr->encodeFrame(cb, 64, 32, true));
        std::promise<std::optional<float3>> measured;
        cb->addCompletedHandler([&measured, weak = std::weak_ptr<RasterRenderer>(rr)] {
            std::optional<float3> wb;
            if (auto r = weak.lock()) wb = r->readWhiteBalance();
            measured.set_value(wb);
        });
        cb->commit();
        meanwhile();
        std::optional<float3> wb = measured.get_future().get();
        cb->waitUntilCompleted();
        EXPECT_FALSE(cb->error());
        return wb;
    }
};

TEST(RasterFrameThreads, AResizeWhileAMeasuringFrameRunsKeepsItsMeasurement) {
    LitFloor f;
    const std::optional<float3> reference = f.measuredFrame([] {});
    ASSERT_TRUE(reference);
    ASSERT_GT(reference->x, 0.0f);
    ASSERT_TRUE(std::isfinite(reference->x) && std::isfinite(reference->y) && std::isfinite(reference->z));
    const float referenceMean = f.rr->lastWBMean.load();
    EXPECT_GT(referenceMean, 0.0f);
    const std::uint32_t groups = f.rr->wbGroups;
    for (const auto& [w, h] : {std::pair{200, 100}, std::pair{16, 16}, std::pair{64, 32}}) {
        const std::optional<float3> wb =
            f.measuredFrame([&f, w = w, h = h] { ASSERT_TRUE(f.rr->resize(w, h)); });
        ASSERT_TRUE(wb) << w << "x" << h;
        EXPECT_EQ(*wb, *reference) << w << "x" << h;
        EXPECT_EQ(f.rr->lastWBMean.load(), referenceMean);
        // The frame's own entry count, not the new size's.
        EXPECT_EQ(f.rr->lastWhiteBalanceCapture()->groups, groups);
    }
}

} // namespace
} // namespace qm
