/*
 * Cycles a fixed pool of textures between frames that write them and readers that show them. A
 * slot is taken by `nextDrawable`, becomes the front when its command buffer completes
 * successfully, and is free again once it is no longer handed out, read or in front. The two kinds
 * of handle give their claim back in their destructors, and one mutex guards the slots, the front
 * index and the handler.
 */
#include "gpu/DrawableLayer.hpp"

#include "gpu/CommandBuffer.hpp"
#include "gpu/Texture.hpp"

namespace qm::gpu {

Drawable::Drawable(std::shared_ptr<DrawableLayer> layer, int slot, std::shared_ptr<Texture> texture)
    : layer_(std::move(layer)), slot_(slot), texture_(std::move(texture)) {}

// Takes the layer's mutex, which is not recursive, so the last handle must never be dropped while
// that mutex is held.
Drawable::~Drawable() {
    layer_->released(slot_);
}

std::shared_ptr<DrawableLayer> DrawableLayer::make(std::shared_ptr<Device> device) {
    return std::shared_ptr<DrawableLayer>(new DrawableLayer(std::move(device)));
}

void DrawableLayer::setDrawableSize(uint2 size) {
    std::lock_guard lock(mutex_);
    size_ = size;
}

uint2 DrawableLayer::drawableSize() const {
    std::lock_guard lock(mutex_);
    return size_;
}

std::shared_ptr<Drawable> DrawableLayer::nextDrawable() {
    std::unique_lock lock(mutex_);
    if (size_.x == 0 || size_.y == 0) return nullptr;
    for (int i = 0; i < kPoolSize; ++i) {
        Slot& slot = slots_[i];
        // The three claims are independent. An old front that a window still reads stays out of
        // the pool after a newer one replaces it.
        if (slot.handedOut || slot.readers > 0 || i == front_) continue;
        if (!slot.texture || slot.texture->width() != size_.x || slot.texture->height() != size_.y) {
            TextureDescriptor desc =
                TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, size_.x, size_.y, false);
            desc.usage = textureUsageShaderRead | textureUsageShaderWrite | textureUsageRenderTarget;
            auto texture = device_->makeTexture(desc);
            // Leaves the slot unclaimed with its old texture, so a later call can try again.
            if (!texture) return nullptr;
            slot.texture = std::move(texture);
        }
        slot.handedOut = true;
        return std::shared_ptr<Drawable>(new Drawable(shared_from_this(), i, slot.texture));
    }
    return nullptr;
}

std::shared_ptr<const Texture> DrawableLayer::front() const {
    std::lock_guard lock(mutex_);
    if (front_ < 0) return nullptr;
    auto self = std::const_pointer_cast<DrawableLayer>(shared_from_this());
    const int slot = front_;
    // A count and not a flag, since several holds may overlap: with two, the slot stays claimed
    // until both are gone.
    slots_[slot].readers++;
    // The hold owns the texture and gives the slot back to the pool when the last copy goes.
    struct Hold {
        std::shared_ptr<DrawableLayer> layer;
        int slot;
        std::shared_ptr<Texture> texture;
        ~Hold() { layer->unread(slot); }
    };
    // Made in place: a temporary Hold would give the slot back at once, under the lock.
    std::shared_ptr<Hold> hold(new Hold{self, slot, slots_[slot].texture});
    const Texture* texture = hold->texture.get();
    // The aliasing constructor points at the texture but shares ownership of the hold, so `~Hold`
    // runs with the last copy. The raw pointer is taken beforehand because the move empties
    // `hold`.
    return std::shared_ptr<const Texture>(std::move(hold), texture);
}

std::uint64_t DrawableLayer::presentCount() const {
    std::lock_guard lock(mutex_);
    return presents_;
}

void DrawableLayer::setPresentedHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    presentedHandler_ = std::move(handler);
}

void DrawableLayer::presented(const Drawable& drawable, bool succeeded) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // A failed buffer leaves the previous front showing, and neither counts as a present nor
        // calls the handler.
        if (!succeeded || slots_[drawable.slot_].texture != drawable.texture_) return;
        front_ = drawable.slot_;
        ++presents_;
        // Copied so that it can run after the lock is released; a handler that calls `front()`
        // would otherwise deadlock.
        handler = presentedHandler_;
    }
    if (handler) handler();
}

void DrawableLayer::released(int slot) {
    std::lock_guard lock(mutex_);
    // Drops only the hand-out claim; a slot that was presented stays reserved by `front_`.
    slots_[slot].handedOut = false;
}

void DrawableLayer::unread(int slot) {
    std::lock_guard lock(mutex_);
    slots_[slot].readers--;
}

void CommandBuffer::present(std::shared_ptr<Drawable> drawable) {
    if (!drawable) return;
    // The handler owns the drawable, which keeps its slot handed out until `presented` has made it
    // the front. At no point in between could `nextDrawable` take it.
    addCompletedHandler([drawable = std::move(drawable)](CommandBuffer& buffer) {
        drawable->layer_->presented(*drawable, buffer.status() == CommandBufferStatus::completed);
    });
}

} // namespace qm::gpu
