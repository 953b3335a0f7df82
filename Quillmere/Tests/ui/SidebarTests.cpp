// The sidebar on Qt's offscreen platform: which controls are usable in each session state, the texts it
// derives (rooms, cameras, sizes, samples, the log), the final-size picker, and that refreshing writes
// nothing.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <clocale>

#include "app/LocalCalendar.hpp"
#include "fixtures/QtApplication.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "ui/LabelledSliders.hpp"
#include "ui/QuillmereApp.hpp"
#include "ui/SidebarControls.hpp"
#include "ui/SidebarView.hpp"

namespace qm {
namespace {

using fixtures::TempFolder;
using fixtures::TestHost;

using fixtures::application;

// Twelve cameras, and lamps in six rooms: Kitchen has 3 lamps of 1250 lm together, one room has no name and
// one lamp of 2.5 lm.
std::string sceneText(const std::string& firstCamera = "Entry") {
    std::string cameras;
    // Only the first name can be changed by the caller, which lets a test alter one camera and
    // leave the other eleven as they were.
    for (int i = 0; i < 12; ++i) {
        const std::string name = i == 0 ? firstCamera : "Cam" + std::to_string(i + 1);
        cameras += std::string(i ? "," : "") + R"({"name": ")" + name +
                   R"(", "eye": [0, 1.5, 10], "target": [0, 1.5, 0]})";
    }
    // The eight lamps form six groups because the empty room name counts as a room of its own.
    // Kitchen's total is 400 + 400 + 450 = 1250.
    return R"({"cameras": [)" + cameras + R"(], "lights": [
        {"room": "Kitchen", "position": [1, 2, 1], "lumens": 400},
        {"room": "Kitchen", "position": [1, 2, 2], "lumens": 400},
        {"room": "Kitchen", "position": [1, 2, 3], "lumens": 450},
        {"room": "", "position": [2, 2, 1], "lumens": 2.5},
        {"room": "Study", "position": [3, 2, 1], "lumens": 600},
        {"room": "Hall", "position": [4, 2, 1], "lumens": 600},
        {"room": "Bath", "position": [0, 2, 4], "lumens": 300},
        {"room": "Garage", "position": [0, 2, 3], "lumens": 900}
    ]})";
}

struct SidebarTest : ::testing::Test {
    TempFolder folder{"qm-sidebar"};
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();

    // Qt needs an application object before the first widget is constructed, so it is made here
    // and not in the tests.
    void SetUp() override { application(); }

    // The scene file is not named in the options; it is picked up from beside the model. Tests
    // that change the scene rewrite this same file and reload.
    std::shared_ptr<AppModel> withHouse() {
        fixtures::writeHouse(folder.path / "house.glb");
        fixtures::writeText(folder.path / "scene.json", sceneText());
        return AppModel::create(fixtures::optionsFor({"--model", (folder.path / "house.glb").string()}), host,
                                fixtures::testServices(folder.path));
    }
    // The named file is never written, which gives a session that runs but has no model.
    std::shared_ptr<AppModel> withoutModel() {
        return AppModel::create(fixtures::optionsFor({"--model", (folder.path / "missing.glb").string()}),
                                host, fixtures::testServices(folder.path));
    }
};

// Looks a control up by its Qt object name and type. Both must match: a miss is reported with the
// name, but null is still returned, and the callers use the result directly.
template <class W = QWidget>
W* control(const SidebarView& view, const char* name) {
    W* w = view.findChild<W*>(QString::fromLatin1(name));
    EXPECT_TRUE(w) << name;
    return w;
}

// A separator is an item too and yields an empty text, so positions in the list equal the combo
// box's own indices.
QStringList itemTexts(const QComboBox* box) {
    QStringList texts;
    for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
    return texts;
}

TEST_F(SidebarTest, ControlsAreUsableAsTheSessionStateAllows) {
    auto loaded = withHouse();
    auto empty = withoutModel();
    ASSERT_TRUE(loaded->hasModel());
    // The order is tied to the digit strings below: adding, removing or moving a name means
    // changing the same position in each of them.
    const char* const names[] = {
        "open",          "reload",   "autoReload",  "view",         "timeOfDay",
        "sunByDate",     "lightsOn", "intensity",   "rooms",        "realtimeWhileMoving",
        "rayTraceAfter", "exposure", "toneMapping", "cutaway",      "renderScale",
        "targetSamples", "savePNG",  "finalSize",   "finalSamples", "denoiseFinal",
        "renderFinal",   "log"};
    // Without a realtime renderer (the test services make none) both viewport controls stay dimmed.
    const struct {
        const char* state;
        std::string enabled; // one letter per name above: 1 usable, 0 dimmed
    } cases[] = {
        {"no model", "1010110000011111000001"},   {"preview", "1111111110011111111111"},
        {"final", "0000000000011000111111"},      {"finalDone", "1111111110011111111111"},
        {"lights off", "1111111000011111111111"},
    };
    // Taking "lights off" as an example: intensity and rooms, the eighth and ninth digits, turn to
    // 0 while the rest stays as in preview. During a final render exposure, tone mapping, saving,
    // the final settings and the log stay usable.
    for (const auto& c : cases) {
        const std::string state = c.state;
        auto model = state == "no model" ? empty : loaded;
        // Any other state name falls through to preview, so "no model" and "lights off" are
        // checked in that mode.
        model->setMode(state == "final"       ? RenderMode::final
                       : state == "finalDone" ? RenderMode::finalDone
                                              : RenderMode::preview);
        // Mode and lights are both set in every round because the loaded session is shared, and a
        // value left by the previous case would change the result.
        model->setLightsOn(state != "lights off");
        // A new view is built after the state is set, so this checks what a view shows from the
        // start, not how it reacts to a change.
        SidebarView view(model);
        std::string got;
        for (const char* name : names) got += control(view, name)->isEnabled() ? '1' : '0';
        EXPECT_EQ(got, c.enabled) << c.state;
        // A running final render swaps the start button for its progress rows.
        EXPECT_EQ(control(view, "finalRunning")->isHidden(), state != "final") << c.state;
        // isHidden is asked instead of isVisible because the view is never shown here: isVisible
        // would be false for all its children, while isHidden tells whether the control itself was
        // hidden.
        EXPECT_EQ(control(view, "renderFinal")->isHidden(), state == "final") << c.state;
    }
    loaded->setMode(RenderMode::preview);
    loaded->setLightsOn(true);
}

TEST_F(SidebarTest, ShowsRoomsCamerasAndSunTitlesAsTheSessionHasThem) {
    auto model = withHouse();
    // The view exists before the session is changed, so the checks below show that it follows
    // changes without an explicit refresh.
    SidebarView view(model);
    ASSERT_EQ(model->rooms().size(), 6u);
    model->setRoomsExpanded(true);
    model->setDisabledRooms({"Study", "Hall"});
    EXPECT_EQ(view.roomList()->header()->text(), "Rooms (6, 2 off)");
    EXPECT_FALSE(view.roomList()->content()->isHidden());
    // Keyed by name, so the checks do not depend on the order in which the rooms are listed.
    std::map<QString, QString> figures;
    std::map<QString, bool> ticked;
    const QList<QLabel*> names = view.findChildren<QLabel*>("roomName");
    const QList<QLabel*> numbers = view.findChildren<QLabel*>("roomFigures");
    const QList<QCheckBox*> boxes = view.findChildren<QCheckBox*>("room");
    ASSERT_EQ(names.size(), 6);
    ASSERT_EQ(numbers.size(), 6);
    // The three lists are read in parallel: entry i of each must belong to the same row, so every
    // row needs exactly one name, one figure label and one check box.
    for (int i = 0; i < 6; ++i) {
        // The label may show a shortened text when space is tight; the full one is needed as the
        // key.
        const QString name = static_cast<ElidedLabel*>(names[i])->fullText();
        figures[name] = numbers[i]->text();
        ticked[name] = boxes[i]->isChecked();
    }
    EXPECT_EQ(figures["Kitchen"], QString::fromUtf8("3 \u00b7 1250 lm"));
    EXPECT_EQ(figures["(no room)"], QString::fromUtf8("1 \u00b7 3 lm"))
        << "2.5 lm rounds half away from zero";
    EXPECT_FALSE(ticked["Study"]);
    EXPECT_TRUE(ticked["Kitchen"]);
    // A click writes the whole set once.
    int writes = 0;
    // A write is announced in two phases, before and after. Counting one of them, for this
    // property alone, gives one per write.
    const auto id = model->observers().add([&](AppModel::Property p, ChangePhase phase) {
        writes += p == AppModel::Property::disabledRooms && phase == ChangePhase::didChange;
    });
    boxes[names.indexOf(names[0])]->click();
    EXPECT_EQ(writes, 1);
    control<QAbstractButton>(view, "allOff")->click();
    // All six are off, including the room without a name.
    EXPECT_EQ(model->disabledRooms().size(), 6u);
    EXPECT_EQ(view.roomList()->header()->text(), "Rooms (6, 6 off)");
    control<QAbstractButton>(view, "allOn")->click();
    EXPECT_TRUE(model->disabledRooms().empty());
    // With no room off, the header drops the second figure altogether instead of showing a zero.
    EXPECT_EQ(view.roomList()->header()->text(), "Rooms (6)");
    // The callback refers to the local counter, and its work is done before the session changes
    // further.
    model->observers().remove(id);
    // Lights off dims the list but keeps it open.
    model->setLightsOn(false);
    EXPECT_FALSE(view.roomList()->content()->isHidden());
    model->setLightsOn(true);

    // Cameras: the free camera, a separator, nine numbered names, then three bare ones.
    const QStringList items = itemTexts(view.cameraPicker());
    // One free camera, one separator and twelve cameras. Camera n, counted from 1, therefore sits
    // at index n + 1: Cam9 at 10 and Cam10 at 11.
    ASSERT_EQ(items.size(), 14);
    EXPECT_EQ(items[0], "Free camera");
    EXPECT_EQ(items[1], "");
    EXPECT_EQ(items[2], "Entry  (1)");
    EXPECT_EQ(items[10], "Cam9  (9)");
    EXPECT_EQ(items[11], "Cam10");
    // Emits the signal that a user's choice would send, since setting the index from code does not
    // emit it.
    view.cameraPicker()->activated(11);
    EXPECT_EQ(model->cameraSelection(), "Cam10");

    // The same slider serves sun and moon, so the pointer stays good while only its title changes.
    auto* azimuth = control<ValueSlider>(view, "sunAzimuth");
    model->setTime(TimeOfDay::night);
    EXPECT_EQ(azimuth->titleLabel()->text(), "Moon azimuth");
    EXPECT_EQ(control<ValueSlider>(view, "sunElevation")->titleLabel()->text(), "Moon elevation");
    model->setTime(TimeOfDay::day);
    EXPECT_EQ(azimuth->titleLabel()->text(), "Sun azimuth");
    // Sun by date replaces the angle sliders; a picked day is kept as 12:00 local time.
    model->setSunByDate(true);
    EXPECT_TRUE(control(view, "angleRows")->isHidden());
    EXPECT_FALSE(control(view, "byDateRows")->isHidden());
    control<QDateEdit>(view, "date")->setDate(QDate(2025, 6, 21));
    // The expected value comes from the same local calendar, so the check holds in whatever time
    // zone the tests run.
    EXPECT_EQ(model->sunDate(), *LocalCalendar::noon(CalendarDate{2025, 6, 21}));
}

TEST_F(SidebarTest, FinalSizePickerFollowsPresetsAndCustomSizes) {
    auto model = withHouse();
    SidebarView view(model);
    QComboBox* size = view.finalSizePicker();
    // Emitting activated does not move the combo box itself. A changed current text afterwards
    // therefore comes from the view's own handling of the choice.
    const auto pick = [&](const QString& label) { size->activated(size->findText(label)); };
    const QString fullHD = QString::fromUtf8("1920 \u00d7 1080 (Full HD)");
    const QString qhd = QString::fromUtf8("2560 \u00d7 1440 (QHD)");
    // One action and the state expected after it: the picker's text, whether the custom size row
    // is shown, and the session's size.
    struct Step {
        const char* what;
        std::function<void()> act;
        QString shown;
        bool row;
        std::int64_t width, height;
    };
    // The steps run in order on one session, each starting where the last one ended. Choosing
    // Custom keeps the size and stays in force even when the numbers equal a preset, as 1920 by
    // 1080 does in the fourth step; a size set from outside selects its preset again.
    const Step steps[] = {
        {"the default", [] {}, fullHD, false, 1920, 1080},
        {"not a preset", [&] { model->setFinalWidth(1000), model->setFinalHeight(1000); }, "Custom", true,
         1000, 1000},
        {"back to a preset", [&] { model->setFinalWidth(1920), model->setFinalHeight(1080); }, fullHD, false,
         1920, 1080},
        {"Custom picked", [&] { pick("Custom"); }, "Custom", true, 1920, 1080},
        {"a preset picked", [&] { pick(qhd); }, qhd, false, 2560, 1440},
        {"Custom, then a preset typed",
         [&] {
             pick("Custom");
             // Setting the text alone commits nothing; editingFinished, sent by hand here, is what
             // passes the number to the session. The spaces around 720 show that surrounding
             // blanks are accepted.
             view.widthField()->setText("1280");
             view.widthField()->editingFinished();
             view.heightField()->setText(" 720 ");
             view.heightField()->editingFinished();
         },
         "Custom", true, 1280, 720},
        {"a grouped number refused",
         [&] {
             // The number is refused as a whole, so the size stays 1280 by 720 and the field goes
             // back to 1280.
             view.widthField()->setText("1,920");
             view.widthField()->editingFinished();
         },
         "Custom", true, 1280, 720},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(size->currentText(), s.shown) << s.what;
        EXPECT_EQ(!view.customSizeRow()->isHidden(), s.row) << s.what;
        EXPECT_EQ(model->finalWidth(), s.width) << s.what;
        EXPECT_EQ(model->finalHeight(), s.height) << s.what;
        // The fields must agree with the session after each step, even while their row is hidden.
        EXPECT_EQ(view.widthField()->text(), QString::number(s.width)) << s.what;
    }
    // Typed text survives other refreshes until it is committed, and is refused then.
    view.widthField()->selectAll();
    // insert replaces the selected text, so the field holds 1,920 alone and not that joined to the
    // old 1280.
    view.widthField()->insert("1,920");
    model->appendLog("a refresh while typing");
    EXPECT_EQ(view.widthField()->text(), "1,920");
    view.widthField()->editingFinished();
    EXPECT_EQ(view.widthField()->text(), "1280");
    EXPECT_EQ(model->finalWidth(), 1280);
    // The whole text must be a number: a comma or a unit gives no value, rather than the leading 1
    // or 12. A minus sign is accepted, so limits on the range are not the parser's concern.
    EXPECT_EQ(SidebarTexts::parseInteger("1,920"), std::nullopt);
    EXPECT_EQ(SidebarTexts::parseInteger("12px"), std::nullopt);
    EXPECT_EQ(SidebarTexts::parseInteger("-7"), std::optional<std::int64_t>(-7));

    // Final samples: a value off the list gets an item of its own after 8192 spp.
    auto* spp = control<QComboBox>(view, "finalSamples");
    // 8192 is on the list, which then has its usual eight items; 100 is not, so it is added as the
    // ninth, at index 8, and selected.
    model->setFinalSpp(8192);
    EXPECT_EQ(spp->count(), 8);
    model->setFinalSpp(100);
    ASSERT_EQ(spp->count(), 9);
    EXPECT_EQ(spp->itemText(8), "100 spp");
    EXPECT_EQ(spp->currentIndex(), 8);
    EXPECT_EQ(itemTexts(control<QComboBox>(view, "targetSamples")),
              QStringList({"64 spp", "256 spp", "1024 spp", "4096 spp", "Unlimited"}));
}

TEST_F(SidebarTest, ARefreshWritesNothingAndKeepsTheCameraList) {
    auto model = withHouse();
    // Values off the controls' steps, lists and ranges: a refresh must not round or clamp them back.
    model->setFovDeg(37.123456789);
    // Each of these setters stores a value that a control cannot show exactly, for instance 100
    // samples where the list goes from 64 to 256.
    model->setExposure(5.0);
    model->setToneMapper(ToneMapper::clamp);
    model->setTargetSpp(100);
    model->setRenderScale(0.75);
    model->setSunClock(617.3);
    model->setLightIntensity(0.0123);
    // Built after the values are set, so a control that wrote its rounded value back during
    // construction would be caught by the value checks further down.
    SidebarView view(model);
    int writes = 0;
    // Counts writes to any property, not one in particular; the phase test keeps a write from
    // counting twice.
    const auto id = model->observers().add(
        [&](AppModel::Property, ChangePhase phase) { writes += phase == ChangePhase::willChange; });
    view.refresh();
    model->setSunByDate(true);
    // Switching to sun by date is itself a write, so the count starts again and covers the next
    // refresh alone, with the date controls in use.
    writes = 0;
    view.refresh();
    EXPECT_EQ(writes, 0);
    model->observers().remove(id);
    // Compared exactly: a slider that rounded the angle to its own step would change the last
    // digits.
    EXPECT_EQ(model->fovDeg(), 37.123456789);
    EXPECT_EQ(model->exposure(), 5.0);
    EXPECT_EQ(control<ValueSlider>(view, "exposure")->valueLabel()->text(), "+5.0 EV");
    EXPECT_EQ(control<QComboBox>(view, "toneMapping")->currentIndex(), -1) << "clamp has no item";
    // An index of -1 is a combo box without a selection. Unlike the final samples, a target off
    // the list gets no item of its own.
    EXPECT_EQ(control<QComboBox>(view, "targetSamples")->currentIndex(), -1);

    // The camera list is rebuilt only when the names change.
    QComboBox* cameras = view.cameraPicker();
    // The marker lives in the item, so a rebuilt list would lose it even if the new texts were the
    // same. Index 2 is the first camera, after the free camera and the separator.
    cameras->setItemData(2, "kept", Qt::UserRole + 1);
    // The scene file has not changed, so the names are equal after loading and the list must be
    // left alone.
    model->reload(LoadReason::reload);
    ASSERT_TRUE(model->hasModel());
    EXPECT_EQ(cameras->itemData(2, Qt::UserRole + 1).toString(), "kept");
    // One changed name is enough to have the whole list rebuilt, which the lost marker and the new
    // text then show.
    fixtures::writeText(folder.path / "scene.json", sceneText("Porch"));
    model->reload(LoadReason::reload);
    EXPECT_FALSE(cameras->itemData(2, Qt::UserRole + 1).isValid());
    EXPECT_EQ(cameras->itemText(2), "Porch  (1)");
}

TEST_F(SidebarTest, FitsTheNarrowestSidebarAndKeepsTheLogsScrollPosition) {
    auto model = withHouse();
    QScrollArea area;
    // The scroll area takes ownership in setWidget and deletes the view, so it must not be deleted
    // here.
    auto* view = new SidebarView(model);
    area.setWidget(view);
    area.setWidgetResizable(true);
    area.resize(290, 600); // the sidebar's narrowest
    area.show();
    // Lets Qt deliver the pending show and layout events; the scroll range is not settled before
    // that.
    QCoreApplication::processEvents();
    // The form is stretched to the width on offer, so a range above zero means that its minimum
    // width does not fit.
    EXPECT_EQ(area.horizontalScrollBar()->maximum(), 0) << "the form is wider than the sidebar";
    model->setLogExpanded(true);
    for (int i = 0; i < 400; ++i) model->appendLog("line " + std::to_string(i));
    // The header counts every line, while the text keeps the newest 150: 400 - 150 = 250 is the
    // first one shown, and 150 lines are joined by 149 newlines.
    EXPECT_EQ(view->log()->header()->text(), "Log (400)");
    const QString text = view->logText()->toPlainText();
    EXPECT_EQ(text.count('\n'), 149);
    EXPECT_TRUE(text.startsWith("line 250\n"));
    EXPECT_TRUE(text.endsWith("line 399"));
    QScrollBar* bar = view->logText()->verticalScrollBar();
    // Without this much room the bar would clamp the 20 set next, and the check after it would
    // prove nothing.
    ASSERT_GT(bar->maximum(), 20);
    bar->setValue(20);
    model->appendLog("one more");
    // A reader who has scrolled away from the end must not be moved when a line arrives, though
    // the text is replaced and its oldest line drops out.
    EXPECT_EQ(bar->value(), 20);
    view->scrollToBottom();
    EXPECT_EQ(area.verticalScrollBar()->value(), area.verticalScrollBar()->maximum());
    // The form's end, as the window capture shows it, to look at.
    area.grab().save(QString::fromUtf8(QM_BINARY_DIR "/sidebar-bottom.png"));
}

} // namespace
} // namespace qm
