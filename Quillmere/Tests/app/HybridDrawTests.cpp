// The hybrid display end to end on a small house: the first frame waits for the probes, raster frames show
// while the user acts (measuring the white balance every sixth), the path tracer takes over when idle and
// cross-fades in, its white balance is measured without waiting, and a save shows the current view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/LayerSurface.hpp"
#include "fixtures/QueueLatch.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "gpu/DrawableLayer.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {
namespace {

struct HybridHouse : ::testing::Test {
    std::shared_ptr<fixtures::TestHost> host = std::make_shared<fixtures::TestHost>();
    fixtures::TempFolder folder{"qm-hybrid-draw"};
    std::shared_ptr<AppModel> model;
    std::shared_ptr<LayerSurface> surface;

    void SetUp() override {
        fixtures::writeHouse(folder.path / "house.glb");
        AppServices services = AppServices::standard();
        services.places = fixtures::testServices(folder.path).places;
        model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "house.glb").string(),
                                                       "--eye", "2.5,1.5,0.5", "--target", "2.5,1.4,4"}),
                                 host, services);
        ASSERT_TRUE(model->hasModel());
        ASSERT_TRUE(model->hybridCapable());
        surface = fixtures::attachFixedView(*model, 48, 32);
    }

    void frame(double dt = 1.0 / 60) { fixtures::displayFrame(*host, *model, dt); }
    void settle() {
        MainThreadQueue::shared().pumpUntil([&] { return model->inflight == 0 && model->ptInflight == 0; },
                                            60, 0.001);
    }
    // Idle frames until the path tracer has faded in (strips complete on the device's own time, so the
    // display's frames give them real time too).
    void fadeIn() {
        for (int i = 0; i < 600 && !model->fadeDoneAt; ++i) {
            frame();
            MainThreadQueue::shared().pump(0.01, 0.002);
        }
        settle();
        ASSERT_TRUE(model->fadeDoneAt);
    }
};

TEST_F(HybridHouse, RasterFramesWhileActingThenTheFadedPathTracer) {
    // Acting: a held key keeps raster frames.
    model->noteInput();
    model->heldKeys.insert(KeyCode::w);
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_GE(model->raster->bakeRays, 32u) << "the first frame waited for the probes";
    EXPECT_GT(model->rasterFrames, 5);
    EXPECT_FALSE(model->ptActive);
    EXPECT_GT(surface->layer()->presentCount(), 3u);
    // The last raster frame's completion is a moment of the session's own clock.
    EXPECT_GT(model->lastRasterDone, host->mediaTime() - 1.0);
    EXPECT_LE(model->lastRasterDone, host->mediaTime());
    // Idle: the path tracer starts and fades in over 0.4 s once it has 8 samples.
    model->heldKeys.clear();
    fadeIn();
    EXPECT_TRUE(model->ptStartedAt);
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

TEST_F(HybridHouse, RasterFramesMeasureTheWhiteBalanceEverySixthFrame) {
    ASSERT_TRUE(model->measuresSceneWhiteBalance());
    model->heldKeys.insert(KeyCode::w);
    std::vector<std::int64_t> measured;
    for (int i = 0; i < 14; ++i) {
        model->renderer->sceneIlluminant.reset();
        const std::int64_t index = model->rasterFrames;
        frame();
        settle();
        ASSERT_EQ(model->rasterFrames, index + 1);
        if (model->renderer->sceneIlluminant) measured.push_back(index);
    }
    EXPECT_EQ(measured, (std::vector<std::int64_t>{0, 6, 12}));
}

TEST_F(HybridHouse, TheFadeRestartsAtOnceOnTheSameViewAndItsWhiteBalanceNeverWaits) {
    fadeIn();
    // Input without a camera change; no further strips, so the samples stay as they are.
    model->setTargetSpp(model->renderer->sampleCount);
    model->noteInput();
    EXPECT_FALSE(model->ptActive);
    for (int i = 0; i < 60 && !model->ptActive; ++i) frame();
    ASSERT_TRUE(model->ptActive);
    ASSERT_TRUE(model->fadeStart) << "the samples it holds fade in at once";
    const struct { double dt, weight; } steps[] = {{0.1, 0.15625}, {0.1, 0.5}, {0.1, 0.84375}, {0.1001, 1.0}};
    const double start = *model->fadeStart;
    for (const auto& step : steps) {
        frame(step.dt);
        EXPECT_NEAR(model->fadeWeight, step.weight, 1e-3) << host->mediaTime() - start << " s into the fade";
    }
    ASSERT_TRUE(model->fadeDoneAt);
    EXPECT_NEAR(*model->fadeDoneAt - start, 0.4, 1e-3);
    settle();

    // Once faded, the measured white balance is encoded on the queue: a held queue does not hold the frame.
    const float3 before(1.0f, 0.0f, 0.0f);
    model->renderer->sceneIlluminant = before;
    {
        fixtures::QueueLatch latch(*model->renderer->queue, 20);
        host->advance(1.5);
        model->draw();
        latch.open();
        EXPECT_FALSE(latch.guardOpened()) << "the frame waited for the queue";
    }
    MainThreadQueue::shared().pumpUntil(
        [&] { return model->renderer->sceneIlluminant && *model->renderer->sceneIlluminant != before; }, 30,
        0.001);
    ASSERT_TRUE(model->renderer->sceneIlluminant);
    const float3 mixed = *model->renderer->sceneIlluminant;
    EXPECT_GT(mixed.y, 0.0f) << "30 % of the measurement is mixed in";
    EXPECT_GT(mixed.x, mixed.y) << "the illuminant in force keeps most of its weight";

    // Nor does a raster frame after input.
    model->noteInput();
    const std::int64_t rasterFrames = model->rasterFrames;
    fixtures::QueueLatch latch(*model->renderer->queue, 20);
    host->advance(1.0 / 60);
    model->draw();
    EXPECT_EQ(model->rasterFrames, rasterFrames + 1);
    latch.open();
    EXPECT_FALSE(latch.guardOpened()) << "the raster frame waited for the queue";
    settle();
}

TEST_F(HybridHouse, ASaveAfterACameraMoveWritesTheNewView) {
    fadeIn();
    ASSERT_GE(model->renderer->sampleCount, 8u) << "the path tracer holds the old view";
    model->look(120, 0);
    frame();
    ASSERT_TRUE(model->ptCameraStale) << "the raster shows the new view";
    const std::filesystem::path png = folder.path / "saved.png";
    ASSERT_TRUE(model->savePNG(png));
    EXPECT_TRUE(std::filesystem::exists(png));
    EXPECT_FALSE(model->ptCameraStale);
    EXPECT_EQ(model->renderer->sampleCount, 8u);
    EXPECT_EQ(model->renderer->camera.eye, model->currentCameraDef().eye);
    EXPECT_EQ(model->renderer->camera.target, model->currentCameraDef().target);
    const std::string line = "saved " + png.string() + " (" + std::to_string(model->renderer->width) + "x" +
                             std::to_string(model->renderer->height) + ", 8 spp)";
    EXPECT_NE(std::find(model->logLines().begin(), model->logLines().end(), line), model->logLines().end());
    settle();
}

} // namespace
} // namespace qm
