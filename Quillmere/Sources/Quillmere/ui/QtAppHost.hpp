#pragma once
// The session's platform on Qt: clocks, timers on the event loop, QSettings, non-modal file dialogs, the
// clipboard, descriptor watches and the process's end. Lives on the main (GUI) thread and is used only there.
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <map>
#include <memory>

#include "app/AppHost.hpp"

class QSettings;
class QSocketNotifier;
class QTimer;

namespace qm {

// Saved preferences in the application's QSettings store.
class QtPreferences final : public Preferences {
public:
    QtPreferences();
    ~QtPreferences() override;
    bool contains(std::string_view key) const override;
    bool boolValue(std::string_view key) const override;
    std::int64_t intValue(std::string_view key) const override;
    double doubleValue(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;
    void setInt(std::string_view key, std::int64_t value) override;
    void setDouble(std::string_view key, double value) override;

private:
    std::unique_ptr<QSettings> settings_;
};

class QtAppHost final : public AppHost {
public:
    QtAppHost();
    ~QtAppHost() override;

    // The window dialogs are shown over (none: they are top-level).
    void setDialogParent(QWidget* parent) { dialogParent_ = parent; }

    double mediaTime() override;
    double wallTime() override;
    TaskID schedule(double delaySeconds, Work work) override;
    void cancel(TaskID task) override;
    Preferences& preferences() override { return preferences_; }
    void presentOpenPanel(const OpenPanelRequest& request, PathCallback done) override;
    void presentSavePanel(const SavePanelRequest& request, PathCallback done) override;
    void setClipboardText(const std::string& text) override;
    void beep() override;
    WatchID watchReadable(int fd, Work readable) override;
    void unwatch(WatchID watch) override;
    void printLine(const std::string& line) override;
    void exitProcess(int status) override;
    void terminate() override;

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    QtPreferences preferences_;
    QPointer<QWidget> dialogParent_;
    TaskID nextTask_ = 1;
    std::map<TaskID, QTimer*> tasks_;
    WatchID nextWatch_ = 1;
    std::map<WatchID, QSocketNotifier*> watches_;
};

} // namespace qm
