// The hybrid display's policies as tables over a session with the real realtime renderer: the probe-bake
// budget, the composite's cadence, the strip rows and the idle rule.
#include <gtest/gtest.h>

#include "fixtures/SessionFixtures.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"

namespace qm {
namespace {

// Each test gets a fresh session whose services are the standard ones except for its places, which
// lie in the temporary folder. Nothing here writes none.glb, so the policies are tested by setting
// the model's fields directly.
struct HybridSession : ::testing::Test {
    std::shared_ptr<fixtures::TestHost> host = std::make_shared<fixtures::TestHost>();
    fixtures::TempFolder folder{"qm-hybrid"};
    std::shared_ptr<AppModel> model;
    void SetUp() override {
        AppServices services = AppServices::standard();
        services.places = fixtures::testServices(folder.path).places;
        model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "none.glb").string()}), host,
                                 services);
        // The tests dereference the raster renderer, so a session without one has to stop here.
        ASSERT_TRUE(model->raster);
    }
};

TEST_F(HybridSession, BakeBudgetKeepsMovingFramesWithinTheirShare) {
    AppModel& m = *model;
    RasterRenderer& r = *m.raster;
    // While moving, a 25 ms raster frame leaves 5 ms for baking, and a 50 ms one still gets 4 ms.
    // When idle, 64 rays baked but not yet displayed keep the full 10 ms; once displayed, the
    // budget is 0.
    const struct {
        bool idle;
        std::uint32_t bakeRays, displayRays;
        double lastRasterGPU, budget;
    } cases[] = {
        {true, 32, 0, 0, 0.01},        {true, 64, 0, 0, 0.01},       {true, 64, 64, 0, 0.0},
        {false, 32, 32, 0, 0.01},      {false, 64, 64, 0, 0.003},    {false, 64, 0, 0, 0.01},
        {false, 32, 32, 0.025, 0.005}, {false, 32, 32, 0.05, 0.004}, {false, 128, 128, 0.0285, 0.003},
    };
    for (const auto& c : cases) {
        r.bakeRays = c.bakeRays;
        r.displayRays = c.displayRays;
        m.lastRasterGPU = c.lastRasterGPU;
        EXPECT_NEAR(m.hybridBakeBudget(c.idle), c.budget, 1e-12)
            << c.idle << " " << c.bakeRays << " " << c.displayRays << " " << c.lastRasterGPU;
    }
}

TEST_F(HybridSession, CompositeCadenceFollowsTheFadeAndTheDenoiser) {
    AppModel& m = *model;
    // With the denoiser on, the expected interval is four times a composite's GPU time: 0.01 s
    // gives 0.04 s, and with no recent times the last one, 0.03 s, gives 0.12 s. Limits hold at
    // both ends: 0.1 s gives 0.25 s instead of 0.4 s, and 0.002 s stays at 1/30 s.
    const struct {
        double fade;
        bool denoise;
        std::vector<double> recent;
        double last, interval;
    } cases[] = {
        {0.5, false, {}, 0, 1.0 / 30},    {1.0, false, {0.2}, 0, 0.1},
        {0.5, true, {}, 0.002, 1.0 / 30}, {0.5, true, {0.02, 0.01}, 0, 0.04},
        {1.0, true, {0.2, 0.1}, 0, 0.25}, {1.0, true, {}, 0.03, 0.12},
    };
    for (const auto& c : cases) {
        m.fadeWeight = c.fade;
        m.setPreviewDenoise(c.denoise);
        m.recentCompositeGPU = c.recent;
        m.lastCompositeGPU = c.last;
        EXPECT_NEAR(m.hybridDisplayInterval(), c.interval, 1e-12) << c.fade << " " << c.denoise;
    }
}

TEST_F(HybridSession, StripRowsAimAtSevenMillisecondsWithinTheFrame) {
    AppModel& m = *model;
    // The height of 100 is what stops the 64-row case short of its doubled 128.
    m.renderer->resize(64, 100);
    const struct {
        std::int64_t rows, ptRows;
        double gpu;
        bool stale;
        std::int64_t expected;
    } cases[] = {
        {32, 32, 0.007, false, 32},   // on target
        {32, 32, 0.0007, false, 64},  // grows at most twofold
        {32, 32, 0.07, false, 17},    // halfway towards 3.2 rows: 17.6
        {8, 8, 1.0, false, 8},        // never below 8
        {64, 64, 0.0001, false, 100}, // never past the frame's height
        {32, 32, 0.0007, true, 32},   // an older view's strip adapts nothing
        {32, 32, 0.0, false, 32},     // no GPU time, no adaptation
        {32, 32, 1e-320, false, 64},  // a rate past every integer: twofold growth, clamped first
    };
    for (const auto& c : cases) {
        m.ptRows = c.ptRows;
        m.ptRowsTimed = false;
        // Stands for the one strip whose completion is reported by hand below, so the count must
        // return to 0.
        m.ptInflight = 1;
        const std::int64_t rate = m.rateCount;
        m.stripCompleted(1, c.gpu, c.stale ? m.ptViewGeneration - 1 : m.ptViewGeneration, c.rows, true);
        EXPECT_EQ(m.ptRows, c.expected) << c.rows << " rows in " << c.gpu << " s";
        EXPECT_EQ(m.rateCount, rate + 1) << "samples count whatever the view";
        EXPECT_EQ(m.ptInflight, 0);
    }
}

TEST_F(HybridSession, IdleOnlyAfterTheDelayAndWithNoMovementKeyHeld) {
    AppModel& m = *model;
    m.setIdleDelay(0.25);
    m.noteInput();
    // The test's clock is not advanced after the input, so this is also the moment the delay
    // counts from.
    const double now = host->mediaTime();
    EXPECT_FALSE(m.userIdle(now + 0.2));
    EXPECT_TRUE(m.userIdle(now + 0.25));
    // A held key outweighs the elapsed time, even at twenty times the delay.
    m.heldKeys.insert(KeyCode::w);
    EXPECT_FALSE(m.userIdle(now + 5));
}

} // namespace
} // namespace qm
