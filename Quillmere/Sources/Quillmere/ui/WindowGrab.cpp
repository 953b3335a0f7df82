/*
 * Pictures the window as two grabs, one over black and one over white, and hands both to the
 * composer together with the viewport's own image and rectangle. The capture runs as a chain of
 * two delayed host tasks, because the window needs time to redraw after each change of backdrop.
 * The viewport's suppressed flag and the model's capture backdrop are the state the steps share:
 * both are set before the first wait and put back after the second grab. Sizes are counted in grab
 * pixels, which outnumber widget units on a scaled screen.
 */
#include "ui/WindowGrab.hpp"

#include <QAbstractScrollArea>
#include <QLayout>
#include <QMainWindow>
#include <QScrollArea>
#include <QScrollBar>

#include <cstring>

#include "app/AppModel.hpp"
#include "cli/PNGWriter.hpp"
#include "ui/MainWindow.hpp"
#include "ui/ViewportView.hpp"

namespace qm::WindowGrab {

namespace {

// Seconds the window is given to redraw with a new backdrop before it is grabbed.
constexpr double kRedrawSeconds = 0.2;
// The sidebar sits at the window's left edge: its left side lies within this many points of it.
constexpr int kSidebarEdge = 50;

struct Grab {
    std::vector<std::uint8_t> bytes;
    std::int64_t width = 0, height = 0;
};

std::optional<Grab> grab(QWidget& root) {
    root.ensurePolished();
    // A pending layout is applied now, so the grab shows the widgets at their current geometry.
    if (root.layout()) root.layout()->activate();
    const QImage image = root.grab().toImage();
    std::optional<std::vector<std::uint8_t>> bytes = rgba(image);
    if (!bytes) return std::nullopt;
    return Grab{std::move(*bytes), image.width(), image.height()};
}

// Composes the two grabs with the viewport's image and writes the PNG; whether it was written.
bool compose(MainWindow& window, AppModel& model, const Grab& black, const Grab& white,
             const std::filesystem::path& png) {
    if (!model.renderer) return false;
    try {
        const WindowCapture::PixelRect area =
            viewportRect(window, *window.viewport(), black.width, black.height);
        const std::optional<ShownImage> shown = model.shownImage();
        std::optional<WindowCapture::Image> image;
        if (shown) image = WindowCapture::Image{shown->rgba, shown->width, shown->height};
        const std::vector<std::uint8_t> out =
            WindowCapture::compose(black.bytes, white.bytes, black.width, black.height, area, image);
        PNGWriter::write(out, black.width, black.height, png);
    } catch (const std::exception& e) {
        // A failure to compose or write ends here as a printed line and false, so the exception
        // does not leave the scheduled task and capture still calls done.
        model.host().printLine(std::string("capture: ") + e.what());
        return false;
    }
    model.host().printLine(model.windowCaptureLine(std::filesystem::absolute(png), black.width, black.height,
                                                   window.width(), window.height()));
    return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> rgba(const QImage& image) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
    const QImage converted = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (converted.isNull()) return std::nullopt;
    const std::size_t row = std::size_t(converted.width()) * 4;
    std::vector<std::uint8_t> bytes(row * std::size_t(converted.height()));
    // Rows are copied one by one, so the result is packed at width * 4 bytes whatever stride the
    // image has.
    for (int y = 0; y < converted.height(); ++y)
        std::memcpy(bytes.data() + row * std::size_t(y), converted.constScanLine(y), row);
    return bytes;
}

// Example: an 800 x 600 window grabbed at 1600 x 1200 has scale 2. A 600 x 500 viewport at (200,
// 50) ends 600 - 550 = 50 units above the bottom, which gives {400, 100, 1200, 1000}.
WindowCapture::PixelRect viewportRect(const QWidget& window, const QWidget& viewport, std::int64_t width,
                                      std::int64_t height) {
    const double sx = window.width() > 0 ? double(width) / window.width() : 0;
    const double sy = window.height() > 0 ? double(height) / window.height() : 0;
    const QPoint topLeft = viewport.mapTo(&window, QPoint(0, 0));
    const double bottomUp = double(window.height()) - double(topLeft.y() + viewport.height());
    return {topLeft.x() * sx, bottomUp * sy, viewport.width() * sx, viewport.height() * sy};
}

void capture(QPointer<MainWindow> window, AppModel& model, const std::filesystem::path& png,
             std::function<void(bool)> done) {
    if (!window || !window->viewport()) {
        model.host().printLine("capture: no window");
        done(false);
        return;
    }
    // The viewport paints nothing (it keeps the focus and the held keys); the backdrop shows in its place.
    window->viewport()->setSuppressed(true);
    model.setCaptureBackdrop(0.0);
    // Held weakly, so a waiting capture does not keep the session alive.
    std::weak_ptr<AppModel> weak = model.weak_from_this();
    // The host outlives every task it holds.
    AppHost* host = &model.host();
    host->schedule(kRedrawSeconds, [weak, window, png, done, host]() mutable {
        const auto self = weak.lock();
        if (!self || !window) return;
        std::optional<Grab> black = grab(*window);
        self->setCaptureBackdrop(1.0);
        // A failed black grab is carried along as an empty optional, so the backdrop and the
        // viewport are still restored before the failure is reported.
        host->schedule(kRedrawSeconds, [weak, window, png, done, black = std::move(black)] {
            const auto self = weak.lock();
            if (!self || !window) return;
            std::optional<Grab> white = grab(*window);
            // Restored before the grabs are checked, so the window looks normal again on failure
            // too.
            self->setCaptureBackdrop(std::nullopt);
            window->viewport()->setSuppressed(false);
            // The composer gets one size for both grabs, so a window resized between them cannot
            // be composed.
            if (!black || !white || black->width != white->width || black->height != white->height) {
                self->host().printLine("capture: could not draw the window");
                done(false);
                return;
            }
            done(compose(*window, *self, *black, *white, png));
        });
    });
}

void scrollSidebarToBottom(QWidget& window, AppModel& model) {
    QAbstractScrollArea* chosen = nullptr;
    auto* main = qobject_cast<QMainWindow*>(&window);
    QWidget* content = main ? main->centralWidget() : &window;
    if (content) {
        for (QAbstractScrollArea* area : content->findChildren<QAbstractScrollArea*>()) {
            // The position is taken in window coordinates, so nested areas compare alike. Of areas
            // equally tall, the first one found stays chosen.
            if (!area->isVisibleTo(&window) || area->mapTo(&window, QPoint(0, 0)).x() >= kSidebarEdge)
                continue;
            if (!chosen || area->height() > chosen->height()) chosen = area;
        }
    }
    if (!chosen || !chosen->viewport()) {
        model.host().printLine("capture: no sidebar scroll view");
        return;
    }
    // The content's pending layout is applied first, because the bar's maximum is read right after
    // it.
    if (auto* scroll = qobject_cast<QScrollArea*>(chosen);
        scroll && scroll->widget() && scroll->widget()->layout())
        scroll->widget()->layout()->activate();
    QScrollBar* bar = chosen->verticalScrollBar();
    bar->setValue(bar->maximum());
}

} // namespace qm::WindowGrab
