/*
 * Builds the sidebar's form once, in the constructor, and from then on only brings its controls
 * into line with the model. Data runs in a loop: a user's action calls a setter on the model, the
 * model's change notification calls refresh(), and refresh() reads the values back into the
 * controls. Signals of the check boxes and the date field are blocked during that read-back, so
 * showing a value is not mistaken for a user's edit. The builders must run before the first
 * refresh, because the refresh methods use the control pointers without checking them and address
 * sections by their position in sections_.
 */
#include "ui/SidebarView.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/LocalCalendar.hpp"
#include "ui/LabelledSliders.hpp"
#include "ui/SidebarControls.hpp"

namespace qm {

namespace {

// Installs a margin-free column on a widget that has no layout yet, so that nested groups line up
// with the rows around them. The widget owns the returned layout.
QVBoxLayout* rowsOf(QWidget* w, int spacing = 6) {
    auto* rows = new QVBoxLayout(w);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(spacing);
    return rows;
}

} // namespace

// The model must not be null: the builders' callbacks, the observers and the first refresh all
// dereference it.
SidebarView::SidebarView(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    form_ = new QVBoxLayout(this);
    form_->setContentsMargins(8, 8, 8, 8);
    form_->setSpacing(14);
    // The order of these calls sets both the order on screen and the indices in sections_: 0
    // model, 1 camera, 2 sun, 3 lights, 4 viewport, 5 image, 6 output, 7 log. Moving a call means
    // changing the indices in refresh() too.
    buildModel();
    buildCamera();
    buildSun();
    buildLights();
    buildViewport();
    buildImage();
    buildOutput();
    buildLog();
    // Takes up spare height below the log, so the sections stay packed at the top.
    form_->addStretch(1);

    // The property is ignored: a finished change to whichever one re-reads the whole form. The
    // callback holds a bare this, which is why the destructor has to remove it.
    modelObserver_ = model_->observers().add([this](AppModel::Property, ChangePhase phase) {
        if (phase == ChangePhase::didChange) refresh();
    });
    // The status model gets a narrower observer. Three properties of the final run update just
    // their own rows, and its other changes cost no refresh here.
    statsObserver_ = model_->stats.observers().add([this](StatsModel::Property p, ChangePhase phase) {
        if (phase != ChangePhase::didChange) return;
        if (p == StatsModel::Property::finalProgress || p == StatsModel::Property::finalStatus ||
            p == StatsModel::Property::finalResult)
            refreshFinalRun();
    });
    // The builders leave the controls without the model's values; this first pass fills them in.
    refresh();
}

// The model is shared and may live longer than the view, so both callbacks must go before this
// object does. The body runs while model_ is still held, which makes the calls possible.
SidebarView::~SidebarView() {
    model_->observers().remove(modelObserver_);
    model_->stats.observers().remove(statsObserver_);
}

// Adds a titled frame to the form and hands back two things: the frame's inner layout through
// rows, for the caller to fill, and the outer widget as the result. Disabling the outer widget
// dims the title along with the controls. An empty header leaves the title out.
QWidget* SidebarView::addSection(const QString& header, QVBoxLayout** rows) {
    auto* section = new QWidget(this);
    auto* layout = rowsOf(section, 4);
    if (!header.isEmpty()) {
        QLabel* title = secondaryLabel(header, kCalloutPixels, section);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        layout->addWidget(title);
    }
    auto* box = new QFrame(section);
    box->setFrameShape(QFrame::StyledPanel);
    *rows = new QVBoxLayout(box);
    (*rows)->setContentsMargins(8, 8, 8, 8);
    (*rows)->setSpacing(8);
    layout->addWidget(box);
    form_->addWidget(section);
    // The position in this list is the section's index for section() and refresh(), so a builder
    // should call addSection() once.
    sections_.push_back(section);
    return section;
}

// Reads the model and writes nothing to it, so it can be called again at will. Enabling comes
// first, then each section updates its own controls, some of which have further conditions.
void SidebarView::refresh() {
    const bool final = model_->mode() == RenderMode::final;
    const bool hasModel = model_->hasModel();
    // The sections' own rules; a control inside a disabled section is disabled with it.
    sections_[1]->setEnabled(!final && hasModel);
    // The sun needs no model, unlike its neighbours. With nothing loaded outside final mode,
    // sections 1, 3 and 6 are disabled and this one stays usable; in final mode with a model
    // loaded, 1 to 3 are locked and 6 stays enabled.
    sections_[2]->setEnabled(!final);
    sections_[3]->setEnabled(!final && hasModel);
    sections_[6]->setEnabled(hasModel);
    refreshModel();
    refreshCamera();
    refreshSun();
    refreshLights();
    refreshViewport();
    refreshImage();
    refreshOutput();
    refreshLog();
}

void SidebarView::scrollToBottom() {
    // A scroll area puts its content inside a viewport widget, so the area is not the direct
    // parent and the search has to climb. Without an enclosing area the call does nothing.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            // Pending layout changes must be applied and the widget resized before the scroll bar
            // is read; otherwise its maximum could still belong to the old height and the view
            // would stop short of the end.
            if (layout()) layout()->activate();
            adjustSize();
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
            return;
        }
    }
}

// Model --------------------------------------------------------------------------------------------------

void SidebarView::buildModel() {
    QVBoxLayout* rows = nullptr;
    addSection(QStringLiteral("Model"), &rows);
    // Created without a parent; adding it to the section's layout below gives it one, and with it
    // an owner.
    auto* summary = new QWidget();
    auto* lines = rowsOf(summary, 2);
    modelSummary_ = withObjectName(new ElidedLabel(2, summary), "modelSummary");
    sceneSummary_ = withObjectName(new ElidedLabel(2, summary), "sceneSummary");
    for (ElidedLabel* l : {modelSummary_, sceneSummary_}) {
        QFont f = l->font();
        f.setPixelSize(kCalloutPixels);
        l->setFont(f);
        lines->addWidget(l);
    }
    // Dims the second line with the palette's own placeholder colour, so no fixed grey has to suit
    // both light and dark themes.
    QPalette secondary = sceneSummary_->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    sceneSummary_->setPalette(secondary);
    rows->addWidget(summary);

    fileRow_ = withObjectName(new QWidget(), "fileRow");
    auto* row = new QHBoxLayout(fileRow_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* open = withObjectName(new QPushButton(QString::fromUtf8("Open\u2026"), fileRow_), "open");
    connect(open, &QPushButton::clicked, this, [this] { model_->presentOpenPanel(); });
    reload_ = withObjectName(new QPushButton(QStringLiteral("Reload"), fileRow_), "reload");
    connect(reload_, &QPushButton::clicked, this, [this] { model_->reload(LoadReason::reload); });
    autoReload_ = withObjectName(new QCheckBox(QStringLiteral("Auto-reload"), fileRow_), "autoReload");
    autoReload_->setToolTip(QStringLiteral("Reload when house.glb or scene.json change on disk"));
    // toggled also fires when code changes the tick, so refreshModel() has to block this box's
    // signals.
    connect(autoReload_, &QCheckBox::toggled, this, [this](bool on) { model_->setAutoReload(on); });
    for (QPushButton* b : {open, reload_}) {
        makeCompact(b);
        row->addWidget(b);
    }
    row->addStretch(1);
    row->addWidget(autoReload_);
    rows->addWidget(fileRow_);
}

void SidebarView::refreshModel() {
    modelSummary_->setFullText(toQString(model_->modelSummary()));
    sceneSummary_->setFullText(toQString(model_->sceneSummary()));
    // Hidden when empty, so that it leaves no blank line under the model's summary.
    sceneSummary_->setVisible(!model_->sceneSummary().empty());
    // Qt combines a widget's enabled state with its parent's: Reload is usable when a model is
    // loaded and the mode is not final, while Open depends on the mode alone.
    fileRow_->setEnabled(model_->mode() != RenderMode::final);
    reload_->setEnabled(model_->hasModel());
    const QSignalBlocker block(autoReload_);
    autoReload_->setChecked(model_->autoReload());
}

// Camera -------------------------------------------------------------------------------------------------

void SidebarView::buildCamera() {
    QVBoxLayout* rows = nullptr;
    withObjectName(addSection(QStringLiteral("Camera"), &rows), "cameraSection");
    cameraPicker_ = withObjectName(new QComboBox(), "view");
    // activated is emitted for a user's choice and not for a change made in code, so selecting an
    // item during a refresh does not write back through here.
    connect(cameraPicker_, &QComboBox::activated, this, [this](int index) {
        const QVariant value = cameraPicker_->itemData(index);
        if (value.isValid()) model_->setCameraSelection(value.toString().toStdString());
    });
    addLabelledRow(rows, QStringLiteral("View"), cameraPicker_);
    fov_ = withObjectName(
        new ValueSlider(QStringLiteral("Field of view"),
                        {[this] { return model_->fovDeg(); }, [this](double v) { model_->setFovDeg(v); }}, 5,
                        120, "%.1f\u00b0", std::nullopt),
        "fieldOfView");
    rows->addWidget(fov_);
    auto* copy =
        withObjectName(new QPushButton(QStringLiteral("Copy camera as scene.json JSON")), "copyCamera");
    copy->setToolTip(QString::fromUtf8(
        "Puts {\"name\", \"eye\", \"target\", \"fov_deg\", \"fov_axis\"} on the clipboard"));
    connect(copy, &QPushButton::clicked, this, [this] { model_->copyCameraJSON(); });
    rows->addWidget(copy);
}

void SidebarView::refreshCamera() {
    // A reference into the model, compared with the copy kept from the last rebuild.
    const std::vector<std::string>& names = model_->cameraNames();
    // Rebuilt only when the names change, so an open menu and the current item survive other changes.
    if (!camerasShown_ || names != shownCameras_) {
        // Clearing and refilling moves the current index several times; the blocker keeps those
        // steps from being announced.
        const QSignalBlocker block(cameraPicker_);
        cameraPicker_->clear();
        cameraPicker_->addItem(QStringLiteral("Free camera"), toQString(AppModel::freeCamera));
        // The separator takes up an index of its own. With cameras A and B the items are 0 free
        // camera, 1 separator, 2 A, 3 B, so an index does not map directly to a name and the
        // selection goes by item data instead.
        if (!names.empty()) cameraPicker_->insertSeparator(1);
        for (std::size_t i = 0; i < names.size(); ++i)
            cameraPicker_->addItem(toQString(SidebarTexts::cameraItem(names[i], i)), toQString(names[i]));
        shownCameras_ = names;
        // An empty name list equals the initial shownCameras_. Without this flag, a first refresh
        // with no cameras would skip the rebuild and leave out even the free camera.
        camerasShown_ = true;
    }
    // Done on each refresh, since the selection can change while the names do not, and after the
    // rebuild, since clear() drops the current item.
    selectItemWithData(cameraPicker_, toQString(model_->cameraSelection()));
    fov_->refresh();
}

// Sun and sky --------------------------------------------------------------------------------------------

void SidebarView::buildSun() {
    QVBoxLayout* rows = nullptr;
    withObjectName(addSection(QStringLiteral("Sun and sky"), &rows), "sunSection");
    // The clicked segment's index is looked up in allTimesOfDay, so the labels must stand in that
    // array's order. refreshSun() makes the reverse conversion.
    timeOfDay_ = withObjectName(
        new SegmentedPicker({QStringLiteral("Day"), QStringLiteral("Dusk"), QStringLiteral("Night")},
                            [this](int i) { model_->setTime(allTimesOfDay.at(std::size_t(i))); }),
        "timeOfDay");
    addLabelledRow(rows, QStringLiteral("Time of day"), timeOfDay_);
    sunByDate_ = withObjectName(new QCheckBox(QStringLiteral("Sun by date")), "sunByDate");
    sunByDate_->setToolTip(
        QStringLiteral("Put the sun where it is at the house on a date and time (NOAA solar "
                       "position). The time of day follows the sun."));
    connect(sunByDate_, &QCheckBox::toggled, this, [this](bool on) { model_->setSunByDate(on); });
    rows->addWidget(sunByDate_);

    // Holds the controls for a sun set by date. It shares its place with angleRows_ below, and
    // refreshSun() shows one of the two at a time.
    byDateRows_ = withObjectName(new QWidget(), "byDateRows");
    QVBoxLayout* dateRows = rowsOf(byDateRows_);
    sunDate_ = withObjectName(new QDateEdit(), "date");
    sunDate_->setCalendarPopup(true);
    sunDate_->setDisplayFormat(QStringLiteral("d MMM yyyy"));
    // A picked day is kept as 12:00 local time of that day, away from either midnight.
    connect(sunDate_, &QDateEdit::dateChanged, this, [this](QDate d) {
        if (const std::optional<double> noon =
                LocalCalendar::noon(CalendarDate{d.year(), d.month(), d.day()}))
            model_->setSunDate(*noon);
    });
    addLabelledRow(dateRows, QStringLiteral("Date"), sunDate_);
    sunClock_ = withObjectName(
        new ClockSlider(QStringLiteral("Time"), {[this] { return model_->sunClock(); },
                                                 [this](double v) { model_->setSunClock(v); }}),
        "time");
    dateRows->addWidget(sunClock_);
    sunInfo_ = withObjectName(secondaryLabel(QString(), kCaptionPixels), "sunInfo");
    sunInfo_->setWordWrap(true);
    dateRows->addWidget(sunInfo_);
    rows->addWidget(byDateRows_);

    // The counterpart of byDateRows_, for a sun set by hand.
    angleRows_ = withObjectName(new QWidget(), "angleRows");
    QVBoxLayout* angles = rowsOf(angleRows_);
    sunAzimuth_ = withObjectName(new ValueSlider(QStringLiteral("Sun azimuth"),
                                                 {[this] { return model_->sunAzimuth(); },
                                                  [this](double v) { model_->setSunAzimuth(v); }},
                                                 0, 360, "%.0f\u00b0", std::nullopt),
                                 "sunAzimuth");
    // The range runs from slightly below the horizon, at -5 degrees, to straight overhead at 90.
    sunElevation_ = withObjectName(new ValueSlider(QStringLiteral("Sun elevation"),
                                                   {[this] { return model_->sunElevation(); },
                                                    [this](double v) { model_->setSunElevation(v); }},
                                                   -5, 90, "%.0f\u00b0", std::nullopt),
                                   "sunElevation");
    angles->addWidget(sunAzimuth_);
    angles->addWidget(sunElevation_);
    rows->addWidget(angleRows_);
}

void SidebarView::refreshSun() {
    const TimeOfDay time = model_->time();
    timeOfDay_->setCurrent(
        int(std::find(allTimesOfDay.begin(), allTimesOfDay.end(), time) - allTimesOfDay.begin()));
    const bool byDate = model_->sunByDate();
    {
        // The inner scope ends the block as soon as the tick is set. Unblocked, setChecked() would
        // send the value back to the model as if the user had clicked.
        const QSignalBlocker block(sunByDate_);
        sunByDate_->setChecked(byDate);
    }
    byDateRows_->setVisible(byDate);
    angleRows_->setVisible(!byDate);
    // If the stored time gives no calendar day, the field keeps the date it already shows.
    if (const std::optional<CalendarDate> day = LocalCalendar::day(model_->sunDate())) {
        // Blocking matters for more than repetition here: the dateChanged handler stores noon, so
        // merely showing a new day would replace the model's stored time with 12:00.
        const QSignalBlocker block(sunDate_);
        sunDate_->setDate(QDate(day->year, day->month, day->day));
    }
    sunClock_->refresh();
    sunInfo_->setText(toQString(model_->sunInfo()));
    sunInfo_->setVisible(!model_->sunInfo().empty());
    // At night the same two sliders, bound to the same properties, are titled for the moon; just
    // the wording changes.
    const bool night = time == TimeOfDay::night;
    sunAzimuth_->setTitle(night ? QStringLiteral("Moon azimuth") : QStringLiteral("Sun azimuth"));
    sunElevation_->setTitle(night ? QStringLiteral("Moon elevation") : QStringLiteral("Sun elevation"));
    sunAzimuth_->refresh();
    sunElevation_->refresh();
}

// Light fittings -----------------------------------------------------------------------------------------

void SidebarView::buildLights() {
    QVBoxLayout* rows = nullptr;
    withObjectName(addSection(QStringLiteral("Light fittings"), &rows), "lightsSection");
    lightsOn_ = withObjectName(new QCheckBox(QStringLiteral("Lights on")), "lightsOn");
    connect(lightsOn_, &QCheckBox::toggled, this, [this](bool on) { model_->setLightsOn(on); });
    rows->addWidget(lightsOn_);
    // The range stops at 0.05, above zero, so switching the fittings off is left to the check box.
    intensity_ = withObjectName(new ValueSlider(QStringLiteral("Intensity"),
                                                {[this] { return model_->lightIntensity(); },
                                                 [this](double v) { model_->setLightIntensity(v); }},
                                                0.05, 4, "\u00d7 %.2f", std::nullopt),
                                "intensity");
    rows->addWidget(intensity_);
    roomList_ =
        withObjectName(new Disclosure([this](bool open) { model_->setRoomsExpanded(open); }), "rooms");
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    auto* allOn = withObjectName(new QPushButton(QStringLiteral("All on")), "allOn");
    auto* allOff = withObjectName(new QPushButton(QStringLiteral("All off")), "allOff");
    for (QPushButton* b : {allOn, allOff}) {
        QFont small = b->font();
        small.setPixelSize(kCaptionPixels + 1);
        b->setFont(small);
        makeCompact(b);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    // The model records which rooms are off, not which are on, so an empty set lights them all.
    connect(allOn, &QPushButton::clicked, this, [this] { model_->setDisabledRooms({}); });
    // The keys are gathered at the moment of the click, so the button covers the rooms of the
    // model loaded then, not those present when the form was built.
    connect(allOff, &QPushButton::clicked, this, [this] {
        std::set<std::string> keys;
        for (const RoomInfo& room : model_->rooms()) keys.insert(room.key);
        model_->setDisabledRooms(std::move(keys));
    });
    roomList_->contentLayout()->addLayout(buttons);
    // The rows get a container of their own, so that refreshRooms() can empty it without touching
    // the two buttons above.
    roomRows_ = new QWidget();
    rowsOf(roomRows_, 2);
    roomList_->contentLayout()->addWidget(roomRows_);
    rows->addWidget(roomList_);
}

// Edits a copy of the set of disabled rooms: ticking a room removes its key, unticking adds it.
// Repeating either is harmless, as a set ignores an absent key on erase and a duplicate on insert.
void SidebarView::setRoomOn(const std::string& key, bool on) {
    std::set<std::string> disabled = model_->disabledRooms();
    if (on) {
        disabled.erase(key);
    } else {
        disabled.insert(key);
    }
    // One assignment per click: the set's change handling runs once.
    model_->setDisabledRooms(std::move(disabled));
}

void SidebarView::refreshLights() {
    const bool on = model_->lightsOn();
    {
        const QSignalBlocker block(lightsOn_);
        lightsOn_->setChecked(on);
    }
    intensity_->setEnabled(on);
    intensity_->refresh();
    // Lights off dims the list but keeps it open and its ticks as they are.
    roomList_->setEnabled(on);
    roomList_->setOpen(model_->roomsExpanded());
    roomList_->setLabel(
        toQString(SidebarTexts::roomsLabel(model_->rooms().size(), model_->disabledRooms().size())));
    refreshRooms();
}

// Works in two steps: the rows are rebuilt when the room list has changed, and the ticks are set
// on each call. A click on one room therefore updates ticks without replacing the row under the
// pointer.
void SidebarView::refreshRooms() {
    const std::vector<RoomInfo>& rooms = model_->rooms();
    if (!roomsShown_ || rooms != shownRooms_) {
        QLayout* layout = roomRows_->layout();
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                // The row leaves the screen and its parent at once, but is destroyed later from
                // the event loop, since this code may be running inside a signal from one of its
                // own check boxes.
                w->hide();
                w->setParent(nullptr);
                w->deleteLater();
            }
            // takeAt() passes ownership of the layout item to the caller. The item is separate
            // from the widget it held, so both need deleting.
            delete item;
        }
        // These pointers refer to boxes now due for deletion and must not be used again.
        roomBoxes_.clear();
        for (const RoomInfo& room : rooms) {
            auto* row = new QWidget(roomRows_);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto* box = new QCheckBox(row);
            box->setObjectName(QStringLiteral("room"));
            auto* name = new ElidedLabel(1, row);
            name->setFullText(toQString(SidebarTexts::roomName(room)));
            name->setObjectName(QStringLiteral("roomName"));
            QLabel* figures = secondaryLabel(toQString(SidebarTexts::roomFigures(room)), kCaptionPixels, row);
            figures->setObjectName(QStringLiteral("roomFigures"));
            line->addWidget(box);
            // The stretch gives the name the spare width, which pushes the figures to the right
            // edge.
            line->addWidget(name, 1);
            line->addWidget(figures);
            // Copied for the callback, because room refers into the model's list, which may be
            // replaced while the row still exists.
            const std::string key = room.key;
            connect(box, &QCheckBox::toggled, this, [this, key](bool ticked) { setRoomOn(key, ticked); });
            layout->addWidget(row);
            roomBoxes_.push_back(box);
        }
        shownRooms_ = rooms;
        roomsShown_ = true;
    }
    const std::set<std::string>& disabled = model_->disabledRooms();
    // Box i belongs to shownRooms_[i], as both were filled in the same order. With rooms hall and
    // kitchen and kitchen disabled, box 0 is ticked and box 1 is not.
    for (std::size_t i = 0; i < roomBoxes_.size(); ++i) {
        const QSignalBlocker block(roomBoxes_[i]);
        roomBoxes_[i]->setChecked(disabled.count(shownRooms_[i].key) == 0);
    }
}

} // namespace qm
