/*
 * Brings the windowed session up and keeps its settings consistent afterwards. Start-up first puts
 * preferences and command-line options through the ordinary setters, then makes the renderers,
 * loads the first model and schedules the QA tasks. A setter publishes its value to the observers,
 * then runs its chain: it may call related setters, save a preference, or raise flags such as
 * envDirty, geomDirty and cameraDirty for the draw loop to act on. Input and scene changes also
 * pass through noteInput or leaveFinalResult, which restart the idle wait and drop a finished
 * final image. Final renders are started and cancelled through the mode, the job record and a
 * generation counter.
 */
#include "app/AppModel.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "app/HybridSelfTestRun.hpp"
#include "app/LocalCalendar.hpp"
#include "app/RealtimeSeam.hpp"
#include "app/UISelfTest.hpp"
#include "gpu/Device.hpp"
#include "model/EnvironmentPreset.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/Error.hpp"

namespace qm {

namespace {

// Preference keys.
constexpr const char* kAutoReload = "qm.autoReload";
constexpr const char* kPreviewDenoise = "qm.previewDenoise";
constexpr const char* kRenderScale = "qm.renderScale";
constexpr const char* kTargetSpp = "qm.targetSpp";
constexpr const char* kRealtime = "qm.realtime";
constexpr const char* kIdleDelay = "qm.idleDelay";
constexpr const char* kFinalWidth = "qm.finalWidth";
constexpr const char* kFinalHeight = "qm.finalHeight";
constexpr const char* kFinalSpp = "qm.finalSpp";
constexpr const char* kFinalDenoise = "qm.finalDenoise";

// Ranges a saved value must lie in to be taken: sample counts within what the path tracer counts, final
// sides within what a frame's pixel arithmetic holds (the renderer still checks the frame size itself).
constexpr std::int64_t kMaxSampleCount = std::numeric_limits<std::uint32_t>::max();
// startFinalRender raises smaller sides to the same 16, so a change here belongs there too.
constexpr std::int64_t kMinFinalSide = 16;
// The largest frame taken from the preferences is 32768 x 32768 = 2^30 pixels, which still fits a
// signed 32-bit count.
constexpr std::int64_t kMaxFinalSide = 32768;

} // namespace

// The two literals stay apart because a hex escape takes in every hex digit that follows:
// "\x01free" would be read as U+001F followed by "ree".
const std::string AppModel::freeCamera = std::string("\x01") + "free";
const std::array<std::uint16_t, 10> AppModel::moveKeys = {
    KeyCode::w, KeyCode::a,         KeyCode::s,          KeyCode::d,         KeyCode::q,
    KeyCode::e, KeyCode::leftArrow, KeyCode::rightArrow, KeyCode::downArrow, KeyCode::upArrow};

// Fills in the hooks the program itself provides. captureWindow and scrollSidebarToBottom stay
// empty here: start() skips the scroll without its hook, and ends a window capture with status 1
// when there is nothing to capture with.
AppServices AppServices::standard() {
    AppServices s;
    s.makeRenderer = [] { return Renderer::create(gpu::Device::createSystemDefault()); };
    s.makeRaster = [](const std::shared_ptr<Renderer>& renderer) { return RealtimeSeam::make(renderer); };
    s.hybridSelfTest = [](AppModel& model, const std::filesystem::path& dir, SelfTestCheck check) {
        // The qm:: is needed: inside AppServices the plain name finds the member alias for the
        // function type, not the class that runs the test.
        return qm::HybridSelfTest::run(model, dir, std::move(check));
    };
    s.runIdleCapture = [](AppModel& model, const std::vector<double>& times, const std::string& prefix,
                          double after) { model.runIdleCapture(times, prefix, after); };
    s.snapshotAndQuit = [](AppModel& model) { model.snapshotAndQuit(); };
    s.runSelfTest = [](AppModel& model, const std::string& outDir) { UISelfTest::start(model, outDir); };
    return s;
}

// Start-up --------------------------------------------------------------------------------------------------

std::shared_ptr<AppModel> AppModel::create(CLIOptions options, std::shared_ptr<AppHost> host,
                                           AppServices services) {
    auto model =
        std::make_shared<AppModel>(Token{}, std::move(options), std::move(host), std::move(services));
    // Start-up cannot run in the constructor: weak_from_this() gives an empty pointer until the
    // shared_ptr exists, and the log functions and delayed tasks made in start() would then never
    // reach the session.
    model->start();
    return model;
}

// The parameter is called opts so that `options` in the body means the member; the parameter has
// been moved from by then. The constructing thread becomes the main thread that assertMainThread
// compares against.
AppModel::AppModel(Token, CLIOptions opts, std::shared_ptr<AppHost> host, AppServices services)
    : options(std::move(opts)), host_(std::move(host)), services_(std::move(services)),
      mainThread_(std::this_thread::get_id()) {
    // 1. Defaults: the clocks of the working state start now.
    lastTick = host_->mediaTime();
    rateStart = lastTick;
    sunDate_ = host_->wallTime();
    // 2. Preferences persist only outside the QA modes.
    persist_ = !options.uiSelfTest && !options.snapshotAfterFrames && !options.captureWindow &&
               !options.idleCaptureOut;
}

// The watcher is shared and may outlive the session in another holder's hands, so it is stopped
// explicitly rather than left to its own destruction.
AppModel::~AppModel() {
    if (watcher) watcher->stop();
}

// The order matters. Preferences come first so that options override them, and the settings come
// before the renderers, so the setters run with a null `renderer` and only fill the fields. The
// renderer then gets its values from options.settings in step 10.
void AppModel::start() {
    // 4. Preferences.
    if (persist_) loadPrefs();

    // 5. Time of day and sun.
    setTime(options.time);
    // setTime returns early when the option equals the default time, so the preset's angles are
    // set here in either case. An angle given as an option replaces just that one angle of the
    // preset.
    const EnvironmentPreset preset = EnvironmentPreset::preset(time_);
    setSunAzimuth(options.sunAzimuth ? double(*options.sunAzimuth) : double(preset.sunAzimuthDeg));
    setSunElevation(options.sunElevation ? double(*options.sunElevation) : double(preset.sunElevationDeg));

    // 6. Cut-away (its chain keeps hideRoof in step).
    if (options.settings.cutaway != Cutaway::whole)
        setCutaway(options.settings.cutaway);
    else
        setCutaway(options.settings.hideRoof ? Cutaway::noRoof : Cutaway::whole);

    // 7. Sun by date: the day at noon, the clock in sunClock.
    if (options.date) {
        // Clock and date are set while sunByDate is still off, when their setters only store the
        // value, so the sun is worked out once, with both in place. The block follows the angle
        // setters because a later change of angle would switch sunByDate off again. Without a
        // clock option the time is 720 minutes, which is 12:00.
        setSunClock(options.clockMinutes.value_or(720.0));
        setSunDate(LocalCalendar::noon(*options.date).value_or(host_->wallTime()));
        setSunByDate(true);
    }

    // 8. Image and lamps.
    setExposure(options.settings.exposureCompensation);
    setLightsOn(options.settings.sceneLights);
    setLightIntensity(options.settings.lightScale);
    setToneMapper(options.settings.toneMapper);
    // Kept as the unscaled base value, apart from the lamp intensity set above.
    baseEmissiveNits = options.settings.emissiveNits;
    // The option can only turn denoising on; without it the saved preference stands.
    if (options.denoise) setFinalDenoise(true);

    // 9. Path tracer; without one the window shows the error page and nothing else starts.
    std::shared_ptr<Renderer> made;
    // A missing hook, a null result and a thrown error all end in the same catch, so the rest of
    // start-up can rely on `made` being set.
    try {
        if (!services_.makeRenderer) throw Error("no ray-tracing device");
        made = services_.makeRenderer();
        if (!made) throw Error("no ray-tracing device");
    } catch (const std::exception& e) {
        // The error has to be stored before endFailedQARun, which dereferences it for its message.
        // Returning here leaves `renderer` null, and attachView and startFinalRender then refuse
        // to do anything.
        setStartupError(std::string(e.what()));
        endFailedQARun();
        return;
    }

    // 10. Renderer settings: every option reaches the path tracer; the grid bakes in the background.
    made->settings = options.settings;
    made->asyncLightGrid = true;
    made->temporal.mfxReuseGrowth = 1.25f;
    made->temporal.mfxSynchronous = false;
    // Set directly because updateDenoiserGuides returned early for the setters above, while there
    // was no renderer.
    made->temporal.writeDenoiserGuides = previewDenoise_ || finalDenoise_;
    made->log = rendererLog();
    renderer = std::move(made);

    // 11. Realtime renderer.
    try {
        if (!services_.makeRaster) throw Error("no realtime renderer was provided");
        raster = services_.makeRaster(renderer);
        if (raster) RealtimeSeam::setLog(*raster, rendererLog());
    } catch (const std::exception& e) {
        // setLog runs after the assignment, so a throw from it would leave `raster` set. A null
        // `raster` makes hybridCapable() false, which keeps the session on path tracing instead of
        // failing start-up.
        raster.reset();
        appendLog(std::string("realtime viewport unavailable (") + e.what() + ") - path tracing only");
    }

    // 12. First model.
    const std::filesystem::path modelPath = options.model ? std::filesystem::path(*options.model)
                                                          : SceneDescription::defaultModel(services_.places);
    // With an error code, exists() reports a failed lookup as false instead of throwing, so an
    // unreadable path takes the "not found" branch as well.
    std::error_code ec;
    if (!std::filesystem::exists(modelPath, ec)) {
        setModelSummary("No model at " + modelPath.string());
        setBanner("The default model " + modelPath.string() +
                  " was not found. Use File \u203a Open Model\u2026 to pick a glb.");
    } else {
        load(modelPath, options.scene, LoadReason::startup);
    }

    // 13. Preview snapshot: taken from the plain path-traced preview.
    if (options.snapshotAfterFrames) setRealtimeWhileMoving(false);

    // 14. UI self-test (after the first load). Services without its steps say so and fail, rather than
    // running on forever.
    if (options.uiSelfTest) {
        if (services_.runSelfTest) {
            services_.runSelfTest(*this, *options.uiSelfTest);
        } else if (!startupError_) {
            exitFromQueue("FAIL self-test: the UI self-test is not part of this build yet");
        }
    }

    // 15. Idle capture.
    if (options.idleCaptureOut && !options.idleCapture.empty() && services_.runIdleCapture)
        services_.runIdleCapture(*this, options.idleCapture, *options.idleCaptureOut, options.captureAfter);

    // 16. Window capture: three delayed actions, each holding the session weakly.
    if (options.captureWindow) {
        setRoomsExpanded(options.captureUI.count("rooms") != 0);
        setLogExpanded(options.captureUI.count("log") != 0);
        std::weak_ptr<AppModel> weak = weak_from_this();
        const double after = options.captureAfter;
        if (options.captureUI.count("final")) {
            // The lead times give the interface time to change before the grab. With `after` = 6
            // the final render starts at 2 s, the scroll comes at 5 s and the capture at 6 s; with
            // `after` = 4 the render starts at 0.5 s instead of 0.
            host_->schedule(std::max(after - 4.0, 0.5), [weak] {
                const auto self = weak.lock();
                if (!self) return;
                // A window capture runs with persist_ false, so these sizes do not replace the
                // user's saved ones.
                self->setFinalWidth(3840);
                self->setFinalHeight(2160);
                self->setFinalSpp(1024);
                self->startFinalRender(std::nullopt);
            });
        }
        if (options.captureUI.count("bottom")) {
            host_->schedule(std::max(after - 1.0, 0.5), [weak] {
                const auto self = weak.lock();
                if (self && self->services_.scrollSidebarToBottom)
                    self->services_.scrollSidebarToBottom(*self);
            });
        }
        const std::filesystem::path png = *options.captureWindow;
        std::weak_ptr<AppHost> weakHost = host_;
        host_->schedule(after, [weak, weakHost, png] {
            const auto host = weakHost.lock();
            if (!host) return;
            // The host is locked first because without it there is no way to end the process. With
            // a host but no session or hook, the run still ends, with status 1, rather than
            // waiting for a picture that cannot come.
            const auto self = weak.lock();
            if (!self || !self->services_.captureWindow) {
                host->exitProcess(1);
                return;
            }
            self->services_.captureWindow(*self, png, [weakHost](bool ok) {
                if (const auto host = weakHost.lock()) host->exitProcess(ok ? 0 : 1);
            });
        });
    }
}

// Picks the line of the first QA mode that applies and needs startupError_ to be set. The idle
// capture counts only when it has moments to capture, the same condition start() uses to run it.
// An ordinary session returns without exiting, and its window keeps showing the error page.
void AppModel::endFailedQARun() {
    std::string line;
    if (options.uiSelfTest)
        line = "FAIL renderer: none";
    else if (options.captureWindow)
        line = "capture: no path tracer (" + *startupError_ + ")";
    else if (options.idleCaptureOut && !options.idleCapture.empty())
        line = "idle-capture: no path tracer (" + *startupError_ + ")";
    else if (options.snapshotAfterFrames)
        line = "snapshot failed: no path tracer (" + *startupError_ + ")";
    else
        return;
    // After start-up returns, so that the window exists and shows the error page meanwhile.
    exitFromQueue(std::move(line));
}

void AppModel::exitFromQueue(std::string line) {
    // The task holds the host weakly: a host keeps its waiting tasks, so a strong hold would keep it alive
    // for as long as this one waits.
    std::weak_ptr<AppHost> weakHost = host_;
    host_->schedule(0, [weakHost, line = std::move(line)] {
        const auto host = weakHost.lock();
        if (!host) return;
        host->printLine(line);
        host->exitProcess(1);
    });
}

void AppModel::assertMainThread() const {
    // assert disappears when NDEBUG is defined, so such builds do not check the thread at all;
    // callers must keep to the rule themselves.
    assert(std::this_thread::get_id() == mainThread_ && "the session is used on the main thread only");
}

// The surface is held weakly, so the caller must keep it alive. needsDisplay asks for a first
// frame even if nothing else has changed.
bool AppModel::attachView(const std::shared_ptr<DrawingSurface>& surface) {
    assertMainThread();
    if (!renderer) return false;
    view = surface;
    needsDisplay = true;
    return true;
}

// Log -------------------------------------------------------------------------------------------------------

void AppModel::appendLog(const std::string& line) {
    host_->printLine(line);
    // Works on a copy and publishes it whole, so that observers still see the old list at
    // willChange and the complete new one at didChange.
    std::vector<std::string> lines = logLines_;
    lines.push_back(line);
    // With 400 lines held, the new one makes 401 and the oldest is dropped.
    if (lines.size() > maxLogLines)
        lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(lines.size() - maxLogLines));
    setLogLines(std::move(lines));
}

// The renderers keep this function and the session owns the renderers, so a strong hold would be a
// cycle that never frees either. Since appendLog publishes, the function has to be called on the
// main thread.
std::function<void(const std::string&)> AppModel::rendererLog() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    return [weak](const std::string& line) {
        const auto self = weak.lock();
        if (!self) return;
        // rfind with position 0 tests for a prefix only, without searching the rest of the line.
        if (self->quietGeometryLog && line.rfind("geometry:", 0) == 0)
            self->host_->printLine(line);
        else
            self->appendLog(line);
    };
}

// Published state -------------------------------------------------------------------------------------------

void AppModel::setStartupError(std::optional<std::string> v) {
    // publish notifies before and after even when the value is equal. The setters from here to
    // setLookLabel have no chain, so callers take care of whatever follows from the change.
    publish(Property::startupError, startupError_, std::move(v));
}
void AppModel::setBanner(std::optional<std::string> v) {
    publish(Property::banner, banner_, std::move(v));
}
void AppModel::setAlert(std::optional<AlertInfo> v) {
    publish(Property::alert, alert_, std::move(v));
}
void AppModel::setLogLines(std::vector<std::string> v) {
    publish(Property::logLines, logLines_, std::move(v));
}
void AppModel::setModelURL(std::optional<std::filesystem::path> v) {
    publish(Property::modelURL, modelURL_, std::move(v));
}
void AppModel::setSceneURL(std::optional<std::filesystem::path> v) {
    publish(Property::sceneURL, sceneURL_, std::move(v));
}
void AppModel::setModelSummary(std::string v) {
    publish(Property::modelSummary, modelSummary_, std::move(v));
}
void AppModel::setSceneSummary(std::string v) {
    publish(Property::sceneSummary, sceneSummary_, std::move(v));
}
void AppModel::setCameraNames(std::vector<std::string> v) {
    publish(Property::cameraNames, cameraNames_, std::move(v));
}
void AppModel::setRooms(std::vector<RoomInfo> v) {
    publish(Property::rooms, rooms_, std::move(v));
}
void AppModel::setHasModel(bool v) {
    publish(Property::hasModel, hasModel_, v);
}
void AppModel::setRoomsExpanded(bool v) {
    publish(Property::roomsExpanded, roomsExpanded_, v);
}
void AppModel::setLogExpanded(bool v) {
    publish(Property::logExpanded, logExpanded_, v);
}
void AppModel::setSunInfo(std::string v) {
    publish(Property::sunInfo, sunInfo_, std::move(v));
}
// Only publishes the mode. Whoever calls it must bring finalJob, generation and the status texts
// into line, as startFinalRender and cancelFinalRender do.
void AppModel::setMode(RenderMode v) {
    publish(Property::mode, mode_, v);
}
void AppModel::setLookLabel(std::string v) {
    publish(Property::lookLabel, lookLabel_, std::move(v));
}
void AppModel::setCaptureBackdrop(std::optional<double> v) {
    // The status texts stay as they are while a capture grabs the window over its backdrops.
    if (v && !captureBackdrop_) stats.hold();
    // Worked out before publish overwrites the old value. The hold comes before the backdrop
    // appears and the release after it has gone, and going from one backdrop to another does
    // neither, so the two calls stay paired.
    const bool released = !v && captureBackdrop_;
    publish(Property::captureBackdrop, captureBackdrop_, v);
    if (released) stats.release();
}

// Settings and their chains ---------------------------------------------------------------------------------

void AppModel::savePreference(const char* key, bool value) {
    // With persist_ false nothing is written, so what a QA run changes, such as realtime being
    // turned off for the snapshot, leaves the user's preferences alone.
    if (persist_) host_->preferences().setBool(key, value);
}
void AppModel::savePreference(const char* key, std::int64_t value) {
    if (persist_) host_->preferences().setInt(key, value);
}
void AppModel::savePreference(const char* key, double value) {
    if (persist_) host_->preferences().setDouble(key, value);
}

// There is no early return for an equal value: each call saves the preference and sets up the
// watcher again.
void AppModel::setAutoReload(bool v) {
    publish(Property::autoReload, autoReload_, v);
    savePreference(kAutoReload, v);
    setUpWatcher();
}

void AppModel::setCameraSelection(std::string v) {
    const std::string old = cameraSelection_;
    publish(Property::cameraSelection, cameraSelection_, std::move(v));
    // Compares the field rather than `v`, which has been moved from. The free camera names no
    // preset, so choosing it leaves the view where it is.
    if (cameraSelection_ != old && cameraSelection_ != freeCamera) applyPreset(cameraSelection_);
}

void AppModel::setFovDeg(double v) {
    const double old = fovDeg_;
    publish(Property::fovDeg, fovDeg_, v);
    if (fovDeg_ == old) return;
    cameraDirty = true;
    // Outside a preset, a new field of view is the user's own edit, so the selection turns into
    // the free camera and a finished result is left. While a preset is being applied, only the
    // camera is marked dirty.
    if (!applyingPreset) {
        becomeFreeCamera();
        leaveFinalResult();
    }
}

void AppModel::setTime(TimeOfDay v) {
    const TimeOfDay old = time_;
    publish(Property::time, time_, v);
    if (time_ == old) return;
    // Choosing a time by hand ends the sun by date. applyingSun marks changes that come from the
    // date calculation itself, which must not switch it off.
    if (sunByDate_ && !applyingSun) setSunByDate(false);
    const EnvironmentPreset preset = EnvironmentPreset::preset(time_);
    setSunAzimuth(preset.sunAzimuthDeg);
    setSunElevation(preset.sunElevationDeg);
    // The angle setters do nothing when the new preset has the same angles, so the environment is
    // marked here for the change of time itself.
    envDirty = true;
    lookDirty = true;
    leaveFinalResult();
}

void AppModel::setSunAzimuth(double v) {
    const double old = sunAzimuth_;
    publish(Property::sunAzimuth, sunAzimuth_, v);
    if (sunAzimuth_ == old) return;
    if (sunByDate_ && !applyingSun) setSunByDate(false);
    envDirty = true;
    leaveFinalResult();
}

void AppModel::setSunElevation(double v) {
    const double old = sunElevation_;
    publish(Property::sunElevation, sunElevation_, v);
    if (sunElevation_ == old) return;
    if (sunByDate_ && !applyingSun) setSunByDate(false);
    envDirty = true;
    leaveFinalResult();
}

// Turning it on replaces the angles with those of the stored date and clock. Turning it off only
// clears the info text; the sun stays where it was.
void AppModel::setSunByDate(bool v) {
    const bool old = sunByDate_;
    publish(Property::sunByDate, sunByDate_, v);
    if (sunByDate_ == old) return;
    if (sunByDate_)
        applySunByDate();
    else
        setSunInfo("");
}

// While sunByDate is off the date is merely stored, and it takes effect when the switch is turned
// on.
void AppModel::setSunDate(double v) {
    const double old = sunDate_;
    publish(Property::sunDate, sunDate_, v);
    if (sunDate_ != old && sunByDate_) applySunByDate();
}

void AppModel::setSunClock(double v) {
    const double old = sunClock_;
    publish(Property::sunClock, sunClock_, v);
    if (sunClock_ != old && sunByDate_) applySunByDate();
}

void AppModel::setLightsOn(bool v) {
    const bool old = lightsOn_;
    publish(Property::lightsOn, lightsOn_, v);
    if (lightsOn_ == old) return;
    geomDirty = true;
    leaveFinalResult();
}

void AppModel::setLightIntensity(double v) {
    const double old = lightIntensity_;
    publish(Property::lightIntensity, lightIntensity_, v);
    if (lightIntensity_ == old) return;
    intensityDirty = true;
    leaveFinalResult();
}

void AppModel::setDisabledRooms(std::set<std::string> v) {
    // Compared before the move, since `v` no longer holds the set afterwards.
    const bool changed = v != disabledRooms_;
    publish(Property::disabledRooms, disabledRooms_, std::move(v));
    if (!changed) return;
    geomDirty = true;
    leaveFinalResult();
}

// Exposure goes straight into the renderer's settings and asks for a redraw. It calls noteInput
// and not leaveFinalResult, so a finished final image stays on show while it is adjusted;
// setToneMapper works the same way.
void AppModel::setExposure(double v) {
    const double old = exposure_;
    publish(Property::exposure, exposure_, v);
    if (renderer) renderer->settings.exposureCompensation = float(exposure_);
    needsDisplay = true;
    if (exposure_ != old) noteInput();
}

void AppModel::setToneMapper(ToneMapper v) {
    const ToneMapper old = toneMapper_;
    publish(Property::toneMapper, toneMapper_, v);
    if (renderer) renderer->settings.toneMapper = toneMapper_;
    needsDisplay = true;
    if (toneMapper_ != old) noteInput();
}

// Cutaway and hideRoof call each other, and the loop ends because each stores its own field first.
// From whole to noRoof: cutaway_ is stored, setHideRoof(true) follows, finds that both agree and
// stops. setHideRoof(false) during a cut goes back through setCutaway(whole) in the same way.
void AppModel::setCutaway(Cutaway v) {
    const Cutaway old = cutaway_;
    publish(Property::cutaway, cutaway_, v);
    if (cutaway_ == old) return;
    geomDirty = true;
    leaveFinalResult();
    const bool roofOff = cutaway_ != Cutaway::whole;
    if (hideRoof_ != roofOff) setHideRoof(roofOff);
}

void AppModel::setHideRoof(bool v) {
    const bool old = hideRoof_;
    publish(Property::hideRoof, hideRoof_, v);
    if (hideRoof_ == old) return;
    if (hideRoof_ != (cutaway_ != Cutaway::whole)) setCutaway(hideRoof_ ? Cutaway::noRoof : Cutaway::whole);
}

void AppModel::setPreviewDenoise(bool v) {
    publish(Property::previewDenoise, previewDenoise_, v);
    needsDisplay = true;
    savePreference(kPreviewDenoise, v);
    updateDenoiserGuides();
}

void AppModel::setRenderScale(double v) {
    const double old = renderScale_;
    publish(Property::renderScale, renderScale_, v);
    savePreference(kRenderScale, v);
    if (renderScale_ != old) noteInput();
}

void AppModel::setTargetSpp(std::int64_t v) {
    publish(Property::targetSpp, targetSpp_, v);
    savePreference(kTargetSpp, v);
}

void AppModel::setRealtimeWhileMoving(bool v) {
    const bool old = realtimeWhileMoving_;
    publish(Property::realtimeWhileMoving, realtimeWhileMoving_, v);
    // Unlike the other saved settings, an equal value returns before the preference is written.
    if (realtimeWhileMoving_ == old) return;
    savePreference(kRealtime, v);
    cameraDirty = true;
    ptActive = false;
    lastInput = host_->mediaTime();
}

void AppModel::setIdleDelay(double v) {
    publish(Property::idleDelay, idleDelay_, v);
    savePreference(kIdleDelay, v);
}

// A running final render is unaffected by the final size and sample setters, because
// startFinalRender copied the values into its job.
void AppModel::setFinalWidth(std::int64_t v) {
    publish(Property::finalWidth, finalWidth_, v);
    savePreference(kFinalWidth, v);
}

void AppModel::setFinalHeight(std::int64_t v) {
    publish(Property::finalHeight, finalHeight_, v);
    savePreference(kFinalHeight, v);
}

void AppModel::setFinalSpp(std::int64_t v) {
    publish(Property::finalSpp, finalSpp_, v);
    savePreference(kFinalSpp, v);
}

void AppModel::setFinalDenoise(bool v) {
    publish(Property::finalDenoise, finalDenoise_, v);
    needsDisplay = true;
    savePreference(kFinalDenoise, v);
    updateDenoiserGuides();
}

// Operations of the settings --------------------------------------------------------------------------------

void AppModel::noteInput() {
    lastInput = host_->mediaTime();
    // Stopping the path tracer also clears the cross-fade, so the next one starts from weight 0
    // and not from a half-finished blend.
    if (ptActive) {
        ptActive = false;
        fadeStart.reset();
        fadeWeight = 0;
    }
}

// Guides are on while either denoise setting is on. Turning preview denoise off with final denoise
// also off clears them and returns, since samples already taken need no guides then. Turning final
// denoise on while preview denoise is off switches them on and goes on to the restart below.
void AppModel::updateDenoiserGuides() {
    if (!renderer) return;
    bool& guides = renderer->temporal.writeDenoiserGuides;
    if (previewDenoise_) {
        if (guides) return;
        guides = true;
    } else {
        if (guides == finalDenoise_) return;
        guides = finalDenoise_;
        if (!guides) return;
    }
    // Guide writing has just been turned on: a preview restarts so that every sample carries guides.
    if (mode_ == RenderMode::preview) {
        renderer->resetAccumulation(false);
        noteInput();
    }
}

// Values go through the setters, which write them back, so a value corrected here is also
// corrected in the store.
void AppModel::loadPrefs() {
    Preferences& p = host_->preferences();
    // Only two scales are accepted: a stored 0.75 becomes 0.5.
    if (p.contains(kRenderScale)) setRenderScale(p.doubleValue(kRenderScale) == 1.0 ? 1.0 : 0.5);
    // Zero is an accepted target, so an absent key, which also reads as 0, has to be told apart
    // with contains().
    if (p.contains(kTargetSpp)) {
        const std::int64_t v = p.intValue(kTargetSpp);
        if (v >= 0 && v <= kMaxSampleCount) setTargetSpp(v);
    }
    if (p.contains(kPreviewDenoise)) setPreviewDenoise(p.boolValue(kPreviewDenoise));
    if (p.contains(kAutoReload)) setAutoReload(p.boolValue(kAutoReload));
    // No contains() is needed here, because an absent key reads as 0 and fails the minimum. The
    // sides are taken as a pair: a stored 1920 x 8 keeps both defaults.
    const std::int64_t w = p.intValue(kFinalWidth), h = p.intValue(kFinalHeight);
    if (w >= kMinFinalSide && h >= kMinFinalSide && w <= kMaxFinalSide && h <= kMaxFinalSide) {
        setFinalWidth(w);
        setFinalHeight(h);
    }
    const std::int64_t spp = p.intValue(kFinalSpp);
    if (spp >= 1 && spp <= kMaxSampleCount) setFinalSpp(spp);
    if (p.contains(kFinalDenoise)) setFinalDenoise(p.boolValue(kFinalDenoise));
    if (p.contains(kRealtime)) setRealtimeWhileMoving(p.boolValue(kRealtime));
    if (p.contains(kIdleDelay)) {
        const double d = p.doubleValue(kIdleDelay);
        // Infinity and NaN are ignored, and the rest is clamped: 5 becomes 2.0 and 0.01 becomes
        // 0.1.
        if (std::isfinite(d)) setIdleDelay(std::min(std::max(d, 0.1), 2.0));
    }
}

// Final renders (start, cancel and leaving a result)
// ----------------------------------------------------------

void AppModel::startFinalRender(const std::optional<std::string>& output) {
    assertMainThread();
    // A second start during a render is ignored, but starting from a finished result is allowed.
    if (!renderer || !hasModel_ || mode_ == RenderMode::final) return;
    // The setters store any number, so the limits are applied here: a width of 0 renders as 16.
    const std::int64_t w = std::max<std::int64_t>(finalWidth_, 16),
                       h = std::max<std::int64_t>(finalHeight_, 16);
    const std::int64_t spp = std::max<std::int64_t>(finalSpp_, 1);
    try {
        // Checked before any state changes, so a refused size leaves the mode, the job and a
        // finished result as they were.
        renderer->checkFrameSize(w, h);
    } catch (const std::exception& e) {
        setAlert(AlertInfo::make("Final render is too large", e.what()));
        return;
    }
    // Forgets the keys held down, so that camera motion does not carry on into the render.
    heldKeys.clear();
    // Completions carry the generation of their buffer. After a step from 4 to 5, those of earlier
    // buffers still say 4 and can be told apart from this job's.
    generation += 1;
    // The job is in place before the mode is published, so an observer reacting to the mode finds
    // it.
    finalJob = FinalJob{w, h, spp, generation, host_->wallTime(), output, 0};
    setMode(RenderMode::final);
    sppPerBuffer = 1;
    stats.setFinalProgress(0);
    stats.setFinalStatus("Starting\u2026");
    stats.setFinalResult("");
    cameraDirty = true;
    appendLog("final render: " + std::to_string(w) + "x" + std::to_string(h) + ", " + std::to_string(spp) +
              " spp, " + std::string(rawValue(time_)) + ", denoise " + (finalDenoise_ ? "on" : "off"));
}

void AppModel::cancelFinalRender() {
    assertMainThread();
    if (mode_ != RenderMode::final) return;
    // Raised again so that buffers of the cancelled job, still on their way, no longer match the
    // current generation.
    generation += 1;
    finalJob.reset();
    setMode(RenderMode::preview);
    stats.setFinalStatus("");
    stats.setFinalResult("Final render cancelled");
    needsDisplay = true;
    appendLog("final render cancelled");
}

// Only a finished result is left. A render still running keeps its mode when a setting changes;
// cancelFinalRender is what ends it.
void AppModel::leaveFinalResult() {
    noteInput();
    if (mode_ == RenderMode::finalDone) {
        setMode(RenderMode::preview);
        needsDisplay = true;
    }
}

bool AppModel::displayDenoise() const {
    // A running and a finished final render both use the final setting.
    return mode_ == RenderMode::preview ? previewDenoise_ : finalDenoise_;
}

bool AppModel::hybridCapable() const {
    // A null `raster`, left by a failed start-up step, is enough to rule the hybrid display out,
    // and so is a final render, running or finished.
    return hybridDisplayBuilt && realtimeWhileMoving_ && raster && mode_ == RenderMode::preview;
}

} // namespace qm
