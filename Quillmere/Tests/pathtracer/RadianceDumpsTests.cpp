// The radiance ("QMDP") and guide ("QMDG") dumps: header bytes, float order, means, file-system errors and
// the read-back failures.
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "pathtracer/RadianceDumps.hpp"
#include "pathtracer/RendererError.hpp"

using namespace qm;
namespace fs = std::filesystem;

namespace {

// Puts the value together from the lowest byte up, so the result does not depend on the host's
// byte order: the bytes 4, 3, 2, 1 give 0x01020304. The index is not checked, so at + 3 must lie
// inside b.
std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

float f32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::bit_cast<float>(u32At(b, at));
}

// Steps four bytes at a time and drops a tail of one to three bytes. A dump cut mid-float would
// therefore only look shorter here, which is why the layout tests check the total size first.
std::vector<float> floatsAfterHeader(const std::vector<std::uint8_t>& b) {
    std::vector<float> out;
    for (std::size_t at = RadianceDumps::kHeaderBytes; at + 4 <= b.size(); at += 4)
        out.push_back(f32At(b, at));
    return out;
}

// A path that cannot be opened gives an empty vector rather than an error, so callers assert the
// size before they index into the result.
std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RadianceDump, TwoByOneLayout) {
    const std::vector<float4> src = {float4(2.0f, 4.0f, 6.0f, 2.0f), float4(1.0f, 2.0f, 3.0f, 0.0f)};
    // The four bytes of the sample count all differ, so a swapped order shows: the header must end
    // in 4, 3, 2, 1.
    const auto b = RadianceDumps::radianceDumpBytes(src, 2, 1, 0x01020304u);
    // 16 header bytes, then 2 pixels of 3 floats of 4 bytes each, which is 24. The weight itself
    // is not written.
    ASSERT_EQ(b.size(), 16u + 24u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QMDP");
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 4, b.begin() + 16),
              (std::vector<std::uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1}));
    // R, G, B per pixel; a pixel without weight is divided by 1e-30 (its sums are what they are).
    EXPECT_EQ(floatsAfterHeader(b),
              (std::vector<float>{1.0f, 2.0f, 3.0f, 1.0f / 1e-30f, 2.0f / 1e-30f, 3.0f / 1e-30f}));
}

TEST(RadianceDump, DenoisedSourcesWithUnitWeightKeepTheirValues) {
    // The middle pixel has zero sums and zero weight. Divided by the tiny floor instead of by zero
    // it stays 0, where 0 / 0 would give NaN and fail the comparison.
    const std::vector<float4> src = {float4(0.5f, 0.25f, 0.125f, 1.0f), float4(0.0f),
                                     float4(7.0f, 8.0f, 9.0f, 1.0f)};
    // One wide and three high, so swapping width and height in the header would be noticed.
    const auto b = RadianceDumps::radianceDumpBytes(src, 1, 3, 5);
    EXPECT_EQ(u32At(b, 4), 1u);
    EXPECT_EQ(u32At(b, 8), 3u);
    EXPECT_EQ(floatsAfterHeader(b), (std::vector<float>{0.5f, 0.25f, 0.125f, 0, 0, 0, 7, 8, 9}));
}

TEST(GuideDump, TwoByOneLayout) {
    // Only the weight 4 of the accumulation matters here. It divides both guides, so 12 becomes 3
    // and 8 becomes 2, while the nines must not turn up in the output.
    const std::vector<float4> accum = {float4(9.0f, 9.0f, 9.0f, 4.0f), float4(0.0f)};
    const std::vector<float4> guideA = {float4(2.0f, 1.0f, 0.4f, 12.0f), float4(0.0f)};
    const std::vector<float4> guideB = {float4(0.0f, 4.0f, 0.0f, 8.0f), float4(0.0f)};
    const auto b = RadianceDumps::guideDumpBytes(accum, guideA, guideB, 2, 1, 4);
    // Each pixel takes eight floats, four from each guide: 2 * 8 * 4 = 64 bytes after the header.
    ASSERT_EQ(b.size(), 16u + 64u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QMDG");
    EXPECT_EQ(u32At(b, 4), 2u);
    EXPECT_EQ(u32At(b, 8), 1u);
    EXPECT_EQ(u32At(b, 12), 4u);
    const std::vector<float> f = floatsAfterHeader(b);
    EXPECT_EQ(std::vector<float>(f.begin(), f.begin() + 8),
              (std::vector<float>{0.5f, 0.25f, 0.1f, 3.0f, 0.0f, 1.0f, 0.0f, 2.0f}));
    EXPECT_EQ(std::vector<float>(f.begin() + 8, f.end()), std::vector<float>(8, 0.0f));
}

TEST(Dumps, SourcesShorterThanTheImageAreRefused) {
    const std::vector<float4> three(3);
    // 2 x 2 needs four pixels and the source has three; the guide case below needs four as 4 x 1.
    EXPECT_THROW(RadianceDumps::radianceDumpBytes(three, 2, 2, 0), std::length_error);
    EXPECT_THROW(RadianceDumps::guideDumpBytes(three, three, three, 4, 1, 0), std::length_error);
    // With height 0 the pixel count is 0, which three pixels would cover. The refusal must come
    // from the width, since 2^32 does not fit the header's 32-bit field.
    EXPECT_THROW(RadianceDumps::radianceDumpBytes(three, std::int64_t(1) << 32, 0, 0), std::length_error);
    // An empty image is valid and gives the bare header, even though the source holds more pixels
    // than needed.
    EXPECT_EQ(RadianceDumps::radianceDumpBytes(three, 0, 0, 0).size(), 16u);
}

class DumpFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test programs that run at the same time out of
        // each other's folders.
        dir_ = fs::temp_directory_path() / ("qm-dumps-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so files left by an earlier run are removed before
        // the folder is made.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        device_ = gpu::Device::createSystemDefault();
        queue_ = device_->makeCommandQueue();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The buffer is exactly as long as the vector, which lets GuideReadBackFailures make one that
    // is too short for its image.
    std::shared_ptr<gpu::Buffer> frame(const std::vector<float4>& v) {
        return device_->makeBuffer(v.data(), v.size() * sizeof(float4));
    }

    fs::path dir_;
    std::shared_ptr<gpu::Device> device_;
    std::shared_ptr<gpu::CommandQueue> queue_;
};

TEST_F(DumpFileTest, DumpLinearWritesAfterTheQueuedWorkDirectlyUnderThePath) {
    auto accum = frame(std::vector<float4>(2, float4(0.0f)));
    auto writer = queue_->makeCommandBuffer();
    // The lambda holds its own shared pointer, so the buffer lives until the queued work has run.
    writer->encodeWork([accum] {
        // The delay makes it very likely that the dump is asked for before the second pixel is
        // written. A dump that did not wait for the queue would then read zeros there.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        accum->contentsAs<float4>()[1] = float4(3.0f, 6.0f, 9.0f, 3.0f);
    });
    writer->commit();
    const fs::path path = dir_ / "linear.qmdp";
    { std::ofstream(path) << "an older, longer file that must be replaced entirely"; }
    RadianceDumps::dumpLinear(path.string(), queue_, accum, 2, 1, 3);
    const auto b = readFile(path);
    // The text written before is longer than 40 bytes, so a file overwritten without being cut
    // would fail here.
    ASSERT_EQ(b.size(), 40u);
    EXPECT_EQ(u32At(b, 12), 3u);
    EXPECT_EQ(floatsAfterHeader(b), (std::vector<float>{0, 0, 0, 1, 2, 3}));
    // The dump must be the only entry in the folder, with no temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(DumpFileTest, DumpGuidesCopiesTheSecondGuide) {
    auto accum = frame({float4(1.0f, 1.0f, 1.0f, 2.0f)});
    auto guideA = frame({float4(1.0f, 0.5f, 0.25f, 8.0f)});
    // Unlike the buffers from frame, this one is in private storage, and its values must reach the
    // file all the same. 16 bytes are one float4, the single pixel of this image.
    auto guideB = device_->makeBuffer(16, gpu::StorageMode::private_);
    *guideB->contentsAs<float4>() = float4(0.0f, 2.0f, 0.0f, 0.5f);
    const fs::path path = dir_ / "guides.qmdg";
    RadianceDumps::dumpGuides(path.string(), queue_, accum, guideA, guideB, 1, 1, 2);
    const auto b = readFile(path);
    ASSERT_EQ(b.size(), 16u + 32u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QMDG");
    EXPECT_EQ(floatsAfterHeader(b), (std::vector<float>{0.5f, 0.25f, 0.125f, 4.0f, 0.0f, 1.0f, 0.0f, 0.25f}));
}

TEST_F(DumpFileTest, FileSystemErrorsPassThrough) {
    auto accum = frame(std::vector<float4>(1));
    // SetUp makes only dir_, so the parent folder of this path does not exist.
    const fs::path path = dir_ / "missing-folder" / "linear.qmdp";
    try {
        RadianceDumps::dumpLinear(path.string(), queue_, accum, 1, 1, 0);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        // The error must carry the path as the caller gave it, not the name of some intermediate
        // file.
        EXPECT_EQ(e.path1(), path);
    }
    EXPECT_THROW(RadianceDumps::dumpGuides(path.string(), queue_, accum, accum, accum, 1, 1, 0),
                 fs::filesystem_error);
}

TEST_F(DumpFileTest, GuideReadBackFailures) {
    auto accum = frame(std::vector<float4>(4));
    const std::string path = (dir_ / "guides.qmdg").string();
    // Demands the exact message and also that no file exists afterwards, so the guides have to be
    // read back before the output is created. ADD_FAILURE does not throw, so a call that wrongly
    // succeeds is still checked for a file.
    const auto expectFailure = [&](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const RendererError& e) {
            EXPECT_STREQ(e.what(), "could not read back the guides");
        }
        EXPECT_FALSE(fs::exists(path));
    };
    expectFailure([&] { RadianceDumps::dumpGuides(path, queue_, accum, accum, nullptr, 2, 2, 0); });
    expectFailure([&] {
        // Three pixels for a 2 x 2 image: a second guide that is too short fails just like a
        // missing one.
        RadianceDumps::dumpGuides(path, queue_, accum, accum, frame(std::vector<float4>(3)), 2, 2, 0);
    });
    device_->faults().failBlitEncoder = true;
    expectFailure([&] { RadianceDumps::dumpGuides(path, queue_, accum, accum, accum, 2, 2, 0); });
    // Each fault is cleared before the next is set, so every case below fails for one reason only.
    device_->faults().reset();
    device_->faults().failCommandBuffer = true;
    expectFailure([&] { RadianceDumps::dumpGuides(path, queue_, accum, accum, accum, 2, 2, 0); });
    device_->faults().reset();
    device_->faults().failAllocation(1);
    expectFailure([&] { RadianceDumps::dumpGuides(path, queue_, accum, accum, accum, 2, 2, 0); });
    device_->faults().reset();
    try {
        // The linear dump reports a missing buffer with its own wording, the image rather than the
        // guides.
        RadianceDumps::dumpLinear(path, queue_, nullptr, 2, 2, 0);
        ADD_FAILURE() << "no error";
    } catch (const RendererError& e) {
        EXPECT_STREQ(e.what(), "could not read back the image");
    }
}

} // namespace
