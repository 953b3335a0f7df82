// The window capture's composition over bytes: the backdrop's share from the two grabs, the layer of grey and
// the fitted image, the rows and columns of the viewport area, and the errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/WindowCapture.hpp"
#include "support/Error.hpp"

namespace qm {
namespace {

using WindowCapture::compose;
using WindowCapture::fitted;
using WindowCapture::Image;
using WindowCapture::PixelRect;

// A W x H grab of one colour.
std::vector<std::uint8_t> filled(std::int64_t w, std::int64_t h, std::uint8_t r, std::uint8_t g,
                                 std::uint8_t b, std::uint8_t a = 255) {
    std::vector<std::uint8_t> bytes;
    for (std::int64_t i = 0; i < w * h; ++i) bytes.insert(bytes.end(), {r, g, b, a});
    return bytes;
}

// An image whose every pixel is distinct: red = 10 x column, green = 10 x row, blue 200.
std::vector<std::uint8_t> gradient(std::int64_t w, std::int64_t h) {
    std::vector<std::uint8_t> bytes;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            bytes.insert(bytes.end(), {std::uint8_t(10 * x), std::uint8_t(10 * y), 200, 255});
    return bytes;
}

const std::uint8_t* at(const std::vector<std::uint8_t>& bytes, std::int64_t w, std::int64_t row,
                       std::int64_t col) {
    return &bytes[std::size_t((row * w + col) * 4)];
}

TEST(WindowCapture, TheBackdropsShareChoosesBetweenTheInterfaceAndTheImage) {
    const std::int64_t W = 8, H = 6;
    // The viewport covers columns 2..7 and rows 1..4 (top-down): bottom-up y from 1 to 5.
    const PixelRect area{2, 1, 6, 4};
    const std::vector<std::uint8_t> picture = gradient(6, 4);
    const Image image{picture, 6, 4};

    // Nothing covers the area: the black grab is 0 there, the white one 255; the output is the image.
    std::vector<std::uint8_t> black = filled(W, H, 0, 0, 0), white = filled(W, H, 255, 255, 255);
    // Opaque interface at row 1, column 2: the same pixel over either backdrop.
    for (auto* g : {&black, &white}) {
        std::uint8_t* p = &(*g)[std::size_t((1 * W + 2) * 4)];
        p[0] = 90, p[1] = 60, p[2] = 30;
    }
    // A half-dark box at row 2, column 3: half-transparent black over the backdrop.
    white[std::size_t((2 * W + 3) * 4) + 0] = white[std::size_t((2 * W + 3) * 4) + 1] =
        white[std::size_t((2 * W + 3) * 4) + 2] = 127;
    const std::vector<std::uint8_t> out = compose(black, white, W, H, area, image);

    // Opaque interface keeps the grab over black.
    EXPECT_EQ(at(out, W, 1, 2)[0], 90);
    EXPECT_EQ(at(out, W, 1, 2)[1], 60);
    EXPECT_EQ(at(out, W, 1, 2)[2], 30);
    // An uncovered pixel equals the image's pixel exactly (image pixel column 4, row 3).
    for (int k = 0; k < 4; ++k) EXPECT_EQ(at(out, W, 4, 6)[k], at(picture, 6, 3, 4)[k]) << k;
    // The half-dark box halves the image under it (image pixel column 1, row 1: 10, 10, 200).
    EXPECT_EQ(at(out, W, 2, 3)[0], 5);
    EXPECT_EQ(at(out, W, 2, 3)[2], 100);
    EXPECT_EQ(at(out, W, 2, 3)[3], 255);
    // Outside the area the grab over black stays, alpha included.
    EXPECT_EQ(at(out, W, 0, 4)[0], 0);
    EXPECT_EQ(at(out, W, 3, 1)[0], 0);
    EXPECT_EQ(at(out, W, 5, 5)[2], 0);
}

TEST(WindowCapture, AreaRowsAndColumnsAreCutTowardsZeroAndKeptInside) {
    const std::int64_t W = 6, H = 5;
    const std::vector<std::uint8_t> black = filled(W, H, 0, 0, 0, 0), white = filled(W, H, 255, 255, 255, 0);
    struct Case {
        PixelRect area;
        std::int64_t r0, r1, c0, c1; // the composed rows and columns, half-open, top-down
    };
    const Case cases[] = {
        {{0, 0, 6, 5}, 0, 5, 0, 6},
        {{1.7, 0.6, 3.2, 2.9}, 2, 5, 1, 4}, // y 0.6..3.5: rows 5-3 .. 5-0; x 1.7..4.9: columns 1..4
        {{-3.5, -2, 20, 30}, 0, 5, 0, 6},   // out of range on every side
        {{10, 1, 4, 2}, 0, 0, 0, 0},        // right of the bitmap: nothing
        {{2, 1, 0, 0}, 0, 0, 0, 0},         // empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.area.x << " " << c.area.y << " " << c.area.width << " " << c.area.height);
        const std::vector<std::uint8_t> out = compose(black, white, W, H, c.area, std::nullopt);
        for (std::int64_t r = 0; r < H; ++r)
            for (std::int64_t col = 0; col < W; ++col) {
                const bool inside = r >= c.r0 && r < c.r1 && col >= c.c0 && col < c.c1;
                EXPECT_EQ(at(out, W, r, col)[3], inside ? 255 : 0) << r << "," << col;
            }
    }
}

TEST(WindowCapture, WithoutAFittingImageTheAreaIsGrey) {
    const std::int64_t W = 4, H = 4;
    const std::vector<std::uint8_t> black = filled(W, H, 0, 0, 0), white = filled(W, H, 255, 255, 255);
    const std::vector<std::uint8_t> picture = gradient(4, 4);
    const std::vector<std::uint8_t> shortBytes(picture.begin(), picture.end() - 4);
    for (const std::optional<Image>& image :
         {std::optional<Image>(), std::optional<Image>(Image{shortBytes, 4, 4}),
          std::optional<Image>(Image{picture, 2, 4})}) {
        const std::vector<std::uint8_t> out = compose(black, white, W, H, {0, 0, 4, 4}, image);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(at(out, W, 2, 1)[k], WindowCapture::kBackgroundLevel);
    }
}

TEST(WindowCapture, EmptyGrabsImagesAndMismatchedGrabsAreErrors) {
    const std::vector<std::uint8_t> black = filled(2, 2, 0, 0, 0), white = filled(2, 2, 255, 255, 255);
    const std::vector<std::uint8_t> none;
    EXPECT_THROW(compose(none, none, 0, 2, {0, 0, 2, 2}, std::nullopt), Error);
    EXPECT_THROW(compose(none, none, 2, 0, {0, 0, 2, 2}, std::nullopt), Error);
    EXPECT_THROW(compose(black, filled(2, 1, 0, 0, 0), 2, 2, {0, 0, 2, 2}, std::nullopt), Error);
    // A read-back of zero width or height is refused before its aspect is taken.
    EXPECT_THROW(compose(black, white, 2, 2, {0, 0, 2, 2}, Image{none, 0, 3}), Error);
    EXPECT_THROW(compose(black, white, 2, 2, {0, 0, 2, 2}, Image{none, 3, 0}), Error);
    EXPECT_NO_THROW(compose(black, white, 2, 2, {0, 0, 2, 2}, std::nullopt));
}

TEST(WindowCapture, TheImageIsFittedWithItsAspectAndCentred) {
    struct Case {
        PixelRect area;
        std::int64_t w, h;
        PixelRect drawn;
    };
    const Case cases[] = {
        {{0, 0, 200, 100}, 200, 100, {0, 0, 200, 100}},
        {{10, 20, 100, 100}, 200, 100, {10, 45, 100, 50}},   // wider image: full width, centred vertically
        {{10, 20, 300, 100}, 100, 100, {110, 20, 100, 100}}, // taller image: full height, centred across
        {{0, 0, 50, 40}, 5, 4, {0, 0, 50, 40}},
    };
    for (const Case& c : cases) EXPECT_EQ(fitted(c.area, c.w, c.h), c.drawn);
}

} // namespace
} // namespace qm
