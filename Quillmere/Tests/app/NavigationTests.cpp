// Camera, presets and navigation: poses from scene cameras and their fallbacks, walking and turning, the
// pitch limit, the key table, and the camera's clipboard text.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "fixtures/SessionFixtures.hpp"

namespace qm {
namespace {

struct Surface final : DrawingSurface {
    double w = 800, h = 400;
    double boundsWidth() const override { return w; }
    double boundsHeight() const override { return h; }
    double backingScale() const override { return 1; }
    std::int64_t drawableWidth() const override { return 0; }
    std::int64_t drawableHeight() const override { return 0; }
    void setDrawableSize(std::int64_t, std::int64_t) override {}
    std::shared_ptr<gpu::Texture> nextDrawable() override { return nullptr; }
    void present(gpu::CommandBuffer&, std::shared_ptr<gpu::Texture>) override {}
};

struct NavigationFixture : ::testing::Test {
    fixtures::TempFolder folder{"quillmere-nav"};
    std::shared_ptr<fixtures::TestHost> host = std::make_shared<fixtures::TestHost>();
    std::shared_ptr<AppModel> model;

    void SetUp() override {
        fixtures::writeHouse(folder.path / "house.glb");
        fixtures::writeText(folder.path / "scene.json", R"({"cameras": [
            {"name": "Hall", "eye": [0, 1.5, 0], "target": [0, 1.5, -1], "time": "night"},
            {"name": "Porch", "eye": [0, 1.5, 9], "target": [0, 1.5, 0], "fov_deg": 50}]})");
        model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "house.glb").string()}),
                                 host, fixtures::testServices(folder.path / "x"));
        ASSERT_TRUE(model->hasModel());
    }
    static KeyEvent key(std::uint16_t code, std::string chars = "", bool shift = false, bool command = false,
                        bool repeat = false) {
        return {code, std::move(chars), shift, command, repeat};
    }
};

float length(float3 v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

TEST_F(NavigationFixture, SetCameraFallsBackForShortOrDegenerateCameras) {
    AppModel& m = *model;
    struct Case {
        const char* name;
        std::vector<float> eye, target;
        std::optional<float> fov;
        std::optional<std::string> axis;
        float3 wantEye;
        float yaw, pitch, fov16x9;
    };
    const float halfPi = 1.5707964f;
    const Case cases[] = {
        {"full camera", {1, 2, 3}, {1, 2, 2}, 60.0f, std::nullopt, {1, 2, 3}, 0, 0, 60},
        {"short eye", {1, 2}, {0, 1.5f, -5}, std::nullopt, std::nullopt, {0, 1.5f, 0}, 0, 0, 70},
        {"short target looks along +x", {4, 1, 4}, {}, std::nullopt, std::nullopt, {4, 1, 4}, halfPi, 0, 70},
        {"target on the eye looks along +x",
         {2, 2, 2},
         {2, 2, 2},
         std::nullopt,
         std::nullopt,
         {2, 2, 2},
         halfPi,
         0,
         70},
        {"straight up (atan2 of +0 and -0)",
         {0, 0, 0},
         {0, 5, 0},
         std::nullopt,
         std::nullopt,
         {0, 0, 0},
         2 * halfPi,
         halfPi,
         70},
        {"horizontal field of view",
         {0, 0, 0},
         {0, 0, -1},
         90.0f,
         "horizontal",
         {0, 0, 0},
         0,
         0,
         float(2 * std::atan(std::tan(M_PI / 4) / 1.7777778) * 180 / M_PI)},
    };
    m.setCameraSelection("Hall");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneDescription::CameraDef cam;
        cam.eye = c.eye;
        cam.target = c.target;
        cam.fov_deg = c.fov;
        cam.fov_axis = c.axis;
        m.cameraDirty = false;
        m.setCamera(cam);
        EXPECT_EQ(m.eye, c.wantEye);
        EXPECT_NEAR(m.yaw, c.yaw, 1e-5);
        EXPECT_NEAR(m.pitch, c.pitch, 1e-5);
        EXPECT_NEAR(m.fovDeg(), c.fov16x9, 1e-3);
        EXPECT_TRUE(m.cameraDirty);
        EXPECT_EQ(m.cameraSelection(), "Hall"); // a pose set by a preset keeps the selection
    }
    // With a view the field of view follows its aspect.
    auto surface = std::make_shared<Surface>();
    ASSERT_TRUE(m.attachView(surface));
    SceneDescription::CameraDef cam;
    cam.fov_deg = 90;
    cam.fov_axis = "horizontal";
    m.setCamera(cam);
    EXPECT_NEAR(m.fovDeg(), 2 * std::atan(0.5) * 180 / M_PI, 1e-3);
}

TEST_F(NavigationFixture, PresetsApplyPoseTimeAndLook) {
    AppModel& m = *model;
    m.setCameraSelection("Hall");
    EXPECT_EQ(m.time(), TimeOfDay::night);
    EXPECT_TRUE(m.lookPreset && m.lookPreset->name == "Hall");
    EXPECT_TRUE(m.lookPresetInterior);
    EXPECT_FALSE(m.interiorState);
    // Digits select by position; beyond the list nothing changes but the key is handled.
    EXPECT_TRUE(m.handleKey("2"));
    EXPECT_EQ(m.cameraSelection(), "Porch");
    EXPECT_NEAR(m.fovDeg(), 50, 1e-4);
    EXPECT_TRUE(m.handleKey("9"));
    EXPECT_EQ(m.cameraSelection(), "Porch");
    // Selecting the free camera applies nothing.
    const float3 eye = m.eye;
    m.setCameraSelection(AppModel::freeCamera);
    EXPECT_EQ(m.eye, eye);
    // A field-of-view change outside a preset makes the camera free.
    m.setCameraSelection("Porch");
    m.setFovDeg(40);
    EXPECT_EQ(m.cameraSelection(), AppModel::freeCamera);
}

TEST_F(NavigationFixture, WalkingTurningAndThePitchLimit) {
    AppModel& m = *model;
    m.yaw = 0.3f;
    m.pitch = 0;
    auto walk = [&](std::set<std::uint16_t> keys, bool shift) {
        m.eye = float3(0.0f);
        m.heldKeys = std::move(keys);
        m.shiftHeld = shift;
        m.integrateMotion(0.1f);
        return length(m.eye);
    };
    EXPECT_NEAR(walk({KeyCode::w}, false), 0.15f, 1e-5);
    EXPECT_NEAR(walk({KeyCode::w, KeyCode::d}, false), 0.15f, 1e-5); // diagonal at the same speed
    EXPECT_NEAR(walk({KeyCode::w, KeyCode::d}, true), 0.45f, 1e-5);  // Shift triples it
    EXPECT_NEAR(walk({KeyCode::e}, false), 0.15f, 1e-5);
    EXPECT_EQ(walk({KeyCode::w, KeyCode::s}, false), 0.0f);
    // Forward on a level walk ignores the pitch.
    m.pitch = 1.0f;
    walk({KeyCode::w}, false);
    EXPECT_NEAR(m.eye.y, 0.0f, 1e-6);
    EXPECT_EQ(m.cameraSelection(), AppModel::freeCamera);

    // Pitch stops at 1.5 rad from the mouse and from the arrows; yaw is not wrapped.
    m.look(0, -100000);
    EXPECT_EQ(m.pitch, 1.5f);
    m.look(0, 100000);
    EXPECT_EQ(m.pitch, -1.5f);
    m.heldKeys = {KeyCode::upArrow};
    for (int i = 0; i < 100; ++i) m.integrateMotion(0.1f);
    EXPECT_EQ(m.pitch, 1.5f);
    m.yaw = 0;
    m.heldKeys = {KeyCode::rightArrow};
    for (int i = 0; i < 100; ++i) m.integrateMotion(0.1f);
    EXPECT_NEAR(m.yaw, 12.0f, 1e-3);
    m.heldKeys.clear();
    m.look(1000, 0);
    EXPECT_NEAR(m.yaw, 16.5f, 1e-3);

    // Zoom: precise deltas are finer than wheel steps; the field of view stays within 5 to 120.
    m.setFovDeg(70);
    m.scroll({10, true});
    EXPECT_NEAR(m.fovDeg(), 69.2, 1e-9);
    m.scroll({10, false});
    EXPECT_NEAR(m.fovDeg(), 54.2, 1e-9);
    m.scroll({1000, false});
    EXPECT_EQ(m.fovDeg(), 5);
    m.scroll({-1000, false});
    EXPECT_EQ(m.fovDeg(), 120);
}

TEST_F(NavigationFixture, KeyTable) {
    AppModel& m = *model;
    // Command keys go to the menus.
    EXPECT_FALSE(m.keyDown(key(KeyCode::w, "w", false, true)));
    EXPECT_TRUE(m.heldKeys.empty());
    // Movement keys are held and released; Shift follows the events.
    EXPECT_TRUE(m.keyDown(key(KeyCode::w, "w", true)));
    EXPECT_TRUE(m.shiftHeld);
    EXPECT_EQ(m.heldKeys, std::set<std::uint16_t>{KeyCode::w});
    EXPECT_TRUE(m.keyUp(key(KeyCode::w, "w")));
    EXPECT_FALSE(m.shiftHeld);
    EXPECT_TRUE(m.heldKeys.empty());
    EXPECT_FALSE(m.keyUp(key(17, "t")));
    // A repeated "t" does nothing while held; repeats of "[" and "]" keep stepping.
    const TimeOfDay t = m.time();
    EXPECT_TRUE(m.keyDown(key(17, "T")));
    const TimeOfDay next = m.time();
    EXPECT_NE(next, t);
    EXPECT_TRUE(m.keyDown(key(17, "t", false, false, true)));
    EXPECT_EQ(m.time(), next);
    m.setExposure(0);
    EXPECT_TRUE(m.keyDown(key(33, "[")));
    EXPECT_TRUE(m.keyDown(key(33, "[", false, false, true)));
    EXPECT_EQ(m.exposure(), -1.0);
    for (int i = 0; i < 20; ++i) m.keyDown(key(30, "]", false, false, true));
    EXPECT_EQ(m.exposure(), 6.0);
    // The cut-away cycle, lights and denoise toggles; unknown keys are not handled.
    const Cutaway cycle[] = {Cutaway::noRoof, Cutaway::firstFloor, Cutaway::groundFloor, Cutaway::whole};
    for (Cutaway want : cycle) {
        EXPECT_TRUE(m.handleKey("r"));
        EXPECT_EQ(m.cutaway(), want);
    }
    const bool lights = m.lightsOn(), denoise = m.previewDenoise();
    EXPECT_TRUE(m.handleKey("l"));
    EXPECT_TRUE(m.handleKey("n"));
    EXPECT_EQ(m.lightsOn(), !lights);
    EXPECT_EQ(m.previewDenoise(), !denoise);
    EXPECT_FALSE(m.keyDown(key(7, "x")));
    EXPECT_FALSE(m.keyDown(key(200, "")));
    // In a final render movement keys are swallowed and other keys reach the menus.
    m.setFinalWidth(32);
    m.setFinalHeight(32);
    m.startFinalRender(std::nullopt);
    ASSERT_EQ(m.mode(), RenderMode::final);
    EXPECT_TRUE(m.keyDown(key(KeyCode::a, "a")));
    EXPECT_TRUE(m.heldKeys.empty());
    EXPECT_FALSE(m.keyDown(key(17, "t")));
    EXPECT_EQ(m.time(), next);
    const float yaw = m.yaw;
    m.look(100, 0);
    EXPECT_EQ(m.yaw, yaw);
}

TEST_F(NavigationFixture, ClipboardTextIsOneSceneCameraEntry) {
    AppModel& m = *model;
    m.setCameraSelection(AppModel::freeCamera);
    m.eye = float3(1, 2, 3);
    m.yaw = 0;
    m.pitch = 0;
    m.setFovDeg(65);
    m.copyCameraJSON();
    ASSERT_TRUE(host->clipboard);
    EXPECT_EQ(*host->clipboard,
              "{\"name\": \"new_camera\", \"eye\": [1.000, 2.000, 3.000], \"target\": [1.000, "
              "2.000, 0.000], \"fov_deg\": 65.00, \"fov_axis\": \"vertical\"}");
    EXPECT_EQ(m.logLines().back(), "camera copied: " + *host->clipboard);

    // A name from a file cannot add keys to the pasted entry.
    m.scene.cameras->push_back({});
    m.scene.cameras->back().name = "Hall\", \"exposure_ev\": 9, \"x\": \"\\";
    m.scene.cameras->back().eye = {0, 1, 0};
    m.setCameraSelection(m.scene.cameras->back().name);
    m.copyCameraJSON();
    const nlohmann::json parsed = nlohmann::json::parse(*host->clipboard);
    EXPECT_EQ(parsed.size(), 5u);
    EXPECT_EQ(parsed["name"], m.scene.cameras->back().name);
    EXPECT_EQ(m.currentCameraDef().name, m.scene.cameras->back().name);
    EXPECT_EQ(m.currentCameraDef().fov_axis, std::optional<std::string>("vertical"));
}

} // namespace
} // namespace qm
