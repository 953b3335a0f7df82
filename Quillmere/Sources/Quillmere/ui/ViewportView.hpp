#pragma once
// The window's drawing view: paints the drawable layer's front aspect-fit over grey 0.1, in place (the
// image wraps the texture's bytes while the front is held), and turns mouse, wheel and keys into the
// session's input records. The session sees it as a DrawingSurface and is called to draw 60 times a
// second; main thread only, except the layer's presented handler, which only posts a repaint.
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>

#include "app/DrawingSurface.hpp"
#include "app/InputEvents.hpp"

namespace qm {

class AppModel;
class LayerSurface;
namespace gpu {
class Device;
class Drawable;
class DrawableLayer;
class Texture;
} // namespace gpu

class ViewportView final : public QWidget {
public:
    ViewportView(std::weak_ptr<AppModel> model, std::shared_ptr<gpu::Device> device,
                 QWidget* parent = nullptr);
    ~ViewportView() override;

    // The surface the session draws into; attached by the window.
    std::shared_ptr<DrawingSurface> surface() const;
    const std::shared_ptr<gpu::DrawableLayer>& layer() const { return layer_; }
    // The rectangle, in widget pixels, the front is painted into (aspect-fit, centred); empty without one.
    QRectF imageRect(QSize image) const;
    // Paints nothing while set, so the pane's backdrop shows through (the window capture's grabs); the
    // view stays shown and keeps the keyboard focus and the held keys.
    void setSuppressed(bool suppressed);

    // The session's record of a Qt key event; none for auto-repeat releases (X11 sends release/press pairs).
    static std::optional<KeyEvent> keyEvent(const QKeyEvent& event);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    std::weak_ptr<AppModel> model_;
    std::shared_ptr<gpu::DrawableLayer> layer_;
    std::shared_ptr<LayerSurface> surface_;
    QTimer* frameTimer_ = nullptr;
    // Read only on the main thread; the presented handler carries a copy to post the repaint.
    std::shared_ptr<QPointer<ViewportView>> self_;
    QPointF lastDrag_;
    bool dragging_ = false;
    bool suppressed_ = false;
};

} // namespace qm
