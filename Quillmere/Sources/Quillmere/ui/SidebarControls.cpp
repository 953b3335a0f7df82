/*
 * Builds the small sidebar widgets and turns session values into the texts and item data they
 * show. The widgets report the user's actions through callbacks given at construction, while their
 * setters block signals so that showing a session value is not mistaken for an edit. ElidedLabel
 * passes both its height and its shown text through one fitting routine, so the two agree for a
 * given width. The text helpers work partly in pairs: size tags and integer texts are written by
 * one function and read back by another.
 */
#include "ui/SidebarControls.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "support/FloatFormat.hpp"

namespace qm {

// At least one line is kept, so a maxLines of 0 or less acts as 1. The Ignored horizontal policy
// keeps a long text from asking for its full width and widening the form.
ElidedLabel::ElidedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(std::max(1, maxLines)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(maxLines_ > 1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// updateGeometry follows the refit because a new text may need another number of lines, and the
// layout then has to ask heightForWidth again.
void ElidedLabel::setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    refit();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    return QSize(20, fontMetrics().height());
}

// Counts the lines that fitted would show at this width: two line breaks in the result mean three
// lines. An empty text still takes one line, so the row does not collapse.
int ElidedLabel::heightForWidth(int width) const {
    bool cut = false;
    const QString shown = fitted(width, &cut);
    const int lines = shown.isEmpty() ? 1 : int(shown.count(QLatin1Char('\n'))) + 1;
    return lines * fontMetrics().lineSpacing();
}

// Lays the text out line by line and joins the lines with line breaks. Before the first layout
// gives a positive width nothing can be measured, so the text is returned whole and counts as
// uncut.
QString ElidedLabel::fitted(int width, bool* cut) const {
    *cut = false;
    if (width <= 0 || full_.isEmpty()) return full_;
    const QFontMetrics metrics(font());
    QTextLayout layout(full_, font());
    QTextOption option;
    option.setWrapMode(maxLines_ > 1 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (int n = 0; n < maxLines_; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        const bool last = n == maxLines_ - 1;
        const QString rest = full_.mid(line.textStart());
        const bool more = line.textStart() + line.textLength() < full_.size();
        if (last && (more || metrics.horizontalAdvance(rest) > width)) {
            const QString cutLine = metrics.elidedText(rest, Qt::ElideRight, width);
            *cut = cutLine != rest;
            lines << cutLine;
            break;
        }
        lines << full_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
}

// The text is set only when it differs, which avoids a needless relayout on each resize. The
// tooltip is cleared once everything fits.
void ElidedLabel::refit() {
    const QString shown = fitted(width(), &cut_);
    if (shown != text()) setText(shown);
    setToolTip(cut_ ? full_ : QString());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

SegmentedPicker::SegmentedPicker(const QStringList& labels, std::function<void(int)> picked, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto* b = new QPushButton(labels[i], this);
        b->setCheckable(true);
        makeCompact(b);
        // The button's id is its position in labels, so the callback, setCurrent, current and
        // button all use the same index.
        group_->addButton(b, i);
        row->addWidget(b);
    }
    // idClicked comes only from the user; setCurrent blocks the group's signals.
    connect(group_, &QButtonGroup::idClicked, this, [picked = std::move(picked)](int id) { picked(id); });
}

// An empty index, or one that no button has, leaves every button unchecked. Exclusiveness is
// restored at the end so that the next click again unchecks the others.
void SegmentedPicker::setCurrent(std::optional<int> index) {
    const QSignalBlocker block(group_);
    // An exclusive group cannot uncheck its last button: drop exclusiveness while clearing.
    group_->setExclusive(false);
    for (QAbstractButton* b : group_->buttons()) b->setChecked(index && group_->id(b) == *index);
    group_->setExclusive(true);
}

// checkedId gives -1 when no button is checked, which becomes an empty optional.
std::optional<int> SegmentedPicker::current() const {
    const int id = group_->checkedId();
    return id >= 0 ? std::optional<int>(id) : std::nullopt;
}

QAbstractButton* SegmentedPicker::button(int index) const {
    return group_->button(index);
}

Disclosure::Disclosure(std::function<void(bool)> toggled, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    header_ = new QToolButton(this);
    header_->setCheckable(true);
    header_->setAutoRaise(true);
    header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header_->setArrowType(Qt::RightArrow);
    layout->addWidget(header_);
    content_ = new QWidget(this);
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(14, 0, 0, 0);
    contentLayout_->setSpacing(4);
    content_->setVisible(false);
    layout->addWidget(content_);
    // A click changes the header's checked state and calls back, nothing more. The arrow and the
    // content follow only when the owner calls setOpen.
    connect(header_, &QToolButton::toggled, this, [toggled = std::move(toggled)](bool on) { toggled(on); });
}

// Signals are blocked because setChecked would otherwise emit toggled and call the owner back for
// a state it has just set.
void Disclosure::setOpen(bool open) {
    const QSignalBlocker block(header_);
    header_->setChecked(open);
    header_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(open);
}

void Disclosure::setLabel(const QString& text) {
    // A tool button reads "&" as a mnemonic marker; counts and fixed words only reach here.
    header_->setText(text);
}

// The dimmed colour is the palette's own placeholder colour, so it follows the colours in use.
QLabel* secondaryLabel(const QString& text, int pixelSize, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    if (pixelSize > 0) {
        QFont f = label->font();
        f.setPixelSize(pixelSize);
        label->setFont(f);
    }
    return label;
}

// The minimum is set explicitly so that it replaces the style's wider minimum: a text 40 pixels
// wide gives 56. It is measured once, so the text and font must be set before the call.
void makeCompact(QAbstractButton* button) {
    const int text = button->fontMetrics().horizontalAdvance(button->text());
    button->setMinimumWidth(text + 16);
    button->setSizePolicy(QSizePolicy::Preferred, button->sizePolicy().verticalPolicy());
}

// The box's size hint is based on eight characters plus the icon instead of its longest item, so a
// long item name cannot widen the form.
void makeCompact(QComboBox* box) {
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(8);
}

// The title label has no parent of its own; it gets one when the layout belongs to a widget. The
// stretch of 1 gives the spare width to the control.
void addLabelledRow(QVBoxLayout* rows, const QString& title, QWidget* control) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(title);
    label->setTextFormat(Qt::PlainText);
    row->addWidget(label);
    if (auto* box = qobject_cast<QComboBox*>(control)) makeCompact(box);
    row->addWidget(control, 1);
    rows->addLayout(row);
}

// findData returns the first match, so without the early return a second item with equal data
// would jump to the first. When nothing matches it returns -1, which clears the selection.
void selectItemWithData(QComboBox* box, const QVariant& value) {
    const QSignalBlocker block(box);
    if (box->currentIndex() >= 0 && box->currentData() == value) return;
    box->setCurrentIndex(box->findData(value));
}

namespace SidebarTexts {

std::string roomsLabel(std::size_t rooms, std::size_t off) {
    std::string text = "Rooms (" + std::to_string(rooms);
    if (off > 0) text += ", " + std::to_string(off) + " off";
    return text + ")";
}

std::string roomFigures(const RoomInfo& room) {
    // lround has no defined result for a value outside the range of long, so NaN, infinities and
    // magnitudes from 9.0e18, just under the 64-bit limit of about 9.22e18, take the other branch.
    // A sum of 1249.5 gives "1250".
    const double lumens = room.lumens;
    // lround rounds halves away from zero; a sum that overflowed prints as the number formatter has it.
    const std::string lm = std::isfinite(lumens) && std::fabs(lumens) < 9.0e18
                               ? std::to_string(std::lround(lumens))
                               : formatFloat(lumens);
    return std::to_string(room.count) + " \u00b7 " + lm + " lm";
}

std::string roomName(const RoomInfo& room) {
    return room.key.empty() ? std::string("(no room)") : room.key;
}

// The index counts from 0 and the shown number from 1: index 8 gives "(9)", and index 9 gives no
// number.
std::string cameraItem(const std::string& name, std::size_t index) {
    return index <= 8 ? name + "  (" + std::to_string(index + 1) + ")" : name;
}

std::string sizeTag(std::int64_t width, std::int64_t height) {
    for (const FinalSize& size : SessionChoices::finalSizes)
        if (size.width == width && size.height == height)
            return std::to_string(size.width) + "x" + std::to_string(size.height);
    return "custom";
}

// Reverses sizeTag. "1280x720" gives 1280 and 720, while "custom" is a single piece that does not
// parse and so gives no size. Empty and non-numeric pieces are dropped before the count is
// checked.
std::optional<std::pair<std::int64_t, std::int64_t>> sizeOfTag(const std::string& tag) {
    std::vector<std::int64_t> numbers;
    for (const QString& piece : QString::fromStdString(tag).split(QLatin1Char('x'), Qt::SkipEmptyParts))
        if (const std::optional<std::int64_t> n = parseInteger(piece)) numbers.push_back(*n);
    if (numbers.size() != 2) return std::nullopt;
    return std::make_pair(numbers[0], numbers[1]);
}

std::string sppLabel(std::int64_t spp) {
    return spp == 0 ? std::string("Unlimited") : std::to_string(spp) + " spp";
}

// The current value is appended so that a box filled from this list always has an item to select
// for it. It goes last and is not sorted in.
std::vector<std::int64_t> finalSppItems(std::int64_t current) {
    std::vector<std::int64_t> items(SessionChoices::finalSppChoices.begin(),
                                    SessionChoices::finalSppChoices.end());
    if (std::find(items.begin(), items.end(), current) == items.end()) items.push_back(current);
    return items;
}

namespace {
// Writing and parsing share these options, so a text made by integerText is read back by
// parseInteger. Rejecting the group separator is what makes the parse fail on grouped digits.
QLocale ungroupedLocale() {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return locale;
}
} // namespace

QString integerText(std::int64_t value) {
    return ungroupedLocale().toString(qlonglong(value));
}

// Spaces around the number are allowed. Empty text and values beyond 64 bits fail the conversion
// and give no value.
std::optional<std::int64_t> parseInteger(const QString& text) {
    bool ok = false;
    const qlonglong value = ungroupedLocale().toLongLong(text.trimmed(), &ok);
    return ok ? std::optional<std::int64_t>(value) : std::nullopt;
}

} // namespace SidebarTexts

} // namespace qm
