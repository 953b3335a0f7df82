/*
 * Builds the window's widgets once, in the constructor, and afterwards updates them in place. User
 * actions travel one way, into the model, and the button handlers leave the widgets alone. Changes
 * come back through two observers, one on the model and one on its statistics, which re-read the
 * published state in the refresh methods and showAlert. The overlays on the pane belong to no
 * layout, so a change to their text or visibility, or a resize, has to end in layOutOverlays. Both
 * observers capture the window and are removed in the destructor.
 */
#include "ui/MainWindow.hpp"

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "pathtracer/Renderer.hpp"
#include "ui/SidebarView.hpp"
#include "ui/ViewportView.hpp"

namespace qm {

namespace {

// The choice between these two hints depends on the viewport's focus, which is held in the
// statistics. Both refreshPane and refreshStatus make it, since they answer to different
// observers.
const QString kHintFocused =
    QString::fromUtf8("Drag to look \u00B7 W A S D move (Shift faster) \u00B7 Q / E down / up "
                      "\u00B7 scroll to zoom \u00B7 1\u20139 cameras \u00B7 R cut-away");
const QString kHintUnfocused = QStringLiteral("Click the view to navigate");

QLabel* plainLabel(const QString& text, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    // Texts come from model and scene files: never rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString fromStd(const std::string& s) {
    return QString::fromStdString(s);
}

// A rounded translucent card behind overlay content.
void styleCard(QWidget* w, const char* name, const char* background, int radius) {
    // The object name doubles as the style sheet's selector, so the background and the corners
    // apply to the card itself and not to the labels and buttons inside it.
    w->setObjectName(name);
    w->setAttribute(Qt::WA_StyledBackground);
    // The first call fills %1 and %2 together and the second fills the remaining %3. The banner,
    // for example, gets "#banner { background: rgba(236,236,236,230); border-radius: 8px; }".
    w->setStyleSheet(
        QStringLiteral("#%1 { background: %2; border-radius: %3px; }").arg(name, background).arg(radius));
}

} // namespace

// The model must not be null, since it is used throughout. The order counts: the pages are built
// first because the refresh methods use their widgets without checking them, then the observers
// are added, and refreshAll comes last to show state that was set before anyone was listening.
MainWindow::MainWindow(std::shared_ptr<AppModel> model) : model_(std::move(model)) {
    setWindowTitle(QStringLiteral("Quillmere"));
    resize(kDefaultWidth, kDefaultHeight);
    buildMenus();
    buildToolbar();

    content_ = new QStackedWidget(this);
    errorPage_ = buildErrorPage();
    content_->addWidget(errorPage_);
    splitter_ = new QSplitter(Qt::Horizontal, content_);
    splitter_->setChildrenCollapsible(false);
    sidebar_ = new QScrollArea(splitter_);
    sidebar_->setWidgetResizable(true);
    sidebar_->setMinimumWidth(290);
    sidebar_->setMaximumWidth(420);
    sidebar_->setWidget(new SidebarView(model_, sidebar_));
    splitter_->addWidget(sidebar_);
    splitter_->addWidget(buildPane());
    // Extra width goes to the pane, so enlarging the window leaves the sidebar as it is; the user
    // can drag it between 290 and 420 pixels. The opening split asks for 320 and 1480 - 320 =
    // 1160.
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({320, kDefaultWidth - 320});
    content_->addWidget(splitter_);
    setCentralWidget(content_);

    // The callback is told which property changed but not its value. It reads the value back from
    // the model, so it has to wait for didChange.
    modelObserver_ = model_->observers().add([this](AppModel::Property p, ChangePhase phase) {
        if (phase != ChangePhase::didChange) return;
        switch (p) {
        case AppModel::Property::alert:
            showAlert();
            break;
        case AppModel::Property::modelURL:
        case AppModel::Property::sceneURL:
        // The title depends on hasModel too: with no scene file, it decides whether "default
        // scene" is added.
        case AppModel::Property::hasModel:
            refreshTitle();
            refreshPane();
            break;
        case AppModel::Property::startupError:
        case AppModel::Property::banner:
        case AppModel::Property::mode:
        case AppModel::Property::captureBackdrop:
            refreshPane();
            break;
        default:
            break;
        }
    });
    statsObserver_ = model_->stats.observers().add([this](StatsModel::Property, ChangePhase phase) {
        if (phase == ChangePhase::didChange) refreshStatus();
    });
    refreshAll();
}

MainWindow::~MainWindow() {
    // The callbacks hold a plain pointer to this window, and the model is shared and may outlive
    // it. Removing them here, before the child widgets are destroyed, keeps a late notification
    // from reaching a dead window.
    model_->observers().remove(modelObserver_);
    model_->stats.observers().remove(statsObserver_);
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    // Passing the window as the connection's context ends the connection when the window goes. The
    // helper captures the local menu by reference, so it must not outlive this function.
    const auto add = [&](const QString& title, const QKeySequence& keys, auto action) {
        QAction* a = file->addAction(title);
        a->setShortcut(keys);
        connect(a, &QAction::triggered, this, action);
        return a;
    };
    add(QString::fromUtf8("Open Model\u2026"), QKeySequence(Qt::CTRL | Qt::Key_O),
        [this] { model_->presentOpenPanel(); });
    add(QStringLiteral("Reload Model and Scene"), QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
        // A reload passes on the model's explicitScene along with the current path. With no path
        // there is nothing to reload, and the command falls back to the open panel.
        if (model_->modelURL()) {
            model_->load(*model_->modelURL(), model_->explicitScene, LoadReason::reload);
        } else {
            model_->presentOpenPanel();
        }
    });
    file->addSeparator();
    add(QString::fromUtf8("Save PNG\u2026"), QKeySequence(Qt::CTRL | Qt::Key_S),
        [this] { model_->presentSavePanel(); });
    add(QString::fromUtf8("Render Final\u2026"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
        [this] { model_->startFinalRender(std::nullopt); });
    add(QStringLiteral("Copy Camera as JSON"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
        [this] { model_->copyCameraJSON(); });
    file->addSeparator();
    // Linux has no application menu: quitting lives in File.
    add(QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
}

void MainWindow::buildToolbar() {
    QToolBar* bar = addToolBar(QStringLiteral("Actions"));
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    save_ = bar->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("Save PNG"));
    save_->setToolTip(QStringLiteral("Save the image in the viewport as a PNG"));
    connect(save_, &QAction::triggered, this, [this] { model_->presentSavePanel(); });
    // Kept as a member because refreshPane switches it off after a failed start, without a model
    // and while a final render is running.
    renderFinal_ =
        bar->addAction(style()->standardIcon(QStyle::SP_MediaPlay), QStringLiteral("Render final"));
    renderFinal_->setToolTip(QStringLiteral("Render at the final size and samples, then save"));
    connect(renderFinal_, &QAction::triggered, this, [this] { model_->startFinalRender(std::nullopt); });
}

QWidget* MainWindow::buildErrorPage() {
    // Created without a parent; content_ takes ownership when the constructor adds the page to it.
    auto* page = new QWidget();
    page->setMinimumSize(600, 400);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(12);
    layout->addStretch(1);
    auto* icon = new QLabel(page);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* title = plainLabel(QStringLiteral("Quillmere could not start"), page);
    QFont big = title->font();
    big.setPixelSize(20);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    // Starts empty and is filled by refreshPane. The text can be selected so that the user can
    // copy the message.
    errorText_ = plainLabel(QString(), page);
    errorText_->setAlignment(Qt::AlignCenter);
    errorText_->setWordWrap(true);
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(errorText_);
    layout->addStretch(1);
    return page;
}

QWidget* MainWindow::buildPane() {
    pane_ = new QWidget();
    pane_->setMinimumSize(480, 320);
    // Dragging the splitter resizes the pane but not the window, so resizeEvent alone would leave
    // the overlays in their old places. The filter catches the pane's own resizes.
    pane_->installEventFilter(this);
    pane_->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(pane_);
    layout->setContentsMargins(0, 0, 0, 0);
    // Without a renderer the viewport is given a null device. The model is attached only if the
    // viewport has a surface to offer.
    viewport_ = new ViewportView(model_, model_->renderer ? model_->renderer->device : nullptr, pane_);
    layout->addWidget(viewport_);
    if (viewport_->surface()) model_->attachView(viewport_->surface());

    // Overlays: children of the pane, placed by hand over the viewport.
    statusBox_ = new QWidget(pane_);
    styleCard(statusBox_, "statusBox", "rgba(0,0,0,128)", 6);
    // Lets mouse events through to the viewport underneath, so a drag or a scroll that starts over
    // the status text still steers the camera. The hint does the same; the banner and the cards do
    // not, because they hold buttons.
    statusBox_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* statusLayout = new QVBoxLayout(statusBox_);
    statusLayout->setContentsMargins(9, 6, 9, 6);
    statusLayout->setSpacing(2);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    // The three lines share one fixed-width font. The first is heavier, and the third is dimmed to
    // 191 of 255, about 75 % opacity.
    for (int i = 0; i < 3; ++i) {
        statusLines_[i] = plainLabel(QString(), statusBox_);
        QFont f = mono;
        if (i == 0) f.setWeight(QFont::DemiBold);
        statusLines_[i]->setFont(f);
        statusLines_[i]->setStyleSheet(i == 2 ? "color: rgba(255,255,255,191);" : "color: white;");
        statusLayout->addWidget(statusLines_[i]);
    }

    banner_ = new QWidget(pane_);
    styleCard(banner_, "banner", "rgba(236,236,236,230)", 8);
    auto* bannerLayout = new QHBoxLayout(banner_);
    bannerLayout->setContentsMargins(10, 10, 10, 10);
    bannerLayout->setSpacing(8);
    auto* warn = new QLabel(banner_);
    warn->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
    bannerLayout->addWidget(warn, 0, Qt::AlignTop);
    bannerText_ = plainLabel(QString(), banner_);
    bannerText_->setWordWrap(true);
    bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bannerLayout->addWidget(bannerText_, 1);
    auto* close = new QToolButton(banner_);
    close->setText(QString::fromUtf8("\u2715"));
    close->setAutoRaise(true);
    // Clears only the model's banner. Hiding the widget is left to refreshPane, which shows it for
    // as long as the model has a banner.
    connect(close, &QToolButton::clicked, this, [this] { model_->setBanner(std::nullopt); });
    bannerLayout->addWidget(close, 0, Qt::AlignTop);

    hint_ = plainLabel(QString(), pane_);
    hint_->setObjectName("hint");
    hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
    hint_->setStyleSheet("#hint { color: rgba(255,255,255,204); background: rgba(0,0,0,102); "
                         "border-radius: 9px; padding: 4px 8px; }");

    finalCard_ = new QWidget(pane_);
    styleCard(finalCard_, "finalCard", "rgba(236,236,236,230)", 10);
    auto* cardLayout = new QHBoxLayout(finalCard_);
    cardLayout->setContentsMargins(14, 14, 14, 14);
    cardLayout->setSpacing(12);
    auto* cardText = new QVBoxLayout();
    cardText->setSpacing(4);
    auto* heading = plainLabel(QStringLiteral("Rendering final image"), finalCard_);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    cardText->addWidget(heading);
    finalProgress_ = new QProgressBar(finalCard_);
    // The bar counts in thousandths, and refreshStatus scales the 0 to 1 progress to match.
    finalProgress_->setRange(0, 1000);
    finalProgress_->setTextVisible(false);
    finalProgress_->setFixedWidth(300);
    cardText->addWidget(finalProgress_);
    finalStatus_ = plainLabel(QString(), finalCard_);
    cardText->addWidget(finalStatus_);
    cardLayout->addLayout(cardText);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), finalCard_);
    // Asks the model to cancel and leaves the card up; refreshPane hides it once the mode is no
    // longer final.
    connect(cancel, &QPushButton::clicked, this, [this] { model_->cancelFinalRender(); });
    cardLayout->addWidget(cancel);

    noModelCard_ = new QWidget(pane_);
    styleCard(noModelCard_, "noModel", "rgba(236,236,236,230)", 12);
    auto* noModelLayout = new QVBoxLayout(noModelCard_);
    noModelLayout->setContentsMargins(30, 30, 30, 30);
    noModelLayout->setSpacing(12);
    auto* house = new QLabel(noModelCard_);
    house->setPixmap(style()->standardIcon(QStyle::SP_DirHomeIcon).pixmap(44, 44));
    house->setAlignment(Qt::AlignCenter);
    noModelLayout->addWidget(house);
    auto* none = plainLabel(QStringLiteral("No model loaded"), noModelCard_);
    QFont title = none->font();
    title.setPixelSize(20);
    title.setBold(true);
    none->setFont(title);
    none->setAlignment(Qt::AlignCenter);
    noModelLayout->addWidget(none);
    auto* open = new QPushButton(QString::fromUtf8("Open Model\u2026"), noModelCard_);
    open->setDefault(true);
    connect(open, &QPushButton::clicked, this, [this] { model_->presentOpenPanel(); });
    noModelLayout->addWidget(open);
    return pane_;
}

// Uses file names without their folders. A loaded model with no scene file gives "house.glb —
// default scene"; a path whose model is not loaded gives "house.glb" alone.
QString MainWindow::titleFor(const AppModel& model) {
    if (!model.modelURL()) return QStringLiteral("Quillmere");
    const QString title = QString::fromStdString(model.modelURL()->filename().string());
    QString subtitle;
    if (model.sceneURL()) {
        subtitle = QString::fromStdString(model.sceneURL()->filename().string());
    } else if (model.hasModel()) {
        subtitle = QStringLiteral("default scene");
    }
    return subtitle.isEmpty() ? title : title + QString::fromUtf8(" \u2014 ") + subtitle;
}

void MainWindow::refreshAll() {
    refreshTitle();
    refreshPane();
    refreshStatus();
    showAlert();
}

void MainWindow::refreshTitle() {
    // After a failed start the plain application name is shown, even if the model already has a
    // path.
    setWindowTitle(model_->startupError() ? QStringLiteral("Quillmere") : titleFor(*model_));
}

// Reads everything afresh on each call, so it can run after any change and in any order with the
// other refreshes. It sets visibility first and lays out last, because the positions depend on
// which overlays are showing.
void MainWindow::refreshPane() {
    const bool failed = model_->startupError().has_value();
    content_->setCurrentWidget(failed ? errorPage_ : static_cast<QWidget*>(splitter_));
    errorText_->setText(fromStd(model_->startupError().value_or("")));
    const bool hasModel = model_->hasModel();
    const RenderMode mode = model_->mode();
    // Excluding the final mode keeps this button from starting a second render while one is in
    // progress.
    renderFinal_->setEnabled(!failed && hasModel && mode != RenderMode::final);
    statusBox_->setVisible(hasModel);
    banner_->setVisible(model_->banner().has_value());
    bannerText_->setText(fromStd(model_->banner().value_or("")));
    // The navigation hint belongs to the preview; in other modes, or without a model, it is hidden
    // and gives its space to the banner.
    hint_->setVisible(hasModel && mode == RenderMode::preview);
    hint_->setText(model_->stats.viewportFocused() ? kHintFocused : kHintUnfocused);
    finalCard_->setVisible(mode == RenderMode::final);
    noModelCard_->setVisible(!hasModel && !failed);
    // The backdrop is a single grey level used for red, green and blue alike, on a scale of 0 to
    // 1, so 0.5 gives a middle grey. The pane fills its background only while a level is set.
    if (const std::optional<double> g = model_->captureBackdrop()) {
        QPalette p = pane_->palette();
        p.setColor(QPalette::Window, QColor::fromRgbF(float(*g), float(*g), float(*g)));
        pane_->setPalette(p);
        pane_->setAutoFillBackground(true);
    } else {
        pane_->setAutoFillBackground(false);
    }
    layOutOverlays();
}

void MainWindow::refreshStatus() {
    const StatsModel& stats = model_->stats;
    statusLines_[0]->setText(fromStd(stats.line1()));
    statusLines_[1]->setText(fromStd(stats.line2()));
    statusLines_[2]->setText(fromStd(stats.line3()));
    // The clamp keeps the value within the bar's range: 0.4567 becomes 456, and 1.2 becomes 1000.
    finalProgress_->setValue(int(std::clamp(stats.finalProgress(), 0.0, 1.0) * 1000));
    finalStatus_->setText(fromStd(stats.finalStatus()));
    hint_->setText(stats.viewportFocused() ? kHintFocused : kHintUnfocused);
    // New text can change the size of the status box, the hint or the final card, so they are
    // measured and placed again.
    layOutOverlays();
}

void MainWindow::layOutOverlays() {
    // Resize events can arrive before the constructor has built the pane.
    if (!pane_) return;
    const int margin = 12;
    const QRect area = pane_->rect().adjusted(margin, margin, -margin, -margin);
    statusBox_->adjustSize();
    statusBox_->move(area.topLeft());
    // Overlays stack upwards from here. QRect::bottom() is the last row inside the rectangle,
    // hence the + 1 below. In a pane 600 high bottom is 587; a hint 24 high sits at 564 and lowers
    // bottom to 555, which leaves 8 free rows between it and the banner.
    int bottom = area.bottom();
    if (hint_->isVisible()) {
        hint_->adjustSize();
        hint_->move(area.left(), bottom - hint_->height() + 1);
        bottom -= hint_->height() + 8;
    }
    if (banner_->isVisible()) {
        const int w = std::max(100, area.width());
        banner_->setFixedWidth(w);
        // Wrapped text needs a height that suits the width just set. heightForWidth gives -1 when
        // a widget has no such rule, and the size hint is used instead.
        banner_->setFixedHeight(banner_->heightForWidth(w) > 0 ? banner_->heightForWidth(w)
                                                               : banner_->sizeHint().height());
        banner_->move(area.left(), bottom - banner_->height() + 1);
    }
    // Centred across the pane with its lower edge 24 pixels above the bottom: in a pane 900 wide,
    // a card 400 wide starts at 450 - 200 = 250.
    finalCard_->adjustSize();
    finalCard_->move(pane_->width() / 2 - finalCard_->width() / 2,
                     pane_->height() - 24 - finalCard_->height());
    noModelCard_->adjustSize();
    noModelCard_->move(pane_->width() / 2 - noModelCard_->width() / 2,
                       pane_->height() / 2 - noModelCard_->height() / 2);
    // Siblings are drawn in stacking order, so the overlays are lifted above the viewport. The
    // last one raised ends on top.
    for (QWidget* w :
         {static_cast<QWidget*>(statusBox_), banner_, static_cast<QWidget*>(hint_), finalCard_, noModelCard_})
        w->raise();
}

void MainWindow::showAlert() {
    const std::optional<AlertInfo>& alert = model_->alert();
    // Remembering the id means that refreshAll or a repeated notification does not open the same
    // alert twice.
    if (!alert || alert->id == shownAlert_) return;
    shownAlert_ = alert->id;
    // Closing the old box runs its finished handler, which compares ids and so leaves the new
    // alert in the model. alertBox_ is a QPointer and becomes null by itself when a closed box is
    // deleted.
    if (alertBox_) alertBox_->close();
    auto* box = new QMessageBox(QMessageBox::Warning, fromStd(alert->title), fromStd(alert->message),
                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Copied because the model may hold another alert, or none, by the time the box is closed.
    const std::string id = alert->id;
    connect(box, &QMessageBox::finished, this, [this, id](int) {
        if (model_->alert() && model_->alert()->id == id) model_->setAlert(std::nullopt);
    });
    alertBox_ = box;
    // open(), never exec(): no nested event loop.
    box->open();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    layOutOverlays();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only reacts to the resize and then passes the event on, so the pane still handles it as
    // usual.
    if (watched == pane_ && event->type() == QEvent::Resize) layOutOverlays();
    return QMainWindow::eventFilter(watched, event);
}

} // namespace qm
