#pragma once
// The presentation surface: a pool of three BGRA8Unorm textures of the size the owner sets. A frame takes a
// free drawable, encodes into its texture and asks its command buffer to present it; when that buffer has
// succeeded the drawable becomes the front, in commit order, and the presented handler runs on the queue's
// worker. A window paints the front in place, holding it (`front()`) while it reads the bytes; a held or
// shown drawable is never handed out again, so a frame never writes what is on screen.
//
// Owner: shared; every member is safe from any thread (one mutex, never held while work or handlers run).
//
//     auto drawable = layer->nextDrawable();          // null: every texture is in use, skip the frame
//     if (drawable) {
//         encodeToneMap(*commandBuffer, drawable->texture());
//         commandBuffer->present(drawable);
//     }
//     commandBuffer->commit();
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "gpu/VectorTypes.hpp"

namespace qm::gpu {

class Device;
class Texture;
class DrawableLayer;

// One texture of the pool, handed out by nextDrawable(). Releasing the last handle without presenting (a
// skipped frame, a failed command buffer) returns it to the pool.
class Drawable final {
public:
    const std::shared_ptr<Texture>& texture() const { return texture_; }
    ~Drawable();
    Drawable(const Drawable&) = delete;
    Drawable& operator=(const Drawable&) = delete;

private:
    friend class DrawableLayer;
    friend class CommandBuffer;
    Drawable(std::shared_ptr<DrawableLayer> layer, int slot, std::shared_ptr<Texture> texture);
    std::shared_ptr<DrawableLayer> layer_;
    int slot_;
    std::shared_ptr<Texture> texture_;
};

class DrawableLayer final : public std::enable_shared_from_this<DrawableLayer> {
public:
    static constexpr int kPoolSize = 3;

    static std::shared_ptr<DrawableLayer> make(std::shared_ptr<Device> device);

    // The size of the drawables handed out from now on (0 x 0 hands none out). Drawables of another size
    // are remade when they are next free.
    void setDrawableSize(uint2 size);
    uint2 drawableSize() const;

    // A free drawable of the current size, or null when none is free or its texture cannot be made. Never
    // blocks.
    std::shared_ptr<Drawable> nextDrawable();

    // The front's texture, held (never reused) for as long as the returned pointer lives; null before the
    // first present.
    std::shared_ptr<const Texture> front() const;
    // How many presents have made a drawable the front.
    std::uint64_t presentCount() const;

    // Runs on the queue's worker after each present (the window schedules a repaint from it). It must not
    // wait for the queue.
    void setPresentedHandler(std::function<void()> handler);

    // Internal: the completion of a buffer that presents `drawable`; the front changes only on success.
    void presented(const Drawable& drawable, bool succeeded);

private:
    friend class Drawable;
    explicit DrawableLayer(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    struct Slot {
        std::shared_ptr<Texture> texture;
        bool handedOut = false;
        mutable int readers = 0;
    };
    void released(int slot);
    void unread(int slot);

    std::shared_ptr<Device> device_;
    mutable std::mutex mutex_;
    uint2 size_{0, 0};
    Slot slots_[kPoolSize];
    int front_ = -1;
    std::uint64_t presents_ = 0;
    std::function<void()> presentedHandler_;
};

} // namespace qm::gpu
