#pragma once
// The image a headless render saves: the renderer's 8-bit read-back with a panorama's denoiser margins
// cropped. Shared by the still and the camera-path frames.
#include <cstdint>
#include <vector>

namespace qm {

class Renderer;

namespace SavedImage {

// Reads back `width` + 2 x `pad` by `height` pixels (the last denoise's output when `reuseDenoised` and it
// holds the frame) and returns the `width` x `height` middle. Throws RendererError for a short read-back.
std::vector<std::uint8_t> read(Renderer& renderer, bool reuseDenoised, std::int64_t width,
                               std::int64_t height, std::int64_t pad);

} // namespace SavedImage
} // namespace qm
