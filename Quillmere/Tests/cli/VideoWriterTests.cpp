/*
 * Encodes short generated clips with VideoWriter and reads the finished files back through
 * probeVideo() or as raw bytes. A writer is built with path, size, frame rate, codec and bit rate,
 * takes frames through appendRGBA() or appendPNG(), and puts the video at its target only on
 * finish(). The tests cover the container's and stream's descriptions, key frames, colour
 * conversion, bit rate rules and what remains on disk after a failure. The fixture gives each test
 * its own folder.
 */
#include "cli/VideoWriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <stb/stb_image_write.h>

#include "cli/PNGWriter.hpp"
#include "fixtures/VideoProbe.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using fixtures::probeVideo;
using fixtures::tagText;
using fixtures::VideoProbe;

class VideoWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests apart when they run at the same time in
        // separate processes.
        folder_ =
            fs::temp_directory_path() / ("qm-video-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A frame whose gradient moves with n, so that the encoder sees motion.
    static std::vector<std::uint8_t> movingFrame(int width, int height, int n) {
        std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
                // The mask wraps the gradient at 256: with n = 0, column 63 holds 252 and column
                // 64 is back at 0. Another n shifts red by 3 and green by 1 per frame.
                p[0] = std::uint8_t((x * 4 + n * 3) & 0xff);
                p[1] = std::uint8_t((y * 5 + n) & 0xff);
                p[2] = std::uint8_t(((x + y) * 2) & 0xff);
                p[3] = 7; // ignored
            }
        }
        return rgba;
    }

    static std::string fileText(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path folder_;
};

// The container's colour box: "colr" with "nclx" (MPEG-4, with the range flag) or "nclc" (QuickTime), then
// primaries, transfer and matrix as 16-bit numbers.
void expectColourBox(const std::string& bytes, bool quickTime) {
    // The offsets below count from the start of this eight-letter match, so the first number
    // stands at 8, the next at 10 and 12, and the flag byte at 14.
    const std::size_t at = bytes.find(quickTime ? "colrnclc" : "colrnclx");
    ASSERT_NE(at, std::string::npos);
    const auto u16 = [&](std::size_t i) {
        // char may be signed, so each byte passes through uint8_t first; otherwise a byte of 0x80
        // or more would spread its sign over the upper bits.
        return (unsigned(std::uint8_t(bytes[i])) << 8) | std::uint8_t(bytes[i + 1]);
    };
    // The value 1 means BT.709 in all three fields.
    EXPECT_EQ(u16(at + 8), 1u);
    EXPECT_EQ(u16(at + 10), 1u);
    EXPECT_EQ(u16(at + 12), 1u);
    if (!quickTime) {
        EXPECT_EQ(std::uint8_t(bytes[at + 14]) & 0x80, 0) << "full-range flag set";
    }
}

TEST_F(VideoWriterTest, CodecAndContainerTableProbesBack) {
    // The container follows from the extension whatever its case: .MOV must give a QuickTime file,
    // .mp4 and .m4v must not. HEVC is expected under the tag hvc1 in both kinds.
    const struct {
        VideoWriter::Codec codec;
        const char* name;
        AVCodecID id;
        int profile;
        const char* tag;
        bool quickTime;
    } cases[] = {
        {VideoWriter::Codec::h264, "walk.mp4", AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH, "avc1", false},
        {VideoWriter::Codec::hevc, "walk.MOV", AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_MAIN, "hvc1", true},
        {VideoWriter::Codec::hevc, "walk.m4v", AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_MAIN, "hvc1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = folder_ / c.name;
        VideoWriter writer(target, 64, 48, 30, c.codec, 0);
        // A requested rate of 0 leaves the choice to chooseBitrate(), and the writer must report
        // the rate it chose.
        EXPECT_EQ(writer.bitrateUsed, VideoWriter::chooseBitrate(c.codec, 0, 30, 64, 48));
        // 30 frames at 30 per second make the duration of 1.0 s checked below.
        for (int n = 0; n < 30; ++n) writer.appendRGBA(movingFrame(64, 48, n));
        EXPECT_FALSE(fs::exists(target)); // only the partial file exists until the end
        EXPECT_TRUE(fs::exists(VideoWriter::partialPath(target)));
        writer.finish();
        EXPECT_EQ(writer.framesWritten, 30);
        EXPECT_FALSE(fs::exists(VideoWriter::partialPath(target)));

        // Probed only after finish(), as the target does not exist before then.
        const VideoProbe probe = probeVideo(target);
        ASSERT_TRUE(probe.opened);
        EXPECT_EQ(probe.codec, c.id);
        EXPECT_EQ(probe.profile, c.profile);
        EXPECT_EQ(tagText(probe.codecTag), c.tag);
        EXPECT_EQ(probe.width, 64);
        EXPECT_EQ(probe.height, 48);
        EXPECT_EQ(probe.primaries, AVCOL_PRI_BT709);
        EXPECT_EQ(probe.transfer, AVCOL_TRC_BT709);
        EXPECT_EQ(probe.matrix, AVCOL_SPC_BT709);
        EXPECT_EQ(probe.range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(probe.framePrimaries, AVCOL_PRI_BT709); // the bitstream's own description
        EXPECT_EQ(probe.frameMatrix, AVCOL_SPC_BT709);
        EXPECT_EQ(probe.frameRange, AVCOL_RANGE_MPEG);
        EXPECT_EQ(probe.packets, 30);
        EXPECT_EQ(probe.decodedFrames, 30);
        EXPECT_NEAR(probe.durationSeconds, 1.0, 1e-3);
        // The brand is padded with blanks to four characters, and the test requires it for
        // QuickTime and rules it out for the others.
        EXPECT_EQ(probe.majorBrand == "qt  ", c.quickTime) << probe.majorBrand;
        expectColourBox(fileText(target), c.quickTime);
    }
}

TEST_F(VideoWriterTest, KeyFramesAtMostTwoSecondsApart) {
    const fs::path target = folder_ / "long.mp4";
    VideoWriter writer(target, 32, 18, 10, VideoWriter::Codec::h264, 0);
    // 75 frames at 10 per second last 7.5 s. With gaps of at most 2 s that needs key frames at 0,
    // 2, 4 and 6 s or closer, hence at least four.
    for (int n = 0; n < 75; ++n) writer.appendRGBA(movingFrame(32, 18, n));
    writer.finish();
    const VideoProbe probe = probeVideo(target);
    ASSERT_GE(probe.keyFrameSeconds.size(), 4u);
    EXPECT_EQ(probe.keyFrameSeconds.front(), 0.0);
    // The small tolerance allows for times such as n / 10 that have no exact binary value.
    for (std::size_t i = 1; i < probe.keyFrameSeconds.size(); ++i)
        EXPECT_LE(probe.keyFrameSeconds[i] - probe.keyFrameSeconds[i - 1], 2.0 + 1e-9);
    // The stretch after the last key frame obeys the same limit; the loop above sees only gaps
    // between two key frames.
    EXPECT_LE(probe.durationSeconds - probe.keyFrameSeconds.back(), 2.0 + 1e-9);
    EXPECT_NEAR(probe.durationSeconds, 7.5, 1e-3);
}

TEST_F(VideoWriterTest, RedDecodesToBT709LimitedRange) {
    const fs::path target = folder_ / "red.mp4";
    VideoWriter writer(target, 32, 32, 24, VideoWriter::Codec::h264, 0);
    // Alpha stays 0 throughout. The red must come out in full all the same, which shows that
    // appendRGBA() ignores the fourth byte and does not blend with it.
    std::vector<std::uint8_t> red(32 * 32 * 4);
    for (std::size_t i = 0; i < red.size(); i += 4) red[i] = 255;
    for (int n = 0; n < 3; ++n) writer.appendRGBA(red);
    writer.finish();
    const VideoProbe probe = probeVideo(target);
    // BT.709: Y = 16 + 219 x 0.2126, Cb = 128 - 112 x 0.2126 / 0.9278, Cr = 240. BT.601 would give 81 and 90.
    EXPECT_NEAR(probe.meanY, 62.6, 1.5);
    EXPECT_NEAR(probe.meanCb, 102.3, 1.5);
    EXPECT_NEAR(probe.meanCr, 240.0, 1.5);
}

TEST_F(VideoWriterTest, SizesRatesAndBitRates) {
    const fs::path target = folder_ / "odd.mp4";
    try {
        // The constructor itself must refuse the odd width, before it creates a file; the check
        // for an empty folder below depends on that.
        VideoWriter(target, 1921, 1080, 30, VideoWriter::Codec::h264, 0);
        ADD_FAILURE() << "an odd size was taken";
    } catch (const VideoWriter::VideoError& e) {
        EXPECT_STREQ(e.what(), "video size 1921x1080 must be even");
    }
    EXPECT_TRUE(fs::is_empty(folder_)); // neither the video nor its partial file

    // The chosen rates equal pixels per second times a factor per codec: 1920 * 1080 * 30 =
    // 62208000, times 0.26 gives 16174080 for H.264 and times 0.155 gives 9642240 for HEVC.
    EXPECT_EQ(VideoWriter::chooseBitrate(VideoWriter::Codec::h264, 0, 30, 1920, 1080), 16174080);
    EXPECT_EQ(VideoWriter::chooseBitrate(VideoWriter::Codec::hevc, 0, 30, 1920, 1080), 9642240);
    // A rate asked for is used as it is, but not below 1000: 2 becomes 1000. The floor holds for
    // chosen rates too, as 2 * 2 * 1 * 0.26 is about 1.
    EXPECT_EQ(VideoWriter::chooseBitrate(VideoWriter::Codec::h264, 8000000, 30, 1920, 1080), 8000000);
    EXPECT_EQ(VideoWriter::chooseBitrate(VideoWriter::Codec::h264, 2, 30, 1920, 1080), 1000);
    EXPECT_EQ(VideoWriter::chooseBitrate(VideoWriter::Codec::h264, 0, 1, 2, 2), 1000);
    // The partial file lies in the target's own folder under a name with a leading dot, and keeps
    // the extension at its end.
    EXPECT_EQ(VideoWriter::partialPath("/a/walk.mp4"), fs::path("/a/.walk.mp4.partial.mp4"));

    // Blanks around the text are dropped, but one before the unit makes it invalid. Fractions are
    // cut after scaling: 1.5m is 1500000, plain 2.5 is 2. Zero, negative numbers and values too
    // large for 64 bits give no rate; 1e400 is beyond even a double.
    const struct {
        const char* text;
        std::optional<std::int64_t> bits;
    } rates[] = {{"16M", 16000000}, {" 16m ", 16000000}, {"8000k", 8000000}, {"12000000", 12000000},
                 {"1.5m", 1500000}, {"2.5", 2},          {"16 M", {}},       {"0", {}},
                 {"-1", {}},        {"fast", {}},        {"1e30", {}},       {"1e400", {}}};
    for (const auto& r : rates) EXPECT_EQ(VideoWriter::parseBitrate(r.text), r.bits) << r.text;
}

TEST_F(VideoWriterTest, FramesFromFilesAreCheckedAndComposited) {
    const fs::path small = folder_ / "frame_00001.png";
    PNGWriter::write(std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32, small);
    // Half-transparent white over black is mid grey.
    const fs::path translucent = folder_ / "alpha.png";
    std::vector<std::uint8_t> white(64 * 48 * 4, 255);
    // Starting at 3 touches the alpha bytes alone. 128 of 255 over black leaves grey 128, so the
    // expected luma is 16 + 219 * 128 / 255, about 125.9.
    for (std::size_t i = 3; i < white.size(); i += 4) white[i] = 128;
    ASSERT_NE(stbi_write_png(translucent.c_str(), 64, 48, 4, white.data(), 64 * 4), 0);
    const fs::path text = folder_ / "notes.png";
    std::ofstream(text) << "not an image";

    const fs::path target = folder_ / "frames.mp4";
    VideoWriter writer(target, 64, 48, 24, VideoWriter::Codec::h264, 0);
    try {
        writer.appendPNG(small);
        ADD_FAILURE() << "a frame of the wrong size was taken";
    } catch (const VideoWriter::VideoError& e) {
        EXPECT_STREQ(e.what(), "frame_00001.png is 32x32, the video is 64x48");
    }
    // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and confirms its type.
    EXPECT_THROW(
        {
            try {
                writer.appendPNG(text);
            } catch (const VideoWriter::VideoError& e) {
                EXPECT_EQ(std::string(e.what()), "cannot read " + text.string());
                throw;
            }
        },
        VideoWriter::VideoError);
    EXPECT_THROW(writer.appendPNG(folder_ / "missing.png"), VideoWriter::VideoError);
    // Three refused files must neither count as frames nor spoil the writer, which takes the good
    // frame next and finishes normally.
    EXPECT_EQ(writer.framesWritten, 0);
    writer.appendPNG(translucent);
    writer.finish();
    const VideoProbe probe = probeVideo(target);
    EXPECT_EQ(probe.decodedFrames, 1);
    EXPECT_NEAR(probe.meanY, 16 + 219 * 128.0 / 255, 2.0);
}

TEST_F(VideoWriterTest, FailuresKeepTheOlderVideo) {
    const fs::path target = folder_ / "walk.mp4";
    std::ofstream(target) << "older video";
    // The constructor must start afresh over a partial file left by an earlier run, which the next
    // check confirms before any frame is added.
    std::ofstream(VideoWriter::partialPath(target)) << "left by a killed run";
    {
        VideoWriter writer(target, 32, 18, 24, VideoWriter::Codec::h264, 0);
        EXPECT_NE(fileText(VideoWriter::partialPath(target)), "left by a killed run");
        writer.appendRGBA(movingFrame(32, 18, 0));
        // 10 bytes stand where 32 * 18 * 4 = 2304 are needed.
        EXPECT_THROW(writer.appendRGBA(std::vector<std::uint8_t>(10)), VideoWriter::VideoError);
        // The run stops here: the writer goes without finishing.
    }
    // Leaving the block destroyed the writer without finish(), so nothing was moved onto the
    // target.
    EXPECT_EQ(fileText(target), "older video");

    // A move that cannot replace the target (a folder with a file in it) fails and keeps it.
    const fs::path folderTarget = folder_ / "taken.mp4";
    fs::create_directories(folderTarget);
    // The file inside matters: an empty folder could be easier to replace, and its content shows
    // afterwards that nothing was deleted.
    std::ofstream(folderTarget / "keep") << "kept";
    VideoWriter writer(folderTarget, 32, 18, 24, VideoWriter::Codec::h264, 0);
    writer.appendRGBA(movingFrame(32, 18, 0));
    // Encoding goes well here and only the last step fails, so the error has to come out of
    // finish().
    EXPECT_THROW(writer.finish(), VideoWriter::VideoError);
    EXPECT_EQ(fileText(folderTarget / "keep"), "kept");

    // A name that reads as a network address is a file in a folder like any other.
    fs::create_directories(folder_ / "rtmp:");
    const fs::path urlLike = folder_ / "rtmp:" / "host.mp4";
    VideoWriter local(urlLike, 32, 18, 24, VideoWriter::Codec::h264, 0);
    local.appendRGBA(movingFrame(32, 18, 1));
    local.finish();
    EXPECT_TRUE(probeVideo(urlLike).opened);
}

} // namespace
} // namespace qm
