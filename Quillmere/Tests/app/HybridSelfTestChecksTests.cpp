// The hybrid self-test's judgements as pure functions: the percentile index and the walk's frame-time
// statistics, the start timing after the release, and each check's verdict and detail at its limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "app/HybridSelfTest.hpp"
#include "support/Percentile.hpp"

namespace qm {
namespace {

using namespace HybridSelfTest;

// The index is zero-based and matches 0.95 n rounded down: 21 gives 19.95, so 19. Up to 20 samples
// it picks the largest one; 21 is the first size that leaves one above it. For n = 0 it still
// returns 0, which is no valid element, so a caller must handle an empty list first.
TEST(HybridSelfTestChecks, PercentileIndexTable) {
    struct Case {
        std::size_t n, index;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{19, 18}, Case{20, 19}, Case{21, 19},
                         Case{40, 38}, Case{100, 95}, Case{600, 570}})
        EXPECT_EQ(percentile95Index(c.n), c.index) << "n = " << c.n;
}

TEST(HybridSelfTestChecks, FrameTimesSkipTheFramesBeforeTheWalk) {
    // No frame of the walk: everything 0, and the check fails with p95 0.
    const std::vector<double> before = {0.5, 0.6};
    // A skip equal to the list's size and one past its end must both count as no frames, without
    // reading beyond the list.
    for (std::size_t skip : {std::size_t(2), std::size_t(5)}) {
        const FrameTimes none = frameTimes(before, skip);
        EXPECT_EQ(none.count, 0u);
        EXPECT_EQ(none.meanMs, 0.0);
        EXPECT_EQ(none.p95Seconds, 0.0);
        EXPECT_FALSE(realtimeFrameTime(none, 64, 32, 0, 0).passed);
    }
    EXPECT_EQ(frameTimes({}, 0).count, 0u);
    // One frame: it is both the mean and the percentile.
    const std::vector<double> one = {9.0, 0.02};
    const FrameTimes single = frameTimes(one, 1);
    EXPECT_EQ(single.count, 1u);
    EXPECT_NEAR(single.meanMs, 20.0, 1e-9);
    // Exact equality holds because the percentile is one of the samples, not an interpolated
    // value; the mean is computed and needs a tolerance.
    EXPECT_EQ(single.p95Seconds, 0.02);
    // Twenty unsorted frames: the percentile is the largest; the skipped slow frame counts for nothing.
    std::vector<double> twenty = {1.0};
    // Descending order shows that the samples get sorted: index 19 of the list as given would be
    // the fastest frame, 1 ms, not 20 ms. The mean of 1 to 20 ms is 10.5 ms, which the skipped 1 s
    // frame would have raised far above that.
    for (int i = 20; i >= 1; --i) twenty.push_back(i * 0.001);
    const FrameTimes walk = frameTimes(twenty, 1);
    EXPECT_EQ(walk.count, 20u);
    EXPECT_NEAR(walk.meanMs, 10.5, 1e-9);
    EXPECT_EQ(walk.p95Seconds, 0.020);
    // A hundred: the 96th smallest.
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i * 0.001);
    EXPECT_EQ(frameTimes(hundred, 0).p95Seconds, 0.096);
}

TEST(HybridSelfTestChecks, FrameTimeBudgetAndDetail) {
    // Only the percentile varies, so each verdict below depends on it alone.
    const auto at = [](double p95) {
        FrameTimes t;
        t.count = 10;
        t.meanMs = 30;
        t.p95Seconds = p95;
        return realtimeFrameTime(t, 740, 450, 0, 3);
    };
    // The budget of 1/15 s is inclusive. A percentile of 0 fails although it is below the budget,
    // since it means that nothing was measured.
    EXPECT_TRUE(at(1.0 / 15).passed);
    EXPECT_TRUE(at(0.001).passed);
    EXPECT_FALSE(at(1.0 / 15 + 1e-6).passed);
    EXPECT_FALSE(at(0).passed);
    EXPECT_EQ(at(0.05).name, "realtime frame time");
    EXPECT_EQ(at(0.05).detail, "GPU per frame avg 30.00 ms, p95 50.00 ms at 740x450 (budget 66.7 ms); during "
                               "the walk 0 path-trace and 3 probe-bake buffers");
}

TEST(HybridSelfTestChecks, WalkNeedsFramesAndNoPathTracer) {
    // The fields are frames, seconds, metres and the polls that found the path tracer active; 48
    // frames in 2 s give the 24 fps of the text.
    const Walk walked{48, 2.0, 2.97, 0};
    const CheckResult ok = realtimeWhileMoving(walked);
    EXPECT_TRUE(ok.passed);
    EXPECT_EQ(ok.detail,
              "48 realtime frames in 2.00 s (24 fps), 2.97 m walked, path tracer active in 0 of 40 polls");
    EXPECT_FALSE(realtimeWhileMoving({0, 2.0, 0, 0}).passed) << "no frames";
    // Fewer polls than 40 on a loaded machine: the text still says "of 40 polls".
    const CheckResult busy = realtimeWhileMoving({30, 2.1, 3.0, 2});
    EXPECT_FALSE(busy.passed);
    EXPECT_NE(busy.detail.find("active in 2 of 40 polls"), std::string::npos);
    // A walk of no measured length divides nothing.
    EXPECT_NE(realtimeWhileMoving({3, 0.0, 0, 0}).detail.find("(0 fps)"), std::string::npos);
}

// Times are absolute seconds on one clock. startTiming turns them into a start and a delay after
// the release, which the two checks then judge.
TEST(HybridSelfTestChecks, PathTracerStartAndCrossFadeTimes) {
    // Started: its own start time, or now when it has none.
    EXPECT_NEAR(startTiming(true, 10.3, 11.0, 10.0).dt, 0.3, 1e-12);
    EXPECT_DOUBLE_EQ(startTiming(true, std::nullopt, 10.2, 10.0).start, 10.2);
    // Timed out: the wait counts, the fade times are measured from the release.
    const StartTiming late = startTiming(false, 3.0, 12.0, 10.0);
    EXPECT_DOUBLE_EQ(late.start, 10.0);
    EXPECT_DOUBLE_EQ(late.dt, 2.0);

    // With an idle delay of 0.25 s, a start after 0.4 s is the latest accepted. Without a start
    // even a short delay fails.
    EXPECT_TRUE(pathTracerStarts(true, 0.4, 0.25).passed);
    EXPECT_FALSE(pathTracerStarts(true, 0.41, 0.25).passed);
    EXPECT_FALSE(pathTracerStarts(false, 0.1, 0.25).passed);
    EXPECT_EQ(pathTracerStarts(true, 0.268, 0.25).detail,
              "started 268 ms after the last input (idle delay 250 ms)");

    // In order: when 8 samples were reached, when the fade was done, the final weight, the sample
    // count and the fade's length. From the start at 10.25, the first two give 250 ms and 650 ms.
    Fade done{10.5, 10.9, 1.0, 8, 0.4};
    const CheckResult faded = crossFadeCompletes(done, 10.25, 11.0);
    EXPECT_TRUE(faded.passed);
    EXPECT_EQ(faded.detail,
              "8 spp reached 250 ms after the start, fade done 650 ms after the start (fade 0.4 s)");
    // Missing times are replaced by the current time, 16.0, so both figures show the 6 s waited
    // since the start; the verdict, not the text, tells that the fade never finished.
    Fade never{std::nullopt, std::nullopt, 0.0, 8, 0.4};
    const CheckResult missing = crossFadeCompletes(never, 10.0, 16.0);
    EXPECT_FALSE(missing.passed);
    EXPECT_EQ(missing.detail,
              "8 spp reached 6000 ms after the start, fade done 6000 ms after the start (fade 0.4 s)");
    EXPECT_FALSE(crossFadeCompletes({10.5, 10.9, 0.99, 8, 0.4}, 10.0, 11.0).passed) << "not at full weight";
}

// Each failing call spoils one input of a passing one, so every condition is shown to be needed by
// itself.
TEST(HybridSelfTestChecks, CapturesAndReturnToRealtime) {
    EXPECT_TRUE(captureWhileMoving(true, false, "Realtime 740x450 px").passed);
    EXPECT_EQ(captureWhileMoving(true, false, "Realtime 740x450 px").detail,
              "hybrid_selftest_moving.png (Realtime 740x450 px)");
    EXPECT_FALSE(captureWhileMoving(false, false, "Realtime").passed);
    EXPECT_FALSE(captureWhileMoving(true, true, "Realtime").passed);
    EXPECT_FALSE(captureWhileMoving(true, false, "Ray tracing 3 spp").passed);
    EXPECT_FALSE(captureWhileMoving(true, false, " Realtime").passed) << "the line begins with it";

    EXPECT_TRUE(captureAfterStill(true, true, 8, "Ray tracing").passed);
    // Eight samples are the least accepted, so 7 fail even with everything else in order.
    EXPECT_FALSE(captureAfterStill(true, true, 7, "Ray tracing").passed);
    EXPECT_FALSE(captureAfterStill(true, false, 80, "").passed);
    EXPECT_FALSE(captureAfterStill(false, true, 80, "").passed);
    EXPECT_EQ(captureAfterStill(true, true, 80, "Ray tracing").detail,
              "hybrid_selftest_idle.png, 80 spp (Ray tracing)");

    // The delay must be above 0 and at most 0.25 s. Zero or a negative value means the last
    // finished frame is not later than the input, so it cannot show a return to realtime.
    EXPECT_TRUE(inputReturnsToRealtime(false, 0.25).passed);
    EXPECT_FALSE(inputReturnsToRealtime(false, 0.2501).passed);
    EXPECT_FALSE(inputReturnsToRealtime(false, 0.0).passed) << "no frame after the input";
    EXPECT_FALSE(inputReturnsToRealtime(false, -0.2).passed);
    EXPECT_FALSE(inputReturnsToRealtime(true, 0.05).passed);
    EXPECT_EQ(inputReturnsToRealtime(false, 0.0423).detail,
              "path tracer stopped immediately: yes, first realtime frame done 42.3 ms after the input");
    // Only the first 36 characters are compared, just up to the comma after "no"; the rest of the
    // text is left open.
    EXPECT_EQ(inputReturnsToRealtime(true, 0.0423).detail.substr(0, 36),
              "path tracer stopped immediately: no,");
}

TEST(HybridSelfTestChecks, ModeAndProbes) {
    EXPECT_EQ(realtimeModeOn(true, 740, 450).detail, "hybrid true, viewport 740x450 px");
    EXPECT_FALSE(realtimeModeOn(false, 0, 0).passed);
    EXPECT_EQ(realtimeModeOn(false, 0, 0).detail, "hybrid false, viewport 0x0 px");
    EXPECT_TRUE(probesBaked(64, 3.04, 2048).passed);
    // The ray count decides here: 63 rays fail even after 20 s.
    EXPECT_FALSE(probesBaked(63, 20.0, 2048).passed);
    EXPECT_EQ(probesBaked(64, 3.04, 2048).detail, "64 rays per probe shown after 3.0 s (2048 probes)");
}

// The baseline differs slightly on purpose: the exposure by 0.004 and one gain by 0.0004. Both
// must pass and vanish in the rounded text, where 6.504 reads 6.50 and 1.2004 reads 1.200.
TEST(HybridSelfTestChecks, LookKeptFromAPreset) {
    PresetLook look;
    look.camera = "living";
    look.freeCamera = true;
    look.before = look.after = WhiteBalance::kelvin(3200);
    look.evBefore = 6.5f;
    look.evAfter = 6.504f;
    look.lookLabel = "interior look";
    look.target = float3(1.2f, 1.0f, 0.7f);
    look.shown = look.target + float3(0.0004f, 0, 0);
    const CheckResult kept = lookKeptFromPreset(look);
    EXPECT_TRUE(kept.passed);
    EXPECT_EQ(kept.name, "look kept walking from a preset");
    EXPECT_EQ(kept.detail, "living: 3200 K, EV100 6.50 -> free camera 3200 K, EV100 6.50 (interior look); "
                           "displayed gains 1.200 1.000 0.700, target 1.200 1.000 0.700");

    struct Fault {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*spoil)(PresetLook&);
    };
    // The faults go just beyond what is tolerated: one kelvin, 0.02 in exposure, or gains 1 % off
    // the target. In the last one the shown gains equal the target, both zero, so comparing them
    // would find no difference; a zero target has to be refused on its own.
    const Fault faults[] = {
        {"still the preset", [](PresetLook& l) { l.freeCamera = false; }},
        {"another temperature", [](PresetLook& l) { l.after = WhiteBalance::kelvin(3201); }},
        {"another kind", [](PresetLook& l) { l.after = WhiteBalance::scene(); }},
        {"exposure moved", [](PresetLook& l) { l.evAfter = 6.52f; }},
        {"gains still easing", [](PresetLook& l) { l.shown = l.target * 1.01f; }},
        {"no target", [](PresetLook& l) { l.target = l.shown = float3(0.0f); }},
    };
    for (const Fault& f : faults) {
        // A fresh copy for each fault keeps them from adding up, so a failure has a single cause.
        PresetLook spoilt = look;
        f.spoil(spoilt);
        EXPECT_FALSE(lookKeptFromPreset(spoilt).passed) << f.what;
    }
}

} // namespace
} // namespace qm
