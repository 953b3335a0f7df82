/*
 * Writes scene files to disk, loads them with SceneDescription::load and checks the decoded
 * fields, the warning lines and the error texts. Two kinds of trouble are kept apart: a file that
 * cannot be read or has a wrong overall shape throws SceneError, while a bad light, camera, site
 * or defaults block is dropped with a warning and the rest still loads. Warnings arrive one by one
 * through a callback, and the tests collect them in order. Texts are compared word for word, so a
 * change of wording in the loader has to be repeated here.
 */
#include "model/SceneDescription.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "qm-scene-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and the name is final only after the call. If it fails, the constructor throws
        // and the destructor does not run, so nothing is removed.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // The overload with an error code does not throw for a failed removal, which matters in a
        // destructor that may run while a failed test unwinds.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path write(const fs::path& relative, const std::string& text) const {
        const fs::path file = path_ / relative;
        fs::create_directories(file.parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // the path is returned. Binary mode keeps the bytes as given.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    fs::path path_;
};

// One load's result together with its warnings, in the order they were reported.
struct Loaded {
    SceneDescription scene;
    std::vector<std::string> lines;
};

// The folder is removed on return, so callers get the decoded scene and never the file. Warnings
// name just "scene.json" and not the random folder, which is why the expected texts can be fixed
// strings. A SceneError passes through to the test.
Loaded loadText(const std::string& text) {
    TempFolder folder;
    const fs::path file = folder.write("scene.json", text);
    Loaded out;
    out.scene = SceneDescription::load(file, [&](const std::string& line) { out.lines.push_back(line); });
    return out;
}

// Gives an empty list when the file cannot be opened, so callers have to check for that.
std::vector<std::string> readLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Loads one large fixture and compares its warnings with the text file beside it, then checks what
// survived. A new line in either file usually means updating the other and the counts below.
TEST(SceneDescriptionLoad, EveryCheckWarnsInOrder) {
    const fs::path folder = fs::path(QM_TESTS_DIR) / "fixtures/scenes/every-check";
    std::vector<std::string> lines;
    const SceneDescription scene = SceneDescription::load(
        folder / "scene.json", [&](const std::string& line) { lines.push_back(line); });
    const std::vector<std::string> expected = readLines(folder / "expected-warnings.txt");
    // Stops here if the list of expected lines is missing, instead of comparing against nothing.
    ASSERT_FALSE(expected.empty());
    for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
        EXPECT_EQ(i < lines.size() ? lines[i] : "<none>", i < expected.size() ? expected[i] : "<none>")
            << "line " << i + 1;
    }

    EXPECT_EQ(scene.version, 2);
    EXPECT_EQ(scene.north_deg, 0.0f);
    ASSERT_TRUE(scene.lights);
    ASSERT_EQ(scene.lights->size(), 2u);
    const auto& lamp = (*scene.lights)[0];
    EXPECT_EQ(lamp.id, "ok");
    EXPECT_EQ(lamp.room, "Hall");
    EXPECT_EQ(lamp.kind, "downlight");
    EXPECT_EQ(lamp.position, (std::vector<float>{1, 2.4f, 3}));
    EXPECT_EQ(lamp.lumens, 800.0f);
    EXPECT_EQ(lamp.kelvin, 2700.0f);
    // Compared with false on purpose: for an optional, EXPECT_FALSE would only test whether a
    // value is present.
    EXPECT_EQ(lamp.enabled, false);
    EXPECT_FALSE(lamp.radius);
    const auto& strip = (*scene.lights)[1];
    EXPECT_EQ(strip.end, (std::vector<float>{2, 2, 0}));
    EXPECT_EQ(strip.lumens_per_m, 1200.0f);
    EXPECT_FALSE(strip.id);

    ASSERT_TRUE(scene.cameras);
    ASSERT_EQ(scene.cameras->size(), 3u);
    const auto& repaired = (*scene.cameras)[0];
    EXPECT_EQ(repaired.name, "repairs");
    // The extra number stays in the decoded list; vec3, tested at the end, takes the first three.
    EXPECT_EQ(repaired.eye.size(), 4u);
    EXPECT_EQ(repaired.fov_deg, 70.0f);
    EXPECT_EQ(repaired.fov_axis, "vertical");
    EXPECT_FALSE(repaired.time);
    EXPECT_FALSE(repaired.exposure_ev);
    EXPECT_FALSE(repaired.wb_kelvin);
    const auto& kept = (*scene.cameras)[1];
    EXPECT_EQ(kept.name, "Kept");
    // Values on the edge of a range are kept: 0.1 here, and below -10 for exposure and 25000 for
    // white balance.
    EXPECT_EQ(kept.fov_deg, 0.1f);
    // Upper and lower case are stored as in the file, here and in the time below, so later
    // comparisons have to allow for that.
    EXPECT_EQ(kept.fov_axis, "H");
    EXPECT_EQ(kept.time, "Dusk");
    EXPECT_EQ(kept.exposure_ev, -10.0f);
    EXPECT_EQ(kept.wb_kelvin, 25000.0f);
    EXPECT_EQ((*scene.cameras)[2].name, "nan fov");
    EXPECT_EQ((*scene.cameras)[2].fov_deg, 70.0f);

    ASSERT_TRUE(scene.render_defaults);
    EXPECT_FALSE(scene.render_defaults->wb_kelvin_interior);
    EXPECT_EQ(scene.render_defaults->wb_kelvin_interior_dusk, 3000.0f);
    EXPECT_EQ(scene.render_defaults->wb_kelvin_exterior, 5000.5f);
    EXPECT_FALSE(scene.render_defaults->wb_kelvin_exterior_night);
    EXPECT_FALSE(scene.site);
    EXPECT_EQ(scene.default_camera, "kept");
}

// Errors that reject the file as a whole. Each case must throw with the exact reason, and without
// any warning having been reported first.
TEST(SceneDescriptionLoad, WholeFileFailures) {
    // Columns count from 1: in "{lights: [1, 2,, ]}" the second comma of the pair is the 16th
    // character. 9223372036854775808 is one more than the largest signed 64-bit integer, and -1e39
    // is beyond the float range of about 3.4e38. Where two fields are wrong, the one reported is
    // the first in the record's order.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "unexpected end of text at line 1, column 1"},
        {"{a: }", "unexpected '}' at line 1, column 5"},
        {"{lights: [1, 2,, ]}", "unexpected ',' at line 1, column 16"},
        {"[]", "expected object (found a list)"},
        {"null", "missing object value"},
        {"{lights: {}}", "lights: expected list (found an object)"},
        {"{cameras: 3}", "cameras: expected list (found a number)"},
        {"{version: 'one'}", "version: expected integer (found a string)"},
        {"{version: 1.5}", "version: number 1.5 does not fit in a 64-bit integer"},
        {"{version: 9223372036854775808}",
         "version: number 9223372036854775808 does not fit in a 64-bit integer"},
        {"{version: Infinity}", "version: number inf does not fit in a 64-bit integer"},
        {"{default_camera: 3}", "default_camera: expected string (found a number)"},
        {"{north_deg: 'east'}", "north_deg: expected number (found a string)"},
        {"{north_deg: true}", "north_deg: expected number (found a boolean)"},
        {"{north_deg: -1e39}", "north_deg: number -1e+39 does not fit in a 32-bit float"},
        // Fields decode in the order of the record, whatever the order in the file.
        {"{lights: {}, version: 'one'}", "version: expected integer (found a string)"},
        {"{north_deg: 'x', cameras: 1}", "cameras: expected list (found a number)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempFolder folder;
        const fs::path file = folder.write("scene.json", c.text);
        // Declared outside the try block so that it can still be examined after the exception.
        std::vector<std::string> lines;
        try {
            SceneDescription::load(file, [&](const std::string& line) { lines.push_back(line); });
            ADD_FAILURE() << "loaded";
        } catch (const SceneError& error) {
            // Errors carry the full path, unlike warnings, which use the file name alone.
            EXPECT_EQ(std::string(error.what()), "could not parse " + file.string() + ": " + c.reason);
        }
        EXPECT_TRUE(lines.empty());
    }
}

// Failures that come before the content matters, and the boundary with an empty file. An empty
// callback is passed, as each of these loads must throw.
TEST(SceneDescriptionLoad, UnreadableFiles) {
    TempFolder folder;
    const fs::path missing = folder.path() / "scene.json";
    try {
        SceneDescription::load(missing, {});
        ADD_FAILURE() << "loaded a missing file";
    } catch (const SceneError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "could not read " + missing.string() + ": No such file or directory");
    }
    fs::create_directories(folder.path() / "dir.json");
    try {
        SceneDescription::load(folder.path() / "dir.json", {});
        ADD_FAILURE() << "loaded a folder";
    } catch (const SceneError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "could not read " + (folder.path() / "dir.json").string() + ": Is a directory");
    }
    // A file far beyond any scene's size is not read into memory.
    const fs::path huge = folder.write("huge.json", "{}");
    // Grows the two-byte file to one byte over the limit, the smallest size that must be refused.
    fs::resize_file(huge, SceneDescription::kMaxFileBytes + 1);
    try {
        SceneDescription::load(huge, {});
        ADD_FAILURE() << "loaded an oversized file";
    } catch (const SceneError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "could not read " + huge.string() + ": the file is larger than 16 MiB");
    }
    // A named pipe that nobody writes to reads as an empty file instead of stalling the reader.
    const fs::path pipe = folder.path() / "pipe.json";
    // Opening a pipe for reading normally waits for a writer, so a loader without special handling
    // would hang this test instead of failing it. The expected error is the one for empty text.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    try {
        SceneDescription::load(pipe, {});
        ADD_FAILURE() << "loaded an empty pipe";
    } catch (const SceneError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "could not parse " + pipe.string() + ": unexpected end of text at line 1, column 1");
    }
    // A relative path is reported in full.
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole process. It is put back below, before the temporary
    // folder is deleted and other tests run.
    fs::current_path(folder.path());
    try {
        SceneDescription::load("nothing.json", {});
        ADD_FAILURE() << "loaded a missing file";
    } catch (const SceneError& error) {
        EXPECT_EQ(std::string(error.what()), "could not read " + (folder.path() / "nothing.json").string() +
                                                 ": No such file or directory");
    }
    fs::current_path(previous);
}

// Faults that cost a single entry or block and not the file. The expected list is complete, so an
// empty one means that the load must stay silent.
TEST(SceneDescriptionLoad, LenientEntries) {
    const std::string w = "warning: scene.json: ";
    // An entry is labelled by its id if it has one, otherwise by its name. Eye and target 0.000005
    // apart count as coinciding, while 0.00002 is enough. Limits of the site are inclusive: 90,
    // -180 and 14 pass. The default camera is looked up after bad cameras are dropped, so a
    // skipped camera 'X' cannot satisfy it and two warnings follow.
    const struct {
        const char* text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"{}", {}},
        {"{unknown: [1, {x: 2}], version: 1, north_deg: -12.5}", {}},
        {"{lights: [1]}", {w + "lights[0] skipped: lights[0]: expected object (found a number)"}},
        {"{lights: [null]}", {w + "lights[0] skipped: lights[0]: missing object value"}},
        {"{lights: [{position: null, name: 'n'}]}",
         {w + "lights[0] (n) skipped: lights[0].position: missing list value"}},
        {"{lights: [{position: [0, 0, 0], id: 3, name: 'n'}]}",
         {w + "lights[0] (n) skipped: lights[0].id: expected string (found a number)"}},
        {"{cameras: [{id: 'a', name: 'b'}]}",
         {w + "cameras[0] (id a) skipped: cameras[0]: missing required field 'eye'"}},
        {"{cameras: [{name: 'b', eye: [0, 0, 0]}]}",
         {w + "cameras[0] (b) skipped: cameras[0]: missing required field 'target'"}},
        {"{cameras: [{name: 'a', eye: [0, 0, 0], target: [0, 0, 0.000005]}, "
         "{name: 'b', eye: [0, 0, 0], target: [0, 0, 0.00002], fov_axis: null, time: null}]}",
         {w + "cameras[0] (a) skipped: eye and target coincide"}},
        {"{cameras: [{name: 'a', eye: [0, 0, 0], target: [Infinity, 0, 0]}]}",
         {w + "cameras[0] (a) skipped: eye and target must be 3 finite numbers"}},
        {"{cameras: [{name: 'a', eye: [0, 0, 0], target: [1, 0, 0], fov_deg: 179, fov_axis: 'h', time: "
         "'NIGHT', "
         "exposure_ev: 10, wb_kelvin: 1000}]}",
         {}},
        {"{render_defaults: 'warm'}",
         {w + "render_defaults ignored: render_defaults: expected object (found a string)"}},
        {"{render_defaults: {wb_kelvin_exterior_dusk: 'x'}}",
         {w + "render_defaults ignored: render_defaults.wb_kelvin_exterior_dusk: expected number (found a "
              "string)"}},
        {"{render_defaults: {wb_kelvin_interior_night: NaN}}",
         {w + "render_defaults.wb_kelvin_interior_night nan is outside 1000-25000 - ignored"}},
        {"{site: {latitude: 'x'}}", {w + "site ignored: site.latitude: expected number (found a string)"}},
        {"{site: []}", {w + "site ignored: site: expected object (found a list)"}},
        {"{site: {}}",
         {w + "site ignored: it needs latitude (-90..90) and longitude (-180..180), and utc_offset_hours "
              "within 14"}},
        {"{site: {latitude: 10, longitude: 180.5}}",
         {w + "site ignored: it needs latitude (-90..90) and longitude (-180..180), and utc_offset_hours "
              "within 14"}},
        {"{site: {latitude: 10, longitude: 10, utc_offset_hours: -14.5}}",
         {w + "site ignored: it needs latitude (-90..90) and longitude (-180..180), and utc_offset_hours "
              "within 14"}},
        {"{site: {latitude: 10, longitude: NaN}}",
         {w + "site ignored: it needs latitude (-90..90) and longitude (-180..180), and utc_offset_hours "
              "within 14"}},
        {"{site: {latitude: 90, longitude: -180, utc_offset_hours: 14}}", {}},
        {"{default_camera: 'X'}", {w + "default_camera 'X' is not among the cameras"}},
        {"{default_camera: 'X', cameras: [{name: 'X', eye: [0, 0, 0], target: [0, 0, 0]}]}",
         {w + "cameras[0] (X) skipped: eye and target coincide",
          w + "default_camera 'X' is not among the cameras"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Loaded loaded = loadText(c.text);
        EXPECT_EQ(loaded.lines, c.warnings);
    }
}

// Separates a list that is absent from one that is present but empty. Null counts as absent for
// these fields and gives no warning.
TEST(SceneDescriptionLoad, AbsentAndEmptyLists) {
    const Loaded empty = loadText("{}");
    // The fields are optionals, so this tests whether any is present and not what it holds; a
    // north_deg of 0 would count as present.
    EXPECT_FALSE(empty.scene.version || empty.scene.lights || empty.scene.cameras ||
                 empty.scene.default_camera || empty.scene.north_deg || empty.scene.render_defaults ||
                 empty.scene.site);

    const Loaded nulls =
        loadText("{version: null, lights: null, cameras: null, site: null, render_defaults: null}");
    EXPECT_FALSE(nulls.scene.version || nulls.scene.lights || nulls.scene.cameras || nulls.scene.site ||
                 nulls.scene.render_defaults);
    EXPECT_TRUE(nulls.lines.empty());

    const Loaded lists = loadText("{lights: [], cameras: [7]}");
    ASSERT_TRUE(lists.scene.lights);
    EXPECT_TRUE(lists.scene.lights->empty());
    // The one camera was invalid and is dropped, but the list itself remains.
    ASSERT_TRUE(lists.scene.cameras);
    EXPECT_TRUE(lists.scene.cameras->empty());

    const Loaded site = loadText("{site: {latitude: -27.5, longitude: 153.0}, version: 1.0}");
    ASSERT_TRUE(site.scene.site);
    EXPECT_EQ(site.scene.site->latitude, -27.5);
    EXPECT_EQ(site.scene.site->longitude, 153.0);
    EXPECT_FALSE(site.scene.site->utc_offset_hours);
    // 1.0 has no fraction, so it is accepted as the integer 1, whereas WholeFileFailures rejects
    // 1.5.
    EXPECT_EQ(site.scene.version, 1);
    EXPECT_TRUE(site.lines.empty());
}

TEST(SceneDescriptionLoad, NumbersInWarnings) {
    const struct {
        const char* value;
        const char* printed;
    } cases[] = {
        {"0.05", "0.05"},        {"200", "200.0"},         {"179.00001", "179.00002"}, {"NaN", "nan"},
        {"Infinity", "inf"},     {"-Infinity", "-inf"},    {"1e-7", "1e-07"},          {"0x0", "0.0"},
        {"-1.5e20", "-1.5e+20"}, {"0.099999", "0.099999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The value is pasted in without quotes, so NaN, Infinity and 0x0 reach the parser as
        // numbers.
        const Loaded loaded =
            loadText(std::string("{cameras: [{name: 'c', eye: [0, 0, 0], target: [1, 0, 0], "
                                 "fov_deg: ") +
                     c.value + "}]}");
        // Must stop the test when there is no line, because the next check reads the first one.
        ASSERT_EQ(loaded.lines.size(), 1u);
        EXPECT_EQ(loaded.lines[0], std::string("warning: scene.json: cameras[0] (c) fov_deg ") + c.printed +
                                       " is outside 0.1-179.0 - using 70.0");
    }
    const Loaded version = loadText("{version: -3}");
    EXPECT_EQ(version.lines,
              std::vector<std::string>{"warning: scene.json: version -3 (this renderer reads version 1)"});
    // The float just above 25000 is about 25000.00195, so the smallest possible excess is still
    // refused and prints as 25000.002.
    const Loaded kelvin =
        loadText("{cameras: [{name: 'c', eye: [0, 0, 0], target: [1, 0, 0], wb_kelvin: 25000.002}]}");
    EXPECT_EQ(kelvin.lines,
              std::vector<std::string>{
                  "warning: scene.json: cameras[0] (c) wb_kelvin 25000.002 is outside 1000-25000 - ignored"});
}

// vec3 needs at least three numbers and gives no value for fewer; further ones are ignored. A
// single NaN or infinite component makes the whole vector not finite.
TEST(SceneDescriptionLoad, VectorQueries) {
    EXPECT_FALSE(vec3({1, 2}));
    EXPECT_EQ(vec3({1, 2, 3, 4}), float3(1, 2, 3));
    EXPECT_TRUE(allFinite(float3(1, 2, 3)));
    EXPECT_FALSE(allFinite(float3(1, NAN, 3)));
    EXPECT_FALSE(allFinite(float3(1, 2, -INFINITY)));
}

} // namespace
} // namespace qm
