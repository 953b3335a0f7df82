#pragma once
// min, max and clamp as the GPU's do them: a NaN operand is dropped (IEEE 754 minNum and maxNum), so a
// clamp of NaN gives its lower bound and a cap holds for any input. glm's and std's min and max keep a NaN
// first argument; the raster program uses these instead wherever a cap must hold.
#include <cmath>

#include "gpu/VectorTypes.hpp"

namespace qm {

inline float minNum(float a, float b) {
    return std::fmin(a, b);
}
inline float maxNum(float a, float b) {
    return std::fmax(a, b);
}
inline float clampNum(float x, float lo, float hi) {
    return std::fmin(std::fmax(x, lo), hi);
}

inline float3 minNum(float3 a, float3 b) {
    return float3(std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z));
}
inline float3 maxNum(float3 a, float3 b) {
    return float3(std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z));
}
inline float3 minNum(float3 a, float b) {
    return minNum(a, float3(b));
}
inline float3 maxNum(float3 a, float b) {
    return maxNum(a, float3(b));
}
inline float3 clampNum(float3 x, float lo, float hi) {
    return minNum(maxNum(x, float3(lo)), float3(hi));
}

inline float4 minNum(float4 a, float4 b) {
    return float4(std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z), std::fmin(a.w, b.w));
}
inline float4 maxNum(float4 a, float4 b) {
    return float4(std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z), std::fmax(a.w, b.w));
}
inline float4 clampNum(float4 x, float lo, float hi) {
    return minNum(maxNum(x, float4(lo)), float4(hi));
}

} // namespace qm
