#pragma once
#include "gpu/VectorTypes.hpp"

namespace qm {

// Colour-temperature arithmetic shared by the lamps, the sun and the white balance. Pure functions, callable
// from any thread.
namespace ColorMath {

struct Chromaticity {
    float x = 0;
    float y = 0;
};

// CIE 1931 chromaticity of a black body (the cubic-spline fit of Kim et al.), for temperatures clamped into
// [1667, 25000] K. A temperature that is not a number gives a chromaticity that is not a number.
Chromaticity planckianXY(float kelvin);

// Linear sRGB colour of a black body, scaled to Rec. 709 luminance 1; negative channels clamped to 0; white
// (1, 1, 1) when nothing is left.
float3 kelvinToLinearSRGB(float kelvin);

// Per-channel gains that turn the illuminant into a grey of the same luminance; (1, 1, 1) when the
// illuminant has no positive finite luminance.
float3 whiteBalanceGains(float3 illuminant);

} // namespace ColorMath
} // namespace qm
