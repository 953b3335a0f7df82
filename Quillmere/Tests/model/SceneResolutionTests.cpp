/*
 * Checks how a model gets its scene description: which file the search picks, what is logged or
 * thrown on the way, and what is generated when there is no file. SearchTree lays out real folders
 * in a TempFolder and hands them over as ScenePlaces, so the search runs against them and not the
 * process's own folders; its log callback fills lines, which the tests compare in order. The
 * SceneQueries tests touch no files and ask descriptions built in memory for fields of view, white
 * balance, site and lamps.
 */
#include "model/LoadedModel.hpp"
#include "model/SceneDescription.hpp"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using CameraDef = SceneDescription::CameraDef;

class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six X in place, so the pattern has to be a writable string.
        std::string pattern = (fs::temp_directory_path() / "qm-resolve-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        // The system's temporary folder may be reached through a symbolic link. Resolving it here
        // gives all paths built from it one spelling to compare.
        path_ = fs::canonical(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path write(const fs::path& relative, const std::string& text = "") const {
        const fs::path file = path_ / relative;
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of this statement, so the text can be read
        // once the path is returned.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    fs::path path_;
};

LoadedModel modelWithBounds(float3 lo, float3 hi) {
    LoadedModel model;
    model.boundsMin = lo;
    model.boundsMax = hi;
    return model;
}

// A tree with a model folder, an installed resources folder, a checkout and a current folder; each place can
// be given a scene file.
struct SearchTree {
    // The initialisers of model and places call root.path(), so root has to be declared before
    // them.
    TempFolder root;
    fs::path model = root.path() / "models/house.glb";
    ScenePlaces places{root.path() / "share/quillmere", root.path() / "checkout/Quillmere",
                       root.path() / "cwd"};
    std::vector<std::string> lines;

    SearchTree() {
        root.write("models/house.glb");
        fs::create_directories(*places.resourceDirectory);
        fs::create_directories(*places.packageDirectory);
        fs::create_directories(places.currentDirectory);
    }

    // lines grows with each call, so a test that resolves more than once clears it in between. The
    // bounds of 10 x 6 x 20 are those behind the camera numbers in GeneratedDefaults.
    ResolvedScene resolve(const std::optional<std::string>& explicitPath = std::nullopt) {
        return SceneDescription::resolveSource(
            explicitPath, model, modelWithBounds(float3(0), float3(10, 6, 20)),
            [&](const std::string& line) { lines.push_back(line); }, places);
    }
};

// Three lamps of which the middle one is off; a lamp without enabled counts as on. The log
// therefore says 2 lights while the parsed list holds 3. The reader accepts the unquoted keys and
// single quotes.
const char* kTwoLamps = "{lights: [{position: [0, 2, 0]}, {position: [1, 2, 0], enabled: false}, "
                        "{position: [2, 2, 0], enabled: true}], cameras: [{name: 'a', eye: [0, 1, 0], "
                        "target: [1, 1, 0]}]}";

TEST(SceneResolution, SceneBesideTheModel) {
    SearchTree tree;
    const fs::path file = tree.root.write("models/scene.json", kTwoLamps);
    tree.root.write("cwd/sample_scene.json", "{}");
    const ResolvedScene found = tree.resolve();
    EXPECT_EQ(found.url, file);
    EXPECT_EQ(found.scene.lights->size(), 3u);
    EXPECT_EQ(tree.lines, std::vector<std::string>{"scene: " + file.string() + "  (2 lights, 1 cameras)"});
}

TEST(SceneResolution, SampleScenesInOrder) {
    const struct {
        const char* name;
        std::vector<std::string> present; // relative to the tree's root
        std::string used;
    } cases[] = {
        {"resources first", {"share/quillmere", "checkout/Quillmere", "cwd"}, "share/quillmere"},
        {"then the checkout", {"checkout/Quillmere", "cwd"}, "checkout/Quillmere"},
        {"then the current folder", {"cwd"}, "cwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchTree tree;
        // Each case has one place fewer, so the first one left must win. Version 3 makes the
        // version warning appear but does not stop the scene from being used.
        for (const auto& folder : c.present)
            tree.root.write(fs::path(folder) / "sample_scene.json", "{version: 3}");
        const ResolvedScene found = tree.resolve();
        const fs::path used = tree.root.path() / c.used / "sample_scene.json";
        EXPECT_EQ(found.url, used);
        EXPECT_EQ(found.scene.version, 3);
        // The version warning comes first, which shows that the sample is parsed before the search
        // reports the scene it uses.
        EXPECT_EQ(tree.lines, (std::vector<std::string>{
                                  "warning: sample_scene.json: version 3 (this renderer reads version 1)",
                                  "scene: " + (tree.root.path() / "models/scene.json").string() +
                                      " not found - using the sample scene",
                                  "scene: " + used.string() + "  (0 lights, 0 cameras)"}));
    }
    // Places that the program does not have are not searched.
    SearchTree tree;
    tree.root.write("share/quillmere/sample_scene.json", "{version: 3}");
    // The file still lies in the resources folder, but with no place pointing there the search
    // ends in generated defaults, marked by an empty url.
    tree.places.resourceDirectory.reset();
    tree.places.packageDirectory.reset();
    const ResolvedScene found = tree.resolve();
    EXPECT_FALSE(found.url);
}

TEST(SceneResolution, BrokenFileStopsTheSearch) {
    SearchTree tree;
    const fs::path broken = tree.root.write("models/scene.json", "{lights: {}}");
    // A usable sample is at hand, so passing over the broken file would resolve and reach
    // ADD_FAILURE. The error has to name the file and the key instead, with nothing logged.
    tree.root.write("cwd/sample_scene.json", "{}");
    try {
        tree.resolve();
        ADD_FAILURE() << "resolved";
    } catch (const SceneError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "could not parse " + broken.string() + ": lights: expected list (found an object)");
    }
    EXPECT_TRUE(tree.lines.empty());

    // A broken sample scene is not passed over for a later one either.
    SearchTree samples;
    samples.root.write("share/quillmere/sample_scene.json", "{,}");
    samples.root.write("cwd/sample_scene.json", "{}");
    EXPECT_THROW(samples.resolve(), SceneError);
}

TEST(SceneResolution, ExplicitFile) {
    SearchTree tree;
    tree.root.write("models/scene.json", "{}");
    const fs::path file = tree.root.write("cwd/mine/night.json", kTwoLamps);
    // A relative path is taken from places.currentDirectory, not from the folder the test runs in,
    // and the scene.json beside the model is ignored.
    const ResolvedScene found = tree.resolve("mine/night.json");
    EXPECT_EQ(found.url, file);
    EXPECT_EQ(tree.lines, std::vector<std::string>{"scene: " + file.string() + "  (2 lights, 1 cameras)"});

    tree.lines.clear();
    EXPECT_EQ(tree.resolve(file.string()).url, file);

    tree.lines.clear();
    try {
        // An explicit path has no fallback: models/scene.json exists, yet a missing file throws,
        // and the text gives the full path tried.
        tree.resolve("missing.json");
        ADD_FAILURE() << "resolved a missing file";
    } catch (const SceneError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "scene file not found: " + (tree.places.currentDirectory / "missing.json").string());
    }
    EXPECT_TRUE(tree.lines.empty());
}

TEST(SceneResolution, GeneratedDefaults) {
    SearchTree tree;
    const ResolvedScene found = tree.resolve();
    EXPECT_FALSE(found.url);
    EXPECT_EQ(tree.lines,
              std::vector<std::string>{"scene: no scene.json found - using auto-generated defaults"});

    const SceneDescription& scene = found.scene;
    EXPECT_EQ(scene.version, 1);
    ASSERT_TRUE(scene.lights);
    EXPECT_TRUE(scene.lights->empty());
    EXPECT_EQ(scene.north_deg, 0.0f);
    EXPECT_EQ(scene.default_camera, "Exterior");
    EXPECT_FALSE(scene.render_defaults || scene.site);
    ASSERT_TRUE(scene.cameras);
    ASSERT_EQ(scene.cameras->size(), 2u);
    const auto near = [](const std::vector<float>& v, float x, float y, float z) {
        return v.size() == 3 && std::abs(v[0] - x) < 1e-4f && std::abs(v[1] - y) < 1e-4f &&
               std::abs(v[2] - z) < 1e-4f;
    };
    const CameraDef& exterior = (*scene.cameras)[0];
    EXPECT_EQ(exterior.name, "Exterior");
    // Seen from the centre of the bounds (5, 10), the eye is off by (18.2, 23.4) = 26 x (0.7,
    // 0.9); for the empty model below it is (2.8, 3.6) = 4 x (0.7, 0.9). The direction is the same
    // and the distance differs.
    EXPECT_TRUE(near(exterior.eye, 23.2f, 1.6f, 33.4f));
    EXPECT_TRUE(near(exterior.target, 5, 1.8f, 10));
    EXPECT_EQ(exterior.fov_deg, 50.0f);
    EXPECT_FALSE(exterior.fov_axis || exterior.time || exterior.exposure_ev || exterior.wb_kelvin);
    const CameraDef& centre = (*scene.cameras)[1];
    EXPECT_EQ(centre.name, "Centre");
    EXPECT_TRUE(near(centre.eye, 5, 1.5f, 10));
    EXPECT_TRUE(near(centre.target, 8, 1.4f, 10));
    EXPECT_EQ(centre.fov_deg, 65.0f);

    // The target height of 1.8 above is 0.3 of the model's height of 6. For this model, 2 high,
    // that share would be 0.6, but 1.5 is expected.
    const SceneDescription low =
        SceneDescription::defaults(modelWithBounds(float3(-1, 0, -1), float3(1, 2, 1)));
    EXPECT_EQ((*low.cameras)[0].target[1], 1.5f);

    // A model without triangles keeps the reader's empty bounds; the cameras still stand at finite places.
    const SceneDescription empty = SceneDescription::defaults(LoadedModel{});
    for (const CameraDef& camera : *empty.cameras) {
        SCOPED_TRACE(camera.name);
        ASSERT_TRUE(vec3(camera.eye) && vec3(camera.target));
        EXPECT_TRUE(allFinite(*vec3(camera.eye)) && allFinite(*vec3(camera.target)));
    }
    EXPECT_TRUE(near((*empty.cameras)[0].eye, 2.8f, 1.6f, 3.6f));
    EXPECT_TRUE(near((*empty.cameras)[0].target, 0, 1.5f, 0));
}

TEST(SceneResolution, PackageDirectory) {
    TempFolder root;
    root.write("pkg/CMakeLists.txt");
    fs::create_directories(root.path() / "pkg/Sources/Quillmere");
    fs::create_directories(root.path() / "pkg/1/2/3/4/5/6/7/8");
    const fs::path pkg = root.path() / "pkg";
    EXPECT_EQ(SceneDescription::findPackageDirectory(pkg), pkg);
    // The start folder counts as the first: 7, 6, 5, 4, 3, 2, 1 and pkg make eight. One level
    // deeper, pkg is out of reach.
    EXPECT_EQ(SceneDescription::findPackageDirectory(pkg / "1/2/3/4/5/6/7"), pkg); // the eighth folder
    EXPECT_FALSE(SceneDescription::findPackageDirectory(pkg / "1/2/3/4/5/6/7/8")); // would be the ninth
    EXPECT_FALSE(SceneDescription::findPackageDirectory(root.path()));

    // A manifest without the source folder is not the checkout.
    root.write("other/CMakeLists.txt");
    fs::create_directories(root.path() / "other/build");
    EXPECT_FALSE(SceneDescription::findPackageDirectory(root.path() / "other/build"));

    // The test program runs from a build folder; the checkout it belongs to is found the same way.
    const auto expected = SceneDescription::findPackageDirectory(fs::canonical(QM_BINARY_DIR));
    EXPECT_EQ(SceneDescription::packageDirectory(), expected);
    if (expected) {
        EXPECT_TRUE(fs::exists(*expected / "CMakeLists.txt"));
        EXPECT_EQ(ScenePlaces::ofProcess().packageDirectory, expected);
    }
}

TEST(SceneResolution, DefaultModel) {
    TempFolder root;
    ScenePlaces places{root.path() / "share/quillmere", root.path() / "checkout/Quillmere",
                       root.path() / "cwd"};
    const fs::path viewer = root.path() / "checkout/viewer/house.glb";
    const fs::path bundled = root.path() / "share/quillmere/house.glb";

    EXPECT_EQ(SceneDescription::defaultModel(places), viewer); // the checkout's path, though missing
    EXPECT_FALSE(SceneDescription::bundledModel(places));
    root.write("share/quillmere/house.glb");
    EXPECT_EQ(SceneDescription::bundledModel(places), bundled);
    EXPECT_EQ(SceneDescription::defaultModel(places), bundled);
    // With both files present the checkout's one wins. Before this write only the bundled file
    // existed, and it was preferred to the missing viewer path.
    root.write("checkout/viewer/house.glb");
    EXPECT_EQ(SceneDescription::defaultModel(places), viewer);

    places.packageDirectory.reset();
    // The viewer file is still on disk, but without a package directory no path leads to it.
    EXPECT_EQ(SceneDescription::defaultModel(places), bundled);
    places.resourceDirectory.reset();
    EXPECT_FALSE(SceneDescription::bundledModel(places));
    EXPECT_EQ(SceneDescription::defaultModel(places), root.path() / "cwd/house.glb");
}

CameraDef camera(std::optional<float> fov, std::optional<std::string> axis) {
    CameraDef c;
    c.name = "c";
    c.eye = {0, 0, 0};
    c.target = {1, 0, 0};
    c.fov_deg = fov;
    c.fov_axis = std::move(axis);
    return c;
}

TEST(SceneQueries, FieldOfView) {
    const CameraDef vertical = camera(60, std::nullopt);
    EXPECT_FALSE(vertical.isHorizontalFov());
    EXPECT_EQ(vertical.verticalFovDeg(2), 60.0f);
    // The aspect multiplies the tangent of half the angle, not the angle: 2 x atan(2 x tan 30 deg)
    // = 98.2132. The horizontal cameras below divide instead: 2 x atan(tan 30 deg / 2) = 32.2042.
    EXPECT_NEAR(vertical.horizontalFovDeg(2), 98.2132, 1e-3);
    for (const char* axis : {"horizontal", "h", "H", "Horizontal", "hz"}) {
        SCOPED_TRACE(axis);
        const CameraDef horizontal = camera(60, axis);
        EXPECT_TRUE(horizontal.isHorizontalFov());
        EXPECT_EQ(horizontal.horizontalFovDeg(2), 60.0f);
        EXPECT_NEAR(horizontal.verticalFovDeg(2), 32.2042, 1e-3);
    }
    // An unknown or empty word counts as vertical, as an absent one does.
    for (const char* axis : {"vertical", "v", "", "x"})
        EXPECT_FALSE(camera(60, axis).isHorizontalFov()) << axis;
    // An aspect of 0 divides by 1e-6 instead.
    const float degenerate = camera(60, "h").verticalFovDeg(0);
    EXPECT_TRUE(std::isfinite(degenerate));
    // tan 30 deg / 1e-6 is about 577350, and twice its arctangent is just under 180.
    EXPECT_NEAR(degenerate, 180.0, 1e-3);
    EXPECT_EQ(camera(std::nullopt, std::nullopt).verticalFovDeg(1.5f), 70.0f);
    EXPECT_EQ(camera(std::nullopt, "h").horizontalFovDeg(1.5f), 70.0f);
    EXPECT_NEAR(camera(90, std::nullopt).horizontalFovDeg(1), 90.0, 1e-4);
}

TEST(SceneQueries, LookAndWhiteBalance) {
    CameraDef look = camera(60, std::nullopt);
    look.time = "Dusk";
    look.exposure_ev = 1.5f;
    look.wb_kelvin = 3000;
    EXPECT_TRUE(look.lookApplies(TimeOfDay::dusk));
    EXPECT_FALSE(look.lookApplies(TimeOfDay::night));
    EXPECT_EQ(look.lookExposureEV(TimeOfDay::dusk), 1.5f);
    EXPECT_EQ(look.lookExposureEV(TimeOfDay::night), 0.0f);
    CameraDef anyTime = look;
    anyTime.time.reset();
    CameraDef oddWord = look;
    // A word that is no time of day does not disable the look; it acts as if no time were given.
    oddWord.time = "noon";
    for (TimeOfDay t : allTimesOfDay) {
        EXPECT_TRUE(anyTime.lookApplies(t));
        EXPECT_TRUE(oddWord.lookApplies(t));
        EXPECT_EQ(anyTime.lookExposureEV(t), 1.5f);
    }

    SceneDescription bare;
    SceneDescription interiorOnly;
    interiorOnly.render_defaults = SceneDescription::RenderDefaults{};
    interiorOnly.render_defaults->wb_kelvin_interior = 3600;
    SceneDescription full;
    // Six different numbers, so an expected kelvin value tells which key won. 4100 and 5000 appear
    // in no case below: the keys for dusk and night come before the general ones.
    full.render_defaults = SceneDescription::RenderDefaults{4100, 2900, 2800, 5000, 4500, 4000};
    SceneDescription generalOnly;
    generalOnly.render_defaults = SceneDescription::RenderDefaults{};
    generalOnly.render_defaults->wb_kelvin_exterior = 5200;

    using WB = std::optional<WhiteBalance>;
    const auto k = [](float kelvin) { return WB(WhiteBalance::kelvin(kelvin)); };
    // The cases fix the order of choice: a camera's wb_kelvin if its look applies at that time,
    // then the day preset, then the render_defaults key for the time, then the general key for
    // interior or exterior. After that an interior gets 3500 at dusk and 3300 at night, while an
    // exterior gets no value and is left to its preset.
    const struct {
        const char* name;
        const SceneDescription* scene;
        const CameraDef* camera;
        TimeOfDay time;
        bool interior;
        WB wb;
        const char* source;
    } cases[] = {
        {"camera look at its time", &bare, &look, TimeOfDay::dusk, true, k(3000), "camera wb_kelvin"},
        {"camera without a time, by day", &full, &anyTime, TimeOfDay::day, false, k(3000),
         "camera wb_kelvin"},
        {"camera look at another time", &bare, &look, TimeOfDay::night, true, k(3300), "interior default"},
        {"day ignores render defaults", &full, nullptr, TimeOfDay::day, true, std::nullopt, "day preset"},
        {"dusk interior, general key", &interiorOnly, nullptr, TimeOfDay::dusk, true, k(3600),
         "render_defaults, interior"},
        {"dusk interior, no defaults", &bare, nullptr, TimeOfDay::dusk, true, k(3500), "interior default"},
        {"dusk exterior, no defaults", &interiorOnly, nullptr, TimeOfDay::dusk, false, std::nullopt,
         "exterior preset"},
        {"dusk interior, time key wins", &full, nullptr, TimeOfDay::dusk, true, k(2900),
         "render_defaults, interior"},
        {"night interior, time key wins", &full, nullptr, TimeOfDay::night, true, k(2800),
         "render_defaults, interior"},
        {"dusk exterior, time key wins", &full, nullptr, TimeOfDay::dusk, false, k(4500),
         "render_defaults, exterior"},
        {"night exterior, time key wins", &full, nullptr, TimeOfDay::night, false, k(4000),
         "render_defaults, exterior"},
        {"night exterior, general key", &generalOnly, nullptr, TimeOfDay::night, false, k(5200),
         "render_defaults, exterior"},
        {"night interior, no defaults", &generalOnly, nullptr, TimeOfDay::night, true, k(3300),
         "interior default"},
        {"night exterior, no defaults", &bare, nullptr, TimeOfDay::night, false, std::nullopt,
         "exterior preset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = c.scene->whiteBalance(c.camera, c.time, c.interior);
        EXPECT_EQ(choice.wb, c.wb);
        EXPECT_EQ(choice.source, c.source);
    }
}

TEST(SceneQueries, SiteAndLamps) {
    SceneDescription scene;
    EXPECT_EQ(scene.siteLocation(), SiteLocation::fallback);
    EXPECT_FALSE(scene.siteLocation().fromScene);
    scene.site = SceneDescription::SiteDef{51.5, -0.1, std::nullopt};
    const SiteLocation site = scene.siteLocation();
    EXPECT_EQ(site.latitude, 51.5);
    EXPECT_EQ(site.longitude, -0.1);
    EXPECT_EQ(site.utcOffsetHours, SiteLocation::fallback.utcOffsetHours);
    EXPECT_TRUE(site.fromScene);
    scene.site->utc_offset_hours = 1;
    EXPECT_EQ(scene.siteLocation().utcOffsetHours, 1.0);
    // Latitude and offset are still set, but half a position is not used: the whole site goes back
    // to the fallback.
    scene.site->longitude.reset();
    EXPECT_EQ(scene.siteLocation(), SiteLocation::fallback);

    EXPECT_TRUE(scene.lightList().empty());
    // The first lamp gets no enabled value and counts as on; the filtered list keeps the order of
    // those left.
    scene.lights.emplace(3);
    (*scene.lights)[0].id = "a";
    (*scene.lights)[1].id = "b";
    (*scene.lights)[1].enabled = false;
    (*scene.lights)[2].id = "c";
    (*scene.lights)[2].enabled = true;
    const auto on = scene.lightList();
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].id, "a");
    EXPECT_EQ(on[1].id, "c");
}

} // namespace
} // namespace qm
