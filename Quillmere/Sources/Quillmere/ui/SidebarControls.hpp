#pragma once
// The small controls and texts of the sidebar form: a label cut to a number of lines, a segmented picker, a
// disclosure group, and the texts the form derives from the session (room figures, camera items, size tags,
// integer fields). Every control writes only on the user's action; setting its state from the session is
// signal-blocked. Main thread only.
#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/SessionTypes.hpp"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QToolButton;
class QVBoxLayout;

namespace qm {

// The form's text styles: callout a little smaller than body text, caption smaller still.
inline constexpr int kCalloutPixels = 11;
inline constexpr int kCaptionPixels = 10;

inline QString toQString(const std::string& s) {
    return QString::fromStdString(s);
}

// Names a control so that tests and the QA modes find it (`findChild<QWidget*>("reload")`).
template <class W>
W* withObjectName(W* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// Plain text (texts come from model and scene files), cut after `maxLines` lines with an ellipsis; the
// tooltip holds the whole text while it is cut.
class ElidedLabel final : public QLabel {
public:
    ElidedLabel(int maxLines, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    bool isCut() const { return cut_; }

    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The text that fits `maxLines_` lines of `width` pixels; `cut` tells whether anything was dropped.
    QString fitted(int width, bool* cut) const;
    void refit();

    int maxLines_;
    QString full_;
    bool cut_ = false;
};

// A row of exclusive buttons; none is checked while the bound value has no item.
class SegmentedPicker final : public QWidget {
public:
    SegmentedPicker(const QStringList& labels, std::function<void(int)> picked, QWidget* parent = nullptr);
    void setCurrent(std::optional<int> index);
    std::optional<int> current() const;
    QAbstractButton* button(int index) const;

private:
    QButtonGroup* group_;
};

// A label with a disclosure arrow that opens and closes the content below it.
class Disclosure final : public QWidget {
public:
    Disclosure(std::function<void(bool)> toggled, QWidget* parent = nullptr);
    void setOpen(bool open);
    void setLabel(const QString& text);
    QToolButton* header() const { return header_; }
    QWidget* content() const { return content_; }
    QVBoxLayout* contentLayout() const { return contentLayout_; }

private:
    QToolButton* header_;
    QWidget* content_;
    QVBoxLayout* contentLayout_;
};

// A label in the secondary (dimmed) colour; `pixelSize` 0 keeps the font's size.
QLabel* secondaryLabel(const QString& text, int pixelSize, QWidget* parent = nullptr);
// Buttons and pop-up menus as narrow as their texts allow, so the form fits the sidebar's narrowest width.
void makeCompact(QAbstractButton* button);
void makeCompact(QComboBox* box);
// A row of the form: the title at the left and the control filling the rest, added to `rows`.
void addLabelledRow(QVBoxLayout* rows, const QString& title, QWidget* control);
// Selects the item whose data is `value` (none when no item has it), without signals; the current item is
// kept when it already carries the value (two cameras of one name are two items).
void selectItemWithData(QComboBox* box, const QVariant& value);

namespace SidebarTexts {

// "Rooms (6)", "Rooms (6, 2 off)".
std::string roomsLabel(std::size_t rooms, std::size_t off);
// "3 · 1250 lm": the lamp count and the lumens to the nearest whole number, halves away from zero.
std::string roomFigures(const RoomInfo& room);
// The room's key, or "(no room)" for the empty key.
std::string roomName(const RoomInfo& room);
// "Entry  (1)" for the first nine cameras (the keys that select them), the name alone after.
std::string cameraItem(const std::string& name, std::size_t index);
// "1280x720" for a preset's size, "custom" for any other.
std::string sizeTag(std::int64_t width, std::int64_t height);
// A tag split at every "x" into decimal integers: exactly two give a size.
std::optional<std::pair<std::int64_t, std::int64_t>> sizeOfTag(const std::string& tag);
// "1024 spp"; "Unlimited" for a target of 0.
std::string sppLabel(std::int64_t spp);
// The final-sample items: the fixed values, then the current value when it is not one of them.
std::vector<std::int64_t> finalSppItems(std::int64_t current);
// An integer field's text in the user's locale without digit grouping, and its strict parse ("1,920" and
// "12px" are refused).
QString integerText(std::int64_t value);
std::optional<std::int64_t> parseInteger(const QString& text);

} // namespace SidebarTexts

} // namespace qm
