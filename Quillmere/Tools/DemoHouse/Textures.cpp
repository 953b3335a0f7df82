/*
 * Paints square RGBA textures pixel by pixel from arithmetic and hashed noise, with no image
 * input. Each painter allocates its picture, maps pixels to coordinates in [0, 1), finds the
 * board, tile, brick or thread under the pixel, shades it and stores the colour through put. The
 * noise periods and the cell counts are whole numbers, so the patterns continue across opposite
 * edges when the picture repeats. Seeds are fixed, so a given size yields the same picture each
 * time.
 */
#include "Textures.hpp"

#include <algorithm>
#include <cmath>

#include "MeshBuilder.hpp"

namespace qm::house {

namespace {

// Value noise on a lattice of `period` cells that wraps at the picture's edge, smooth inside a cell.
float tiledNoise(float x, float y, int period, std::uint32_t seed) {
    const float fx = std::floor(x), fy = std::floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    auto lattice = [&](int i, int j) {
        // The second modulo handles negative indices: with period 8, -1 gives -1, then 7. Index 8
        // wraps to 0, which makes the last cell blend into the first.
        i = ((i % period) + period) % period;
        j = ((j % period) + period) % period;
        return hash01(seed, static_cast<std::uint32_t>(j * period + i));
    };
    float tx = x - fx, ty = y - fy;
    // Eases the blend so its slope is zero at the lattice points, hiding creases between cells:
    // 0.25 becomes about 0.156, while 0.5 stays 0.5.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const float a = lattice(ix, iy), b = lattice(ix + 1, iy), c = lattice(ix, iy + 1),
                d = lattice(ix + 1, iy + 1);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Octaves of tiled noise; u, v in [0, 1) over the picture.
float fbm(float u, float v, int basePeriod, int octaves, std::uint32_t seed) {
    // Weights halve per octave, and dividing by their sum keeps the result within 0 to 1; three
    // octaves sum to 0.875. At least one octave is needed, or the division is 0 by 0.
    float sum = 0.0f, amp = 0.5f, norm = 0.0f;
    int period = basePeriod;
    for (int o = 0; o < octaves; ++o) {
        // Coordinates and wrap period grow together, so every octave repeats at the picture's
        // edge. The seed step gives each its own lattice.
        sum += amp * tiledNoise(u * float(period), v * float(period), period, seed + 31u * o);
        norm += amp;
        amp *= 0.5f;
        period *= 2;
    }
    return sum / norm;
}

struct Rgb {
    float r, g, b;
};
Rgb mix(Rgb a, Rgb b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Rgb scale(Rgb a, float s) {
    return {a.r * s, a.g * s, a.b * s};
}

TextureImage make(const std::string& name, int size) {
    TextureImage img;
    img.name = name;
    img.width = size;
    img.height = size;
    // Starts as opaque white. The cast comes first so that the product is computed in size_t
    // rather than int.
    img.rgba.assign(static_cast<std::size_t>(size) * size * 4, 255);
    return img;
}

void put(TextureImage& img, int x, int y, Rgb c) {
    const std::size_t o = (static_cast<std::size_t>(y) * img.width + x) * 4;
    // Clamping comes before the conversion, since a float outside the byte's range can't be
    // converted reliably. Adding 0.5 rounds: 0.5 becomes 128 and 1.0 becomes 255.
    auto q = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
    img.rgba[o] = q(c.r);
    img.rgba[o + 1] = q(c.g);
    img.rgba[o + 2] = q(c.b);
    img.rgba[o + 3] = 255;
}

} // namespace

TextureImage Textures::woodFloor(int size) {
    auto img = make("oak_boards", size);
    const int boards = 8;
    const Rgb light{0.78f, 0.60f, 0.40f}, dark{0.55f, 0.38f, 0.22f};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float u = float(x) / size, v = float(y) / size;
            const int board = std::min(boards - 1, int(u * boards));
            // Boards run along v; each row of boards has its end joint at its own place.
            const float offset = hash01(11, board);
            const float along = std::fmod(v + offset, 1.0f);
            // Each board is cut into two lengths, and board * 2 + piece gives each its own tone.
            const int piece = along < 0.5f ? 0 : 1;
            const float tone = hash01(12, board * 2 + piece);
            const float across = u * boards - float(board);
            // Broad noise, shifted per board, is mixed 0.6 to 0.4 with nine sine bands per board
            // width. A second noise bends the bands, and the result stays within 0 to 1.
            const float grain =
                fbm(across * 0.125f + 0.37f * board, v, 8, 3, 13 + board) * 0.6f +
                0.4f * (0.5f + 0.5f * std::sin((across * 9.0f + 3.0f * fbm(u, v, 4, 2, 5)) * 6.2832f));
            Rgb c = mix(light, dark, 0.25f + 0.5f * tone * 0.8f + 0.35f * (grain - 0.5f));
            // Distances to the board's sides and end joints are converted to pixels, so the dark
            // lines stay about a pixel wide per side at any size. At size 512 a board is 64 pixels
            // wide.
            const float edge = std::min(across, 1.0f - across) * (float(size) / boards);
            const float joint =
                std::min(std::fabs(along - 0.0f), std::min(std::fabs(along - 0.5f), 1.0f - along)) * size;
            if (edge < 1.0f || joint < 1.0f) c = scale(c, 0.55f);
            put(img, x, y, c);
        }
    }
    return img;
}

TextureImage Textures::tiles(int size) {
    auto img = make("glazed_tiles", size);
    const int n = 4;
    const float grout = 0.035f;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float u = float(x) / size * n, v = float(y) / size * n;
            const int ti = int(u), tj = int(v);
            const float fu = u - ti, fv = v - tj;
            Rgb c;
            // Grout lies only on the low sides of a tile; the next tile's grout closes the other
            // two, also across the picture's edge.
            if (fu < grout || fv < grout) {
                c = {0.62f, 0.61f, 0.58f};
            } else {
                const float tone = 0.94f + 0.05f * hash01(21, tj * n + ti);
                const float speck = fbm(float(x) / size, float(y) / size, 16, 3, 22);
                c = scale(Rgb{0.93f, 0.93f, 0.91f}, tone - 0.05f * speck);
            }
            put(img, x, y, c);
        }
    }
    return img;
}

TextureImage Textures::brick(int size) {
    auto img = make("red_brick", size);
    const int across = 4, courses = 12;
    // Fractions of one brick. Divided by 4 across and 12 courses, they come to about 0.011 of the
    // picture each, so both joints look equally thick.
    const float mortarU = 0.045f, mortarV = 0.13f;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float v = float(y) / size * courses;
            const int course = int(v);
            const float fv = v - course;
            const float shift = (course % 2) ? 0.5f : 0.0f;
            // The wrap gives the two halves of a brick cut by the edge one index. In a shifted
            // course, 0.9 across gives 4.1, then 0.1, so brick 0, as at the left edge. The even
            // number of courses keeps the bond alternating vertically.
            const float u = std::fmod(float(x) / size * across + shift, float(across));
            const int b = int(u);
            const float fu = u - b;
            const float n = fbm(float(x) / size, float(y) / size, 32, 3, 31);
            Rgb c;
            if (fu < mortarU || fv < mortarV) {
                c = scale(Rgb{0.72f, 0.69f, 0.63f}, 0.9f + 0.2f * n);
            } else {
                const float tone = hash01(32, course * across + b);
                const Rgb base = mix(Rgb{0.62f, 0.27f, 0.18f}, Rgb{0.48f, 0.20f, 0.14f}, tone);
                c = scale(mix(base, Rgb{0.70f, 0.40f, 0.28f}, 0.3f * hash01(33, course * 7 + b)),
                          0.85f + 0.3f * n);
            }
            put(img, x, y, c);
        }
    }
    return img;
}

TextureImage Textures::fabric(int size) {
    auto img = make("woven_fabric", size);
    // Must stay a multiple of 4, so that the pairs alternate correctly across the edge.
    const int threads = 64;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float u = float(x) / size * threads, v = float(y) / size * threads;
            const int iu = int(u), iv = int(v);
            const float fu = u - iu, fv = v - iv;
            // Warp over weft in pairs: a basket weave.
            const bool warp = ((iu / 2) + (iv / 2)) % 2 == 0;
            const float across = warp ? fu : fv;
            // Rounds the thread: 0.75 at its sides, 1 along its middle.
            const float shade = 0.75f + 0.25f * std::sin(across * 3.14159f);
            const float slub = fbm(float(x) / size, float(y) / size, 16, 2, warp ? 41 : 42);
            const float t = shade * (0.88f + 0.24f * slub);
            put(img, x, y, scale(Rgb{0.80f, 0.80f, 0.80f}, t));
        }
    }
    return img;
}

TextureImage Textures::roofTiles(int size) {
    auto img = make("roof_tiles", size);
    const int rows = 4, cols = 6;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float v = float(y) / size * rows;
            const int row = int(v);
            const float fv = v - row;
            const float shift = (row % 2) ? 0.5f : 0.0f;
            const float u = std::fmod(float(x) / size * cols + shift, float(cols));
            const int col = int(u);
            const float fu = u - col;
            const float n = fbm(float(x) / size, float(y) / size, 16, 3, 51);
            const float tone = 0.85f + 0.2f * hash01(52, row * cols + col);
            // Darker toward the lower edge of each tile, where the next course overlaps it.
            const float lap = 1.0f - 0.45f * std::pow(fv, 6.0f);
            // Brightest in the middle of the tile and 0.70 at its sides, giving a curved look.
            const float roll = 0.85f + 0.15f * std::cos((fu - 0.5f) * 6.2832f);
            const float gap = fu < 0.03f ? 0.6f : 1.0f;
            // The factors multiply, so the lap shadow, side gap and noise deepen one another.
            put(img, x, y, scale(Rgb{0.36f, 0.22f, 0.18f}, tone * lap * roll * gap * (0.9f + 0.2f * n)));
        }
    }
    return img;
}

} // namespace qm::house
