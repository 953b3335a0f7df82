// The session's camera: poses from scene cameras, presets, placement after a load, the current view and its
// clipboard text, mouse look, zoom, the one-key commands and held-key motion.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/AppModel.hpp"
#include "support/StringFormat.hpp"
#include "support/TextCase.hpp"

namespace qm {

namespace {

// In radians, a little short of a right angle (about 1.571). Straight up or down, cos(pitch) would
// reach 0 and forward() would no longer depend on yaw.
constexpr float kPitchLimit = 1.5f;
constexpr float kLookRadiansPerPoint = 0.0045f;
// Degrees of field of view per unit of deltaY: a precise deltaY of 10 zooms by 0.8, a wheel deltaY
// of 1 by 1.5.
constexpr double kPreciseScroll = 0.08;
constexpr double kWheelScroll = 1.5;
constexpr double kMinFov = 5, kMaxFov = 120;
constexpr float kTurnRadiansPerSecond = 1.2f;
constexpr float kWalkSpeed = 1.5f;   // m/s
constexpr float kShiftFactor = 3.0f; // Shift runs
constexpr float kDefaultAspect = 1.7777778f;

float clampPitch(float p) {
    return std::clamp(p, -kPitchLimit, kPitchLimit);
}

} // namespace

// The result points into scene.cameras and is valid only while that list is unchanged, so callers
// that go on to change state copy it first. With duplicate names the first one wins.
const SceneDescription::CameraDef* AppModel::sceneCamera(const std::string& name) const {
    if (!scene.cameras) return nullptr;
    for (const auto& c : *scene.cameras)
        if (c.name == name) return &c;
    return nullptr;
}

// The height test keeps a surface without a real size from causing a division by zero; a view that
// is gone also gets the default.
float AppModel::viewAspect() const {
    if (const auto surface = view.lock())
        if (surface->boundsHeight() > 1) return float(surface->boundsWidth() / surface->boundsHeight());
    return kDefaultAspect;
}

// A unit vector: yaw 0 with pitch 0 looks along -z, yaw of a quarter turn looks along +x, and
// positive pitch looks up.
float3 AppModel::forward() const {
    return float3(std::cos(pitch) * std::sin(yaw), std::sin(pitch), -std::cos(pitch) * std::cos(yaw));
}

// Turns an eye and target into yaw and pitch. Eye (0, 1.5, 0) with target (0, 1.5, -2) gives d =
// (0, 0, -1), so both angles are 0. The target's distance is not kept.
void AppModel::setCamera(const SceneDescription::CameraDef& camera) {
    assertMainThread();
    eye = vec3(camera.eye).value_or(float3(0.0f, 1.5f, 0.0f));
    const float3 target = vec3(camera.target).value_or(eye + float3(1.0f, 0.0f, 0.0f));
    const float3 delta = target - eye;
    const float length = std::sqrt(delta.x * delta.x + delta.y * delta.y + delta.z * delta.z);
    // A target on the eye (or unusable numbers) has no direction: look along +x as a camera without one does.
    const float3 d = length > 0 && std::isfinite(length) ? delta / length : float3(1.0f, 0.0f, 0.0f);
    // The inverse of forward(): x and -z both carry the factor cos(pitch), which cancels inside
    // atan2.
    yaw = std::atan2(d.x, -d.z);
    // Rounding in the division can leave d.y just past 1, where asin would return NaN.
    pitch = std::asin(std::clamp(d.y, -1.0f, 1.0f));
    // Raised only around setFovDeg, so that this change can be told apart from a zoom by scroll().
    applyingPreset = true;
    setFovDeg(camera.verticalFovDeg(viewAspect()));
    applyingPreset = false;
    cameraDirty = true;
}

// Whether the eye is under a roof is worked out once here, against the loaded model, so this has
// to run after the model is in place. The reset drops the state kept for the previous view.
void AppModel::setLookPreset(const SceneDescription::CameraDef& camera) {
    lookPreset = camera;
    lookPresetInterior =
        loadedModel ? loadedModel->isUnderRoof(vec3(camera.eye).value_or(float3(0.0f))) : false;
    interiorState.reset();
}

// A camera without a time, or with one that isn't recognised, leaves the current time of day
// alone.
void AppModel::applyCameraTime(const SceneDescription::CameraDef& camera) {
    if (!camera.time) return;
    if (const auto t = timeOfDayFromRaw(lowercased(*camera.time))) setTime(*t);
}

void AppModel::applyPreset(const std::string& name) {
    assertMainThread();
    const SceneDescription::CameraDef* found = sceneCamera(name);
    if (!found) return;
    const SceneDescription::CameraDef camera = *found;
    setCamera(camera);
    applyCameraTime(camera);
    setLookPreset(camera);
    lookDirty = true;
    cameraDirty = true;
    leaveFinalResult();
}

// Prefers the scene's default_camera, then the first in the list when that is unset or names no
// camera. With no cameras the pose stays as it was and only the selection changes.
void AppModel::pickDefaultCamera() {
    if (!scene.cameras || scene.cameras->empty()) {
        setCameraSelection(freeCamera);
        return;
    }
    const SceneDescription::CameraDef* chosen =
        scene.default_camera ? sceneCamera(*scene.default_camera) : nullptr;
    const SceneDescription::CameraDef camera = chosen ? *chosen : scene.cameras->front();
    setCamera(camera);
    applyCameraTime(camera);
    setLookPreset(camera);
    setCameraSelection(camera.name);
}

void AppModel::placeCamera(LoadReason reason) {
    switch (reason) {
    case LoadReason::startup:
        try {
            const SceneDescription::CameraDef camera = options.resolveCamera(scene);
            setCamera(camera);
            // A time given explicitly in the options wins over the camera's own.
            if (!options.timeExplicit) applyCameraTime(camera);
            setLookPreset(camera);
            // Recorded without applying the scene camera again: the command line's pose and time stand.
            publish(Property::cameraSelection, cameraSelection_,
                    sceneCamera(camera.name) ? camera.name : freeCamera);
        } catch (const std::exception& e) {
            // Has to come before the banner text, which reads cameraSelection_ to name the camera
            // that is really shown.
            pickDefaultCamera();
            const std::string shown =
                cameraSelection_ == freeCamera ? std::string("a free camera") : "'" + cameraSelection_ + "'";
            setBanner(std::string(e.what()) + " \u2013 showing " + shown + " instead.");
            appendLog(std::string("warning: ") + e.what());
        }
        break;
    case LoadReason::open:
        pickDefaultCamera();
        break;
    case LoadReason::reload:
    case LoadReason::autoReload:
        // A reload picks up the selected camera's edited pose but not its time, so the time of day
        // in use survives. A free camera keeps its pose.
        if (cameraSelection_ != freeCamera) {
            if (const SceneDescription::CameraDef* found = sceneCamera(cameraSelection_)) {
                const SceneDescription::CameraDef camera = *found;
                setCamera(camera);
                setLookPreset(camera);
            } else {
                // The selected camera is no longer in the scene: the view stays where it is, and
                // the selection stops naming it.
                publish(Property::cameraSelection, cameraSelection_, freeCamera);
            }
        }
        break;
    }
    cameraDirty = true;
    lookDirty = true;
}

SceneDescription::CameraDef AppModel::currentCameraDef() const {
    SceneDescription::CameraDef c;
    c.name = cameraSelection_ == freeCamera ? std::string("free") : cameraSelection_;
    const float3 target = eye + forward();
    c.eye = {eye.x, eye.y, eye.z};
    c.target = {target.x, target.y, target.z};
    c.fov_deg = float(fovDeg_);
    c.fov_axis = "vertical";
    return c;
}

void AppModel::becomeFreeCamera() {
    setCameraSelection(freeCamera);
}

std::string AppModel::cameraJSON() const {
    const std::string name = cameraSelection_ == freeCamera ? std::string("new_camera") : cameraSelection_;
    // The name as a JSON string: quotes and control characters in a name from a file stay inside it.
    const std::string quoted =
        nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The text keeps three decimals, so a target 3 units away loses less of the direction to
    // rounding than one 1 unit away.
    const float3 target = eye + 3.0f * forward();
    return formatted("{\"name\": %s, \"eye\": [%.3f, %.3f, %.3f], \"target\": [%.3f, %.3f, %.3f], "
                     "\"fov_deg\": %.2f, \"fov_axis\": \"vertical\"}",
                     quoted.c_str(), double(eye.x), double(eye.y), double(eye.z), double(target.x),
                     double(target.y), double(target.z), fovDeg_);
}

void AppModel::copyCameraJSON() {
    assertMainThread();
    const std::string text = cameraJSON();
    host_->setClipboardText(text);
    appendLog("camera copied: " + text);
}

// A drag of 100 points turns by 0.45 radians; positive dy looks down. Yaw is left to grow without
// wrapping, since it is used only through sine and cosine.
void AppModel::look(double dx, double dy) {
    assertMainThread();
    if (mode_ == RenderMode::final || !hasModel_) return;
    yaw += float(dx) * kLookRadiansPerPoint;
    pitch = clampPitch(pitch - float(dy) * kLookRadiansPerPoint);
    lastMotion = host_->mediaTime();
    cameraDirty = true;
    // The pose no longer matches the selected scene camera, so its name must not stay selected.
    becomeFreeCamera();
    leaveFinalResult();
}

void AppModel::scroll(const ScrollEvent& event) {
    assertMainThread();
    if (mode_ == RenderMode::final || !hasModel_) return;
    const double delta = event.deltaY * (event.precise ? kPreciseScroll : kWheelScroll);
    // std::clamp would pass a NaN straight through to the field of view. A zero delta must not
    // free the camera either.
    if (delta == 0 || !std::isfinite(delta)) return;
    setFovDeg(std::clamp(fovDeg_ - delta, kMinFov, kMaxFov));
    lastMotion = host_->mediaTime();
    cameraDirty = true;
    becomeFreeCamera();
    leaveFinalResult();
}

// Returns true when the key is used up here. Command combinations are refused before any state
// changes.
bool AppModel::keyDown(const KeyEvent& event) {
    assertMainThread();
    if (event.command) return false;
    shiftHeld = event.shift;
    if (std::find(moveKeys.begin(), moveKeys.end(), event.keyCode) != moveKeys.end()) {
        // In final mode movement keys are still used up, but not recorded as held.
        if (mode_ != RenderMode::final) heldKeys.insert(event.keyCode);
        return true;
    }
    const std::string key = lowercased(event.characters);
    if (key.empty() || mode_ == RenderMode::final) return false;
    // Only the exposure keys act on auto-repeat; a held toggle such as "l" would otherwise flip
    // back and forth.
    if (event.isRepeat && key != "[" && key != "]") return true;
    return handleKey(key);
}

bool AppModel::keyUp(const KeyEvent& event) {
    assertMainThread();
    shiftHeld = event.shift;
    if (std::find(moveKeys.begin(), moveKeys.end(), event.keyCode) == moveKeys.end()) return false;
    // Done in every mode, so a key released during a final render doesn't go on moving the camera
    // afterwards.
    heldKeys.erase(event.keyCode);
    return true;
}

bool AppModel::handleKey(const std::string& key) {
    assertMainThread();
    if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') {
        const std::size_t n = std::size_t(key[0] - '1');
        // "1" picks index 0. A digit beyond the list does nothing but still counts as handled.
        if (n < cameraNames_.size()) setCameraSelection(cameraNames_[n]);
        return true;
    }
    if (key == "t") {
        setTime(time_ == TimeOfDay::day    ? TimeOfDay::dusk
                : time_ == TimeOfDay::dusk ? TimeOfDay::night
                                           : TimeOfDay::day);
        return true;
    }
    if (key == "r") {
        const Cutaway next = cutaway_ == Cutaway::whole        ? Cutaway::noRoof
                             : cutaway_ == Cutaway::noRoof     ? Cutaway::firstFloor
                             : cutaway_ == Cutaway::firstFloor ? Cutaway::groundFloor
                                                               : Cutaway::whole;
        setCutaway(next);
        return true;
    }
    if (key == "l") {
        setLightsOn(!lightsOn_);
        return true;
    }
    if (key == "n") {
        setPreviewDenoise(!previewDenoise_);
        return true;
    }
    if (key == "[") {
        // Half steps held to the range -6 to 6: from -5.8 the next press lands on -6, not -6.3.
        setExposure(std::max(exposure_ - 0.5, -6.0));
        return true;
    }
    if (key == "]") {
        setExposure(std::min(exposure_ + 0.5, 6.0));
        return true;
    }
    if (key == "p") {
        presentSavePanel();
        return true;
    }
    return false;
}

// Advances the pose by dt seconds for the keys held. Directions are summed first and scaled once,
// so the speed doesn't depend on how many keys are down.
void AppModel::integrateMotion(float dt) {
    assertMainThread();
    if (heldKeys.empty() || mode_ == RenderMode::final) return;
    // Built from yaw alone, so walking stays level however far the view is tilted.
    const float3 level(std::sin(yaw), 0.0f, -std::cos(yaw));
    const float3 right(std::cos(yaw), 0.0f, std::sin(yaw));
    float3 m(0.0f);
    bool arrow = false;
    const float turn = kTurnRadiansPerSecond * dt;
    for (std::uint16_t k : heldKeys) {
        switch (k) {
        case KeyCode::w:
            m += level;
            break;
        case KeyCode::s:
            m -= level;
            break;
        case KeyCode::d:
            m += right;
            break;
        case KeyCode::a:
            m -= right;
            break;
        case KeyCode::e:
            m += float3(0.0f, 1.0f, 0.0f);
            break;
        case KeyCode::q:
            m -= float3(0.0f, 1.0f, 0.0f);
            break;
        case KeyCode::leftArrow:
            yaw -= turn;
            arrow = true;
            break;
        case KeyCode::rightArrow:
            yaw += turn;
            arrow = true;
            break;
        case KeyCode::upArrow:
            pitch = std::min(pitch + turn, kPitchLimit);
            arrow = true;
            break;
        case KeyCode::downArrow:
            pitch = std::max(pitch - turn, -kPitchLimit);
            arrow = true;
            break;
        default:
            break;
        }
    }
    const float length = std::sqrt(m.x * m.x + m.y * m.y + m.z * m.z);
    // W and S together cancel to zero length; this skips the division by zero and leaves the
    // selected camera in place.
    const bool moved = length > 0;
    // W with D sums to a length of about 1.41, and dividing by it keeps diagonals at walking
    // speed. With dt 0.1 the step is 0.15 m, or 0.45 m with Shift.
    if (moved) eye += m / length * (kWalkSpeed * (shiftHeld ? kShiftFactor : 1.0f) * dt);
    if (moved || arrow) {
        lastMotion = host_->mediaTime();
        cameraDirty = true;
        becomeFreeCamera();
        leaveFinalResult();
    }
}

} // namespace qm
