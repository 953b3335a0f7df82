#pragma once
// The window capture on Qt: the main window grabbed with the viewport painting nothing, once over a black
// and once over a white backdrop, composed with the viewport's image read back from the renderers, written
// as a PNG; and the sidebar scrolled to its end before it. Main thread only.
#include <QImage>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/WindowCapture.hpp"

namespace qm {

class AppModel;
class MainWindow;

namespace WindowGrab {

// The image's pixels as tightly packed RGBA rows, premultiplied, top row first; none for a null image.
std::optional<std::vector<std::uint8_t>> rgba(const QImage& image);

// The viewport's rectangle inside the window, in the grab's device pixels, measured from the bottom left.
WindowCapture::PixelRect viewportRect(const QWidget& window, const QWidget& viewport, std::int64_t width,
                                      std::int64_t height);

// Captures `window` into `png` and calls `done` once with whether the PNG was written (nothing when the
// session or the window goes away meanwhile). The viewport keeps the keyboard focus throughout.
void capture(QPointer<MainWindow> window, AppModel& model, const std::filesystem::path& png,
             std::function<void(bool)> done);

// Scrolls the tallest visible scroll area at the window's left edge (the sidebar) to its end.
void scrollSidebarToBottom(QWidget& window, AppModel& model);

} // namespace WindowGrab
} // namespace qm
