/*
 * Hands out each drawable as its texture and keeps a weak map from texture address to drawable, so
 * present() can get back from one to the other. An entry lives from nextDrawable() until it is
 * presented or swept as expired, so a texture is presented at most once.
 */
#include "app/LayerSurface.hpp"

#include <algorithm>

#include "gpu/CommandBuffer.hpp"
#include "gpu/DrawableLayer.hpp"
#include "gpu/Texture.hpp"

namespace qm {

LayerSurface::LayerSurface(std::shared_ptr<gpu::DrawableLayer> layer, std::function<Geometry()> geometry)
    : layer_(std::move(layer)), geometry_(std::move(geometry)) {}

std::int64_t LayerSurface::drawableWidth() const {
    return layer_->drawableSize().x;
}

std::int64_t LayerSurface::drawableHeight() const {
    return layer_->drawableSize().y;
}

void LayerSurface::setDrawableSize(std::int64_t width, std::int64_t height) {
    // Clamped before narrowing to 32 bits: -5 gives 0 here, where a plain cast would wrap to
    // 4294967291.
    const auto side = [](std::int64_t v) {
        return std::uint32_t(std::clamp<std::int64_t>(v, 0, gpu::Texture::kMaxDimension));
    };
    layer_->setDrawableSize(uint2(side(width), side(height)));
}

std::shared_ptr<gpu::Texture> LayerSurface::nextDrawable() {
    std::shared_ptr<gpu::Drawable> drawable = layer_->nextDrawable();
    if (!drawable) return nullptr;
    std::erase_if(handedOut_, [](const auto& entry) { return entry.second.expired(); });
    gpu::Texture* texture = drawable->texture().get();
    handedOut_[texture] = drawable;
    // Points at the texture but counts references on the drawable, so holding the texture keeps
    // the weak map entry lockable.
    return std::shared_ptr<gpu::Texture>(std::move(drawable), texture);
}

void LayerSurface::present(gpu::CommandBuffer& commandBuffer, std::shared_ptr<gpu::Texture> drawable) {
    const auto it = handedOut_.find(drawable.get());
    if (it == handedOut_.end()) return;
    if (auto handle = it->second.lock()) commandBuffer.present(std::move(handle));
    handedOut_.erase(it);
}

} // namespace qm
