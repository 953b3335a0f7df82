// The idle capture and the preview snapshot on a test host: the simulated drag, the timed PNGs with their
// names and lines, the exit statuses, the time texts and the time-out arithmetic.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/SessionFixtures.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {
namespace {

using fixtures::TempFolder;
using fixtures::TestHost;

TEST(IdleCaptureTexts, TimesPrintAsTheirShortestDecimalWithAWholeNumbersPoint) {
    const std::pair<double, const char*> cases[] = {{0, "0.0"},   {1, "1.0"},   {0.25, "0.25"},  {0.1, "0.1"},
                                                    {2.5, "2.5"}, {12, "12.0"}, {1e-05, "1e-05"}};
    for (const auto& [t, text] : cases) EXPECT_EQ(AppModel::idleCaptureTimeText(t), text) << t;
}

TEST(IdleCaptureTexts, TheTimeOutCountsFromTheStartWhateverHeldTheImagesUp) {
    // Moments 1 and 5 after the default 8 s: the run gives up after t0 + 133 s.
    EXPECT_FALSE(AppModel::idleCaptureTimedOut(1000 + 133, 1000, 8, 5));
    EXPECT_TRUE(AppModel::idleCaptureTimedOut(1000 + 133.001, 1000, 8, 5));
    EXPECT_FALSE(AppModel::idleCaptureTimedOut(120, 0, 0, 0));
    EXPECT_TRUE(AppModel::idleCaptureTimedOut(120.5, 0, 0, 0));
}

struct IdleCapture : ::testing::Test {
    TempFolder folder{"qm-idle"};
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>(true);

    std::shared_ptr<AppModel> session(std::vector<std::string> args) {
        fixtures::writeHouse(folder.path / "house.glb");
        args.insert(args.end(), {"--model", (folder.path / "house.glb").string()});
        AppServices services = fixtures::testServices(folder.path);
        const AppServices standard = AppServices::standard();
        services.runIdleCapture = standard.runIdleCapture;
        services.snapshotAndQuit = standard.snapshotAndQuit;
        return AppModel::create(fixtures::optionsFor(args), host, std::move(services));
    }
    // Runs the draw loop and the host's real clock until the run ends or `seconds` pass: a bound well above
    // what a run takes on a loaded machine under the sanitizers, not a measure of it.
    void run(AppModel& model, double seconds) {
        const double end = host->mediaTime() + seconds;
        while (host->mediaTime() < end && !host->exitStatus) {
            model.draw();
            MainThreadQueue::shared().runPending();
            host->pump(0.004);
        }
    }
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : host->printed)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(IdleCapture, SavesEveryMomentAfterTheDragAndExitsZero) {
    const std::string prefix = (folder.path / "cap" / "idle").string();
    auto model = session({"--idle-capture", "0,0.5,2", prefix, "--capture-after", "0.3"});
    const float yaw = model->yaw;
    run(*model, 30);
    EXPECT_EQ(host->exitStatus, std::optional<int>(0));
    EXPECT_NEAR(model->yaw, yaw + 0.0045f, 1e-6) << "one point of horizontal drag";
    const std::vector<std::string> saved = lines("idle-capture t=");
    ASSERT_EQ(saved.size(), 3u);
    // Each picture at least its moment after the drag (a loaded machine makes it later).
    const double moments[] = {0, 0.5, 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(std::stod(saved[std::size_t(i)].substr(15)) + 0.005, moments[i]) << saved[std::size_t(i)];
        EXPECT_NE(saved[std::size_t(i)].find(" ray-tracing=no display=16x16 pt=16x16"), std::string::npos);
    }
    for (const char* t : {"0.0", "0.5", "2.0"})
        EXPECT_TRUE(std::filesystem::exists(prefix + "_t" + t + ".png")) << t;
}

TEST_F(IdleCapture, AnImageThatCannotBeWrittenEndsTheRunWithOne) {
    fixtures::writeText(folder.path / "file", "not a folder");
    const std::string prefix = (folder.path / "file" / "idle").string();
    auto model = session({"--idle-capture", "0,0.1", prefix, "--capture-after", "0.1"});
    run(*model, 30);
    EXPECT_EQ(host->exitStatus, std::optional<int>(1));
    EXPECT_EQ(lines("idle-capture: " + prefix + "_t0.0.png: ").size(), 1u);
    EXPECT_EQ(lines("idle-capture: " + prefix + "_t0.1.png: ").size(), 1u);
}

TEST_F(IdleCapture, TheSnapshotWritesThePreviewAfterItsFramesAndExitsZero) {
    const std::filesystem::path png = folder.path / "snap.png";
    auto model = session({"--snapshot-after", "4", "--out", png.string()});
    EXPECT_FALSE(model->realtimeWhileMoving());
    run(*model, 30);
    EXPECT_EQ(host->exitStatus, std::optional<int>(0));
    ASSERT_EQ(lines("preview snapshot: ").size(), 1u);
    const std::string line = lines("preview snapshot: ")[0];
    EXPECT_EQ(line.rfind("preview snapshot: " + png.string() + "  ", 0), 0u) << line;
    EXPECT_NE(line.find(" spp, 4 frames, "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 12), "spp/s, 16x16") << line;
    EXPECT_TRUE(std::filesystem::exists(png));
    // An unwritable snapshot is a failure.
    host = std::make_shared<TestHost>(true);
    fixtures::writeText(folder.path / "file", "x");
    auto again = session({"--snapshot-after", "2", "--out", (folder.path / "file" / "s.png").string()});
    run(*again, 30);
    EXPECT_EQ(host->exitStatus, std::optional<int>(1));
    EXPECT_EQ(lines("snapshot failed: ").size(), 1u);
}

} // namespace
} // namespace qm
