// The window capture in the window itself: the grabs leave the viewport's keyboard focus and held keys alone,
// the PNG holds the rendered picture under the translucent status box, and the sidebar scrolls to its end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>

#include <chrono>

#include "fixtures/SessionFixtures.hpp"
#include "support/MainThreadQueue.hpp"
#include "ui/MainWindow.hpp"
#include "ui/QuillmereApp.hpp"
#include "ui/ViewportView.hpp"
#include "ui/WindowGrab.hpp"

namespace qm {
namespace {

using fixtures::TempFolder;
using fixtures::TestHost;

// Creates the one QApplication on the first call and returns the same one afterwards. QApplication
// keeps references to argc and argv, so both are static and outlive this function;
// configureApplication runs after the constructor, inside the same one-time initialiser. The
// object is never deleted.
QApplication& application() {
    static int argc = 1;
    static char name[] = "quillmere-grab-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QuillmereApp::configureApplication();
        return a;
    }();
    return *app;
}

// SetUp makes sure the application exists before a test body builds a widget. The folder and the
// host are constructed earlier, with the fixture object, so they cannot count on it.
struct WindowGrabTest : ::testing::Test {
    TempFolder folder{"qm-grab"};
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    void SetUp() override { application(); }
};

TEST_F(WindowGrabTest, TheCaptureKeepsTheFocusAndShowsThePictureUnderTheOverlays) {
    fixtures::writeHouse(folder.path / "house.glb");
    auto model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "house.glb").string()}),
                                  host, fixtures::testServices(folder.path));
    MainWindow window(model);
    window.show();
    window.activateWindow();
    window.viewport()->setFocus(Qt::OtherFocusReason);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both queues need pumping, Qt's own and the main-thread queue. The loop ends at two samples
    // or after 60 seconds, and the assertion below tells the two apart.
    while (std::chrono::steady_clock::now() < until && model->renderer->sampleCount < 2) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        MainThreadQueue::shared().runPending();
    }
    ASSERT_GE(model->renderer->sampleCount, 2u);
    // The focus is recorded, not asserted, because a platform may refuse to activate the window;
    // what counts is that it is the same afterwards.
    const bool focused = window.viewport()->hasFocus();
    model->heldKeys.insert(KeyCode::w);

    const std::filesystem::path png = folder.path / "window.png";
    std::optional<bool> written;
    // The capture moves on with the host's clock: backdrop 0.0 at once, 1.0 after 0.25 s, and
    // after 0.5 s the callback has run and the backdrop is cleared.
    WindowGrab::capture(&window, *model, png, [&](bool ok) { written = ok; });
    EXPECT_EQ(model->captureBackdrop(), std::optional<double>(0.0));
    host->advance(0.25);
    EXPECT_EQ(model->captureBackdrop(), std::optional<double>(1.0));
    host->advance(0.25);
    ASSERT_EQ(written, std::optional<bool>(true)) << (host->printed.empty() ? "" : host->printed.back());
    EXPECT_FALSE(model->captureBackdrop().has_value());
    EXPECT_EQ(model->heldKeys.count(KeyCode::w), 1u) << "the held keys survive the grabs";
    EXPECT_EQ(window.viewport()->hasFocus(), focused);
    ASSERT_FALSE(host->printed.empty());
    // Searching with rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(host->printed.back().rfind("window capture: " + png.string() + " (", 0), 0u)
        << host->printed.back();

    // The picture: the viewport area is neither the black backdrop nor plain grey, and the status box
    // darkens what lies under it without hiding it.
    const QImage shot(QString::fromStdString(png.string()));
    ASSERT_EQ(shot.size(), window.size());
    const QPoint origin = window.viewport()->mapTo(&window, QPoint(0, 0));
    const QColor middle =
        shot.pixelColor(origin + QPoint(window.viewport()->width() / 2, window.viewport()->height() / 2));
    // The sum must exceed 90; a grey of 26 per channel gives 78 and fails, as black does.
    EXPECT_GT(middle.red() + middle.green() + middle.blue(), 3 * 30);
    const QRect box(window.statusBox()->mapTo(&window, QPoint(0, 0)), window.statusBox()->size());
    const QColor underBox = shot.pixelColor(box.topLeft() + QPoint(box.width() - 4, box.height() / 2));
    EXPECT_NE(underBox, QColor(Qt::black));
}

TEST_F(WindowGrabTest, TheSidebarScrollsToItsEnd) {
    auto model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "none.glb").string()}),
                                  host, fixtures::testServices(folder.path));
    MainWindow window(model);
    window.show();
    // The tall content forces a scroll range, and the events processed next let the layout take it
    // up before the scroll.
    window.sidebar()->widget()->setMinimumHeight(4000);
    QCoreApplication::processEvents();
    WindowGrab::scrollSidebarToBottom(window, *model);
    QScrollBar* bar = window.sidebar()->verticalScrollBar();
    // Without a real range the next check would pass trivially, 0 being equal to 0.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(host->printed.empty() || host->printed.back() != "capture: no sidebar scroll view");
}

} // namespace
} // namespace qm
