#pragma once
// The sidebar's two labelled sliders. Neither keeps a value of its own: each reads its binding when
// refreshed and writes it only on the user's action, so a refresh never writes back a value rounded to the
// slider's steps. Main thread only.
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QSlider;
class QToolButton;

namespace qm {

struct DoubleBinding {
    std::function<double()> get;
    std::function<void(double)> set;
};

// A number within a range, its formatted value above a continuous slider, and a reset button while the
// value differs from the reset value.
class ValueSlider final : public QWidget {
public:
    // The slider's resolution: positions between the range's ends.
    static constexpr int kSteps = 10000;

    ValueSlider(const QString& title, DoubleBinding value, double lower, double upper, std::string format,
                std::optional<double> reset, QWidget* parent = nullptr);

    // Reads the binding into the texts, the button and the slider's position (signals blocked).
    void refresh();
    // The title follows the session where it names what the value stands for (the sun or the moon).
    void setTitle(const QString& title);

    QLabel* titleLabel() const { return titleText_; }
    QLabel* valueLabel() const { return valueText_; }
    QToolButton* resetButton() const { return resetButton_; }
    QSlider* slider() const { return slider_; }
    // The value a slider position stands for; the ends are the range's ends exactly.
    double valueAt(int position) const;

private:
    DoubleBinding value_;
    double lower_, upper_;
    std::string format_;
    std::optional<double> reset_;
    QLabel* titleText_;
    QLabel* valueText_;
    QToolButton* resetButton_;
    QSlider* slider_;
};

// A time of day in minutes after midnight, 0 to 1435 in steps of 5, shown as a 12-hour clock.
class ClockSlider final : public QWidget {
public:
    static constexpr int kStepMinutes = 5;
    static constexpr int kLastMinute = 1435;

    ClockSlider(const QString& title, DoubleBinding minutes, QWidget* parent = nullptr);
    void refresh();

    QLabel* valueLabel() const { return valueText_; }
    QSlider* slider() const { return slider_; }

private:
    DoubleBinding minutes_;
    QLabel* valueText_;
    QSlider* slider_;
};

} // namespace qm
