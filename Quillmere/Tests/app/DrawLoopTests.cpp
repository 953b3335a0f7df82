// The per-frame draw loop on the real path tracer and a real drawable layer: the picture it presents, the
// samples per buffer, stale completions, failed buffers and final renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/LayerSurface.hpp"
#include "fixtures/QueueLatch.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "gpu/Device.hpp"
#include "gpu/DrawableLayer.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {
namespace {

using fixtures::TempFolder;
using fixtures::TestHost;

// A session on the test host with a view of fixed size. The surface stays null when the model has
// no renderer, so a test that needs the surface must be sure of the renderer first.
struct DrawnSession {
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<AppModel> model;
    std::shared_ptr<LayerSurface> surface;

    DrawnSession(std::vector<std::string> args, const std::filesystem::path& nowhere, double w = 160,
                 double h = 90) {
        model = AppModel::create(fixtures::optionsFor(args), host, fixtures::testServices(nowhere));
        if (!model->renderer) return;
        surface = fixtures::attachFixedView(*model, w, h);
    }

    void frame(double dt = 1.0 / 60) { fixtures::displayFrame(*host, *model, dt); }
    // Completions are delivered through the main thread's queue, so the in-flight count falls only
    // while that queue is pumped. The wait is bounded at 60 seconds, so a lost completion fails a
    // test instead of hanging it.
    void settle() {
        MainThreadQueue::shared().pumpUntil([&] { return model->inflight == 0; }, 60.0, 0.001);
    }
};

const std::filesystem::path kHouse = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";

TEST(DrawLoop, TwoSecondsOfTheDemoHousePresentTheHouseUnderItsSky) {
    ASSERT_TRUE(std::filesystem::exists(kHouse)) << "the build makes the demo house";
    TempFolder folder("qm-draw");
    DrawnSession s({"--model", kHouse.string(), "--camera", "Exterior"}, folder.path);
    ASSERT_TRUE(s.model->hasModel());
    // 120 frames of 1/60 s make the two seconds. The frames still in flight are then settled, so
    // the front read below is the last one presented.
    for (int i = 0; i < 120; ++i) s.frame();
    s.settle();
    const auto front = s.surface->layer()->front();
    ASSERT_TRUE(front);
    // Half the view's pixels by the default render scale.
    EXPECT_EQ(front->width(), 80u);
    EXPECT_EQ(front->height(), 45u);
    EXPECT_GT(s.model->renderer->sampleCount, 4u);
    double top[3] = {0, 0, 0}, all = 0;
    for (uint y = 0; y < front->height(); ++y) {
        for (uint x = 0; x < front->width(); ++x) {
            const float4 c = front->read(uint2(x, y)); // RGBA order, decoded from BGRA
            ASSERT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z));
            all += c.x + c.y + c.z;
            // The first four rows stand for the sky. Their channel sums are only compared with
            // each other, so they need no division by the pixel count.
            if (y < 4) top[0] += c.x, top[1] += c.y, top[2] += c.z;
        }
    }
    // 80 * 45 * 3 = 10800 channel values, so the sum must exceed 1080 for a mean above 0.1.
    EXPECT_GT(all / (80 * 45 * 3), 0.1) << "not black";
    EXPECT_GT(top[2], top[0]) << "the sky at the top is blue";
    EXPECT_GT(s.surface->layer()->presentCount(), 10u);
}

// A small written house in a 40 x 30 view, which keeps the traced frames cheap. The session is
// held by pointer so that a test can replace it with one started from other arguments.
struct SmallSession : ::testing::Test {
    TempFolder folder{"qm-draw-small"};
    std::unique_ptr<DrawnSession> s;
    void SetUp() override {
        fixtures::writeHouse(folder.path / "house.glb");
        s = std::make_unique<DrawnSession>(
            std::vector<std::string>{"--model", (folder.path / "house.glb").string()}, folder.path, 40, 30);
        ASSERT_TRUE(s->model->hasModel());
    }
};

TEST(DrawLoop, WithoutAModelNothingTicks) {
    TempFolder folder("qm-draw-none");
    DrawnSession s({"--model", (folder.path / "missing.glb").string()}, folder.path);
    ASSERT_TRUE(s.model->renderer);
    ASSERT_FALSE(s.model->hasModel());
    // The renderer exists here and only the model is missing, so an unchanged tick shows that the
    // draw returns before it does any timing, not just before it encodes.
    const double tick = s.model->lastTick;
    for (int i = 0; i < 5; ++i) s.frame();
    EXPECT_EQ(s.model->lastTick, tick);
    EXPECT_EQ(s.model->renderedFrames, 0);
    EXPECT_EQ(s.model->inflight, 0);
    EXPECT_EQ(s.surface->layer()->presentCount(), 0u);
}

// The expected values fit samples * target / GPU time, held between 1 and 32, with a target of
// 0.03 s in the preview and 0.1 s in a final render. One sample in 0.001 s gives 30; 4 in 0.0001 s
// would give 1200 and is held to 32; 8 in 0.5 s would give 0.48 and is raised to 1. In a final
// render one sample in 0.01 s gives 10. A GPU time of zero has no rate and leaves 1.
TEST_F(SmallSession, SamplesPerBufferFollowTheGPUTime) {
    AppModel& m = *s->model;
    const struct {
        double gpu;
        std::int64_t samples;
        bool final;
        std::int64_t expected;
    } cases[] = {
        {0.03, 1, false, 1},    {0.001, 1, false, 30}, {0.0001, 4, false, 32}, {0.5, 8, false, 1},
        {0.01, 1, true, 10},    {0.1, 1, true, 1},     {0.0, 3, false, 1},     {0.004, 2, true, 32},
        {1e-320, 1, false, 32}, // a rate past every integer is clamped before it is one
    };
    for (const auto& c : cases) {
        // Each case starts from the same state, so none depends on the one before. The in-flight
        // count is set to 1 because completed takes one buffer off it.
        m.sppPerBuffer = 1;
        m.inflight = 1;
        m.completed(c.samples, c.gpu, m.generation, c.final);
        EXPECT_EQ(m.sppPerBuffer, c.expected) << c.gpu << " s for " << c.samples;
        EXPECT_EQ(m.inflight, 0);
    }
}

// Draw is called directly and the queue is not pumped, so even a buffer the GPU has finished stays
// counted until settle. The limit therefore has to hold by skipping draws.
TEST_F(SmallSession, NeverMoreThanTwoBuffersInFlight) {
    AppModel& m = *s->model;
    for (int i = 0; i < 6; ++i) {
        s->host->advance(1.0 / 60);
        m.draw(); // no completions run in between
        EXPECT_LE(m.inflight, 2);
    }
    s->settle();
    EXPECT_EQ(m.inflight, 0);
}

TEST_F(SmallSession, AStalledQueueNeverStallsTheLoop) {
    AppModel& m = *s->model;
    s->frame();
    s->settle();
    ASSERT_TRUE(m.measuresSceneWhiteBalance()) << "the day's measured white balance is encoded every 0.12 s";
    const std::uint64_t presents = s->surface->layer()->presentCount();
    const std::int64_t frames = m.renderedFrames;
    {
        // The latch holds back the renderer's queue for this block, so the buffers submitted
        // inside it cannot finish until it is opened.
        fixtures::QueueLatch latch(*m.renderer->queue);
        for (int i = 0; i < 8; ++i) {
            // Steps of 0.2 s are longer than the 0.12 s between white balance measurements, so a
            // measurement falls due on each pass and would show up here if it waited for the
            // queue.
            s->host->advance(0.2);
            m.draw();
            MainThreadQueue::shared().runPending();
            EXPECT_LE(m.inflight, 2);
        }
        EXPECT_EQ(m.renderedFrames, frames + 2) << "two buffers in flight, then frames are skipped";
        EXPECT_EQ(s->surface->layer()->presentCount(), presents) << "nothing is shown before it is made";
        latch.open();
        EXPECT_FALSE(latch.guardOpened()) << "a drawing call waited for the queue";
    }
    s->settle();
    // The two buffers held by the latch are each presented once it opens; the six skipped draws
    // leave nothing behind to show.
    EXPECT_EQ(s->surface->layer()->presentCount(), presents + 2);
}

TEST_F(SmallSession, FinalRenderFinishesAndStaleCompletionsChangeNoProgress) {
    AppModel& m = *s->model;
    m.setFinalWidth(8); // raised to 16
    m.setFinalHeight(20);
    m.setFinalSpp(6);
    m.startFinalRender((folder.path / "final.png").string());
    ASSERT_EQ(m.mode(), RenderMode::final);
    // Kept from before the cancel: a completion carrying this number belongs to the first render,
    // although a second one is running by then.
    const std::int64_t firstGeneration = m.generation;
    m.cancelFinalRender();
    m.startFinalRender((folder.path / "final.png").string());
    // A late completion of the cancelled render counts nothing.
    m.inflight += 1;
    const std::int64_t rate = m.rateCount;
    m.completed(5, 0.01, firstGeneration, true);
    EXPECT_EQ(m.finalJob->completed, 0);
    EXPECT_EQ(m.rateCount, rate + 5) << "its samples still count towards the rate";
    // 5 samples in 0.01 s come to 50 at the final target of 0.1 s, which is held to 32.
    EXPECT_EQ(m.sppPerBuffer, 32) << "and its time still adapts the samples per buffer";
    // Bounded at 600 frames, so a render that never finishes fails the mode check below instead of
    // looping forever.
    for (int i = 0; i < 600 && m.mode() == RenderMode::final; ++i) s->frame();
    s->settle();
    EXPECT_EQ(m.mode(), RenderMode::finalDone);
    EXPECT_EQ(m.renderer->width, 16);
    EXPECT_EQ(m.renderer->height, 20);
    // Exactly 6, although 32 samples per buffer had just been allowed: a buffer takes no more than
    // the render still needs.
    EXPECT_EQ(m.renderer->sampleCount, 6u);
    EXPECT_TRUE(std::filesystem::exists(folder.path / "final.png")) << "an output saves without a panel";
    EXPECT_TRUE(s->host->savePanels.empty());
    EXPECT_EQ(m.stats.finalProgress(), 1.0);
}

TEST_F(SmallSession, FinalRenderChecksItsSizeAndItsFrame) {
    AppModel& m = *s->model;
    s->frame();
    s->settle();
    // Too large a size: the alert, and the preview goes on.
    const std::int64_t generation = m.generation;
    // The setters accept this size, 2^44 pixels in all; it is refused when the render starts.
    m.setFinalWidth(std::int64_t(1) << 22);
    m.setFinalHeight(std::int64_t(1) << 22);
    m.startFinalRender(std::nullopt);
    ASSERT_TRUE(m.alert());
    EXPECT_EQ(m.alert()->title, "Final render is too large");
    EXPECT_NE(m.alert()->message.find("too large"), std::string::npos) << m.alert()->message;
    EXPECT_EQ(m.mode(), RenderMode::preview);
    EXPECT_FALSE(m.finalJob);
    // The refused start leaves the generation alone, so preview buffers already submitted do not
    // become stale.
    EXPECT_EQ(m.generation, generation);

    // A frame that cannot be allocated: the banner, and the render is cancelled instead of run.
    m.setFinalWidth(64);
    m.setFinalHeight(48);
    m.setFinalSpp(4);
    m.startFinalRender((folder.path / "never.png").string());
    ASSERT_EQ(m.mode(), RenderMode::final);
    // Set after the start, because the frame is allocated by the first draw and not by
    // startFinalRender: the mode is already final when the allocation fails.
    m.renderer->device->faults().failAllAllocations = true;
    s->frame();
    // Cleared before the frames further down, which must be able to allocate the preview again.
    m.renderer->device->faults().reset();
    ASSERT_TRUE(m.banner());
    // Only the start of the banner is compared; the reason after the colon is left open.
    EXPECT_EQ(m.banner()->rfind("Could not allocate a 64\u00d748 frame: ", 0), 0u) << *m.banner();
    EXPECT_EQ(m.mode(), RenderMode::preview);
    EXPECT_FALSE(m.finalJob);
    EXPECT_EQ(m.stats.finalResult(), "Final render cancelled");
    EXPECT_NE(std::find(m.logLines().begin(), m.logLines().end(), "final render cancelled"),
              m.logLines().end());
    // More frames after the cancel, to show that no file is saved late and that the preview
    // gathers samples again.
    for (int i = 0; i < 5; ++i) s->frame();
    s->settle();
    EXPECT_FALSE(std::filesystem::exists(folder.path / "never.png"));
    EXPECT_EQ(m.renderer->width, 20) << "the preview draws on";
    EXPECT_GT(m.renderer->sampleCount, 0u);
}

TEST_F(SmallSession, FinalModePresentsAtMostFourTimesASecond) {
    // A fixed white balance: a measured one eases the display gains, and every eased frame presents.
    s = std::make_unique<DrawnSession>(
        std::vector<std::string>{"--model", (folder.path / "house.glb").string(), "--wb", "5000"},
        folder.path, 40, 30);
    AppModel& m = *s->model;
    m.setFinalWidth(16);
    m.setFinalHeight(16);
    // Far more samples than the 65 frames below can draw, so the render is still running while
    // presents are counted.
    m.setFinalSpp(100000);
    m.startFinalRender(std::nullopt);
    for (int i = 0; i < 5; ++i) s->frame(); // the first frames resize and present
    const std::uint64_t before = s->surface->layer()->presentCount();
    for (int i = 0; i < 60; ++i) s->frame(); // one second of fake time
    s->settle();
    const std::uint64_t presents = s->surface->layer()->presentCount() - before;
    // Four a second over one second, with one either way for where the counted second begins and
    // ends between two presents.
    EXPECT_GE(presents, 3u);
    EXPECT_LE(presents, 5u);
    m.cancelFinalRender();
}

TEST_F(SmallSession, AFailedBufferCountsNowhere) {
    AppModel& m = *s->model;
    // Real frames first, so there are samples for the failure to discard and a rate for it to
    // leave unchanged.
    for (int i = 0; i < 10; ++i) s->frame();
    s->settle();
    const std::int64_t rate = m.rateCount;
    m.inflight = 1;
    m.bufferFailed("kernel fault", m.generation, false);
    EXPECT_EQ(m.inflight, 0);
    EXPECT_EQ(m.rateCount, rate);
    EXPECT_EQ(m.renderer->sampleCount, 0u) << "the accumulation that held a part of it starts over";
    EXPECT_TRUE(m.needsDisplay);
    // The same failure again: the log must still hold a single line for the two.
    m.inflight = 1;
    m.bufferFailed("kernel fault", m.generation, false);
    EXPECT_EQ(std::count_if(m.logLines().begin(), m.logLines().end(),
                            [](const std::string& l) { return l.rfind("a command buffer failed", 0) == 0; }),
              1)
        << "logged once";
    // A failed final buffer cancels the render instead of finishing and saving it.
    m.startFinalRender((folder.path / "never.png").string());
    // The generation passed below is read after the start, so this failure belongs to the running
    // render and is not dropped as stale.
    m.inflight = 1;
    m.bufferFailed("kernel fault", m.generation, true);
    EXPECT_EQ(m.mode(), RenderMode::preview);
    EXPECT_NE(m.stats.finalResult().find("failed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder.path / "never.png"));
}

TEST_F(SmallSession, SuggestedNamesAndSaving) {
    AppModel& m = *s->model;
    for (int i = 0; i < 20; ++i) s->frame();
    s->settle();
    // Taken after settling, because the name holds the sample count, which must not move before it
    // is compared. Half of 40 x 30 is 20 x 15, and the 15 is raised to 16.
    const std::string name = m.suggestedFileName();
    // The preview is half the 40 x 30 view, at least 16 pixels a side.
    EXPECT_EQ(name, "house-" + m.cameraSelection() + "-day-20x16-" + std::to_string(m.renderer->sampleCount) +
                        "spp.png");
    EXPECT_TRUE(m.savePNG(folder.path / name));
    EXPECT_TRUE(std::filesystem::exists(folder.path / name));
    EXPECT_FALSE(m.savePNG(folder.path / "no-such-dir-\x01/x/\0y.png")) << "a failed write is false";
    // The test host records the panel instead of showing it, so its message can be read back.
    m.presentSavePanel();
    ASSERT_EQ(s->host->savePanels.size(), 1u);
    EXPECT_NE(s->host->savePanels[0].message.find("Save the current preview image (20 \u00d7 16"),
              std::string::npos);
}

// A house with one lamp and a camera whose name holds a slash.
struct LitSession : ::testing::Test {
    TempFolder folder{"qm-draw-lit"};
    std::unique_ptr<DrawnSession> s;
    void SetUp() override {
        fixtures::writeHouse(folder.path / "house.glb");
        // Written beside the model and not named in the arguments: the session finds scene.json in
        // the model's folder.
        fixtures::writeText(folder.path / "scene.json", R"({
  "cameras": [{"name": "Floor 1/Hall", "eye": [2.5, 1.5, 0.5], "target": [2.5, 1.4, 4]}],
  "lights": [{"room": "Hall", "position": [2.5, 2.5, 2.5], "lumens": 800}]
})");
        s = std::make_unique<DrawnSession>(
            std::vector<std::string>{"--model", (folder.path / "house.glb").string()}, folder.path, 40, 30);
        ASSERT_TRUE(s->model->hasModel());
        // Checks that the lamp reached the renderer; without it the intensity cases below would
        // test nothing.
        ASSERT_EQ(s->model->renderer->lightCount, 1);
    }
};

TEST_F(LitSession, LampIntensityUpdatesInPlaceOrRebuilds) {
    AppModel& m = *s->model;
    const struct {
        const char* what;
        bool lightsOn, failAllocation, rebuilt;
    } cases[] = {
        {"an update in place", true, false, false},
        {"an update that cannot allocate its rows", true, true, true},
        {"lights off", false, false, true},
    };
    double intensity = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m.setLightsOn(c.lightsOn);
        // The light switch takes effect in this frame, before the structure is noted, so a rebuild
        // it causes is not taken for one caused by the intensity.
        s->frame();
        s->settle();
        const auto structure = m.renderer->opAS;
        // Raised in each case, to 2, 3 and 4, so the setter is given a value that differs from the
        // current one.
        intensity += 1;
        // Armed just before the change, so that the failing allocation is the one made for the
        // lamp's new rows. The update then falls back to a full rebuild, which succeeds because a
        // single allocation fails.
        if (c.failAllocation) m.renderer->device->faults().failAllocation(1);
        m.setLightIntensity(intensity);
        s->frame();
        m.renderer->device->faults().reset();
        // A different structure object means a rebuild; an update in place keeps the same one.
        EXPECT_EQ(m.renderer->opAS != structure, c.rebuilt);
        // The fallback is silent: the failed update shows the user no banner, as the rebuild gives
        // the same light.
        EXPECT_FALSE(m.banner());
        if (c.lightsOn) {
            EXPECT_EQ(m.renderer->builtLightScale, float(intensity));
        }
    }
    s->settle();
}

TEST_F(LitSession, ASlashInTheCameraNameIsNoFolder) {
    AppModel& m = *s->model;
    m.setCameraSelection("Floor 1/Hall");
    s->frame();
    s->settle();
    const std::string name = m.suggestedFileName();
    // The slash becomes a hyphen while the space stays. Left in, it would make "house-Floor 1" a
    // folder that does not exist, and the save below would fail.
    EXPECT_EQ(name.rfind("house-Floor 1-Hall-day-", 0), 0u) << name;
    EXPECT_TRUE(m.savePNG(folder.path / name));
    EXPECT_TRUE(std::filesystem::exists(folder.path / name));
}

} // namespace
} // namespace qm
