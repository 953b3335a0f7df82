// The UI self-test on a test host: its judgements as tables (the room it switches off, the accumulation
// kept through an exposure change, the radiance tolerance, the texts), a whole run
// over a small house driven frame by frame (its lines in order, the PNGs, the summary and the exit status),
// the hybrid self-test's lines and count joining the run, and a session that goes away mid-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/LayerSurface.hpp"
#include "app/UISelfTest.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "gpu/DrawableLayer.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {
namespace {

using fixtures::TempFolder;
using fixtures::TestHost;

// Checks the self-test that drives a session through its own controls and prints a PASS or FAIL
// line for each check. The pure judgements are tested on values first. The fixture then launches a
// real session and alternates clock steps with drawn frames, since the self-test is a task that
// waits on the host's clock and moves on only while that clock advances. Results are read from
// what the host recorded: the printed lines, the exit status and the files in the output folder.
TEST(UISelfTestJudgements, TheRoomWithMostLampsTheFirstAmongEquals) {
    const std::vector<RoomInfo> tie = {{"hall", 2, 0}, {"kitchen", 5, 0}, {"lounge", 5, 0}, {"bath", 1, 0}};
    EXPECT_EQ(UISelfTest::roomToToggle(tie), std::optional<std::size_t>(1));
    // An empty room name is a valid choice; only an empty list gives no room. That is why the
    // result is an optional index and not a name.
    EXPECT_EQ(UISelfTest::roomToToggle({{"", 3, 0}}), std::optional<std::size_t>(0));
    EXPECT_EQ(UISelfTest::roomToToggle({}), std::nullopt);
    EXPECT_EQ(UISelfTest::roomLabel(""), "(no room)");
    EXPECT_EQ(UISelfTest::roomLabel("kitchen"), "kitchen");
}

TEST(UISelfTestJudgements, TheExposureChangeKeepsTheAccumulationInUnsignedArithmetic) {
    struct Case {
        std::uint32_t before, after;
        bool kept;
    };
    // Kept means there was something before and no less after, so a count of 0 before is never
    // kept, whatever follows. 5 to 4 shows why the counts must be compared and not subtracted: the
    // unsigned difference would be 4294967295 and look like growth.
    const Case cases[] = {
        {0, 0, false}, {0, 4000000000u, false}, {1, 1, true}, {5, 5, true},
        {5, 4, false}, {5, 0, false},           {5, 9, true}, {0xffffffffu, 0xffffffffu, true}};
    for (const Case& c : cases)
        EXPECT_EQ(UISelfTest::accumulationKept(c.before, c.after), c.kept) << c.before << " -> " << c.after;
}

TEST(UISelfTestJudgements, RadianceAgreesWithinATenThousandthOfItsLength) {
    const float4 r0(3.0f, 4.0f, 0.0f, 0.0f); // length 5
    // The tolerance is 5 × 0.0001 = 0.0005, so a difference of 0.0004 passes and 0.0006 fails.
    EXPECT_TRUE(UISelfTest::radianceClose(r0 + float4(0.0004f, 0, 0, 0), r0, r0));
    EXPECT_FALSE(UISelfTest::radianceClose(r0 + float4(0.0006f, 0, 0, 0), r0, r0));
    EXPECT_FALSE(UISelfTest::radianceClose(r0 + float4(0, 0, 0, 0.0006f), r0, r0));   // all four components
    // With zero radiance the tolerance is zero too, and a difference of zero must still pass; the
    // whole run below relies on this for a house without lamps.
    EXPECT_TRUE(UISelfTest::radianceClose(float4(0.0f), float4(0.0f), float4(0.0f))); // no lamps
    EXPECT_FALSE(UISelfTest::radianceClose(r0, float4(0.0f), float4(0.0f)));
}

TEST(UISelfTestJudgements, TextsOfModesVectorsAndTheSummary) {
    EXPECT_EQ(UISelfTest::modeName(RenderMode::finalDone), "finalDone");
    // Each component keeps the digits it needs, but at least one decimal: 1 prints as 1.0 and 2.25
    // is not shortened.
    EXPECT_EQ(UISelfTest::vectorText(float3(1.0f, -0.5f, 2.25f)), "(1.0, -0.5, 2.25)");
    EXPECT_EQ(UISelfTest::summaryLine(0), "ui self-test: all checks passed");
    EXPECT_EQ(UISelfTest::summaryLine(3), "ui self-test: 3 check(s) FAILED");
}

// A session on the small house with the self-test's services, drawn into a small view frame by frame on a
// hand-driven clock.
struct SelfTestRun : ::testing::Test {
    TempFolder folder{"qm-selftest"};
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<AppModel> model;
    std::shared_ptr<LayerSurface> surface;

    // The places come from the test services even when the caller passes the standard ones. An
    // ASSERT here leaves only this function, so a test that goes on must not assume that the
    // session exists.
    void launch(AppServices services, std::vector<std::string> extra = {}) {
        fixtures::writeHouse(folder.path / "house.glb");
        std::vector<std::string> args = {"--model", (folder.path / "house.glb").string(), "--ui-selftest",
                                         (folder.path / "out").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        services.places = fixtures::testServices(folder.path).places;
        model = AppModel::create(fixtures::optionsFor(args), host, std::move(services));
        ASSERT_TRUE(model->renderer);
        surface = fixtures::attachFixedView(*model, 48, 32);
    }
    // Draws frames of 1/30 s until the run exits or `seconds` of its clock have passed.
    void run(double seconds) {
        for (double t = 0; t < seconds && !host->exitStatus; t += 1.0 / 30) {
            // The clock moves first, which may wake the self-test's task; the frame is then drawn
            // with whatever that task changed.
            host->advance(1.0 / 30);
            if (!model) continue;
            model->draw();
            // Waits in real time, up to 30 s, for the frame's completion, so that frames do not
            // overlap and a slow machine sees the same sequence of clock steps as a fast one.
            MainThreadQueue::shared().pumpUntil([&] { return model->inflight == 0; }, 30.0, 0.0005);
            MainThreadQueue::shared().runPending();
        }
    }
    std::vector<std::string> checks() const {
        std::vector<std::string> out;
        // Leaves out everything that is not a check, the closing summary included; tests read that
        // from printed.back().
        for (const std::string& line : host->printed)
            if (line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0) out.push_back(line);
        return out;
    }
};

TEST_F(SelfTestRun, AWholeRunOnASmallHouseReportsEveryCheckTheSummaryAndItsStatus) {
    AppServices services = fixtures::testServices(folder.path); // no realtime renderer
    services.runSelfTest = [](AppModel& m, const std::string& dir) {
        // The empty environment keeps variables of the calling process from changing the run, and
        // the small final render keeps it short.
        UISelfTest::start(m, dir, Environment(), UISelfTest::FinalRenderSize{96, 54, 4});
    };
    launch(std::move(services));
    EXPECT_FALSE(model->realtimeWhileMoving()) << "the checks run on the plain path-tracing road";
    // An upper limit in seconds of the fake clock, up to about 12000 frames; the loop stops as
    // soon as the run sets its exit status.
    run(400);
    ASSERT_TRUE(host->exitStatus) << "the run did not end";
    // The house's generated scene has two cameras and no lamps, so no rooms (no "room toggle"), and no
    // roof the cut-aways know; the fallback site's sun; no realtime renderer.
    const std::vector<std::string> expected = {"PASS model loaded",
                                               "PASS progressive accumulation",
                                               "PASS W moves at 1.5 m/s",
                                               "PASS reduced resolution while moving",
                                               "PASS camera becomes free",
                                               "PASS full resolution after stopping",
                                               "PASS drag look turns the camera",
                                               "PASS time of day",
                                               "PASS sun azimuth",
                                               "PASS lights off",
                                               "PASS light intensity",
                                               "FAIL hide roof",
                                               "PASS in-place intensity matches a rebuild",
                                               "FAIL R: first floor view",
                                               "FAIL R: ground floor view",
                                               "PASS R: whole house again",
                                               "PASS sun by date (21 Jun 12:00)",
                                               "PASS sun by date (21 Jun 6:30 pm)",
                                               "PASS sun by date (21 Jun 5:10 pm)",
                                               "PASS a preset ends the sun by date",
                                               "PASS exposure keeps the accumulation",
                                               "PASS camera preset",
                                               "PASS camera white balance",
                                               "PASS save preview PNG",
                                               "PASS final render",
                                               "PASS back to preview after moving",
                                               "FAIL realtime viewport"};
    const std::vector<std::string> lines = checks();
    // Fatal on purpose, because the loop below indexes lines by the positions of expected.
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].rfind(expected[i] + ": ", 0), 0u) << lines[i];
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("FAIL hide roof: 0 tris hidden, cut-away no-roof"));
    EXPECT_TRUE(has("PASS lights off: 0 lights"));
    EXPECT_TRUE(has("PASS light intensity: 0 lights at x2.0; light 0 radiance 0.0 -> 0.0"));
    // Half of the 48 × 32 view in each direction, so the preview is back at its 50% scale and not
    // left at the final render's size.
    EXPECT_TRUE(has("PASS back to preview after moving: mode preview, 24x16"));
    EXPECT_EQ(checks().back(), "FAIL realtime viewport: no realtime renderer on this GPU");
    const auto failed =
        std::count_if(lines.begin(), lines.end(), [](const std::string& v) { return v[0] == 'F'; });
    // The number is counted from the printed lines, so the summary has to agree with them. The
    // table expects four failures, for the missing roof, the two floors and the realtime renderer,
    // and any failure makes the exit status 1.
    EXPECT_EQ(host->printed.back(), UISelfTest::summaryLine(failed));
    EXPECT_EQ(*host->exitStatus, 1);
    EXPECT_TRUE(std::filesystem::exists(folder.path / "out" / "app_selftest_preview.png"));
    EXPECT_TRUE(std::filesystem::exists(folder.path / "out" / "app_selftest_final.png"));
}

TEST_F(SelfTestRun, TheHybridSelfTestsLinesAndCountJoinTheRunAndItsSummary) {
    AppServices services = AppServices::standard(); // with the realtime renderer
    // Having the variable in this environment limits the run to the hybrid checks, which is why
    // exactly two check lines are expected below. The process's own environment is left alone.
    const Environment hybridOnly(
        std::map<std::string, std::string, std::less<>>{{UISelfTest::kHybridOnlyVariable, ""}});
    services.runSelfTest = [hybridOnly](AppModel& m, const std::string& dir) {
        UISelfTest::start(m, dir, hybridOnly);
    };
    std::filesystem::path seenDir;
    services.hybridSelfTest = [&seenDir](AppModel& m, const std::filesystem::path& dir,
                                         SelfTestCheck check) -> MainThreadTask<int> {
        // Read before the first co_await, while the reference to the folder is surely valid. The
        // check function is taken by value, so it lives in the coroutine and can still be called
        // after the pause.
        seenDir = dir;
        check("realtime mode on", m.raster != nullptr, "hybrid");
        co_await pause(0.5);
        check("probes baked", false, "0 rays");
        // The returned count is added to the failures reported through check, giving 1 + 1 = 2 in
        // the summary. A failure already passed to check must not be returned as well, or it
        // counts twice.
        co_return 1; // one failure it counted itself
    };
    launch(std::move(services));
    ASSERT_TRUE(model->raster);
    run(10);
    ASSERT_TRUE(host->exitStatus);
    EXPECT_EQ(checks(),
              (std::vector<std::string>{"PASS realtime mode on: hybrid", "FAIL probes baked: 0 rays"}));
    EXPECT_EQ(host->printed.back(), "ui self-test: 2 check(s) FAILED");
    EXPECT_EQ(*host->exitStatus, 1);
    EXPECT_EQ(seenDir, folder.path / "out");
    EXPECT_TRUE(std::filesystem::is_directory(folder.path / "out")) << "the folder is made first";
}

TEST_F(SelfTestRun, ASessionThatGoesAwayMidRunEndsTheTaskWithItsFailure) {
    AppServices services = fixtures::testServices(folder.path);
    // Uses the application's own entry, so the test covers how the task started there holds on to
    // the session. It must not keep the session alive, or the reset below would not end it.
    services.runSelfTest = AppServices::standard().runSelfTest;
    launch(std::move(services));
    run(3.3); // into the walk
    ASSERT_FALSE(host->exitStatus);
    const std::size_t lines = checks().size();
    // Makes sure the run was under way, with some checks reported and a wait pending, when the
    // session goes.
    EXPECT_GE(lines, 2u);
    model.reset(); // the window closed the session
    surface.reset();
    // No frame is drawn any more; moving the clock alone wakes the waiting task, which finds no
    // session, reports that as one more failure and exits with status 1. It prints no summary, so
    // the failure is the last line.
    host->advance(5);
    ASSERT_TRUE(host->exitStatus);
    EXPECT_EQ(*host->exitStatus, 1);
    EXPECT_EQ(host->printed.back(), "FAIL renderer: none");
    EXPECT_EQ(checks().size(), lines + 1);
    EXPECT_EQ(host->waitingTasks(), 0u) << "nothing of the run is left waiting";
}

} // namespace
} // namespace qm
