/*
 * Tests the rendering of a camera path into numbered PNG frames and a video. The first group calls
 * the planning code directly: which frames are skipped, rendered as warm-up or saved, when the
 * denoiser's history resets, and how frames are named and seeded. The second group runs the
 * program on a tiny model and reads its printed lines, the frame folder and the encoded video.
 * Several of those tests start the program more than once in the same folder, so each run depends
 * on the frames left by the one before.
 */
#include "cli/PathRender.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixtures/GLBFixtures.hpp"
#include "fixtures/ProgramRun.hpp"
#include "fixtures/VideoProbe.hpp"
#include "pathtracer/TemporalDenoiser.hpp"
#include <stb/stb_image.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using fixtures::Outcome;
using fixtures::runProgram;
using Kind = PathRender::FrameSchedule::Step::Kind;

// The schedule as text: "k3" skipped, "w44" warm-up, "s50" saved, "*" where the history resets.
std::string walk(std::int64_t first, std::int64_t last, std::int64_t warmup,
                 const std::set<std::int64_t>& there, bool overwrite = false) {
    PathRender::FrameSchedule schedule(first, last, warmup, overwrite);
    std::string text;
    const auto exists = [&](std::int64_t i) { return there.count(i) > 0; };
    // The schedule is asked until it returns nothing. The set of existing frames stays fixed
    // meanwhile, so a frame saved earlier in the walk does not count as already there.
    while (const auto step = schedule.next(exists)) {
        if (!text.empty()) text += " ";
        text += step->kind == Kind::skip ? "k" : step->kind == Kind::warmUp ? "w" : "s";
        text += std::to_string(step->frame);
        if (step->resetHistory) text += "*";
    }
    return text;
}

// Both ends are included, and a > b gives an empty set.
std::set<std::int64_t> range(std::int64_t a, std::int64_t b) {
    std::set<std::int64_t> frames;
    for (std::int64_t i = a; i <= b; ++i) frames.insert(i);
    return frames;
}

TEST(FrameSchedule, SkipsWarmUpsAndResets) {
    // A fresh run from frame 0: nothing to warm up.
    EXPECT_EQ(walk(0, 3, 6, {}), "s0* s1 s2 s3");
    // "--frames 2:5" with the default warm-up.
    EXPECT_EQ(walk(2, 5, 6, {}), "w0* w1 s2 s3 s4 s5");
    // Resuming after frames 0 to 49: six warm-up frames before frame 50.
    EXPECT_EQ(walk(0, 52, 6, range(0, 49)).substr(walk(0, 52, 6, range(0, 49)).find("w")),
              "w44* w45 w46 w47 w48 w49 s50 s51 s52");
    // A gap in the middle warms up again, from at most W frames back.
    EXPECT_EQ(walk(0, 6, 2, {2, 3}), "s0* s1 k2 k3 w2* w3 s4 s5 s6");
    // Six frames back from frame 2 would be below zero, so the warm-up starts at frame 0. Frames 0
    // and 1 are rendered a second time, just to rebuild the history that the skipped frame 1
    // interrupted.
    EXPECT_EQ(walk(0, 4, 6, {1}), "s0* k1 w0* w1 s2 s3 s4");
    // Without warm-up a gap keeps the history of the frame before it.
    EXPECT_EQ(walk(0, 5, 0, {3}), "s0* s1 s2 k3 s4 s5");
    // The first rendered frame resets the history even with no warm-up and a start far from 0,
    // because nothing was rendered before it.
    EXPECT_EQ(walk(100, 101, 0, {}), "s100* s101");
    // "--overwrite" renders every frame again.
    EXPECT_EQ(walk(0, 2, 6, range(0, 2), true), "s0* s1 s2");
    // Everything there: nothing rendered.
    EXPECT_EQ(walk(0, 2, 6, range(0, 2)), "k0 k1 k2");
}

TEST(FrameSchedule, DenoisePlanFollowsTheTemporalDenoiserAtRunTime) {
    using Mode = CLIOptions::VideoDenoise;
    // Warm-up makes sense only where history is carried from frame to frame. Temporal mode takes
    // the given count, or 6 when none is given. Without the temporal denoiser its frames are still
    // denoised, but each on its own, so a request for 3 becomes 0, just as hybrid mode turns 4
    // into 0.
    const struct {
        Mode mode;
        std::optional<std::int64_t> option;
        bool available;
        bool denoised, history;
        std::int64_t warmup;
    } cases[] = {
        {Mode::temporal, {}, true, true, true, 6},  {Mode::temporal, 3, true, true, true, 3},
        {Mode::temporal, 0, true, true, true, 0},   {Mode::temporal, {}, false, true, false, 0},
        {Mode::temporal, 3, false, true, false, 0}, {Mode::hybrid, {}, true, true, false, 0},
        {Mode::hybrid, 4, false, true, false, 0},   {Mode::off, {}, true, false, false, 0},
    };
    for (const auto& c : cases) {
        const PathRender::DenoisePlan plan = PathRender::planDenoise(c.mode, c.option, c.available);
        EXPECT_EQ(plan.denoised, c.denoised);
        EXPECT_EQ(plan.carriesHistory, c.history);
        EXPECT_EQ(plan.warmup, c.warmup) << int(c.mode) << " " << c.available;
    }
}

TEST(FrameSchedule, NamesSeedsAndStaleTemporaries) {
    // Five digits are the least width, not a limit: a longer number is printed in full.
    EXPECT_EQ(PathRender::frameName(42), "frame_00042.png");
    EXPECT_EQ(PathRender::frameName(123456), "frame_123456.png");
    EXPECT_EQ(PathRender::frameSeed(0, 1), 0x9E3779B1u);
    // The seed is the base plus the frame number times this constant, in unsigned 32-bit
    // arithmetic that wraps round.
    EXPECT_EQ(PathRender::frameSeed(7, 2), 7u + 2u * 0x9E3779B1u);
    // Adding 2^32 to the frame number changes nothing, because only its low 32 bits reach the
    // seed.
    EXPECT_EQ(PathRender::frameSeed(5, (std::int64_t(1) << 32) + 3), PathRender::frameSeed(5, 3));

    const fs::path folder = fs::temp_directory_path() / ("qm-stale-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The writer's temporaries: ".<stem>.<pid>.<random>.tmp.png" of ".frame_NNNNN.partial.png".
    const std::string dead = "..frame_00007.partial.999999999.k3x9ab12.tmp.png"; // above any process number
    // The parent process normally outlives the test, so its number stands for a writer that is
    // still at work and whose temporary must be kept.
    const std::string live = "..frame_00008.partial." + std::to_string(::getppid()) + ".q1w2e3r4.tmp.png";
    for (const std::string& name : {dead, live, std::string("frame_00001.png"), std::string("..frame_x.tmp")})
        std::ofstream(folder / name) << "x";
    // Exactly one of the four files goes. The finished frame and "..frame_x.tmp" do not have the
    // form of a writer's temporary, so they must not count.
    EXPECT_EQ(PathRender::removeStaleTemporaries(folder), 1);
    EXPECT_FALSE(fs::exists(folder / dead));
    EXPECT_TRUE(fs::exists(folder / live));
    EXPECT_TRUE(fs::exists(folder / "frame_00001.png"));
    fs::remove_all(folder);
}

// The program on a tiny fixture ---------------------------------------------------------------------------

std::vector<std::string> linesOf(const std::string& text) {
    // A newline at the end adds no empty line, so the number of lines can be compared directly.
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& pattern) {
    std::vector<std::string> found;
    // The pattern has to match a whole line, not a part of it. Brackets in expected messages are
    // therefore escaped, while an unescaped dot, as in a path, matches any character.
    const std::regex re(pattern);
    for (const std::string& line : lines)
        if (std::regex_match(line, re)) found.push_back(line);
    return found;
}

class PathProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running.
        ASSERT_TRUE(fs::exists(QM_BINARY_DIR "/quillmere")) << "build the quillmere target first";
        dir_ = fs::temp_directory_path() / ("qm-path-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A floor with a post on it, under an empty scene.
        glbw::Document doc;
        std::vector<fixtures::Vec3> triangles = fixtures::square(0, 0, 0, 5);
        const std::vector<fixtures::Vec3> post = {{0, 0, -1}, {0.5f, 2, -1}, {1, 0, -1}};
        triangles.insert(triangles.end(), post.begin(), post.end());
        const int node = fixtures::addMeshNode(doc, fixtures::addTriangleMesh(doc, triangles));
        doc.setDefaultScene(doc.addScene({"", {node}}));
        doc.write(dir_ / "model.glb");
        // An empty scene file is enough, since the camera comes from the path.
        std::ofstream(dir_ / "scene.json") << "{}";
        writePath("walk.json", 4);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Two keys one second apart at `fps`: fps + 1 frames.
    void writePath(const std::string& name, int fps) {
        // Counting both ends, 4 fps gives frames 0 to 4 and 40 fps gives 41 frames. Calling this
        // again with the same name replaces the file, which the tests use to change the rate.
        std::ofstream(dir_ / name) << "{fps: " << fps
                                   << ", time_of_day: 'day', keyframes: ["
                                      "{t_s: 0, eye: [0, 1.5, 3], target: [0, 1, -1]},"
                                      "{t_s: 1, eye: [1, 1.5, 3], target: [0.5, 1, -1]}]}";
    }

    std::vector<std::string> arguments(std::vector<std::string> more) const {
        // These settings keep a frame cheap. The extra arguments are appended, so a second
        // "--size" comes after this one and takes effect, as the tests with other sizes expect.
        std::vector<std::string> args = {"--headless",
                                         "--model",
                                         (dir_ / "model.glb").string(),
                                         "--scene",
                                         (dir_ / "scene.json").string(),
                                         "--path",
                                         (dir_ / "walk.json").string(),
                                         "--size",
                                         "32x18",
                                         "--spp",
                                         "1",
                                         "--grid-cell",
                                         "1",
                                         "--grid-rays",
                                         "4"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    Outcome run(std::vector<std::string> more) const { return runProgram(arguments(std::move(more))); }

    fs::path frame(std::int64_t i) const { return dir_ / "walk_frames" / PathRender::frameName(i); }
    std::string video() const { return (dir_ / "walk.mp4").string(); }

    fs::path dir_;
};

// Timings, sizes and rates differ between runs, so the patterns accept any number in those places.
const std::string kNum = "[-0-9.]+";

TEST_F(PathProgram, FreshRunRerunOverwriteAndEncodeOnly) {
    const Outcome fresh = run({"--out", video()});
    ASSERT_EQ(fresh.status, 0) << fresh.err << fresh.out;
    EXPECT_EQ(fresh.err, "");
    const std::vector<std::string> lines = linesOf(fresh.out);
    EXPECT_EQ(
        matching(lines, "path: walk.json  2 keyframes, 1.00 s at 4 fps = 5 frames; rendering 0:4 into " +
                            (dir_ / "walk_frames").string())
            .size(),
        1u)
        << fresh.out;
    // The build decides whether temporal history exists, and the test follows the same query as
    // the program. Without it the program must warn and then name the mode without the note on
    // history.
    if (TemporalDenoiser::metalFXAvailable()) {
        EXPECT_EQ(matching(lines,
                           "video denoise: temporal \\(temporal denoiser history across frames, motion "
                           "vectors from the first hit\\), 1 spp per frame")
                      .size(),
                  1u);
    } else {
        EXPECT_EQ(matching(lines,
                           "warning: the temporal denoiser is not available in this build; frames use the "
                           "a-trous denoiser on their own \\(no temporal history\\)")
                      .size(),
                  1u);
        EXPECT_EQ(matching(lines, "video denoise: temporal, 1 spp per frame").size(), 1u) << fresh.out;
    }
    EXPECT_EQ(matching(lines, "  warm-up frame .*").size(), 0u); // a run from frame 0 needs none
    const std::vector<std::string> frames =
        matching(lines, "  frame [0-4]/4  1 spp  " + kNum + " s  \\(mean " + kNum + " s, about " + kNum +
                            " min left\\)  t=" + kNum + " s  eye " + kNum + "," + kNum + "," + kNum);
    ASSERT_EQ(frames.size(), 5u) << fresh.out;
    EXPECT_NE(frames.back().find("frame 4/4"), std::string::npos);
    // Frame 4 falls at t = 4 / 4 = 1 s, exactly on the second key, so its eye is that key's
    // position without any blending.
    EXPECT_NE(frames.back().find("t=1.00 s  eye 1.00,1.50,3.00"), std::string::npos) << frames.back();
    EXPECT_EQ(matching(lines, "path frames: 5 rendered \\(" + kNum + " s each on average\\), 0 already there")
                  .size(),
              1u);
    EXPECT_EQ(matching(lines, "video: " + video() + "  5 frames, 32x18, 4 fps, H.264 High at " + kNum +
                                  " Mbit/s \\(" + kNum + " MB\\) in " + kNum + " s")
                  .size(),
              1u)
        << fresh.out;
    EXPECT_EQ(matching(lines, "done \\(total " + kNum + " s\\)").size(), 1u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(fs::exists(frame(i))) << i;
    const fixtures::VideoProbe probe = fixtures::probeVideo(video());
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.decodedFrames, 5);
    // Five frames at 4 fps last 1.25 s although the path takes 1 s, because the last frame is
    // shown for its own quarter second too.
    EXPECT_NEAR(probe.durationSeconds, 1.25, 1e-3);

    // Again: every frame is there.
    const Outcome rerun = run({"--out", video()});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(matching(linesOf(rerun.out), "  frame .*").size(), 0u);
    EXPECT_EQ(
        matching(linesOf(rerun.out), "path frames: 0 rendered \\(0.00 s each on average\\), 5 already there")
            .size(),
        1u)
        << rerun.out;

    // "--overwrite" of frame 1 replaces a broken file.
    std::ofstream(frame(1)) << "broken";
    // With no --out there is nothing to encode, and the warm-up of 0 leaves frame 1 as the one
    // frame to render.
    const Outcome overwrite = run(
        {"--frames-dir", (dir_ / "walk_frames").string(), "--frames", "1:1", "--overwrite", "--warmup", "0"});
    ASSERT_EQ(overwrite.status, 0) << overwrite.err;
    // The number behind the slash is the last frame of the range, not a count of frames.
    EXPECT_EQ(matching(linesOf(overwrite.out), "  frame 1/1 .*").size(), 1u) << overwrite.out;
    // The broken file had 6 bytes, so a size above 100 shows that it was replaced.
    EXPECT_GT(fs::file_size(frame(1)), 100u);

    // Encode only: the scene line, the path line and the video line, nothing else.
    fs::remove(video());
    const Outcome encode = run({"--out", video(), "--encode-only", "--codec", "hevc"});
    ASSERT_EQ(encode.status, 0) << encode.err;
    const std::vector<std::string> encodeLines = linesOf(encode.out);
    // Fatal because the lines are read by index below.
    ASSERT_EQ(encodeLines.size(), 3u) << encode.out;
    EXPECT_EQ(encodeLines[0].rfind("scene: ", 0), 0u);
    EXPECT_EQ(encodeLines[1].rfind("path: walk.json", 0), 0u);
    EXPECT_EQ(matching(encodeLines, "video: .*  5 frames, 32x18, 4 fps, HEVC Main at .*").size(), 1u)
        << encode.out;
    EXPECT_EQ(fixtures::probeVideo(video()).codec, AV_CODEC_ID_HEVC);
}

TEST_F(PathProgram, FrameRangesAndMissingFrames) {
    const Outcome part = run({"--out", video(), "--frames", "2:3"});
    ASSERT_EQ(part.status, 0) << part.err << part.out;
    const std::vector<std::string> lines = linesOf(part.out);
    const std::size_t warmups = matching(lines, "  warm-up frame [01] \\(1 spp, " + kNum + " s\\)").size();
    // The default warm-up of 6 is cut off at frame 0, which leaves frames 0 and 1. Without
    // temporal history no warm-up takes place.
    EXPECT_EQ(warmups, TemporalDenoiser::metalFXAvailable() ? 2u : 0u) << part.out;
    EXPECT_EQ(matching(lines, "  frame [23]/3 .*").size(), 2u) << part.out;
    // Warm-up frames feed the history and are not saved, so frames 0 and 1 must be missing in
    // either kind of build.
    EXPECT_FALSE(fs::exists(frame(0)));
    EXPECT_FALSE(fs::exists(frame(1)));
    EXPECT_TRUE(fs::exists(frame(2)));
    EXPECT_EQ(matching(lines,
                       "video: 3 of 5 frames are not rendered yet \\(0, 1, 4\\); the video is written once "
                       "every frame is there \\(run again, or with --encode-only\\)")
                  .size(),
              1u)
        << part.out;
    EXPECT_FALSE(fs::exists(video()));

    // An open end past the path's last frame is clamped; a range beyond it is refused.
    const Outcome rest = run({"--out", video(), "--frames", ":99"});
    ASSERT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(matching(linesOf(rest.out), "path frames: 3 rendered .*, 2 already there").size(), 1u)
        << rest.out;
    EXPECT_TRUE(fs::exists(video()));
    const Outcome outside = run({"--out", video(), "--frames", "9:12"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err.rfind("error: --frames 9:12 is outside the path's 0:4\n", 0), 0u) << outside.err;
}

TEST_F(PathProgram, BadRequestsFailBeforeAnyFrame) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--out", (dir_ / "walk.avi").string()},
         "with --path, --out is the video (.mp4 or .mov); the PNG frames go to --frames-dir"},
        {{}, "--path needs --out <video.mp4> and/or --frames-dir <folder>"},
        {{"--out", video(), "--size", "34x19"}, "video size 34x19 must be even"},
        {{"--out", video(), "--fps", "29.97"}, "video: --fps must be a whole number to encode (got 29.97)"},
    };
    // Each request must fail before the frame folder is created, so a mistake in the output
    // options does not cost any rendering time.
    for (const auto& c : cases) {
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, 1) << c.message;
        EXPECT_EQ(outcome.err.rfind("error: " + c.message + "\n", 0), 0u) << outcome.err;
        EXPECT_FALSE(fs::exists(dir_ / "walk_frames")) << c.message;
    }
    // This replaces the good path file, so it has to come after the rows above, which need a valid
    // path to reach their own errors.
    writePath("walk.json", 0);
    const Outcome badPath = run({"--out", video()});
    EXPECT_EQ(badPath.status, 1);
    EXPECT_EQ(badPath.err.rfind("error: --path: walk.json: fps 0.0 is outside 1-240\n", 0), 0u)
        << badPath.err;
}

TEST_F(PathProgram, AKilledRunResumesIntoAWholeVideo) {
    // A long path leaves time to stop the run after the first frames and well before the last.
    writePath("walk.json", 40); // 41 frames
    const std::vector<std::string> args = arguments({"--out", video()});
    const pid_t child = ::fork();
    if (child == 0) {
        // The pointers refer to the strings in program and args, which must stay alive until
        // execv. The list ends with a null pointer, as execv requires.
        std::vector<char*> argv;
        const std::string program = QM_BINARY_DIR "/quillmere";
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The child's output is thrown away so that it does not mix with the test report. Should
        // execv fail, _exit ends the child at once, without running the rest of the test in a
        // second process.
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waiting for frame 2 means that finished frames exist when the signal arrives. The deadline
    // ends the wait if the run stalls or dies early.
    while (!fs::exists(frame(2)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A run that had already ended would not test resuming at all, so that case is fatal here. The
    // waitpid before it also makes sure the child is gone before its folder is used again.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
    EXPECT_FALSE(fs::exists(video()));

    const Outcome resumed = run({"--out", video()});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // At least one frame must be taken over from the killed run. How many depends on the moment of
    // the kill, so the exact number is left open.
    EXPECT_EQ(
        matching(linesOf(resumed.out), "path frames: [0-9]+ rendered .*, [1-9][0-9]* already there").size(),
        1u)
        << resumed.out;
    // A kill can leave a half-written file under a temporary name. After the second run each name
    // must begin with "frame_", so such leftovers have been cleared away.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_ / "walk_frames"))
        EXPECT_EQ(entry.path().filename().string().rfind("frame_", 0), 0u) << entry.path();
    const fixtures::VideoProbe probe = fixtures::probeVideo(video());
    // All 41 frames must decode, including those saved before the kill, so a cut-off PNG that
    // passed as finished would show here.
    EXPECT_EQ(probe.decodedFrames, 41);
    EXPECT_NEAR(probe.durationSeconds, 41.0 / 40.0, 1e-3);
}

TEST_F(PathProgram, PanoramaAndUndenoisedFrames) {
    const fs::path panoramas = dir_ / "panoramas";
    const Outcome panorama = run({"--projection", "equirect", "--size", "64x32", "--frames-dir",
                                  panoramas.string(), "--frames", "1:2"});
    ASSERT_EQ(panorama.status, 0) << panorama.err << panorama.out;
    // Hybrid by default for panoramas: each frame on its own, no warm-up, no history.
    EXPECT_EQ(matching(linesOf(panorama.out), "video denoise: hybrid, 1 spp per frame").size(), 1u)
        << panorama.out;
    EXPECT_EQ(matching(linesOf(panorama.out), "  warm-up frame .*").size(), 0u);
    int width = 0, height = 0, channels = 0;
    // Reads just the size from the file's header, without decoding the pixels.
    ASSERT_TRUE(stbi_info((panoramas / PathRender::frameName(2)).c_str(), &width, &height, &channels));
    EXPECT_EQ(width, 64); // the denoiser's margins are cropped
    EXPECT_EQ(height, 32);

    const fs::path plain = dir_ / "plain";
    // The requested warm-up of 2 must have no effect, since without a denoiser there is no history
    // to build up.
    const Outcome off =
        run({"--video-denoise", "off", "--frames-dir", plain.string(), "--frames", "3:4", "--warmup", "2"});
    ASSERT_EQ(off.status, 0) << off.err << off.out;
    EXPECT_EQ(matching(linesOf(off.out), "video denoise: off, 1 spp per frame").size(), 1u) << off.out;
    EXPECT_EQ(matching(linesOf(off.out), "  warm-up frame .*").size(), 0u);
    EXPECT_TRUE(fs::exists(plain / PathRender::frameName(4)));
}

} // namespace
} // namespace qm
