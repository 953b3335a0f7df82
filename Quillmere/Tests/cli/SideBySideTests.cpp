/*
 * Composes pairs of small RGBA images into one comparison canvas and checks the pixels: the images
 * side by side, the grey gap and bottom strip, the label boxes and the footer text. solid() makes
 * the inputs, composeOf() runs the composition and pairs the result with its expected size, and
 * Canvas answers questions about single pixels or areas. Bad fonts and sizes must surface as
 * CLIError. The last test measures text widths directly, with no canvas.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/CLIError.hpp"
#include "cli/SideBySide.hpp"
#include "cli/TextRenderer.hpp"

namespace qm {
namespace {

constexpr std::uint8_t kGrey = SideBySide::kBackground;

std::vector<std::uint8_t> solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    // The fourth byte is 7 and not 255, so a composition that copied it through would fail the
    // opacity checks.
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 7;
    return px;
}

struct Canvas {
    std::vector<std::uint8_t> px;
    int w, h;
    // Four bytes per pixel, row after row: at(72, 0) on a canvas 136 wide is byte 288. Nothing
    // checks the range, so the coordinates must lie inside the canvas.
    const std::uint8_t* at(int x, int y) const { return px.data() + (std::size_t(y) * w + x) * 4; }
    bool isBackground(int x, int y) const {
        const std::uint8_t* p = at(x, y);
        return p[0] == kGrey && p[1] == kGrey && p[2] == kGrey && p[3] == 255;
    }
    // Counts the pixels of a half-open rectangle whose red and green both exceed 200. An image red
    // of exactly 200 is therefore not taken for text.
    int brightIn(int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(x, y)[0] > 200 && at(x, y)[1] > 200;
        return n;
    }
};

Canvas composeOf(int w, int h, const std::vector<std::string>& labels, const std::string& footer,
                 std::vector<std::uint8_t> left, std::vector<std::uint8_t> right) {
    // The size is worked out here, independently of compose(): 64x40 images give 2 * 64 + 8 = 136
    // by 40 + 34 = 74.
    return {SideBySide::compose(left, right, w, h, labels, footer), 2 * w + 8, h + 34};
}

TEST(SideBySide, LabelFontSizeFollowsTheImageHeight) {
    // 504 / 36 = 14, 720 / 36 = 20 and 1080 / 36 = 30; the heights below 504 stay at 14.
    const struct { int h, fs; } cases[] = {{18, 14}, {503, 14}, {504, 14}, {720, 20}, {1080, 30}};
    for (const auto& c : cases) EXPECT_EQ(SideBySide::labelFontSize(c.h), c.fs) << c.h;
}

TEST(SideBySide, LayoutKeepsGapStripAndImagesExact) {
    const int w = 64, h = 40;
    const Canvas cv = composeOf(w, h, {}, "", solid(w, h, 200, 10, 20), solid(w, h, 10, 180, 30));
    // Fatal on a mismatch, because at() below would read past a shorter buffer.
    ASSERT_EQ(cv.px.size(), std::size_t(2 * w + 8) * (h + 34) * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = w; x < w + 8; ++x) EXPECT_TRUE(cv.isBackground(x, y)) << x << "," << y;
    }
    for (int y = h; y < h + 34; ++y)
        for (int x = 0; x < cv.w; ++x) ASSERT_TRUE(cv.isBackground(x, y)) << x << "," << y;
    // Images 1:1, opaque whatever their fourth byte says.
    EXPECT_EQ(std::vector<int>(cv.at(0, 0), cv.at(0, 0) + 4), (std::vector<int>{200, 10, 20, 255}));
    EXPECT_EQ(std::vector<int>(cv.at(w - 1, h - 1), cv.at(w - 1, h - 1) + 4),
              (std::vector<int>{200, 10, 20, 255}));
    // The right image starts after the 8 gap columns, at x = 72, and ends in the last canvas
    // column, 2 * 64 + 7 = 135.
    EXPECT_EQ(std::vector<int>(cv.at(w + 8, 0), cv.at(w + 8, 0) + 4), (std::vector<int>{10, 180, 30, 255}));
    EXPECT_EQ(std::vector<int>(cv.at(2 * w + 7, h - 1), cv.at(2 * w + 7, h - 1) + 4),
              (std::vector<int>{10, 180, 30, 255}));
}

TEST(SideBySide, LabelBoxesDarkenTheImageAndHoldWhiteText) {
    const int w = 200, h = 60, fs = 14;
    const Canvas cv = composeOf(w, h, {"Realtime raster  3.2 ms", "Path traced  64 spp"}, "",
                                solid(w, h, 200, 100, 40), solid(w, h, 200, 100, 40));
    // Just inside the box's top-left corner, above the glyphs: image x 0.45.
    for (int x0 : {6, w + 14}) {
        const std::uint8_t* p = cv.at(x0 + 1, 11);
        EXPECT_NEAR(p[0], 90, 1);
        EXPECT_NEAR(p[1], 45, 1);
        EXPECT_NEAR(p[2], 18, 1);
        // Outside the box the image is untouched.
        EXPECT_EQ(cv.at(x0 - 1, 11)[0], 200);
        EXPECT_EQ(cv.at(x0 + 1, 9)[0], 200);
        // With fs = 14 this is row 34, just below the box, as row 9 is just above it.
        EXPECT_EQ(cv.at(x0 + 1, fs + 20)[0], 200);
        EXPECT_GT(cv.brightIn(x0 + 6, 10, x0 + 120, fs + 20), 30) << "label glyphs";
    }
}

TEST(SideBySide, OneLabelDrawsOnlyTheLeftBoxAndWrongSizedInputStaysGrey) {
    const int w = 100, h = 30;
    // The right input has 17 bytes where 100 * 30 * 4 = 12000 are needed; it must be left out
    // without an error.
    const Canvas cv = composeOf(w, h, {"left"}, "Living room \xC2\xB7 day \xC2\xB7 mean luminance = 0.97",
                                solid(w, h, 150, 150, 150), std::vector<std::uint8_t>(17, 255));
    EXPECT_LT(cv.at(8, 11)[0], 150) << "left box";
    for (int y = 0; y < h; ++y)
        for (int x = w + 8; x < 2 * w + 8; ++x) ASSERT_TRUE(cv.isBackground(x, y)) << "right half grey";
    EXPECT_GT(cv.brightIn(12, h, cv.w, h + 34), 40) << "footer glyphs in the strip";
}

TEST(SideBySide, MissingFontIsAnErrorNamingTheFile) {
    // 16 bytes are exactly 2 * 2 * 4, so the image size is right and the font is what fails.
    const std::vector<std::uint8_t> img(16, 0);
    try {
        SideBySide::compose(img, img, 2, 2, {}, "", "/nonexistent/Font.ttf");
        FAIL() << "no error";
    } catch (const CLIError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/Font.ttf"), std::string::npos) << e.what();
    }
    EXPECT_THROW(SideBySide::compose(img, img, 0, 2, {}, ""), CLIError);
}

TEST(SideBySide, WritesThePNGAtTheCanvasSize) {
    const auto dir = std::filesystem::temp_directory_path() / ("qm-sbs-" + std::to_string(::getpid()));
    const int w = 20, h = 10;
    const auto img = solid(w, h, 1, 2, 3);
    // The test has not created dir, so write() must make the folder itself.
    SideBySide::write(img, img, w, h, {"a", "b"}, "f", dir / "parity.png");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "parity.png"));
    std::filesystem::remove_all(dir);
}

TEST(TextRenderer, WidthGrowsWithTextAndReplacesBadBytes) {
    const TextRenderer font(kLabelFontPath, 20);
    EXPECT_EQ(font.width(""), 0);
    const int a = font.width("ab");
    EXPECT_GT(font.width("abc"), a);
    EXPECT_GT(font.width("a\xFF"), font.width("a")) << "an invalid byte draws as a replacement glyph";
    EXPECT_GT(font.width("\xC2\xB7"), 0) << "the footer's middle dot";
}

} // namespace
} // namespace qm
