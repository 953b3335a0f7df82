/*
 * Turns a colour temperature into a chromaticity, then a linear RGB colour, and an illuminant
 * colour into balancing gains. Both colour functions weigh channels with the same luminance
 * factors and fall back to white or unit gains when that luminance is unusable. No state is kept.
 */
#include "model/ColorMath.hpp"

#include <cmath>

namespace qm::ColorMath {

Chromaticity planckianXY(float kelvin) {
    double t = kelvin;
    // Both clamps compare false for NaN, which therefore passes through to the result.
    if (t <= 1667.0) t = 1667.0;
    if (t > 25000.0) t = 25000.0;
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double x = t <= 4000.0 ? -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910
                                 : -3.0258469e9 / t3 + 2.1070379e6 / t2 + 0.2226347e3 / t + 0.240390;
    const double x2 = x * x;
    const double x3 = x2 * x;
    double y;
    if (t <= 2222.0) {
        y = -1.1063814 * x3 - 1.34811020 * x2 + 2.18555832 * x - 0.20219683;
    } else if (t <= 4000.0) {
        y = -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867;
    } else {
        y = 3.0817580 * x3 - 5.87338670 * x2 + 3.75112997 * x - 0.37001483;
    }
    return {static_cast<float>(x), static_cast<float>(y)};
}

namespace {

float atLeastZero(float v) {
    return v > 0 ? v : 0.0f;
} // NaN becomes 0

} // namespace

float3 kelvinToLinearSRGB(float kelvin) {
    const Chromaticity xy = planckianXY(kelvin);
    const float X = xy.x / xy.y;
    const float Y = 1.0f;
    const float Z = (1.0f - xy.x - xy.y) / xy.y;
    const float r = atLeastZero(3.2404542f * X - 1.5371385f * Y - 0.4985314f * Z);
    const float g = atLeastZero(-0.969266f * X + 1.8760108f * Y + 0.041556f * Z);
    const float b = atLeastZero(0.0556434f * X - 0.2040259f * Y + 1.0572252f * Z);
    // Taken after clamping, because clamping changes it: at 1667 K blue comes out negative and
    // becomes 0. NaN input leaves three zeros and so returns white.
    const float luminance = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    if (!(luminance > 0) || !std::isfinite(luminance)) return float3(1, 1, 1);
    return float3(r / luminance, g / luminance, b / luminance);
}

float3 whiteBalanceGains(float3 illuminant) {
    const auto floorChannel = [](float v) { return v >= 0.000001f ? v : 0.000001f; }; // NaN too
    const float r = floorChannel(illuminant.x);
    const float g = floorChannel(illuminant.y);
    const float b = floorChannel(illuminant.z);
    const float luminance = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    if (!(luminance > 0) || !std::isfinite(luminance)) return float3(1, 1, 1);
    // Illuminant (2, 1, 0.5) has luminance 1.1765 and gains of about (0.588, 1.176, 2.353); each
    // product is 1.1765 again.
    return float3(luminance / r, luminance / g, luminance / b);
}

} // namespace qm::ColorMath
