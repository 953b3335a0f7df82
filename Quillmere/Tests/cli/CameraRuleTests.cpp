/*
 * Checks two rules that turn command-line options and a scene into render settings: which camera
 * is used, and where the sun stands. The camera tests parse an argument list with options(), call
 * resolveCamera() on a small scene and inspect the camera or the error text. The sun tests call
 * environment() with a time of day and a site, then compare the preset, the chosen time and the
 * printed note, in part with SolarPosition itself. No state is shared between tests; each one
 * builds its own options and scenes.
 */
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cli/CLIOptions.hpp"
#include "model/SolarPosition.hpp"

namespace qm {
namespace {

using CameraDef = SceneDescription::CameraDef;
using Args = std::vector<std::string>;

CLIOptions options(const Args& args) {
    // The result is dereferenced unchecked, so the arguments given here must be ones that parse()
    // turns into options.
    return *CLIOptions::parse(args, Environment());
}

// Eye and target are plain lists of any length, which lets a later test build a camera with only
// two coordinates. Fields not set here keep the defaults of CameraDef.
CameraDef camera(std::string name, std::vector<float> eye, std::vector<float> target) {
    CameraDef c;
    c.name = std::move(name);
    c.eye = std::move(eye);
    c.target = std::move(target);
    return c;
}

// Three cameras: Exterior (horizontal 50 degrees, dusk look), garden, Hall (the default).
SceneDescription threeCameras() {
    // The default is the last camera, so a fall back to the first one cannot be mistaken for it.
    // The names mix upper and lower case to tell exact from loose matching, and the fields of view
    // differ so that a value shows which camera it came from.
    SceneDescription scene;
    CameraDef exterior = camera("Exterior", {10, 2, 10}, {0, 1, 0});
    exterior.fov_deg = 50;
    exterior.fov_axis = "horizontal";
    exterior.time = "Dusk";
    exterior.exposure_ev = 1.5f;
    CameraDef garden = camera("garden", {5, 1.6f, -8}, {0, 1, 0});
    garden.fov_deg = 60;
    garden.wb_kelvin = 4000;
    scene.cameras = std::vector<CameraDef>{exterior, garden, camera("Hall", {1, 1.6f, 2}, {1, 1.6f, 3})};
    scene.default_camera = "Hall";
    return scene;
}

// One row of the table. Either check or message is filled, never both, and the runner decides by
// check which outcome it expects. The scene is a function, so it is built only when its row runs.
struct CameraCase {
    std::string label;
    Args args;
    std::function<SceneDescription()> scene;
    std::function<void(const CameraDef&)> check; // empty when the rule must fail
    std::string message = {};                    // empty when the rule holds
};

TEST(CameraRule, Table) {
    // The inner lambda copies the name because it is stored in the table and called after
    // withDefault has returned; a reference would dangle by then.
    const auto withDefault = [](std::optional<std::string> name) {
        return [name] {
            SceneDescription s = threeCameras();
            s.default_camera = name;
            return s;
        };
    };
    const auto none = [] { return SceneDescription(); };
    // The rows show an order of choice: --camera first, then the scene's default, then the first
    // camera, and an ad-hoc one when there is nothing to choose from. --eye, --target and the
    // --fov options are then applied to the result. The scene's default must match exactly, while
    // --camera ignores letter case.
    const std::vector<CameraCase> cases = {
        {"no cameras: the ad-hoc camera",
         {},
         none,
         [](const CameraDef& c) {
             EXPECT_EQ(c.name, "adhoc");
             // The ad-hoc camera stands at a height of 1.5 and looks along +x, so its target is
             // the eye plus 1 in x.
             EXPECT_EQ(c.eye, (std::vector<float>{0, 1.5f, 0}));
             EXPECT_EQ(c.target, (std::vector<float>{1, 1.5f, 0}));
             EXPECT_EQ(c.fov_deg, 70.0f);
             EXPECT_FALSE(c.isHorizontalFov());
             // These stay empty and are not filled with defaults, so an ad-hoc camera brings no
             // look of its own.
             EXPECT_FALSE(c.fov_axis || c.time || c.exposure_ev || c.wb_kelvin);
         }},
        {"the scene's default camera",
         {},
         withDefault("Hall"),
         [](const CameraDef& c) { EXPECT_EQ(c.name, "Hall"); }},
        {"a default in another letter case gives the first camera",
         {},
         withDefault("hall"),
         [](const CameraDef& c) { EXPECT_EQ(c.name, "Exterior"); }},
        {"a default naming no camera gives the first camera",
         {},
         withDefault("Attic"),
         [](const CameraDef& c) { EXPECT_EQ(c.name, "Exterior"); }},
        {"--camera in any letter case",
         {"--camera", "exterior"},
         threeCameras,
         [](const CameraDef& c) {
             // The name comes back in the scene's spelling, not as it was typed.
             EXPECT_EQ(c.name, "Exterior");
             EXPECT_EQ(c.time, "Dusk");
         }},
        {"an unknown --camera lists the cameras",
         {"--camera", "Attic"},
         threeCameras,
         nullptr,
         "camera 'Attic' not found; available: Exterior, garden, Hall"},
        {"an unknown --camera in a scene without cameras",
         {"--camera", "Attic"},
         none,
         nullptr,
         "camera 'Attic' not found; available: "},
        {"a partial name is no match",
         {"--camera", "Ext"},
         threeCameras,
         nullptr,
         "camera 'Ext' not found; available: Exterior, garden, Hall"},
        {"--eye alone: ad-hoc, looking along +x",
         {"--eye", "1,2,3"},
         threeCameras,
         [](const CameraDef& c) {
             // --eye without --camera skips the scene's cameras, including its default Hall.
             EXPECT_EQ(c.name, "adhoc");
             EXPECT_EQ(c.eye, (std::vector<float>{1, 2, 3}));
             EXPECT_EQ(c.target, (std::vector<float>{2, 2, 3}));
         }},
        {"--camera and --eye without a match: ad-hoc under the typed name",
         {"--camera", "Garden", "--eye", "1,2,3"},
         none,
         [](const CameraDef& c) {
             // With --eye given, an unknown name is no error: it only labels the ad-hoc camera.
             // The same name without --eye would be refused.
             EXPECT_EQ(c.name, "Garden");
             EXPECT_EQ(c.eye, (std::vector<float>{1, 2, 3}));
             EXPECT_EQ(c.target, (std::vector<float>{2, 2, 3}));
             EXPECT_EQ(c.fov_deg, 70.0f);
         }},
        {"--camera and --eye with a match: that camera moved",
         {"--camera", "Garden", "--eye", "1,2,3"},
         threeCameras,
         [](const CameraDef& c) {
             // Here the typed "Garden" replaces the scene's "garden", unlike --camera without
             // --eye, which keeps the scene's spelling.
             EXPECT_EQ(c.name, "Garden");
             EXPECT_EQ(c.eye, (std::vector<float>{1, 2, 3}));
             // The target stays where the scene put it; only an ad-hoc camera gets one derived
             // from the eye.
             EXPECT_EQ(c.target, (std::vector<float>{0, 1, 0}));
             EXPECT_EQ(c.fov_deg, 60.0f);
             EXPECT_EQ(c.wb_kelvin, 4000.0f);
         }},
        {"--fov is vertical whatever the camera's axis",
         {"--camera", "Exterior", "--fov", "50"},
         threeCameras,
         [](const CameraDef& c) {
             EXPECT_EQ(c.fov_deg, 50.0f);
             // Exterior has 50 degrees horizontally. The number typed is the same, so only the
             // axis shows that --fov took effect.
             EXPECT_EQ(c.fov_axis, "vertical");
         }},
        {"--fov with --fov-axis",
         {"--camera", "Hall", "--fov", "80", "--fov-axis", "h"},
         threeCameras,
         [](const CameraDef& c) {
             EXPECT_EQ(c.fov_deg, 80.0f);
             // The short form "h" is stored as the full word.
             EXPECT_EQ(c.fov_axis, "horizontal");
         }},
        {"--fov-axis alone keeps the camera's value",
         {"--camera", "garden", "--fov-axis", "horizontal"},
         threeCameras,
         [](const CameraDef& c) {
             // The 60 is kept as a number and only read along the other axis; it is not converted
             // to an equal view.
             EXPECT_EQ(c.fov_deg, 60.0f);
             EXPECT_EQ(c.fov_axis, "horizontal");
         }},
        {"--target replaces the target",
         {"--camera", "Hall", "--target", "4,5,6"},
         threeCameras,
         [](const CameraDef& c) {
             EXPECT_EQ(c.target, (std::vector<float>{4, 5, 6}));
         }},
        {"eye on the target",
         {"--eye", "1,1,1", "--target", "1,1,1"},
         none,
         nullptr,
         "camera eye and target coincide"},
        {"the target replaced onto a camera's eye",
         {"--camera", "Hall", "--target", "1,1.6,2"},
         threeCameras,
         nullptr,
         "camera eye and target coincide"},
        {"a target 1 mm away",
         {"--eye", "1,1,1", "--target", "1,1,1.001"},
         none,
         [](const CameraDef& c) { EXPECT_EQ(c.target[2], 1.001f); }},
    };
    for (const CameraCase& c : cases) {
        // Adds the row's label to its failures, since all rows share the same lines of code.
        SCOPED_TRACE(c.label);
        const CLIOptions o = options(c.args);
        const SceneDescription scene = c.scene();
        // A row written with nullptr holds an empty function, which tests as false here.
        if (c.check) {
            try {
                c.check(o.resolveCamera(scene));
            } catch (const std::exception& error) {
                // Reports the exception as a failure of this row so that the rows after it still
                // run.
                ADD_FAILURE() << "failed: " << error.what();
            }
        } else {
            try {
                (void)o.resolveCamera(scene);
                // Reached only when resolveCamera() returned although the row expects an error.
                ADD_FAILURE() << "accepted";
            } catch (const CLIError& error) {
                // Only a CLIError counts as the expected refusal; an unrelated exception type ends
                // the whole test as a failure.
                EXPECT_EQ(std::string(error.what()), c.message);
            }
        }
    }
}

TEST(CameraRule, ScenesWithShortCameraListsAreNotCheckedForCoincidence) {
    SceneDescription scene;
    // Eye and target are equal, which would be refused with three coordinates. With two, the
    // camera passes and is chosen as the first one, as no default is set.
    scene.cameras = std::vector<CameraDef>{camera("Flat", {1, 1}, {1, 1})};
    EXPECT_EQ(options({}).resolveCamera(scene).name, "Flat");
}

TEST(SunRule, WithoutADateThePresetAndItsOverrides) {
    const auto plain = options({}).environment(TimeOfDay::dusk, false, SiteLocation::fallback);
    // Without a date the preset comes back unchanged, and there is no note because no sun was
    // computed.
    EXPECT_EQ(plain.preset, EnvironmentPreset::preset(TimeOfDay::dusk));
    EXPECT_EQ(plain.time, TimeOfDay::dusk);
    EXPECT_FALSE(plain.note);

    const auto moved = options({"--sun-azimuth", "200", "--sun-elevation", "-5"})
                           .environment(TimeOfDay::night, true, SiteLocation::fallback);
    EXPECT_EQ(moved.preset.sunAzimuthDeg, 200.0f);
    EXPECT_EQ(moved.preset.sunElevationDeg, -5.0f);
    // The two angles are replaced and nothing else: the exposure still belongs to the night
    // preset.
    EXPECT_EQ(moved.preset.ev100, EnvironmentPreset::preset(TimeOfDay::night).ev100);
}

TEST(SunRule, ByDateAtNoonOfTheSolsticeAtTheFallbackSite) {
    const auto choice =
        options({"--date", "2024-06-21"}).environment(TimeOfDay::day, false, SiteLocation::fallback);
    // 720 is noon in minutes after midnight, the clock time used when --clock is missing.
    const auto sun = SolarPosition::sunPosition(2024, 6, 21, 720, SiteLocation::fallback);
    EXPECT_EQ(choice.time, TimeOfDay::day);
    // The preset holds floats and the calculation gives doubles. The same narrowing on both sides
    // makes an exact comparison possible.
    EXPECT_EQ(choice.preset.sunElevationDeg, float(sun.elevation));
    EXPECT_EQ(choice.preset.sunAzimuthDeg, float(sun.azimuth));
    // At noon of this solstice the height is about 90 - 27.72 - 23.44 = 38.8 degrees.
    EXPECT_NEAR(sun.elevation, 38.9, 0.3); // the winter sun of the southern site stands in the north
    ASSERT_TRUE(choice.note);
    const std::string& note = *choice.note;
    // A search backwards from position 0 can match only at the start, so this checks how the note
    // begins.
    EXPECT_EQ(
        note.rfind("sun by date: 2024-06-21 12:00 (UTC+10) at -27.720, 150.000 (fallback site): azimuth ", 0),
        0u)
        << note;
    // Only whole degrees and whole hours are compared here and below, so small changes in the
    // solar calculation do not break the test.
    EXPECT_NE(note.find(" (N), elevation 38."), std::string::npos) << note;
    EXPECT_NE(note.find("; sunrise 06:"), std::string::npos) << note;
    EXPECT_NE(note.find(", sunset 17:"), std::string::npos) << note;
    EXPECT_TRUE(note.ends_with("; preset day from the sun's elevation")) << note;
}

TEST(SunRule, PolarDayAndPolarNightHaveNoSunriseOrSunset) {
    // Latitude, longitude and hours from UTC. The final true makes the note speak of the
    // scene.json site and not of the fallback site.
    const SiteLocation svalbard{78.2, 15.6, 1.0, true};
    const auto summer =
        options({"--date", "2024-06-21", "--clock", "00:00"}).environment(TimeOfDay::day, false, svalbard);
    ASSERT_TRUE(summer.note);
    EXPECT_NE(summer.note->find("(scene.json site)"), std::string::npos) << *summer.note;
    EXPECT_NE(summer.note->find("; sunrise none, sunset none; "), std::string::npos) << *summer.note;
    // The lowest point of the sun that day is about 78.2 + 23.44 - 90 = 11.6 degrees.
    EXPECT_EQ(summer.time, TimeOfDay::day); // the midnight sun stands above 3 degrees
    EXPECT_NE(summer.note->find(" 00:00 (UTC+1) at 78.200, 15.600"), std::string::npos) << *summer.note;

    const auto winter = options({"--date", "2024-12-21"}).environment(TimeOfDay::day, false, svalbard);
    ASSERT_TRUE(winter.note);
    EXPECT_NE(winter.note->find("; sunrise none, sunset none; "), std::string::npos) << *winter.note;
    // Even at noon the sun only reaches about 90 - 78.2 - 23.44 = -11.6 degrees, below the limit
    // of -7 for dusk.
    EXPECT_EQ(winter.time, TimeOfDay::night);
    const EnvironmentPreset night = EnvironmentPreset::preset(TimeOfDay::night);
    // At night the preset's angles describe the moon, so the computed sun must not overwrite them.
    EXPECT_EQ(winter.preset.sunElevationDeg, night.sunElevationDeg); // the moon keeps its place
    EXPECT_EQ(winter.preset.sunAzimuthDeg, night.sunAzimuthDeg);
    EXPECT_NE(winter.note->find("preset night from the sun's elevation (the moon keeps its place)"),
              std::string::npos)
        << *winter.note;
}

TEST(SunRule, ExplicitTimeKeepsItsPresetAndTheNoteSaysSo) {
    // The time is given twice, as an option and as an argument. The option is what makes it
    // binding: other tests pass day without --time and get the time from the sun's height. At noon
    // that would have been day.
    const auto choice = options({"--date", "2024-06-21", "--time", "night"})
                            .environment(TimeOfDay::night, false, SiteLocation::fallback);
    EXPECT_EQ(choice.time, TimeOfDay::night);
    const EnvironmentPreset night = EnvironmentPreset::preset(TimeOfDay::night);
    EXPECT_EQ(choice.preset.sunElevationDeg, night.sunElevationDeg);
    EXPECT_EQ(choice.preset.sunAzimuthDeg, night.sunAzimuthDeg);
    ASSERT_TRUE(choice.note);
    EXPECT_TRUE(choice.note->ends_with("; preset night (--time)")) << *choice.note;

    // An explicit day takes the computed sun even when it is below the horizon.
    const auto dayAtMidnight = options({"--date", "2024-06-21", "--clock", "0:00", "--time", "day"})
                                   .environment(TimeOfDay::day, false, SiteLocation::fallback);
    EXPECT_EQ(dayAtMidnight.time, TimeOfDay::day);
    // The sun is then about 86 degrees below the horizon. Day takes that angle over as it is,
    // whereas night keeps its own.
    EXPECT_LT(dayAtMidnight.preset.sunElevationDeg, -30.0f);
}

TEST(SunRule, TheTimeOfDayFollowsTheElevationThroughTheDay) {
    bool sawDusk = false, sawNight = false;
    for (int minutes = 0; minutes < 1440; minutes += 10) {
        // The minutes are not padded, so 60 gives "1:0"; the --clock option has to accept a single
        // digit there.
        const std::string clock = std::to_string(minutes / 60) + ":" + std::to_string(minutes % 60);
        const CLIOptions o = options({"--date", "2024-03-20", "--clock", clock});
        const auto choice = o.environment(TimeOfDay::day, false, SiteLocation::fallback);
        const double elevation =
            SolarPosition::sunPosition(2024, 3, 20, minutes, SiteLocation::fallback).elevation;
        // Both limits belong to the brighter side: exactly 3 degrees is still day and exactly -7
        // still dusk.
        const TimeOfDay expected = elevation >= 3    ? TimeOfDay::day
                                   : elevation >= -7 ? TimeOfDay::dusk
                                                     : TimeOfDay::night;
        EXPECT_EQ(choice.time, expected) << clock << " elevation " << elevation;
        sawDusk |= expected == TimeOfDay::dusk;
        sawNight |= expected == TimeOfDay::night;
    }
    // Makes sure the day really passed through dusk and night; otherwise the comparisons in the
    // loop could hold without testing either limit.
    EXPECT_TRUE(sawDusk && sawNight);
}

TEST(SunRule, AngleOverridesWinButTheNoteReportsTheComputedSun) {
    const auto choice = options({"--date", "2024-06-21", "--sun-elevation", "10"})
                            .environment(TimeOfDay::day, false, SiteLocation::fallback);
    // The override changes the preset only, so the note keeps the computed 38 degrees next to a
    // sun placed at 10.
    EXPECT_EQ(choice.preset.sunElevationDeg, 10.0f);
    ASSERT_TRUE(choice.note);
    EXPECT_NE(choice.note->find("elevation 38."), std::string::npos) << *choice.note;
}

} // namespace
} // namespace qm
