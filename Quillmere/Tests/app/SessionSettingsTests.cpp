// Session state and settings: saved preferences and their checks, persistence off in QA modes, the chains
// between settings, the denoiser guides, start-up from option sets, and the session log.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures/SessionFixtures.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"

namespace qm {
namespace {

using fixtures::MapPreferences;
using fixtures::TestHost;

// Holds the two owners a test needs: the host, to inspect saved preferences, printed lines and
// exit status, and the model under test. Members are destroyed in reverse order, so this reference
// to the model goes before the one to the host.
struct Session {
    std::shared_ptr<TestHost> host;
    std::shared_ptr<AppModel> model;
};

// A session with no model file (so nothing loads) and, unless asked, no renderer.
Session makeSession(std::vector<std::string> args = {}, bool withRenderer = false,
                    std::map<std::string, MapPreferences::Value, std::less<>> prefs = {}) {
    // The arguments and preferences arrive by value, so a caller's table row can be reused after
    // its session is built.
    Session s;
    s.host = std::make_shared<TestHost>();
    // Filled before the model is created, because the settings are read during creation; values
    // put in afterwards would not be loaded.
    s.host->prefs.values = std::move(prefs);
    const std::string nowhere = ::testing::TempDir() + "/quillmere-no-such-folder";
    // Put at the front, so the options a test passes keep their own order after it.
    args.insert(args.begin(), {"--model", nowhere + "/none.glb"});
    s.model =
        AppModel::create(fixtures::optionsFor(args), s.host, fixtures::testServices(nowhere, withRenderer));
    return s;
}

// Same as makeSession but with the preferences first and no renderer, for tests where the saved
// values are the point and options are the exception.
Session withPrefs(std::map<std::string, MapPreferences::Value, std::less<>> prefs,
                  std::vector<std::string> args = {}) {
    return makeSession(std::move(args), false, std::move(prefs));
}

// Each row starts a fresh session from its stored values and checks all six settings, so a bad
// value must leave its own setting at the default and must not disturb the others.
TEST(SessionPreferences, LoadPrefsTakesOnlyValuesInRange) {
    using V = MapPreferences::Value;
    struct Case {
        const char* name;
        std::map<std::string, V, std::less<>> stored;
        double renderScale;
        std::int64_t targetSpp, finalWidth, finalHeight, finalSpp;
        double idleDelay;
    };
    // NaN compares false with every bound, so a plain range clamp would let it through; the last
    // row checks that it is refused and the delay stays at 0.25.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two kinds of correction appear here. Counts and sizes out of range are refused and the
    // default stays, while the idle delay is pulled to the nearest bound, 5 to 2.0 and 0.01 to
    // 0.1. The size counts as a pair: a width of 800 with no height leaves 1920 x 1080, and so
    // does 15 x 16, because 16 is the smallest side accepted. A target of 0 is valid and differs
    // from -5, which is refused.
    const Case cases[] = {
        {"nothing saved", {}, 0.5, 1024, 1920, 1080, 1024, 0.25},
        {"scale 1", {{"qm.renderScale", V(1.0)}}, 1.0, 1024, 1920, 1080, 1024, 0.25},
        {"scale 0.75 becomes 0.5", {{"qm.renderScale", V(0.75)}}, 0.5, 1024, 1920, 1080, 1024, 0.25},
        {"scale as text", {{"qm.renderScale", V(std::string("1"))}}, 1.0, 1024, 1920, 1080, 1024, 0.25},
        {"target 0 (no limit)", {{"qm.targetSpp", V(std::int64_t(0))}}, 0.5, 0, 1920, 1080, 1024, 0.25},
        {"target negative refused",
         {{"qm.targetSpp", V(std::int64_t(-5))}},
         0.5,
         1024,
         1920,
         1080,
         1024,
         0.25},
        {"target past the sample counter refused",
         {{"qm.targetSpp", V(std::int64_t(1) << 40)}},
         0.5,
         1024,
         1920,
         1080,
         1024,
         0.25},
        {"width without height",
         {{"qm.finalWidth", V(std::int64_t(800))}},
         0.5,
         1024,
         1920,
         1080,
         1024,
         0.25},
        {"16 x 16",
         {{"qm.finalWidth", V(std::int64_t(16))}, {"qm.finalHeight", V(std::int64_t(16))}},
         0.5,
         1024,
         16,
         16,
         1024,
         0.25},
        {"15 refused",
         {{"qm.finalWidth", V(std::int64_t(15))}, {"qm.finalHeight", V(std::int64_t(16))}},
         0.5,
         1024,
         1920,
         1080,
         1024,
         0.25},
        {"absurd side refused",
         {{"qm.finalWidth", V(1e12)}, {"qm.finalHeight", V(std::int64_t(100))}},
         0.5,
         1024,
         1920,
         1080,
         1024,
         0.25},
        {"final spp 0 refused", {{"qm.finalSpp", V(std::int64_t(0))}}, 0.5, 1024, 1920, 1080, 1024, 0.25},
        {"final spp 64", {{"qm.finalSpp", V(std::int64_t(64))}}, 0.5, 1024, 1920, 1080, 64, 0.25},
        {"idle 5 clamps to 2", {{"qm.idleDelay", V(5.0)}}, 0.5, 1024, 1920, 1080, 1024, 2.0},
        {"idle 0.01 clamps to 0.1", {{"qm.idleDelay", V(0.01)}}, 0.5, 1024, 1920, 1080, 1024, 0.1},
        {"idle NaN refused", {{"qm.idleDelay", V(nan)}}, 0.5, 1024, 1920, 1080, 1024, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Session s = withPrefs(c.stored);
        const AppModel& m = *s.model;
        // Exact comparison works for these doubles because 0.5, 0.25, 1 and 2 have exact binary
        // forms, and 0.1 is expected to be the very bound the clamp returns.
        EXPECT_EQ(m.renderScale(), c.renderScale);
        EXPECT_EQ(m.targetSpp(), c.targetSpp);
        EXPECT_EQ(m.finalWidth(), c.finalWidth);
        EXPECT_EQ(m.finalHeight(), c.finalHeight);
        EXPECT_EQ(m.finalSpp(), c.finalSpp);
        EXPECT_EQ(m.idleDelay(), c.idleDelay);
    }
}

// Loading also normalises the store: 0.75 is read, becomes 0.5 and is saved as 0.5. Booleans are
// accepted as an integer or as text, so 0 and "NO" both read as false.
TEST(SessionPreferences, ReadValuesAreWrittenBackAndBooleansConverted) {
    using V = MapPreferences::Value;
    const Session s = withPrefs({{"qm.renderScale", V(0.75)},
                                 {"qm.previewDenoise", V(std::int64_t(0))},
                                 {"qm.autoReload", V(std::string("NO"))},
                                 {"qm.finalDenoise", V(true)},
                                 {"qm.realtime", V(false)}});
    EXPECT_FALSE(s.model->previewDenoise());
    EXPECT_FALSE(s.model->autoReload());
    EXPECT_TRUE(s.model->finalDenoise());
    EXPECT_FALSE(s.model->realtimeWhileMoving());
    EXPECT_EQ(std::get<double>(s.host->prefs.values.at("qm.renderScale")), 0.5);
    // std::get throws if the variant holds another type, so this also checks that the text "NO"
    // was replaced by a real boolean and not merely understood as one.
    EXPECT_EQ(std::get<bool>(s.host->prefs.values.at("qm.autoReload")), false);
    // Saved at once on every assignment; "qm.realtime" only when it changes.
    s.model->setFinalWidth(800);
    EXPECT_EQ(std::get<std::int64_t>(s.host->prefs.values.at("qm.finalWidth")), 800);
    // Taken after the width was saved, so that write is not counted. The setting was loaded as
    // false, which makes the next assignment a repeat that must leave the count alone.
    const auto writes = s.host->prefs.writes;
    s.model->setRealtimeWhileMoving(false);
    EXPECT_EQ(s.host->prefs.writes, writes);
}

// The four options are ones that drive a run by themselves, and such a run must neither depend on
// a user's saved settings nor alter them.
TEST(SessionPreferences, QAModesNeitherReadNorWrite) {
    using V = MapPreferences::Value;
    for (const std::vector<std::string>& qa :
         std::vector<std::vector<std::string>>{{"--ui-selftest", ::testing::TempDir()},
                                               {"--snapshot-after", "5"},
                                               {"--capture-window", ::testing::TempDir() + "/w.png"},
                                               {"--idle-capture", "1", ::testing::TempDir() + "/idle"}}) {
        SCOPED_TRACE(qa.front());
        // Both sides are stored because a width alone is refused even in a normal session; with
        // one side, seeing 1920 would not show that reading was off.
        const Session s = withPrefs(
            {{"qm.finalWidth", V(std::int64_t(640))}, {"qm.finalHeight", V(std::int64_t(480))}}, qa);
        EXPECT_FALSE(s.model->persist());
        EXPECT_EQ(s.model->finalWidth(), 1920);
        s.model->setFinalWidth(800);
        s.model->setAutoReload(false);
        // A count of zero covers the write-back at load as well as the two assignments above. The
        // saved width then stays 640 although the session now has 800.
        EXPECT_EQ(s.host->prefs.writes, 0);
        EXPECT_EQ(std::get<std::int64_t>(s.host->prefs.values.at("qm.finalWidth")), 640);
    }
}

// The two settings are linked both ways: hiding the roof picks a cut, and picking a cut decides
// whether the roof is hidden. The count of changes guards against one setter calling the other and
// bouncing the cut through an extra value.
TEST(SessionSettings, CutawayAndHideRoofFollowEachOtherWithOneChange) {
    struct Case {
        const char* name;
        Cutaway startCut;
        std::function<void(AppModel&)> change;
        Cutaway cut;
        bool hideRoof;
        int cutChanges;
    };
    // The link is not one to one. Showing the roof goes back to the whole house from any cut tried
    // here, but the ground floor cut leaves the roof hidden and must not be turned into noRoof by
    // the chain.
    const Case cases[] = {
        {"hide roof on the whole house", Cutaway::whole, [](AppModel& m) { m.setHideRoof(true); },
         Cutaway::noRoof, true, 1},
        {"roof back from the first floor", Cutaway::firstFloor, [](AppModel& m) { m.setHideRoof(false); },
         Cutaway::whole, false, 1},
        {"ground floor keeps the roof hidden", Cutaway::noRoof,
         [](AppModel& m) { m.setCutaway(Cutaway::groundFloor); }, Cutaway::groundFloor, true, 1},
        {"whole house shows the roof", Cutaway::groundFloor,
         [](AppModel& m) { m.setCutaway(Cutaway::whole); }, Cutaway::whole, false, 1},
        {"the same cut again changes nothing", Cutaway::noRoof,
         [](AppModel& m) { m.setCutaway(Cutaway::noRoof); }, Cutaway::noRoof, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Session s = makeSession();
        AppModel& m = *s.model;
        // The starting cut is set before the observer is added and the flag is cleared after it,
        // so neither the count nor geomDirty carries anything over from the set-up.
        m.setCutaway(c.startCut);
        m.geomDirty = false;
        // Count the assignments that changed the cut-away's value.
        int cutChanges = 0;
        Cutaway old = m.cutaway();
        // The value is remembered at willChange and compared at didChange, so an assignment of the
        // same cut is not counted even if observers are told about it.
        m.observers().add([&](AppModel::Property p, ChangePhase phase) {
            if (p != AppModel::Property::cutaway) return;
            if (phase == ChangePhase::willChange)
                old = m.cutaway();
            else if (m.cutaway() != old)
                ++cutChanges;
        });
        c.change(m);
        EXPECT_EQ(m.cutaway(), c.cut);
        EXPECT_EQ(m.hideRoof(), c.hideRoof);
        EXPECT_EQ(cutChanges, c.cutChanges);
        // The geometry is marked dirty exactly when the cut changed; choosing noRoof again while
        // it is already noRoof must leave the flag clear.
        EXPECT_EQ(m.geomDirty, c.cutChanges > 0);
    }
}

// An observer is given the property and the phase but no value, so it reads the getter. That works
// only if willChange is sent before the new value is stored and didChange after it.
TEST(SessionSettings, ObserversHearBeforeAndAfterWithTheOldValueFirst) {
    const Session s = makeSession();
    AppModel& m = *s.model;
    std::vector<std::pair<double, ChangePhase>> seen;
    m.observers().add([&](AppModel::Property p, ChangePhase phase) {
        if (p == AppModel::Property::exposure) seen.emplace_back(m.exposure(), phase);
    });
    m.setExposure(1.5);
    // Fatal on failure, because the next two lines index the vector.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(0.0, ChangePhase::willChange));
    EXPECT_EQ(seen[1], std::make_pair(1.5, ChangePhase::didChange));
    // Assigning the current value asks for a presentation but notes no input.
    m.lastInput = -10;
    // Cleared along with setting lastInput to -10, a marker the test can recognise, so the
    // repeated assignment shows which of the two it touches.
    m.needsDisplay = false;
    m.setExposure(1.5);
    EXPECT_TRUE(m.needsDisplay);
    EXPECT_EQ(m.lastInput, -10);
}

// Sun by date computes the sun's position from the date and clock, while a time of day or a
// dragged angle sets it directly. A direct choice must win, or the computed position would replace
// it.
TEST(SessionSettings, TimeWhileSunByDateIsOnTurnsItOff) {
    const Session s = makeSession({"--date", "2024-06-21", "--clock", "10:00"});
    AppModel& m = *s.model;
    // These check the starting point: if the options had not turned sun by date on, the
    // expectations that it is off below would pass without testing anything.
    ASSERT_TRUE(m.sunByDate());
    ASSERT_FALSE(m.sunInfo().empty());
    const double date = m.sunDate(), clock = m.sunClock();
    m.setTime(TimeOfDay::night);
    EXPECT_FALSE(m.sunByDate());
    EXPECT_EQ(m.sunInfo(), "");
    const EnvironmentPreset night = EnvironmentPreset::preset(TimeOfDay::night);
    // The preset's angles are converted to double in the same way as the model's, so the
    // comparison can be exact.
    EXPECT_EQ(m.sunAzimuth(), double(night.sunAzimuthDeg));
    EXPECT_EQ(m.sunElevation(), double(night.sunElevationDeg));
    EXPECT_TRUE(m.envDirty);
    EXPECT_TRUE(m.lookDirty);

    // Dragging the azimuth also turns it off and keeps the date and clock.
    m.setSunByDate(true);
    ASSERT_TRUE(m.sunByDate());
    // Ten degrees are added so the azimuth really differs from the current one. The saved date and
    // clock must survive, so that turning sun by date on again can resume from them.
    m.setSunAzimuth(m.sunAzimuth() + 10);
    EXPECT_FALSE(m.sunByDate());
    EXPECT_EQ(m.sunDate(), date);
    EXPECT_EQ(m.sunClock(), clock);
}

// The guides are wanted when either denoise setting is on. Accumulation restarts when they turn on
// in preview mode, but not when they turn off, and not in a final render, whose samples are kept.
TEST(SessionSettings, DenoiserGuidesFollowEitherDenoiseSetting) {
    struct Case {
        const char* name;
        bool guidesBefore, preview, final;
        RenderMode mode;
        bool guidesAfter, restarted;
    };
    const Case cases[] = {
        {"preview on turns guides on and restarts", false, true, false, RenderMode::preview, true, true},
        {"already on: nothing", true, true, false, RenderMode::preview, true, false},
        {"final on alone turns them on", false, false, true, RenderMode::preview, true, true},
        {"both off stops them without a restart", true, false, false, RenderMode::preview, false, false},
        {"turned on in a final render keeps its samples", false, true, false, RenderMode::final, true, false},
        {"preview off while final on changes nothing", true, false, true, RenderMode::preview, true, false},
    };
    // One session serves all rows, so settings carry over from row to row; that is why each pass
    // assigns the mode and both denoise settings, even where the row is about one of them.
    const Session s = makeSession({}, true);
    AppModel& m = *s.model;
    ASSERT_TRUE(m.renderer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.setMode(c.mode);
        m.renderer->temporal.writeDenoiserGuides = c.guidesBefore;
        // Read after setMode, so a restart caused by changing the mode would not be taken for one
        // caused by the guides.
        const auto generation = m.renderer->accumulationGeneration;
        m.lastInput = -10;
        // Assigned without their chains running first, then the rule applied once.
        m.setFinalDenoise(c.final);
        // The first setter can already have switched the guides, so the row's starting value is
        // put back. In the fourth row preview denoise is already off from the row before, yet the
        // guides must go from on to off, so the rule has to run on a repeated value too.
        m.renderer->temporal.writeDenoiserGuides = c.guidesBefore;
        m.setPreviewDenoise(c.preview);
        EXPECT_EQ(m.renderer->temporal.writeDenoiserGuides, c.guidesAfter);
        EXPECT_EQ(m.renderer->accumulationGeneration != generation, c.restarted);
        // Noting input goes together with a restart: lastInput leaves its marker value of -10 in
        // exactly the rows that restart.
        EXPECT_EQ(m.lastInput != -10, c.restarted);
    }
}

// Each option set is checked on a session with a path tracer and again without one, because the
// settings must not depend on whether a renderer could be made.
TEST(SessionStartup, OptionSetsGiveTheirState) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(const AppModel&)> check;
    };
    // The checks that use this capture it by reference, so it has to be declared before the table
    // and outlive it.
    const EnvironmentPreset day = EnvironmentPreset::preset(TimeOfDay::day);
    const Case cases[] = {
        {"no options",
         {},
         [&](const AppModel& m) {
             EXPECT_EQ(m.time(), TimeOfDay::day);
             EXPECT_EQ(m.sunAzimuth(), double(day.sunAzimuthDeg));
             EXPECT_EQ(m.sunElevation(), double(day.sunElevationDeg));
             EXPECT_EQ(m.cutaway(), Cutaway::whole);
             EXPECT_EQ(m.exposure(), 0);
             EXPECT_TRUE(m.lightsOn());
             EXPECT_EQ(m.lightIntensity(), 1);
             EXPECT_EQ(m.toneMapper(), ToneMapper::agx);
             EXPECT_TRUE(m.persist());
             EXPECT_FALSE(m.sunByDate());
         }},
        {"--hide-roof",
         {"--hide-roof"},
         [](const AppModel& m) {
             EXPECT_EQ(m.cutaway(), Cutaway::noRoof);
             EXPECT_TRUE(m.hideRoof());
         }},
        {"--cutaway first-floor --hide-roof",
         {"--cutaway", "first-floor", "--hide-roof"},
         [](const AppModel& m) { EXPECT_EQ(m.cutaway(), Cutaway::firstFloor); }},
        {"--sun-azimuth 200",
         {"--sun-azimuth", "200"},
         [&](const AppModel& m) {
             EXPECT_EQ(m.sunAzimuth(), 200);
             EXPECT_EQ(m.sunElevation(), double(day.sunElevationDeg));
             EXPECT_FALSE(m.sunByDate());
         }},
        {"--date without --clock",
         {"--date", "2024-06-21"},
         [](const AppModel& m) {
             // The clock is in minutes after midnight: 720 / 60 = 12, so a date without a clock
             // means noon, which the local hour below confirms.
             EXPECT_EQ(m.sunClock(), 720);
             EXPECT_TRUE(m.sunByDate());
             // The date is seconds since the epoch and is read back in local time, so the day and
             // hour hold in whichever time zone the test runs.
             const std::time_t t = std::time_t(m.sunDate());
             std::tm local{};
             localtime_r(&t, &local);
             // std::tm counts years from 1900 and months from 0, so 2024 is stored as 124 and June
             // as 5.
             EXPECT_EQ(local.tm_year + 1900, 2024);
             EXPECT_EQ(local.tm_mon + 1, 6);
             EXPECT_EQ(local.tm_mday, 21);
             EXPECT_EQ(local.tm_hour, 12);
         }},
        {"--time night --exposure 1.5 --no-lights",
         {"--time", "night", "--exposure", "1.5", "--no-lights"},
         [](const AppModel& m) {
             EXPECT_EQ(m.time(), TimeOfDay::night);
             EXPECT_EQ(m.exposure(), 1.5);
             EXPECT_FALSE(m.lightsOn());
         }},
        {"--snapshot-after",
         {"--snapshot-after", "3"},
         [](const AppModel& m) {
             EXPECT_FALSE(m.realtimeWhileMoving());
             EXPECT_FALSE(m.persist());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // The temporary session lives until the end of the full statement, so the model reference
        // stays valid for the whole check.
        c.check(*makeSession(c.args, true).model);
        // Without a path tracer the settings are the same, and the session keeps the error and goes no
        // further (no preview snapshot set-up).
        const Session bare = makeSession(c.args, false);
        // The snapshot row is skipped here because its set-up comes after the point where a
        // session without a path tracer stops.
        if (!bare.model->options.snapshotAfterFrames) c.check(*bare.model);
        EXPECT_EQ(bare.model->startupError(), std::optional<std::string>("no ray-tracing device"));
        EXPECT_FALSE(bare.model->renderer);
        EXPECT_EQ(bare.model->modelSummary(), "No model loaded");
    }
}

// An option given on the command line goes through the same saving as a change by the user, so
// --denoise is in the preferences afterwards. The absent model is reported twice, briefly in the
// summary and with advice in the banner, and does not stop start-up.
TEST(SessionStartup, DenoiseIsSavedAndAMissingModelGetsTheBanner) {
    const Session s = makeSession({"--denoise"}, true);
    AppModel& m = *s.model;
    EXPECT_TRUE(m.finalDenoise());
    EXPECT_EQ(std::get<bool>(s.host->prefs.values.at("qm.finalDenoise")), true);
    ASSERT_TRUE(m.renderer);
    EXPECT_TRUE(m.renderer->asyncLightGrid);
    EXPECT_EQ(m.renderer->temporal.mfxReuseGrowth, 1.25f);
    EXPECT_FALSE(m.renderer->temporal.mfxSynchronous);
    EXPECT_FALSE(m.raster);
    ASSERT_FALSE(m.logLines().empty());
    // The fixture services supply no raster renderer, and the session must say so in its log while
    // the path tracer carries on alone.
    EXPECT_EQ(
        m.logLines().front(),
        "realtime viewport unavailable (the raster renderer is not part of this build) - path tracing only");
    const std::string path = ::testing::TempDir() + "/quillmere-no-such-folder/none.glb";
    EXPECT_EQ(m.modelSummary(), "No model at " + path);
    EXPECT_EQ(m.banner(),
              std::optional<std::string>("The default model " + path +
                                         " was not found. Use File \u203a Open Model\u2026 to pick a glb."));
    EXPECT_FALSE(m.hasModel());
}

// Uses the standard services instead of the fixture ones, so this test needs a machine on which
// both renderers can be created.
TEST(SessionStartup, TheProgramsServicesMakeBothRenderers) {
    auto host = std::make_shared<TestHost>();
    AppServices services = AppServices::standard();
    // Just the places come from the fixtures; the parts that make the renderers stay as the
    // program has them.
    services.places = fixtures::testServices(::testing::TempDir() + "/none").places;
    const auto model = AppModel::create(fixtures::optionsFor({}), host, services);
    ASSERT_TRUE(model->renderer);
    // The first log line is added to a failure message as a likely reason; the check for an empty
    // log is needed because front() on an empty container is undefined.
    ASSERT_TRUE(model->raster) << (model->logLines().empty() ? "" : model->logLines().front());
    // Compared with the build's constant rather than with true, so the test holds in builds with
    // and without the hybrid display.
    EXPECT_EQ(model->hybridCapable(), AppModel::hybridDisplayBuilt);
    EXPECT_TRUE(model->raster->log);
    EXPECT_TRUE(model->renderer->log);
}

TEST(SessionStartup, ASelfTestThisBuildCannotRunFailsInsteadOfRunningOn) {
    auto host = std::make_shared<TestHost>();
    const std::string none = ::testing::TempDir() + "/none";
    const auto model = AppModel::create(fixtures::optionsFor({"--ui-selftest", ::testing::TempDir() + "/st"}),
                                        host, fixtures::testServices(none));
    // The exit is queued, not taken inside create, so the host's clock has to move before there is
    // a status to look at.
    host->advance(0.1);
    ASSERT_TRUE(host->exitStatus);
    EXPECT_EQ(*host->exitStatus, 1);
    EXPECT_NE(std::find(host->printed.begin(), host->printed.end(),
                        "FAIL self-test: the UI self-test is not part of this build yet"),
              host->printed.end());
}

// The host's clock is moved by the test, so the delays are checked exactly and without waiting.
// Both results of the capture are tried, since the exit status has to tell a script whether the
// picture was written.
TEST(SessionStartup, WindowCaptureSchedulesItsActions) {
    const std::string png = ::testing::TempDir() + "/capture.png";
    for (const bool ok : {true, false}) {
        auto host = std::make_shared<TestHost>();
        AppServices services = fixtures::testServices(::testing::TempDir() + "/none");
        std::vector<std::pair<std::string, double>> events;
        services.scrollSidebarToBottom = [&](AppModel& m) {
            events.emplace_back("bottom", m.host().mediaTime());
        };
        // Calls done at once with the result under test; the session turns that into the exit
        // status, true to 0 and false to 1.
        services.captureWindow = [&](AppModel& m, const std::filesystem::path& p,
                                     std::function<void(bool)> done) {
            EXPECT_EQ(p, png);
            events.emplace_back("capture", m.host().mediaTime());
            done(ok);
        };
        auto model = AppModel::create(fixtures::optionsFor({"--capture-window", png, "--capture-after", "2",
                                                            "--capture-ui", "bottom,rooms"}),
                                      host, services);
        // "rooms" is applied during creation, before the clock moves, whereas "bottom" waits for
        // its scheduled time. The log was not asked for and stays closed.
        EXPECT_TRUE(model->roomsExpanded());
        EXPECT_FALSE(model->logExpanded());
        // Times are measured from here because the host's clock need not start at zero. Advancing
        // by 3 passes both the scroll at 1 second and the capture at 2.
        const double t0 = host->mediaTime();
        host->advance(3);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].first, "bottom");
        EXPECT_DOUBLE_EQ(events[0].second - t0, 1.0);
        EXPECT_EQ(events[1].first, "capture");
        EXPECT_DOUBLE_EQ(events[1].second - t0, 2.0);
        EXPECT_EQ(host->exitStatus, std::optional<int>(ok ? 0 : 1));
    }
    // A session gone before the capture ends the process with status 1.
    auto host = std::make_shared<TestHost>();
    // The returned pointer is dropped, so the session is gone before its capture is due at 1
    // second. The queued task must cope with that and still end the process, or a script would
    // wait forever.
    AppModel::create(fixtures::optionsFor({"--capture-window", png, "--capture-after", "1"}), host,
                     fixtures::testServices(::testing::TempDir() + "/none"));
    host->advance(2);
    EXPECT_EQ(host->exitStatus, std::optional<int>(1));
}

TEST(SessionStartup, ExitsWaitingInTheQueueLetTheHostGo) {
    // The exits that QA runs queue at start-up hold the host weakly: the test host keeps its waiting tasks,
    // so a strong hold would keep it, and everything it holds, alive for good.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"--snapshot-after", "3"}, false}, // no path tracer: the failure line, then status 1
        {{"--ui-selftest", ::testing::TempDir() + "/st"}, true}, // a self-test this build cannot run
        {{"--capture-window", ::testing::TempDir() + "/capture.png"}, true},
    };
    for (const auto& [args, withRenderer] : cases) {
        SCOPED_TRACE(args.front());
        Session s = makeSession(args, withRenderer);
        // Without a waiting task nothing could hold the host, and the check below would pass
        // without proving anything.
        ASSERT_GT(s.host->waitingTasks(), 0u);
        const std::weak_ptr<TestHost> host = s.host;
        // The model is released first and then the test's own reference. If a queued task held the
        // host strongly, the host would own the task and the task the host, and the weak pointer
        // would never expire.
        s.model.reset();
        s.host.reset();
        EXPECT_TRUE(host.expired());
    }
}

TEST(SessionLog, KeepsTheLast400LinesAndPrintsThemAll) {
    const Session s = makeSession();
    AppModel& m = *s.model;
    // Start-up may have printed already, so the count is taken as a difference.
    const std::size_t printedBefore = s.host->printed.size();
    for (int i = 1; i <= 401; ++i) m.appendLog("line " + std::to_string(i));
    ASSERT_EQ(m.logLines().size(), 400u);
    EXPECT_EQ(m.logLines().front(), "line 2");
    EXPECT_EQ(m.logLines().back(), "line 401");
    EXPECT_EQ(s.host->printed.size() - printedBefore, 401u);
}

// While the quiet flag is set, geometry lines are still printed but stay out of the session log,
// so frequent geometry changes do not push other lines out of it. Lines of other kinds are logged
// as usual.
TEST(SessionLog, RendererLogKeepsInteractiveGeometryLinesOutOfTheSessionLog) {
    const Session s = makeSession();
    AppModel& m = *s.model;
    // Fetched before the flag is set, so the function has to look at the flag at each call and not
    // keep the value from when it was made.
    const auto log = m.rendererLog();
    m.quietGeometryLog = true;
    log("geometry: 2 tris");
    log("textures: none");
    m.quietGeometryLog = false;
    log("geometry: 4 tris");
    const std::vector<std::string> expected = {"textures: none", "geometry: 4 tris"};
    // Looks at the last two lines, because start-up lines may come before them. The first geometry
    // line would show up here if it had been logged.
    EXPECT_EQ(std::vector<std::string>(m.logLines().end() - 2, m.logLines().end()), expected);
    EXPECT_EQ(s.host->printed.back(), "geometry: 4 tris");
    // Three lines were printed in order, so the quiet one is third from the end, which shows it
    // was printed and not dropped.
    EXPECT_EQ(s.host->printed[s.host->printed.size() - 3], "geometry: 2 tris");
}

} // namespace
} // namespace qm
