#pragma once
// Exposure and white balance of the path tracer, as free functions over the renderer's inputs. They stand
// for the Renderer's `effectiveEV100`, `whiteLuminance`, `whiteBalanceGains`, `whiteBalanceDescription`,
// `mixIlluminant`, `setSceneIlluminant` and the blending step of `updateSceneWhiteBalance`; the renderer's
// field `sceneIlluminant` is what `storeIlluminant` and `blendMeasurement` return. Pure; any thread.
#include <optional>
#include <string>

#include "gpu/VectorTypes.hpp"
#include "model/EnvironmentPreset.hpp"
#include "model/WhiteBalance.hpp"
#include "pathtracer/RenderSettings.hpp"

namespace qm::Exposure {

// The override when given, else the environment's EV100 minus the camera's exposure; then minus the
// exposure compensation.
float effectiveEV100(const RenderSettings& settings, const EnvironmentPreset& environment);

// The luminance (cd/m²) that maps to white: 1.2 x 2^ev100.
float whiteLuminance(float effectiveEV100);

// The white balance in force: the user's override, else the camera's, else the environment's.
WhiteBalance activeWhiteBalance(const RenderSettings& settings, const EnvironmentPreset& environment);

// A white balance as the app writes it: "%.0f K" for a colour temperature, "sky", "auto" for the measured
// scene.
std::string whiteBalanceText(const WhiteBalance& balance);

// The illuminant the active white balance neutralises: a black body for kelvin, the sun and sky's global
// illuminance for sky, the measurement for scene (the global illuminance until one exists).
float3 whiteBalanceIlluminant(const WhiteBalance& active, float3 globalIlluminance,
                              const std::optional<float3>& sceneIlluminant);

// ColorMath::whiteBalanceGains of that illuminant.
float3 whiteBalanceGains(const WhiteBalance& active, float3 globalIlluminance,
                         const std::optional<float3>& sceneIlluminant);

// "%.0f K", "sky (gains ...)", "auto (measured after rendering)" or "auto (gains ...)".
std::string whiteBalanceDescription(const WhiteBalance& active, float3 gains, bool hasSceneIlluminant);

// The renderer's own values for the current settings, environment and measurement.
struct ExposureState {
    float effectiveEV100 = 0;
    float whiteLuminance = 0;
    WhiteBalance whiteBalance;
    float3 whiteBalanceGains{1.0f};
    std::string whiteBalanceDescription;
};
ExposureState exposureState(const RenderSettings& settings, const EnvironmentPreset& environment,
                            float3 globalIlluminance, const std::optional<float3>& sceneIlluminant);

// Both colours brought to unit Rec. 709 luminance, then mixed: (1 - t) a' + t b'. The result follows the hue
// and has luminance 1.
float3 mixIlluminant(float3 a, float3 b, float t);

// The stored illuminant after handing in `c` with `blend`: unchanged unless every channel of c is finite and
// above 0; c itself when blend >= 1, blend is not a number or nothing was stored; else the mix.
std::optional<float3> storeIlluminant(const std::optional<float3>& previous, float3 c, float blend);

// The stored illuminant after a successful measurement: the mix of the previous value and the measurement
// when blend < 1 and a previous value exists, else the measurement.
float3 blendMeasurement(const std::optional<float3>& previous, float3 measured, float blend);

} // namespace qm::Exposure
