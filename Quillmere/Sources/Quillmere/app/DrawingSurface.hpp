#pragma once
// The drawing view as the session sees it: its size, the drawable it sizes itself, and presenting a frame.
// The Qt viewport widget implements it; the session holds it weakly. Main thread only.
#include <cstdint>
#include <memory>

namespace qm {

namespace gpu {
class CommandBuffer;
class Texture;
} // namespace gpu

class DrawingSurface {
public:
    virtual ~DrawingSurface() = default;

    // The view's bounds in points.
    virtual double boundsWidth() const = 0;
    virtual double boundsHeight() const = 0;
    // Backing pixels per point (the device pixel ratio).
    virtual double backingScale() const = 0;

    // The size of the drawables in pixels, set by the session (the view does not resize them itself).
    virtual std::int64_t drawableWidth() const = 0;
    virtual std::int64_t drawableHeight() const = 0;
    virtual void setDrawableSize(std::int64_t width, std::int64_t height) = 0;

    // The next BGRA8 drawable of the drawable size; none when every drawable is still in use (never blocks).
    virtual std::shared_ptr<gpu::Texture> nextDrawable() = 0;
    // Makes `drawable` the shown image once `commandBuffer` has completed successfully.
    virtual void present(gpu::CommandBuffer& commandBuffer, std::shared_ptr<gpu::Texture> drawable) = 0;
};

} // namespace qm
