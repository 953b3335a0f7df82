// Model loading and reload, the renderer settings of a load, the room list and the session's file watcher.
#include <algorithm>

#include "app/AppModel.hpp"
#include "app/RoomList.hpp"
#include "model/GLBLoader.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/StringFormat.hpp"

namespace qm {

namespace {

// The wait before an automatic reload that failed is tried again. With three retries, a file that
// is still being written gets at least 4.5 s to become readable.
constexpr double kRetryDelaySeconds = 1.5;
constexpr std::int64_t kMaxReloadRetries = 3;
constexpr double kWatchSettleSeconds = 0.6;

std::string lastComponent(const std::filesystem::path& url) {
    return url.filename().string();
}

} // namespace

// The steps that can fail come first: reading the model, resolving the scene and loading the
// renderer. The session's own model, scene and paths are replaced only after the last of them, so
// a failure leaves the old ones in place.
void AppModel::load(const std::filesystem::path& urlArgument,
                    const std::optional<std::string>& explicitArgument, LoadReason reason) {
    assertMainThread();
    if (!renderer) return;
    // The arguments may be the session's own fields, which this load replaces.
    const std::filesystem::path url = urlArgument;
    const std::optional<std::string> explicitPath = explicitArgument;
    // Done before the file is read, so a final render is cancelled even when the load then fails.
    if (mode_ == RenderMode::final) cancelFinalRender();
    const double startTime = host_->wallTime();

    // Read the model.
    LoadedModel model;
    try {
        model = GLBLoader::load(url);
    } catch (const std::exception& e) {
        loadFailed(e.what(), url, reason);
        return;
    }

    // Resolve the scene: a reload keeps what it shows; a first look at a model goes on with defaults.
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The log function holds the model weakly, so a copy kept by the callee would not extend the
    // session's life.
    const SceneDescription::LogFunction sceneLog = [weak](const std::string& line) {
        if (const auto self = weak.lock()) self->appendLog(line);
    };
    ResolvedScene resolved;
    std::optional<std::string> sceneError;
    try {
        resolved = SceneDescription::resolveSource(explicitPath, url, model, sceneLog, services_.places);
    } catch (const std::exception& e) {
        // A reload with an unusable scene counts as failed, so the view keeps its present lights
        // and cameras instead of falling back to defaults. An automatic one can then be retried by
        // loadFailed.
        if (reason == LoadReason::reload || reason == LoadReason::autoReload) {
            loadFailed(e.what(), url, reason);
            return;
        }
        // Kept for the banner and the log at the end of the load, which still succeeds with the
        // default scene and no scene path.
        sceneError = e.what();
        resolved = ResolvedScene{SceneDescription::defaults(model), std::nullopt};
    }

    // The renderer loads with the new scene's rooms; the session stores the new model, scene, files and rooms
    // only once the renderer holds them, so that what it shows and what it holds always agree.
    const std::vector<RoomInfo> newRooms = RoomList::rooms(resolved.scene);
    const std::set<std::string> keptDisabled = RoomList::keepExisting(disabledRooms_, newRooms);
    // Saved before the next lines change the settings, so that a failed renderer load can put them
    // back.
    const RenderSettings previousSettings = renderer->settings;
    applyRendererSettings();
    // Must come after applyRendererSettings, which writes the session's current set of disabled
    // rooms. That set still belongs to the old scene and would otherwise replace the one worked
    // out for the new scene.
    renderer->settings.disabledRooms = keptDisabled;
    quietGeometryLog = false;
    // The counts for the summary are taken now because the model is moved into the renderer below
    // and can't be relied on afterwards.
    const std::int64_t droppedTriangles = model.droppedTriangles;
    const std::size_t triangles = model.triangleCount();
    const std::size_t materials = model.materials.size();
    try {
        renderer->load(std::move(model), resolved.scene);
    } catch (const std::exception& e) {
        renderer->settings = previousSettings;
        loadFailed(e.what(), url, reason);
        return;
    }

    // Store (the renderer's copy, which has dropped its decoded images).
    loadedModel = renderer->model;
    // The scene is stored before the sun and the rooms are updated, since applySunByDate reads the
    // site from it and refreshRooms reads its rooms.
    scene = std::move(resolved.scene);
    if (sunByDate_) applySunByDate();
    setModelURL(url);
    setSceneURL(resolved.url);
    explicitScene = explicitPath;
    refreshRooms();

    geomDirty = false; // the load built the geometry
    envDirty = true;
    lookDirty = true;
    setHasModel(true);
    std::vector<std::string> names;
    if (scene.cameras)
        for (const auto& c : *scene.cameras) names.push_back(c.name);
    setCameraNames(std::move(names));
    placeCamera(reason);
    // The material count is shown one lower than the list's size, and never below zero: 5 entries
    // read as 4 materials, and an empty list as 0.
    setModelSummary(lastComponent(url) + " \u00b7 " + std::to_string(triangles) + " tris \u00b7 " +
                    std::to_string(materials > 0 ? materials - 1 : 0) + " materials");
    setSceneSummary((sceneURL_ ? lastComponent(*sceneURL_) : std::string("auto-generated defaults")) +
                    " \u00b7 " + std::to_string(scene.lightList().size()) + " lights \u00b7 " +
                    std::to_string(scene.cameras ? scene.cameras->size() : 0) + " cameras");
    if (droppedTriangles >= 1)
        appendLog("warning: " + std::to_string(droppedTriangles) +
                  " triangle(s) with bad vertex positions were dropped");
    appendLog(formatted("loaded %s (%s) in %.2f s", lastComponent(url).c_str(),
                        std::string(loadReasonWord(reason)).c_str(), host_->wallTime() - startTime));
    if (sceneError) {
        setBanner("scene.json could not be used \u2013 showing default cameras and no lights. " +
                  *sceneError);
        appendLog("error: " + *sceneError);
    } else if (reason != LoadReason::startup) {
        // A load after startup clears whatever banner is up, including one from a failed reload.
        setBanner(std::nullopt);
    } else if (banner_ && banner_->rfind("The default model", 0) == 0) {
        // At startup only a banner that begins with this text is cleared; another one stays.
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        setBanner(std::nullopt);
    }
    // A load that succeeds gives the next automatic reload its full number of retries.
    reloadRetries = 0;
    setMode(RenderMode::preview);
    needsDisplay = true;
    noteInput();
    // The realtime display still holds the old model, so idleImage uses the path tracer's image
    // until the flag is set again.
    hybridDisplayValid = false;
    // Set up last, because the files to watch come from the model and scene paths stored above.
    setUpWatcher();
}

// A failed reload with a model on screen gives a banner and leaves the view as it is. Any other
// failure raises an alert, as the user asked for something that isn't shown.
void AppModel::loadFailed(const std::string& message, const std::filesystem::path& url, LoadReason reason) {
    appendLog("error: " + std::string(loadReasonWord(reason)) + " failed: " + message);
    const bool isReload = reason == LoadReason::reload || reason == LoadReason::autoReload;
    if (isReload && hasModel_) {
        setBanner("Reload failed \u2013 still showing the previous version. " + message);
        // Only automatic reloads are retried. The count goes 0, 1, 2, 3: the first three failures
        // each schedule another attempt, and the fourth only leaves the banner.
        if (reason == LoadReason::autoReload && reloadRetries < kMaxReloadRetries) {
            reloadRetries += 1;
            std::weak_ptr<AppModel> weak = weak_from_this();
            host_->schedule(kRetryDelaySeconds, [weak] {
                if (const auto self = weak.lock()) self->reload(LoadReason::autoReload);
            });
        }
        return;
    }
    setAlert(AlertInfo::make("Could not open " + lastComponent(url), message));
    if (!hasModel_) setModelSummary("No model loaded");
}

// Passes the session's own path fields by reference, which load allows for by copying them first.
// Without a model path there is nothing to read again, so the open panel is shown.
void AppModel::reload(LoadReason reason) {
    assertMainThread();
    if (!modelURL_) {
        presentOpenPanel();
        return;
    }
    load(*modelURL_, explicitScene, reason);
}

void AppModel::presentOpenPanel() {
    assertMainThread();
    OpenPanelRequest request;
    request.fileExtension = "glb";
    if (modelURL_) request.startFolder = modelURL_->parent_path();
    request.message = "Choose a glTF binary (.glb). Its scene.json is read from the same folder.";
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The answer may come after the session has gone, and it is empty when nothing was chosen. No
    // explicit scene is passed on, so a scene picked for the earlier model isn't applied to the
    // new one.
    host_->presentOpenPanel(request, [weak](std::optional<std::filesystem::path> chosen) {
        const auto self = weak.lock();
        if (self && chosen) self->load(*chosen, std::nullopt, LoadReason::open);
    });
}

// Copies the session's view state into the renderer's settings. Fields not named here keep their
// values, among them the white balance and camera exposure that the look code sets.
void AppModel::applyRendererSettings() {
    if (!renderer) return;
    RenderSettings& s = renderer->settings;
    s.hideRoof = false; // the session expresses the roof through the cut-away
    s.cutaway = cutaway_;
    s.sceneLights = lightsOn_;
    s.lightScale = float(lightIntensity_);
    // Glowing materials follow the light switch and its intensity: at 0.5 they give half the base
    // value, and with the lights off they give none.
    s.emissiveNits = lightsOn_ ? baseEmissiveNits * float(lightIntensity_) : 0.0f;
    s.disabledRooms = disabledRooms_;
    s.exposureCompensation = float(exposure_);
    s.toneMapper = toneMapper_;
}

void AppModel::refreshRooms() {
    std::vector<RoomInfo> list = RoomList::rooms(scene);
    std::set<std::string> kept = RoomList::keepExisting(disabledRooms_, list);
    setRooms(std::move(list));
    // Sizes are enough for the comparison as long as keepExisting only drops names. The setter is
    // then called only when a disabled room has vanished.
    if (kept.size() != disabledRooms_.size()) setDisabledRooms(std::move(kept));
}

// The old watcher is stopped before anything else, so switching automatic reload off, or having no
// model, leaves none running.
void AppModel::setUpWatcher() {
    assertMainThread();
    if (watcher) watcher->stop();
    watcher.reset();
    if (!autoReload_ || !modelURL_) return;
    const FileWatcher::Path modelFile = FileWatcher::standardized(*modelURL_);
    // Watched even when the scene in use came from another path or from the defaults.
    const FileWatcher::Path sceneBeside = modelFile.parent_path() / "scene.json";
    std::vector<FileWatcher::Path> files = {modelFile, sceneBeside};
    if (sceneURL_) {
        const FileWatcher::Path sceneFile = FileWatcher::standardized(*sceneURL_);
        // Paths are compared in standardized form, so a scene file that is already on the list
        // isn't added twice.
        if (sceneFile != modelFile && sceneFile != sceneBeside) files.push_back(sceneFile);
    }
    std::weak_ptr<AppModel> weak = weak_from_this();
    watcher = FileWatcher::create(host_, std::move(files), kWatchSettleSeconds,
                                  [weak](const std::vector<FileWatcher::Path>& changed) {
                                      const auto self = weak.lock();
                                      // Checked again here because the setting may have changed
                                      // since the watcher was made.
                                      if (!self || !self->autoReload_) return;
                                      std::string names;
                                      for (const auto& f : changed) {
                                          if (!names.empty()) names += ", ";
                                          names += f.filename().string();
                                      }
                                      self->appendLog("changed on disk: " + names + " \u2013 reloading");
                                      // Stays the last statement: a successful reload runs
                                      // setUpWatcher, which stops and replaces the very watcher
                                      // that made this call.
                                      self->reload(LoadReason::autoReload);
                                  });
}

} // namespace qm
