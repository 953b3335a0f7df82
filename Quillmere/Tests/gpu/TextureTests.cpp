// Texture formats, the scalar conversions behind them, and blits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"

using namespace qm;
using namespace qm::gpu;

namespace {

// Copying the bits makes floats that a literal cannot express, such as the NaN pattern 0x7F800001.
// Reading the integer through a float pointer instead would break the aliasing rules.
float bitsToFloat(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

TEST(HalfConversion, KnownRoundings) {
    struct Case {
        float in;
        std::uint16_t out;
    };
    // Halves have 10 mantissa bits, so from 1 to 2 they are 1/1024 apart: 1 + 1/2048 lies midway
    // between 0x3C00 and 0x3C01 and takes the even code, and 1 + 3/2048 takes 0x3C02. Below 2^-14
    // the step stays at 2^-24. Above 65504 the next step would be 65536, so overflow starts at the
    // midpoint, 65520.
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65519.99f, 0x7BFF},
        {65520.0f, 0x7C00}, // halfway to the next step past the largest half: even rounds up to infinity
        {1e10f, 0x7C00},
        {-INFINITY, 0xFC00},
        {1.0f + 1.0f / 2048, 0x3C00}, // tie, even stays
        {1.0f + 3.0f / 2048, 0x3C02}, // tie, odd rounds up
        {1.0f + 1.0f / 2048 + 1e-7f, 0x3C01},
        {std::ldexp(1.0f, -14), 0x0400},                         // smallest normal
        {std::ldexp(1.0f, -24), 0x0001},                         // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},                         // tie with zero
        {std::ldexp(3.0f, -26), 0x0001},                         // past the tie
        {std::ldexp(3.0f, -25), 0x0002},                         // 1.5 steps: tie, even up
        {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25), 0x0400}, // tie into the normals
        {std::ldexp(1.0f, -30), 0x0000},
    };
    for (const auto& c : cases) EXPECT_EQ(floatToHalf(c.in), c.out) << c.in;
    const std::uint16_t nan = floatToHalf(NAN);
    // All five exponent bits set can mean infinity or NaN; a mantissa other than zero is what
    // tells a NaN apart, so both masks are checked.
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0);
    // The one mantissa bit set here is the lowest of 23, and it is lost when the mantissa is cut
    // to 10 bits. A bare shift would therefore turn this NaN into infinity.
    EXPECT_NE(floatToHalf(bitsToFloat(0x7F800001u)) & 0x03FF, 0); // a signalling payload stays NaN
}

TEST(HalfConversion, EveryHalfRoundTripsAndRandomFloatsRoundToNearestEven) {
    std::vector<double> positive; // every finite non-negative half, ascending
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const float f = halfToFloat(std::uint16_t(h));
        // NaN patterns are skipped because their payload bits need not survive the trip. Both
        // zeros and both infinities stay in and have to return their exact code.
        if (std::isnan(f)) continue;
        ASSERT_EQ(floatToHalf(f), h) << std::hex << h;
        // This leaves out the infinities and the negative codes. Codes 0 to 0x7BFF are all finite
        // and are added in order, so the index of a value in the list is also its half code; the
        // reference rounding below depends on that.
        if (h <= 0x7BFF) positive.push_back(f);
    }
    ASSERT_TRUE(std::is_sorted(positive.begin(), positive.end()));
    std::mt19937 rng(7);
    // Drawing the exponent instead of the value spreads the samples over the whole scale: results
    // that round to zero, subnormals and normals. The fixed seed keeps the sequence the same on
    // repeated runs.
    std::uniform_real_distribution<float> exponent(-27.0f, 16.0f);
    for (int i = 0; i < 20000; ++i) {
        const float x = std::exp2(exponent(rng));
        // From the largest half upward there is no finite upper neighbour in the list, so
        // lower_bound below could return the end. KnownRoundings covers that range.
        if (x >= 65504.0f) continue;
        // This finds the first half that is not below x, so k starts as the code of the upper
        // neighbour, or of x itself when x is exactly a half.
        auto hi = std::lower_bound(positive.begin(), positive.end(), double(x));
        std::size_t k = std::size_t(hi - positive.begin());
        if (k > 0 && *hi != x) {
            const double below = positive[k - 1], above = *hi;
            const double dBelow = x - below, dAbove = above - x;
            // The lower neighbour wins when it is nearer, or on a tie when its code is even.
            // Midway between codes 5 and 6, k starts at 6, and since 5 is odd it stays 6. The
            // distances are taken in double, so rounding cannot hide a tie.
            if (dBelow < dAbove || (dBelow == dAbove && ((k - 1) % 2 == 0))) k -= 1;
        }
        ASSERT_EQ(floatToHalf(x), std::uint16_t(k)) << x;
        // Rounding must be symmetric: the negative input gives the same code with the sign bit
        // added, also when the magnitude rounds to zero.
        ASSERT_EQ(floatToHalf(-x), std::uint16_t(k | 0x8000)) << x;
    }
}

TEST(Unorm8Conversion, RoundsToNearestAndClamps) {
    for (int i = 0; i < 256; ++i) EXPECT_EQ(floatToUnorm8(float(i) / 255.0f), i);
    // 0.5 * 255 = 127.5, and the tie goes up. The next three checks sit just beside a midpoint
    // between two steps, where truncating would show.
    EXPECT_EQ(floatToUnorm8(0.5f), 128);
    EXPECT_EQ(floatToUnorm8(0.49f / 255.0f), 0);
    EXPECT_EQ(floatToUnorm8(0.51f / 255.0f), 1);
    EXPECT_EQ(floatToUnorm8(254.49f / 255.0f), 254);
    EXPECT_EQ(floatToUnorm8(-3.0f), 0);
    EXPECT_EQ(floatToUnorm8(7.0f), 255);
    // NaN compares false with any bound, so the result 0 depends on how the clamp is written and
    // could change if its comparisons are reordered.
    EXPECT_EQ(floatToUnorm8(NAN), 0);
    EXPECT_EQ(floatToUnorm8(INFINITY), 255);
}

// One format seen from three sides. The read value may differ from the written one through
// quantising, range or absent channels, and the bytes are those of a single texel, so their count
// also serves as the texel size.
struct FormatCase {
    PixelFormat format;
    float4 written;
    float4 read; // what a kernel read returns
    std::vector<std::uint8_t> bytes;
};

TEST(TextureFormats, WriteReadAndBytesAgree) {
    // Linear 0.5 encodes to about 187.5 of 255 and is stored as 188, so reading returns the
    // decoded value of 188, about 0.503, and not 0.5.
    const float srgbHalf = srgbToLinear(188.0f / 255.0f);
    // The low byte comes first, as little-endian hosts store a half. The float helper below copies
    // the host's own byte order instead.
    const auto u16 = [](float f) {
        const std::uint16_t h = floatToHalf(f);
        return std::vector<std::uint8_t>{std::uint8_t(h & 0xFF), std::uint8_t(h >> 8)};
    };
    const auto cat = [](std::vector<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto f32 = [](float f) {
        std::vector<std::uint8_t> out(4);
        std::memcpy(out.data(), &f, 4);
        return out;
    };
    // Channels that a format lacks read as 0, and a missing alpha reads as 1, whatever was
    // written; the nines are there to show that. In bgra8Unorm the blue value 0.2 comes first in
    // memory as 51. In the sRGB format alpha stays linear, so 0.5 becomes 128 there but 188 in
    // red.
    const FormatCase cases[] = {
        {PixelFormat::rgba8Unorm,
         {0.5f, 0.0f, 1.0f, 0.2f},
         {128 / 255.0f, 0, 1, 51 / 255.0f},
         {128, 0, 255, 51}},
        {PixelFormat::rgba8Unorm_srgb,
         {0.5f, 0.0f, 1.0f, 0.5f},
         {srgbHalf, 0, 1, 128 / 255.0f},
         {188, 0, 255, 128}},
        {PixelFormat::bgra8Unorm, {1.0f, 0.0f, 0.2f, 1.0f}, {1, 0, 51 / 255.0f, 1}, {51, 0, 255, 255}},
        {PixelFormat::rgba16Float,
         {1.0f + 1.0f / 2048, -2.5f, 65520.0f, 0.1f},
         {1.0f, -2.5f, INFINITY, halfToFloat(floatToHalf(0.1f))},
         cat({u16(1.0f), u16(-2.5f), u16(INFINITY), u16(0.1f)})},
        {PixelFormat::rg16Float,
         {0.25f, 3.0f, 9.0f, 9.0f},
         {0.25f, 3.0f, 0, 1},
         cat({u16(0.25f), u16(3.0f)})},
        {PixelFormat::r16Float, {-0.75f, 9, 9, 9}, {-0.75f, 0, 0, 1}, u16(-0.75f)},
        {PixelFormat::rgba32Float,
         {0.1f, -7.0f, 1e30f, 0.0f},
         {0.1f, -7.0f, 1e30f, 0.0f},
         cat({f32(0.1f), f32(-7.0f), f32(1e30f), f32(0.0f)})},
        {PixelFormat::r32Float, {0.3f, 9, 9, 9}, {0.3f, 0, 0, 1}, f32(0.3f)},
        {PixelFormat::depth32Float, {0.75f, 9, 9, 9}, {0.75f, 0, 0, 1}, f32(0.75f)},
    };
    auto device = Device::createSystemDefault();
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.format));
        // Texel (2, 1) is the last one of a 3 x 2 image, so a wrong row pitch or swapped
        // coordinates would reach another place.
        auto t = device->makeTexture(TextureDescriptor::texture2D(c.format, 3, 2, false));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->read(uint2(2, 1)).x, 0.0f); // zero-filled
        t->write(c.written, uint2(2, 1));
        const float4 r = t->read(uint2(2, 1));
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(r[k], c.read[k]) << k;
        std::vector<std::uint8_t> bytes(c.bytes.size());
        // The region is one texel, so the row pitch equals the texel size.
        t->getBytes(bytes.data(), bytes.size(), Region::make2D(2, 1, 1, 1), 0);
        EXPECT_EQ(bytes, c.bytes);
        // The same bytes uploaded elsewhere read the same.
        t->replaceRegion(Region::make2D(0, 0, 1, 1), 0, c.bytes.data(), c.bytes.size());
        const float4 again = t->read(uint2(0, 0));
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(again[k], c.read[k]) << k;
        // Four texels read together, one outside the texture, give what read() gives, bit for bit.
        const uint2 four[4] = {uint2(2, 1), uint2(0, 0), uint2(1, 1), uint2(3, 0)};
        float4 got[4];
        t->readFour(four, got);
        for (int i = 0; i < 4; ++i) {
            const float4 want = t->read(four[i]);
            // Comparing memory is stricter than comparing floats: it tells 0 from -0 and lets
            // equal NaN patterns match. Texel (3, 0) lies just past the width of 3.
            EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << "texel " << i;
        }
    }
}

TEST(TextureFormats, UnsignedIntegersAndOutOfRangeAccess) {
    auto device = Device::createSystemDefault();
    auto t = device->makeTexture(TextureDescriptor::texture2D(PixelFormat::rgba32Uint, 4, 4, false));
    ASSERT_TRUE(t);
    t->write(uint4(1, 0xFFFFFFFFu, 7, 42), uint2(3, 3));
    EXPECT_EQ(t->readUint(uint2(3, 3)), uint4(1, 0xFFFFFFFFu, 7, 42));
    // -1 and NaN become 0, 5e9 is above 4294967295 and takes that maximum, and 3.7 loses its
    // fraction. A plain C++ cast is undefined for the first three.
    t->write(float4(-1.0f, 5e9f, NAN, 3.7f), uint2(0, 0)); // converted with range checks
    EXPECT_EQ(t->readUint(uint2(0, 0)), uint4(0, 0xFFFFFFFFu, 0, 3));
    // Outside the texture: reads are zero, writes vanish.
    t->write(uint4(9), uint2(4, 0));
    EXPECT_EQ(t->readUint(uint2(4, 0)), uint4(0));
    // Texel (0, 0) now holds values that are not zero, so a zero result shows that a slice or
    // level that does not exist is not folded back onto the first one.
    EXPECT_EQ(t->readUint(uint2(0, 0), 1), uint4(0));
    EXPECT_EQ(t->readUint(uint2(0, 0), 0, 1), uint4(0));
}

TEST(TextureLayout, ArraysMipsMultisampleAndDescriptorChecks) {
    auto device = Device::createSystemDefault();
    TextureDescriptor d;
    d.textureType = TextureType::type2DArray;
    d.pixelFormat = PixelFormat::rgba32Float;
    d.width = 5;
    d.height = 3;
    d.arrayLength = 2;
    // Sides halve, rounding down but not below 1: 5 x 3, 2 x 1, 1 x 1, so three levels.
    d.mipmapLevelCount = TextureDescriptor::fullMipCount(5, 3);
    EXPECT_EQ(d.mipmapLevelCount, 3u);
    const auto before = device->currentAllocatedSize();
    auto t = device->makeTexture(d);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->levelWidth(1), 2u);
    EXPECT_EQ(t->levelHeight(1), 1u);
    EXPECT_EQ(t->levelWidth(2), 1u);
    // The levels hold 15, 2 and 1 texels, times 2 slices and 16 bytes: 576 bytes with no padding
    // counted. Taking the difference keeps earlier allocations on the device out of the sum.
    EXPECT_EQ(device->currentAllocatedSize() - before, (15 + 2 + 1) * 2 * 16u);
    // Each level and slice is its own image.
    for (std::uint32_t level = 0; level < 3; ++level)
        for (std::uint32_t slice = 0; slice < 2; ++slice)
            t->write(float4(float(level), float(slice), 1, 1), uint2(0, 0), slice, level);
    // Reading starts after the last write, so images that overlap in memory would show a later
    // value in an earlier image.
    for (std::uint32_t level = 0; level < 3; ++level)
        for (std::uint32_t slice = 0; slice < 2; ++slice)
            EXPECT_EQ(t->read(uint2(0, 0), slice, level), float4(float(level), float(slice), 1, 1));
    std::vector<float4> row(5);
    // Row 1 of level 0 in slice 1 was not touched by the writes above, which went to texel (0, 0).
    t->getBytes(row.data(), 5 * 16, Region::make2D(0, 1, 5, 1), 0, 1);
    for (auto& v : row) EXPECT_EQ(v, float4(0.0f)); // zero-filled
    // Each of these four calls breaks one limit: columns 1 to 5 of a width of 5, level 3 of three,
    // slice 2 of two, and a row pitch of 16 bytes for two texels that need 32.
    EXPECT_THROW(t->replaceRegion(Region::make2D(1, 0, 5, 1), 0, 0, row.data(), 80), std::out_of_range);
    EXPECT_THROW(t->replaceRegion(Region::make2D(0, 0, 1, 1), 3, 0, row.data(), 16), std::out_of_range);
    EXPECT_THROW(t->replaceRegion(Region::make2D(0, 0, 1, 1), 0, 2, row.data(), 16), std::out_of_range);
    EXPECT_THROW(t->replaceRegion(Region::make2D(0, 0, 2, 1), 0, 0, row.data(), 16), std::out_of_range);

    TextureDescriptor ms;
    ms.textureType = TextureType::type2DMultisample;
    ms.pixelFormat = PixelFormat::depth32Float;
    ms.width = 2;
    ms.height = 2;
    ms.sampleCount = 4;
    auto m = device->makeTexture(ms);
    ASSERT_TRUE(m);
    for (std::uint32_t s = 0; s < 4; ++s) m->writeSample(float4(0.1f * float(s + 1)), uint2(1, 0), s);
    for (std::uint32_t s = 0; s < 4; ++s)
        EXPECT_FLOAT_EQ(m->readSample(uint2(1, 0), s).x, 0.1f * float(s + 1));
    // Samples are numbered from 0, so index 4 is past the end and reads as zero, like a texel
    // outside the image.
    EXPECT_EQ(m->readSample(uint2(1, 0), 4), float4(0.0f));
    EXPECT_FLOAT_EQ(m->readSample(uint2(0, 0), 3).x, 0.0f);

    // The descriptor starts out valid and gets one change, so a null texture can be put down to
    // that change. The return value is true when creation was refused.
    const auto bad = [&](auto change) {
        TextureDescriptor x = TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 4, 4, false);
        change(x);
        return device->makeTexture(x) == nullptr;
    };
    EXPECT_TRUE(bad([](TextureDescriptor& x) { x.width = 0; }));
    EXPECT_TRUE(bad([](TextureDescriptor& x) { x.height = Texture::kMaxDimension + 1; }));
    // A 4 x 4 image has three levels, 4, 2 and 1, so a fourth cannot exist.
    EXPECT_TRUE(bad([](TextureDescriptor& x) { x.mipmapLevelCount = 4; }));
    EXPECT_TRUE(bad([](TextureDescriptor& x) { x.arrayLength = 2; })); // a plain 2D texture has one slice
    EXPECT_TRUE(bad([](TextureDescriptor& x) { x.sampleCount = 4; }));
    EXPECT_TRUE(bad([](TextureDescriptor& x) { x.pixelFormat = PixelFormat::invalid; }));
    EXPECT_TRUE(bad([](TextureDescriptor& x) {
        x.textureType = TextureType::type2DMultisample;
        x.sampleCount = 3;
    }));
    // The injected failure applies to one allocation. The next call uses the same unchanged
    // descriptor and succeeds, which also proves that the base of the checks above is valid.
    device->faults().failAllocation(1);
    EXPECT_TRUE(bad([](TextureDescriptor&) {}));
    EXPECT_FALSE(bad([](TextureDescriptor&) {}));
    EXPECT_EQ(pixelFormatFromRaw(71), PixelFormat::rgba8Unorm_srgb);
    // A raw value without a known format gives an empty optional, so callers have to test it
    // before use.
    EXPECT_EQ(pixelFormatFromRaw(72), std::nullopt);
}

struct BlitTests : ::testing::Test {
    std::shared_ptr<Device> device = Device::createSystemDefault();
    // Members are initialised in the order they are declared, so the device has to stay above the
    // queue that is made from it.
    std::shared_ptr<CommandQueue> queue = device->makeCommandQueue();

    template <class Encode>
    void blit(Encode&& encode) {
        // Runs a whole command buffer: encode, end the encoder, commit, then wait. Because of the
        // wait, buffers and textures can be read as soon as this returns. A failed ASSERT leaves
        // this function but not the calling test, which goes on to its own checks.
        auto cb = queue->makeCommandBuffer();
        auto enc = cb->makeBlitCommandEncoder();
        encode(*enc);
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        ASSERT_EQ(cb->status(), CommandBufferStatus::completed)
            << (cb->error() ? cb->error()->description : "");
    }
};

TEST_F(BlitTests, FillAndCopyBuffers) {
    auto a = device->makeBuffer(64), b = device->makeBuffer(64);
    // The fill covers bytes 8 to 23 of a, and the copy moves bytes 0 to 31 of a to offset 32 of b,
    // so the pattern lands at 40 to 55. If the clearing fill ran before the copy, b would be zero
    // throughout.
    blit([&](BlitEncoder& e) {
        e.fill(a, 8, 16, 0xAB);
        e.copy(a, 0, b, 32, 32); // ordered after the fill
        e.fill(a, 0, 64, 0);
    });
    const auto* pb = b->contentsAs<std::uint8_t>();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(pb[i], (i >= 40 && i < 56) ? 0xAB : 0) << i;
    EXPECT_EQ(a->contentsAs<std::uint8_t>()[10], 0);
    // This command buffer is not committed: the ranges are checked while encoding, so the
    // exceptions come from the calls themselves.
    auto cb = queue->makeCommandBuffer();
    auto e = cb->makeBlitCommandEncoder();
    EXPECT_THROW(e->fill(a, 60, 5, 1), std::out_of_range);
    // An offset past the end is refused even for zero bytes.
    EXPECT_THROW(e->fill(a, 65, 0, 1), std::out_of_range);
    EXPECT_THROW(e->copy(a, 0, b, 33, 32), std::out_of_range);
    // SIZE_MAX + 2 wraps around to 1, so a check that simply adds offset and length would let this
    // through.
    EXPECT_THROW(e->fill(a, SIZE_MAX, 2, 1), std::out_of_range);
}

TEST_F(BlitTests, TexturesToBuffersAndBack) {
    auto t = device->makeTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 4, 3, false));
    auto t2 = device->makeTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 4, 3, false));
    std::vector<std::uint8_t> src(6 * 2 * 4);
    // Values run from 1 to 48, so copied bytes differ from the zero of untouched texels. The rows
    // are 6 texels long but 2 are used, so ignoring the pitch would bring in wrong values.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::uint8_t(i + 1);
    auto staging = device->makeBuffer(src.data(), src.size());
    // The rows take 16 bytes at a pitch of 20, so the readback also shows whether the destination
    // pitch is respected.
    auto readback = device->makeBuffer(20 * 3);
    blit([&](BlitEncoder& e) {
        // 2 x 2 texels from a source pitch of 24 bytes into (1, 1).
        e.copy(staging, 0, 24, Size{2, 2, 1}, t, 0, 0, Origin{1, 1, 0});
        e.copy(t, 0, 0, Origin{0, 0, 0}, Size{4, 3, 1}, t2, 0, 0, Origin{0, 0, 0});
        e.copy(t2, 0, 0, Origin{0, 0, 0}, Size{4, 3, 1}, readback, 0, 20);
    });
    const auto* r = readback->contentsAs<std::uint8_t>();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) {
                const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
                // Texel (2, 2) comes from source row 1, column 1: its first byte is at 24 + 4 = 28
                // and holds 29.
                const int expected = inside ? src[(y - 1) * 24 + (x - 1) * 4 + c] : 0;
                ASSERT_EQ(r[y * 20 + x * 4 + c], expected) << x << "," << y << "," << c;
            }
    auto cb = queue->makeCommandBuffer();
    auto e = cb->makeBlitCommandEncoder();
    // Columns 1 to 4 pass the width of 4, although the source buffer is large enough.
    EXPECT_THROW(e->copy(staging, 0, 24, Size{4, 2, 1}, t, 0, 0, Origin{1, 0, 0}), std::out_of_range);
    // The last row needs no padding, so the copy takes 2 * 20 + 16 = 56 bytes. From offset 5 it
    // ends at 61, one byte past the 60 available.
    EXPECT_THROW(e->copy(t, 0, 0, Origin{0, 0, 0}, Size{4, 3, 1}, readback, 5, 20), std::out_of_range);
    // A pitch of 8 is shorter than the 16 bytes of a row, so rows would overlap.
    EXPECT_THROW(e->copy(t, 0, 0, Origin{0, 0, 0}, Size{4, 3, 1}, readback, 0, 8), std::out_of_range);
}

TEST_F(BlitTests, MipmapsAverageInLinearSpace) {
    TextureDescriptor d = TextureDescriptor::texture2D(PixelFormat::rgba32Float, 5, 3, true);
    d.textureType = TextureType::type2DArray;
    d.arrayLength = 2;
    auto t = device->makeTexture(d);
    ASSERT_TRUE(t);
    for (std::uint32_t s = 0; s < 2; ++s)
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 0; x < 5; ++x)
                t->write(float4(float(x + 10 * y), float(s), 1, 1), uint2(x, y), s);
    auto srgb = device->makeTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm_srgb, 2, 2, true));
    const std::uint8_t px[16] = {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255};
    srgb->replaceRegion(Region::make2D(0, 0, 2, 2), 0, px, 8);
    blit([&](BlitEncoder& e) {
        e.generateMipmaps(t);
        e.generateMipmaps(srgb);
    });
    // Level 1 is 2 x 1: the last column folds the odd fifth column in, the row folds all three rows.
    EXPECT_FLOAT_EQ(t->read(uint2(0, 0), 1, 1).x, (0 + 1 + 10 + 11 + 20 + 21) / 6.0f);
    // Nine texels weigh the same here, and their sum of 117 gives 13. The green channel checked
    // next holds the slice number, so it would show any mixing of slices.
    EXPECT_FLOAT_EQ(t->read(uint2(1, 0), 1, 1).x, (2 + 3 + 4 + 12 + 13 + 14 + 22 + 23 + 24) / 9.0f);
    EXPECT_FLOAT_EQ(t->read(uint2(1, 0), 1, 1).y, 1.0f);
    // Level 2 is made from level 1: (10.5 + 13) / 2 = 11.75. Averaging the 15 texels of level 0
    // directly would give 12.
    EXPECT_FLOAT_EQ(t->read(uint2(0, 0), 0, 2).x, (10.5f + 13.0f) / 2); // the two texels of level 1
    // Black and white average to linear 0.5, stored as sRGB 188.
    std::uint8_t top[4];
    srgb->getBytes(top, 4, Region::make2D(0, 0, 1, 1), 1);
    // Averaging the stored bytes would give about 128 instead. Alpha is 255 in the source texels
    // and stays so.
    EXPECT_EQ(top[0], 188);
    EXPECT_EQ(top[3], 255);
}

} // namespace
