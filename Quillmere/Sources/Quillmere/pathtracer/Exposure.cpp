/*
 * Turns the render settings and the environment preset into the exposure and white balance in
 * effect, as numbers and as text. exposureState runs the chain in order: the EV gives the white
 * luminance, the chosen balance gives an illuminant, the illuminant gives the gains, and the gains
 * go into the description. The last two functions work on the measured scene illuminant, mixing a
 * new measurement into the previous one. Nothing is kept here between calls; callers pass the
 * previous value in.
 */
#include "pathtracer/Exposure.hpp"

#include <cmath>
#include <cstdio>

#include "model/ColorMath.hpp"
#include "support/StringFormat.hpp"

namespace qm::Exposure {

namespace {

float rec709(float3 c) {
    return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}

std::string gainsText(const char* prefix, float3 g) {
    char text[160];
    std::snprintf(text, sizeof text, "%s (gains %.3f %.3f %.3f)", prefix, double(g.x), double(g.y),
                  double(g.z));
    return text;
}

// Each channel must be finite and above zero, so a black, negative or NaN measurement is refused.
bool usableIlluminant(float3 c) {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(c[i]) || !(c[i] > 0.0f)) return false;
    return true;
}

} // namespace

// An override replaces both the preset's EV and the camera's correction, but the compensation
// still applies to it. A positive compensation lowers the EV and so the white luminance: a preset
// of 14 with a camera correction of 1 and a compensation of 0.5 gives 12.5.
float effectiveEV100(const RenderSettings& settings, const EnvironmentPreset& environment) {
    const float base =
        settings.ev100Override ? *settings.ev100Override : environment.ev100 - settings.cameraExposureEV;
    return base - settings.exposureCompensation;
}

// Doubles with each EV step: 1.2 at EV 0, 9.6 at EV 3.
float whiteLuminance(float ev100) {
    return 1.2f * std::exp2(ev100);
}

WhiteBalance activeWhiteBalance(const RenderSettings& settings, const EnvironmentPreset& environment) {
    if (settings.whiteBalanceOverride) return *settings.whiteBalanceOverride;
    if (settings.cameraWhiteBalance) return *settings.cameraWhiteBalance;
    return environment.whiteBalance;
}

std::string whiteBalanceText(const WhiteBalance& balance) {
    switch (balance.kind) {
    case WhiteBalance::Kind::kelvin:
        return formatted("%.0f K", double(balance.kelvinValue));
    case WhiteBalance::Kind::sky:
        return "sky";
    case WhiteBalance::Kind::scene:
        break;
    }
    return "auto";
}

float3 whiteBalanceIlluminant(const WhiteBalance& active, float3 globalIlluminance,
                              const std::optional<float3>& sceneIlluminant) {
    switch (active.kind) {
    case WhiteBalance::Kind::kelvin:
        return ColorMath::kelvinToLinearSRGB(active.kelvinValue);
    case WhiteBalance::Kind::sky:
        return globalIlluminance;
    case WhiteBalance::Kind::scene:
        break;
    }
    // Until a scene illuminant has been measured, the automatic balance works from the global
    // illuminance.
    return sceneIlluminant ? *sceneIlluminant : globalIlluminance;
}

float3 whiteBalanceGains(const WhiteBalance& active, float3 globalIlluminance,
                         const std::optional<float3>& sceneIlluminant) {
    return ColorMath::whiteBalanceGains(whiteBalanceIlluminant(active, globalIlluminance, sceneIlluminant));
}

std::string whiteBalanceDescription(const WhiteBalance& active, float3 gains, bool hasSceneIlluminant) {
    switch (active.kind) {
    case WhiteBalance::Kind::kelvin: {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f K", double(active.kelvinValue));
        return text;
    }
    case WhiteBalance::Kind::sky:
        return gainsText("sky", gains);
    case WhiteBalance::Kind::scene:
        break;
    }
    // Without a measurement the gains come from the fallback illuminant, so the text leaves them
    // out.
    return hasSceneIlluminant ? gainsText("auto", gains) : "auto (measured after rendering)";
}

ExposureState exposureState(const RenderSettings& settings, const EnvironmentPreset& environment,
                            float3 globalIlluminance, const std::optional<float3>& sceneIlluminant) {
    ExposureState s;
    s.effectiveEV100 = effectiveEV100(settings, environment);
    s.whiteLuminance = whiteLuminance(s.effectiveEV100);
    s.whiteBalance = activeWhiteBalance(settings, environment);
    s.whiteBalanceGains = whiteBalanceGains(s.whiteBalance, globalIlluminance, sceneIlluminant);
    s.whiteBalanceDescription =
        whiteBalanceDescription(s.whiteBalance, s.whiteBalanceGains, sceneIlluminant.has_value());
    return s;
}

// Both colours are first scaled to a luminance of 1, so t weighs their tints and not their
// brightness: greys of 100 and of 1 both become (1, 1, 1) and count alike. The floor avoids a
// division by zero for black.
float3 mixIlluminant(float3 a, float3 b, float t) {
    const float3 ua = a / std::fmax(rec709(a), 1e-12f);
    const float3 ub = b / std::fmax(rec709(b), 1e-12f);
    return (1.0f - t) * ua + t * ub;
}

std::optional<float3> storeIlluminant(const std::optional<float3>& previous, float3 c, float blend) {
    if (!usableIlluminant(c)) return previous;
    // Written as a negation so that a NaN blend also replaces the old value. The replacement keeps
    // its own scale, which does no harm because mixIlluminant rescales both inputs.
    if (!(blend < 1.0f) || !previous) return c;
    return mixIlluminant(*previous, c, blend);
}

float3 blendMeasurement(const std::optional<float3>& previous, float3 measured, float blend) {
    if (blend < 1.0f && previous) return mixIlluminant(*previous, measured, blend);
    return measured;
}

} // namespace qm::Exposure
