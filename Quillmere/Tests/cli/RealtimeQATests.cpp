// The realtime QA modes: the benchmark's figures and line, the pan, and the crop of small frames.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "cli/RealtimeQA.hpp"

namespace qm {
namespace {

using RealtimeQA::benchFigures;

// Completion times whose frame times are 1, 2, ..., m ms, shuffled.
std::vector<double> completions(int m) {
    // There is one more completion time than frame times, so m = 0 still gives a single entry.
    std::vector<double> t{10.0};
    for (int i = 1; i <= m; ++i) t.push_back(t.back() + i * 1e-3);
    // Swaps neighbours in pairs: for m = 3 the offsets 0, 1, 3, 6 ms become 1, 0, 6, 3.
    // Differences taken without sorting first would come out wrong, some of them negative.
    for (std::size_t i = 0; i + 1 < t.size(); i += 2) std::swap(t[i], t[i + 1]);
    return t;
}

// The sorted frame times are s[i] = i + 1 ms, which makes the expected ranks easy to read. With an
// even count the median is the upper of the two middle values, so 20 times give 11 and not 10.5.
TEST(BenchFigures, StatisticsOfTheFrameTimes) {
    struct Case {
        int m;
        double average, median, p95, max;
    } cases[] = {
        {0, 0, 0, 0, 0},          // one frame: no frame time, nothing indexed
        {1, 1, 1, 1, 1},          // two frames: one frame time
        {20, 10.5, 11, 20, 20},   // s[10] and s[19]
        {100, 50.5, 51, 96, 100}, // s[50] and s[95]
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        const RealtimeQA::BenchFigures f = benchFigures(completions(c.m));
        EXPECT_NEAR(f.average, c.average, 1e-6);
        EXPECT_NEAR(f.median, c.median, 1e-6);
        EXPECT_NEAR(f.p95, c.p95, 1e-6);
        EXPECT_NEAR(f.max, c.max, 1e-6);
    }
    // With no completion times at all the figures must be zero as well.
    const RealtimeQA::BenchFigures none = benchFigures({});
    EXPECT_EQ(none.max, 0.0);
}

TEST(BenchLine, NotesAReducedDrawingSize) {
    RealtimeQA::BenchRun r;
    r.frames = 10;
    r.width = 1280;
    r.height = 720;
    r.drawnWidth = 1280;
    r.drawnHeight = 720;
    r.lampPoints = 7;
    r.probes = 1200;
    r.figures = {10, 9.5, 12.25, 13};
    // Ten frames in 0.2 s give the 50 fps and 20 ms per frame of the expected line. These wall
    // figures are independent of the GPU figures set above.
    r.wallSeconds = 0.2;
    EXPECT_EQ(RealtimeQA::benchLine(r),
              "bench-raster: 10 frames at 1280x720 (4x MSAA, 7 lamp points, 1200 probes): GPU frame time avg "
              "10.00 ms, median 9.50 ms, p95 12.25 ms, max 13.00 ms; wall 50.0 fps (20.00 ms/frame)");
    r.drawnWidth = 640;
    r.drawnHeight = 360;
    EXPECT_NE(RealtimeQA::benchLine(r).find("at 1280x720 (drawn at 640x360, upscaled) (4x MSAA"),
              std::string::npos);
    r.frames = 1;
    r.figures = benchFigures({3.0});
    EXPECT_NE(RealtimeQA::benchLine(r).find("avg 0.00 ms, median 0.00 ms, p95 0.00 ms, max 0.00 ms"),
              std::string::npos);
}

TEST(BenchPan, TurnsAboutTheVerticalAxis) {
    // A positive quarter turn takes +x to -z, which is anticlockwise seen from above with y up.
    const float3 d = RealtimeQA::panDirection(float3(1, 0, 0), float(M_PI / 2));
    EXPECT_NEAR(d.x, 0.0f, 1e-6f);
    EXPECT_NEAR(d.z, -1.0f, 1e-6f);
    SceneDescription::CameraDef camera;
    // An eye with fewer than three values is dropped whole and becomes the origin, not (1, 2, 0).
    camera.eye = {1, 2};
    camera.target = {5, 5, 5};
    float3 eye, target;
    RealtimeQA::panAxes(camera, eye, target);
    EXPECT_EQ(eye, float3(0.0f));
    EXPECT_EQ(target, float3(5.0f));
    // Values past the third are ignored. An empty target becomes a point one unit along +x from
    // the eye, here (2, 2, 3).
    camera.eye = {1, 2, 3, 4};
    camera.target = {};
    RealtimeQA::panAxes(camera, eye, target);
    EXPECT_EQ(eye, float3(1, 2, 3));
    EXPECT_EQ(target, float3(2, 2, 3));
}

TEST(CropRGBA, SmallRequestsKeepTheirCorner) {
    std::vector<std::uint8_t> frame(16 * 16 * 4);
    // All four bytes of a pixel hold its index, and the 256 pixels just fit the range of a byte. A
    // byte of the crop thus tells which pixel it came from.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i / 4);
    const std::vector<std::uint8_t> out = RealtimeQA::cropRGBA(frame, 16, 16, 3, 2);
    ASSERT_EQ(out.size(), 3u * 2u * 4u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3 * 4], 16); // row 1 starts at pixel 16 of the frame
    EXPECT_EQ(RealtimeQA::cropRGBA(frame, 16, 16, 16, 16), frame);
    EXPECT_TRUE(RealtimeQA::cropRGBA({}, 16, 16, 3, 2).empty());     // an empty read-back
    EXPECT_TRUE(RealtimeQA::cropRGBA(frame, 16, 16, 17, 2).empty()); // larger than the frame
}

} // namespace
} // namespace qm
