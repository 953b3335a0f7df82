#pragma once
// min, max and clamp as the GPU's do them: a NaN operand is dropped (IEEE 754 minNum and maxNum), so a
// clamp of NaN gives its lower bound and a cap holds for any input. glm's and std's min and max keep a NaN
// first argument; the raster program uses these instead wherever a cap must hold.
#include <cmath>

#include "gpu/VectorTypes.hpp"

namespace qm {

inline float minNum(float a, float b) {
    return fmin(a, b);
}
inline float maxNum(float a, float b) {
    return fmax(a, b);
}
inline float clampNum(float x, float lo, float hi) {
    return fmin(fmax(x, lo), hi);
}

inline float2 clampNum(float2 x, float lo, float hi) {
    return float2(clampNum(x.x, lo, hi), clampNum(x.y, lo, hi));
}

inline float3 minNum(float3 a, float3 b) {
    return float3(fmin(a.x, b.x), fmin(a.y, b.y), fmin(a.z, b.z));
}
inline float3 maxNum(float3 a, float3 b) {
    return float3(fmax(a.x, b.x), fmax(a.y, b.y), fmax(a.z, b.z));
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
    return float4(fmin(a.x, b.x), fmin(a.y, b.y), fmin(a.z, b.z), fmin(a.w, b.w));
}
inline float4 maxNum(float4 a, float4 b) {
    return float4(fmax(a.x, b.x), fmax(a.y, b.y), fmax(a.z, b.z), fmax(a.w, b.w));
}
inline float4 clampNum(float4 x, float lo, float hi) {
    return minNum(maxNum(x, float4(lo)), float4(hi));
}

} // namespace qm
