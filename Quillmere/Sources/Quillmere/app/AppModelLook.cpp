// The sun by date, the look refresh with its indoor hysteresis, and the easing of exposure and white balance.
#include <algorithm>
#include <cmath>

#include "app/AppModel.hpp"
#include "app/LocalCalendar.hpp"
#include "model/SolarPosition.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/StringFormat.hpp"

namespace qm {

namespace {

constexpr double kHorizonDeg = -0.833; // the sun's upper limb on the horizon, with refraction
constexpr double kIndoorDelaySeconds = 0.3;
// The time constant of the easing: after 0.12 s about 63 percent of the distance to the target is
// covered, after 0.36 s about 95 percent.
constexpr float kEaseSeconds = 0.12f;
// Measured in natural logarithms, so gains snap once each is within about 0.2 percent of its
// target.
constexpr float kGainSnap = 0.002f;
constexpr float kExposureSnapEV = 0.005f;

// The easing takes logarithms, which need finite values above zero. A NaN fails the finite test.
bool usableGains(const float3& g) {
    return std::isfinite(g.x) && std::isfinite(g.y) && std::isfinite(g.z) && g.x > 0 && g.y > 0 && g.z > 0;
}

} // namespace

// Works out the sun from the scene's site, the chosen date and the clock, then passes it on
// through the ordinary setters. A date that can't be read leaves everything as it was.
void AppModel::applySunByDate() {
    assertMainThread();
    const SiteLocation site = scene.siteLocation();
    const std::optional<CalendarDate> day = LocalCalendar::day(sunDate_);
    if (!day) return;
    const SolarPosition::Position sun =
        SolarPosition::sunPosition(day->year, day->month, day->day, sunClock_, site);
    const TimeOfDay timeOfDay = SolarPosition::timeOfDay(sun.elevation);

    // Raised only while the setters below run, so that code they reach can tell this change from
    // one made by hand.
    applyingSun = true;
    if (timeOfDay != time_) setTime(timeOfDay);
    // At night the azimuth and elevation keep their last values, although the info text still
    // gives the real position.
    if (timeOfDay != TimeOfDay::night) {
        setSunAzimuth(sun.azimuth);
        setSunElevation(sun.elevation);
    }
    applyingSun = false;

    const SolarPosition::Times times = SolarPosition::times(day->year, day->month, day->day, site);
    const std::string sunrise = times.sunrise ? clockLabel(*times.sunrise) : std::string("none");
    const std::string sunset = times.sunset ? clockLabel(*times.sunset) : std::string("none");
    // The elevation is negated for the second form, so -12 reads as 12 degrees below the horizon.
    const std::string sunPart =
        sun.elevation > kHorizonDeg
            ? formatted("Sun %.0f\u00b0 up, bearing %.0f\u00b0 (%s)", sun.elevation, sun.azimuth,
                        std::string(SolarPosition::compassPoint(sun.azimuth)).c_str())
            : formatted("Sun %.0f\u00b0 below the horizon", -sun.elevation);
    const char* timePart = timeOfDay == TimeOfDay::day    ? "Day"
                           : timeOfDay == TimeOfDay::dusk ? "Dusk"
                                                          : "Night (moonlight)";
    setSunInfo(sunPart + " \u00b7 " + timePart + "\nSunrise " + sunrise + ", sunset " + sunset + " \u00b7 " +
               formatted("UTC%+.0f", site.utcOffsetHours) +
               (site.fromScene ? "" : " \u00b7 approximate site"));
    envDirty = true;
}

void AppModel::refreshLook(double now, bool force) {
    assertMainThread();
    if (!renderer || !loadedModel) return;
    lastLookRefresh = now;
    const bool under = loadedModel->isUnderRoof(eye);

    // Indoor decision: a differing reading must hold for 0.3 s before it is taken.
    if (force || !interiorState) {
        // A forced refresh, or the first one, takes the reading at once and drops any candidate.
        interiorState = under;
        interiorCandidate.reset();
    } else if (under != *interiorState) {
        // A new reading starts the clock and a later one confirms it. If the eye goes under a roof
        // at 10.0 s, a refresh at 10.2 s changes nothing and one at 10.35 s switches to interior.
        // A return to the old side in between clears the candidate, so walking along a doorway
        // doesn't make the look flicker.
        if (!interiorCandidate || interiorCandidate->value != under)
            interiorCandidate = InteriorCandidate{under, now};
        else if (now - interiorCandidate->since >= kIndoorDelaySeconds) {
            interiorState = under;
            interiorCandidate.reset();
        }
    } else {
        interiorCandidate.reset();
    }
    const bool interior = *interiorState;

    // The camera whose look applies: a free camera keeps the preset's only while on the same side of the
    // door.
    const SceneDescription::CameraDef* lookCamera = nullptr;
    if (lookPreset && (cameraSelection_ != freeCamera || interior == lookPresetInterior))
        lookCamera = &*lookPreset;

    // Set before the label is built, because the label reads this setting back. A null camera
    // means the scene's choice is made without a preset.
    renderer->settings.cameraWhiteBalance = scene.whiteBalance(lookCamera, time_, interior).wb;
    targetExposureEV = lookCamera ? lookCamera->lookExposureEV(time_) : 0.0f;

    std::string wbText;
    // The first value present names the white balance: the option given at launch, the renderer's
    // override, the camera's, and last the environment's own.
    if (options.settings.whiteBalanceOverride)
        wbText = Exposure::whiteBalanceText(*options.settings.whiteBalanceOverride) + " (--wb)";
    else if (renderer->settings.whiteBalanceOverride)
        wbText = Exposure::whiteBalanceText(*renderer->settings.whiteBalanceOverride);
    else if (renderer->settings.cameraWhiteBalance)
        wbText = Exposure::whiteBalanceText(*renderer->settings.cameraWhiteBalance);
    else
        wbText = Exposure::whiteBalanceText(renderer->environment.whiteBalance);
    std::string label = std::string(interior ? "interior" : "exterior") + " \u00b7 WB " + wbText;
    if (targetExposureEV != 0) label += formatted(" \u00b7 camera %+.1f EV", double(targetExposureEV));
    if (label != lookLabel_) setLookLabel(std::move(label));
    needsDisplay = true;
}

// Moves the shown look towards the targets that refreshLook sets. The step depends on the time
// passed, so two short frames cover the same distance as one long one: 16 ms gives an alpha of
// about 0.125. A zero or negative dt gives 0 and no movement.
void AppModel::easeLook(float dt) {
    assertMainThread();
    if (!renderer) return;
    const float alpha = dt > 0 ? 1.0f - std::exp(-dt / kEaseSeconds) : 0.0f;

    // Gains move in logarithmic space and snap onto the target once close.
    const float3 target = renderer->whiteBalanceGains();
    // With nothing shown yet, or gains that have no logarithm, there is no path to ease along, so
    // the target is taken directly.
    if (!shownGains || !usableGains(*shownGains) || !usableGains(target)) {
        shownGains = target;
    } else {
        const float3 s = *shownGains;
        float3 g;
        float remaining = 0;
        for (int c = 0; c < 3; ++c) {
            const float ls = std::log(s[c]), lt = std::log(target[c]);
            // Equal steps in logarithms are equal ratios: half way from a gain of 1 to 4 is 2, not
            // 2.5.
            g[c] = std::exp(ls + alpha * (lt - ls));
            // The largest distance of the three channels decides, so they snap together and the
            // tint doesn't shift at the end.
            remaining = std::max(remaining, std::fabs(lt - std::log(g[c])));
        }
        if (remaining < kGainSnap) {
            shownGains = target;
        } else {
            shownGains = g;
            needsDisplay = true;
        }
    }
    renderer->displayGainsOverride = *shownGains;

    const float goal = targetExposureEV;
    // The first call starts at the goal, so the exposure doesn't drift in from zero.
    const float s = shownExposureEV.value_or(goal);
    const float value = std::fabs(goal - s) < kExposureSnapEV ? goal : s + alpha * (goal - s);
    // Compares the value from before this step, so the frame that snaps onto the goal is drawn
    // too.
    if (s != goal) needsDisplay = true;
    shownExposureEV = value;
    renderer->settings.cameraExposureEV = value;
}

} // namespace qm
