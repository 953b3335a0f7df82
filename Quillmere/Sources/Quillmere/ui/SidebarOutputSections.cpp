// The sidebar's last four sections: viewport, image, output and the log.
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "pathtracer/Renderer.hpp"
#include "ui/LabelledSliders.hpp"
#include "ui/SidebarControls.hpp"
#include "ui/SidebarView.hpp"

namespace qm {

namespace {

constexpr int kLogPixels = 10;
constexpr int kLogHeight = 220;
constexpr int kSizeFieldWidth = 70;
// The log view shows at most this many of the newest lines, which bounds the text rebuilt when the
// log changes.
constexpr std::size_t kLogShownLines = 150;

// Indexed by whether the temporal denoiser is available: entry 0 without it, entry 1 with it.
const char* const kPreviewDenoiseHelp[2] = {
    "Edge-avoiding filter (the temporal denoiser is not available in this build)",
    "The temporal denoiser while the image is noisy, then the edge-avoiding filter with detail restore",
};

} // namespace

// Viewport -----------------------------------------------------------------------------------------------

void SidebarView::buildViewport() {
    // addSection hands back the section's layout through rows, and the controls are added to it in
    // the order they appear. Their values are not set here but in refreshViewport.
    QVBoxLayout* rows = nullptr;
    withObjectName(addSection(QStringLiteral("Viewport"), &rows), "viewportSection");
    realtime_ = withObjectName(new QCheckBox(QStringLiteral("Realtime while moving")), "realtimeWhileMoving");
    realtime_->setToolTip(
        QStringLiteral("Draw realtime (raster) frames while anything changes and path-trace "
                       "once the view is still. Off: path-trace at reduced resolution while "
                       "moving."));
    connect(realtime_, &QCheckBox::toggled, this, [this](bool on) { model_->setRealtimeWhileMoving(on); });
    rows->addWidget(realtime_);
    // The slider reads and writes the model through this pair of functions, so it keeps no
    // separate copy that the section must synchronise. A delay of 0.5 is shown as "0.50 s still".
    idleDelay_ = withObjectName(new ValueSlider(QStringLiteral("Ray trace after"),
                                                {[this] { return model_->idleDelay(); },
                                                 [this](double v) { model_->setIdleDelay(v); }},
                                                0.1, 2.0, "%.2f s still", std::nullopt),
                                "rayTraceAfter");
    rows->addWidget(idleDelay_);
}

// Copies the model's state into the controls. Without a raster renderer there are no realtime
// frames to choose or to wait after, so both controls are disabled.
void SidebarView::refreshViewport() {
    const bool realtime = model_->raster != nullptr;
    {
        // setChecked emits toggled when the state changes, and that would write the value straight
        // back into the model. The inner scope ends the blocking as soon as the box is set.
        const QSignalBlocker block(realtime_);
        realtime_->setChecked(model_->realtimeWhileMoving());
    }
    realtime_->setEnabled(realtime && model_->mode() != RenderMode::final);
    // It stays usable during a final render.
    idleDelay_->setEnabled(realtime && model_->realtimeWhileMoving());
    idleDelay_->refresh();
}

// Image --------------------------------------------------------------------------------------------------

void SidebarView::buildImage() {
    // Builds the controls for how the image is shown and sampled. The combo boxes carry the
    // model's value as item data, so refreshImage finds an item by value and the order of items
    // can change without breaking the selection.
    QVBoxLayout* rows = nullptr;
    withObjectName(addSection(QStringLiteral("Image"), &rows), "imageSection");
    exposure_ = withObjectName(
        new ValueSlider(QStringLiteral("Exposure"),
                        {[this] { return model_->exposure(); }, [this](double v) { model_->setExposure(v); }},
                        -4, 4, "%+.1f EV", 0.0),
        "exposure");
    rows->addWidget(exposure_);

    toneMapper_ = withObjectName(new QComboBox(), "toneMapping");
    toneMapper_->addItem(QStringLiteral("AgX"), int(ToneMapper::agx));
    toneMapper_->addItem(QStringLiteral("ACES"), int(ToneMapper::aces));
    // activated is emitted only when the user picks an item, not when code changes the index, so a
    // refresh cannot trigger this setter.
    connect(toneMapper_, &QComboBox::activated, this,
            [this](int i) { model_->setToneMapper(ToneMapper(toneMapper_->itemData(i).toInt())); });
    addLabelledRow(rows, QStringLiteral("Tone mapping"), toneMapper_);

    cutaway_ = withObjectName(new QComboBox(), "cutaway");
    // The item data is the plain enum value as an int, and the handler below converts it back to a
    // Cutaway. refreshImage has to search with the same conversion.
    for (Cutaway view : Cutaway::allCases)
        cutaway_->addItem(toQString(std::string(view.displayName())), int(Cutaway::Case(view)));
    cutaway_->setToolTip(
        QStringLiteral("Take off the roof, or a storey, to see into the rooms (R steps through the views)"));
    connect(cutaway_, &QComboBox::activated, this,
            [this](int i) { model_->setCutaway(Cutaway(Cutaway::Case(cutaway_->itemData(i).toInt()))); });
    addLabelledRow(rows, QStringLiteral("Cut-away"), cutaway_);

    previewDenoise_ = withObjectName(new QCheckBox(QStringLiteral("Preview denoise")), "previewDenoise");
    previewDenoise_->setToolTip(QString::fromUtf8(kPreviewDenoiseHelp[Renderer::metalFXAvailable ? 1 : 0]));
    connect(previewDenoise_, &QCheckBox::toggled, this, [this](bool on) { model_->setPreviewDenoise(on); });
    rows->addWidget(previewDenoise_);

    // Segment 0 stands for a scale of 0.5 and segment 1 for 1.0. refreshImage holds the reverse
    // mapping, so a new segment has to be added in both places.
    renderScale_ =
        withObjectName(new SegmentedPicker({QStringLiteral("50%"), QStringLiteral("100%")},
                                           [this](int i) { model_->setRenderScale(i == 0 ? 0.5 : 1.0); }),
                       "renderScale");
    renderScale_->setToolTip(
        QStringLiteral("Of the window's device pixels. Moving drops to half of this until you stop."));
    addLabelledRow(rows, QStringLiteral("Render scale"), renderScale_);

    targetSpp_ = withObjectName(new QComboBox(), "targetSamples");
    // The cast gives the item data a definite 64-bit type, the same one refreshImage searches with
    // and the handler reads by toLongLong.
    for (std::int64_t spp : SessionChoices::targetSppChoices)
        targetSpp_->addItem(toQString(SidebarTexts::sppLabel(spp)), qlonglong(spp));
    connect(targetSpp_, &QComboBox::activated, this,
            [this](int i) { model_->setTargetSpp(targetSpp_->itemData(i).toLongLong()); });
    addLabelledRow(rows, QStringLiteral("Target samples"), targetSpp_);
}

// Brings the section in line with the model. During a final render the cut-away, render scale and
// target samples are locked, while exposure, tone mapping and preview denoise are not disabled
// here.
void SidebarView::refreshImage() {
    const bool final = model_->mode() == RenderMode::final;
    exposure_->refresh();
    // Clamp has no item: the picker then shows none.
    selectItemWithData(toneMapper_, int(model_->toneMapper()));
    selectItemWithData(cutaway_, int(Cutaway::Case(model_->cutaway())));
    cutaway_->setEnabled(!final);
    {
        const QSignalBlocker block(previewDenoise_);
        previewDenoise_->setChecked(model_->previewDenoise());
    }
    const double scale = model_->renderScale();
    // Exact comparison works because 0.5 and 1.0 have exact binary forms and are the values the
    // picker writes. Any other scale, such as 0.75, leaves both segments unchecked.
    renderScale_->setCurrent(scale == 0.5   ? std::optional<int>(0)
                             : scale == 1.0 ? std::optional<int>(1)
                                            : std::nullopt);
    renderScale_->setEnabled(!final);
    selectItemWithData(targetSpp_, qlonglong(model_->targetSpp()));
    targetSpp_->setEnabled(!final);
}

// Output -------------------------------------------------------------------------------------------------

void SidebarView::buildOutput() {
    // Builds the output controls from top to bottom. Some start incomplete: refreshOutput fills
    // the sample box and decides whether the custom size row, the running rows or the render
    // button are visible.
    QVBoxLayout* rows = nullptr;
    withObjectName(addSection(QStringLiteral("Output"), &rows), "outputSection");
    auto* save = withObjectName(new QPushButton(QString::fromUtf8("Save PNG\u2026")), "savePNG");
    save->setToolTip(QStringLiteral("Saves the image in the viewport at its current resolution"));
    connect(save, &QPushButton::clicked, this, [this] { model_->presentSavePanel(); });
    rows->addWidget(save);

    // Each preset's item data is its size tag as text, which pickSize parses back into width and
    // height. The label is passed with its length because it is not assumed to end in a null
    // character.
    finalSize_ = withObjectName(new QComboBox(), "finalSize");
    for (const FinalSize& size : SessionChoices::finalSizes)
        finalSize_->addItem(QString::fromUtf8(size.label.data(), qsizetype(size.label.size())),
                            toQString(SidebarTexts::sizeTag(size.width, size.height)));
    // The separator takes up an index of its own, so items are identified by their data and not by
    // their position in the list of presets.
    finalSize_->insertSeparator(finalSize_->count());
    finalSize_->addItem(QStringLiteral("Custom"), QStringLiteral("custom"));
    connect(finalSize_, &QComboBox::activated, this,
            [this](int i) { pickSize(finalSize_->itemData(i).toString().toStdString()); });
    addLabelledRow(rows, QStringLiteral("Final size"), finalSize_);

    customRow_ = withObjectName(new QWidget(), "customSizeRow");
    auto* custom = new QHBoxLayout(customRow_);
    custom->setContentsMargins(0, 0, 0, 0);
    widthField_ = withObjectName(new QLineEdit(customRow_), "width");
    heightField_ = withObjectName(new QLineEdit(customRow_), "height");
    widthField_->setPlaceholderText(QStringLiteral("Width"));
    heightField_->setPlaceholderText(QStringLiteral("Height"));
    auto* times = new QLabel(QString::fromUtf8("\u00d7"), customRow_);
    times->setTextFormat(Qt::PlainText);
    custom->addWidget(widthField_);
    custom->addWidget(times);
    custom->addWidget(heightField_);
    custom->addWidget(secondaryLabel(QStringLiteral("px"), 0, customRow_));
    custom->addStretch(1);
    // editingFinished comes on Return and when the field loses focus, so either one commits the
    // text. Both fields share a handler, and the comparison with widthField_ tells it which
    // dimension to write.
    for (QLineEdit* field : {widthField_, heightField_}) {
        field->setFixedWidth(kSizeFieldWidth);
        connect(field, &QLineEdit::editingFinished, this,
                [this, field] { commitSizeField(field, field == widthField_); });
    }
    rows->addWidget(customRow_);

    // The box stays empty here because its items depend on the model's current value;
    // refreshOutput adds them.
    finalSpp_ = withObjectName(new QComboBox(), "finalSamples");
    connect(finalSpp_, &QComboBox::activated, this,
            [this](int i) { model_->setFinalSpp(finalSpp_->itemData(i).toLongLong()); });
    addLabelledRow(rows, QStringLiteral("Final samples"), finalSpp_);

    finalDenoise_ = withObjectName(new QCheckBox(QStringLiteral("Denoise final image")), "denoiseFinal");
    finalDenoise_->setToolTip(QStringLiteral(
        "The temporal denoiser while noisy, then the edge-avoiding filter with detail restore, which keeps "
        "texture and contact shadows: 256-512 spp with this on is about as clean as 2000-5000 spp without "
        "it."));
    connect(finalDenoise_, &QCheckBox::toggled, this, [this](bool on) { model_->setFinalDenoise(on); });
    rows->addWidget(finalDenoise_);

    // Progress bar, status and Cancel share one parent widget, so refreshOutput can show or hide
    // them together.
    runningRows_ = withObjectName(new QWidget(), "finalRunning");
    auto* running = new QVBoxLayout(runningRows_);
    running->setContentsMargins(0, 0, 0, 0);
    finalProgress_ = withObjectName(new QProgressBar(runningRows_), "finalProgress");
    // The bar counts in thousandths, since it takes only integers and the progress is a fraction
    // from 0 to 1. refreshFinalRun scales by the same 1000.
    finalProgress_->setRange(0, 1000);
    finalProgress_->setTextVisible(false);
    running->addWidget(finalProgress_);
    auto* statusRow = new QHBoxLayout();
    finalStatus_ = withObjectName(secondaryLabel(QString(), kCaptionPixels, runningRows_), "finalStatus");
    statusRow->addWidget(finalStatus_, 1);
    auto* cancel = withObjectName(new QPushButton(QStringLiteral("Cancel"), runningRows_), "cancelFinal");
    connect(cancel, &QPushButton::clicked, this, [this] { model_->cancelFinalRender(); });
    makeCompact(cancel);
    statusRow->addWidget(cancel);
    running->addLayout(statusRow);
    rows->addWidget(runningRows_);

    renderFinal_ = withObjectName(new QPushButton(QString::fromUtf8("Render final\u2026")), "renderFinal");
    // The prominent style: filled with the accent colour.
    renderFinal_->setDefault(true);
    renderFinal_->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text); border-radius: 4px; "
        "padding: 5px 10px; } QPushButton:disabled { background: palette(mid); color: palette(light); }"));
    connect(renderFinal_, &QPushButton::clicked, this, [this] { model_->startFinalRender(std::nullopt); });
    rows->addWidget(renderFinal_);

    finalResult_ = withObjectName(secondaryLabel(QString(), kCaptionPixels), "finalResult");
    finalResult_->setWordWrap(true);
    rows->addWidget(finalResult_);
}

// Applies the user's choice in the size box. Choosing "custom" changes no size in the model: it
// sets a flag that keeps the fields open even while the size equals a preset. With the model at a
// preset of 1280x720, the box then shows Custom and the fields hold 1280 and 720.
void SidebarView::pickSize(const std::string& tag) {
    if (tag == "custom") {
        customSize_ = true;
        refreshOutput();
        return;
    }
    // A preset ends the custom state, so the fields are hidden again unless the model's size still
    // matches no preset.
    customSize_ = false;
    if (const auto size = SidebarTexts::sizeOfTag(tag)) {
        model_->setFinalWidth(size->first);
        model_->setFinalHeight(size->second);
    }
    refreshOutput();
}

// Commits one field. A text that parses goes to the model's width or height and the other
// dimension stays as it is. The refresh then shows what the model holds, which need not be what
// was typed.
void SidebarView::commitSizeField(QLineEdit* field, bool width) {
    if (const std::optional<std::int64_t> value = SidebarTexts::parseInteger(field->text())) {
        if (width) {
            model_->setFinalWidth(*value);
        } else {
            model_->setFinalHeight(*value);
        }
    }
    // A text that is no plain decimal integer ("1,920") is refused: the field shows the size again, also
    // while it keeps the focus after Return.
    field->setModified(false);
    // This has to follow the clearing of the flag: refreshOutput skips a modified field, so a
    // refused text would otherwise stay in place.
    refreshOutput();
}

// Copies size, samples, denoise setting and run state from the model into the section. It is also
// called directly by pickSize and commitSizeField, so it must not set off the controls' own
// handlers.
void SidebarView::refreshOutput() {
    const std::int64_t w = model_->finalWidth(), h = model_->finalHeight();
    const std::string tag = SidebarTexts::sizeTag(w, h);
    // Custom is selected in two cases: the user asked for it, or the model's size matches no
    // preset and its tag is already "custom". The fields below are shown in the same two cases.
    selectItemWithData(finalSize_, toQString(customSize_ ? std::string("custom") : tag));
    customRow_->setVisible(customSize_ || tag == "custom");
    for (QLineEdit* field : {widthField_, heightField_}) {
        const QString text = SidebarTexts::integerText(field == widthField_ ? w : h);
        // The field being typed into keeps its text until the edit is committed.
        if (field->text() != text && !field->isModified()) {
            // setText also clears the modified flag, so the field keeps following the model until
            // the user types again.
            const QSignalBlocker block(field);
            field->setText(text);
        }
    }
    // The items are rebuilt only when the list differs from the one last shown, so ordinary
    // refreshes leave the box alone. A value outside the fixed choices adds an item, which
    // disappears again once the model returns to a fixed value.
    const std::vector<std::int64_t> spp = SidebarTexts::finalSppItems(model_->finalSpp());
    if (spp != shownFinalSpp_) {
        const QSignalBlocker block(finalSpp_);
        finalSpp_->clear();
        for (std::int64_t value : spp)
            finalSpp_->addItem(toQString(SidebarTexts::sppLabel(value)), qlonglong(value));
        shownFinalSpp_ = spp;
    }
    // This must come after the rebuild, because clear drops the selection and the wanted item may
    // only just have been added.
    selectItemWithData(finalSpp_, qlonglong(model_->finalSpp()));
    {
        const QSignalBlocker block(finalDenoise_);
        finalDenoise_->setChecked(model_->finalDenoise());
    }
    // The running rows and the render button take turns: one is hidden whenever the other is
    // shown. The button also needs a loaded model to be enabled.
    const bool running = model_->mode() == RenderMode::final;
    runningRows_->setVisible(running);
    renderFinal_->setVisible(!running);
    renderFinal_->setEnabled(model_->hasModel());
    refreshFinalRun();
}

// Updates only the progress and result of a final render, without touching the other output
// controls.
void SidebarView::refreshFinalRun() {
    const StatsModel& stats = model_->stats;
    // The clamp matters because a progress bar ignores values outside its range: 1.2 becomes 1000.
    // The cast cuts off the fraction, so 0.2567 shows as 256.
    finalProgress_->setValue(int(std::clamp(stats.finalProgress(), 0.0, 1.0) * 1000));
    finalStatus_->setText(toQString(stats.finalStatus()));
    finalResult_->setText(toQString(stats.finalResult()));
    // An empty result hides the label, so it takes no space in the form.
    finalResult_->setVisible(!stats.finalResult().empty());
}

// Log ----------------------------------------------------------------------------------------------------

void SidebarView::buildLog() {
    // The section gets an empty title because the disclosure header carries the label, which
    // changes with the number of lines.
    QVBoxLayout* rows = nullptr;
    withObjectName(addSection(QString(), &rows), "logSection");
    // Opening or closing only tells the model. The arrow and the content change when refreshLog
    // passes the model's state to setOpen.
    log_ = withObjectName(new Disclosure([this](bool open) { model_->setLogExpanded(open); }), "log");
    logText_ = withObjectName(new QPlainTextEdit(), "logText");
    logText_->setReadOnly(true);
    logText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // With a fixed height the text scrolls inside its own box, and a growing log does not push the
    // form longer.
    logText_->setFixedHeight(kLogHeight);
    logText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logText_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
    mono.setPixelSize(kLogPixels);
    logText_->setFont(mono);
    log_->contentLayout()->setContentsMargins(0, 0, 0, 0);
    log_->contentLayout()->addWidget(logText_);
    rows->addWidget(log_);
}

// Shows the end of the model's log. The header counts all lines, though only the newest are
// displayed, and label and open state are updated even when the text has not changed.
void SidebarView::refreshLog() {
    const std::vector<std::string>& lines = model_->logLines();
    log_->setLabel(QStringLiteral("Log (%1)").arg(qulonglong(lines.size())));
    log_->setOpen(model_->logExpanded());
    // With 200 lines the view starts at index 50 and shows 150; with 90 it starts at 0. The
    // comparison comes first because the unsigned subtraction would wrap round for a short log.
    const std::size_t first = lines.size() > kLogShownLines ? lines.size() - kLogShownLines : 0;
    // This form of std::equal compares the lengths too, so a tail longer or shorter than the one
    // shown counts as a change. Returning here keeps the user's selection, which setting the text
    // would drop.
    if (std::equal(lines.begin() + std::ptrdiff_t(first), lines.end(), shownLog_.begin(), shownLog_.end()))
        return;
    shownLog_.assign(lines.begin() + std::ptrdiff_t(first), lines.end());
    std::string text;
    // The line break goes before each line but the first, so the text does not end in an empty
    // line.
    for (std::size_t i = 0; i < shownLog_.size(); ++i) {
        if (i) text += '\n';
        text += shownLog_[i];
    }
    // New lines never move what the reader is looking at.
    const int vertical = logText_->verticalScrollBar()->value();
    const int horizontal = logText_->horizontalScrollBar()->value();
    // Replacing the whole text resets both scroll bars, so their positions are read before and set
    // again after. A position beyond the new range is limited to it by the scroll bar.
    logText_->setPlainText(toQString(text));
    logText_->verticalScrollBar()->setValue(vertical);
    logText_->horizontalScrollBar()->setValue(horizontal);
}

} // namespace qm
