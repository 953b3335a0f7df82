// The hybrid display end to end on a small house: the first frame waits for the probes, raster frames show
// while the user acts, the path tracer takes over when idle and cross-fades in.
#include <gtest/gtest.h>

#include <cmath>

#include "app/LayerSurface.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "gpu/DrawableLayer.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {
namespace {

TEST(HybridDraw, RasterFramesWhileActingThenTheFadedPathTracer) {
    auto host = std::make_shared<fixtures::TestHost>();
    fixtures::TempFolder folder("qm-hybrid-draw");
    fixtures::writeHouse(folder.path / "house.glb");
    AppServices services = AppServices::standard();
    services.places = fixtures::testServices(folder.path).places;
    auto model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "house.glb").string(),
                                                        "--eye", "2.5,1.5,0.5", "--target", "2.5,1.4,4"}),
                                  host, services);
    ASSERT_TRUE(model->hasModel());
    ASSERT_TRUE(model->hybridCapable());
    auto surface = std::make_shared<LayerSurface>(gpu::DrawableLayer::make(model->renderer->device), [] {
        return LayerSurface::Geometry{48, 32, 1.0};
    });
    model->attachView(surface);
    const auto frame = [&] {
        host->advance(1.0 / 60);
        model->draw();
        MainThreadQueue::shared().pumpUntil([&] { return model->inflight < 2; }, 30.0, 0.001);
        MainThreadQueue::shared().runPending();
    };
    // Acting: a held key keeps raster frames.
    model->noteInput();
    model->heldKeys.insert(KeyCode::w);
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_GE(model->raster->bakeRays, 32u) << "the first frame waited for the probes";
    EXPECT_GT(model->rasterFrames, 5);
    EXPECT_FALSE(model->ptActive);
    EXPECT_GT(surface->layer()->presentCount(), 3u);
    // Idle: the path tracer starts and fades in over 0.4 s once it has 8 samples.
    model->heldKeys.clear();
    // Strips complete on the device's own time: the display's frames give them real time too.
    for (int i = 0; i < 600 && !model->fadeDoneAt; ++i) {
        frame();
        MainThreadQueue::shared().pump(0.01, 0.002);
    }
    MainThreadQueue::shared().pumpUntil([&] { return model->inflight == 0 && model->ptInflight == 0; }, 60,
                                        0.001);
    EXPECT_TRUE(model->ptStartedAt);
    EXPECT_TRUE(model->fadeDoneAt);
    EXPECT_GE(model->renderer->sampleCount, 8u);
    const auto front = surface->layer()->front();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->width(), 48u);
    double sum = 0;
    for (uint y = 0; y < front->height(); ++y)
        for (uint x = 0; x < front->width(); ++x) {
            const float4 c = front->read(uint2(x, y));
            ASSERT_TRUE(std::isfinite(c.x + c.y + c.z));
            sum += c.x + c.y + c.z;
        }
    EXPECT_GT(sum, 0.0) << "the display is not black";
}

} // namespace
} // namespace qm
