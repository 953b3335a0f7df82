#pragma once
// One line of anti-aliased text drawn into an 8-bit RGBA canvas, on FreeType. The command line's images
// (the parity picture) label themselves with it.
//
// Owned by one thread at a time; FreeType's library object is not shared between renderers.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace qm {

// The bold sans-serif face the program's images are labelled in (Debian's fonts-dejavu-core).
inline constexpr const char* kLabelFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// An RGBA8 canvas with premultiplied alpha, rows from the top.
struct CanvasView {
    std::span<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};

class TextRenderer final {
public:
    // Opens `fontFile` at `pixelSize` pixels per em. Throws CLIError naming the file when it cannot be
    // opened or is not a font.
    TextRenderer(const std::filesystem::path& fontFile, int pixelSize);
    ~TextRenderer();
    TextRenderer(const TextRenderer&) = delete;
    TextRenderer& operator=(const TextRenderer&) = delete;

    // The width of the line's glyph bounds from its origin: the rightmost inked column after the pen has
    // walked the UTF-8 text (bytes that are not UTF-8 draw as U+FFFD). 0 for an empty line.
    int width(std::string_view utf8) const;

    // Draws the line in opaque `rgb` with its baseline at `baselineY`, starting at `originX`; pixels
    // outside the canvas are clipped.
    void draw(CanvasView canvas, int originX, int baselineY, std::string_view utf8,
              const std::uint8_t (&rgb)[3]) const;

private:
    struct Face;
    std::unique_ptr<Face> face;
};

} // namespace qm
