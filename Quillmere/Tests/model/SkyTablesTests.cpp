/*
 * Builds sampling tables from small synthetic skies and checks them against values worked out by
 * hand. A sky of W by H pixels becomes a row table, one column table per row and a pdf per pixel,
 * and expectDistribution tests the properties that tie the three together. The tests then vary the
 * light: none, one pixel, a smooth pattern, non-finite values and degenerate sizes. One test also
 * draws rows and columns through pick, so the cumulative tables and the pdf are compared with each
 * other.
 */
#include "model/SkyTables.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace qm {
namespace {

// A pixel's pdf is its probability times W*H divided by this constant, so multiplying a pdf by
// kTwoPiSquared / (W*H) gives the probability back.
constexpr double kTwoPiSquared = 2.0 * std::numbers::pi * std::numbers::pi;

std::vector<float4> blackSky(std::size_t w, std::size_t h) {
    return std::vector<float4>(w * h, float4(0, 0, 0, 1));
}

// The GPU program's choice: the first index whose cumulative entry exceeds the uniform number.
std::size_t pick(const float* cdf, std::size_t n, float u) {
    // upper_bound is strict, so an entry equal to its predecessor has zero width and is not
    // picked: with {0, 0, 1, 1} and u = 0 the result is index 2. The clamp below covers a u that
    // no entry exceeds, such as 1.0 itself.
    const auto it = std::upper_bound(cdf, cdf + n, u);
    return std::min<std::size_t>(static_cast<std::size_t>(it - cdf), n - 1);
}

// Every table is a distribution: monotone cumulative entries that end at 1, and pdf entries that add up to
// W*H/(2 pi^2).
void expectDistribution(const SkyTables& t, std::size_t w, std::size_t h) {
    ASSERT_EQ(t.rowCdf.size(), h);
    ASSERT_EQ(t.colCdf.size(), w * h);
    ASSERT_EQ(t.pdf.size(), w * h);
    // The last row entry must be exactly 1, while the column ends are allowed a rounding error.
    // The size checks above come first because back() on an empty vector is undefined.
    EXPECT_EQ(t.rowCdf.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(t.rowCdf.begin(), t.rowCdf.end()));
    double sum = 0;
    for (std::size_t y = 0; y < h; ++y) {
        const auto row = t.colCdf.begin() + static_cast<std::ptrdiff_t>(y * w);
        EXPECT_TRUE(std::is_sorted(row, row + static_cast<std::ptrdiff_t>(w)));
        EXPECT_NEAR(t.colCdf[y * w + w - 1], 1.0f, 1e-6f);
    }
    for (float p : t.pdf) {
        ASSERT_TRUE(std::isfinite(p));
        EXPECT_GE(p, 0.0f);
        sum += p;
    }
    EXPECT_NEAR(sum, static_cast<double>(w * h) / kTwoPiSquared, 1e-4 * static_cast<double>(w * h));
}

TEST(SkyTables, BlackSkyIsUniformOverTheUpperHalf) {
    const std::size_t w = 1024, h = 512;
    const auto sky = blackSky(w, h);
    const SkyTables t = SkyTables::build(sky.data(), w, h);
    expectDistribution(t, w, h);
    for (std::size_t y = 0; y < h; ++y) {
        // The 256 upper rows share the weight equally, so the table reaches 1 at y = 255 and stays
        // there. Each upper pixel has probability 1/(1024*256), and times 1024*512/(2 pi^2) that
        // is the 1/pi^2 expected below.
        EXPECT_FLOAT_EQ(t.rowCdf[y], std::min((y + 1) / 256.0f, 1.0f));
        for (std::size_t x = 0; x < w; x += 97) {
            EXPECT_FLOAT_EQ(t.colCdf[y * w + x], (x + 1) / 1024.0f);
            EXPECT_FLOAT_EQ(t.pdf[y * w + x],
                            y < h / 2 ? static_cast<float>(1.0 / (std::numbers::pi * std::numbers::pi))
                                      : 0.0f);
        }
    }

    // A sky lit only below the horizon has nothing to sample above it either.
    auto below = blackSky(8, 4);
    below[3 * 8 + 2] = float4(5, 5, 5, 1);
    const SkyTables t2 = SkyTables::build(below.data(), 8, 4);
    EXPECT_EQ(t2.rowCdf, (std::vector<float>{0.5f, 1, 1, 1}));
}

TEST(SkyTables, OneLitPixel) {
    const std::size_t w = 16, h = 8, lx = 5, ly = 2;
    auto sky = blackSky(w, h);
    // Alpha is 0 here, yet the pixel must still take all the weight: only the colour counts.
    sky[ly * w + lx] = float4(1, 2, 3, 0);
    sky[6 * w + 1] = float4(100, 100, 100, 1); // below the horizon: never sampled
    sky[1 * w + 9] = float4(-4, -4, -4, 1);    // negative radiance: no weight
    const SkyTables t = SkyTables::build(sky.data(), w, h);
    expectDistribution(t, w, h);
    for (std::size_t y = 0; y < h; ++y) EXPECT_EQ(t.rowCdf[y], y < ly ? 0.0f : 1.0f) << y;
    for (std::size_t x = 0; x < w; ++x) EXPECT_EQ(t.colCdf[ly * w + x], x < lx ? 0.0f : 1.0f) << x;
    // The lit pixel has probability 1, so its pdf is the whole sum, 128/(2 pi^2) or about 6.49.
    for (std::size_t i = 0; i < w * h; ++i)
        EXPECT_FLOAT_EQ(t.pdf[i], i == ly * w + lx ? static_cast<float>(w * h / kTwoPiSquared) : 0.0f) << i;
    // Rows without weight sample their columns uniformly.
    EXPECT_FLOAT_EQ(t.colCdf[0 * w + 3], 4.0f / 16.0f);
    EXPECT_FLOAT_EQ(t.colCdf[6 * w + 3], 4.0f / 16.0f);
}

TEST(SkyTables, SampledHistogramMatchesThePdf) {
    const std::size_t w = 24, h = 12;
    std::vector<float4> sky(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            sky[y * w + x] =
                float4(0.5f + std::sin(0.7f * x) * 0.4f + 0.1f * y, 1.0f + 0.05f * x, 0.2f * (y % 3), 1);
    const SkyTables t = SkyTables::build(sky.data(), w, h);
    expectDistribution(t, w, h);

    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    const int n = 400000;
    std::vector<int> counts(w * h, 0);
    for (int i = 0; i < n; ++i) {
        // The row is drawn first, then a column from that row's own slice of w entries, with a
        // fresh random number for each. Reusing one number would tie the column to the row and
        // distort the histogram.
        const std::size_t y = pick(t.rowCdf.data(), h, uniform(rng));
        const std::size_t x = pick(&t.colCdf[y * w], w, uniform(rng));
        ++counts[y * w + x];
    }
    const double toProbability = kTwoPiSquared / static_cast<double>(w * h);
    for (std::size_t i = 0; i < w * h; ++i) {
        const double expected = t.pdf[i] * toProbability;
        const double observed = counts[i] / static_cast<double>(n);
        // A count's standard error is at most sqrt(p/n), so the bound is five of them. The added
        // 1e-6 keeps it above zero where p is 0.
        EXPECT_NEAR(observed, expected, 5.0 * std::sqrt(expected / n) + 1e-6) << "pixel " << i;
        if (i / w >= h / 2) {
            EXPECT_EQ(counts[i], 0);
        }
    }
}

TEST(SkyTables, DegenerateSizes) {
    const auto sky = blackSky(4, 4);
    const SkyTables none = SkyTables::build(sky.data(), 0, 0);
    EXPECT_TRUE(none.rowCdf.empty() && none.colCdf.empty() && none.pdf.empty());
    const SkyTables flat = SkyTables::build(sky.data(), 4, 0);
    EXPECT_TRUE(flat.rowCdf.empty() && flat.colCdf.empty() && flat.pdf.empty());
    // With no columns there is no pixel to read, so a null pointer is accepted. The row table
    // still has one entry per row and takes the black-sky form.
    const SkyTables narrow = SkyTables::build(nullptr, 0, 4);
    EXPECT_EQ(narrow.rowCdf, (std::vector<float>{0.5f, 1, 1, 1}));
    EXPECT_TRUE(narrow.colCdf.empty() && narrow.pdf.empty());

    // A height of 1: the single row is the upper hemisphere, black or lit.
    for (float radiance : {0.0f, 2.0f}) {
        SCOPED_TRACE(radiance);
        const std::vector<float4> row(4, float4(radiance, radiance, radiance, 1));
        const SkyTables t = SkyTables::build(row.data(), 4, 1);
        expectDistribution(t, 4, 1);
        EXPECT_EQ(t.rowCdf, std::vector<float>{1.0f});
        // Four equal pixels have probability 1/4 each, and 1/4 * 4/(2 pi^2) leaves 1/(2 pi^2).
        for (float p : t.pdf) EXPECT_FLOAT_EQ(p, static_cast<float>(1.0 / kTwoPiSquared));
    }

    // An odd height samples the rows above the middle one when black, and its pdf agrees.
    const auto odd = blackSky(6, 5);
    const SkyTables t = SkyTables::build(odd.data(), 6, 5);
    expectDistribution(t, 6, 5);
    EXPECT_EQ(t.rowCdf, (std::vector<float>{0.5f, 1, 1, 1, 1}));
    // Of five rows, 5/2 = 2 lie above the middle one, which makes 12 pixels of probability 1/12
    // each.
    for (std::size_t i = 0; i < 30; ++i)
        EXPECT_FLOAT_EQ(t.pdf[i], i < 12 ? static_cast<float>(30.0 / kTwoPiSquared / 12.0) : 0.0f) << i;
}

TEST(SkyTables, NonFiniteRadianceGivesNoWeight) {
    const std::size_t w = 8, h = 4;
    auto sky = blackSky(w, h);
    // One bad channel is enough to drop a pixel. If either value entered the running sums, the
    // entries after it would turn infinite or NaN, so the finite pixel in row 1 has to end up with
    // all the weight.
    sky[0 * w + 1] = float4(INFINITY, 0, 0, 1);
    sky[0 * w + 2] = float4(NAN, 1, 1, 1);
    sky[1 * w + 3] = float4(1, 1, 1, 1);
    const SkyTables t = SkyTables::build(sky.data(), w, h);
    expectDistribution(t, w, h);
    EXPECT_EQ(t.pdf[1], 0.0f);
    EXPECT_EQ(t.pdf[2], 0.0f);
    EXPECT_FLOAT_EQ(t.pdf[1 * w + 3], static_cast<float>(w * h / kTwoPiSquared));

    // Only non-finite light: the black-sky tables.
    auto bad = blackSky(w, h);
    bad[0] = float4(NAN, NAN, NAN, 1);
    bad[1] = float4(INFINITY, INFINITY, INFINITY, 1);
    const SkyTables u = SkyTables::build(bad.data(), w, h);
    expectDistribution(u, w, h);
    EXPECT_EQ(u.rowCdf, (std::vector<float>{0.5f, 1, 1, 1}));
}

} // namespace
} // namespace qm
