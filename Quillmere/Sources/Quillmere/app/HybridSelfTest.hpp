#pragma once
// The hybrid self-test's judgements: its ten checks as pure functions of what the run measured, the
// frame-time statistics of the walk, and the limits they hold the realtime road to. The run that measures
// is `AppModel::hybridSelfTest` (AppModelHybridSelfTest.cpp). Any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "gpu/VectorTypes.hpp"
#include "model/WhiteBalance.hpp"

namespace qm::HybridSelfTest {

// One decision: the name, whether it passed, and the detail text of its PASS or FAIL line.
struct CheckResult {
    std::string name;
    bool passed = false;
    std::string detail;
};

// The 95th-percentile frame time of the walk may not exceed this. A GPU's budget is one display frame at
// 60 Hz (1/60 s); a CPU device's raster frame costs several times a GPU's, so here it is 1/15 s.
inline constexpr double kFrameBudgetSeconds = 1.0 / 15;
// The first realtime frame after an input is done within this. A GPU's 0.1 s becomes 0.25 s here: the CPU
// device's raster frame takes about 0.1 s, and it may wait for a path-traced composite already in flight,
// whose denoise takes about as long again.
inline constexpr double kInputToRealtimeSeconds = 0.25;
// The path tracer starts within this of the last input, with the test's idle delay of 0.25 s.
inline constexpr double kPathTracerStartSeconds = 0.4;
// Rays per probe that the bake must show before the walk.
inline constexpr std::uint32_t kProbeRays = 64;

// The frame times of the walk: the entries of `times` after the first `skip`, in seconds.
struct FrameTimes {
    std::size_t count = 0;
    double meanMs = 0;     // their mean in milliseconds; 0 when there are none
    double p95Seconds = 0; // the 95th percentile (`percentile95Index` of the sorted list); 0 when none
};
FrameTimes frameTimes(std::span<const double> times, std::size_t skip);

// When the path tracer started after the release at `ref`: its own start time (or `now` when it has none)
// when it started; `ref` itself when it did not, with the time waited as dt.
struct StartTiming {
    double start = 0;
    double dt = 0;
};
StartTiming startTiming(bool started, std::optional<double> ptStartedAt, double now, double ref);

// 1. "realtime mode on": `on` is realtime while moving, a realtime renderer and the preview together.
CheckResult realtimeModeOn(bool on, std::int64_t rasterWidth, std::int64_t rasterHeight);

// 2. "probes baked": at least 64 rays per probe shown, after `seconds`, of `probes` probes.
CheckResult probesBaked(std::uint32_t displayRays, double seconds, std::int64_t probes);

// 3. "realtime while moving": frames were drawn and the path tracer never ran during the walk.
struct Walk {
    std::int64_t frames = 0;      // raster frames drawn during the walk
    double seconds = 0;           // the walk's length
    double metres = 0;            // how far the eye went
    std::int64_t activePolls = 0; // polls at which the path tracer ran
};
CheckResult realtimeWhileMoving(const Walk& walk);

// 4. "realtime frame time": 0 < p95 <= the frame budget; the buffers committed during the walk as counts.
CheckResult realtimeFrameTime(const FrameTimes& times, std::int64_t rasterWidth, std::int64_t rasterHeight,
                              std::int64_t pathTraceBuffers, std::int64_t bakeSteps);

// 5. "capture while moving": the capture worked, with the path tracer off and a realtime status line.
CheckResult captureWhileMoving(bool captured, bool ptActive, const std::string& statusLine);

// 6. "path tracer starts": it started, within 0.4 s of the release (`dt` from `startTiming`).
CheckResult pathTracerStarts(bool started, double dt, double idleDelay);

// 7. "cross-fade completes": the fade ended at full weight; its times are given from `start` (the
// path tracer's start), the absent ones as `now`. The detail names the session's fade rule: it begins at
// `fadeSamples` samples and lasts `fadeSeconds`.
struct Fade {
    std::optional<double> startedAt, doneAt;
    double weight = 0;
    std::uint32_t fadeSamples = 0;
    double fadeSeconds = 0;
};
CheckResult crossFadeCompletes(const Fade& fade, double start, double now);

// 8. "capture after 3 s still": the capture worked with the path tracer running past 7 samples.
CheckResult captureAfterStill(bool captured, bool ptActive, std::uint32_t samples,
                              const std::string& statusLine);

// 9. "input returns to realtime": the input stopped the path tracer at once (`stillActive` false) and the
// first realtime frame was done 0 < dt <= kInputToRealtimeSeconds after it.
CheckResult inputReturnsToRealtime(bool stillActive, double dt);

// 10. "look kept walking from a preset": after a short walk away from scene camera `camera`, the camera is
// free, the white balance and EV100 are those of the preset, and the displayed gains reached the target.
struct PresetLook {
    std::string camera;
    bool freeCamera = false;
    WhiteBalance before, after; // the effective white balance 0.8 s after the preset, and after the walk
    float evBefore = 0, evAfter = 0;
    std::string lookLabel;
    float3 shown{0.0f}, target{0.0f}; // the displayed white-balance gains and the renderer's own
};
CheckResult lookKeptFromPreset(const PresetLook& look);

} // namespace qm::HybridSelfTest
