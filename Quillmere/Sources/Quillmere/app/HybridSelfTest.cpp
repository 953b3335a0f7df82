/*
 * Turns the measurements of a self-test run into verdicts: each check compares plain values with
 * limits or flags and returns a name, a result and a detail text, keeping no state between calls.
 * The run passes its frame times through frameTimes into realtimeFrameTime, while startTiming
 * supplies the dt for pathTracerStarts and the origin from which crossFadeCompletes counts.
 * Details are built for passes and failures alike, so absent times and a zero walk length are
 * handled before printing.
 */
#include "app/HybridSelfTest.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "pathtracer/Exposure.hpp"
#include "support/Percentile.hpp"
#include "support/StringFormat.hpp"

namespace qm::HybridSelfTest {

namespace {

// One factor of each product is widened first, so the squares and their sum are computed in
// double.
double length(float3 v) {
    return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
}

} // namespace

// With nothing left after `skip` the zeros are returned, which avoids dividing by a zero count;
// realtimeFrameTime then fails on the zero p95.
FrameTimes frameTimes(std::span<const double> times, std::size_t skip) {
    FrameTimes out;
    if (skip >= times.size()) return out;
    // A copy leaves the caller's list in recorded order, and `skip` has to be applied before
    // sorting because it counts in that order.
    std::vector<double> sorted(times.begin() + std::ptrdiff_t(skip), times.end());
    std::sort(sorted.begin(), sorted.end());
    out.count = sorted.size();
    out.meanMs = std::accumulate(sorted.begin(), sorted.end(), 0.0) / double(out.count) * 1000;
    out.p95Seconds = sorted[percentile95Index(out.count)];
    return out;
}

// With ref 10.0 and now 12.0, no start gives {10.0, 2.0}; a start at 10.3 gives {10.3, 0.3}.
StartTiming startTiming(bool started, std::optional<double> ptStartedAt, double now, double ref) {
    if (!started) return {ref, now - ref};
    const double start = ptStartedAt.value_or(now);
    return {start, start - ref};
}

// The run reports a missing raster renderer as `on` false with a size of 0x0.
CheckResult realtimeModeOn(bool on, std::int64_t w, std::int64_t h) {
    return {"realtime mode on", on,
            std::string("hybrid ") + (on ? "true" : "false") + ", viewport " + std::to_string(w) + "x" +
                std::to_string(h) + " px"};
}

CheckResult probesBaked(std::uint32_t displayRays, double seconds, std::int64_t probes) {
    return {"probes baked", displayRays >= kProbeRays,
            formatted("%u rays per probe shown after %.1f s (%lld probes)", displayRays, seconds,
                      static_cast<long long>(probes))};
}

// Requiring a frame keeps a walk that drew nothing from passing merely because the path tracer was
// idle too.
CheckResult realtimeWhileMoving(const Walk& walk) {
    // The poll count is the walk's nominal 40 (2 s in steps of 50 ms), whatever the loaded machine made.
    return {
        "realtime while moving", walk.activePolls == 0 && walk.frames > 0,
        formatted("%lld realtime frames in %.2f s (%.0f fps), %.2f m walked, path tracer active in %lld of "
                  "40 polls",
                  static_cast<long long>(walk.frames), walk.seconds,
                  walk.seconds > 0 ? double(walk.frames) / walk.seconds : 0.0, walk.metres,
                  static_cast<long long>(walk.activePolls))};
}

// A p95 of 0.050 s passes and 0.070 s fails; the buffer counts are only printed.
CheckResult realtimeFrameTime(const FrameTimes& times, std::int64_t w, std::int64_t h,
                              std::int64_t pathTraceBuffers, std::int64_t bakeSteps) {
    return {"realtime frame time", times.p95Seconds > 0 && times.p95Seconds <= kFrameBudgetSeconds,
            formatted("GPU per frame avg %.2f ms, p95 %.2f ms at %lldx%lld (budget %.1f ms); during the walk "
                      "%lld path-trace and %lld probe-bake buffers",
                      times.meanMs, times.p95Seconds * 1000, static_cast<long long>(w),
                      static_cast<long long>(h), kFrameBudgetSeconds * 1000,
                      static_cast<long long>(pathTraceBuffers), static_cast<long long>(bakeSteps))};
}

CheckResult captureWhileMoving(bool captured, bool ptActive, const std::string& statusLine) {
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    return {"capture while moving", captured && !ptActive && statusLine.rfind("Realtime", 0) == 0,
            "hybrid_selftest_moving.png (" + statusLine + ")"};
}

CheckResult pathTracerStarts(bool started, double dt, double idleDelay) {
    return {
        "path tracer starts", started && dt <= kPathTracerStartSeconds,
        formatted("started %.0f ms after the last input (idle delay %.0f ms)", dt * 1000, idleDelay * 1000)};
}

// Absent times become `now` in the text only; the verdict still needs a real `doneAt`.
CheckResult crossFadeCompletes(const Fade& fade, double start, double now) {
    return {
        "cross-fade completes", fade.doneAt.has_value() && fade.weight >= 1,
        formatted("%u spp reached %.0f ms after the start, fade done %.0f ms after the start (fade %.1f s)",
                  fade.fadeSamples, (fade.startedAt.value_or(now) - start) * 1000,
                  (fade.doneAt.value_or(now) - start) * 1000, fade.fadeSeconds)};
}

// Eight samples are the fewest that pass. The file name in the text repeats the run's
// kIdleCapture, so both must change together.
CheckResult captureAfterStill(bool captured, bool ptActive, std::uint32_t samples,
                              const std::string& statusLine) {
    return {"capture after 3 s still", captured && ptActive && samples > 7,
            "hybrid_selftest_idle.png, " + std::to_string(samples) + " spp (" + statusLine + ")"};
}

// If the run's wait ends without a new frame, dt is negative and the lower bound rejects it.
CheckResult inputReturnsToRealtime(bool stillActive, double dt) {
    return {
        "input returns to realtime", !stillActive && dt > 0 && dt <= kInputToRealtimeSeconds,
        formatted("path tracer stopped immediately: %s, first realtime frame done %.1f ms after the input",
                  stillActive ? "no" : "yes", dt * 1000)};
}

CheckResult lookKeptFromPreset(const PresetLook& look) {
    const float3 diff = look.shown - look.target;
    // White balance must match exactly, while the gains may differ by under 0.1% of the target's
    // length: about 0.0017 for a target of (1, 1, 1).
    const bool passed = look.freeCamera && look.after == look.before &&
                        std::fabs(double(look.evAfter) - double(look.evBefore)) < 0.01 &&
                        length(diff) < 0.001 * length(look.target);
    return {"look kept walking from a preset", passed,
            look.camera + ": " + Exposure::whiteBalanceText(look.before) + ", EV100 " +
                formatted("%.2f", double(look.evBefore)) + " -> free camera " +
                Exposure::whiteBalanceText(look.after) + ", EV100 " +
                formatted("%.2f", double(look.evAfter)) + " (" + look.lookLabel + "); displayed gains " +
                formatted("%.3f %.3f %.3f, target %.3f %.3f %.3f", double(look.shown.x), double(look.shown.y),
                          double(look.shown.z), double(look.target.x), double(look.target.y),
                          double(look.target.z))};
}

} // namespace qm::HybridSelfTest
