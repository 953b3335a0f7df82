#pragma once
// The function model of render pipelines: what a vertex and a fragment function are, the records the
// rasterizer hands them, and the wrappers that turn a typed function into the flat entry the device calls.
//
// A vertex function is `V fn(const ArgumentTable& args, std::uint32_t vertexId)`, called once per distinct
// vertex id of a draw (the index value in indexed draws). V is a plain struct of floats (float, float2,
// float3, float4 members, no padding) whose first member is the clip-space position as a float4; the rest are
// the varyings, interpolated perspective-correctly for the fragment stage.
//
// A fragment function is `Out fn(const FragmentInput<V>& f, const ArgumentTable& args)` with the vertex
// function's V. `f.in` holds the varyings at the pixel centre (extrapolated when the centre lies outside the
// triangle, as with multisampling) and, in place of the clip position, the window position (x, y with the
// origin top-left and centres at +0.5, z the depth, w = 1 / clip w). Out is one float4 (one colour), or a
// struct of two float4: two colour targets, or the two sources of a dual-source blend.
//
// Functions read their slots through the table's checked accessors (`element`, `requireConstant`,
// `requireTexture`, ...): an empty slot or an element past the end fails the command buffer with a message
// naming the function, never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "gpu/Kernel.hpp"
#include "gpu/VectorTypes.hpp"

namespace qm::gpu {

// Floats a vertex function may return: the clip position and up to 60 varyings.
inline constexpr std::uint32_t kMaxStageFloats = 64;
// Colour outputs of a fragment function.
inline constexpr std::uint32_t kMaxColorOutputs = 2;

// What the rasterizer knows of one fragment; FragmentInput reads it. Internal to the device.
struct FragmentContext {
    const float* varyings = nullptr; // the stage-in floats at the pixel centre, window position first
    // The corners' stage-out floats, for derivatives.
    const float* v0 = nullptr;
    const float* v1 = nullptr;
    const float* v2 = nullptr;
    // Screen-space derivatives of the perspective-correct barycentrics of v1 and v2: (d/dx, d/dy).
    float2 db1{0.0f}, db2{0.0f};
    // Derivatives of the window position (x, y, depth, 1/w).
    float4 dPositionDx{0.0f}, dPositionDy{0.0f};
    std::uint32_t floats = 4;
    std::uint32_t primitiveId = 0;
    mutable bool discarded = false;

    float derivative(std::uint32_t k, bool alongY) const {
        if (k < 4) return alongY ? dPositionDy[int(k)] : dPositionDx[int(k)];
        const float a = v1[k] - v0[k], b = v2[k] - v0[k];
        return alongY ? a * db1.y + b * db2.y : a * db1.x + b * db2.x;
    }
};

// The input of a fragment function.
template <class V>
class FragmentInput {
public:
    explicit FragmentInput(const FragmentContext& context)
        : primitiveId(context.primitiveId), context_(&context) {
        std::memcpy(static_cast<void*>(&in), context.varyings, sizeof(V));
    }

    V in;                      // the interpolated varyings; the first float4 is the window position
    std::uint32_t primitiveId; // the triangle's index within its draw, from 0

    float4 position() const {
        float4 p;
        std::memcpy(&p, &in, sizeof(float4));
        return p;
    }
    // Screen-space derivatives (per pixel to the right, per pixel down) of a member of `in`, exact for the
    // triangle's perspective-correct interpolation at the pixel centre.
    template <class T>
    T dfdx(const T& member) const {
        return derivative(member, false);
    }
    template <class T>
    T dfdy(const T& member) const {
        return derivative(member, true);
    }
    // The fragment writes no colour and no depth. The function should return right after.
    void discardFragment() const { context_->discarded = true; }

private:
    template <class T>
    T derivative(const T& member, bool alongY) const {
        static_assert(sizeof(T) % sizeof(float) == 0 && std::is_trivially_copyable_v<T>,
                      "derivatives are taken of float members");
        const auto offset =
            reinterpret_cast<const std::byte*>(&member) - reinterpret_cast<const std::byte*>(&in);
        if (offset < 0 || std::size_t(offset) + sizeof(T) > sizeof(V) || offset % sizeof(float) != 0)
            throw std::logic_error("dfdx/dfdy of a value that is not a member of the fragment's input");
        float out[sizeof(T) / sizeof(float)];
        const auto first = std::uint32_t(offset / sizeof(float));
        for (std::uint32_t i = 0; i < sizeof(T) / sizeof(float); ++i)
            out[i] = context_->derivative(first + i, alongY);
        T value;
        std::memcpy(static_cast<void*>(&value), out, sizeof(T));
        return value;
    }

    const FragmentContext* context_;
};

// Output records for the two-output forms (any struct of two float4 serves as well).
struct TwoColorOutput {
    float4 color0;
    float4 color1;
};
struct DualSourceOutput {
    float4 source0; // added to the blend
    float4 source1; // the destination's factor
};

// The flat entries the rasterizer calls.
using VertexEntry = void (*)(const ArgumentTable& args, std::uint32_t vertexId, float* out);
using FragmentEntry = void (*)(const FragmentContext& context, const ArgumentTable& args, float4* colors);

namespace detail {

template <class F>
struct VertexSignature;
template <class V>
struct VertexSignature<V (*)(const ArgumentTable&, std::uint32_t)> {
    using Out = V;
};

template <class F>
struct FragmentSignature;
template <class V, class Out_>
struct FragmentSignature<Out_ (*)(const FragmentInput<V>&, const ArgumentTable&)> {
    using In = V;
    using Out = Out_;
};

template <class V>
constexpr void checkStageRecord() {
    static_assert(std::is_trivially_copyable_v<V> && std::is_standard_layout_v<V>,
                  "a stage record is a plain struct of floats");
    static_assert(sizeof(V) % sizeof(float) == 0 && sizeof(V) >= sizeof(float4) &&
                      sizeof(V) <= kMaxStageFloats * sizeof(float),
                  "a stage record holds a float4 position and at most 60 varying floats");
}

template <auto Fn>
void vertexEntry(const ArgumentTable& args, std::uint32_t vertexId, float* out) {
    const auto v = Fn(args, vertexId);
    std::memcpy(out, &v, sizeof(v));
}

template <auto Fn>
void fragmentEntry(const FragmentContext& context, const ArgumentTable& args, float4* colors) {
    using S = FragmentSignature<decltype(Fn)>;
    const FragmentInput<typename S::In> input(context);
    const auto out = Fn(input, args);
    std::memcpy(static_cast<void*>(colors), &out, sizeof(out));
}

} // namespace detail

// Properties of a fragment function the rasterizer relies on.
struct FragmentFunctionOptions {
    // The function may call discardFragment(). One registered without it that discards fails its command
    // buffer (the rasterizer shades only surviving fragments of such functions).
    bool discards = false;
};

} // namespace qm::gpu
