// Model loading and reload: the failure matrix (failing step x reason) with fixture files, the session kept
// whole by a failed load, the automatic-reload retries, summaries, banners, rooms across reloads, and the
// camera placement after each reason.
#include <gtest/gtest.h>

#include "fixtures/SessionFixtures.hpp"
#include "pathtracer/Renderer.hpp"

namespace qm {
namespace {

using fixtures::TestHost;

// Two cameras, a default, and lamps in two rooms.
const char* kScene = R"({
  "cameras": [
    {"name": "Hall", "eye": [0, 1.5, 0], "target": [1, 1.5, 0], "fov_deg": 60, "time": "Dusk"},
    {"name": "Garden", "eye": [0, 1.5, 20], "target": [0, 1.5, 0]}
  ],
  "default_camera": "Garden",
  "lights": [
    {"room": "Kitchen", "position": [1, 2, 1], "lumens": 800},
    {"room": "Study", "position": [-1, 2, -1], "lumens": 600}
  ]
})";

// The same scene with the Study lamp gone and the Hall camera renamed.
const char* kSceneRenamed = R"({
  "cameras": [
    {"name": "Entrance", "eye": [0, 1.5, 0], "target": [1, 1.5, 0]},
    {"name": "Garden", "eye": [0, 1.5, 20], "target": [0, 1.5, 0]}
  ],
  "lights": [{"room": "Kitchen", "position": [1, 2, 1], "lumens": 800}]
})";

// A session on files of its own. The order of the members matters: glb and sceneFile are
// initialised from folder, so folder has to be declared before them, and the model is released
// before the host and the folder it works with.
struct Fixture {
    fixtures::TempFolder folder{"quillmere-load"};
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<AppModel> model;
    std::filesystem::path glb = folder.path / "house.glb";
    std::filesystem::path sceneFile = folder.path / "scene.json";

    // A session started on the house (with its scene unless `scene` is empty).
    explicit Fixture(const std::string& scene = kScene, std::vector<std::string> args = {}) {
        fixtures::writeHouse(glb);
        if (!scene.empty()) fixtures::writeText(sceneFile, scene);
        // The model argument goes in front, so the arguments of a test follow it on the command
        // line.
        args.insert(args.begin(), {"--model", glb.string()});
        model = AppModel::create(fixtures::optionsFor(args), host,
                                 fixtures::testServices(folder.path / "nowhere"));
    }

    // Matches only at the start of a line, so a test can leave out a changing tail such as the
    // load time.
    bool logged(const std::string& prefix) const {
        for (const auto& l : model->logLines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// Checks the state a good start leaves behind, which the failure tests then use as their starting
// point.
TEST(SessionLoad, StartupLoadsTheModelAndItsScene) {
    Fixture f;
    AppModel& m = *f.model;
    ASSERT_TRUE(m.hasModel()) << (m.alert() ? m.alert()->message : "");
    EXPECT_EQ(m.modelSummary(), "house.glb \u00b7 4 tris \u00b7 2 materials");
    EXPECT_EQ(m.sceneSummary(), "scene.json \u00b7 2 lights \u00b7 2 cameras");
    EXPECT_EQ(m.modelURL(), std::optional<std::filesystem::path>(f.glb));
    EXPECT_EQ(m.sceneURL(), std::optional<std::filesystem::path>(f.sceneFile));
    EXPECT_EQ(m.cameraNames(), (std::vector<std::string>{"Hall", "Garden"}));
    // Garden is second in the list but is the scene's default_camera, so it wins over the first
    // camera.
    EXPECT_EQ(m.cameraSelection(), "Garden");
    EXPECT_EQ(m.rooms().size(), 2u);
    EXPECT_FALSE(m.banner());
    EXPECT_FALSE(m.alert());
    EXPECT_TRUE(m.watcher);
    // The load has already built the geometry, so only the environment, the look and the camera
    // are left to bring up to date.
    EXPECT_FALSE(m.geomDirty);
    EXPECT_TRUE(m.envDirty && m.lookDirty && m.cameraDirty);
    EXPECT_TRUE(f.logged("loaded house.glb (start-up) in "));
    EXPECT_EQ(m.renderer->lightCount, 2);
}

// A missing scene.json is not an error: the session starts on generated defaults, with no scene
// URL and no banner. Compare a scene.json that exists but cannot be parsed, which does raise a
// banner.
TEST(SessionLoad, NoSceneFileGivesGeneratedDefaults) {
    Fixture f("");
    AppModel& m = *f.model;
    ASSERT_TRUE(m.hasModel());
    EXPECT_FALSE(m.sceneURL());
    // Only the start of the summary is compared, so the number of generated cameras is left open.
    EXPECT_EQ(m.sceneSummary().rfind("auto-generated defaults \u00b7 0 lights \u00b7 ", 0), 0u)
        << m.sceneSummary();
    EXPECT_FALSE(m.banner());
    EXPECT_TRUE(m.rooms().empty());
}

// Each failing step under each reason. The session starts with a good model (or none, for the first load),
// then the fault is made and the load of that reason runs.
TEST(SessionLoad, FailureMatrix) {
    // The steps at which a load can fail, in the order of the work: the model file is unreadable,
    // the scene file is unreadable, or both are read and the renderer cannot build its
    // acceleration structure.
    enum class Step { modelRead, sceneRead, rendererLoad };
    struct Case {
        Step step;
        LoadReason reason;
        bool earlierModel;
        // What must follow.
        bool alert, reloadBanner, sceneBanner, loaded;
    };
    // Two rules shape the table. A failed load with a model on screen keeps that model, with a
    // banner for either kind of reload and an alert for an open; with no earlier model even a
    // reload raises the alert, as there is no previous version to show. A broken scene stops only
    // a reload: at start-up or on open the model still loads with default cameras and no lights.
    const Case cases[] = {
        {Step::modelRead, LoadReason::startup, false, true, false, false, false},
        {Step::modelRead, LoadReason::open, true, true, false, false, false},
        {Step::modelRead, LoadReason::reload, true, false, true, false, false},
        {Step::modelRead, LoadReason::autoReload, true, false, true, false, false},
        {Step::modelRead, LoadReason::reload, false, true, false, false, false},
        {Step::sceneRead, LoadReason::startup, false, false, false, true, true},
        {Step::sceneRead, LoadReason::open, true, false, false, true, true},
        {Step::sceneRead, LoadReason::reload, true, false, true, false, false},
        {Step::sceneRead, LoadReason::autoReload, true, false, true, false, false},
        {Step::rendererLoad, LoadReason::startup, false, true, false, false, false},
        {Step::rendererLoad, LoadReason::open, true, true, false, false, false},
        {Step::rendererLoad, LoadReason::reload, true, false, true, false, false},
        {Step::rendererLoad, LoadReason::autoReload, true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(loadReasonWord(c.reason)) + " step " + std::to_string(int(c.step)) +
                     (c.earlierModel ? " after a model" : " first"));
        // A new folder for each case, because the faults damage the files and would carry over
        // into the next one.
        fixtures::TempFolder folder("quillmere-matrix");
        const auto glb = folder.path / "house.glb";
        fixtures::writeHouse(glb);
        fixtures::writeText(folder.path / "scene.json", kScene);
        auto host = std::make_shared<TestHost>();
        // A first load that fails, or one that succeeds before the fault.
        std::vector<std::string> args;
        // Naming an absent file makes the start-up load fail, which leaves a session with a
        // renderer but no model. The house file already exists, so the later load can use it.
        if (c.earlierModel)
            args = {"--model", glb.string()};
        else
            args = {"--model", (folder.path / "absent.glb").string()};
        auto model =
            AppModel::create(fixtures::optionsFor(args), host, fixtures::testServices(folder.path / "x"));
        AppModel& m = *model;
        ASSERT_EQ(m.hasModel(), c.earlierModel);
        // Taken before the fault is made, so the checks at the end compare the session with what
        // it showed before the failing load.
        const std::string summary = m.modelSummary();
        const auto rooms = m.rooms();
        const auto cameras = m.cameraNames();
        const auto watcher = m.watcher;

        // The fault comes only after start-up, otherwise the cases with an earlier model would
        // never get one.
        switch (c.step) {
        case Step::modelRead:
            fixtures::writeText(glb, "not a glb at all");
            break;
        case Step::sceneRead:
            fixtures::writeText(folder.path / "scene.json", "{ not json");
            break;
        case Step::rendererLoad:
            m.renderer->device->faults().failAccelerationStructureBuild = true;
            break;
        }
        // A session with an earlier model has already logged "loaded house.glb" at start-up.
        // Looking only at the lines from here on keeps that one from passing for the load under
        // test.
        const std::size_t linesBefore = m.logLines().size();
        // Start-up may have set a banner of its own; after this, any banner comes from the load
        // under test.
        m.setBanner(std::nullopt);
        // reload works on the current model and shows the open panel when there is none, so the
        // case without an earlier model passes its reason to load directly.
        if (c.reason == LoadReason::reload || c.reason == LoadReason::autoReload) {
            if (c.earlierModel)
                m.reload(c.reason);
            else
                m.load(glb, std::nullopt, c.reason);
        } else {
            m.load(glb, std::nullopt, c.reason);
        }
        m.renderer->device->faults().failAccelerationStructureBuild = false;
        const std::vector<std::string> lines(m.logLines().begin() + std::ptrdiff_t(linesBefore),
                                             m.logLines().end());
        auto has = [&](const std::string& prefix) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        };

        EXPECT_EQ(bool(m.alert()), c.alert);
        if (c.alert) {
            // The title names house.glb, so an alert remaining from the start on absent.glb would
            // not pass.
            EXPECT_EQ(m.alert()->title, "Could not open house.glb");
        }
        const std::string banner = m.banner().value_or("");
        // Comparing the match with the expected flag checks both directions: the text must be
        // there when the flag is true and must not be there when it is false.
        EXPECT_EQ(banner.rfind("Reload failed \u2013 still showing the previous version. ", 0) == 0,
                  c.reloadBanner)
            << banner;
        EXPECT_EQ(banner.rfind("scene.json could not be used \u2013 showing default cameras and no lights. ",
                               0) == 0,
                  c.sceneBanner)
            << banner;
        EXPECT_EQ(has("loaded house.glb"), c.loaded);
        // The scene failed but the model loaded, so the session must hold the generated cameras
        // and no scene URL. The remaining checks describe a load that changed nothing, hence the
        // continue.
        if (c.loaded) {
            EXPECT_TRUE(has("error: ")); // the scene's error
            EXPECT_FALSE(m.sceneURL());
            EXPECT_EQ(m.cameraNames(), (std::vector<std::string>{"Exterior", "Centre"}));
            continue;
        }
        EXPECT_TRUE(has("error: " + std::string(loadReasonWord(c.reason)) + " failed: "));
        // The session holds what the picture shows.
        EXPECT_EQ(m.hasModel(), c.earlierModel);
        // From here on everything must be as it was before the load: summary, rooms, cameras,
        // watcher, and the scene and lights in the renderer. Replacing any of these before the
        // renderer has succeeded would make the panels disagree with the picture.
        EXPECT_EQ(m.modelSummary(), c.earlierModel ? summary : "No model loaded");
        EXPECT_EQ(m.rooms(), rooms);
        EXPECT_EQ(m.cameraNames(), cameras);
        EXPECT_EQ(m.watcher, watcher);
        if (c.earlierModel) {
            EXPECT_EQ(m.modelURL(), std::optional<std::filesystem::path>(glb));
            EXPECT_EQ(m.scene.cameras->size(), 2u);
            EXPECT_EQ(m.renderer->lightCount, 2);
        } else {
            EXPECT_FALSE(m.modelURL());
            EXPECT_FALSE(m.loadedModel);
        }
        // A retry is waiting only after a failed automatic reload.
        EXPECT_EQ(m.reloadRetries, c.reason == LoadReason::autoReload && c.earlierModel ? 1 : 0);
    }
}

// Both files are read without error here and only the renderer fails, which is the latest point at
// which a half-applied load could show.
TEST(SessionLoad, FailedRendererLoadLeavesRoomsAndSettingsAsShown) {
    Fixture f;
    AppModel& m = *f.model;
    m.setDisabledRooms({"Study"});
    // Cleared after setDisabledRooms, so the check below sees only what the failed reload does to
    // the flag.
    m.geomDirty = false;
    const auto settings = m.renderer->settings;
    // With this scene the room list would drop to Kitchen and the disabled set to nothing, so each
    // of the checks after the failed reload would notice an early update.
    fixtures::writeText(f.sceneFile, kSceneRenamed); // the Study room would go
    m.renderer->device->faults().failAccelerationStructureBuild = true;
    m.reload(LoadReason::reload);
    m.renderer->device->faults().failAccelerationStructureBuild = false;
    EXPECT_EQ(m.disabledRooms(), std::set<std::string>{"Study"});
    EXPECT_EQ(m.rooms().size(), 2u);
    EXPECT_EQ(m.cameraNames(), (std::vector<std::string>{"Hall", "Garden"}));
    EXPECT_EQ(m.renderer->settings.disabledRooms, settings.disabledRooms);
    EXPECT_FALSE(m.geomDirty);
    // The next successful load prunes the set and builds without the room.
    m.reload(LoadReason::reload);
    // The same files now load, so the disabled set is pruned and the renderer gets the empty set.
    // The geometry is not dirty afterwards, because the load itself built it with the pruned set.
    EXPECT_TRUE(m.disabledRooms().empty());
    EXPECT_EQ(m.renderer->settings.disabledRooms, std::set<std::string>{});
    EXPECT_FALSE(m.geomDirty);
    EXPECT_FALSE(m.banner());
}

// The host's clock is driven by hand, so the retries fall due only inside advance and the counts
// are exact.
TEST(SessionLoad, AutomaticReloadRetriesThreeTimesThenWaitsForASuccess) {
    Fixture f;
    AppModel& m = *f.model;
    m.setAutoReload(false); // the retries alone, without the watcher's own reloads
    fixtures::writeText(f.sceneFile, "{ broken");
    // Counts over the whole log and is never reset, so each expected number below is a running
    // total.
    auto failures = [&] {
        return std::count_if(m.logLines().begin(), m.logLines().end(), [](const std::string& l) {
            return l.rfind("error: auto-reload failed: ", 0) == 0;
        });
    };
    m.reload(LoadReason::autoReload);
    EXPECT_EQ(failures(), 1);
    // At 1.4 s the retry is not yet due; the next 0.2 s take the clock past 1.5 s.
    f.host->advance(1.4);
    EXPECT_EQ(failures(), 1);
    f.host->advance(0.2); // 1.5 s after the failure
    EXPECT_EQ(failures(), 2);
    // Time enough for the last two retries, and for more if there were no limit: the first attempt
    // plus three retries make 4.
    f.host->advance(10);
    EXPECT_EQ(failures(), 4); // four attempts in all
    EXPECT_EQ(m.reloadRetries, 3);
    // A later failure is not retried until a load has succeeded.
    m.reload(LoadReason::autoReload);
    // The retries are used up, so this failure adds one line and 10 s of waiting add none: 4 + 1 =
    // 5.
    f.host->advance(10);
    EXPECT_EQ(failures(), 5);
    fixtures::writeText(f.sceneFile, kScene);
    // A load that succeeds sets the retry count back to 0, even when its reason is a manual
    // reload.
    m.reload(LoadReason::reload);
    EXPECT_EQ(m.reloadRetries, 0);
    EXPECT_FALSE(m.banner());
    EXPECT_EQ(m.mode(), RenderMode::preview);
    fixtures::writeText(f.sceneFile, "{ broken");
    m.reload(LoadReason::autoReload);
    f.host->advance(1.6);
    // The new failure makes 6 and its first retry at 1.5 s makes 7, which shows that the success
    // brought the retries back.
    EXPECT_EQ(failures(), 7);
}

// Bad geometry costs only the triangles it touches: the rest of the file loads, and the log says
// what was left out.
TEST(SessionLoad, DroppedTrianglesAreReportedBeforeTheLoadedLine) {
    fixtures::TempFolder folder("quillmere-dropped");
    glbw::Document doc;
    std::vector<fixtures::Vec3> positions = fixtures::square(0, 0, 0, 5);
    positions.push_back({0, 1, 0});
    positions.push_back({1, 1, 0});
    // One NaN coordinate is enough to spoil the whole triangle made by these three extra vertices.
    // The square's own two triangles stay, which is the count in the summary.
    positions.push_back({std::numeric_limits<float>::quiet_NaN(), 1, 1});
    const int node = fixtures::addMeshNode(doc, fixtures::addTriangleMesh(doc, positions));
    doc.setDefaultScene(doc.addScene({"", {node}}));
    doc.write(folder.path / "bad.glb");
    auto host = std::make_shared<TestHost>();
    auto model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "bad.glb").string()}), host,
                                  fixtures::testServices(folder.path / "x"));
    const auto& lines = model->logLines();
    const auto warning = std::find(lines.begin(), lines.end(),
                                   "warning: 1 triangle(s) with bad vertex positions were dropped");
    const auto loaded = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("loaded bad.glb (start-up)", 0) == 0;
    });
    // Both lines must have been found before their positions are compared, as an end iterator
    // would make the order meaningless.
    ASSERT_NE(warning, lines.end());
    ASSERT_NE(loaded, lines.end());
    EXPECT_LT(warning, loaded);
    EXPECT_EQ(model->modelSummary(), "bad.glb \u00b7 2 tris \u00b7 0 materials");
}

// With nothing to reload, the command turns into an open, and the log gives the load that follows
// the reason "open" too.
TEST(SessionLoad, ReloadWithoutAModelShowsTheOpenPanel) {
    fixtures::TempFolder folder("quillmere-open");
    auto host = std::make_shared<TestHost>();
    auto model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "none.glb").string()}),
                                  host, fixtures::testServices(folder.path));
    model->reload(LoadReason::reload);
    ASSERT_EQ(host->openPanels.size(), 1u);
    EXPECT_EQ(host->openPanels[0].message,
              "Choose a glTF binary (.glb). Its scene.json is read from the same folder.");
    // Choosing a file opens it.
    const auto glb = folder.path / "picked.glb";
    fixtures::writeHouse(glb);
    // Stands in for the user's choice. The load runs inside this call, so the file has to be
    // written before it and the model can be checked right after it.
    host->openPanels[0].done(glb);
    EXPECT_TRUE(model->hasModel());
    EXPECT_TRUE(std::any_of(model->logLines().begin(), model->logLines().end(), [](const std::string& l) {
        return l.rfind("loaded picked.glb (open)", 0) == 0;
    }));
}

// A final render works on the geometry that a load replaces, so the load ends the job first and
// brings the session back to the preview.
TEST(SessionLoad, ALoadCancelsARunningFinalRender) {
    Fixture f;
    AppModel& m = *f.model;
    m.setFinalWidth(64);
    m.setFinalHeight(48);
    m.startFinalRender(std::nullopt);
    ASSERT_EQ(m.mode(), RenderMode::final);
    m.reload(LoadReason::reload);
    EXPECT_EQ(m.mode(), RenderMode::preview);
    EXPECT_FALSE(m.finalJob);
    EXPECT_TRUE(f.logged("final render cancelled"));
}

TEST(SessionCameraPlacement, EachReasonPlacesTheCamera) {
    // Start-up with an unknown camera: the default camera, a banner and a warning.
    {
        Fixture f(kScene, {"--camera", "Attic"});
        AppModel& m = *f.model;
        EXPECT_EQ(m.cameraSelection(), "Garden");
        // The searched text is 30 bytes long, as the dash takes 3 bytes in UTF-8, so finding it at
        // size - 30 means that the banner ends with it.
        EXPECT_EQ(m.banner().value_or("").find(" \u2013 showing 'Garden' instead."), m.banner()->size() - 30)
            << *m.banner();
        EXPECT_TRUE(f.logged("warning: camera 'Attic' not found"));
    }
    // Start-up with a scene camera and an explicit time: the pose and the time of the command line stand.
    {
        // Hall has its own time, Dusk, and a field of view of 60. Both give way to the values from
        // the command line, while the rest of the pose still comes from the camera.
        Fixture f(kScene, {"--camera", "Hall", "--time", "night", "--fov", "40"});
        AppModel& m = *f.model;
        EXPECT_EQ(m.cameraSelection(), "Hall");
        EXPECT_EQ(m.time(), TimeOfDay::night);
        EXPECT_NEAR(m.fovDeg(), 40, 1e-4);
    }
    // Start-up with the camera's own time ("Dusk" in any case).
    {
        Fixture f(kScene, {"--camera", "Hall"});
        EXPECT_EQ(f.model->time(), TimeOfDay::dusk);
        // Hall looks from (0, 1.5, 0) to (1, 1.5, 0), straight along +x, which is a yaw of half
        // pi.
        EXPECT_NEAR(f.model->yaw, 1.5707963f, 1e-5);
    }
    // Reload: a renamed camera leaves the pose and makes it free; a free camera keeps its pose.
    {
        Fixture f(kScene, {"--camera", "Hall"});
        AppModel& m = *f.model;
        const float3 eye = m.eye;
        const float yaw = m.yaw;
        // Entrance has the same eye and target as the old Hall, yet the selection becomes free:
        // cameras are matched across a reload by name, not by pose.
        fixtures::writeText(f.sceneFile, kSceneRenamed);
        m.reload(LoadReason::reload);
        EXPECT_EQ(m.cameraSelection(), AppModel::freeCamera);
        EXPECT_EQ(m.eye, eye);
        EXPECT_EQ(m.yaw, yaw);
        // Open: the default camera, else the first; a scene without cameras selects the free camera.
        m.load(f.glb, std::nullopt, LoadReason::open);
        // This scene names no default_camera, so an open takes its first camera.
        EXPECT_EQ(m.cameraSelection(), "Entrance");
        fixtures::writeText(f.sceneFile, R"({"cameras": []})");
        // The pose left by Entrance. With no camera to place, an open must leave the eye where it
        // is.
        const float3 before = m.eye;
        m.load(f.glb, std::nullopt, LoadReason::open);
        EXPECT_EQ(m.cameraSelection(), AppModel::freeCamera);
        EXPECT_EQ(m.eye, before);
    }
}

} // namespace
} // namespace qm
