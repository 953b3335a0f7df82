/*
 * Reads the renderer's 8-bit image back and cuts the margin columns off both sides of every row.
 */
#include "cli/SavedImage.hpp"

#include <cstring>

#include "pathtracer/Renderer.hpp"

namespace qm::SavedImage {

std::vector<std::uint8_t> read(Renderer& r, bool reuseDenoised, std::int64_t width, std::int64_t height,
                               std::int64_t pad) {
    std::vector<std::uint8_t> rgba = r.readRGBA8(false, reuseDenoised);
    const std::int64_t renderWidth = width + 2 * pad;
    // The copy loop below trusts this size, so a short read-back has to stop here.
    if (rgba.size() != std::size_t(renderWidth) * std::size_t(height) * 4)
        throw RendererError::buildFailed("could not read back the image");
    if (pad == 0) return rgba;
    const std::size_t rowIn = std::size_t(renderWidth) * 4, rowOut = std::size_t(width) * 4;
    std::vector<std::uint8_t> cropped(rowOut * std::size_t(height));
    // With width 4 and pad 1, each 24-byte row gives up its 16 bytes from offset 4.
    for (std::int64_t y = 0; y < height; ++y) {
        std::memcpy(cropped.data() + std::size_t(y) * rowOut,
                    rgba.data() + std::size_t(y) * rowIn + std::size_t(pad) * 4, rowOut);
    }
    return cropped;
}

} // namespace qm::SavedImage
