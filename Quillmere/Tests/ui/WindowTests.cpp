// The window on Qt's offscreen platform: menus, titles, the content's states, plain texts, the locale, the
// viewport's picture and its input records.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <clocale>
#include <cmath>
#include <cstring>

#include "fixtures/QtApplication.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/DrawableLayer.hpp"
#include "gpu/Texture.hpp"
#include "support/MainThreadQueue.hpp"
#include "ui/KeyMapping.hpp"
#include "ui/LabelledSliders.hpp"
#include "ui/MainWindow.hpp"
#include "ui/QuillmereApp.hpp"
#include "ui/ViewportView.hpp"

#include <chrono>

namespace qm {
namespace {

using fixtures::TempFolder;
using fixtures::TestHost;

using fixtures::application;

// Holds what the sessions of one test share: a temporary folder for models and scenes, and a host
// that records the panels it was asked to open. SetUp creates the application first, because
// widgets cannot be built without one.
struct WindowTest : ::testing::Test {
    TempFolder folder{"qm-window"};
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();

    void SetUp() override { application(); }

    // Sessions made by one fixture get the same host and folder. With withRenderer false the
    // services come without a renderer, which is how the error page is reached.
    std::shared_ptr<AppModel> session(const std::vector<std::string>& args, bool withRenderer = true) {
        return AppModel::create(fixtures::optionsFor(args), host,
                                fixtures::testServices(folder.path, withRenderer));
    }
    // Writes the house file and, on request, a scene.json beside it, then opens the model. The
    // scene is not named in the arguments; it only lies next to the model. A scene once written
    // stays there for later calls in the same test.
    std::shared_ptr<AppModel> sessionWithHouse(bool withScene) {
        fixtures::writeHouse(folder.path / "house.glb");
        std::vector<std::string> args = {"--model", (folder.path / "house.glb").string()};
        if (withScene) {
            fixtures::writeText(folder.path / "scene.json", R"({"version": 1})");
        }
        return session(args);
    }
};

// Constructing a QApplication on Unix can adopt the user's locale, under which 2.5 may print as
// 2,5. The numeric category has to be C again for printf-style output to keep its point.
TEST_F(WindowTest, LocaleIsCAfterStart) {
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 2.5);
    EXPECT_STREQ(text, "2.5");
}

TEST_F(WindowTest, FileMenuHoldsTheCommandsInOrderWithTheirShortcuts) {
    auto model = session({"--model", (folder.path / "missing.glb").string()});
    MainWindow window(model);
    const QList<QAction*> menus = window.menuBar()->actions();
    ASSERT_FALSE(menus.isEmpty());
    // Text and shortcut are compared as one ordered list, so a moved, added or renamed command
    // fails the test; separators are left out.
    std::vector<std::pair<QString, QKeySequence>> items;
    for (QAction* a : menus.front()->menu()->actions())
        if (!a->isSeparator()) items.push_back({a->text(), a->shortcut()});
    const std::vector<std::pair<QString, QKeySequence>> expected = {
        {QString::fromUtf8("Open Model\u2026"), QKeySequence("Ctrl+O")},
        {"Reload Model and Scene", QKeySequence("Ctrl+R")},
        {QString::fromUtf8("Save PNG\u2026"), QKeySequence("Ctrl+S")},
        {QString::fromUtf8("Render Final\u2026"), QKeySequence("Ctrl+Shift+R")},
        {"Copy Camera as JSON", QKeySequence("Ctrl+Shift+C")},
        {"Quit", QKeySequence("Ctrl+Q")},
    };
    EXPECT_EQ(items, expected);
    for (QAction* a : menus.front()->menu()->actions())
        EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
}

TEST_F(WindowTest, ReloadWithoutAModelOpensThePanel) {
    auto model = session({"--model", (folder.path / "missing.glb").string()});
    MainWindow window(model);
    // Opening a session on a missing model may already have asked for a file, so only the increase
    // is checked.
    const std::size_t before = host->openPanels.size();
    for (QAction* a : window.menuBar()->actions().front()->menu()->actions())
        if (a->text() == "Reload Model and Scene") a->trigger();
    EXPECT_EQ(host->openPanels.size(), before + 1);
}

// Walks through three sessions, each in its own scope so that one window is gone before the next
// opens: no renderer, no model, and a loaded house that is then switched into the final modes.
TEST_F(WindowTest, ContentFollowsTheSessionState) {
    {
        auto failed = session({}, /*withRenderer=*/false);
        MainWindow window(failed);
        window.show();
        EXPECT_TRUE(window.errorPage()->isVisible());
        EXPECT_EQ(window.windowTitle(), "Quillmere");
        EXPECT_FALSE(window.renderFinalAction()->isEnabled());
    }
    {
        auto empty = session({"--model", (folder.path / "missing.glb").string()});
        MainWindow window(empty);
        window.show();
        EXPECT_FALSE(window.errorPage()->isVisible());
        EXPECT_TRUE(window.noModelCard()->isVisible());
        EXPECT_FALSE(window.statusBox()->isVisible());
        EXPECT_FALSE(window.hintLabel()->isVisible());
        EXPECT_FALSE(window.renderFinalAction()->isEnabled());
        EXPECT_TRUE(window.saveAction()->isEnabled());
        EXPECT_EQ(window.windowTitle(), "Quillmere");
    }
    {
        auto loaded = sessionWithHouse(/*withScene=*/false);
        MainWindow window(loaded);
        window.show();
        EXPECT_FALSE(window.noModelCard()->isVisible());
        EXPECT_TRUE(window.statusBox()->isVisible());
        EXPECT_TRUE(window.hintLabel()->isVisible());
        EXPECT_TRUE(window.renderFinalAction()->isEnabled());
        EXPECT_EQ(window.windowTitle(), QString::fromUtf8("house.glb \u2014 default scene"));
        // The window must follow setMode at once: no events are processed between these calls and
        // the checks.
        loaded->setMode(RenderMode::final);
        EXPECT_TRUE(window.finalCard()->isVisible());
        EXPECT_FALSE(window.hintLabel()->isVisible());
        EXPECT_FALSE(window.renderFinalAction()->isEnabled());
        // Once the render is done the card goes and the action comes back, but the hint stays
        // hidden.
        loaded->setMode(RenderMode::finalDone);
        EXPECT_FALSE(window.finalCard()->isVisible());
        EXPECT_TRUE(window.renderFinalAction()->isEnabled());
        EXPECT_FALSE(window.hintLabel()->isVisible());
    }
}

TEST_F(WindowTest, BannerTextIsShownLiterally) {
    auto model = session({"--model", (folder.path / "missing.glb").string()});
    MainWindow window(model);
    window.show();
    // Plain text keeps Qt from reading the tags; with its automatic format they would vanish and
    // only a bold x would show.
    model->setBanner("<b>x</b>");
    EXPECT_EQ(window.bannerLabel()->text(), "<b>x</b>");
    EXPECT_EQ(window.bannerLabel()->textFormat(), Qt::PlainText);
    model->setBanner(std::nullopt);
    EXPECT_FALSE(window.bannerLabel()->parentWidget()->isVisible());
}

// A 200 by 100 picture in a 400 by 300 view scales by min(2, 3) = 2 to 400 by 200, which leaves
// (300 - 200) / 2 = 50 rows of grey above and below.
TEST_F(WindowTest, ViewportPaintsTheFrontAspectFitOverGrey) {
    auto model = session({"--model", (folder.path / "missing.glb").string()});
    ViewportView view(model, model->renderer->device);
    view.resize(400, 300);
    // A 2:1 red picture presented through the layer.
    auto layer = view.layer();
    layer->setDrawableSize(uint2(200, 100));
    auto drawable = layer->nextDrawable();
    ASSERT_TRUE(drawable);
    auto queue = model->renderer->device->makeCommandQueue();
    auto cb = queue->makeCommandBuffer();
    // The texture is fetched before the drawable is moved into present, and the lambda keeps its
    // own copy of the handle for the time the work runs.
    auto texture = drawable->texture();
    cb->encodeWork([texture] {
        for (uint y = 0; y < 100; ++y)
            for (uint x = 0; x < 200; ++x) texture->write(float4(1, 0, 0, 1), uint2(x, y));
    });
    cb->present(std::move(drawable));
    cb->commit();
    // Without the wait, the grab could run before the picture has been presented.
    cb->waitUntilCompleted();
    const QImage shot = view.grab().toImage();
    ASSERT_EQ(shot.width(), 400);
    EXPECT_EQ(view.imageRect(QSize(200, 100)), QRectF(0, 50, 400, 200));
    const QColor bar = shot.pixelColor(200, 20), middle = shot.pixelColor(200, 150);
    EXPECT_NEAR(bar.red(), 26, 1) << "grey bar above the image";
    EXPECT_EQ(bar.red(), bar.blue());
    EXPECT_GT(middle.red(), 250);
    EXPECT_LT(middle.blue(), 5);
    // Suppressed, it paints nothing, neither picture nor grey: what lies behind it shows (the window
    // capture's backdrops), here the window background of a view on its own.
    view.setSuppressed(true);
    EXPECT_EQ(view.grab().toImage().pixelColor(200, 150), view.palette().color(QPalette::Window));
}

TEST_F(WindowTest, TheWindowOnTheDemoHouseShowsTheHouse) {
    const std::filesystem::path house = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";
    ASSERT_TRUE(std::filesystem::exists(house));
    auto model = session({"--model", house.string(), "--camera", "Exterior"});
    MainWindow window(model);
    window.resize(1000, 600);
    window.show();
    // The view's timer draws; completions come back through the main-thread queue.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for three presented frames, with 60 seconds as the limit. Reaching the limit is no
    // failure at this point; the checks below decide.
    while (std::chrono::steady_clock::now() < until && window.viewport()->layer()->presentCount() < 3) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        MainThreadQueue::shared().runPending();
    }
    model->stats.setLine1("status line"); // a line to see even before the first rate window
    QCoreApplication::processEvents();
    const QImage shot = window.grab().toImage();
    // Left in the build folder for viewing by eye; a failed save does not fail the test.
    shot.save(QString::fromUtf8(QM_BINARY_DIR "/window-demo-house.png"));
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("house.glb \u2014 scene.json"));
    // The viewport holds a picture, not the grey behind it.
    const QImage view = window.viewport()->grab().toImage();
    int coloured = 0;
    for (int y = 0; y < view.height(); y += 8)
        for (int x = 0; x < view.width(); x += 8) {
            const QColor c = view.pixelColor(x, y);
            // Adds the truth value of the comparison, 1 or 0: a sample counts when red and blue
            // together differ from the grey of 26 by more than 30.
            coloured += std::abs(c.red() - 26) + std::abs(c.blue() - 26) > 30;
        }
    // More than a quarter of the samples on the 8-pixel grid must differ from the grey.
    EXPECT_GT(coloured, (view.width() / 8) * (view.height() / 8) / 4);
}

TEST_F(WindowTest, FocusReasonsDragsAndWheelReachTheSession) {
    auto model = sessionWithHouse(/*withScene=*/false);
    ViewportView view(model, model->renderer->device);
    view.resize(200, 100);
    // Focus: another control takes it (the flag drops), another window or a menu only stops the keys.
    const struct {
        QEvent::Type type;
        Qt::FocusReason reason;
        bool focused;
    } focus[] = {
        {QEvent::FocusIn, Qt::MouseFocusReason, true},
        {QEvent::FocusOut, Qt::ActiveWindowFocusReason, true},
        {QEvent::FocusOut, Qt::PopupFocusReason, true},
        {QEvent::FocusOut, Qt::TabFocusReason, false},
        {QEvent::FocusIn, Qt::ActiveWindowFocusReason, true},
        {QEvent::FocusOut, Qt::MouseFocusReason, false},
    };
    // The rows run in order on one view, so each starts from the focus flag the row before left.
    // The keys are refilled every time to show that each kind of focus loss in the table releases
    // them.
    for (const auto& f : focus) {
        model->heldKeys = {KeyCode::w};
        QFocusEvent event(f.type, f.reason);
        QCoreApplication::sendEvent(&view, &event);
        EXPECT_EQ(model->stats.viewportFocused(), f.focused) << int(f.type) << " " << int(f.reason);
        if (f.type == QEvent::FocusOut) {
            EXPECT_TRUE(model->heldKeys.empty());
        }
    }
    // A drag with either button turns the camera by its delta in points, as look(dx, dy) does.
    auto twin = sessionWithHouse(false);
    // The twin is a second session moved by look alone and serves as the expected result. From
    // (10, 10) to (15, 7) is a drag of (5, -3). No release is sent, so the second press has to
    // start a new drag at (10, 10), or its move would measure zero.
    for (const Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), button, button,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(15, 7), QPointF(15, 7), Qt::NoButton, button,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &move);
        twin->look(5, -3);
        EXPECT_EQ(model->yaw, twin->yaw);
        EXPECT_EQ(model->pitch, twin->pitch);
    }
    // The wheel: a stepped notch is one step, a trackpad's pixels are precise.
    const double fov = model->fovDeg();
    // One notch is an angle delta of 120 with no pixel delta, and it narrows the field of view by
    // 1.5 degrees.
    QWheelEvent notch(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&view, &notch);
    EXPECT_DOUBLE_EQ(model->fovDeg(), fov - 1.5);
    // Both deltas are set here, and the pixel one must win: 10 pixels give 0.8 degrees instead of
    // the notch's 1.5.
    QWheelEvent pixels(QPointF(5, 5), QPointF(5, 5), QPoint(0, 10), QPoint(0, 120), Qt::NoButton,
                       Qt::NoModifier, Qt::ScrollUpdate, false);
    QCoreApplication::sendEvent(&view, &pixels);
    EXPECT_DOUBLE_EQ(model->fovDeg(), fov - 1.5 - 0.8);
}

TEST_F(WindowTest, ReloadWithAModelLoadsItAgainAndClosingEndsWithStatusZero) {
    auto model = sessionWithHouse(/*withScene=*/true);
    auto window = std::make_unique<MainWindow>(model);
    window->show();
    for (QAction* a : window->menuBar()->actions().front()->menu()->actions())
        if (a->text() == "Reload Model and Scene") a->trigger();
    // The log shows that the reload ran, and the empty panel list below that no file was asked
    // for.
    EXPECT_TRUE(std::any_of(model->logLines().begin(), model->logLines().end(),
                            [](const std::string& l) { return l.find("(reload)") != std::string::npos; }));
    EXPECT_TRUE(host->openPanels.empty());
    // Closing the one window ends the application's loop with status 0.
    QTimer::singleShot(0, window.get(), [&] { window->close(); });
    // The timer fires only once exec has started its loop. Qt quits when the last visible window
    // closes, so a second window left open by this test would keep exec from returning.
    EXPECT_EQ(QApplication::exec(), 0);
}

// The code column holds the session's own key numbers, not Qt's. The A key has the code 0, so zero
// is a valid key and a failed conversion is told by an empty optional instead.
TEST(ViewportKeys, QtEventsBecomeTheSessionsRecords) {
    application();
    const struct {
        int key;
        Qt::KeyboardModifiers mods;
        QString text;
        std::uint16_t code;
        bool command;
    } cases[] = {
        {Qt::Key_W, Qt::NoModifier, "w", 13, false},
        {Qt::Key_A, Qt::NoModifier, "a", 0, false},
        {Qt::Key_S, Qt::ShiftModifier, "S", 1, false},
        {Qt::Key_W, Qt::ControlModifier, "\x17", 13, true},
        {Qt::Key_Up, Qt::NoModifier, "", 126, false},
        {Qt::Key_3, Qt::NoModifier, "3", 20, false},
        {Qt::Key_BracketLeft, Qt::NoModifier, "[", 33, false},
    };
    for (const auto& c : cases) {
        const QKeyEvent press(QEvent::KeyPress, c.key, c.mods, c.text);
        const std::optional<KeyEvent> e = ViewportView::keyEvent(press);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->keyCode, c.code) << c.key;
        EXPECT_EQ(e->command, c.command);
        EXPECT_EQ(e->shift, c.mods.testFlag(Qt::ShiftModifier));
        if (c.command) {
            EXPECT_EQ(e->characters, "") << "control characters are no key text";
        }
    }
    // X11 auto-repeat sends release/press pairs: the release is dropped, the press is a repeat.
    const QKeyEvent release(QEvent::KeyRelease, Qt::Key_W, Qt::NoModifier, "w", /*autorep=*/true);
    EXPECT_FALSE(ViewportView::keyEvent(release));
    const QKeyEvent repeat(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier, "w", true);
    EXPECT_TRUE(ViewportView::keyEvent(repeat)->isRepeat);
    // Scan codes win where the platform gives them: evdev 17 (+8) is W whatever the layout says.
    EXPECT_EQ(KeyMapping::fromScanCode(17 + 8), std::optional<std::uint16_t>(13));
    // The scan code 3 lies below the offset of 8, so no evdev code belongs to it.
    EXPECT_EQ(KeyMapping::fromScanCode(3), std::nullopt);
}

// The slider reads and writes the value through the two lambdas, and the counter shows how often
// the second one is called.
TEST(LabelledSliders, ValueSliderShowsResetsAndWritesOnlyOnUserAction) {
    application();
    double value = 0.5;
    int writes = 0;
    ValueSlider slider("Exposure", {[&] { return value; }, [&](double v) { value = v, ++writes; }}, -4, 4,
                       "%+.1f EV", 0.0);
    EXPECT_EQ(slider.valueLabel()->text(), "+0.5 EV");
    EXPECT_FALSE(slider.resetButton()->isHidden());
    // This is the smallest number above zero. The label's one decimal cannot show it, so the reset
    // button has to compare the exact value, not the displayed text.
    value = std::nextafter(0.0, 1.0);
    slider.refresh();
    EXPECT_FALSE(slider.resetButton()->isHidden()) << "one unit in the last place still differs";
    slider.resetButton()->click();
    EXPECT_EQ(value, 0.0);
    EXPECT_TRUE(slider.resetButton()->isHidden());
    // A refresh never writes, even when the value is off the slider's steps or outside its range.
    writes = 0;
    value = 5.0;
    slider.refresh();
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(slider.valueLabel()->text(), "+5.0 EV") << "shown unchanged, not clamped";
    // The user's moves write, and the ends are exact.
    slider.slider()->setValue(ValueSlider::kSteps / 4);
    EXPECT_EQ(value, -2.0);
    slider.slider()->setValue(ValueSlider::kSteps);
    EXPECT_EQ(value, 4.0);
    slider.slider()->setValue(0);
    EXPECT_EQ(value, -4.0);
    EXPECT_EQ(writes, 3);
    // Without a default there is nothing to reset to, so the button stays hidden.
    ValueSlider plain("Fov", {[&] { return value; }, [&](double v) { value = v; }}, 10, 100, "%.0f",
                      std::nullopt);
    EXPECT_TRUE(plain.resetButton()->isHidden());
}

// The last step is 287, and 287 * 5 = 1435 minutes is 11:55 pm. One step further would be 1440,
// which is midnight again.
TEST(LabelledSliders, ClockSliderStepsInFiveMinutesUpTo1155pm) {
    application();
    double minutes = 720;
    ClockSlider clock("Time", {[&] { return minutes; }, [&](double v) { minutes = v; }});
    EXPECT_EQ(clock.valueLabel()->text(), "12:00 pm");
    EXPECT_EQ(clock.slider()->maximum() * ClockSlider::kStepMinutes, 1435);
    clock.slider()->setValue(clock.slider()->maximum());
    EXPECT_EQ(minutes, 1435.0);
    EXPECT_EQ(clock.valueLabel()->text(), "11:55 pm");
    clock.slider()->setValue(1);
    EXPECT_EQ(minutes, 5.0);
}

} // namespace
} // namespace qm
