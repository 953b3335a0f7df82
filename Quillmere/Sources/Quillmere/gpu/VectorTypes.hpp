#pragma once
// Vector and matrix names of the GPU program, on GLM, plus the scalar conversions that texture formats use.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <glm/glm.hpp>
#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace qm {

using float2 = glm::vec2;
using float3 = glm::vec3;
using float4 = glm::vec4;
using int2 = glm::ivec2;
using int3 = glm::ivec3;
using int4 = glm::ivec4;
using uint = std::uint32_t;
using uint2 = glm::uvec2;
using uint3 = glm::uvec3;
using uint4 = glm::uvec4;
using bool2 = glm::bvec2;
using bool3 = glm::bvec3;
using bool4 = glm::bvec4;
using float2x2 = glm::mat2;
using float3x3 = glm::mat3;
using float4x4 = glm::mat4;

// fmin and fmax of the C library, inline: without -ffast-math GCC calls libm for std::fmin/std::fmax,
// which costs a call and the register spills around it on the hot paths. The same results bit for bit as
// glibc's x86-64 versions: a NaN operand yields the other one (the first when both are NaN), and of two
// equal operands (+0 and -0) the second is returned. `a < b ? a : b` is one minss.
inline float fmin(float a, float b) {
    return b != b ? a : (a < b ? a : b);
}
inline float fmax(float a, float b) {
    return b != b ? a : (a > b ? a : b);
}
// Mixed float and double operands would narrow: call std::fmin/std::fmax for those.
double fmin(double, double) = delete;
double fmax(double, double) = delete;

// Three tightly packed floats (12 bytes), the element of vertex-position buffers.
struct packed_float3 {
    float x = 0, y = 0, z = 0;
    packed_float3() = default;
    packed_float3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
    packed_float3(const float3& v) : x(v.x), y(v.y), z(v.z) {}
    operator float3() const { return float3(x, y, z); }
    float& operator[](int i) { return (&x)[i]; }
    float operator[](int i) const { return (&x)[i]; }
};
static_assert(sizeof(packed_float3) == 12);
static_assert(sizeof(float4) == 16 && sizeof(uint4) == 16 && sizeof(float3) == 12);

#if defined(__F16C__)
// IEEE 754 binary16 from binary32 with the processor's conversion (F16C): rounding to nearest even; NaN
// stays NaN (quiet, with the top payload bits), overflow becomes infinity.
inline std::uint16_t floatToHalf(float value) {
    return static_cast<std::uint16_t>(_cvtss_sh(value, 0));
}

inline float halfToFloat(std::uint16_t half) {
    return _cvtsh_ss(half);
}
#else
// IEEE 754 binary16 from binary32, rounding to nearest even; NaN stays NaN, overflow becomes infinity.
inline std::uint16_t floatToHalf(float value) {
    std::uint32_t f;
    std::memcpy(&f, &value, 4);
    const std::uint32_t sign = (f >> 16) & 0x8000u;
    const std::uint32_t absBits = f & 0x7FFFFFFFu;
    if (absBits >= 0x7F800000u) {
        // Infinity, or NaN with a quiet payload bit so that it cannot collapse to infinity.
        return static_cast<std::uint16_t>(
            sign | 0x7C00u | (absBits > 0x7F800000u ? 0x0200u | ((absBits >> 13) & 0x3FFu) : 0u));
    }
    if (absBits >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u); // rounds past 65504
    if (absBits < 0x38800000u) {
        // Subnormal half (or zero): align the implicit-one mantissa to 2^-24 units and round.
        if (absBits < 0x33000000u) return static_cast<std::uint16_t>(sign); // below half of the smallest step
        const std::uint32_t exponent = absBits >> 23;
        const std::uint32_t mantissa = (absBits & 0x7FFFFFu) | 0x800000u;
        const std::uint32_t shift = 126u - exponent; // 14..24
        std::uint32_t halfMantissa = mantissa >> shift;
        const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
        const std::uint32_t halfway = 1u << (shift - 1u);
        if (remainder > halfway || (remainder == halfway && (halfMantissa & 1u))) ++halfMantissa;
        return static_cast<std::uint16_t>(sign | halfMantissa);
    }
    // Normal half: rebias the exponent and round the 13 dropped mantissa bits; a carry bumps the exponent.
    std::uint32_t bits = absBits - 0x38000000u;
    const std::uint32_t remainder = bits & 0x1FFFu;
    bits >>= 13;
    if (remainder > 0x1000u || (remainder == 0x1000u && (bits & 1u))) ++bits;
    return static_cast<std::uint16_t>(sign | bits);
}

inline float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0x1Fu) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into a binary32 normal.
        std::uint32_t e = 113u;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float out;
    std::memcpy(&out, &bits, 4);
    return out;
}
#endif

// A normalised 8-bit channel from a float: clamped to [0, 1] (NaN gives 0), rounded to nearest.
inline std::uint8_t floatToUnorm8(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return 255;
    return static_cast<std::uint8_t>(value * 255.0f + 0.5f);
}

inline float unorm8ToFloat(std::uint8_t value) {
    return static_cast<float>(value) * (1.0f / 255.0f);
}

// The sRGB transfer curve and its inverse, on linear values in [0, 1].
inline float srgbToLinear(float c) {
    return c <= 0.04045f ? c * (1.0f / 12.92f) : std::pow((c + 0.055f) * (1.0f / 1.055f), 2.4f);
}

inline float linearToSrgb(float c) {
    if (!(c > 0.0f)) return 0.0f;
    if (c >= 1.0f) return 1.0f;
    return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

} // namespace qm
