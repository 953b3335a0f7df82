/*
 * Puts the viewport's image behind a window's interface, using two grabs of the window, one over
 * black and one over white. `compose` checks the sizes, has `paintLayer` draw the backdrop, then
 * mixes it in by the share that the difference between the grabs reveals. Rectangles measure y
 * upwards from the bottom edge while pixel rows run from the top, so each conversion subtracts
 * from the height.
 */
#include "app/WindowCapture.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "support/Error.hpp"

namespace qm::WindowCapture {

namespace {

// The half-open ranges of pixel rows (top-down) and columns a rectangle covers, by its pixel centres.
struct PixelSpan {
    std::int64_t r0, r1, c0, c1;
};

PixelSpan centresInside(const PixelRect& rect, std::int64_t width, std::int64_t height) {
    // With a height of 100, y 10 and a rectangle 30 high, this gives 60 and 90, hence rows 60 to
    // 89.
    const double top = double(height) - (rect.y + rect.height), bottom = double(height) - rect.y;
    const auto first = [](double edge) {
        // The first pixel whose centre is at or past the edge: 2.5 gives 2, 2.6 gives 3. Clamping
        // comes before the cast because converting an out-of-range double to an integer is
        // undefined.
        return std::isfinite(edge) ? std::int64_t(std::clamp(std::ceil(edge - 0.5), -1e15, 1e15)) : 0;
    };
    return {std::max<std::int64_t>(first(top), 0), std::min<std::int64_t>(first(bottom), height),
            std::max<std::int64_t>(first(rect.x), 0),
            std::min<std::int64_t>(first(rect.x + rect.width), width)};
}

// The layer behind the interface: grey over the viewport area, the image fitted into it.
std::vector<std::uint8_t> paintLayer(std::int64_t width, std::int64_t height, const PixelRect& area,
                                     const std::optional<Image>& image) {
    std::vector<std::uint8_t> layer(std::size_t(width * height * 4), 0);
    const PixelSpan grey = centresInside(area, width, height);
    for (std::int64_t r = grey.r0; r < grey.r1; ++r)
        for (std::int64_t c = grey.c0; c < grey.c1; ++c) {
            std::uint8_t* p = &layer[std::size_t((r * width + c) * 4)];
            p[0] = p[1] = p[2] = kBackgroundLevel;
            p[3] = 255;
        }
    if (!image) return layer;
    const std::int64_t w = image->width, h = image->height;
    if (w <= 0 || h <= 0)
        throw Error("the viewport's image is empty (" + std::to_string(w) + "x" + std::to_string(h) + ")");
    // An image whose byte count does not fit its size leaves the plain grey; `texel` relies on
    // this check to stay within the buffer.
    if (image->rgba.size() != std::size_t(w * h * 4)) return layer;
    const PixelRect drawn = fitted(area, w, h);
    // Written as a negation so that NaN, which a zero-sized area can produce, also ends here.
    if (!(drawn.width > 0 && drawn.height > 0)) return layer;
    const PixelSpan span = centresInside(drawn, width, height);
    const double top = double(height) - (drawn.y + drawn.height);
    const auto texel = [&](std::int64_t x, std::int64_t y, int k) {
        // Repeats the border texels, since the filter reaches one texel outside the image at its
        // edges.
        x = std::clamp<std::int64_t>(x, 0, w - 1), y = std::clamp<std::int64_t>(y, 0, h - 1);
        return double(image->rgba[std::size_t((y * w + x) * 4 + k)]);
    };
    for (std::int64_t r = span.r0; r < span.r1; ++r) {
        // Maps the pixel's centre to texel centres. For 2 rows drawn 4 high, the first gives 0.5 /
        // 4 * 2 - 0.5 = -0.25, so both neighbours clamp to row 0.
        const double v = (double(r) + 0.5 - top) / drawn.height * double(h) - 0.5;
        const double y0 = std::floor(v), fy = v - y0;
        for (std::int64_t c = span.c0; c < span.c1; ++c) {
            const double u = (double(c) + 0.5 - drawn.x) / drawn.width * double(w) - 0.5;
            const double x0 = std::floor(u), fx = u - x0;
            const std::int64_t xi = std::int64_t(x0), yi = std::int64_t(y0);
            std::uint8_t* p = &layer[std::size_t((r * width + c) * 4)];
            for (int k = 0; k < 3; ++k) {
                const double top2 = texel(xi, yi, k) * (1 - fx) + texel(xi + 1, yi, k) * fx;
                const double low = texel(xi, yi + 1, k) * (1 - fx) + texel(xi + 1, yi + 1, k) * fx;
                p[k] = std::uint8_t(std::clamp(std::lround(top2 * (1 - fy) + low * fy), 0L, 255L));
            }
            p[3] = 255;
        }
    }
    return layer;
}

} // namespace

PixelRect fitted(const PixelRect& area, std::int64_t width, std::int64_t height) {
    const double a = double(width) / double(height);
    // The area is relatively narrower than the image, so the width decides: 1920x1080 in 800x600
    // becomes 800x450, moved up by 75.
    if (area.width / area.height <= a) {
        const double h = area.width / a;
        return {area.x, area.y + (area.height - h) / 2, area.width, h};
    }
    const double w = a * area.height;
    return {area.x + (area.width - w) / 2, area.y, w, area.height};
}

std::vector<std::uint8_t> compose(std::span<const std::uint8_t> overBlack,
                                  std::span<const std::uint8_t> overWhite, std::int64_t width,
                                  std::int64_t height, const PixelRect& viewport,
                                  const std::optional<Image>& image) {
    if (width <= 0 || height <= 0)
        throw Error("the window grab is empty (" + std::to_string(width) + "x" + std::to_string(height) +
                    ")");
    const std::size_t bytes = std::size_t(width * height * 4);
    if (overBlack.size() != bytes || overWhite.size() != bytes)
        throw Error("the window grabs do not match their size");
    const std::vector<std::uint8_t> layer = paintLayer(width, height, viewport, image);
    // Pixels outside the viewport keep the grab over black unchanged.
    std::vector<std::uint8_t> out(overBlack.begin(), overBlack.end());

    // Rows and columns of the viewport area, cut towards zero as the grab's pixel grid does.
    const auto cut = [](double v) {
        return std::isfinite(v) ? std::int64_t(std::clamp(std::trunc(v), -1e15, 1e15)) : 0;
    };
    const std::int64_t r0 = std::max<std::int64_t>(height - cut(viewport.y + viewport.height), 0);
    const std::int64_t r1 = std::min<std::int64_t>(height - cut(viewport.y), height);
    const std::int64_t c0 = std::max<std::int64_t>(cut(viewport.x), 0);
    const std::int64_t c1 = std::min<std::int64_t>(cut(viewport.x + viewport.width), width);
    for (std::int64_t r = r0; r < r1; ++r)
        for (std::int64_t c = c0; c < c1; ++c) {
            const std::size_t i = std::size_t((r * width + c) * 4);
            // Opaque interface looks the same in both grabs and gives 0; a fully clear pixel gives
            // 3 * 255 = 765, hence a share of 255.
            const int d = (overWhite[i] + overWhite[i + 1] + overWhite[i + 2]) -
                          (overBlack[i] + overBlack[i + 1] + overBlack[i + 2]);
            // The backdrop's share that shows through, in 255ths: 0 under opaque interface.
            const int t = std::clamp(d / 3, 0, 255);
            for (int k = 0; k < 3; ++k)
                out[i + k] = std::uint8_t(std::min(255, overBlack[i + k] + (t * layer[i + k] + 127) / 255));
            out[i + 3] = 255;
        }
    return out;
}

} // namespace qm::WindowCapture
