// The camera and lighting rule of a run, shared by the headless command line and the app's first camera.
#include <cmath>
#include <cstdio>

#include "cli/CLIOptions.hpp"
#include "cli/OptionText.hpp"
#include "model/SolarPosition.hpp"
#include "support/StringFormat.hpp"
#include "support/TextCase.hpp"

namespace qm {

namespace {

using CameraDef = SceneDescription::CameraDef;

// With no target given, the camera looks along +x at a point one unit from its eye. resolveCamera
// later replaces that target and the 70 degree angle if the command line has its own.
CameraDef adhocCamera(std::string name, const std::array<float, 3>& eye) {
    CameraDef camera;
    camera.name = std::move(name);
    camera.eye = {eye[0], eye[1], eye[2]};
    camera.target = {eye[0] + 1, eye[1], eye[2]};
    camera.fov_deg = 70;
    return camera;
}

// The first camera whose name equals `name` without regard to letter case.
const CameraDef* findCamera(const std::vector<CameraDef>& cameras, std::string_view name) {
    const std::string wanted = lowercased(name);
    for (const CameraDef& camera : cameras) {
        if (lowercased(camera.name) == wanted) return &camera;
    }
    return nullptr;
}

} // namespace

// Picks a base camera from the four combinations of `camera` and `eye`, then lays target and field
// of view over it, and only then checks the result, so the check sees the final pair of points.
SceneDescription::CameraDef CLIOptions::resolveCamera(const SceneDescription& scene) const {
    // The static empty list lets `cameras` be a reference in both cases, so the scene's list is
    // not copied and pointers into it stay valid.
    static const std::vector<CameraDef> noCameras;
    const std::vector<CameraDef>& cameras = scene.cameras ? *scene.cameras : noCameras;

    CameraDef chosen;
    if (!camera && !eye) {
        const CameraDef* named = nullptr;
        if (scene.default_camera) {
            for (const CameraDef& c : cameras) {
                if (c.name == *scene.default_camera) {
                    named = &c;
                    break;
                }
            }
        }
        // The default name is compared letter for letter, unlike a name from the command line. If
        // it matches nothing, the first camera is used without an error.
        if (named)
            chosen = *named;
        else if (!cameras.empty())
            chosen = cameras.front();
        else
            chosen = adhocCamera("adhoc", {0, 1.5f, 0});
    } else if (!camera) {
        chosen = adhocCamera("adhoc", *eye);
    } else if (!eye) {
        const CameraDef* found = findCamera(cameras, *camera);
        if (!found) {
            std::string names;
            for (const CameraDef& c : cameras) {
                if (!names.empty()) names += ", ";
                names += c.name;
            }
            throw CLIError("camera '" + *camera + "' not found; available: " + names);
        }
        chosen = *found;
    } else if (const CameraDef* found = findCamera(cameras, *camera)) {
        chosen = *found;
        // Only the eye moves: target and field of view stay those of the scene camera, and the
        // name takes the command line's spelling.
        chosen.eye = {(*eye)[0], (*eye)[1], (*eye)[2]};
        chosen.name = *camera;
    } else {
        // Next to an explicit eye an unknown name is no error; it just labels the new camera.
        chosen = adhocCamera(*camera, *eye);
    }

    if (target) chosen.target = {(*target)[0], (*target)[1], (*target)[2]};
    if (fov) {
        chosen.fov_deg = *fov;
        // A new angle without an axis is vertical, even if the scene camera's own angle was
        // horizontal. An axis alone keeps the angle and only changes how it is read.
        chosen.fov_axis = fovAxis.value_or("vertical");
    } else if (fovAxis) {
        chosen.fov_axis = *fovAxis;
    }

    // Points closer than 1e-5 leave no view direction. Lists with fewer than three numbers skip
    // the test because they cannot be indexed.
    if (chosen.eye.size() >= 3 && chosen.target.size() >= 3) {
        const float dx = chosen.target[0] - chosen.eye[0];
        const float dy = chosen.target[1] - chosen.eye[1];
        const float dz = chosen.target[2] - chosen.eye[2];
        if (std::sqrt(dx * dx + dy * dy + dz * dz) < 1e-5f) throw CLIError("camera eye and target coincide");
    }
    return chosen;
}

CLIOptions::EnvironmentChoice CLIOptions::environment(TimeOfDay time, bool /*timeFromCamera*/,
                                                      const SiteLocation& site) const {
    EnvironmentChoice choice;
    if (!date) {
        choice.preset = EnvironmentPreset::preset(time);
        if (sunAzimuth) choice.preset.sunAzimuthDeg = *sunAzimuth;
        if (sunElevation) choice.preset.sunElevationDeg = *sunElevation;
        choice.time = time;
        return choice;
    }

    // Without a clock time the sun is placed at noon: 720 minutes are 12 hours.
    const double clock = clockMinutes.value_or(720.0);
    const SolarPosition::Position sun =
        SolarPosition::sunPosition(date->year, date->month, date->day, clock, site);
    // With a date, the `time` argument counts only if it was given explicitly; otherwise the sun's
    // elevation decides.
    choice.time = timeExplicit ? time : SolarPosition::timeOfDay(sun.elevation);

    choice.preset = EnvironmentPreset::preset(choice.time);
    // A night preset keeps its own angles, even when an explicit night meets a sun above the
    // horizon.
    if (choice.time != TimeOfDay::night) {
        choice.preset.sunElevationDeg = static_cast<float>(sun.elevation);
        choice.preset.sunAzimuthDeg = static_cast<float>(sun.azimuth);
    }
    // The angle overrides come last, so they win over the date and over the night preset.
    if (sunAzimuth) choice.preset.sunAzimuthDeg = *sunAzimuth;
    if (sunElevation) choice.preset.sunElevationDeg = *sunElevation;

    const SolarPosition::Times times = SolarPosition::times(date->year, date->month, date->day, site);
    const auto clockOrNone = [](const std::optional<double>& minutes) {
        return minutes ? DateClock::clockString(*minutes) : std::string("none");
    };
    // The qualifier is needed: inside this class a plain `rawValue` finds the static member for
    // VideoDenoise, which hides the namespace's function.
    const std::string presetName(qm::rawValue(choice.time));
    std::string clause;
    if (timeExplicit) {
        clause = "preset " + presetName + " (--time)";
    } else {
        clause = "preset " + presetName + " from the sun's elevation";
        if (choice.time == TimeOfDay::night) clause += " (the moon keeps its place)";
    }
    // The azimuth and elevation printed are the computed sun's, not the overrides or the night
    // preset's angles. The temporary strings behind the c_str() calls live until the whole
    // statement ends.
    choice.note = formatted(
        "sun by date: %04d-%02d-%02d %s (UTC%+.0f) at %.3f, %.3f%s: azimuth %.1f (%s), elevation %.1f; "
        "sunrise %s, sunset %s; %s",
        date->year, date->month, date->day, DateClock::clockString(clock).c_str(), site.utcOffsetHours,
        site.latitude, site.longitude, site.fromScene ? " (scene.json site)" : " (fallback site)",
        sun.azimuth, std::string(SolarPosition::compassPoint(sun.azimuth)).c_str(), sun.elevation,
        clockOrNone(times.sunrise).c_str(), clockOrNone(times.sunset).c_str(), clause.c_str());
    return choice;
}

} // namespace qm
