// What the window capture takes from the session: the image the viewport shows, read back from the
// renderers, and the capture's log line.
#include <cmath>
#include <cstdio>

#include "app/AppModel.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"

namespace qm {

std::optional<ShownImage> AppModel::shownImage() {
    assertMainThread();
    // A build without the hybrid display never draws the realtime display (nor needs its read-back).
    if constexpr (hybridDisplayBuilt) {
        if (hybridCapable() && hybridDisplayValid)
            return ShownImage{raster->readDisplay(), raster->displayW, raster->displayH};
    }
    if (renderer && renderer->sampleCount > 0)
        return ShownImage{renderer->readRGBA8(displayDenoise(), false), renderer->width, renderer->height};
    return std::nullopt;
}

std::string AppModel::windowCaptureLine(const std::filesystem::path& png, std::int64_t width,
                                        std::int64_t height, double windowWidth, double windowHeight) const {
    std::string suffix;
    if (hybridCapable()) {
        char fade[48];
        std::snprintf(fade, sizeof fade, ", ray tracing, fade %.2f", fadeWeight);
        suffix = ptActive ? fade : ", realtime";
    }
    const auto points = [](double v) { return std::isfinite(v) ? std::to_string(std::int64_t(v)) : "0"; };
    return "window capture: " + png.string() + " (" + std::to_string(width) + "x" + std::to_string(height) +
           " px, window " + points(windowWidth) + "x" + points(windowHeight) + " pt, " +
           std::to_string(renderer ? renderer->sampleCount : 0) + " spp" + suffix + ")";
}

} // namespace qm
