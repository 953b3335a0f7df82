#include "ui/ViewportView.hpp"

#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

#include "app/AppModel.hpp"
#include "app/LayerSurface.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/DrawableLayer.hpp"
#include "gpu/Texture.hpp"
#include "support/MainThreadQueue.hpp"
#include "ui/KeyMapping.hpp"

namespace qm {

namespace {
// The background behind the image: grey of white level 0.1.
const QColor kBackground = QColor::fromRgbF(0.1f, 0.1f, 0.1f);
} // namespace

ViewportView::ViewportView(std::weak_ptr<AppModel> model, std::shared_ptr<gpu::Device> device,
                           QWidget* parent)
    : QWidget(parent), model_(std::move(model)), self_(std::make_shared<QPointer<ViewportView>>(this)) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(false);
    if (device) {
        layer_ = gpu::DrawableLayer::make(std::move(device));
        // On the queue's worker: post the repaint; the widget is looked at only on the main thread. (Through
        // the program's main-thread queue, as every other hand-over from a worker.)
        layer_->setPresentedHandler([self = self_] {
            MainThreadQueue::shared().post([self] {
                if (*self) (*self)->update();
            });
        });
        QPointer<ViewportView> self(this);
        surface_ = std::make_shared<LayerSurface>(layer_, [self]() -> LayerSurface::Geometry {
            if (!self) return {};
            return {double(self->width()), double(self->height()), self->devicePixelRatioF()};
        });
        // The session's frames, one per display frame; it decides what each one draws.
        frameTimer_ = new QTimer(this);
        frameTimer_->setTimerType(Qt::PreciseTimer);
        frameTimer_->setInterval(1000 / 60);
        connect(frameTimer_, &QTimer::timeout, this, [this] {
            if (auto model = model_.lock()) model->draw();
        });
        frameTimer_->start();
    }
}

ViewportView::~ViewportView() {
    if (layer_) layer_->setPresentedHandler({});
    *self_ = nullptr;
}

std::shared_ptr<DrawingSurface> ViewportView::surface() const {
    return surface_;
}

void ViewportView::setSuppressed(bool suppressed) {
    suppressed_ = suppressed;
    // Painting nothing, the view shows what its parent paints behind it.
    setAttribute(Qt::WA_OpaquePaintEvent, !suppressed);
    update();
}

QRectF ViewportView::imageRect(QSize image) const {
    if (image.isEmpty() || width() <= 0 || height() <= 0) return {};
    const double scale = std::min(double(width()) / image.width(), double(height()) / image.height());
    const QSizeF size(image.width() * scale, image.height() * scale);
    return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void ViewportView::paintEvent(QPaintEvent*) {
    if (suppressed_) return;
    QPainter painter(this);
    painter.fillRect(rect(), kBackground);
    if (!layer_) return;
    // Held for the whole paint: the layer hands this texture to no frame meanwhile.
    const std::shared_ptr<const gpu::Texture> front = layer_->front();
    if (!front) return;
    const QImage image(reinterpret_cast<const uchar*>(front->levelData(0, 0)), int(front->width()),
                       int(front->height()), qsizetype(front->width()) * 4, QImage::Format_RGB32);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(imageRect(image.size()), image);
}

std::optional<KeyEvent> ViewportView::keyEvent(const QKeyEvent& event) {
    if (event.type() == QEvent::KeyRelease && event.isAutoRepeat()) return std::nullopt;
    std::optional<std::uint16_t> code = KeyMapping::fromScanCode(event.nativeScanCode());
    if (!code) code = KeyMapping::fromQtKey(event.key());
    KeyEvent out;
    out.keyCode = code.value_or(0xFFFF);
    out.characters = event.text().toStdString();
    if (out.characters.size() == 1 && static_cast<unsigned char>(out.characters[0]) < 0x20)
        out.characters.clear();
    out.shift = event.modifiers().testFlag(Qt::ShiftModifier);
    out.command = event.modifiers().testFlag(Qt::ControlModifier);
    out.isRepeat = event.isAutoRepeat();
    return out;
}

void ViewportView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    lastDrag_ = event->position();
    dragging_ = true;
}

void ViewportView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_ || !(event->buttons() & (Qt::LeftButton | Qt::RightButton))) return;
    const QPointF delta = event->position() - lastDrag_;
    lastDrag_ = event->position();
    if (auto model = model_.lock()) model->look(delta.x(), delta.y());
}

void ViewportView::wheelEvent(QWheelEvent* event) {
    auto model = model_.lock();
    if (!model) return;
    ScrollEvent scroll;
    if (!event->pixelDelta().isNull()) {
        scroll.deltaY = event->pixelDelta().y();
        scroll.precise = true;
    } else {
        scroll.deltaY = event->angleDelta().y() / 120.0;
    }
    model->scroll(scroll);
    event->accept();
}

void ViewportView::keyPressEvent(QKeyEvent* event) {
    auto model = model_.lock();
    const std::optional<KeyEvent> key = keyEvent(*event);
    if (event->key() == Qt::Key_Shift && model) model->shiftHeld = true;
    if (model && key && model->keyDown(*key)) return event->accept();
    QWidget::keyPressEvent(event);
}

void ViewportView::keyReleaseEvent(QKeyEvent* event) {
    auto model = model_.lock();
    if (event->key() == Qt::Key_Shift && model) model->shiftHeld = false;
    const std::optional<KeyEvent> key = keyEvent(*event);
    if (!key) return event->accept(); // half of an auto-repeat pair: the key is still held
    if (model && model->keyUp(*key)) return event->accept();
    QWidget::keyReleaseEvent(event);
}

void ViewportView::focusInEvent(QFocusEvent* event) {
    if (auto model = model_.lock()) model->stats.setViewportFocused(true);
    QWidget::focusInEvent(event);
}

void ViewportView::focusOutEvent(QFocusEvent* event) {
    if (auto model = model_.lock()) {
        // Another window or a menu took the keyboard: the keys stop, the view keeps its focus. Another
        // control of the window took it: the view loses it too.
        const bool elsewhere =
            event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason;
        if (!elsewhere) model->stats.setViewportFocused(false);
        model->heldKeys.clear();
    }
    dragging_ = false;
    QWidget::focusOutEvent(event);
}

} // namespace qm
