/*
 * Builds the comparison picture in one byte buffer and hands it to the PNG writer. The size is
 * checked first, then the fonts are opened, then the canvas is allocated and filled with grey. The
 * images go on before the labels, because a label darkens the pixels already beneath it.
 */
#include "cli/SideBySide.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "cli/CLIError.hpp"
#include "cli/PNGWriter.hpp"

namespace qm::SideBySide {

namespace {

// The largest canvas made: 4 GiB of pixels.
constexpr std::uint64_t kMaxCanvasBytes = std::uint64_t(1) << 32;
constexpr int kFooterFontSize = 15;
constexpr std::uint8_t kWhite[3] = {255, 255, 255};

// Copies an image 1:1 with its left edge at x0, dropping its fourth byte (the image is opaque).
void drawImage(CanvasView canvas, std::span<const std::uint8_t> image, int width, int height, int x0) {
    // A wrong-sized input is skipped rather than read out of bounds, which leaves the background
    // showing in its half.
    if (image.size() != std::size_t(width) * std::size_t(height) * 4) return;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = image.data() + std::size_t(y) * std::size_t(width) * 4;
        std::uint8_t* dst = canvas.pixels.data() + (std::size_t(y) * std::size_t(canvas.width) + x0) * 4;
        for (int x = 0; x < width; ++x, src += 4, dst += 4) {
            dst[0] = src[0], dst[1] = src[1], dst[2] = src[2], dst[3] = 255;
        }
    }
}

// Black at 55 % opacity over [x0, x0 + w) x [y0, y0 + h), clipped to the canvas.
void darkenBox(CanvasView canvas, int x0, int y0, int w, int h) {
    for (int y = std::max(0, y0); y < std::min(canvas.height, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(canvas.width, x0 + w); ++x) {
            std::uint8_t* p = canvas.pixels.data() + (std::size_t(y) * std::size_t(canvas.width) + x) * 4;
            // Integer blend with rounding: a byte of 100 becomes (4500 + 50) / 100 = 45.
            for (int c = 0; c < 3; ++c) p[c] = std::uint8_t((p[c] * 45 + 50) / 100);
            // Alpha is blended with an opaque source, so 255 stays (14025 + 11475 + 50) / 100 =
            // 255.
            p[3] = std::uint8_t((255 * 55 + p[3] * 45 + 50) / 100);
        }
    }
}

// The box is 12 pixels wider than the text and the text starts 6 pixels in, which leaves equal
// side margins.
void drawLabel(CanvasView canvas, const TextRenderer& font, int fs, int boxX, const std::string& text) {
    darkenBox(canvas, boxX, 10, font.width(text) + 12, fs + 10);
    font.draw(canvas, boxX + 6, fs + 14, text, kWhite);
}

} // namespace

int labelFontSize(std::int64_t height) {
    // The two cases meet without a jump, since 504 / 36 = 14. The upper cap keeps the value well
    // inside int.
    return height < 504 ? 14 : int(std::min<std::int64_t>(height / 36, 1 << 20));
}

std::vector<std::uint8_t> compose(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                  std::int64_t width, std::int64_t height,
                                  const std::vector<std::string>& labels, const std::string& footer,
                                  const std::filesystem::path& fontFile) {
    // These bounds also keep the sums and the product below from overflowing 64 bits.
    if (width < 1 || height < 1 || width > (1 << 24) || height > (1 << 24)) {
        throw CLIError("side-by-side: no context");
    }
    const std::uint64_t canvasW = std::uint64_t(2 * width + 8);
    const std::uint64_t canvasH = std::uint64_t(height + 34);
    // Compares pixel counts, so the limit in bytes is divided by the 4 bytes of a pixel.
    if (canvasW * canvasH > kMaxCanvasBytes / 4) throw CLIError("side-by-side: no context");

    // Fonts first: a missing font fails before any memory is spent.
    const int fs = labelFontSize(height);
    const TextRenderer labelFont(fontFile, fs);
    const TextRenderer footerFont(fontFile, kFooterFontSize);

    std::vector<std::uint8_t> pixels;
    try {
        pixels.resize(canvasW * canvasH * 4);
    } catch (const std::bad_alloc&) {
        throw CLIError("side-by-side: no context");
    }
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = pixels[i + 1] = pixels[i + 2] = kBackground;
        pixels[i + 3] = 255;
    }
    const CanvasView canvas{pixels, int(canvasW), int(canvasH)};
    const int w = int(width);
    const int h = int(height);
    drawImage(canvas, left, w, h, 0);
    // The right image starts after an 8-pixel gap, which is the 8 in the canvas width.
    drawImage(canvas, right, w, h, w + 8);
    if (!labels.empty()) drawLabel(canvas, labelFont, fs, 6, labels[0]);
    // Six pixels inside the right image's edge at w + 8, matching the left label's offset of 6.
    if (labels.size() >= 2) drawLabel(canvas, labelFont, fs, w + 14, labels[1]);
    // The footer lies in the 34 extra rows under the images.
    footerFont.draw(canvas, 12, h + 24, footer, kWhite);
    return pixels;
}

void write(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right, std::int64_t width,
           std::int64_t height, const std::vector<std::string>& labels, const std::string& footer,
           const std::filesystem::path& to, const std::filesystem::path& fontFile) {
    const std::vector<std::uint8_t> canvas = compose(left, right, width, height, labels, footer, fontFile);
    // The size must repeat the canvas formula of compose, or the rows would be read at the wrong
    // stride.
    PNGWriter::write(canvas, 2 * width + 8, height + 34, to);
}

} // namespace qm::SideBySide
