// Radiance statistics: mean over all pixels, maximum, black fraction, the histogram median, the fixed
// partition and the empty image.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "pathtracer/RadianceStats.hpp"

using namespace qm;
namespace RS = qm::RadianceStatistics;

namespace {

// A pixel of mean luminance L (grey) with n samples.
float4 grey(float L, float n = 2.0f) {
    // Holds sums, not means: grey(8) is (16, 16, 16, 2). The luminance weights add up to 1, so a
    // grey pixel has luminance L again once it is divided by n.
    return float4(float3(L * n), n);
}

TEST(RadianceStats, PartCounts) {
    struct Case {
        std::uint64_t pixels, parts;
    } cases[] = {{0, 1},           {65535, 1},           {65536, 1},    {131072, 2},
                 {1280 * 720, 14}, {(1u << 22) - 1, 63}, {1u << 22, 64}};
    // One part per full 65536 pixels and at least one: 1280 * 720 = 921600 pixels make 14.06, so
    // 14 parts. One pixel short of 2^22 still gives 63.
    for (const Case& c : cases) EXPECT_EQ(RS::partCount(c.pixels), c.parts) << c.pixels;
}

TEST(RadianceStats, BinsAreSixtyFourPerStopWithEndBins) {
    // The bin is 64 * (log2 L + 32), so luminance 1 falls in bin 2048 and each doubling moves 64
    // bins up.
    EXPECT_EQ(RS::luminanceBin(1.0f), 64 * 32);
    EXPECT_EQ(RS::luminanceBin(2.0f), 64 * 33);
    // 40 stops below 1 would be bin -512 and 40 above would be 4608; both are clamped to the ends
    // of the 4096 bins.
    EXPECT_EQ(RS::luminanceBin(std::exp2(-40.0f)), 0);
    EXPECT_EQ(RS::luminanceBin(std::exp2(40.0f)), 4095);
    // The logarithm of infinity is infinite too, and converting that to an integer is undefined in
    // C++, so it must be caught before the conversion.
    EXPECT_EQ(RS::luminanceBin(std::numeric_limits<float>::infinity()), 4095);
    EXPECT_EQ(RS::luminanceBin(std::numeric_limits<float>::denorm_min()), 0);
}

TEST(RadianceStats, UniformImage) {
    for (float L : {0.37f, 1.0f, 3243.0f, 1e-6f}) {
        const std::vector<float4> img(100, grey(L));
        const RadianceStats s = RS::compute(img.data(), img.size());
        EXPECT_NEAR(s.mean, L, L * 1e-5f);
        EXPECT_NEAR(s.max, L, L * 1e-6f);
        EXPECT_EQ(s.blackFraction, 0.0f);
        // The median is the centre of a bin, not a pixel's value. A bin spans 1/64 stop, so the
        // centre is at most 1/128 stop from L; the rest is float slack.
        EXPECT_LE(std::fabs(std::log2(s.median / L)), 1.0f / 128.0f + 1e-6f) << L;
    }
}

TEST(RadianceStats, MoreThanHalfBlackHasMedianZero) {
    std::vector<float4> img(5, float4(0.0f)); // no samples
    img.push_back(grey(0.0f));                // samples, but black
    for (int i = 0; i < 5; ++i) img.push_back(grey(8.0f));
    const RadianceStats s = RS::compute(img.data(), img.size());
    // Six of the eleven pixels are black, which already passes half (5), so the median is 0
    // without a look at the histogram.
    EXPECT_EQ(s.median, 0.0f);
    EXPECT_NEAR(s.blackFraction, 6.0f / 11.0f, 1e-6f);
    // Black pixels and those without samples count in the divisor: five pixels of 8 give 40 over
    // all 11.
    EXPECT_NEAR(s.mean, 40.0f / 11.0f, 1e-5f);
    EXPECT_EQ(s.max, 8.0f);
}

TEST(RadianceStats, MedianWalksFromTheBlackCount) {
    // 3 black, then luminances 1, 2, 4, 8: n = 7, half = 3; the fourth pixel in order (luminance 1) is the
    // first to pass half.
    std::vector<float4> img = {float4(0.0f), float4(0.0f), float4(0.0f), grey(8.0f),
                               grey(2.0f),   grey(1.0f),   grey(4.0f)};
    RadianceStats s = RS::compute(img.data(), img.size());
    // Luminance 1 is in bin 2048, whose centre is half a bin up: 2^(0.5 / 64), about 1.0054.
    EXPECT_NEAR(s.median, std::exp2(0.5f / 64.0f), 1e-6f);
    img.push_back(grey(16.0f)); // n = 8, half = 4: now the pixel of luminance 2
    s = RS::compute(img.data(), img.size());
    // The three black pixels and luminance 1 only reach 4, which does not exceed half, so the walk
    // goes on to the bin of luminance 2.
    EXPECT_NEAR(s.median, std::exp2(1.0f + 0.5f / 64.0f), 1e-5f);
}

TEST(RadianceStats, LuminanceUsesRec709Weights) {
    // Each pixel has a mean of 1 in a single channel, so its luminance is that channel's weight.
    // Without the division by w, green would give 1.4304 as the maximum.
    const std::vector<float4> img = {float4(1.0f, 0.0f, 0.0f, 1.0f), float4(0.0f, 2.0f, 0.0f, 2.0f),
                                     float4(0.0f, 0.0f, 3.0f, 3.0f)};
    const RadianceStats s = RS::compute(img.data(), img.size());
    EXPECT_NEAR(s.mean, (0.2126f + 0.7152f + 0.0722f) / 3.0f, 1e-6f);
    EXPECT_NEAR(s.max, 0.7152f, 1e-6f);
}

TEST(RadianceStats, EmptyImageIsAllZero) {
    // No pixels come with a null pointer, so nothing may be read and the mean must not divide by
    // the count.
    const RadianceStats s = RS::compute(nullptr, 0);
    EXPECT_EQ(s.mean, 0.0f);
    EXPECT_EQ(s.median, 0.0f);
    EXPECT_EQ(s.max, 0.0f);
    EXPECT_EQ(s.blackFraction, 0.0f);
}

TEST(RadianceStats, SameResultForOneAndEightThreads) {
    std::mt19937 rng(99);
    std::lognormal_distribution<float> lum(0.0f, 3.0f);
    // 300000 pixels make four parts, so there are partial sums to merge. Float addition depends on
    // its order, hence the exact comparisons below hold only if the split and the merge order do
    // not follow the thread count.
    std::vector<float4> img(300000);
    // Every eleventh pixel is black, and the others carry 1 to 5 samples, so the division by
    // weight varies as well.
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = i % 11 == 0 ? float4(0.0f) : grey(lum(rng), float(1 + i % 5));
    RadianceStats one, eight;
    tbb::task_arena(1).execute([&] { one = RS::compute(img.data(), img.size()); });
    tbb::task_arena(8).execute([&] { eight = RS::compute(img.data(), img.size()); });
    EXPECT_EQ(one.mean, eight.mean);
    EXPECT_EQ(one.median, eight.median);
    EXPECT_EQ(one.max, eight.max);
    EXPECT_EQ(one.blackFraction, eight.blackFraction);
    EXPECT_NEAR(one.blackFraction, 1.0f / 11.0f, 1e-4f);
}

TEST(RadianceStats, OnTheQueue) {
    auto device = gpu::Device::createSystemDefault();
    auto queue = device->makeCommandQueue();
    const std::vector<float4> img = {grey(1.0f), grey(3.0f)};
    auto accum = device->makeBuffer(img.data(), img.size() * sizeof(float4));
    const RadianceStats s = RS::computeOnQueue(queue, accum, 2, 1);
    EXPECT_NEAR(s.mean, 2.0f, 1e-6f);
    EXPECT_EQ(s.max, 3.0f);
    // A frame larger than the buffer, or no buffer, gives nothing rather than reading past it.
    EXPECT_EQ(RS::computeOnQueue(queue, accum, 2, 2).max, 0.0f);
    // A missing buffer gives the all-zero result instead of an error.
    EXPECT_EQ(RS::computeOnQueue(queue, nullptr, 2, 1).max, 0.0f);
}

} // namespace
