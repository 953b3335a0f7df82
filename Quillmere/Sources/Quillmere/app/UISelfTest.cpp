/*
 * Drives the session through a fixed script and turns what the renderer then holds into counted
 * checks. `start` launches `run` as a coroutine, which awaits the step groups one after another
 * and ends the process with a status taken from the shared `Report`. Within a group the pattern is
 * to change a setting, pause so that the draw loop can apply it, then read the renderer. The order
 * matters: many checks compare with values read earlier, and several steps restore a setting
 * because later ones count on it.
 */
#include "app/UISelfTest.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

#include "app/AppModel.hpp"
#include "app/LocalCalendar.hpp"
#include "app/MainThreadTask.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/Environment.hpp"
#include "support/FloatFormat.hpp"
#include "support/StringFormat.hpp"

namespace qm::UISelfTest {

namespace {

// The walk of the W key: 1.5 m/s for 0.6 s, within 0.25 m.
constexpr double kWalkSeconds = 0.6;
constexpr double kWalkMetres = 0.9;
// Accepts distances strictly between 0.65 m and 1.15 m, since the pause and the frames do not end
// exactly together.
constexpr double kWalkTolerance = 0.25;
// A drag of 120 points turns the camera by 0.54 rad (0.0045 rad a point).
constexpr double kDragPoints = 120;
constexpr double kDragRadians = 0.54;
// The noon sun of 21 June at the built-in site: 38.85 degrees high, within 10 degrees of north.
constexpr double kNoonElevation = 38.85;
constexpr const char* kPreviewFile = "app_selftest_preview.png";
constexpr const char* kFinalFile = "app_selftest_final.png";

float length(const float3& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}
float length(const float4& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w);
}

std::string timeName(TimeOfDay time) {
    return std::string(rawValue(time));
}

// The PASS/FAIL lines and the failure count of one run.
struct Report {
    // A reference, so the host has to outlive the report. The report itself lives in the frame of
    // `run`, which awaits each step group before going on, so the groups can hold it by reference.
    AppHost& host;
    std::int64_t failures = 0;
    void check(const std::string& name, bool passed, const std::string& detail) {
        host.printLine(checkLine(name, passed, detail));
        if (!passed) ++failures;
    }
};

// Steps 2 to 7 of the table: walking, resolution while moving, dragging.
MainThreadTask<> movementSteps(AppModel& s, Report& report) {
    Renderer& r = *s.renderer;
    // Relies on `run` having paused for kStartSeconds. The "2.5 s" in the detail is plain text and
    // has to be changed together with that constant.
    report.check("progressive accumulation", r.sampleCount >= 4,
                 std::to_string(r.sampleCount) + " spp after 2.5 s at " + std::to_string(r.width) + "x" +
                     std::to_string(r.height));

    // The width at rest is the yardstick for both resolution checks below, so it is read before
    // the key goes down.
    const std::int64_t restWidth = r.width;
    const float3 eye0 = s.eye;
    s.heldKeys.insert(KeyCode::w);
    co_await pause(kWalkSeconds);
    // Width and samples are read while W is still held; after the release the renderer may return
    // to full resolution and the comparison would prove nothing.
    const std::int64_t movingWidth = r.width;
    const std::uint32_t movingSamples = r.sampleCount;
    s.heldKeys.erase(KeyCode::w);
    const double walked = length(s.eye - eye0);
    // Measures the straight line between the two eye positions, not the path, which is the same
    // thing only while nothing turns the camera during the walk.
    report.check("W moves at 1.5 m/s", std::fabs(walked - kWalkMetres) < kWalkTolerance,
                 formatted("%.2f m in 0.6 s", walked));
    report.check("reduced resolution while moving", movingWidth < restWidth,
                 std::to_string(movingWidth) + " px wide while moving, " + std::to_string(restWidth) +
                     " px at rest; " + std::to_string(movingSamples) + " spp");
    // Walking is expected to have dropped any named camera, so this has to follow the W step.
    const bool free = s.cameraSelection() == AppModel::freeCamera;
    report.check("camera becomes free", free,
                 "selection = " + (free ? std::string("Free camera") : s.cameraSelection()));

    co_await pause(1);
    report.check("full resolution after stopping", r.width == restWidth,
                 std::to_string(r.width) + " px wide, " + std::to_string(r.sampleCount) + " spp");

    const float yaw0 = s.yaw;
    // The yaw is read straight after the call with no pause, so `look` has to change it at once.
    // The tolerance of 0.001 rad leaves room for float rounding.
    s.look(kDragPoints, 0);
    const float yaw1 = s.yaw;
    report.check("drag look turns the camera", std::fabs(double(yaw1 - yaw0) - kDragRadians) < 0.001,
                 formatted("yaw %.3f -> %.3f rad", double(yaw0), double(yaw1)));
}

// Steps 8 to 17: time of day, sun, rooms, lamps, intensity, roof and storeys.
MainThreadTask<> sceneSteps(AppModel& s, Report& report) {
    Renderer& r = *s.renderer;
    s.setTime(TimeOfDay::night);
    co_await pause(0.5);
    report.check("time of day", r.environment.time == TimeOfDay::night,
                 "environment " + timeName(r.environment.time) + ", sun azimuth " +
                     formatFloat(s.sunAzimuth()));

    s.setSunAzimuth(120);
    co_await pause(0.3);
    report.check("sun azimuth", std::fabs(double(r.environment.sunAzimuthDeg) - 120) < 0.01,
                 formatFloat(r.environment.sunAzimuthDeg));

    // The lamp count with the starting rooms on. The room, intensity and whole-house checks all
    // refer back to it, directly or through `allLamps`, so each later step must put the lamps
    // back.
    const std::int64_t lamps0 = r.lightCount;
    std::optional<std::string> toggled;
    // Without rooms the toggle is skipped and prints no line, which does not count as a failure.
    if (const auto room = roomToToggle(s.rooms())) {
        // A copy, so that key and count stay as they were when chosen, across the pause. With 12
        // lights and a room of 5, the check expects 7.
        const RoomInfo chosen = s.rooms()[*room];
        std::set<std::string> disabled = s.disabledRooms();
        disabled.insert(chosen.key);
        s.setDisabledRooms(std::move(disabled));
        co_await pause(0.3);
        report.check("room toggle", r.lightCount == lamps0 - chosen.count,
                     roomLabel(chosen.key) + " off: " + std::to_string(lamps0) + " -> " +
                         std::to_string(r.lightCount) + " lights");
        toggled = chosen.key;
    }
    // Switches the room on again; otherwise the intensity check below would miss its lamps and
    // fail against `lamps0`.
    if (toggled) {
        std::set<std::string> disabled = s.disabledRooms();
        disabled.erase(*toggled);
        s.setDisabledRooms(std::move(disabled));
        co_await pause(0.3);
    }
    s.setLightsOn(false);
    co_await pause(0.3);
    report.check("lights off", r.lightCount == 0, std::to_string(r.lightCount) + " lights");

    s.setLightsOn(true);
    co_await pause(0.3);
    // The baseline is read only once the lights are back. The check expects exactly twice this
    // value at intensity 2, so the run has to begin with intensity 1.
    const float4 r0 = r.lightRadiance(0).value_or(float4(0.0f));
    s.setLightIntensity(2);
    co_await pause(0.3);
    const float4 r1 = r.lightRadiance(0).value_or(float4(0.0f));
    report.check("light intensity",
                 r.lightCount == lamps0 && r.settings.lightScale == 2.0f &&
                     radianceClose(r1, 2.0f * r0, 2.0f * r0),
                 std::to_string(r.lightCount) + " lights at x" + formatFloat(r.settings.lightScale) +
                     "; light 0 radiance " + formatFloat(r0.x) + " -> " + formatFloat(r1.x));

    s.setHideRoof(true);
    co_await pause(0.3);
    report.check("hide roof", r.hiddenTriangles >= 1 && s.cutaway() == Cutaway::noRoof,
                 std::to_string(r.hiddenTriangles) + " tris hidden, cut-away " +
                     std::string(s.cutaway().rawValue()));
    // The intensity is still 2 here. `r1` was read right after the intensity change and `r2` after
    // the roof was hidden, so the two must agree whichever way the radiance reached the renderer.
    const float4 r2 = r.lightRadiance(0).value_or(float4(0.0f));
    report.check("in-place intensity matches a rebuild", radianceClose(r2, r1, r2),
                 vectorText(r1) + " vs " + vectorText(r2));

    s.setLightIntensity(1);
    // Read before the first R press, while only the roof is hidden. The next two checks need it:
    // the first floor view must hide fewer triangles than this, the ground floor view more.
    const std::int64_t hiddenNoRoof = r.hiddenTriangles;
    const std::int64_t allLamps = r.lightCount;
    // Each R press advances the cut-away by one, here from no roof to first floor, then ground
    // floor, then whole. The three checks therefore depend on the roof being hidden beforehand and
    // on no other press in between.
    s.handleKey("r");
    co_await pause(0.3);
    report.check("R: first floor view",
                 s.cutaway() == Cutaway::firstFloor && r.hiddenTriangles >= 1 &&
                     r.hiddenTriangles < hiddenNoRoof && r.lightCount == allLamps,
                 std::string(s.cutaway().rawValue()) + ": " + std::to_string(r.hiddenTriangles) +
                     " tris hidden (no roof " + std::to_string(hiddenNoRoof) + "), " +
                     std::to_string(r.lightCount) + " lights");
    s.handleKey("r");
    co_await pause(0.3);
    // This view must also drop some lamps but not all of them, unlike the first floor view, which
    // keeps every one.
    report.check("R: ground floor view",
                 s.cutaway() == Cutaway::groundFloor && r.hiddenTriangles > hiddenNoRoof &&
                     r.lightCount > 0 && r.lightCount < allLamps,
                 std::string(s.cutaway().rawValue()) + ": " + std::to_string(r.hiddenTriangles) +
                     " tris hidden, " + std::to_string(r.lightCount) + " of " + std::to_string(allLamps) +
                     " lights");
    s.handleKey("r");
    co_await pause(0.3);
    // The last press has to clear the hide-roof setting as well as the cut-away, and bring all
    // lamps back.
    report.check(
        "R: whole house again", s.cutaway() == Cutaway::whole && !s.hideRoof() && r.lightCount == allLamps,
        std::string(s.cutaway().rawValue()) + ", " + std::to_string(r.hiddenTriangles) + " tris hidden");
}

// Steps 18 to 22: the sun by date, a preset ending it, and the exposure keeping the accumulation.
MainThreadTask<> sunSteps(AppModel& s, Report& report) {
    Renderer& r = *s.renderer;
    s.setCutaway(Cutaway::noRoof);
    co_await pause(0.3);
    // Saved before the date takes over the sun, so that the preset step below can put back the
    // same time and azimuth.
    const TimeOfDay time0 = s.time();
    const double azimuth0 = s.sunAzimuth();
    // The clock counts minutes after midnight: 720 is 12:00, 1110 is 18:30 and 1030 is 17:10.
    // Clock and date are set before the mode is switched on, so that it starts from the intended
    // moment.
    s.setSunClock(720);
    if (const auto noon = LocalCalendar::noon(CalendarDate{2026, 6, 21})) s.setSunDate(*noon);
    s.setSunByDate(true);
    co_await pause(0.4);
    const double azimuth = r.environment.sunAzimuthDeg, elevation = r.environment.sunElevationDeg;
    // North lies where the azimuth wraps, so two ranges are joined by "or": 355 and 5 both pass,
    // 20 does not.
    report.check("sun by date (21 Jun 12:00)",
                 r.environment.time == TimeOfDay::day && std::fabs(elevation - kNoonElevation) < 0.2 &&
                     (azimuth > 350 || azimuth < 10),
                 formatted("%s, sun azimuth %.1f, elevation %.2f; %s", timeName(r.environment.time).c_str(),
                           azimuth, elevation, s.sunInfo().c_str()));
    s.setSunClock(1110);
    co_await pause(0.4);
    report.check("sun by date (21 Jun 6:30 pm)", r.environment.time == TimeOfDay::night,
                 timeName(r.environment.time) + ": " + s.sunInfo());
    s.setSunClock(1030);
    co_await pause(0.4);
    report.check("sun by date (21 Jun 5:10 pm)",
                 r.environment.time == TimeOfDay::dusk && r.environment.sunElevationDeg < 3,
                 formatted("%s, elevation %.1f", timeName(r.environment.time).c_str(),
                           double(r.environment.sunElevationDeg)));

    // Choosing a time of day has to switch the date mode off by itself; nothing here calls
    // `setSunByDate(false)`.
    s.setTime(time0);
    s.setSunAzimuth(azimuth0);
    co_await pause(0.3);
    report.check("a preset ends the sun by date", !s.sunByDate() && r.environment.time == time0,
                 std::string("sun by date ") + (s.sunByDate() ? "true" : "false") + ", " +
                     timeName(r.environment.time));

    // Gives the accumulation time to grow after the sun change, so that a restart caused by the
    // exposure would show as a lower count.
    co_await pause(0.6);
    const std::uint32_t samples0 = r.sampleCount;
    s.setExposure(1);
    co_await pause(0.2);
    report.check("exposure keeps the accumulation", accumulationKept(samples0, r.sampleCount),
                 std::to_string(samples0) + " -> " + std::to_string(r.sampleCount) + " spp");
}

// Steps 23 and 24: the second scene camera and its white balance at dusk (only with two cameras).
MainThreadTask<> cameraSteps(AppModel& s, Report& report) {
    Renderer& r = *s.renderer;
    // A scene with fewer than two cameras leaves the group without printing a line or adding a
    // failure.
    if (s.cameraNames().size() < 2) co_return;
    const std::string name = s.cameraNames()[1];
    s.setCameraSelection(name);
    co_await pause(0.3);
    const SceneDescription::CameraDef* second =
        s.scene.cameras && s.scene.cameras->size() >= 2 ? &(*s.scene.cameras)[1] : nullptr;
    // Stays at the origin when the scene has no second camera or its eye has fewer than three
    // numbers; the check then passes only if the session's eye is there too.
    float3 expectedEye(0.0f);
    if (second && second->eye.size() >= 3)
        expectedEye = float3(second->eye[0], second->eye[1], second->eye[2]);
    report.check("camera preset", length(expectedEye - s.eye) < 0.0001f, name + " eye " + vectorText(s.eye));

    s.setTime(TimeOfDay::dusk);
    co_await pause(0.3);
    if (!s.loadedModel) co_return;
    const bool interior = s.loadedModel->isUnderRoof(s.eye);
    // The expected balance depends on the camera, the time and whether the eye is under the roof,
    // so it is worked out after the camera has moved. Where the scene gives none, the
    // environment's own value is expected.
    const WhiteBalance expected =
        s.scene.whiteBalance(second, TimeOfDay::dusk, interior).wb.value_or(r.environment.whiteBalance);
    const WhiteBalance effective = Exposure::activeWhiteBalance(r.settings, r.environment);
    report.check("camera white balance", effective == expected,
                 std::string(interior ? "interior" : "exterior") +
                     " at dusk: " + Exposure::whiteBalanceText(effective) + " (expected " +
                     Exposure::whiteBalanceText(expected) + ")");
}

// Steps 25 to 27: the preview PNG, a final render and the way back to the preview.
MainThreadTask<> outputSteps(AppModel& s, Report& report, std::filesystem::path dir, FinalRenderSize size) {
    Renderer& r = *s.renderer;
    co_await pause(1.5);
    const std::filesystem::path preview = dir / kPreviewFile;
    // The error-code overloads keep a file system error from throwing out of the coroutine; a
    // failed `exists` reads as false and fails the check.
    std::error_code ec;
    const bool saved = s.savePNG(preview);
    report.check("save preview PNG", saved && std::filesystem::exists(preview, ec), preview.string());

    s.setFinalWidth(size.width);
    s.setFinalHeight(size.height);
    s.setFinalSpp(size.spp);
    const std::filesystem::path final = dir / kFinalFile;
    // Removes the file of an earlier run, so that its existence afterwards proves that this render
    // wrote it.
    std::filesystem::remove(final, ec);
    const double start = s.host().wallTime();
    s.startFinalRender(final.string());
    double progressSeen = 0;
    // Ends when the mode leaves `final` or the time limit passes. A timeout needs no branch of its
    // own, because the mode is then not `finalDone` and the check fails.
    while (s.mode() == RenderMode::final && s.host().wallTime() - start < kFinalRenderLimitSeconds) {
        co_await pause(0.1);
        const double progress = s.stats.finalProgress();
        // Keeps the last value strictly between 0 and 1. It appears in the detail only and does
        // not decide the check; 0.00 means none was seen.
        if (progress > 0 && progress < 1) progressSeen = progress;
    }
    report.check("final render",
                 s.mode() == RenderMode::finalDone && std::filesystem::exists(final, ec) &&
                     r.width == size.width && std::int64_t(r.sampleCount) == size.spp,
                 formatted("%s in %.1f s, %dx%d, %u spp, progress seen %.2f; %s", kFinalFile,
                           s.host().wallTime() - start, int(r.width), int(r.height), r.sampleCount,
                           progressSeen, s.stats.finalResult().c_str()));

    // The smallest drag is enough to leave the finished render. The width test assumes that the
    // preview is not as wide as the final size.
    s.look(1, 0);
    co_await pause(0.4);
    report.check("back to preview after moving", s.mode() == RenderMode::preview && r.width != size.width,
                 "mode " + modeName(s.mode()) + ", " + std::to_string(r.width) + "x" +
                     std::to_string(r.height));
}

// The hybrid self-test through the session's hook, its result added to the count.
MainThreadTask<> hybridSteps(AppModel& s, Report& report, const std::filesystem::path& dir,
                             const AppServices::HybridSelfTest& hybrid) {
    // Captures the report by reference, which holds because the hybrid test is awaited before this
    // frame ends.
    const SelfTestCheck check = [&report](const std::string& name, bool passed, const std::string& detail) {
        report.check(name, passed, detail);
    };
    const int counted = co_await hybrid(s, dir, check);
    report.failures += counted;
}

// `dir` and `hybrid` are taken by value: the coroutine goes on after `start` has returned, and
// references to its arguments could dangle.
MainThreadTask<> run(AppModel& s, std::filesystem::path dir, bool hybridTestable, bool hybridOnly,
                     AppServices::HybridSelfTest hybrid, FinalRenderSize final) {
    Report report{s.host()};
    co_await pause(kStartSeconds);
    // Tested before any step, since each group dereferences the renderer without asking again.
    if (!s.renderer) {
        s.host().printLine("FAIL renderer: none");
        s.host().exitProcess(1);
        co_return;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec); // a failure shows in the file checks
    const bool hybridRuns = hybridTestable && hybrid;
    // Asking for the hybrid test alone takes effect only if it can run; otherwise the full script
    // runs and reports the realtime viewport as failed.
    if (hybridOnly && hybridRuns && s.raster) {
        co_await hybridSteps(s, report, dir, hybrid);
    } else {
        report.check("model loaded", s.hasModel(), s.modelSummary() + " / " + s.sceneSummary());
        co_await movementSteps(s, report);
        co_await sceneSteps(s, report);
        co_await sunSteps(s, report);
        co_await cameraSteps(s, report);
        co_await outputSteps(s, report, dir, final);
        if (hybridRuns && s.raster)
            co_await hybridSteps(s, report, dir, hybrid);
        else
            report.check("realtime viewport", false,
                         hybridTestable ? "the hybrid self-test is not part of this build"
                                        : "no realtime renderer on this GPU");
    }
    s.host().printLine(summaryLine(report.failures));
    s.host().exitProcess(report.failures == 0 ? 0 : 1);
}

} // namespace

void start(AppModel& session, const std::string& outDir, const Environment& environment,
           FinalRenderSize final) {
    // Read before the next line turns the setting off; in the other order it would be false every
    // time.
    const bool hybridTestable = session.realtimeWhileMoving() && session.raster != nullptr;
    session.setRealtimeWhileMoving(false);
    // The callback must not use `session`, which is gone when it runs, so it reaches the host
    // through this weak pointer.
    std::weak_ptr<AppHost> host = session.sharedHost();
    run(session, std::filesystem::path(outDir), hybridTestable, environment.isSet(kHybridOnlyVariable),
        session.services().hybridSelfTest, final)
        .start(session.host(), session.weak_from_this(), [host] {
            // The session went away before the run ended: the run cannot report, so it fails.
            if (const auto h = host.lock()) {
                h->printLine("FAIL renderer: none");
                h->exitProcess(1);
            }
        });
}

std::optional<std::size_t> roomToToggle(const std::vector<RoomInfo>& rooms) {
    if (rooms.empty()) return std::nullopt;
    std::size_t best = 0;
    // The strict comparison keeps the earlier room on a tie: counts 3, 5, 5 give index 1.
    for (std::size_t i = 1; i < rooms.size(); ++i)
        if (rooms[i].count > rooms[best].count) best = i;
    return best;
}

std::string roomLabel(const std::string& key) {
    return key.empty() ? "(no room)" : key;
}

bool accumulationKept(std::uint32_t before, std::uint32_t after) {
    // From 40 samples, 40 or more pass and 39 fails. From 0 the subtraction wraps to 4294967295,
    // which no count exceeds.
    return std::uint32_t(before - 1u) < after;
}

bool radianceClose(const float4& a, const float4& b, const float4& reference) {
    // "<=" rather than "<" lets two zero vectors match when the reference is zero too.
    return length(a - b) <= 0.0001f * length(reference);
}

std::string modeName(RenderMode mode) {
    switch (mode) {
    case RenderMode::preview:
        return "preview";
    case RenderMode::final:
        return "final";
    case RenderMode::finalDone:
        break;
    }
    return "finalDone";
}

std::string vectorText(const float3& v) {
    return "(" + formatFloat(v.x) + ", " + formatFloat(v.y) + ", " + formatFloat(v.z) + ")";
}

std::string vectorText(const float4& v) {
    return "(" + formatFloat(v.x) + ", " + formatFloat(v.y) + ", " + formatFloat(v.z) + ", " +
           formatFloat(v.w) + ")";
}

std::string checkLine(const std::string& name, bool passed, const std::string& detail) {
    return (passed ? "PASS " : "FAIL ") + name + ": " + detail;
}

std::string summaryLine(std::int64_t failures) {
    return failures == 0 ? "ui self-test: all checks passed"
                         : "ui self-test: " + std::to_string(failures) + " check(s) FAILED";
}

} // namespace qm::UISelfTest
