#pragma once
// The one window: the File menu, the toolbar, the start-up error page or the sidebar beside the viewport
// pane, the title "model — scene", and the session's alerts. Every text and enabling rule reads the
// session's published state, refreshed from its change notifications. Main thread only.
#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <string>

#include "app/AppModel.hpp"

class QAction;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace qm {

class ViewportView;

class MainWindow final : public QMainWindow {
public:
    static constexpr int kDefaultWidth = 1480;
    static constexpr int kDefaultHeight = 900;

    explicit MainWindow(std::shared_ptr<AppModel> model);
    ~MainWindow() override;

    ViewportView* viewport() const { return viewport_; }
    QScrollArea* sidebar() const { return sidebar_; }
    QAction* renderFinalAction() const { return renderFinal_; }
    QAction* saveAction() const { return save_; }
    // The texts shown over the viewport (for tests and the window capture).
    QLabel* bannerLabel() const { return bannerText_; }
    QLabel* hintLabel() const { return hint_; }
    QWidget* statusBox() const { return statusBox_; }
    QWidget* finalCard() const { return finalCard_; }
    QWidget* noModelCard() const { return noModelCard_; }
    QWidget* errorPage() const { return errorPage_; }
    // The pane under the overlays, whose background shows the capture backdrop.
    QWidget* pane() const { return pane_; }

    // The window title for a model and scene: "house.glb — scene.json", "Quillmere" without a model.
    static QString titleFor(const AppModel& model);

    // Re-reads everything shown from the session.
    void refreshAll();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    void buildToolbar();
    QWidget* buildErrorPage();
    QWidget* buildPane();
    void layOutOverlays();
    void refreshTitle();
    void refreshPane();
    void refreshStatus();
    void showAlert();

    std::shared_ptr<AppModel> model_;
    ObserverRegistry<AppModel::Property>::ObserverID modelObserver_ = 0;
    ObserverRegistry<StatsModel::Property>::ObserverID statsObserver_ = 0;

    QAction* save_ = nullptr;
    QAction* renderFinal_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* errorPage_ = nullptr;
    QLabel* errorText_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QScrollArea* sidebar_ = nullptr;
    QWidget* pane_ = nullptr;
    ViewportView* viewport_ = nullptr;
    QWidget* statusBox_ = nullptr;
    QLabel* statusLines_[3] = {nullptr, nullptr, nullptr};
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* finalCard_ = nullptr;
    QProgressBar* finalProgress_ = nullptr;
    QLabel* finalStatus_ = nullptr;
    QWidget* noModelCard_ = nullptr;
    QPointer<QMessageBox> alertBox_;
    std::string shownAlert_;
};

} // namespace qm
