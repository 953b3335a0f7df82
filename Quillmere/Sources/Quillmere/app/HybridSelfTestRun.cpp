#include "app/HybridSelfTestRun.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <system_error>

#include "app/HybridSelfTest.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"

namespace qm::HybridSelfTest {

namespace {

// The walk: W held for 2 s, polled every 50 ms with a two-point turn at each poll.
constexpr double kWalkSeconds = 2.0;
constexpr double kWalkPollSeconds = 0.05;
constexpr double kWalkTurnPoints = 2;
// The keep-walking task's turn and pause while the moving capture runs.
constexpr double kKeepWalkingTurnPoints = 1;
constexpr double kKeepWalkingSeconds = 0.03;
constexpr double kProbeWaitSeconds = 20;
constexpr double kProbePollSeconds = 0.1;
// The idle delay of the test, and the longer one that keeps the path tracer off during the moving capture.
constexpr double kIdleDelaySeconds = 0.25;
constexpr double kCaptureIdleDelaySeconds = 2;
constexpr double kStartWaitSeconds = 2;
constexpr double kStartPollSeconds = 0.005;
constexpr double kFadeWaitSeconds = 6;
constexpr double kFadePollSeconds = 0.02;
constexpr double kStillSeconds = 3;
constexpr double kStillPollSeconds = 0.05;
constexpr double kReturnWaitSeconds = 1;
constexpr double kReturnPollSeconds = 0.002;
constexpr const char* kMovingCapture = "hybrid_selftest_moving.png";
constexpr const char* kIdleCapture = "hybrid_selftest_idle.png";

float distance(const float3& a, const float3& b) {
    const float3 d = a - b;
    return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

WhiteBalance effectiveWhiteBalance(const Renderer& pt) {
    return Exposure::activeWhiteBalance(pt.settings, pt.environment);
}

// The first camera of the scene file, in its order, that sets its own white balance.
std::optional<std::string> firstCameraWithWhiteBalance(const SceneDescription& scene) {
    if (!scene.cameras) return std::nullopt;
    for (const SceneDescription::CameraDef& camera : *scene.cameras)
        if (camera.wb_kelvin) return camera.name;
    return std::nullopt;
}

} // namespace

float3 currentEye(const AppModel& session) {
    const SceneDescription::CameraDef camera = session.currentCameraDef();
    if (camera.eye.size() < 3) return float3(0.0f);
    return float3(camera.eye[0], camera.eye[1], camera.eye[2]);
}

MainThreadTask<> keepWalking(AppModel& session) {
    for (;;) {
        // Not in the loop's condition: GCC 12 miscompiles an await there.
        const bool cancelled = co_await taskCancelled();
        if (cancelled) co_return;
        session.look(kKeepWalkingTurnPoints, 0);
        co_await pause(kKeepWalkingSeconds);
    }
}

MainThreadTask<bool> capture(AppModel& session, std::filesystem::path png) {
    std::error_code ec;
    std::filesystem::remove(png, ec);
    const auto& windowCapture = session.services().captureWindow;
    if (!windowCapture) {
        session.host().printLine("capture: no window");
        co_return false;
    }
    // A named awaiter: GCC 12 destroys temporaries inside an await expression twice.
    untilCalled<bool> completion([&session, &windowCapture, png](std::function<void(bool)> resume) {
        windowCapture(session, png, [png, resume = std::move(resume)](bool written) {
            std::error_code exists;
            resume(written && std::filesystem::exists(png, exists));
        });
    });
    const bool captured = co_await completion;
    co_return captured;
}

MainThreadTask<int> run(AppModel& s, std::filesystem::path dir, SelfTestCheck check) {
    AppHost& host = s.host();
    const auto report = [&check](const CheckResult& r) { check(r.name, r.passed, r.detail); };
    // Both renderers stay alive for the run, as they were when it began.
    const std::shared_ptr<Renderer> pt = s.renderer;
    const std::shared_ptr<RasterRenderer> rt = s.raster;

    // 1. The realtime road, in daylight, from the first scene camera.
    s.setRealtimeWhileMoving(true);
    s.setIdleDelay(kIdleDelaySeconds);
    s.setHideRoof(false);
    s.setExposure(0);
    s.setTime(TimeOfDay::day);
    if (!s.cameraNames().empty()) s.setCameraSelection(s.cameraNames().front());
    co_await pause(0.5);
    const bool on = s.realtimeWhileMoving() && s.raster && s.mode() == RenderMode::preview;
    report(realtimeModeOn(on && rt && pt, rt ? rt->width : 0, rt ? rt->height : 0));
    if (!rt || !pt) co_return 0; // nothing of the realtime road to measure

    // 2. The probes light the raster frames.
    const double bakeStart = host.mediaTime();
    while (rt->displayRays < kProbeRays && host.mediaTime() - bakeStart < kProbeWaitSeconds)
        co_await pause(kProbePollSeconds);
    report(probesBaked(rt->displayRays, host.mediaTime() - bakeStart, rt->probeCount()));

    // 3. The walk: W held, a small turn at every poll.
    co_await pause(1);
    const std::int64_t frames0 = s.rasterFrames;
    const std::size_t times0 = s.rasterGPUTimes.size();
    const std::int64_t buffers0 = s.ptBuffersCommitted;
    const std::int64_t bakes0 = s.bakeStepsCommitted;
    const float3 eye0 = currentEye(s);
    s.heldKeys.insert(KeyCode::w);
    const double t0 = host.mediaTime();
    std::int64_t activePolls = 0;
    while (host.mediaTime() - t0 < kWalkSeconds) {
        co_await pause(kWalkPollSeconds);
        s.look(kWalkTurnPoints, 0);
        if (s.ptActive) activePolls += 1;
    }
    const double walked = host.mediaTime() - t0;
    report(realtimeWhileMoving(
        {s.rasterFrames - frames0, walked, double(distance(eye0, currentEye(s))), activePolls}));

    // 4. The walk's frame times against the budget.
    report(realtimeFrameTime(frameTimes(s.rasterGPUTimes, times0), rt->width, rt->height,
                             s.ptBuffersCommitted - buffers0, s.bakeStepsCommitted - bakes0));

    // 5. A capture while moving: W still held, the view turning throughout, the path tracer kept off.
    s.setIdleDelay(kCaptureIdleDelaySeconds);
    MainThreadTaskHandle walker = keepWalking(s).start(host, s.weak_from_this());
    const bool movingCaptured = co_await capture(s, dir / kMovingCapture);
    const bool activeWhileMoving = s.ptActive;
    const std::string movingStatus = s.stats.line2();
    walker.cancel();
    report(captureWhileMoving(movingCaptured, activeWhileMoving, movingStatus));

    // 6. The release: the path tracer starts after the idle delay.
    s.setIdleDelay(kIdleDelaySeconds);
    s.heldKeys.erase(KeyCode::w);
    const double ref = std::max(s.lastInput, host.mediaTime());
    while (!s.ptActive && host.mediaTime() - ref < kStartWaitSeconds) co_await pause(kStartPollSeconds);
    const bool started = s.ptActive;
    const StartTiming start = startTiming(started, s.ptStartedAt, host.mediaTime(), ref);
    report(pathTracerStarts(started, start.dt, s.idleDelay()));

    // 7. Its cross-fade over the raster image.
    while (!s.fadeDoneAt && host.mediaTime() - ref < kFadeWaitSeconds) co_await pause(kFadePollSeconds);
    report(crossFadeCompletes(
        {s.fadeStartedAt, s.fadeDoneAt, s.fadeWeight, AppModel::fadeStartSamples, AppModel::fadeSeconds},
        start.start, host.mediaTime()));

    // 8. A capture after three seconds still.
    while (host.mediaTime() - ref < kStillSeconds) co_await pause(kStillPollSeconds);
    const bool stillCaptured = co_await capture(s, dir / kIdleCapture);
    report(captureAfterStill(stillCaptured, s.ptActive, pt->sampleCount, s.stats.line2()));

    // 9. An input stops the path tracer at once and a raster frame follows.
    co_await pause(0.3);
    const double inputAt = host.mediaTime();
    s.look(1, 0);
    const bool stillActive = s.ptActive;
    while (s.lastRasterDone < inputAt && host.mediaTime() - inputAt < kReturnWaitSeconds)
        co_await pause(kReturnPollSeconds);
    report(inputReturnsToRealtime(stillActive, s.lastRasterDone - inputAt));

    // 10. Walking away from a scene camera with its own white balance keeps its look.
    co_await pause(0.5);
    const std::optional<std::string> preset = firstCameraWithWhiteBalance(s.scene);
    if (!preset) co_return 0;
    PresetLook look;
    look.camera = *preset;
    const TimeOfDay time1 = s.time();
    s.setCameraSelection(look.camera);
    s.setTime(TimeOfDay::dusk);
    co_await pause(0.8);
    look.before = effectiveWhiteBalance(*pt);
    look.evBefore = pt->effectiveEV100();
    s.heldKeys.insert(KeyCode::w);
    co_await pause(0.1);
    s.heldKeys.erase(KeyCode::w);
    co_await pause(1.2);
    look.freeCamera = s.cameraSelection() == AppModel::freeCamera;
    look.after = effectiveWhiteBalance(*pt);
    look.evAfter = pt->effectiveEV100();
    look.lookLabel = s.lookLabel();
    look.target = pt->whiteBalanceGains();
    look.shown = pt->displayGainsOverride.value_or(look.target);
    report(lookKeptFromPreset(look));

    // 11. The time of day and the first camera again.
    s.setTime(time1);
    if (!s.cameraNames().empty()) s.setCameraSelection(s.cameraNames().front());
    co_await pause(1);
    co_return 0;
}

} // namespace qm::HybridSelfTest
