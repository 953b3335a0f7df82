/*
 * Measures and draws one line of UTF-8 text with FreeType. Both width and draw decode the text to
 * code points, render each glyph into the face's single slot and advance a whole-pixel pen, so a
 * measured line matches a drawn one. A glyph that cannot be loaded is skipped without moving the
 * pen.
 */
#include "cli/TextRenderer.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <string>
#include <vector>

#include "cli/CLIError.hpp"
#include "support/UTF8.hpp"

namespace qm {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code points of a UTF-8 text; a byte that does not start a well-formed sequence becomes U+FFFD.
std::vector<char32_t> codePoints(std::string_view s) {
    std::vector<char32_t> out;
    // Each step consumes at least one byte, so the byte count bounds the number of code points.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t length = decodeUTF8(s, i, cp);
        out.push_back(length == 0 ? kReplacement : cp);
        // A malformed byte advances by one, so the loop ends and decoding resumes at the next
        // byte: 'a', 0xFF, 'b' gives 'a', U+FFFD, 'b'.
        i += length == 0 ? 1 : length;
    }
    return out;
}

} // namespace

struct TextRenderer::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Face() {
        // The face goes before the library, because closing the library also destroys the faces
        // still open in it.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }

    // Renders one glyph into the face's slot; false when the face has no way to draw it.
    bool load(char32_t cp) const {
        FT_UInt index = FT_Get_Char_Index(face, FT_ULong(cp));
        // Index 0 means the font lacks the character. If U+FFFD is missing too, the index stays 0
        // and the font's own missing-glyph shape is loaded.
        if (index == 0) index = FT_Get_Char_Index(face, FT_ULong(kReplacement));
        // Only 8-bit grey bitmaps pass, since draw reads one coverage byte per pixel.
        return FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) == 0 &&
               face->glyph->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY;
    }
};

// A throw below still destroys the Face member, whose destructor copes with handles that are still
// null.
TextRenderer::TextRenderer(const std::filesystem::path& fontFile, int pixelSize) : face(new Face) {
    if (FT_Init_FreeType(&face->library) != 0) throw CLIError("could not start the font renderer");
    if (FT_New_Face(face->library, fontFile.c_str(), 0, &face->face) != 0) {
        throw CLIError("could not open the font " + fontFile.string());
    }
    if (FT_Set_Pixel_Sizes(face->face, 0, FT_UInt(std::max(1, pixelSize))) != 0) {
        throw CLIError("could not size the font " + fontFile.string());
    }
}

// Defined here because unique_ptr needs the complete Face to delete it.
TextRenderer::~TextRenderer() = default;

int TextRenderer::width(std::string_view utf8) const {
    long pen = 0;
    long right = 0;
    for (char32_t cp : codePoints(utf8)) {
        if (!face->load(cp)) continue;
        const FT_GlyphSlot g = face->face->glyph;
        // Blank glyphs such as spaces move the pen but add no ink. With the pen at 10, a left
        // bearing of 1 and a width of 8, the right edge is 19.
        if (g->bitmap.width > 0) right = std::max(right, pen + g->bitmap_left + long(g->bitmap.width));
        // Advances are in 1/64 pixel; the shift drops the fraction, so 645 becomes 10.
        pen += g->advance.x >> 6;
    }
    return int(std::max(0L, right));
}

void TextRenderer::draw(CanvasView canvas, int originX, int baselineY, std::string_view utf8,
                        const std::uint8_t (&rgb)[3]) const {
    long pen = originX;
    for (char32_t cp : codePoints(utf8)) {
        if (!face->load(cp)) continue;
        const FT_GlyphSlot g = face->face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        const long left = pen + g->bitmap_left;
        const long top = long(baselineY) - g->bitmap_top;
        for (unsigned row = 0; row < bm.rows; ++row) {
            const long y = top + long(row);
            if (y < 0 || y >= canvas.height) continue;
            // Rows are pitch bytes apart, which can differ from the width.
            const unsigned char* src = bm.buffer + long(row) * bm.pitch;
            for (unsigned col = 0; col < bm.width; ++col) {
                const long x = left + long(col);
                if (x < 0 || x >= canvas.width) continue;
                const unsigned a = src[col];
                if (a == 0) continue;
                // Source-over of an opaque colour at coverage a, on premultiplied pixels.
                std::uint8_t* p =
                    canvas.pixels.data() + (std::size_t(y) * std::size_t(canvas.width) + std::size_t(x)) * 4;
                // Adding 127 rounds to nearest: 255 at coverage 128 over 0 gives 32767 / 255 =
                // 128.
                for (int c = 0; c < 3; ++c) p[c] = std::uint8_t((rgb[c] * a + p[c] * (255 - a) + 127) / 255);
                p[3] = std::uint8_t((255 * a + p[3] * (255 - a) + 127) / 255);
            }
        }
        pen += g->advance.x >> 6;
    }
}

} // namespace qm
