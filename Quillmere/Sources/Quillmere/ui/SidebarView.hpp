#pragma once
// The sidebar: one scrolling form of eight sections (model, camera, sun and sky, light fittings, viewport,
// image, output, the log) through which the user changes the session's settings and starts its operations.
// It keeps no setting of its own (only whether the user chose a custom final size): every control shows one
// published property of the session or its status model, is refreshed from their change notifications with
// its signals blocked, and writes back through the property's setter only on the user's action. Main thread
// only; the session outlives nothing here (the view holds it and removes its observers when destroyed).
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/AppModel.hpp"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace qm {

class ClockSlider;
class Disclosure;
class ElidedLabel;
class SegmentedPicker;
class ValueSlider;

class SidebarView final : public QWidget {
public:
    explicit SidebarView(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    ~SidebarView() override;

    // Re-evaluates the whole form from the session; writes nothing.
    void refresh();
    // Scrolls the enclosing scroll area to its end (the window capture shows the output and the log).
    void scrollToBottom();

    // The sections, in order, and the controls the tests and the QA modes reach. Every control also has an
    // object name (`findChild<QWidget*>("reload")`).
    QWidget* section(int index) const { return sections_.at(std::size_t(index)); }
    QComboBox* cameraPicker() const { return cameraPicker_; }
    QComboBox* finalSizePicker() const { return finalSize_; }
    QWidget* customSizeRow() const { return customRow_; }
    QLineEdit* widthField() const { return widthField_; }
    QLineEdit* heightField() const { return heightField_; }
    Disclosure* roomList() const { return roomList_; }
    Disclosure* log() const { return log_; }
    QPlainTextEdit* logText() const { return logText_; }
    bool customSize() const { return customSize_; }

private:
    QWidget* addSection(const QString& header, QVBoxLayout** rows);
    void buildModel();
    void buildCamera();
    void buildSun();
    void buildLights();
    void buildViewport();
    void buildImage();
    void buildOutput();
    void buildLog();

    void refreshModel();
    void refreshCamera();
    void refreshSun();
    void refreshLights();
    void refreshRooms();
    void refreshViewport();
    void refreshImage();
    void refreshOutput();
    void refreshFinalRun();
    void refreshLog();

    void pickSize(const std::string& tag);
    void commitSizeField(QLineEdit* field, bool width);
    void setRoomOn(const std::string& key, bool on);

    std::shared_ptr<AppModel> model_;
    ObserverRegistry<AppModel::Property>::ObserverID modelObserver_ = 0;
    ObserverRegistry<StatsModel::Property>::ObserverID statsObserver_ = 0;
    QVBoxLayout* form_ = nullptr;
    std::vector<QWidget*> sections_;
    bool customSize_ = false;

    // Model
    ElidedLabel* modelSummary_ = nullptr;
    ElidedLabel* sceneSummary_ = nullptr;
    QWidget* fileRow_ = nullptr;
    QPushButton* reload_ = nullptr;
    QCheckBox* autoReload_ = nullptr;
    // Camera
    QComboBox* cameraPicker_ = nullptr;
    std::vector<std::string> shownCameras_;
    bool camerasShown_ = false;
    ValueSlider* fov_ = nullptr;
    // Sun and sky
    SegmentedPicker* timeOfDay_ = nullptr;
    QCheckBox* sunByDate_ = nullptr;
    QWidget* byDateRows_ = nullptr;
    QDateEdit* sunDate_ = nullptr;
    ClockSlider* sunClock_ = nullptr;
    QLabel* sunInfo_ = nullptr;
    QWidget* angleRows_ = nullptr;
    ValueSlider* sunAzimuth_ = nullptr;
    ValueSlider* sunElevation_ = nullptr;
    // Light fittings
    QCheckBox* lightsOn_ = nullptr;
    ValueSlider* intensity_ = nullptr;
    Disclosure* roomList_ = nullptr;
    QWidget* roomRows_ = nullptr;
    std::vector<RoomInfo> shownRooms_;
    bool roomsShown_ = false;
    std::vector<QCheckBox*> roomBoxes_;
    // Viewport
    QCheckBox* realtime_ = nullptr;
    ValueSlider* idleDelay_ = nullptr;
    // Image
    ValueSlider* exposure_ = nullptr;
    QComboBox* toneMapper_ = nullptr;
    QComboBox* cutaway_ = nullptr;
    QCheckBox* previewDenoise_ = nullptr;
    SegmentedPicker* renderScale_ = nullptr;
    QComboBox* targetSpp_ = nullptr;
    // Output
    QComboBox* finalSize_ = nullptr;
    QWidget* customRow_ = nullptr;
    QLineEdit* widthField_ = nullptr;
    QLineEdit* heightField_ = nullptr;
    QComboBox* finalSpp_ = nullptr;
    std::vector<std::int64_t> shownFinalSpp_;
    QCheckBox* finalDenoise_ = nullptr;
    QWidget* runningRows_ = nullptr;
    QProgressBar* finalProgress_ = nullptr;
    QLabel* finalStatus_ = nullptr;
    QPushButton* renderFinal_ = nullptr;
    QLabel* finalResult_ = nullptr;
    // Log
    Disclosure* log_ = nullptr;
    QPlainTextEdit* logText_ = nullptr;
    std::vector<std::string> shownLog_;
};

} // namespace qm
