#pragma once
// The window capture's composition, over bytes: the window grabbed twice with the viewport hidden, over a
// black and over a white backdrop, tells for every pixel of the viewport's area how much of what lies behind
// the interface shows through; the viewport's image is painted behind the interface with that share, so the
// translucent overlays keep their translucency over the rendered picture. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::WindowCapture {

// A rectangle in device pixels with its origin at the bitmap's bottom left (y grows upwards); fractional
// values are allowed.
struct PixelRect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Tightly packed 8-bit rows, top row first, 4 bytes per pixel (the fourth ignored).
struct Image {
    std::span<const std::uint8_t> rgba;
    std::int64_t width = 0, height = 0;
};

// The viewport's own background behind its image: opaque grey of level 0.1 (26 of 255).
inline constexpr std::uint8_t kBackgroundLevel = 26;

// Where an image of `width` x `height` pixels is drawn inside `area`: aspect kept, the full width and
// vertically centred when the area is relatively taller, else the full height and horizontally centred.
// Both sides must be positive.
PixelRect fitted(const PixelRect& area, std::int64_t width, std::int64_t height);

// The captured window: `overBlack` and `overWhite` (width x height x 4 bytes each, RGBA premultiplied),
// with the viewport area `viewport` composed from the layer of `image` (drawn fitted over grey, bilinear;
// an image whose byte count is not its width x height x 4 leaves the area grey). Pixels outside the area
// keep the grab over black. Throws Error when the grab is empty, the grabs' sizes differ from width x height
// or the image has a side of zero.
std::vector<std::uint8_t> compose(std::span<const std::uint8_t> overBlack,
                                  std::span<const std::uint8_t> overWhite, std::int64_t width,
                                  std::int64_t height, const PixelRect& viewport,
                                  const std::optional<Image>& image);

} // namespace qm::WindowCapture
