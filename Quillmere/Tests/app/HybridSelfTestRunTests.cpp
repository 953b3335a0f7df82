// The hybrid self-test's tasks on a scripted session (a hand-driven clock, no window): the keep-walking task
// turns until it is cancelled and ends with the session, the capture awaitable believes a capture only with
// its file, a session without a realtime renderer ends the run after its first check, and a whole run with
// both renderers on a tiny house and view reports its ten checks.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/HybridSelfTestRun.hpp"
#include "app/LayerSurface.hpp"
#include "app/UISelfTest.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "gpu/DrawableLayer.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {
namespace {

using fixtures::TestHost;

// How the scripted window capture behaves: what it reports, whether it writes the file, and after how long.
struct FakeCapture {
    bool reports = true;
    bool writes = true;
    double after = 0.4;
    int calls = 0;
};

struct ScriptedSession {
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    fixtures::TempFolder folder{"qm-hybrid-selftest"};
    std::shared_ptr<FakeCapture> fake = std::make_shared<FakeCapture>();
    std::shared_ptr<AppModel> model;

    explicit ScriptedSession(bool withCapture = true, bool realtime = false) {
        AppServices services = fixtures::testServices(folder.path);
        std::vector<std::string> args = {"--model", (folder.path / "house.glb").string()};
        if (realtime) {
            // A room of 3 x 3 m under a roof at 2.5 m (a small probe grid), a camera with its own white
            // balance, and the realtime renderer.
            glbw::Document doc;
            const int floor = fixtures::addTriangleMesh(doc, fixtures::square(0, 0, 0, 1.5f));
            const int roof = fixtures::addTriangleMesh(doc, fixtures::square(0, 2.5f, 0, 1.5f));
            doc.setDefaultScene(
                doc.addScene({"", {fixtures::addMeshNode(doc, floor), fixtures::addMeshNode(doc, roof)}}));
            doc.write(folder.path / "house.glb");
            fixtures::writeText(folder.path / "scene.json", R"({"version": 1, "cameras": [
                {"name": "Hall", "eye": [0, 1.5, -1.2], "target": [0, 1.4, 1.5]},
                {"name": "Desk", "eye": [-1, 1.5, -1], "target": [1, 1.2, 1], "wb_kelvin": 3400}]})");
            args.insert(args.end(), {"--scene", (folder.path / "scene.json").string()});
            services.makeRaster = AppServices::standard().makeRaster;
        } else {
            fixtures::writeHouse(folder.path / "house.glb");
        }
        if (withCapture) {
            TestHost* h = host.get();
            services.captureWindow = [h, fake = fake](AppModel&, const std::filesystem::path& png,
                                                      std::function<void(bool)> done) {
                fake->calls += 1;
                h->schedule(fake->after, [fake, png, done] {
                    if (fake->writes) std::ofstream(png) << "png";
                    done(fake->reports);
                });
            };
        }
        model = AppModel::create(fixtures::optionsFor(args), host, services);
    }

    // Draws frames of 1/30 s of the hand-driven clock into a small view for `seconds`, letting the device's
    // work of each frame (raster frames, strips, bake steps) finish in real time.
    void drawFrames(double seconds) {
        if (!surface) surface = fixtures::attachFixedView(*model, 48, 32);
        for (double t = 0; t < seconds; t += 1.0 / 30) {
            host->advance(1.0 / 30);
            model->draw();
            MainThreadQueue::shared().pumpUntil(
                [&] { return model->inflight == 0 && model->ptInflight == 0 && !model->bakeInflight; }, 30.0,
                0.0005);
            MainThreadQueue::shared().runPending();
        }
    }
    std::shared_ptr<LayerSurface> surface;
};

MainThreadTask<> captureInto(AppModel& session, std::filesystem::path png, std::optional<bool>& out) {
    out = co_await HybridSelfTest::capture(session, std::move(png));
}

MainThreadTask<> runInto(AppModel& session, std::filesystem::path dir, SelfTestCheck check,
                         std::optional<int>& out) {
    out = co_await HybridSelfTest::run(session, std::move(dir), std::move(check));
}

// Starts the hybrid self-test on the session, its check lines gathered into `lines` and its result into
// `result`.
MainThreadTaskHandle startRun(ScriptedSession& s, std::vector<std::string>& lines,
                              std::optional<int>& result) {
    const SelfTestCheck check = [&lines](const std::string& name, bool passed, const std::string& detail) {
        lines.push_back(UISelfTest::checkLine(name, passed, detail));
    };
    return runInto(*s.model, s.folder.path, check, result).start(*s.host, s.model);
}

TEST(HybridSelfTestRun, KeepWalkingTurnsUntilCancelled) {
    ScriptedSession s;
    ASSERT_TRUE(s.model->hasModel());
    const float yaw0 = s.model->yaw;
    MainThreadTaskHandle walker = HybridSelfTest::keepWalking(*s.model).start(*s.host, s.model);
    // Turns at 0, 30, ..., 270 ms: ten one-point turns of 0.0045 rad.
    s.host->advance(0.285);
    EXPECT_NEAR(s.model->yaw - yaw0, 10 * 0.0045f, 1e-5);
    EXPECT_EQ(s.model->cameraSelection(), AppModel::freeCamera);

    // A final render: the turns do nothing, the task keeps looping.
    const float yaw1 = s.model->yaw;
    s.model->setMode(RenderMode::final);
    s.host->advance(0.3);
    EXPECT_EQ(s.model->yaw, yaw1);
    EXPECT_FALSE(walker.done());
    s.model->setMode(RenderMode::preview);

    // Cancelled in the middle of its pause: it ends on the next turn, without another turn.
    s.host->advance(0.01);
    const float yaw2 = s.model->yaw;
    walker.cancel();
    s.host->advance(0);
    EXPECT_TRUE(walker.done());
    s.host->advance(0.3);
    EXPECT_EQ(s.model->yaw, yaw2);
}

TEST(HybridSelfTestRun, KeepWalkingEndsWithTheSession) {
    ScriptedSession s;
    const MainThreadTaskHandle walker = HybridSelfTest::keepWalking(*s.model).start(*s.host, s.model);
    s.host->advance(0.1);
    s.model.reset();
    s.host->advance(0.1);
    EXPECT_TRUE(walker.done());
    EXPECT_TRUE(walker.abandoned());
}

TEST(HybridSelfTestRun, CaptureBelievesASuccessOnlyWithItsFile) {
    ScriptedSession s;
    const std::filesystem::path png = s.folder.path / "hybrid_selftest_moving.png";
    struct Case {
        const char* what;
        bool reports, writes, fileBefore, expected;
    };
    for (const Case c :
         {Case{"written", true, true, false, true}, Case{"success without a file", true, false, false, false},
          Case{"an old file does not count", true, false, true, false},
          Case{"a failure with a file", false, true, false, false}}) {
        if (c.fileBefore) std::ofstream(png) << "old";
        s.fake->reports = c.reports;
        s.fake->writes = c.writes;
        std::optional<bool> result;
        const MainThreadTaskHandle task = captureInto(*s.model, png, result).start(*s.host, s.model);
        s.host->advance(0.3);
        EXPECT_FALSE(result) << c.what << ": the capture's completion has not come";
        s.host->advance(0.2);
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(*result, c.expected) << c.what;
        EXPECT_TRUE(task.done());
        std::error_code ec;
        std::filesystem::remove(png, ec);
    }
    EXPECT_EQ(s.fake->calls, 4);
}

TEST(HybridSelfTestRun, NoWindowCaptureAndNoRealtimeRenderer) {
    ScriptedSession s(false);
    std::optional<bool> captured;
    captureInto(*s.model, s.folder.path / "x.png", captured).start(*s.host, s.model);
    s.host->advance(0);
    ASSERT_TRUE(captured);
    EXPECT_FALSE(*captured);
    EXPECT_EQ(s.host->printed.back(), "capture: no window");

    // Without a realtime renderer the run reports its first check as failed and ends.
    std::vector<std::string> lines;
    std::optional<int> result;
    const MainThreadTaskHandle task = startRun(s, lines, result);
    s.host->advance(1);
    EXPECT_TRUE(task.done());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"FAIL realtime mode on: hybrid false, viewport 0x0 px"}));
    EXPECT_TRUE(s.model->realtimeWhileMoving());
    EXPECT_EQ(s.model->idleDelay(), 0.25);
}

TEST(HybridSelfTestRun, AWholeRunOnATinyHouseReportsItsTenChecks) {
    ScriptedSession s(true, true);
    ASSERT_TRUE(s.model->raster);
    ASSERT_TRUE(s.model->hasModel());
    std::vector<std::string> lines;
    std::optional<int> result;
    const MainThreadTaskHandle task = startRun(s, lines, result);
    for (int i = 0; i < 60 && !task.done(); ++i) s.drawFrames(1);
    ASSERT_TRUE(task.done()) << ::testing::PrintToString(lines);
    EXPECT_EQ(result, 0);
    const std::vector<std::string> names = {"realtime mode on",          "probes baked",
                                            "realtime while moving",     "realtime frame time",
                                            "capture while moving",      "path tracer starts",
                                            "cross-fade completes",      "capture after 3 s still",
                                            "input returns to realtime", "look kept walking from a preset"};
    ASSERT_EQ(lines.size(), names.size()) << ::testing::PrintToString(lines);
    // On the hand-driven clock a frame takes 1/30 s whatever the machine: every check passes but the frame
    // time, which is the device's own.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == 3) continue;
        EXPECT_EQ(lines[i].rfind("PASS " + names[i] + ": ", 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines[9].rfind("PASS look kept walking from a preset: Desk: 3400 K, EV100 ", 0), 0u)
        << lines[9];
    EXPECT_EQ(s.fake->calls, 2);
    EXPECT_TRUE(std::filesystem::exists(s.folder.path / "hybrid_selftest_moving.png"));
    EXPECT_TRUE(std::filesystem::exists(s.folder.path / "hybrid_selftest_idle.png"));
    EXPECT_TRUE(s.model->heldKeys.empty()) << "the W key is released again";
    EXPECT_EQ(s.model->cameraSelection(), "Hall") << "the first camera again";
}

} // namespace
} // namespace qm
