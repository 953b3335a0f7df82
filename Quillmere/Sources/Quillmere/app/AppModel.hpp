#pragma once
// The windowed app's one session: every setting the window shows and changes, the loaded model and scene,
// the camera, sun and look, the banners, alert and log, and the working state of the draw loop. Plain C++:
// the platform reaches it only through `AppHost` and `DrawingSurface`, and input arrives as plain records.
//
// Owned through std::shared_ptr (`create`); lives on the main thread and is used only there (asserted).
// Published properties are read through getters and changed through setters, which notify the observers
// before and after the change and then run the setting's own chain. Work that other threads finish (command
// buffer completions) captures values and a weak_ptr to the session and posts to the main thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppHost.hpp"
#include "app/DrawingSurface.hpp"
#include "app/FileWatcher.hpp"
#include "app/InputEvents.hpp"
#include "app/MainThreadTask.hpp"
#include "app/ObserverRegistry.hpp"
#include "app/SessionTypes.hpp"
#include "cli/CLIOptions.hpp"
#include "gpu/VectorTypes.hpp"
#include "model/LoadedModel.hpp"
#include "model/SceneDescription.hpp"
#include "model/TimeOfDay.hpp"
#include "pathtracer/Cutaway.hpp"
#include "pathtracer/RenderSettings.hpp"

namespace qm {

class Renderer;
class RasterRenderer;
class AppModel;

// A self-test's check: prints "PASS <name>: <detail>" or "FAIL <name>: <detail>" and counts a failure.
using SelfTestCheck = std::function<void(const std::string& name, bool passed, const std::string& detail)>;

// What the session makes or calls besides the host: the renderers, where scenes and the default model are
// looked for, and the QA and window hooks that start-up schedules (the later faces fill them in).
struct AppServices {
    // The path tracer on the system's default device; throws when it cannot be made.
    std::function<std::shared_ptr<Renderer>()> makeRenderer;
    // The realtime renderer over the path tracer; throws Error with the reason when it cannot be made.
    std::function<std::shared_ptr<RasterRenderer>(const std::shared_ptr<Renderer>&)> makeRaster;
    ScenePlaces places = ScenePlaces::ofProcess();

    // The UI self-test: starts its task and returns at once.
    std::function<void(AppModel&, const std::string& outDir)> runSelfTest;
    // The hybrid self-test, which the UI self-test runs after its own checks (or alone) when the realtime
    // road is testable: it reports through `check` into the folder `dir` and gives the failures it counted
    // beyond `check`'s.
    using HybridSelfTest =
        std::function<MainThreadTask<int>(AppModel&, const std::filesystem::path& dir, SelfTestCheck check)>;
    HybridSelfTest hybridSelfTest;
    std::function<void(AppModel&, const std::vector<double>& times, const std::string& prefix, double after)>
        runIdleCapture;
    std::function<void(AppModel&)> scrollSidebarToBottom;
    // Writes the preview snapshot and ends the application (the draw loop calls it once).
    std::function<void(AppModel&)> snapshotAndQuit;
    // Captures the window into a PNG; `done` gets whether it succeeded.
    std::function<void(AppModel&, const std::filesystem::path& png, std::function<void(bool)> done)>
        captureWindow;

    // The renderers of the program itself (the system's device, the realtime seam).
    static AppServices standard();
};

// An image the viewport shows, read back: tightly packed RGBA rows, top row first.
struct ShownImage {
    std::vector<std::uint8_t> rgba;
    std::int64_t width = 0, height = 0;
};

class AppModel final : public std::enable_shared_from_this<AppModel> {
    struct Token {};

public:
    // The published properties, as the observers are told of them.
    enum class Property {
        startupError,
        banner,
        alert,
        logLines,
        modelURL,
        sceneURL,
        modelSummary,
        sceneSummary,
        cameraNames,
        rooms,
        hasModel,
        autoReload,
        roomsExpanded,
        logExpanded,
        cameraSelection,
        fovDeg,
        time,
        sunAzimuth,
        sunElevation,
        sunByDate,
        sunDate,
        sunClock,
        sunInfo,
        lightsOn,
        lightIntensity,
        disabledRooms,
        exposure,
        toneMapper,
        hideRoof,
        cutaway,
        previewDenoise,
        renderScale,
        targetSpp,
        realtimeWhileMoving,
        idleDelay,
        finalWidth,
        finalHeight,
        finalSpp,
        finalDenoise,
        mode,
        lookLabel,
        captureBackdrop
    };

    // The free camera's selection value: U+0001 followed by "free".
    static const std::string freeCamera;
    // The ten movement keys: W A S D Q E and the four arrows.
    static const std::array<std::uint16_t, 10> moveKeys;
    static constexpr std::size_t maxLogLines = 400;

    // Builds the session and runs its start-up (settings, preferences, options, renderers, first model, QA
    // scheduling). Never fails: a renderer that cannot be made leaves `startupError` set.
    static std::shared_ptr<AppModel> create(CLIOptions options, std::shared_ptr<AppHost> host,
                                            AppServices services = AppServices::standard());
    AppModel(Token, CLIOptions options, std::shared_ptr<AppHost> host, AppServices services);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    ObserverRegistry<Property>& observers() { return observers_; }
    AppHost& host() { return *host_; }
    const std::shared_ptr<AppHost>& sharedHost() const { return host_; }
    const AppServices& services() const { return services_; }

    // Constants ------------------------------------------------------------------------------------------
    const CLIOptions options;
    StatsModel stats;
    bool persist() const { return persist_; }

    // Renderers and view ---------------------------------------------------------------------------------
    std::shared_ptr<Renderer> renderer;
    std::shared_ptr<RasterRenderer> raster;
    std::weak_ptr<DrawingSurface> view;
    // Attaches the drawing view (the counterpart of making the viewport); false without a path tracer.
    bool attachView(const std::shared_ptr<DrawingSurface>& surface);

    // Published state ------------------------------------------------------------------------------------
    const std::optional<std::string>& startupError() const { return startupError_; }
    const std::optional<std::string>& banner() const { return banner_; }
    const std::optional<AlertInfo>& alert() const { return alert_; }
    const std::vector<std::string>& logLines() const { return logLines_; }
    const std::optional<std::filesystem::path>& modelURL() const { return modelURL_; }
    const std::optional<std::filesystem::path>& sceneURL() const { return sceneURL_; }
    const std::string& modelSummary() const { return modelSummary_; }
    const std::string& sceneSummary() const { return sceneSummary_; }
    const std::vector<std::string>& cameraNames() const { return cameraNames_; }
    const std::vector<RoomInfo>& rooms() const { return rooms_; }
    bool hasModel() const { return hasModel_; }
    bool roomsExpanded() const { return roomsExpanded_; }
    bool logExpanded() const { return logExpanded_; }
    const std::string& sunInfo() const { return sunInfo_; }
    RenderMode mode() const { return mode_; }
    const std::string& lookLabel() const { return lookLabel_; }
    std::optional<double> captureBackdrop() const { return captureBackdrop_; }

    void setBanner(std::optional<std::string> value);
    void setAlert(std::optional<AlertInfo> value);
    void setRoomsExpanded(bool value);
    void setLogExpanded(bool value);
    void setMode(RenderMode value);
    // Set while a window capture grabs the window; the status texts are held (`StatsModel::hold`) meanwhile.
    void setCaptureBackdrop(std::optional<double> value);

    // Settings (each setter runs the setting's chain) -------------------------------------------------------
    bool autoReload() const { return autoReload_; }
    const std::string& cameraSelection() const { return cameraSelection_; }
    double fovDeg() const { return fovDeg_; }
    TimeOfDay time() const { return time_; }
    double sunAzimuth() const { return sunAzimuth_; }
    double sunElevation() const { return sunElevation_; }
    bool sunByDate() const { return sunByDate_; }
    double sunDate() const { return sunDate_; }   // wall-clock seconds since 1970; only its local day is used
    double sunClock() const { return sunClock_; } // minutes after the site's midnight
    bool lightsOn() const { return lightsOn_; }
    double lightIntensity() const { return lightIntensity_; }
    const std::set<std::string>& disabledRooms() const { return disabledRooms_; }
    double exposure() const { return exposure_; }
    ToneMapper toneMapper() const { return toneMapper_; }
    bool hideRoof() const { return hideRoof_; }
    Cutaway cutaway() const { return cutaway_; }
    bool previewDenoise() const { return previewDenoise_; }
    double renderScale() const { return renderScale_; }
    std::int64_t targetSpp() const { return targetSpp_; }
    bool realtimeWhileMoving() const { return realtimeWhileMoving_; }
    double idleDelay() const { return idleDelay_; }
    std::int64_t finalWidth() const { return finalWidth_; }
    std::int64_t finalHeight() const { return finalHeight_; }
    std::int64_t finalSpp() const { return finalSpp_; }
    bool finalDenoise() const { return finalDenoise_; }

    void setAutoReload(bool value);
    void setCameraSelection(std::string value);
    void setFovDeg(double value);
    void setTime(TimeOfDay value);
    void setSunAzimuth(double value);
    void setSunElevation(double value);
    void setSunByDate(bool value);
    void setSunDate(double value);
    void setSunClock(double value);
    void setLightsOn(bool value);
    void setLightIntensity(double value);
    void setDisabledRooms(std::set<std::string> value);
    void setExposure(double value);
    void setToneMapper(ToneMapper value);
    void setHideRoof(bool value);
    void setCutaway(Cutaway value);
    void setPreviewDenoise(bool value);
    void setRenderScale(double value);
    void setTargetSpp(std::int64_t value);
    void setRealtimeWhileMoving(bool value);
    void setIdleDelay(double value);
    void setFinalWidth(std::int64_t value);
    void setFinalHeight(std::int64_t value);
    void setFinalSpp(std::int64_t value);
    void setFinalDenoise(bool value);

    // Model and scene ------------------------------------------------------------------------------------
    // The model the path tracer shows (its copy, without the decoded images).
    std::shared_ptr<const LoadedModel> loadedModel;
    SceneDescription scene;
    std::optional<std::string> explicitScene;
    std::shared_ptr<FileWatcher> watcher;
    std::int64_t reloadRetries = 0;
    float baseEmissiveNits = 1000;

    // Camera and look ------------------------------------------------------------------------------------
    float3 eye{0.0f, 1.5f, 0.0f};
    float yaw = 0;
    float pitch = 0;
    bool applyingPreset = false;
    bool applyingSun = false;
    std::optional<SceneDescription::CameraDef> lookPreset;
    bool lookPresetInterior = false;
    std::optional<bool> interiorState;
    struct InteriorCandidate {
        bool value = false;
        double since = 0;
    };
    std::optional<InteriorCandidate> interiorCandidate;
    double lastLookRefresh = 0;
    float targetExposureEV = 0;
    std::optional<float> shownExposureEV;
    std::optional<float3> shownGains;
    std::set<std::uint16_t> heldKeys;
    bool shiftHeld = false;

    // Draw loop working state (the draw loop and the hybrid display) ---------------------------------------
    bool envDirty = true;
    bool geomDirty = false;
    bool intensityDirty = false;
    bool cameraDirty = true;
    bool needsDisplay = true;
    bool lookDirty = true;
    bool wasMoving = false;
    bool quietGeometryLog = false;
    double lastTick = 0;
    double lastMotion = -10;
    std::int64_t inflight = 0;
    std::int64_t sppPerBuffer = 1;
    double rateCount = 0; // samples; a strip of the hybrid display counts as its share of one
    double rateStart = 0;
    double sppRate = 0;
    double lastStats = 0;
    double lastDisplay = 0;
    double lastWhiteBalance = 0;
    std::int64_t renderedFrames = 0;
    bool snapshotTaken = false;
    double lastInput = -10;
    bool ptActive = false;
    bool ptCameraStale = true;
    std::optional<double> fadeStart;
    double fadeWeight = 0;
    std::int64_t ptRows = 32;
    bool ptRowsTimed = false;
    std::int64_t ptViewGeneration = 0;
    bool bakeInflight = false;
    bool hybridDisplayValid = false;
    std::int64_t rasterFrames = 0;
    std::vector<double> rasterGPUTimes;
    double lastRasterDone = 0;
    std::optional<double> ptStartedAt;
    std::optional<double> fadeStartedAt;
    std::optional<double> fadeDoneAt;
    double lastRasterGPU = 0;
    double lastCompositeGPU = 0;
    std::vector<double> recentCompositeGPU;
    std::optional<FinalJob> finalJob;
    std::int64_t generation = 0;
    std::int64_t ptInflight = 0;
    std::int64_t ptBuffersCommitted = 0;
    std::int64_t bakeStepsCommitted = 0;
    std::uint32_t shownSamples = 0xffffffffu;
    bool bufferFailureLogged = false;
    std::int64_t shownBand = -1;
    double shownFade = -1;

    // Settings and preferences
    // ------------------------------------------------------------------------------- Records a user input:
    // the hybrid display's idle timer restarts and its path tracing stops.
    void noteInput();
    // Keeps the path tracer's guide buffers on whenever either denoise setting is on.
    void updateDenoiserGuides();
    // Reads the saved preferences into the settings (each value range-checked first).
    void loadPrefs();

    // Log ------------------------------------------------------------------------------------------------
    // Prints the line to standard output and keeps it in `logLines` (the last 400).
    void appendLog(const std::string& line);
    // The renderers' log function: holds the session weakly; interactive geometry lines only print.
    std::function<void(const std::string&)> rendererLog();

    // Loading --------------------------------------------------------------------------------------------
    void load(const std::filesystem::path& url, const std::optional<std::string>& explicitScene,
              LoadReason reason);
    void reload(LoadReason reason);
    void presentOpenPanel();
    void applyRendererSettings();

    // Rooms ----------------------------------------------------------------------------------------------
    void refreshRooms();

    // Status lines ----------------------------------------------------------------------------------------
    void publishStats(double now);
    // A 12-hour clock text of minutes after midnight ("12:05 pm").
    static std::string clockLabel(double minutes);
    // A short text of a time span ("59 s", "1 min 01 s", "1 h 02 min", "\u2013" when not finite).
    static std::string duration(double seconds);
    // The samples still to render for a target (negative once passed), in signed 64-bit arithmetic.
    static std::int64_t remainingSamples(std::int64_t target, std::uint32_t sampleCount);
    // Whether the shown or saved image is denoised.
    bool displayDenoise() const;
    // This build draws the hybrid display (raster frames while moving, path-traced strips once idle).
    static constexpr bool hybridDisplayBuilt = true;
    // The cross-fade from the raster image to the path tracer's begins once it has this many samples and
    // lasts this long.
    static constexpr std::uint32_t fadeStartSamples = 8;
    static constexpr double fadeSeconds = 0.4;
    // The session is hybrid-capable: a build with the hybrid display, realtime while moving, a realtime
    // renderer, the preview.
    bool hybridCapable() const;

    // Camera ---------------------------------------------------------------------------------------------
    void setCamera(const SceneDescription::CameraDef& camera);
    void setLookPreset(const SceneDescription::CameraDef& camera);
    void applyPreset(const std::string& name);
    void pickDefaultCamera();
    void placeCamera(LoadReason reason);
    SceneDescription::CameraDef currentCameraDef() const;
    void becomeFreeCamera();
    // The text `copyCameraJSON` puts on the clipboard.
    std::string cameraJSON() const;
    void copyCameraJSON();
    void look(double dx, double dy);
    void scroll(const ScrollEvent& event);
    bool keyDown(const KeyEvent& event);
    bool keyUp(const KeyEvent& event);
    bool handleKey(const std::string& key);
    void integrateMotion(float dt);
    float3 forward() const;

    // Sun and look ---------------------------------------------------------------------------------------
    void applySunByDate();
    void refreshLook(double now, bool force);
    void easeLook(float dt);

    // Draw loop --------------------------------------------------------------------------------------------
    // One display frame: motion, frame size, pending changes, look, then the hybrid or path-tracing road.
    void draw();
    // The preview frame size for the view: its backing pixels x renderScale, halved while moving unless
    // hybrid-capable, each side at least 16.
    std::pair<std::int64_t, std::int64_t> previewSize(double now) const;
    // The main-thread end of one path-tracing command buffer that succeeded.
    void completed(std::int64_t samples, double gpuSeconds, std::int64_t generation, bool finalBuffer);
    // The main-thread end of one that failed: nothing of it counts.
    void bufferFailed(const std::string& failure, std::int64_t generation, bool finalBuffer);
    // A frame counts as moving within 0.3 s of the last camera motion.
    bool moving(double now) const;
    // The white balance in force is the measured scene.
    bool measuresSceneWhiteBalance() const;

    // Hybrid display ---------------------------------------------------------------------------------------
    // Idle: the idle delay has passed since the last input and no movement key is held.
    bool userIdle(double now) const;
    // The probe-bake step's device seconds for this frame (0: no step).
    double hybridBakeBudget(bool idle) const;
    // The least time between presents of the path-traced composite.
    double hybridDisplayInterval() const;
    // (Re)starts the path tracer's accumulation for the current view.
    void startPathTracer(double now);
    // Keeps strip command buffers in flight (one until a strip of this view was timed, then two).
    void pumpPathTracer();
    // The main-thread end of one strip: counts its samples (the share of a sample it computed) and adapts
    // the rows per strip.
    void stripCompleted(double samples, double gpuSeconds, std::int64_t viewGeneration, std::int64_t rows,
                        bool succeeded);

    // Final renders (the parts the settings and loads need)
    // ---------------------------------------------------
    void startFinalRender(const std::optional<std::string>& output);
    void cancelFinalRender();
    void leaveFinalResult();
    // The save panel, or the beep when there is nothing to save.
    void presentSavePanel();
    // Counts a final buffer's samples, publishes the progress and finishes at the target.
    void progressFinal(std::int64_t samples);
    void finishFinal();
    // "house-<camera>-<time>-<w>x<h>-<spp>spp.png".
    std::string suggestedFileName() const;
    // Writes the shown image (a hybrid preview topped up to 8 samples of the current camera); false when
    // there is nothing to save or the write failed (then with an alert).
    bool savePNG(const std::filesystem::path& url);

    // QA modes --------------------------------------------------------------------------------------------
    // The image the viewport shows: the realtime display once it holds a composite, else the path tracer's
    // image once it has a sample, else none. Throws the renderer's error when the read-back fails.
    std::optional<ShownImage> shownImage();
    // "window capture: <png> (<w>x<h> px, window <ww>x<wh> pt, <spp> spp<suffix>)".
    std::string windowCaptureLine(const std::filesystem::path& png, std::int64_t width, std::int64_t height,
                                  double windowWidth, double windowHeight) const;

    // Starts the idle capture: after `after` seconds a one-point drag, then a PNG "<prefix>_t<t>.png" and its
    // line at each moment t after it, in ticks of 4 ms; the process ends with 0 when all were saved, 1 when
    // one could not be read back or written, 2 when the last is not saved within 120 s of its due time.
    void runIdleCapture(const std::vector<double>& times, const std::string& prefix, double after);
    // The shortest decimal text of a moment that reads back as it, with ".0" after whole numbers.
    static std::string idleCaptureTimeText(double seconds);
    // Whether an idle capture started at `t0` has run out of time at `now`.
    static bool idleCaptureTimedOut(double now, double t0, double after, double lastMoment);
    // The image the idle capture saves: the realtime display once it holds a composite, else the path
    // tracer's. Throws the renderer's error when the read-back fails.
    ShownImage idleImage();
    // Writes the path tracer's preview as the display shows it to `out` (or "preview_snapshot.png") with its
    // line and ends the process: 0 when written, 1 when not.
    void snapshotAndQuit();

    // Watcher --------------------------------------------------------------------------------------------
    void setUpWatcher();

private:
    void start();
    // A QA run whose path tracer could not be made prints its failure and ends with status 1.
    void endFailedQARun();
    // Prints `line` and ends the process with status 1, from the host's queue once start-up has returned.
    void exitFromQueue(std::string line);
    void applyPendingChanges();
    void drawPathTraced(double now, const std::shared_ptr<DrawingSurface>& surface);
    // The hybrid display's frame; true when it handled the frame.
    bool drawHybrid(double now);
    void firstBake();
    void drawRasterFrame(double now, DrawingSurface& surface, std::int64_t width, std::int64_t height);
    void drawPathTracedComposite(double now, DrawingSurface& surface, std::int64_t width,
                                 std::int64_t height);
    // Measures the scene white balance of the faded-in path tracer on the queue and mixes it in when done.
    void measureFadedWhiteBalance();
    // Copies the raster renderer's display image into a drawable of the same size and format.
    void blitDisplay(gpu::CommandBuffer& commandBuffer, const std::shared_ptr<gpu::Texture>& target);
    // The path tracer's NaN/Inf and dropped-sample counters, read in queue order.
    std::array<std::uint32_t, 2> statisticsCounters() const;
    void assertMainThread() const;

    template <class T>
    void publish(Property property, T& field, T value) {
        assertMainThread();
        observers_.notify(property, ChangePhase::willChange);
        field = std::move(value);
        observers_.notify(property, ChangePhase::didChange);
    }

    void setStartupError(std::optional<std::string> value);
    void setLogLines(std::vector<std::string> value);
    void setModelURL(std::optional<std::filesystem::path> value);
    void setSceneURL(std::optional<std::filesystem::path> value);
    void setModelSummary(std::string value);
    void setSceneSummary(std::string value);
    void setCameraNames(std::vector<std::string> value);
    void setRooms(std::vector<RoomInfo> value);
    void setHasModel(bool value);
    void setSunInfo(std::string value);
    void setLookLabel(std::string value);

    void savePreference(const char* key, bool value);
    void savePreference(const char* key, std::int64_t value);
    void savePreference(const char* key, double value);
    // What the load keeps when the renderer could not take the model.
    void loadFailed(const std::string& message, const std::filesystem::path& url, LoadReason reason);
    // The scene camera's time of day, when it names one.
    void applyCameraTime(const SceneDescription::CameraDef& camera);
    const SceneDescription::CameraDef* sceneCamera(const std::string& name) const;
    float viewAspect() const;

    std::shared_ptr<AppHost> host_;
    AppServices services_;
    bool persist_ = false;
    std::thread::id mainThread_;
    ObserverRegistry<Property> observers_;

    std::optional<std::string> startupError_;
    std::optional<std::string> banner_;
    std::optional<AlertInfo> alert_;
    std::vector<std::string> logLines_;
    std::optional<std::filesystem::path> modelURL_;
    std::optional<std::filesystem::path> sceneURL_;
    std::string modelSummary_ = "No model loaded";
    std::string sceneSummary_;
    std::vector<std::string> cameraNames_;
    std::vector<RoomInfo> rooms_;
    bool hasModel_ = false;
    bool autoReload_ = true;
    bool roomsExpanded_ = false;
    bool logExpanded_ = false;
    std::string cameraSelection_ = freeCamera;
    double fovDeg_ = 70;
    TimeOfDay time_ = TimeOfDay::day;
    double sunAzimuth_ = 35;
    double sunElevation_ = 45;
    bool sunByDate_ = false;
    double sunDate_ = 0;
    double sunClock_ = 900;
    std::string sunInfo_;
    bool lightsOn_ = true;
    double lightIntensity_ = 1;
    std::set<std::string> disabledRooms_;
    double exposure_ = 0;
    ToneMapper toneMapper_ = ToneMapper::agx;
    bool hideRoof_ = false;
    Cutaway cutaway_ = Cutaway::whole;
    bool previewDenoise_ = true;
    double renderScale_ = 0.5;
    std::int64_t targetSpp_ = 1024;
    bool realtimeWhileMoving_ = true;
    double idleDelay_ = 0.25;
    std::int64_t finalWidth_ = 1920;
    std::int64_t finalHeight_ = 1080;
    std::int64_t finalSpp_ = 1024;
    bool finalDenoise_ = false;
    RenderMode mode_ = RenderMode::preview;
    std::string lookLabel_;
    std::optional<double> captureBackdrop_;
};

} // namespace qm
