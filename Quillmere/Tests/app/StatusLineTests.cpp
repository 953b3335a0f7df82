// Status lines: the clock label, durations, the rate window and the strips' share in it, the three lines in
// preview, moving, done, final and final-image states, and their hold during a window capture.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "app/LocalCalendar.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"
#include "support/MainThreadQueue.hpp"
#include "support/StringFormat.hpp"

namespace qm {
namespace {

// Checks the text a session shows about itself, first the plain formatting functions on tables of
// values, then whole lines composed by publishStats. The line tests write the model's and
// renderer's fields directly, publish at a hand-picked time and compare the resulting text, so no
// real frames are needed. Time is the shared thread: a new rate needs a window of half a second,
// lines are composed at most every quarter second, and motion counts by its age. The table tests
// run their cases on one model in order, so a case inherits whatever the earlier ones set. The
// last test does trace, to tie the rate to computed rows.
TEST(StatusText, ClockLabel) {
    // Minutes are rounded before they are split, and the result wraps around the day: 59.6 becomes
    // 60 and reads 1:00 am, 1439.6 becomes 1440 and so midnight, and -30 becomes 1410, which is
    // 11:30 pm. NaN falls back to minute 0.
    const std::pair<double, const char*> cases[] = {
        {0, "12:00 am"},    {59.6, "1:00 am"},    {720, "12:00 pm"}, {725, "12:05 pm"},
        {1439, "11:59 pm"}, {1439.6, "12:00 am"}, {-30, "11:30 pm"}, {std::nan(""), "12:00 am"},
    };
    for (const auto& [minutes, text] : cases) EXPECT_EQ(AppModel::clockLabel(minutes), text) << minutes;
}

TEST(StatusText, Duration) {
    const double inf = std::numeric_limits<double>::infinity();
    // The unit is chosen from the unrounded value, so 59.6 stays in the seconds form and rounds to
    // "60 s" there. From a minute up the seconds are cut, not rounded: 3599.9 gives 59 min 59 s
    // and never 60 s. From an hour up they are dropped, as 3725 is 1 h 2 min 5 s.
    const std::pair<double, const char*> cases[] = {
        {59.4, "59 s"},          {59.6, "60 s"},           {61, "1 min 01 s"},
        {3599.9, "59 min 59 s"}, {3725, "1 h 02 min"},     {inf, "\u2013"},
        {-inf, "\u2013"},        {std::nan(""), "\u2013"}, {1e300, "1e300"},
    };
    for (const auto& [seconds, text] : cases) {
        // 1e300 s is about 2.8e296 hours, a number of nearly three hundred digits, so only the
        // last six characters are compared. The table's "1e300" just fills the column.
        if (seconds == 1e300)
            EXPECT_EQ(AppModel::duration(seconds).substr(AppModel::duration(seconds).size() - 6), "00 min");
        else
            EXPECT_EQ(AppModel::duration(seconds), text) << seconds;
    }
}

TEST(StatusText, RemainingSamplesInSigned64Bit) {
    // In 32-bit unsigned arithmetic this difference would wrap to 1025 samples still to go; the
    // right answer is -4294966271. A negative result means the count has passed the target.
    EXPECT_EQ(AppModel::remainingSamples(1024, 4294967295u), 1024 - 4294967295ll);
    EXPECT_EQ(AppModel::remainingSamples(0, 10), -10);
    EXPECT_EQ(AppModel::remainingSamples(4294967295ll, 0), 4294967295ll);
}

TEST(StatusText, DatesUseEnglishMonthsWhateverTheLocale) {
    const double noon = *LocalCalendar::noon({2025, 3, 5});
    EXPECT_EQ(LocalCalendar::dayMonthYear(noon), "5 Mar 2025");
    EXPECT_EQ(LocalCalendar::dayMonthYear(*LocalCalendar::noon({1999, 12, 31})), "31 Dec 1999");
    // A date that is not a number has no calendar day and gives a placeholder text, not an error.
    EXPECT_EQ(LocalCalendar::dayMonthYear(std::nan("")), "?");
}

// A session on a model path at which no file is written, so there is a renderer but no scene
// content. The model is declared after the host and the folder and is therefore destroyed before
// them.
struct StatusFixture : ::testing::Test {
    std::shared_ptr<fixtures::TestHost> host = std::make_shared<fixtures::TestHost>();
    fixtures::TempFolder folder{"quillmere-status"};
    std::shared_ptr<AppModel> model;
    double now = 0;

    void SetUp() override {
        model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "none.glb").string()}), host,
                                 fixtures::testServices(folder.path));
        ASSERT_TRUE(model->renderer);
        // Fixes the pixel size that the expected lines quote. Publishing does not resize the
        // renderer, so 96 × 54 stays even when a case changes the render scale.
        model->renderer->resize(96, 54);
        now = host->mediaTime();
    }
    // Publishes at a moment well after the last publication.
    const StatsModel& publish() {
        // A full second clears the quarter-second limit on composing lines, but it also ends a
        // rate window begun at the previous time. Tests that set sppRate by hand must move
        // rateStart along, or the publication replaces their rate. The returned reference is the
        // live model, so copy a text to compare it later.
        now += 1.0;
        model->publishStats(now);
        return model->stats;
    }
};

TEST_F(StatusFixture, RateIsSamplesPerSecondOverWindowsOfHalfASecond) {
    AppModel& m = *model;
    m.rateStart = now;
    m.rateCount = 50;
    // This publication composes the lines, so the next composition is due at 0.65 s at the
    // earliest.
    m.publishStats(now + 0.4);
    EXPECT_EQ(m.sppRate, 0); // window not over
    const std::string first = m.stats.line2();
    m.renderer->sampleCount = 7;
    m.publishStats(now + 0.625);
    // 50 samples over 0.625 s are 80 per second. The count and the start are then reset together;
    // resetting only one would skew the next window.
    EXPECT_DOUBLE_EQ(m.sppRate, 80.0);
    EXPECT_EQ(m.rateCount, 0);
    EXPECT_EQ(m.rateStart, now + 0.625);
    // Lines are composed at most every 0.25 s.
    EXPECT_EQ(m.stats.line2(), first);
    // 0.3 s after the lines were last composed, so they now pick up the 7 samples and the new
    // rate. The rate window is only 0.075 s old and leaves the 80.0 alone.
    m.publishStats(now + 0.7);
    EXPECT_EQ(m.stats.line2(), "7 / 1024 spp \u00b7 80.0 spp/s \u00b7 96 \u00d7 54 px (50%)");
}

TEST_F(StatusFixture, ACaptureBackdropHoldsTheTextsUntilItIsGone) {
    AppModel& m = *model;
    m.renderer->sampleCount = 3;
    const std::string before = publish().line2();
    std::vector<StatsModel::Property> published;
    m.stats.observers().add([&](StatsModel::Property p, ChangePhase phase) {
        // Observers are told of a change in more than one phase; keeping only didChange records
        // each change once.
        if (phase == ChangePhase::didChange) published.push_back(p);
    });

    // Both grabs, over black and over white, see the same texts.
    m.setCaptureBackdrop(0.0);
    m.renderer->sampleCount = 4;
    EXPECT_EQ(publish().line2(), before);
    m.setCaptureBackdrop(1.0);
    // The setter takes the value during the hold, but the getter goes on returning the old 0.0 and
    // no observer hears of it. The value appears at the release.
    m.stats.setFinalProgress(0.5);
    EXPECT_EQ(publish().line2(), before);
    EXPECT_EQ(m.stats.finalProgress(), 0.0);
    EXPECT_TRUE(published.empty());

    // Released: what changed meanwhile is published once, the rest not at all.
    m.setCaptureBackdrop(std::nullopt);
    EXPECT_FALSE(m.stats.held());
    EXPECT_EQ(m.stats.line2().substr(0, 2), "4 ");
    EXPECT_EQ(m.stats.finalProgress(), 0.5);
    // Lines one and three came out the same during the hold, so they are absent. The order of the
    // two entries is part of the check.
    EXPECT_EQ(published, (std::vector{StatsModel::Property::line2, StatsModel::Property::finalProgress}));
}

TEST_F(StatusFixture, LineVariants) {
    AppModel& m = *model;
    Renderer& r = *m.renderer;
    struct Case {
        const char* name;
        std::function<void()> set;
        const char* line2;
    };
    // The order of the cases matters: the 38.5 set in the first is still expected in the fifth,
    // and the 64 samples of "preview done" are still there in the moving case.
    const Case cases[] = {
        {"preview, no limit",
         [&] {
             m.setTargetSpp(0);
             r.sampleCount = 412;
             m.sppRate = 38.5;
         },
         "412 spp \u00b7 38.5 spp/s \u00b7 96 \u00d7 54 px (50%)"},
        {"preview, target not reached",
         [&] {
             m.setTargetSpp(1024);
             r.sampleCount = 12;
         },
         "12 / 1024 spp \u00b7 38.5 spp/s \u00b7 96 \u00d7 54 px (50%)"},
        {"preview done",
         [&] {
             m.setTargetSpp(64);
             r.sampleCount = 64;
         },
         "64 / 64 spp \u00b7 38.5 spp/s \u00b7 96 \u00d7 54 px (50%) \u00b7 done"},
        {"moving halves the scale",
         [&] {
             m.setRenderScale(1.0);
             // publish() adds 1.0 to now before it composes, so the motion is 0.1 s old at that
             // point. It halves the full scale to the 50% shown, and "moving" takes the place of
             // "done" although 64 of 64 samples are there.
             m.lastMotion = now + 1.0 - 0.1;
         },
         "64 / 64 spp \u00b7 38.5 spp/s \u00b7 96 \u00d7 54 px (50%) \u00b7 moving"},
        {"final render",
         [&] {
             // Puts the last motion far in the past, or the previous case's would carry over.
             m.lastMotion = -10;
             // The target shown comes from the job's 256 and no longer from the preview's 64. A
             // final render has its own size, so the line has no percentage.
             m.finalJob = FinalJob{96, 54, 256, 1, 0, std::nullopt, 0};
             m.setMode(RenderMode::final);
             r.sampleCount = 10;
         },
         "10 / 256 spp \u00b7 FINAL \u00b7 38.5 spp/s \u00b7 96 \u00d7 54 px"},
        {"final image shown",
         [&] {
             // Without a job the line has no target, only the samples reached. The rate reads 0.0
             // here although no case sets it so.
             m.finalJob.reset();
             m.setMode(RenderMode::finalDone);
             r.sampleCount = 256;
         },
         "256 spp \u00b7 final image \u00b7 0.0 spp/s \u00b7 96 \u00d7 54 px"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        // The rate window must not restart inside the case.
        m.rateStart = now + 1.0;
        EXPECT_EQ(publish().line2(), c.line2);
    }
}

TEST_F(StatusFixture, LinesOneAndThree) {
    AppModel& m = *model;
    m.setRealtimeWhileMoving(false);
    m.eye = float3(1.234f, 1.5f, -2.0f);
    m.setFovDeg(55);
    EXPECT_EQ(publish().line1(), "Free camera \u00b7 Day \u00b7 0 lights");
    // The exposure is read from the renderer, so the test checks its place and its one decimal
    // without fixing the number.
    const std::string ev = formatted("%.1f", double(m.renderer->effectiveEV100()));
    EXPECT_EQ(m.stats.line3(),
              "eye 1.23, 1.50, -2.00 \u00b7 fov 55.0\u00b0 \u00b7 EV100 " + ev + " \u00b7 denoised");

    m.setLightsOn(false);
    m.setCutaway(Cutaway::firstFloor);
    m.setPreviewDenoise(false);
    m.setSunDate(*LocalCalendar::noon({2025, 3, 5}));
    m.setSunClock(15 * 60 + 30);
    m.setSunByDate(true);
    // Whether half past three in March counts as day depends on the sun at the site, so the label
    // follows the model's own answer. The test is about the date, the clock and the words around
    // it.
    const std::string time = m.time() == TimeOfDay::day    ? "Day"
                             : m.time() == TimeOfDay::dusk ? "Dusk"
                                                           : "Night";
    EXPECT_EQ(publish().line1(),
              "Free camera \u00b7 " + time + " (5 Mar 2025 3:30 pm) \u00b7 lights off \u00b7 first floor");
    EXPECT_EQ(m.stats.line3().find("denoised"), std::string::npos);
}

TEST(StatusLines, RealtimeDisplayVariants) {
    auto host = std::make_shared<fixtures::TestHost>();
    fixtures::TempFolder folder("quillmere-status-rt");
    // The real services bring the raster renderer this display needs; only the places are swapped
    // for the test folder's.
    AppServices services = AppServices::standard();
    services.places = fixtures::testServices(folder.path).places;
    const auto model = AppModel::create(
        fixtures::optionsFor({"--model", (folder.path / "none.glb").string()}), host, services);
    AppModel& m = *model;
    ASSERT_TRUE(m.raster);
    if (!AppModel::hybridDisplayBuilt)
        GTEST_SKIP() << "this build has no hybrid display: the session path traces only";
    ASSERT_TRUE(m.hybridCapable());
    m.renderer->resize(96, 54);
    // Differs from the path tracer's 96 × 54 on purpose: the expected lines show which renderer's
    // size is quoted in each state.
    m.raster->width = 80;
    m.raster->height = 45;
    double now = host->mediaTime();
    struct Case {
        const char* name;
        std::function<void()> set;
        const char* line2;
    };
    const Case cases[] = {
        {"raster frames, light updating",
         [&] {
             // 0.5 ms would allow 2000 frames per second, which the line caps at 999. The later
             // case with 0 s must read 0 fps and not divide by zero.
             m.lastRasterGPU = 0.0005;
             m.raster->displayRays = 32;
         },
         "Realtime \u00b7 80 \u00d7 45 px \u00b7 0.5 ms GPU (999 fps max) \u00b7 updating light"},
        {"light refining", [&] { m.raster->displayRays = 128; },
         "Realtime \u00b7 80 \u00d7 45 px \u00b7 0.5 ms GPU (999 fps max) \u00b7 refining light"},
        {"light done, no frame timed yet",
         [&] {
             m.raster->displayRays = m.raster->maxProbeRays;
             m.lastRasterGPU = 0;
         },
         "Realtime \u00b7 80 \u00d7 45 px \u00b7 0.0 ms GPU (0 fps max)"},
        {"path tracing before the fade",
         [&] {
             m.ptActive = true;
             m.setTargetSpp(0);
             m.renderer->sampleCount = 3;
             m.sppRate = 12.0;
         },
         "Ray tracing 3 spp \u00b7 12.0 spp/s \u00b7 96 \u00d7 54 px (50%) \u00b7 realtime until 8 spp"},
        {"cross-fading, moving keeps the full scale",
         [&] {
             m.fadeStart = now;
             m.fadeWeight = 0.5;
             // The motion is 0.1 s old when the line is composed, yet the scale stays at 50% and
             // the line says "cross-fading", unlike the plain preview, which halves its scale.
             m.lastMotion = now + 0.9;
             m.setTargetSpp(64);
         },
         "Ray tracing 3/64 spp \u00b7 12.0 spp/s \u00b7 96 \u00d7 54 px (50%) \u00b7 cross-fading"},
        {"faded in and done",
         [&] {
             m.fadeWeight = 1;
             m.renderer->sampleCount = 64;
         },
         "Ray tracing 64/64 spp \u00b7 12.0 spp/s \u00b7 96 \u00d7 54 px (50%) \u00b7 done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        now += 1.0;
        // An empty rate window keeps the 12.0 set by hand through the remaining cases.
        m.rateStart = now;
        m.publishStats(now);
        EXPECT_EQ(m.stats.line2(), c.line2);
    }
}

TEST(StatusLines, TheRealtimeDisplaysStripsCountTheirShareOfASample) {
    // A CPU takes longer than the rate's half-second window for one sample of the frame: the strips must
    // count as the rows they computed, or the rate reads 0.0 while the path tracer runs.
    auto host = std::make_shared<fixtures::TestHost>();
    fixtures::TempFolder folder("quillmere-status-strips");
    fixtures::writeHouse(folder.path / "house.glb");
    AppServices services = AppServices::standard();
    services.places = fixtures::testServices(folder.path).places;
    const auto model = AppModel::create(
        fixtures::optionsFor({"--model", (folder.path / "house.glb").string()}), host, services);
    AppModel& m = *model;
    ASSERT_TRUE(m.hasModel());
    if (!AppModel::hybridDisplayBuilt)
        GTEST_SKIP() << "this build has no hybrid display: the session path traces only";
    ASSERT_TRUE(m.hybridCapable());
    // With 100 rows, one row is a hundredth of a sample, which makes the shares below easy to
    // read.
    m.renderer->resize(16, 100);
    m.setTargetSpp(0);
    const double now = host->mediaTime();
    const struct {
        std::int64_t rows;
        // A running total over both strips, not the strip's own share: 30 rows give 0.3, and 90
        // more add 0.9 to make 1.2. From row 30 the second strip reaches row 120, which is one
        // finished sample and row 20 of the next.
        double samples;
        std::uint32_t sampleCount;
        std::int64_t bandRow;
    } strips[] = {{30, 0.3, 0, 30}, {90, 1.2, 1, 20}}; // the second wraps into the next sample
    for (const auto& strip : strips) {
        m.startPathTracer(now);
        m.ptRows = strip.rows;
        m.pumpPathTracer();
        ASSERT_EQ(m.ptInflight, 1);
        // Must come before the queue is pumped, because the completion runs there and would send
        // off another strip, spoiling the counts. The next round's startPathTracer sets the tracer
        // going again.
        m.ptActive = false; // the completion pumps no further strip
        ASSERT_TRUE(MainThreadQueue::shared().pumpUntil([&] { return m.ptInflight == 0; }, 30.0, 0.001));
        EXPECT_NEAR(m.rateCount, strip.samples, 1e-12);
        EXPECT_EQ(m.renderer->sampleCount, strip.sampleCount);
        EXPECT_EQ(m.renderer->bandRow, strip.bandRow);
    }
    m.ptActive = true;
    m.rateStart = now;
    // Makes the lines due again, and the window of 0.6 s is long enough to close: 1.2 samples over
    // 0.6 s are 2.0 per second.
    m.lastStats = now - 1.0;
    m.publishStats(now + 0.6);
    EXPECT_NEAR(m.sppRate, 2.0, 1e-12);
    EXPECT_NE(m.stats.line2().find(" \u00b7 2.0 spp/s \u00b7 "), std::string::npos) << m.stats.line2();
}

} // namespace
} // namespace qm
