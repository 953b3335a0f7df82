/*
 * Provides the application's host services on top of Qt: stored preferences, timers, file dialogs,
 * the clipboard, descriptor watches and process exit. Work posted by other threads reaches the
 * main thread through a wake handler that queues a drain on Qt's event loop, and the drain arms a
 * timer for work that is not yet due. Scheduled tasks and watches are kept in maps by id, so that
 * they can be cancelled and so that the destructor can delete what is left. The QApplication must
 * exist before the host is created.
 */
#include "ui/QtAppHost.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>

#include "support/MainThreadQueue.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qm {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qstring(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Milliseconds of a delay for a timer: negative and not-a-number delays run at once, huge ones wait as
// long as a timer can.
int timerMilliseconds(double seconds) {
    // Written as a negated comparison so that not-a-number, which fails every comparison, also
    // ends up here.
    if (!(seconds > 0)) return 0;
    // Rounds up so that a timer is not set shorter than asked: 0.0015 s becomes 2 ms. The limit is
    // checked before the cast, since converting a double too large for int is undefined.
    const double ms = std::ceil(seconds * 1000.0);
    return ms >= double(INT_MAX) ? INT_MAX : int(ms);
}

// A file dialog that answers its callback exactly once and deletes itself when closed.
void presentFileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& caption,
                       const QString& folder, const QString& extension, const QString& suggested,
                       AppHost::PathCallback done) {
    auto* dialog = new QFileDialog(parent, caption, folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    if (!extension.isEmpty()) {
        dialog->setNameFilter(QStringLiteral("*.") + extension);
        dialog->setDefaultSuffix(extension);
    }
    if (!suggested.isEmpty()) dialog->selectFile(suggested);
    // Both handlers share one callback, and whichever runs first takes it out before calling it.
    // Choosing a file leaves nothing for finished to call; cancelling leaves the callback for
    // finished, which answers with no path.
    auto answer = std::make_shared<AppHost::PathCallback>(std::move(done));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& file) {
        if (auto cb = std::exchange(*answer, nullptr)) cb(std::filesystem::path(file.toStdString()));
    });
    QObject::connect(dialog, &QDialog::finished, dialog, [answer](int) {
        if (auto cb = std::exchange(*answer, nullptr)) cb(std::nullopt);
    });
    // Never exec(): a nested event loop would run the draw loop and the QA steps inside the dialog.
    dialog->open();
}

} // namespace

QtPreferences::QtPreferences() : settings_(std::make_unique<QSettings>("Quillmere", "Quillmere")) {}
QtPreferences::~QtPreferences() = default;

bool QtPreferences::contains(std::string_view key) const {
    return settings_->contains(qstring(key));
}
bool QtPreferences::boolValue(std::string_view key) const {
    return settings_->value(qstring(key)).toBool();
}
// A missing key or text that is not a number gives 0, so a caller that must tell this from a
// stored 0 has to ask contains first.
std::int64_t QtPreferences::intValue(std::string_view key) const {
    bool ok = false;
    const qlonglong v = settings_->value(qstring(key)).toLongLong(&ok);
    return ok ? std::int64_t(v) : 0;
}
double QtPreferences::doubleValue(std::string_view key) const {
    bool ok = false;
    const double v = settings_->value(qstring(key)).toDouble(&ok);
    return ok ? v : 0;
}
void QtPreferences::setBool(std::string_view key, bool value) {
    settings_->setValue(qstring(key), value);
}
void QtPreferences::setInt(std::string_view key, std::int64_t value) {
    settings_->setValue(qstring(key), qlonglong(value));
}
void QtPreferences::setDouble(std::string_view key, double value) {
    settings_->setValue(qstring(key), value);
}

namespace {

// Runs what other threads posted to the main-thread queue, and wakes again when delayed work falls due.
void drainMainQueue() {
    MainThreadQueue& queue = MainThreadQueue::shared();
    queue.runPending();
    if (const auto due = queue.nextDueTime()) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(*due - MainThreadQueue::Clock::now());
        // The cast to milliseconds drops the fraction, and waking early would find the work not
        // yet due. Adding 1 avoids that: 4.7 ms is cut to 4 and waits 5. Overdue work gives a
        // negative wait, which is raised to 0.
        QTimer::singleShot(int(std::clamp<std::int64_t>(wait.count() + 1, 0, INT_MAX)), Qt::PreciseTimer,
                           qApp, [] { drainMainQueue(); });
    }
}

} // namespace

QtAppHost::QtAppHost() {
    // Completion handlers and the background bake post here from their threads; Qt's loop drains it.
    MainThreadQueue::shared().setWakeHandler([] {
        // The handler may be called on any thread. A queued call moves the drain to the
        // application's thread and returns at once.
        QMetaObject::invokeMethod(
            qApp, [] { drainMainQueue(); }, Qt::QueuedConnection);
    });
    // One drain is queued without a wake, for work posted before the handler was installed.
    QMetaObject::invokeMethod(
        qApp, [] { drainMainQueue(); }, Qt::QueuedConnection);
}

QtAppHost::~QtAppHost() {
    // The handler goes first, so later posts no longer queue drains through it. Deleting the
    // timers and notifiers drops their work without running it.
    MainThreadQueue::shared().setWakeHandler({});
    for (auto& [id, timer] : tasks_) delete timer;
    for (auto& [id, notifier] : watches_) delete notifier;
}

// Counts from start_ on the steady clock, so changes to the system time do not affect it; wallTime
// follows the system clock instead.
double QtAppHost::mediaTime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

double QtAppHost::wallTime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

AppHost::TaskID QtAppHost::schedule(double delaySeconds, Work work) {
    const TaskID id = nextTask_++;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, work = std::move(work)] {
        // The entry is removed before the work runs, so a cancel of the same id from inside the
        // work finds nothing. The timer is deleted later because this lambda belongs to it and is
        // still running.
        tasks_.erase(id);
        timer->deleteLater();
        work();
    });
    tasks_.emplace(id, timer);
    timer->start(timerMilliseconds(delaySeconds));
    return id;
}

void QtAppHost::cancel(TaskID task) {
    // An id that has already run, was cancelled or never existed is ignored. Stopping the timer
    // keeps it from firing before its deferred deletion.
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    tasks_.erase(it);
}

void QtAppHost::presentOpenPanel(const OpenPanelRequest& request, PathCallback done) {
    const QString folder =
        request.startFolder ? QString::fromStdString(request.startFolder->string()) : QString();
    presentFileDialog(dialogParent_, QFileDialog::AcceptOpen, qstring(request.message), folder,
                      qstring(request.fileExtension), QString(), std::move(done));
}

void QtAppHost::presentSavePanel(const SavePanelRequest& request, PathCallback done) {
    // No start folder is passed, and the suggested name is filled in beforehand. The extension is
    // both the filter and the suffix added to a name typed without one.
    presentFileDialog(dialogParent_, QFileDialog::AcceptSave, qstring(request.message), QString(),
                      qstring(request.fileExtension), qstring(request.suggestedName), std::move(done));
}

void QtAppHost::setClipboardText(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void QtAppHost::beep() {
    QApplication::beep();
}

AppHost::WatchID QtAppHost::watchReadable(int fd, Work readable) {
    const WatchID id = nextWatch_++;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    // The notifier fires again for as long as unread data remains, so the callback has to read
    // from the descriptor. Closing the descriptor is left to the caller.
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [readable = std::move(readable)] { readable(); });
    watches_.emplace(id, notifier);
    return id;
}

void QtAppHost::unwatch(WatchID watch) {
    const auto it = watches_.find(watch);
    if (it == watches_.end()) return;
    // Later, not now: unwatching from inside the notifier's own callback is allowed.
    it->second->setEnabled(false);
    it->second->deleteLater();
    watches_.erase(it);
}

void QtAppHost::printLine(const std::string& line) {
    // Writes by length, so zero bytes inside the line are kept. The output may stay buffered until
    // exitProcess flushes it.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

void QtAppHost::exitProcess(int status) {
    // _Exit does not flush the standard streams, so without these calls the last printed lines
    // could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // No static destructors: the queues, oneTBB and Embree still have live workers.
    std::_Exit(status);
}

void QtAppHost::terminate() {
    // Queued, so the caller's current work finishes before the event loop is told to stop. Unlike
    // exitProcess, this lets the program return from its loop and shut down in the normal way.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

} // namespace qm
