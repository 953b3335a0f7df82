// Fuzz target: the scene-file reader and the queries on what it keeps. Every kept camera must be usable by
// the ray tracer, and no query may fail.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/SceneDescription.hpp"

using namespace qm;

namespace {

// Calls abort() itself instead of assert(), so the check still works in a build with NDEBUG, and
// the fuzzer reports the abort as a crash.
void require(bool holds) {
    if (!holds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t lines = 0;
    // SceneError is the accepted answer to malformed input; another exception type escapes and
    // ends the run as a finding.
    try {
        const SceneDescription scene =
            SceneDescription::decode(std::string_view(reinterpret_cast<const char*>(data), size),
                                     "scene.json", [&](const std::string&) { ++lines; });
        require(lines <= 2 * 103 + 10);
        (void)scene.lightList();
        (void)scene.siteLocation();
        for (const SceneDescription::CameraDef& camera :
             scene.cameras.value_or(std::vector<SceneDescription::CameraDef>{})) {
            // The sizes must be checked first, since the loop below indexes elements 0 to 2 of
            // both vectors.
            require(camera.eye.size() >= 3 && camera.target.size() >= 3);
            // A NaN coordinate fails here too, because comparing NaN with <= gives false.
            for (int k = 0; k < 3; ++k)
                require(std::fabs(camera.eye[k]) <= SceneDescription::kMaxCameraCoordinate &&
                        std::fabs(camera.target[k]) <= SceneDescription::kMaxCameraCoordinate);
            const float fov = camera.verticalFovDeg(16.0f / 9.0f);
            require(std::isfinite(fov));
            for (const TimeOfDay time : {TimeOfDay::day, TimeOfDay::dusk, TimeOfDay::night}) {
                (void)scene.whiteBalance(&camera, time, true);
                (void)camera.lookExposureEV(time);
            }
        }
    } catch (const SceneError&) {
    }
    return 0;
}
