// The automatic white balance's measurement: which pixels count, the albedo floor, the brightness cap, the
// fixed partition (the same sums for any thread count) and the ordering with queued work.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/SceneWhiteBalance.hpp"

using namespace qm;

namespace {

// Checks how the light colour of a rendered frame is measured from two per-pixel sums, radiance
// and albedo, and how the result is stored. Frame builds those sums in plain vectors, with the
// sample count in the fourth component of one and distance times count in that of the other, and
// hands both to the measurement directly. The first tests cover the split into parts, the next
// ones the arithmetic and its rejections. The queue tests put the same layout into device buffers,
// where the measurement must wait its turn, and then check that a previous value is replaced,
// blended or kept.
struct Frame {
    std::vector<float4> accum, guideA;

    // A pixel with `count` samples of mean radiance `radiance`, mean albedo `albedo` and mean distance `d`.
    void add(float3 radiance, float3 albedo, float d = 3.0f, float count = 4.0f) {
        accum.push_back(float4(radiance * count, count));
        guideA.push_back(float4(albedo * count, d * count));
    }
    std::optional<float3> measure() const {
        return SceneWhiteBalance::measure(accum.data(), guideA.data(), accum.size());
    }
};

// One part per full 32768 pixels, at least 1 and at most 64: 65535 still gives 1, 1280 x 720 =
// 921600 gives 28 (28.1 rounded down), and 4096 x 2048 would give 256 but stops at 64.
TEST(SceneWhiteBalancePartition, PartCounts) {
    struct Case {
        std::uint64_t pixels, parts;
    } cases[] = {{1, 1},           {32767, 1},           {65535, 1},     {65536, 2},
                 {1280 * 720, 28}, {(1u << 21) - 1, 63}, {1u << 21, 64}, {4096ull * 2048ull, 64}};
    for (const Case& c : cases) EXPECT_EQ(SceneWhiteBalance::partCount(c.pixels), c.parts) << c.pixels;
}

TEST(SceneWhiteBalancePartition, PartsTileThePixelsInOrder) {
    // 100003 pixels make three parts and do not divide evenly by three, so the ranges must absorb
    // a remainder without a gap or an overlap.
    const std::uint64_t n = 100003;
    const std::uint64_t p = SceneWhiteBalance::partCount(n);
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < p; ++i) {
        const auto r = SceneWhiteBalance::partRange(n, p, i);
        EXPECT_EQ(r.begin, next);
        EXPECT_GT(r.end, r.begin);
        next = r.end;
    }
    EXPECT_EQ(next, n);
}

// The mean radiance is (0.25, 0.125, 0.0625) and the albedo 0.5, so a pixel's ratio is (0.5, 0.25,
// 0.125). The result is the sum over the ten pixels, not their mean.
TEST(SceneWhiteBalance, UniformSurfaceMeasuresItsLightTimesThePixelCount) {
    Frame f;
    for (int i = 0; i < 10; ++i) f.add(float3(0.5f, 0.25f, 0.125f) * 0.5f, float3(0.5f));
    const auto m = f.measure();
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->x, 5.0f, 1e-5f);
    EXPECT_NEAR(m->y, 2.5f, 1e-5f);
    EXPECT_NEAR(m->z, 1.25f, 1e-5f);
}

TEST(SceneWhiteBalance, SkyPixelsAndPixelsWithoutSamplesDropOut) {
    Frame sky;
    sky.add(float3(1.0f), float3(0.5f), 1000.0f);
    sky.add(float3(1.0f), float3(0.5f), 5000.0f);
    sky.add(float3(1.0f), float3(0.5f), 3.0f, 0.0f);
    EXPECT_EQ(sky.measure(), std::nullopt);

    Frame mixed = sky;
    // A distance of 999 still counts as a surface while 1000 above is already sky. With albedo 1
    // the one surviving pixel gives back its own radiance.
    mixed.add(float3(0.1f, 0.2f, 0.3f), float3(1.0f), 999.0f);
    const auto m = mixed.measure();
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->x, 0.1f, 1e-6f);
    EXPECT_NEAR(m->z, 0.3f, 1e-6f);
}

TEST(SceneWhiteBalance, DarkAlbedoIsFlooredPerChannel) {
    Frame f;
    f.add(float3(0.02f, 0.04f, 0.03f), float3(0.0f, 0.01f, 0.03f));
    const auto m = f.measure();
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->x, 1.0f, 1e-5f);
    EXPECT_NEAR(m->y, 2.0f, 1e-5f);
    EXPECT_NEAR(m->z, 1.0f, 1e-5f);
}

TEST(SceneWhiteBalance, NoPixelCountsBrighterThanFourTimesTheMean) {
    Frame f;
    for (int i = 0; i < 99; ++i) f.add(float3(0.5f), float3(0.5f));
    f.add(float3(50.0f, 50.0f, 0.0f), float3(0.5f)); // ratio (100, 100, 0), luminance 92.78
    const auto m = f.measure();
    ASSERT_TRUE(m);
    // The mean behind the cap includes the bright pixel itself: 4 x (99 + 92.78) / 100 = 7.67.
    // That pixel is scaled as a whole, which keeps its hue, so red gains 100 x 7.67 / 92.78 = 8.27
    // on top of 99 and blue gains nothing.
    const double lum = 0.2126 * 100 + 0.7152 * 100;
    const double cap = 4.0 * (99.0 + lum) / 100.0;
    EXPECT_NEAR(m->x, 99.0 + 100.0 * cap / lum, 1e-3);
    EXPECT_NEAR(m->z, 99.0, 1e-3);
}

TEST(SceneWhiteBalance, NonFiniteRatiosAreSkippedAndEmptyResultsFail) {
    const float inf = std::numeric_limits<float>::infinity();
    Frame f;
    // One infinite channel discards the pixel together with its two finite channels; otherwise the
    // infinity would spread into the sums and into the mean that sets the cap.
    f.add(float3(inf, 1.0f, 1.0f), float3(0.5f));
    f.add(float3(std::numeric_limits<float>::quiet_NaN()), float3(0.5f));
    EXPECT_EQ(f.measure(), std::nullopt);
    f.add(float3(0.2f), float3(0.5f));
    const auto m = f.measure();
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->y, 0.4f, 1e-6f);

    // A channel without light (a pure green scene) gives no usable hue.
    Frame green;
    green.add(float3(0.0f, 1.0f, 0.0f), float3(0.5f));
    EXPECT_EQ(green.measure(), std::nullopt);
    EXPECT_EQ(SceneWhiteBalance::measure(nullptr, nullptr, 4), std::nullopt);
    EXPECT_EQ(SceneWhiteBalance::measure(f.accum.data(), f.guideA.data(), 0), std::nullopt);
}

TEST(SceneWhiteBalance, HugeSumsKeepTheirHue) {
    Frame f;
    // Eight pixels of a quarter of the float maximum add up to twice that maximum in red, so the
    // plain sum does not fit a float. The result has to be scaled down by one factor for the three
    // channels, which is why the ratios are tested and not the amounts.
    const float big = std::numeric_limits<float>::max() / 4.0f;
    for (int i = 0; i < 8; ++i) f.add(float3(big, big / 2.0f, big / 4.0f), float3(1.0f), 3.0f, 1.0f);
    const auto m = f.measure();
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::isfinite(m->x) && std::isfinite(m->y) && std::isfinite(m->z));
    EXPECT_NEAR(m->y / m->x, 0.5f, 1e-5f);
    EXPECT_NEAR(m->z / m->x, 0.25f, 1e-5f);
}

TEST(SceneWhiteBalance, SameSumsForOneAndEightThreads) {
    Frame f;
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int n = 300000; // nine parts
    for (int i = 0; i < n; ++i) {
        const float3 albedo(u(rng), u(rng), u(rng));
        // About one pixel in a hundred is far brighter than the rest and about one in five lies at
        // sky distance, so the cap and the rejection both take part in the comparison.
        const float3 radiance = float3(u(rng), u(rng), u(rng)) * (u(rng) < 0.01f ? 500.0f : 2.0f);
        f.add(radiance, albedo, u(rng) < 0.2f ? 2000.0f : 5.0f, float(1 + i % 7));
    }
    std::optional<float3> one, eight;
    // Float addition depends on its order, so exact equality holds only if the parts and the order
    // of joining them do not follow the thread count.
    tbb::task_arena(1).execute([&] { one = f.measure(); });
    tbb::task_arena(8).execute([&] { eight = f.measure(); });
    ASSERT_TRUE(one && eight);
    EXPECT_EQ(one->x, eight->x);
    EXPECT_EQ(one->y, eight->y);
    EXPECT_EQ(one->z, eight->z);
}

class SceneWhiteBalanceQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = gpu::Device::createSystemDefault();
        queue_ = device_->makeCommandQueue();
        accum_ = device_->makeBuffer(W * H * sizeof(float4));
        guideA_ = device_->makeBuffer(W * H * sizeof(float4));
    }
    static constexpr std::int64_t W = 4, H = 3;
    std::shared_ptr<gpu::Device> device_;
    std::shared_ptr<gpu::CommandQueue> queue_;
    std::shared_ptr<gpu::Buffer> accum_, guideA_;
};

TEST_F(SceneWhiteBalanceQueueTest, MeasuresAfterTheWorkQueuedBefore) {
    // Work committed earlier writes the frame late; the measurement must see it.
    auto writer = queue_->makeCommandBuffer();
    // The sleep keeps the frame unwritten for a while after commit, so a measurement that did not
    // wait for the queue would read the buffers too early. The pixel has two samples, a mean
    // distance of 10 / 2 = 5 and the ratio (1, 2, 3), since the count cancels; twelve pixels give
    // 12 in red and 36 in blue.
    writer->encodeWork([a = accum_, g = guideA_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (std::int64_t i = 0; i < W * H; ++i) {
            a->contentsAs<float4>()[i] = float4(1.0f, 2.0f, 3.0f, 2.0f);
            g->contentsAs<float4>()[i] = float4(1.0f, 1.0f, 1.0f, 10.0f);
        }
    });
    writer->commit();
    const auto m = SceneWhiteBalance::measureOnQueue(queue_, accum_, guideA_, W, H);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->x, 12.0f * 1.0f, 1e-5f);
    EXPECT_NEAR(m->z, 12.0f * 3.0f, 1e-5f);
}

TEST_F(SceneWhiteBalanceQueueTest, MissingOrShortBuffersAndFailedCommandBuffersMeasureNothing) {
    for (std::int64_t i = 0; i < W * H; ++i) {
        accum_->contentsAs<float4>()[i] = float4(1.0f, 1.0f, 1.0f, 1.0f);
        guideA_->contentsAs<float4>()[i] = float4(0.5f, 0.5f, 0.5f, 1.0f);
    }
    // Success with the intact arguments comes first, so that the refusals below can be blamed on
    // the one thing changed in each call.
    EXPECT_TRUE(SceneWhiteBalance::measureOnQueue(queue_, accum_, guideA_, W, H));
    EXPECT_FALSE(SceneWhiteBalance::measureOnQueue(queue_, nullptr, guideA_, W, H));
    // 4 x 4 needs 16 pixels but the buffers hold 12; reading on would run past their end.
    EXPECT_FALSE(SceneWhiteBalance::measureOnQueue(queue_, accum_, guideA_, W, H + 1));
    EXPECT_FALSE(SceneWhiteBalance::measureOnQueue(queue_, accum_, guideA_, 0, H));
    device_->faults().failCommandBuffer = true;
    EXPECT_FALSE(SceneWhiteBalance::measureOnQueue(queue_, accum_, guideA_, W, H));
    device_->faults().reset();
}

TEST_F(SceneWhiteBalanceQueueTest, UpdateBlendsAndAFailedMeasurementKeepsThePreviousValue) {
    for (std::int64_t i = 0; i < W * H; ++i) {
        accum_->contentsAs<float4>()[i] = float4(2.0f, 1.0f, 1.0f, 1.0f);
        guideA_->contentsAs<float4>()[i] = float4(1.0f, 1.0f, 1.0f, 1.0f);
    }
    // Twelve pixels with the ratio (2, 1, 1). These small whole numbers are exact in float, so the
    // comparisons below need no tolerance.
    const float3 measured(24.0f, 12.0f, 12.0f);
    std::optional<float3> illuminant;
    ASSERT_TRUE(SceneWhiteBalance::updateInto(illuminant, 0.5f, queue_, accum_, guideA_, W, H));
    EXPECT_EQ(illuminant, std::optional<float3>(measured)); // nothing to blend with yet

    const float3 previous(1.0f, 1.0f, 2.0f);
    illuminant = previous;
    ASSERT_TRUE(SceneWhiteBalance::updateInto(illuminant, 0.25f, queue_, accum_, guideA_, W, H));
    EXPECT_EQ(illuminant, std::optional<float3>(Exposure::mixIlluminant(previous, measured, 0.25f)));

    illuminant = previous;
    ASSERT_TRUE(SceneWhiteBalance::measureInto(illuminant, queue_, accum_, guideA_, W, H));
    EXPECT_EQ(illuminant, std::optional<float3>(measured)); // the measurement itself replaces

    // An image of sky only: nothing is measured and the previous value stays.
    for (std::int64_t i = 0; i < W * H; ++i) guideA_->contentsAs<float4>()[i].w = 5000.0f;
    illuminant = previous;
    EXPECT_FALSE(SceneWhiteBalance::updateInto(illuminant, 0.25f, queue_, accum_, guideA_, W, H));
    EXPECT_FALSE(SceneWhiteBalance::measureInto(illuminant, queue_, accum_, guideA_, W, H));
    EXPECT_EQ(illuminant, std::optional<float3>(previous));
}

} // namespace
