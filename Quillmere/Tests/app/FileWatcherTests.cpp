// The file watcher on real inotify in a temporary folder, on the real clock: the settle wait, editors that
// save by renaming, folders reached through links, files and folders deleted and made again, and the
// session's reload from inside the watcher's own report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/SessionFixtures.hpp"

namespace qm {
namespace {

using Path = std::filesystem::path;

struct Report {
    double at;
    std::vector<Path> files;
};

struct WatcherFixture : ::testing::Test {
    fixtures::TempFolder folder{"quillmere-watch"};
    std::shared_ptr<fixtures::TestHost> host = std::make_shared<fixtures::TestHost>(true);
    std::vector<Report> reports;

    std::shared_ptr<FileWatcher> watch(std::vector<Path> files, double settle = 0.6) {
        return FileWatcher::create(host, std::move(files), settle, [this](const std::vector<Path>& changed) {
            reports.push_back({host->mediaTime(), changed});
        });
    }
    // Runs the clock until `n` reports arrived (at most 5 s, for a loaded machine), then a little longer
    // so that a report too many would show.
    void awaitReports(std::size_t n, double after = 0.3) {
        host->pumpUntil([&] { return reports.size() >= n; }, 5.0);
        host->pump(after);
    }
};

TEST(FileWatcherSignature, SizeTimeAndInodeOrMissing) {
    fixtures::TempFolder folder("quillmere-sig");
    const Path file = folder.path / "a.glb";
    EXPECT_EQ(FileWatcher::signature(file), "missing");
    fixtures::writeText(file, "12345");
    const std::string sig = FileWatcher::signature(file);
    EXPECT_EQ(sig.rfind("5/", 0), 0u) << sig;
    EXPECT_NE(sig.find('.'), std::string::npos) << sig; // the time always has a decimal point
    EXPECT_EQ(sig.substr(sig.rfind('/') + 1), std::to_string(std::filesystem::hard_link_count(file) ? [&] {
                                                  struct stat st {};
                                                  ::stat(file.c_str(), &st);
                                                  return std::uint64_t(st.st_ino);
                                              }()
                                                                                                : 0));
    EXPECT_EQ(FileWatcher::standardized(folder.path / "x" / ".." / "a.glb"), file);
}

TEST_F(WatcherFixture, TwoSavesApartGiveOneReportAfterTheSecond) {
    const Path model = folder.path / "house.glb", scene = folder.path / "scene.json";
    fixtures::writeText(model, "v1");
    const auto watcher = watch({model, scene});
    EXPECT_EQ(watcher->watchedFolders().size(), 1u); // one folder for both files
    host->pump(0.05);
    fixtures::writeText(model, "v2");
    host->pump(0.3);
    fixtures::writeText(model, "version 3");
    const double second = host->mediaTime();
    awaitReports(1, 0.8);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].files, std::vector<Path>{model});
    EXPECT_GE(reports[0].at - second, 0.6);
    EXPECT_LT(reports[0].at - second, 1.2); // one settle wait, not two
    // Other files of the folder are ignored; a missing scene.json reports once it is made.
    fixtures::writeText(folder.path / "notes.txt", "x");
    host->pump(0.8);
    EXPECT_EQ(reports.size(), 1u);
    fixtures::writeText(scene, "{}");
    awaitReports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].files, std::vector<Path>{scene});
}

TEST_F(WatcherFixture, RenameOverTouchAndALinkedFolder) {
    const Path real = folder.path / "real", link = folder.path / "link";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, link);
    fixtures::writeText(real / "house.glb", "v1");
    const auto watcher = watch({link / "house.glb"}, 0.2);
    host->pump(0.05);

    // An editor's save: a temporary file renamed over the model.
    fixtures::writeText(real / "house.glb.tmp~", "v2 saved");
    std::filesystem::rename(real / "house.glb.tmp~", real / "house.glb");
    awaitReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].files,
              std::vector<Path>{link / "house.glb"}); // the watched name, not the resolved one

    // Touching without changing the bytes changes the time and is reported.
    const auto t = std::filesystem::last_write_time(real / "house.glb");
    std::filesystem::last_write_time(real / "house.glb", t + std::chrono::seconds(5));
    awaitReports(2);
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(WatcherFixture, DeletedAndRecreatedFilesAndFolders) {
    const Path sub = folder.path / "model";
    std::filesystem::create_directories(sub);
    const Path model = sub / "house.glb";
    fixtures::writeText(model, "v1");
    const auto watcher = watch({model}, 0.2);
    host->pump(0.05);

    std::filesystem::remove(model);
    awaitReports(1);
    ASSERT_EQ(reports.size(), 1u); // gone: reported once
    fixtures::writeText(model, "v1");
    awaitReports(2);
    ASSERT_EQ(reports.size(), 2u); // back: reported again

    // The whole folder replaced: the watch is armed again on the new folder.
    std::filesystem::remove_all(sub);
    host->pump(0.1);
    std::filesystem::create_directories(sub);
    fixtures::writeText(model, "v2 in a new folder");
    awaitReports(3, 0.6);
    ASSERT_GE(reports.size(), 3u);
    const std::size_t afterReplace = reports.size();
    EXPECT_EQ(watcher->watchedFolders().size(), 1u);
    fixtures::writeText(model, "v3");
    awaitReports(afterReplace + 1);
    EXPECT_EQ(reports.size(), afterReplace + 1);

    // Stopped: nothing more, and the descriptor is no longer watched.
    watcher->stop();
    EXPECT_EQ(host->watchCount(), 0u);
    fixtures::writeText(model, "v4");
    host->pump(0.4);
    EXPECT_EQ(reports.size(), afterReplace + 1);
}

TEST_F(WatcherFixture, AnOverflowingEventQueueCountsEveryFileAsPending) {
    const Path model = folder.path / "house.glb";
    fixtures::writeText(model, "v1");
    const auto watcher = watch({model, folder.path / "scene.json"}, 0.2);
    host->pump(0.05);
    // Fill the kernel's event queue with other files' events, then change the model: its own event is lost.
    const int limit = [] {
        std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
        int n = 16384;
        in >> n;
        return n;
    }();
    if (limit > 1000000) GTEST_SKIP() << "event queue of " << limit << " too long to fill";
    // Alternating time stamps of two other files: one event each, never merged with the one before.
    const Path a = folder.path / "a.txt", b = folder.path / "b.txt";
    fixtures::writeText(a, "");
    fixtures::writeText(b, "");
    const auto t = std::filesystem::last_write_time(a);
    for (int i = 0; i <= limit; ++i)
        std::filesystem::last_write_time(i % 2 ? a : b, t + std::chrono::seconds(i));
    fixtures::writeText(model, "v2, changed while the queue was full");
    awaitReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].files, std::vector<Path>{model}); // scene.json is pending too but did not change
}

TEST_F(WatcherFixture, AWaitingSettleCheckOfADroppedWatcherDoesNothing) {
    const Path model = folder.path / "house.glb";
    fixtures::writeText(model, "v1");
    auto watcher = watch({model}, 0.3);
    host->pump(0.05);
    fixtures::writeText(model, "v2");
    host->pump(0.1);
    watcher.reset();
    host->pump(0.5);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(host->watchCount(), 0u);
}

// The session's watcher: its files, reload from inside the report (the report replaces the watcher that is
// reporting), and automatic reload switched off.
TEST_F(WatcherFixture, SessionReloadsInsideTheReport) {
    const Path glb = folder.path / "house.glb", scene = folder.path / "scene.json";
    fixtures::writeHouse(glb);
    fixtures::writeText(scene, R"({"cameras": [{"name": "A", "eye": [0, 1, 0], "target": [0, 1, -1]}]})");
    auto model = AppModel::create(fixtures::optionsFor({"--model", glb.string()}), host,
                                  fixtures::testServices(folder.path / "x"));
    AppModel& m = *model;
    ASSERT_TRUE(m.hasModel());
    ASSERT_TRUE(m.watcher);
    EXPECT_EQ(m.watcher->files(), (std::vector<Path>{glb, scene}));
    const FileWatcher* first = m.watcher.get();

    fixtures::writeText(
        scene,
        R"({"cameras": [{"name": "A", "eye": [0, 1, 0], "target": [0, 1, -1]}, {"name": "B", "eye": [1, 1, 0], "target": [0, 1, -1]}]})");
    host->pumpUntil([&] { return m.cameraNames().size() == 2; }, 5.0);
    const auto& lines = m.logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "changed on disk: scene.json \u2013 reloading"),
              lines.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("loaded house.glb (auto-reload)", 0) == 0;
    }));
    EXPECT_EQ(m.cameraNames(), (std::vector<std::string>{"A", "B"}));
    ASSERT_TRUE(m.watcher);
    EXPECT_NE(m.watcher.get(), first);
    EXPECT_EQ(host->watchCount(), 1u); // the old watcher's descriptor is gone

    // The new watcher reports the next change too.
    fixtures::writeText(scene, R"({"cameras": [{"name": "C", "eye": [2, 1, 0], "target": [0, 1, -1]}]})");
    host->pumpUntil([&] { return m.cameraNames().size() == 1; }, 5.0);
    EXPECT_EQ(m.cameraNames(), std::vector<std::string>{"C"});

    // Off: no watcher; a change is not reloaded.
    m.setAutoReload(false);
    EXPECT_FALSE(m.watcher);
    EXPECT_EQ(host->watchCount(), 0u);
    fixtures::writeText(scene, R"({"cameras": []})");
    host->pump(0.8);
    EXPECT_EQ(m.cameraNames(), std::vector<std::string>{"C"});
}

TEST_F(WatcherFixture, AnExplicitSceneElsewhereIsTheThirdFile) {
    const Path glb = folder.path / "house.glb";
    fixtures::writeHouse(glb);
    std::filesystem::create_directories(folder.path / "scenes");
    const Path other = folder.path / "scenes" / "evening.json";
    fixtures::writeText(other, "{}");
    auto model = AppModel::create(fixtures::optionsFor({"--model", glb.string(), "--scene", other.string()}),
                                  host, fixtures::testServices(folder.path / "x"));
    ASSERT_TRUE(model->watcher);
    EXPECT_EQ(model->watcher->files(), (std::vector<Path>{glb, folder.path / "scene.json", other}));
    EXPECT_EQ(model->watcher->watchedFolders().size(), 2u);
    // A session without a model location gets no watcher.
    auto bare = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "none.glb").string()}), host,
                                 fixtures::testServices(folder.path / "x"));
    bare->setAutoReload(true);
    EXPECT_FALSE(bare->watcher);
}

} // namespace
} // namespace qm
