#pragma once
// The drawing surface over the device layer's drawable layer: drawables go out as textures that share
// ownership of their drawable, so a texture the session drops gives its drawable back to the pool, and
// present() finds the drawable again. The view supplies its bounds and scale. Main thread only.
#include <functional>
#include <map>
#include <memory>

#include "app/DrawingSurface.hpp"

namespace qm {

namespace gpu {
class Drawable;
class DrawableLayer;
} // namespace gpu

class LayerSurface final : public DrawingSurface {
public:
    // The view's bounds in points and its backing scale.
    struct Geometry {
        double width = 0, height = 0, scale = 1;
    };

    LayerSurface(std::shared_ptr<gpu::DrawableLayer> layer, std::function<Geometry()> geometry);

    double boundsWidth() const override { return geometry_().width; }
    double boundsHeight() const override { return geometry_().height; }
    double backingScale() const override { return geometry_().scale; }
    std::int64_t drawableWidth() const override;
    std::int64_t drawableHeight() const override;
    void setDrawableSize(std::int64_t width, std::int64_t height) override;
    std::shared_ptr<gpu::Texture> nextDrawable() override;
    void present(gpu::CommandBuffer& commandBuffer, std::shared_ptr<gpu::Texture> drawable) override;

    const std::shared_ptr<gpu::DrawableLayer>& layer() const { return layer_; }

private:
    std::shared_ptr<gpu::DrawableLayer> layer_;
    std::function<Geometry()> geometry_;
    std::map<const gpu::Texture*, std::weak_ptr<gpu::Drawable>> handedOut_;
};

} // namespace qm
