#pragma once
// The windowed face: the Qt application, the one session and its window.
#include <QString>

#include <memory>

#include "app/AppModel.hpp"
#include "cli/CLIOptions.hpp"

namespace qm {

class AppModel;
class MainWindow;

namespace QuillmereApp {

// The message printed when the app is started with no display to open a window on.
inline constexpr const char* kNoDisplayMessage =
    "error: no display - run with --headless, or set QT_QPA_PLATFORM=offscreen";

// Whether the environment names a display or a Qt platform (an empty value names none).
bool hasDisplay();

// Application-wide look: the DejaVu fonts by pixel size without hinting, greyscale antialiasing, the
// Fusion style, and the C library's numeric locale back to "C" (every line is formatted printf-style).
// Needs the QApplication.
void configureApplication();

// Runs the app on the options until its window closes; returns the process's exit status. Main thread.
int launch(const CLIOptions& options);
// The same with the session's renderers and places from `services` (the window's hooks are added).
int launchWith(const CLIOptions& options, AppServices services);

} // namespace QuillmereApp
} // namespace qm
