// Sun by date and look easing: the time of day from the sun's elevation, the sun text, the indoor
// hysteresis under the fake clock, the preset's look, and easing that ends exactly on its target.
#include <gtest/gtest.h>

#include <cmath>

#include "app/LocalCalendar.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "model/SolarPosition.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/StringFormat.hpp"

namespace qm {
namespace {

struct LookFixture : ::testing::Test {
    fixtures::TempFolder folder{"quillmere-look"};
    std::shared_ptr<fixtures::TestHost> host = std::make_shared<fixtures::TestHost>();
    std::shared_ptr<AppModel> model;

    void start(const std::string& scene) {
        fixtures::writeHouse(folder.path / "house.glb");
        fixtures::writeText(folder.path / "scene.json", scene);
        model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "house.glb").string()}),
                                 host, fixtures::testServices(folder.path / "x"));
        ASSERT_TRUE(model->hasModel());
    }
    // The first minute after noon of 21 June 2024 at which the sun at the scene's site stands below
    // `elevation`.
    double minuteBelow(double elevation) const {
        const SiteLocation site = model->scene.siteLocation();
        for (double minute = 720; minute < 1440; minute += 1)
            if (SolarPosition::sunPosition(2024, 6, 21, minute, site).elevation < elevation) return minute;
        return 720;
    }
};

TEST_F(LookFixture, TimeOfDayFollowsTheSunsElevation) {
    start(R"({"cameras": []})");
    AppModel& m = *model;
    m.setSunDate(*LocalCalendar::noon({2024, 6, 21}));
    m.setSunClock(minuteBelow(2.0)); // just under 2 degrees: dusk with the computed angles
    m.setSunByDate(true);
    const SolarPosition::Position dusk =
        SolarPosition::sunPosition(2024, 6, 21, m.sunClock(), m.scene.siteLocation());
    ASSERT_GT(dusk.elevation, 1.0);
    EXPECT_EQ(m.time(), TimeOfDay::dusk);
    EXPECT_TRUE(m.sunByDate());
    EXPECT_EQ(m.sunAzimuth(), dusk.azimuth);
    EXPECT_EQ(m.sunElevation(), dusk.elevation);
    EXPECT_EQ(m.sunInfo().rfind(formatted("Sun %.0f\u00b0 up, bearing ", dusk.elevation), 0), 0u)
        << m.sunInfo();
    EXPECT_NE(m.sunInfo().find(" \u00b7 Dusk\nSunrise "), std::string::npos);
    EXPECT_NE(m.sunInfo().find(" \u00b7 UTC+10 \u00b7 approximate site"), std::string::npos) << m.sunInfo();

    m.setSunClock(minuteBelow(-8.0)); // night: the night preset's angles stay
    const EnvironmentPreset night = EnvironmentPreset::preset(TimeOfDay::night);
    EXPECT_EQ(m.time(), TimeOfDay::night);
    EXPECT_TRUE(m.sunByDate());
    EXPECT_EQ(m.sunAzimuth(), double(night.sunAzimuthDeg));
    EXPECT_EQ(m.sunElevation(), double(night.sunElevationDeg));
    EXPECT_NE(m.sunInfo().find("\u00b0 below the horizon \u00b7 Night (moonlight)"), std::string::npos);
    EXPECT_TRUE(m.envDirty);
}

TEST_F(LookFixture, SiteTextsAndPolarDays) {
    // A site of the scene without its own offset: its coordinates, the fallback's offset, not approximate.
    start(R"({"site": {"latitude": 52.2, "longitude": 0.12}})");
    AppModel& m = *model;
    m.setSunDate(*LocalCalendar::noon({2024, 3, 20}));
    m.setSunByDate(true);
    EXPECT_NE(m.sunInfo().find(" \u00b7 UTC+10"), std::string::npos);
    EXPECT_EQ(m.sunInfo().find("approximate"), std::string::npos);
    // At the pole's midsummer the sun neither rises nor sets.
    m.scene.site = SceneDescription::SiteDef{80.0, 10.0, 1.0};
    m.setSunDate(*LocalCalendar::noon({2024, 6, 21}));
    EXPECT_NE(m.sunInfo().find("\nSunrise none, sunset none \u00b7 UTC+1"), std::string::npos) << m.sunInfo();
}

TEST_F(LookFixture, IndoorDecisionWaitsForTheReadingToHold) {
    start(
        R"({"cameras": [{"name": "Inside", "eye": [0, 1.5, 0], "target": [0, 1.5, -1], "exposure_ev": 1.5}]})");
    AppModel& m = *model;
    m.setCameraSelection("Inside");
    double now = host->mediaTime();
    m.refreshLook(now, true);
    EXPECT_EQ(m.interiorState, std::optional<bool>(true));
    EXPECT_EQ(m.targetExposureEV, 1.5f);
    EXPECT_EQ(m.lookLabel().rfind("interior \u00b7 WB ", 0), 0u);
    EXPECT_NE(m.lookLabel().find(" \u00b7 camera +1.5 EV"), std::string::npos) << m.lookLabel();

    // The free camera walks out: the exterior look only after 0.3 s outdoors; back in time keeps the inside.
    m.becomeFreeCamera();
    m.eye = float3(20, 1.5f, 0);
    m.refreshLook(now += 0.1, false);
    EXPECT_EQ(m.interiorState, std::optional<bool>(true));
    EXPECT_EQ(m.targetExposureEV, 1.5f); // still the preset's look indoors
    m.eye = float3(0, 1.5f, 0);
    m.refreshLook(now += 0.1, false);
    m.eye = float3(20, 1.5f, 0);
    m.refreshLook(now += 0.25, false);
    EXPECT_EQ(m.interiorState, std::optional<bool>(true)); // the candidate started again
    m.refreshLook(now += 0.25, false);
    EXPECT_EQ(m.interiorState, std::optional<bool>(true)); // 0.25 s outdoors is not enough
    m.refreshLook(now += 0.1, false);
    EXPECT_EQ(m.interiorState, std::optional<bool>(false));
    EXPECT_EQ(m.targetExposureEV, 0.0f); // outdoors the indoor preset's look is dropped
    EXPECT_EQ(m.lookLabel().rfind("exterior \u00b7 WB ", 0), 0u);
}

TEST_F(LookFixture, EasingEndsExactlyOnItsTarget) {
    start(R"({"cameras": []})");
    AppModel& m = *model;
    const float3 target = m.renderer->whiteBalanceGains();
    m.shownGains = target * float3(3.0f, 1.0f, 0.3f);
    m.shownExposureEV = 2.0f;
    m.targetExposureEV = 0;
    int frames = 0;
    while ((*m.shownGains != target || *m.shownExposureEV != 0.0f) && frames < 1000) {
        m.needsDisplay = false;
        m.easeLook(1.0f / 60.0f);
        EXPECT_TRUE(m.needsDisplay || (*m.shownGains == target && *m.shownExposureEV == 0.0f));
        ++frames;
    }
    EXPECT_EQ(*m.shownGains, target);
    EXPECT_EQ(*m.renderer->displayGainsOverride, target);
    EXPECT_EQ(m.renderer->settings.cameraExposureEV, 0.0f);
    // About half a second per e-fold of a large jump: well under two seconds at 60 Hz.
    EXPECT_GT(frames, 30);
    EXPECT_LT(frames, 120);
    // Unusable shown gains are replaced at once; a zero step moves nothing.
    m.shownGains = float3(NAN, 1, 1);
    m.easeLook(0);
    EXPECT_EQ(*m.shownGains, target);
}

} // namespace
} // namespace qm
