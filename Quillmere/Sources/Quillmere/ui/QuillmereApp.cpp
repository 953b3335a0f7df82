/*
 * Starts the windowed program and runs it to its end. launch supplies the standard services to
 * launchWith, which first checks that a display is named, then builds the QApplication, applies
 * the look, and joins host, session model and window before entering the event loop. The model is
 * created before the window, so the hooks put into the services reach the window through a shared
 * pointer that is filled in later. Local objects are destroyed in reverse order, so the window
 * goes before the QApplication.
 */
#include "ui/QuillmereApp.hpp"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QStyleFactory>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/AppModel.hpp"
#include "ui/MainWindow.hpp"
#include "ui/QtAppHost.hpp"
#include "ui/WindowGrab.hpp"

namespace qm::QuillmereApp {

namespace {

constexpr const char* kFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
};

bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

} // namespace

bool hasDisplay() {
    return named("DISPLAY") || named("WAYLAND_DISPLAY") || named("QT_QPA_PLATFORM");
}

void configureApplication() {
    // QApplication took the locale from the environment; the program formats numbers with a full stop.
    std::setlocale(LC_NUMERIC, "C");
    // A file that cannot be loaded only makes addApplicationFont return -1, which is ignored here;
    // the font request below then falls to Qt's own font matching.
    for (const char* file : kFonts) QFontDatabase::addApplicationFont(QString::fromUtf8(file));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
    QApplication::setFont(font);
}

int launch(const CLIOptions& options) {
    return launchWith(options, AppServices::standard());
}

int launchWith(const CLIOptions& options, AppServices services) {
    // This test has to come before QApplication is constructed, because Qt aborts the process when
    // it can open no platform plugin.
    if (!hasDisplay()) {
        std::fprintf(stderr, "%s\n", kNoDisplayMessage);
        return 1;
    }
    // One word: Qt would take options such as -style from the program's own arguments.
    static int argc = 1;
    // QApplication keeps references to argc and argv for its whole life, so all three have static
    // storage.
    static char name[] = "quillmere";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setOrganizationName(QStringLiteral("Quillmere"));
    configureApplication();

    auto host = std::make_shared<QtAppHost>();
    // The window's hooks reach the window, which is made after the session's start-up scheduled them.
    auto windowRef = std::make_shared<QPointer<MainWindow>>();
    // The hooks must be set before services is moved into the model below. They capture the shared
    // QPointer, not a window: it is null until the window exists and turns null again when the
    // window is destroyed.
    services.captureWindow = [windowRef](AppModel& model, const std::filesystem::path& png,
                                         std::function<void(bool)> done) {
        WindowGrab::capture(*windowRef, model, png, std::move(done));
    };
    services.scrollSidebarToBottom = [windowRef](AppModel& model) {
        if (*windowRef) WindowGrab::scrollSidebarToBottom(**windowRef, model);
    };
    std::shared_ptr<AppModel> model = AppModel::create(options, host, std::move(services));
    MainWindow window(model);
    *windowRef = &window;
    host->setDialogParent(&window);
    window.show();
    const int status = QApplication::exec();
    std::fflush(stdout);
    return status;
}

} // namespace qm::QuillmereApp
