/*
 * Two slider widgets that edit a number reached through a `DoubleBinding`. Moving a slider writes
 * the value of its position to the binding; `refresh` then reads the binding back and sets the
 * text and slider from it, and in `ValueSlider` the reset button too. When the value changes by
 * another route, the widget shows it only after `refresh` is called.
 */
#include "ui/LabelledSliders.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/AppModel.hpp"
#include "support/StringFormat.hpp"

namespace qm {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Without this Qt guesses the format, and a text that looks like markup would be rendered as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The title, a stretch and the secondary value text on one row.
QHBoxLayout* titleRow(QLabel* title, QLabel* value) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(title);
    row->addStretch(1);
    QPalette palette = value->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    value->setPalette(palette);
    row->addWidget(value);
    return row;
}

QVBoxLayout* column(QWidget* owner) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    return layout;
}

} // namespace

ValueSlider::ValueSlider(const QString& title, DoubleBinding value, double lower, double upper,
                         std::string format, std::optional<double> reset, QWidget* parent)
    : QWidget(parent), value_(std::move(value)), lower_(lower), upper_(upper), format_(std::move(format)),
      reset_(reset) {
    auto* layout = column(this);
    valueText_ = plainLabel(QString(), this);
    titleText_ = plainLabel(title, this);
    QHBoxLayout* row = titleRow(titleText_, valueText_);
    resetButton_ = new QToolButton(this);
    resetButton_->setText(QStringLiteral("\u21BA"));
    resetButton_->setToolTip(QStringLiteral("Reset"));
    resetButton_->setAutoRaise(true);
    row->addWidget(resetButton_);
    layout->addLayout(row);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setRange(0, kSteps);
    layout->addWidget(slider_);

    connect(resetButton_, &QToolButton::clicked, this, [this] {
        // Written directly and not by moving the slider, whose positions may fall beside the reset
        // value.
        if (reset_) value_.set(*reset_);
        refresh();
    });
    // valueChanged fires only for the user's moves: refresh() blocks the slider's signals.
    connect(slider_, &QSlider::valueChanged, this, [this](int position) {
        value_.set(valueAt(position));
        refresh();
    });
    refresh();
}

double ValueSlider::valueAt(int position) const {
    // The ends are returned as given, since the formula could miss `upper_` by a rounding error.
    // Halfway along a range of 2 to 6 it gives 4.
    if (position <= 0) return lower_;
    if (position >= kSteps) return upper_;
    return lower_ + (upper_ - lower_) * (double(position) / kSteps);
}

void ValueSlider::setTitle(const QString& title) {
    titleText_->setText(title);
}

void ValueSlider::refresh() {
    const double v = value_.get();
    valueText_->setText(QString::fromStdString(formatted(format_.c_str(), v)));
    // Exact comparison: a value one unit in the last place away still offers the reset.
    resetButton_->setVisible(reset_.has_value() && v != *reset_);
    // Without the blocker, placing the slider would emit valueChanged and write the value of the
    // nearest position over the exact one.
    const QSignalBlocker block(slider_);
    // An empty range gives 0 here and avoids a division by zero.
    const double t = upper_ > lower_ ? (v - lower_) / (upper_ - lower_) : 0.0;
    // A finite value outside the range pins the slider to the nearer end, while the text still
    // shows the value itself; a non-finite one goes to position 0.
    slider_->setValue(std::isfinite(t) ? int(std::lround(std::clamp(t, 0.0, 1.0) * kSteps)) : 0);
}

ClockSlider::ClockSlider(const QString& title, DoubleBinding minutes, QWidget* parent)
    : QWidget(parent), minutes_(std::move(minutes)) {
    auto* layout = column(this);
    valueText_ = plainLabel(QString(), this);
    layout->addLayout(titleRow(plainLabel(title, this), valueText_));
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setRange(0, kLastMinute / kStepMinutes);
    layout->addWidget(slider_);
    connect(slider_, &QSlider::valueChanged, this, [this](int step) {
        // The slider counts steps, not minutes, so only multiples of `kStepMinutes` are written
        // here.
        minutes_.set(double(step * kStepMinutes));
        refresh();
    });
    refresh();
}

void ClockSlider::refresh() {
    const double m = minutes_.get();
    valueText_->setText(QString::fromStdString(AppModel::clockLabel(m)));
    const QSignalBlocker block(slider_);
    const double step = std::isfinite(m) ? std::round(m / kStepMinutes) : 0.0;
    // Clamped while still a double, because converting one outside the range of int is undefined.
    // Only the slider is rounded to a step; the label gets the minutes unrounded.
    slider_->setValue(int(std::clamp(step, 0.0, double(kLastMinute / kStepMinutes))));
}

} // namespace qm
