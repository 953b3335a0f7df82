/*
 * Resizes RGBA8 images and builds their mip levels. Resizing works out the weighted source pixels
 * for each axis once, then combines rows vertically and the result horizontally, with colour
 * multiplied by alpha in between. Mip levels are made one from another by averaging blocks of four
 * pixels, going through a decode table to linear light and an encode table back to bytes. Both
 * tables are built on first use and then shared.
 */
#include "model/TextureMath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/Parallel.hpp"

namespace qm::TextureMath {
namespace {

// Source taps of one output sample along one axis: area coverage when shrinking (or at equal size),
// linear interpolation between pixel centres when enlarging.
struct Taps {
    // Holds one entry more than there are outputs: the taps of output i run from first[i] up to,
    // but not including, first[i + 1].
    std::vector<int> first;    // per output index, into `source`/`weight`
    std::vector<int> source;   // source pixel index
    std::vector<float> weight; // normalised weight
};

// Both sizes must be above zero, which rgba8 checks before calling. The weights of each output sum
// to 1 up to rounding, so a flat colour stays flat.
Taps makeTaps(int srcN, int dstN) {
    Taps taps;
    taps.first.reserve(static_cast<std::size_t>(dstN) + 1);
    const double scale = static_cast<double>(srcN) / dstN;
    for (int i = 0; i < dstN; ++i) {
        taps.first.push_back(static_cast<int>(taps.source.size()));
        if (scale >= 1.0) {
            // Output i covers the source span from lo to hi, and each pixel weighs as much as it
            // overlaps. From 3 pixels to 2, output 0 covers 0 to 1.5: overlaps 1 and 0.5,
            // normalised to 2/3 and 1/3.
            const double lo = i * scale, hi = (i + 1) * scale;
            const int j0 = std::clamp(static_cast<int>(std::floor(lo)), 0, srcN - 1);
            const int j1 = std::clamp(static_cast<int>(std::ceil(hi)) - 1, j0, srcN - 1);
            double total = 0;
            const std::size_t start = taps.weight.size();
            for (int j = j0; j <= j1; ++j) {
                const double w = std::min(hi, j + 1.0) - std::max(lo, static_cast<double>(j));
                if (w <= 0) continue;
                taps.source.push_back(j);
                taps.weight.push_back(static_cast<float>(w));
                total += w;
            }
            if (total > 0)
                for (std::size_t k = start; k < taps.weight.size(); ++k)
                    taps.weight[k] = static_cast<float>(taps.weight[k] / total);
        } else {
            // The half-pixel shifts line up pixel centres. From 2 pixels to 4, output 1 lands at
            // 0.25 and takes 0.75 of pixel 0 and 0.25 of pixel 1. Output 0 lands at -0.25, where
            // clamping makes both taps pixel 0, repeating the edge.
            const double centre = (i + 0.5) * scale - 0.5;
            const double f = std::floor(centre);
            const double t = centre - f;
            const int j0 = std::clamp(static_cast<int>(f), 0, srcN - 1);
            const int j1 = std::clamp(static_cast<int>(f) + 1, 0, srcN - 1);
            taps.source.push_back(j0);
            taps.weight.push_back(static_cast<float>(1 - t));
            taps.source.push_back(j1);
            taps.weight.push_back(static_cast<float>(t));
        }
    }
    // The closing entry gives the last output an end to its range.
    taps.first.push_back(static_cast<int>(taps.source.size()));
    return taps;
}

// The negated test sends NaN to 0 as well. The upper bound is tested before the cast because
// converting an out-of-range float to a byte is undefined.
std::uint8_t toByte(float v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

} // namespace

const std::array<float, 256>& srgbToLinear() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together; later calls only read it.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            t[static_cast<std::size_t>(i)] =
                static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        return t;
    }();
    return table;
}

// Even where the curve is steepest, near black, one index step moves the result by about 0.2 of a
// byte, so no byte value is skipped.
const std::array<std::uint8_t, 16384>& encodeLUT() {
    static const std::array<std::uint8_t, 16384> table = [] {
        std::array<std::uint8_t, 16384> t{};
        for (int i = 0; i < 16384; ++i) {
            const double v = i / 16383.0;
            const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 0.41666666) - 0.055;
            t[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(std::clamp(std::floor(255 * e + 0.5), 0.0, 255.0));
        }
        return t;
    }();
    return table;
}

std::optional<std::vector<std::uint8_t>> rgba8(const ModelImage& image, int width, int height) {
    if (width <= 0 || height <= 0 || image.width <= 0 || image.height <= 0) return std::nullopt;
    const std::size_t srcW = static_cast<std::size_t>(image.width),
                      srcH = static_cast<std::size_t>(image.height);
    // Checks that the buffer holds all the pixels by dividing rather than multiplying, so huge
    // dimensions cannot overflow. The destination size is checked the same way next.
    if (image.pixels.size() / 4 / srcW < srcH) return std::nullopt;
    const std::size_t dstW = static_cast<std::size_t>(width), dstH = static_cast<std::size_t>(height);
    if (dstW > std::numeric_limits<std::size_t>::max() / 4 / dstH) return std::nullopt;

    std::vector<std::uint8_t> out(dstW * dstH * 4);
    const Taps tx = makeTaps(image.width, width);
    const Taps ty = makeTaps(image.height, height);
    const std::uint8_t* src = image.pixels.data();

    gpu::parallelFor(dstH, 1, [&](std::uint64_t firstRow, std::uint64_t endRow) {
        // Scratch space belongs to one call of the lambda, and each output row is written by a
        // single call, so the rows need no locking.
        std::vector<float> column(srcW * 4); // source rows combined vertically, premultiplied
        for (std::size_t y = static_cast<std::size_t>(firstRow); y != endRow; ++y) {
            std::fill(column.begin(), column.end(), 0.0f);
            for (int k = ty.first[y]; k < ty.first[y + 1]; ++k) {
                const float wy = ty.weight[static_cast<std::size_t>(k)];
                const std::uint8_t* row =
                    src + static_cast<std::size_t>(ty.source[static_cast<std::size_t>(k)]) * srcW * 4;
                for (std::size_t x = 0; x < srcW; ++x) {
                    const float a = row[4 * x + 3];
                    // Colour is scaled by alpha as a fraction, while alpha itself stays on the 0
                    // to 255 scale. The hidden colour of transparent pixels therefore does not
                    // bleed into their neighbours.
                    const float pa = a * (1.0f / 255.0f) * wy;
                    column[4 * x + 0] += row[4 * x + 0] * pa;
                    column[4 * x + 1] += row[4 * x + 1] * pa;
                    column[4 * x + 2] += row[4 * x + 2] * pa;
                    column[4 * x + 3] += a * wy;
                }
            }
            std::uint8_t* dst = out.data() + y * dstW * 4;
            for (std::size_t x = 0; x < dstW; ++x) {
                float acc[4] = {0, 0, 0, 0};
                for (int k = tx.first[x]; k < tx.first[x + 1]; ++k) {
                    const float wx = tx.weight[static_cast<std::size_t>(k)];
                    const float* p =
                        column.data() + static_cast<std::size_t>(tx.source[static_cast<std::size_t>(k)]) * 4;
                    for (int c = 0; c < 4; ++c) acc[c] += p[c] * wx;
                }
                std::uint8_t px[4] = {toByte(acc[0]), toByte(acc[1]), toByte(acc[2]), toByte(acc[3])};
                // Back to straight alpha; opaque and fully transparent pixels are left as drawn.
                const unsigned a = px[3];
                // Dividing by alpha undoes the scaling, with half of alpha added to round: colour
                // 64 at alpha 128 becomes 16384 / 128 = 128. Alpha 0 must not reach the division,
                // and rounding can carry a colour past 255, hence the cap.
                if (a >= 1 && a <= 254)
                    for (int c = 0; c < 3; ++c)
                        px[c] = static_cast<std::uint8_t>(std::min((255u * px[c] + a / 2) / a, 255u));
                std::copy(px, px + 4, dst + 4 * x);
            }
        }
    });
    return out;
}

std::shared_ptr<const ModelImage> resample(const ModelImage& image, int width, int height) {
    auto bytes = rgba8(image, width, height);
    if (!bytes) return nullptr;
    auto result = std::make_shared<ModelImage>();
    result->width = width;
    result->height = height;
    result->pixels = std::move(*bytes);
    return result;
}

std::vector<std::vector<std::uint8_t>> mipChain(const std::vector<std::uint8_t>& level0, int size) {
    std::vector<std::vector<std::uint8_t>> levels{level0};
    if (size < 2) return levels;
    // A buffer too short for a square of this edge is returned as the only level, so callers must
    // check the level count.
    if (level0.size() / 4 / static_cast<std::size_t>(size) < static_cast<std::size_t>(size)) return levels;
    const auto& decode = srgbToLinear();
    const auto& encode = encodeLUT();
    std::size_t s = static_cast<std::size_t>(size);
    while (true) {
        const std::size_t n = s / 2;
        // This reference points into `levels` and ends with the push_back below, which may move
        // the elements; it is taken afresh on each round.
        const std::vector<std::uint8_t>& src = levels.back();
        std::vector<std::uint8_t> dst(n * n * 4);
        for (std::size_t y = 0; y < n; ++y) {
            const std::uint8_t* r0 = src.data() + (2 * y) * s * 4;
            const std::uint8_t* r1 = r0 + s * 4;
            for (std::size_t x = 0; x < n; ++x) {
                const std::uint8_t* p[4] = {r0 + 8 * x, r0 + 8 * x + 4, r1 + 8 * x, r1 + 8 * x + 4};
                std::uint8_t* o = dst.data() + (y * n + x) * 4;
                for (int c = 0; c < 3; ++c) {
                    // Averaging the decoded values keeps brightness: two black and two white
                    // pixels average 0.5, which encodes to 188, not 127.
                    const float avg =
                        (decode[p[0][c]] + decode[p[1][c]] + decode[p[2][c]] + decode[p[3][c]]) * 0.25f;
                    const std::size_t index =
                        avg <= 0 ? 0 : static_cast<std::size_t>(std::min(avg, 1.0f) * 16383.0f + 0.5f);
                    o[c] = encode[index];
                }
                // Alpha is not sRGB-encoded, so its bytes are averaged directly; adding 2 rounds
                // to nearest.
                o[3] = static_cast<std::uint8_t>((p[0][3] + p[1][3] + p[2][3] + p[3][3] + 2) / 4);
            }
        }
        levels.push_back(std::move(dst));
        // An edge of 2 or 3 has just produced the 1 x 1 level. An odd edge drops its last row and
        // column: 5 gives 2.
        if (s <= 3) break;
        s = n;
    }
    return levels;
}

} // namespace qm::TextureMath
