/*
 * Checks how the text of a camera path becomes a movement that can be sampled: which input is
 * refused and with what message, which defaults fill the gaps, and what the curves give at chosen
 * times. The parsing and curve tests build JSON5 text with file(), turn it into a path through
 * pathFrom() and then read its fields or sample it with at(). The load() test goes through the
 * disk instead, in a temporary folder named after the process. messageOf() turns a refusal into
 * text, so that a table of bad inputs can be compared with exact messages.
 */
#include "cli/CameraPath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "support/JSON5.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The name becomes the prefix of the error messages, and the path's own name when the text has no
// name field. That is why "walk.json" turns up in the expectations below.
CameraPath pathFrom(const std::string& text, const std::string& name = "walk.json") {
    return CameraPath::fromJSON(JSON5::parse(text), name);
}

// Only a PathError becomes text. An exception of an unrelated type leaves the function and fails
// the calling test.
std::string messageOf(const std::string& text) {
    try {
        pathFrom(text);
    } catch (const CameraPath::PathError& e) {
        return e.what();
    }
    // Matches none of the expected messages, so a bad file that is accepted shows up as a
    // mismatch.
    return "(no error)";
}

// Two valid key frames around `middle`, the top-level fields in `top`.
std::string file(const std::string& keys, const std::string& top = "") {
    // The comma after the top-level fields is added only when there are some; a leading comma
    // would be a syntax error and hide the message under test. The unquoted field names make this
    // JSON5, not plain JSON.
    return "{" + top + (top.empty() ? "" : ", ") + "keyframes: [" + keys + "]}";
}
const std::string kKey0 = "{t_s: 0, eye: [0, 1.6, 0], target: [0, 1.6, -1]}";
const std::string kKey1 = "{t_s: 2, eye: [1, 1.6, 0], target: [1, 1.6, -1]}";

// Several cases sit right on a limit. The field of view excludes both ends: 179 and 0.1 are
// refused, while 178.9 passes in the next test. A key's time must be strictly later than the one
// before, so a repeated 0 fails just like -0.25. In the case with both fov_v_deg 0.1 and fov_deg
// 60 the message names 0.1, so fov_v_deg wins. In the last case fps and duration are each within
// range, but 1e9 s at 240 fps makes 2.4e11 frames, above the limit of 1e8.
TEST(CameraPathFile, BadFilesGiveTheirExactMessages) {
    const struct {
        std::string text, message;
    } cases[] = {
        {"[1, 2]", "walk.json: not a JSON object"},
        {"{}", "walk.json: needs a \"keyframes\" array with at least 2 entries"},
        {file(kKey0), "walk.json: needs a \"keyframes\" array with at least 2 entries"},
        {file(kKey0 + ", 3"), "walk.json: needs a \"keyframes\" array with at least 2 entries"},
        {file(kKey0 + ", {eye: [0,0,0], target: [1,0,0]}"), "walk.json: keyframe 1 has no numeric t_s"},
        {file(kKey0 + ", {t_s: NaN, eye: [0,0,0], target: [1,0,0]}"),
         "walk.json: keyframe 1 has no numeric t_s"},
        {file(kKey0 + ", {t_s: '1', eye: [0,0,0], target: [1,0,0]}"),
         "walk.json: keyframe 1 has no numeric t_s"},
        {file(kKey0 + ", {t_s: 1, eye: [0, 0], target: [1,0,0]}"),
         "walk.json: keyframe 1 needs eye and target as [x, y, z]"},
        {file(kKey0 + ", {t_s: 1, eye: [0, 0, 0], target: [1, Infinity, 0]}"),
         "walk.json: keyframe 1 needs eye and target as [x, y, z]"},
        {file(kKey0 + ", {t_s: 1, eye: [0, 0, 0], target: [1, 0, 0, 0]}"),
         "walk.json: keyframe 1 needs eye and target as [x, y, z]"},
        {file(kKey0 + ", {t_s: 1, eye: [0, 0, 0], target: [1, 0, 0], fov_deg: 179}"),
         "walk.json: keyframe 1 fov 179.0 is outside 0.1-179 degrees"},
        {file(kKey0 + ", {t_s: 1, eye: [0, 0, 0], target: [1, 0, 0], fov_v_deg: 0.1, fov_deg: 60}"),
         "walk.json: keyframe 1 fov 0.1 is outside 0.1-179 degrees"},
        {file(kKey0 + ", {t_s: 0, eye: [0, 0, 0], target: [1, 0, 0]}"),
         "walk.json: keyframe 1 t_s 0.0 is not after the previous one (0.0)"},
        {file(kKey0 + ", {t_s: -0.25, eye: [0, 0, 0], target: [1, 0, 0]}"),
         "walk.json: keyframe 1 t_s -0.25 is not after the previous one (0.0)"},
        {file(kKey0 + ", " + kKey1, "fps: 0.5"), "walk.json: fps 0.5 is outside 1-240"},
        {file(kKey0 + ", " + kKey1, "fps: 241"), "walk.json: fps 241.0 is outside 1-240"},
        // Outside input beyond what a walkthrough needs.
        {file(kKey0 + ", {t_s: 1, eye: [0, 0, 2e6], target: [1, 0, 0]}"),
         "walk.json: keyframe 1 coordinate 2000000.0 is more than 1000000 m from the origin"},
        {file(kKey0 + ", {t_s: 1e300, eye: [0, 0, 0], target: [1, 0, 0]}"),
         "walk.json: keyframe 1 t_s 1e+300 is outside -1e9-1e9 seconds"},
        {file(kKey0 + ", " + kKey1, "duration_s: -1"), "walk.json: duration_s -1.0 is outside 0-1e9 seconds"},
        {file(kKey0 + ", " + kKey1, "duration_s: Infinity"),
         "walk.json: duration_s inf is outside 0-1e9 seconds"},
        {file(kKey0 + ", " + kKey1, "duration_s: NaN"), "walk.json: duration_s nan is outside 0-1e9 seconds"},
        {file(kKey0 + ", " + kKey1, "fps: 240, duration_s: 1e9"),
         "walk.json: 1000000000.0 s at 240.0 fps is more than 100000000 frames"},
    };
    // The input text is printed with a mismatch, as the cases have no labels of their own.
    for (const auto& c : cases) EXPECT_EQ(messageOf(c.text), c.message) << c.text;
}

// The three keys cover a given fov_deg, a missing one and a fov_v_deg of the wrong type. The axis
// is read in any letter case, but time_of_day keeps its spelling.
TEST(CameraPathFile, FieldsDefaultsAndKeptValues) {
    const CameraPath path = pathFrom(file("{t_s: 0, eye: [0, 1, 0], target: [0, 1, -1], fov_deg: 178.9}, "
                                          "{t_s: 10, eye: [1, 1, 0], target: [1, 1, -1], label: 'hall'}, "
                                          "{t_s: 12, eye: [2, 1, 0], target: [2, 1, -1], fov_v_deg: true, "
                                          "label: 3}",
                                          "fov_axis: 'HORIZONTAL', time_of_day: 'Dusk'"));
    EXPECT_EQ(path.name, "walk.json");
    EXPECT_EQ(path.fps, 30.0);
    // Without duration_s the path lasts until its last key, at 12 s.
    EXPECT_EQ(path.duration, 12.0);
    // Both ends count: 12 s at the default 30 fps is 360 steps, so 361 frames.
    EXPECT_EQ(path.frameCount, 361);
    ASSERT_EQ(path.keys.size(), 3u);
    EXPECT_EQ(path.keys[0].fovDeg, 178.9);
    EXPECT_EQ(path.keys[1].fovDeg, 70.0);
    EXPECT_EQ(path.keys[2].fovDeg, 1.0); // true reads as 1
    EXPECT_EQ(path.keys[1].label, "hall");
    // A label that is not a string is dropped without an error.
    EXPECT_EQ(path.keys[2].label, "");
    EXPECT_TRUE(path.fovAxisHorizontal);
    EXPECT_EQ(path.timeOfDay, std::optional<std::string>("Dusk"));

    // 30 fps over 10 s: 301 frames.
    const CameraPath tenSeconds =
        pathFrom(file(kKey0 + ", {t_s: 10, eye: [1, 1.6, 0], target: [1, 1.6, -1]}", "name: 'Garden walk'"));
    EXPECT_EQ(tenSeconds.frameCount, 301);
    EXPECT_EQ(tenSeconds.name, "Garden walk");
    // This is the index of the last frame, not a count: 10 s at 24 fps gives 240, one less than
    // the number of frames.
    EXPECT_EQ(tenSeconds.lastFrame(24.0), 240);
    EXPECT_FALSE(tenSeconds.fovAxisHorizontal);
    // 10 s at 1e300 fps is a frame number no integer type can hold, so it must end in a PathError
    // and not in a conversion.
    EXPECT_THROW(tenSeconds.lastFrame(1e300), CameraPath::PathError);
}

TEST(CameraPathFile, JSON5FileReadsLikeItsPlainJSONTwin) {
    // The process id keeps test runs that share the temporary folder from overwriting each other's
    // files.
    const fs::path folder = fs::temp_directory_path() / ("qm-camerapath-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The stream is a temporary that is destroyed at the end of its statement, so the text is
    // flushed and the file closed before the path is returned to load().
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder / name) << text;
        return folder / name;
    };
    // Uses what JSON5 adds to JSON: comments, unquoted names, single quotes and trailing commas.
    // The values must stay equal to those of the plain twin below.
    const fs::path five = write("five.json", R"(// a walk
{
  keyframes: [
    {t_s: 0, eye: [0, 1.6, 0,], target: [0, 1.6, -1], label: 'door',},
    {t_s: 1.5, eye: [2, 1.6, 1], target: [2, 1.6, 0], fov_deg: 60,}, /* turn */
    {t_s: 4, eye: [3, 1.7, 4], target: [4, 1.6, 5]},
  ],
  look_keys: [{t_s: 0, wb_kelvin: 4000, exposure_ev: 0.5}, {t_s: 4, wb_kelvin: 6000,},],
  fps: 24,
})");
    const fs::path plain = write("plain.json", R"({"keyframes": [
    {"t_s": 0, "eye": [0, 1.6, 0], "target": [0, 1.6, -1], "label": "door"},
    {"t_s": 1.5, "eye": [2, 1.6, 1], "target": [2, 1.6, 0], "fov_deg": 60},
    {"t_s": 4, "eye": [3, 1.7, 4], "target": [4, 1.6, 5]}],
  "look_keys": [{"t_s": 0, "wb_kelvin": 4000, "exposure_ev": 0.5}, {"t_s": 4, "wb_kelvin": 6000}],
  "fps": 24})");
    const CameraPath a = CameraPath::load(five);
    const CameraPath b = CameraPath::load(plain);
    // load() names a path without a name field after the file alone, without its folder.
    EXPECT_EQ(a.name, "five.json");
    // 4 s at 24 fps: 96 steps and the first frame.
    EXPECT_EQ(a.frameCount, 97);
    EXPECT_EQ(a.frameCount, b.frameCount);
    ASSERT_EQ(a.look.size(), 2u);
    // Starts before the first key and ends near 4.92, after the last one. Steps of 0.37 miss the
    // key times 0, 1.5 and 4, so the samples compare interpolated values and both held ends.
    // Equality is exact because equal numbers go through the same arithmetic.
    for (double t = -1; t <= 5; t += 0.37) {
        const CameraPath::Sample sa = a.at(t), sb = b.at(t);
        EXPECT_EQ(sa.eye, sb.eye) << t;
        EXPECT_EQ(sa.target, sb.target) << t;
        EXPECT_EQ(sa.fovDeg, sb.fovDeg) << t;
        EXPECT_EQ(sa.wbKelvin, sb.wbKelvin) << t;
        EXPECT_EQ(sa.exposureEV, sb.exposureEV) << t;
    }

    // Not an object at the top; a file too large; a missing file.
    EXPECT_THROW(
        {
            try {
                CameraPath::load(write("list.json", "[]"));
            } catch (const CameraPath::PathError& e) {
                EXPECT_STREQ(e.what(), "list.json: not a JSON object");
                // Thrown again so that the surrounding EXPECT_THROW still sees the exception; the
                // catch is there only to check its message.
                throw;
            }
        },
        CameraPath::PathError);
    {
        // The inner block closes the stream, so the whole file is on disk before load() looks at
        // it.
        std::ofstream big(folder / "big.json");
        big << "{keyframes: []}";
        // The padding alone is as long as the limit, so with the 15 characters before it the file
        // is certainly too large.
        big << std::string(CameraPath::kMaxFileBytes, ' ');
    }
    EXPECT_THROW(CameraPath::load(folder / "big.json"), Error);
    EXPECT_THROW(CameraPath::load(folder / "missing.json"), Error);
    // Broken syntax reaches the caller as a JSON5Error, unlike the wrong content above, which
    // gives a PathError.
    EXPECT_THROW(CameraPath::load(write("bad.json", "{keyframes: [")), JSON5Error);
    fs::remove_all(folder);
}

// Curves -------------------------------------------------------------------------------------------------

TEST(CameraPathCurves, ThreeKeysOnALinePassTheMiddleKeyAndNeverGoBack) {
    // Equal distances of 1 take 1 s and then 2 s, so the speed has to drop at the middle key. A
    // curve that overshoots there would move backwards.
    const CameraPath path = pathFrom(file("{t_s: 0, eye: [0, 0, 0], target: [0, 0, -1]}, "
                                          "{t_s: 1, eye: [1, 0, 0], target: [1, 0, -1]}, "
                                          "{t_s: 3, eye: [2, 0, 0], target: [2, 0, -1]}"));
    EXPECT_NEAR(path.at(1.0).eye[0], 1.0, 1e-9);
    double previous = -1;
    // Steps of 0.01 s over the full 3 s. The small allowance covers rounding only, and previous
    // starts below the first x so that the first step passes.
    for (int k = 0; k <= 300; ++k) {
        const CameraPath::Point eye = path.at(k * 0.01).eye;
        EXPECT_GE(eye[0], previous - 1e-12) << k;
        EXPECT_NEAR(eye[1], 0.0, 1e-12);
        previous = eye[0];
    }
    // The slope at the middle key: (w1 + w2) / (w1 / 1 + w2 / 0.5) with w1 = 5, w2 = 4.
    ASSERT_EQ(path.eyeCurve.m.size(), 3u);
    // The weights come from the durations 1 s and 2 s: w1 = 2 * 2 + 1 = 5 and w2 = 2 + 2 * 1 = 4.
    // With the speeds 1 and 0.5 this gives 9 / (5 + 8), about 0.692.
    EXPECT_NEAR(path.eyeCurve.m[1], 9.0 / 13.0, 1e-9);
    // Zero slopes at both ends let the camera start from rest and come to rest.
    EXPECT_EQ(path.eyeCurve.m[0], 0.0);
    EXPECT_EQ(path.eyeCurve.m[2], 0.0);
    // Before the first key and after the last: the end keys.
    EXPECT_EQ(path.at(-5).eye, (CameraPath::Point{0, 0, 0}));
    EXPECT_NEAR(path.at(99).eye[0], 2.0, 1e-12);
    EXPECT_NEAR(path.at(99).target[2], -1.0, 1e-12);
}

// The eye follows 3s^2 - 2s^3 while the field of view runs linearly. At s = 0.25, which is t =
// 1.5, the eye has covered 4 * (0.1875 - 0.03125) = 0.625 and the field of view is 50.
TEST(CameraPathCurves, TwoKeysEaseAlongAStraightLine) {
    const CameraPath path = pathFrom(file("{t_s: 1, eye: [0, 0, 0], target: [0, 0, -1], fov_deg: 40}, "
                                          "{t_s: 3, eye: [4, 0, 0], target: [4, 0, -1], fov_deg: 80}"));
    for (int k = 0; k <= 20; ++k) {
        const double s = k / 20.0;
        const CameraPath::Sample sample = path.at(1 + 2 * s);
        EXPECT_NEAR(sample.eye[0], 4 * (3 * s * s - 2 * s * s * s), 1e-6) << s;
        EXPECT_NEAR(sample.eye[1], 0.0, 1e-12);
        EXPECT_NEAR(sample.fovDeg, 40 + 40 * s, 1e-12);
    }
    EXPECT_EQ(path.at(0).fovDeg, 40.0);
    EXPECT_EQ(path.at(4).fovDeg, 80.0);
    // A path without look keys leaves both values empty, so a caller can tell "not set" from a
    // number.
    EXPECT_FALSE(path.at(2).wbKelvin);
    EXPECT_FALSE(path.at(2).exposureEV);
}

// Three keys share one eye because the key after a segment also shapes it: with only two, the move
// to x = 5 would reach into the first segment. The targets keep changing, so only the eye curve
// has no length.
TEST(CameraPathCurves, ASegmentWithoutLengthStaysAtItsStart) {
    const CameraPath path = pathFrom(file("{t_s: 0, eye: [1, 2, 3], target: [0, 0, 0]}, "
                                          "{t_s: 1, eye: [1, 2, 3], target: [1, 0, 0]}, "
                                          "{t_s: 2, eye: [1, 2, 3], target: [2, 0, 0]}, "
                                          "{t_s: 3, eye: [5, 2, 3], target: [3, 0, 0]}"));
    // The first segment's four control points coincide.
    EXPECT_LE(path.eyeCurve.tables[0].back(), 1e-9);
    const CameraPath::Point start = path.at(0).eye;
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(start[axis], (CameraPath::Point{1, 2, 3})[axis], 1e-12);
    // Compared exactly with the sample at 0 and not with 1, 2, 3: any drift along a segment
    // without length would show, while the rounding allowed above does not matter.
    for (const double t : {0.3, 0.7, 0.999}) EXPECT_EQ(path.at(t).eye, start) << t;
    EXPECT_GT(path.at(2.5).eye[0], 1.0);
}

TEST(CameraPathCurves, LookKeysInterpolateRoundAndCarryTheirAbsence) {
    const std::string keys = kKey0 + ", {t_s: 10, eye: [1, 1.6, 0], target: [1, 1.6, -1]}";
    const CameraPath gap = pathFrom(
        file(keys, "look_keys: [{t_s: 0, wb_kelvin: 3000, exposure_ev: -1}, {t_s: 4, exposure_ev: 1}, "
                   "{t_s: 8, wb_kelvin: 5000}, {wb_kelvin: 1}, 7]"));
    // Five entries, three kept: the one without t_s and the bare 7 are skipped without an error.
    ASSERT_EQ(gap.look.size(), 3u);
    EXPECT_EQ(gap.at(0).wbKelvin, std::optional<double>(3000));
    EXPECT_FALSE(gap.at(0.01).wbKelvin); // absent from the key before the gap ...
    EXPECT_FALSE(gap.at(4).wbKelvin);
    EXPECT_FALSE(gap.at(7.99).wbKelvin); // ... to the key after it
    EXPECT_EQ(gap.at(8).wbKelvin, std::optional<double>(5000));
    // Halfway between -1 at 0 s and 1 at 4 s.
    EXPECT_EQ(gap.at(2).exposureEV, std::optional<double>(0.0));
    EXPECT_EQ(gap.at(8).exposureEV, std::optional<double>(0.0)); // a key without exposure_ev has 0

    // 3999.5 comes out as 4000, so temperatures are rounded to whole kelvins, also before the
    // first and after the last key, where the end values hold.
    const CameraPath half =
        pathFrom(file(keys, "look_keys: [{t_s: 0, wb_kelvin: 3999.5}, {t_s: 10, wb_kelvin: 3999.5}]"));
    for (const double t : {-1.0, 0.0, 5.0, 10.0, 11.0})
        EXPECT_EQ(half.at(t).wbKelvin, std::optional<double>(4000));

    // Descending times are used as they are and never fail.
    const CameraPath descending =
        pathFrom(file(keys, "look_keys: [{t_s: 8, exposure_ev: 2}, {t_s: 2, exposure_ev: -2}]"));
    // Time 1 lies before the first listed key at 8 s and gives its value; time 9 lies after the
    // last listed key at 2 s and gives that one's.
    EXPECT_EQ(descending.at(1).exposureEV, std::optional<double>(2));
    EXPECT_EQ(descending.at(9).exposureEV, std::optional<double>(-2));
    // With no points at all the result is NaN, not a read from an empty list.
    EXPECT_TRUE(std::isnan(CameraPath::interp({}, {}, 1)));
}

} // namespace
} // namespace qm
