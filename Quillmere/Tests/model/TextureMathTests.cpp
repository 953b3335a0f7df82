/*
 * Checks the pixel arithmetic on images small enough to work out by hand: the sRGB tables, the mip
 * chain, the resampling and the conversion to straight alpha. Colours are averaged in linear light
 * when mip levels are built, while rgba8 goes through premultiplied alpha and divides it out
 * again.
 */
#include <gtest/gtest.h>

#include "model/TextureMath.hpp"

using namespace qm;

namespace {

ModelImage image(int w, int h, std::vector<std::uint8_t> pixels) {
    return ModelImage{w, h, std::move(pixels)};
}

} // namespace

TEST(TextureMath, TablesRoundTripEveryByte) {
    const auto& decode = TextureMath::srgbToLinear();
    const auto& encode = TextureMath::encodeLUT();
    EXPECT_EQ(decode[0], 0.0f);
    EXPECT_EQ(decode[255], 1.0f);
    EXPECT_NEAR(decode[188], 0.5f, 0.003f);
    EXPECT_EQ(encode[0], 0);
    EXPECT_EQ(encode[16383], 255);
    for (int i = 0; i < 256; ++i) {
        // Rounds to the nearest of 16384 entries. Even near black, where decoded values lie
        // closest, neighbouring bytes are about five entries apart (1/255/12.92 * 16383), so each
        // byte can find its way back.
        const auto index = static_cast<std::size_t>(decode[static_cast<std::size_t>(i)] * 16383.0f + 0.5f);
        EXPECT_EQ(encode[index], i) << i;
    }
}

TEST(TextureMath, MipChainAveragesInLinearLight) {
    const std::vector<std::uint8_t> level0 = {0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255, 255};
    const auto chain = TextureMath::mipChain(level0, 2);
    ASSERT_EQ(chain.size(), 2u);
    // Half black and half white is 0.5 in linear light, which encodes to 188; averaging the bytes
    // would give 128. Alpha is not a colour and does average as plain numbers, 127.5 rounding to
    // 128.
    EXPECT_EQ(chain[1], (std::vector<std::uint8_t>{188, 188, 188, 128}));

    struct Case {
        int size;
        std::vector<std::size_t> bytes;
    };
    // Each level halves the side, rounding down, until it is 1: a side of 6 gives 3 and then 1, or
    // 144, 36 and 4 bytes.
    const std::vector<Case> cases = {
        {1, {4}}, {4, {64, 16, 4}}, {8, {256, 64, 16, 4}}, {3, {36, 4}}, {6, {144, 36, 4}}};
    for (const auto& c : cases) {
        const auto levels = TextureMath::mipChain(
            std::vector<std::uint8_t>(static_cast<std::size_t>(c.size * c.size * 4), 77), c.size);
        ASSERT_EQ(levels.size(), c.bytes.size()) << c.size;
        for (std::size_t l = 0; l < levels.size(); ++l) {
            EXPECT_EQ(levels[l].size(), c.bytes[l]);
            EXPECT_EQ(levels[l][0], 77); // a flat colour stays itself
        }
    }
}

TEST(TextureMath, Rgba8UndoesPremultiplication) {
    // Straight 127 at alpha 128 is drawn as premultiplied 64, which reads back as 128.
    auto out = TextureMath::rgba8(image(1, 1, {127, 0, 255, 128}), 1, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<std::uint8_t>{128, 0, 255, 128}));
    // Transparent pixels do not bleed their colour into neighbours.
    out = TextureMath::rgba8(image(2, 1, {255, 0, 0, 255, 0, 255, 0, 0}), 1, 1);
    ASSERT_TRUE(out);
    // The red pixel averages to about 128 at alpha 128, and dividing by alpha restores 255. The
    // green one is already zero once premultiplied.
    EXPECT_EQ(*out, (std::vector<std::uint8_t>{255, 0, 0, 128}));
    const std::vector<std::uint8_t> opaque = {1, 2, 3, 255, 4, 5, 6, 255};
    EXPECT_EQ(*TextureMath::rgba8(image(2, 1, opaque), 2, 1), opaque);
}

TEST(TextureMath, ResampleShrinksByAreaAndStretches) {
    auto small = TextureMath::resample(
        image(4, 1, {0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255}), 2, 1);
    ASSERT_TRUE(small);
    // Each output pixel covers exactly two source pixels, so no grey may appear at the edge.
    EXPECT_EQ(small->pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
    auto big = TextureMath::resample(image(1, 1, {9, 8, 7, 255}), 3, 5);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 3);
    EXPECT_EQ(big->height, 5);
    for (std::size_t i = 0; i < big->pixels.size(); i += 4) EXPECT_EQ(big->pixels[i], 9);
    // An empty source, a target side of zero and a short pixel buffer return no value.
    EXPECT_FALSE(TextureMath::resample(image(0, 0, {}), 2, 2));
    EXPECT_FALSE(TextureMath::rgba8(image(1, 1, {1, 2, 3, 4}), 0, 4));
    EXPECT_FALSE(TextureMath::rgba8(image(2, 2, {1, 2, 3, 4}), 1, 1)); // fewer pixels than the size says
}
