/*
 * Builds texture sets from models made in memory and reads the resulting GPU array back to check
 * it. The helpers make single-colour images, so a whole level can be compared with one expected
 * pixel. TextureSet::build gathers the textures that materials refer to, gives each a square layer
 * in one shared array and records its layer and wrap codes. The tests also follow the fallbacks: a
 * 1 by 1 white placeholder, a layer left blank and, when even the placeholder can't be allocated,
 * no set.
 */
#include "model/TextureSet.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"

namespace qm {
namespace {

std::shared_ptr<const ModelImage> solidImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto image = std::make_shared<ModelImage>();
    image->width = w;
    image->height = h;
    // Widening w first makes the whole product a size_t, so it can't overflow int.
    image->pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
        image->pixels[i] = r, image->pixels[i + 1] = g, image->pixels[i + 2] = b, image->pixels[i + 3] = 255;
    }
    return image;
}

ModelTexture texture(std::string name, std::shared_ptr<const ModelImage> image, std::int64_t wrapS = 10497,
                     std::int64_t wrapT = 10497) {
    ModelTexture t;
    t.name = std::move(name);
    t.image = std::move(image);
    // The parameter has been moved from by now and is null, so the size must be read through
    // t.image. The image itself must not be null.
    t.sourceWidth = t.image->width;
    t.sourceHeight = t.image->height;
    t.wrapS = wrapS;
    t.wrapT = wrapT;
    return t;
}

ModelMaterial material(std::optional<std::int64_t> textureIndex) {
    ModelMaterial m;
    m.baseColorTexture = textureIndex;
    return m;
}

std::vector<std::uint8_t> levelBytes(const gpu::Texture& t, std::uint32_t level, std::uint32_t slice) {
    // The width serves as the height too, so this works for square levels only. Rows are read back
    // tightly packed, four bytes per pixel.
    const std::uint32_t s = t.levelWidth(level);
    std::vector<std::uint8_t> bytes(std::size_t{4} * s * s);
    t.getBytes(bytes.data(), std::size_t{4} * s, gpu::Region::make2D(0, 0, s, s), level, slice);
    return bytes;
}

bool allPixels(const std::vector<std::uint8_t>& bytes, std::uint8_t r, std::uint8_t g, std::uint8_t b,
               std::uint8_t a) {
    for (std::size_t i = 0; i < bytes.size(); i += 4)
        if (bytes[i] != r || bytes[i + 1] != g || bytes[i + 2] != b || bytes[i + 3] != a) return false;
    // An empty buffer counts as a mismatch, otherwise a level that was never read would pass.
    return !bytes.empty();
}

// Each test gets its own fixture object, so neither injected faults nor collected log lines carry
// over to the next test. Within one test the lines of several builds pile up until cleared.
class TextureSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        device = gpu::Device::createSystemDefault();
        ASSERT_TRUE(device);
    }
    std::optional<TextureSet> build(const LoadedModel& model) {
        return TextureSet::build(*device, model, [&](const std::string& line) { lines.push_back(line); });
    }
    void expectPlaceholder(const std::optional<TextureSet>& set) {
        // A failed ASSERT leaves only this helper, which is enough to keep the lines below from
        // dereferencing an empty set.
        ASSERT_TRUE(set);
        EXPECT_EQ(set->size, 1);
        EXPECT_EQ(set->bytes, 4);
        EXPECT_TRUE(set->layerOfTexture.empty() && set->wrapOfTexture.empty());
        ASSERT_TRUE(set->array);
        EXPECT_EQ(set->array->textureType(), gpu::TextureType::type2DArray);
        EXPECT_EQ(set->array->pixelFormat(), gpu::PixelFormat::rgba8Unorm_srgb);
        EXPECT_EQ(set->array->width(), 1u);
        EXPECT_EQ(set->array->arrayLength(), 1u);
        EXPECT_EQ(set->array->mipmapLevelCount(), 1u);
        EXPECT_TRUE(allPixels(levelBytes(*set->array, 0, 0), 255, 255, 255, 255));
    }
    std::shared_ptr<gpu::Device> device;
    std::vector<std::string> lines;
};

TEST_F(TextureSetTest, PlaceholderWithoutTexturedMaterials) {
    LoadedModel model;
    model.materials = {material(std::nullopt), material(std::nullopt)};
    // A texture that no material uses is not uploaded, and leaving it out is not worth a warning.
    model.textures.push_back(texture("unused", solidImage(4, 4, 1, 2, 3)));
    expectPlaceholder(build(model));
    EXPECT_TRUE(lines.empty());
}

// These functions need no device, so the test does without the fixture. It has a suite name of its
// own because GoogleTest doesn't allow TEST and TEST_F to share one.
TEST(TextureSetRules, LayerSizeAndWrapCodes) {
    // The longest side is rounded up to a power of two and kept within 64 and 2048, so 65 gives
    // 128 and 4096 comes down to 2048.
    const struct {
        std::int64_t longest, size;
    } sizes[] = {{1, 64},    {40, 64},     {64, 64},     {65, 128},    {128, 128},  {129, 256},
                 {300, 512}, {1024, 1024}, {1500, 2048}, {2048, 2048}, {4096, 2048}};
    for (const auto& c : sizes) EXPECT_EQ(TextureSet::layerSize(c.longest), c.size) << c.longest;
    EXPECT_EQ(TextureSet::wrapCode(10497), 0.0f);
    EXPECT_EQ(TextureSet::wrapCode(33071), 1.0f);
    EXPECT_EQ(TextureSet::wrapCode(33648), 2.0f);
    // A value that is not one of the known wrap modes falls back to code 0.
    EXPECT_EQ(TextureSet::wrapCode(9729), 0.0f);
}

TEST_F(TextureSetTest, SizesAndMipLevels) {
    const struct {
        int w, h;
        std::int64_t size;
        std::uint32_t levels;
    } cases[] = {{300, 120, 512, 10}, {40, 40, 64, 7}, {4096, 4, 2048, 12}};
    // The longer side decides and the layer is square: 300 by 120 fills 512 by 512. Halving 512
    // down to 1 takes ten levels, which add up to 1398100 bytes. The last level is a single pixel,
    // so its colour shows that the whole chain was uploaded.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        LoadedModel model;
        model.materials = {material(0)};
        model.textures.push_back(texture("t", solidImage(c.w, c.h, 200, 100, 50)));
        const auto set = build(model);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->size, c.size);
        ASSERT_TRUE(set->array);
        EXPECT_EQ(set->array->width(), static_cast<std::uint32_t>(c.size));
        EXPECT_EQ(set->array->height(), static_cast<std::uint32_t>(c.size));
        EXPECT_EQ(set->array->mipmapLevelCount(), c.levels);
        EXPECT_EQ(set->array->arrayLength(), 1u);
        std::int64_t expectedBytes = 0;
        for (std::int64_t s = c.size; s >= 1; s /= 2) expectedBytes += s * s * 4;
        EXPECT_EQ(set->bytes, expectedBytes);
        EXPECT_TRUE(allPixels(levelBytes(*set->array, 0, 0), 200, 100, 50, 255));
        EXPECT_TRUE(allPixels(levelBytes(*set->array, c.levels - 1, 0), 200, 100, 50, 255));
        EXPECT_TRUE(lines.empty());
    }
}

TEST_F(TextureSetTest, LayersSlicesAndWrapCodes) {
    LoadedModel model;
    model.textures.push_back(texture("t0", solidImage(8, 8, 9, 9, 9)));
    model.textures.push_back(texture("t1", solidImage(8, 8, 9, 9, 9)));
    model.textures.push_back(texture("red", solidImage(32, 16, 255, 0, 0), 33071, 33648));
    model.textures.push_back(std::nullopt); // failed to decode
    model.textures.push_back(texture("t4", solidImage(8, 8, 9, 9, 9)));
    model.textures.push_back(texture("blue", solidImage(16, 16, 0, 0, 255), 9729, 33071));
    // Only 2 and 5 can be used. Index 3 has no image, 9 is past the end and -1 is negative, and
    // all three are skipped without a log line. The repeated 5 takes one layer.
    model.materials = {material(5), material(2),  material(5),           material(3),
                       material(9), material(-1), material(std::nullopt)};
    const auto set = build(model);
    ASSERT_TRUE(set);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(set->size, 64);
    EXPECT_EQ(set->array->arrayLength(), 2u);
    // Layers follow the texture index and not the order of the materials: 5 is named first but
    // comes second.
    EXPECT_EQ(set->layerOfTexture, (std::map<std::int64_t, std::uint32_t>{{2, 0}, {5, 1}}));
    ASSERT_EQ(set->wrapOfTexture.size(), 2u);
    // The S code comes first, then T.
    EXPECT_EQ(set->wrapOfTexture.at(2), float2(1, 2));
    EXPECT_EQ(set->wrapOfTexture.at(5), float2(0, 1));
    EXPECT_TRUE(allPixels(levelBytes(*set->array, 0, 0), 255, 0, 0, 255));
    EXPECT_TRUE(allPixels(levelBytes(*set->array, 0, 1), 0, 0, 255, 255));
    // Level 6 of a 64 pixel layer is 1 by 1, the end of the chain in the second slice.
    EXPECT_TRUE(allPixels(levelBytes(*set->array, 6, 1), 0, 0, 255, 255));
    EXPECT_EQ(set->bytes, 2 * 4 * (4096 + 1024 + 256 + 64 + 16 + 4 + 1));

    LoadedModel repeat;
    repeat.textures.push_back(texture("r", solidImage(4, 4, 1, 1, 1)));
    repeat.materials = {material(0)};
    // Code 0 in both directions is still stored as an entry; at() would throw if it were missing.
    EXPECT_EQ(build(repeat)->wrapOfTexture.at(0), float2(0, 0));
}

TEST_F(TextureSetTest, ConversionFailureDrawsWhite) {
    auto broken = std::make_shared<ModelImage>();
    broken->width = 8;
    broken->height = 8;
    broken->pixels.resize(3); // far fewer bytes than its size needs
    LoadedModel model;
    model.textures.push_back(texture("good", solidImage(16, 16, 10, 20, 30)));
    model.textures.push_back(texture("broken", broken));
    model.materials = {material(1), material(0)};
    const auto set = build(model);
    ASSERT_TRUE(set);
    EXPECT_EQ(lines,
              std::vector<std::string>{"warning: texture 1 (broken) could not be converted - drawn white"});
    // The array is sized for both textures, so the broken one keeps its slice. It is left out of
    // both maps, and that absence is what tells a caller to draw white. The byte count covers only
    // the layer that was uploaded, 4 * 5461 = 21844.
    EXPECT_EQ(set->array->arrayLength(), 2u);
    EXPECT_EQ(set->layerOfTexture, (std::map<std::int64_t, std::uint32_t>{{0, 0}}));
    EXPECT_EQ(set->wrapOfTexture.count(1), 0u);
    EXPECT_EQ(set->bytes, 4 * (4096 + 1024 + 256 + 64 + 16 + 4 + 1));
    EXPECT_TRUE(allPixels(levelBytes(*set->array, 0, 1), 0, 0, 0, 0)); // nothing uploaded
}

TEST_F(TextureSetTest, AllocationFailures) {
    LoadedModel model;
    model.textures.push_back(texture("a", solidImage(8, 8, 1, 2, 3)));
    model.textures.push_back(texture("b", solidImage(8, 8, 1, 2, 3)));
    model.materials = {material(0), material(1)};

    // Only the first allocation fails, so the placeholder that replaces the array can still be
    // created.
    device->faults().failAllocation(1); // the array
    expectPlaceholder(build(model));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "warning: could not allocate the texture array (2 x 64 px) - textures off"});

    lines.clear();
    device->faults().failAllAllocations = true; // the placeholder too
    // With no placeholder either, build returns an empty optional, which callers must check before
    // using the set.
    EXPECT_FALSE(build(model));
    EXPECT_FALSE(TextureSet::placeholder(*device));
    device->faults().failAllAllocations = false;
    device->faults().reset();
    EXPECT_TRUE(TextureSet::placeholder(*device));
}

} // namespace
} // namespace qm
