#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <embree3/rtcore.h>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/VectorTypes.hpp"

// Ray queries against an acceleration structure, callable from any kernel or fragment function: no
// allocation, no locks, no virtual calls. Triangles are opaque and two-sided; a hit counts when its distance
// lies in [minDistance, maxDistance], both ends included. A null or empty structure misses every ray, and so
// does a ray with a non-finite origin, direction or range, an origin or direction component beyond
// kMaxRayComponent, a zero direction, or a range with minDistance above maxDistance. A range starting below 0 starts at 0. Shared edges and vertices of a mesh are
// watertight: a ray through them hits one of the triangles that meet there.
namespace qm::gpu {

struct Ray {
    float3 origin{0.0f};
    float3 direction{0.0f, 0.0f, 1.0f}; // need not be unit length; distances are in its units
    float minDistance = 0.0f;
    float maxDistance = std::numeric_limits<float>::infinity();
};

inline constexpr std::uint32_t kNoPrimitive = 0xFFFFFFFFu;

// Embree refuses rays with a larger origin or direction component (its FLT_LARGE is 1.844e18).
inline constexpr float kMaxRayComponent = 1.8e18f;

// The closest hit: `primitiveIndex` is the triangle's index in the built prefix; `u` weights its second
// vertex and `v` its third (the hit point is (1 - u - v) p0 + u p1 + v p2).
struct RayHit {
    bool hit = false;
    float distance = std::numeric_limits<float>::infinity();
    std::uint32_t primitiveIndex = kNoPrimitive;
    float u = 0.0f;
    float v = 0.0f;

    explicit operator bool() const noexcept { return hit; }
};

namespace detail {

// Finite and within kMaxRayComponent on each axis.
inline bool traceable3(const float3& a) noexcept {
    return std::fabs(a.x) <= kMaxRayComponent && std::fabs(a.y) <= kMaxRayComponent &&
           std::fabs(a.z) <= kMaxRayComponent;
}

// One float step toward zero and toward infinity, for values known to be finite and non-negative.
inline float stepDown(float x) noexcept {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) - 1u);
}
inline float stepUp(float x) noexcept {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) + 1u);
}

// Embree makes no promise for hits exactly at tnear or tfar; widening the range by one step on each side
// and clamping the reported distance back into it keeps both ends inclusive.
inline bool prepareRay(const Ray& r, RTCRay& out) noexcept {
    if (std::isnan(r.minDistance)) return false;
    const float tmin = r.minDistance > 0.0f ? r.minDistance : 0.0f;
    const float tmax = r.maxDistance;
    if (!(tmin <= tmax) || std::isinf(tmin) || !traceable3(r.origin) || !traceable3(r.direction))
        return false;
    out.org_x = r.origin.x;
    out.org_y = r.origin.y;
    out.org_z = r.origin.z;
    out.tnear = tmin > 0.0f ? stepDown(tmin) : 0.0f;
    out.dir_x = r.direction.x;
    out.dir_y = r.direction.y;
    out.dir_z = r.direction.z;
    out.time = 0.0f;
    out.tfar = std::isinf(tmax) ? tmax : stepUp(tmax + 0.0f); // + 0 turns -0 into +0
    out.mask = 0xFFFFFFFFu;
    out.id = 0;
    out.flags = 0;
    return true;
}

} // namespace detail

// Closest-hit query.
inline RayHit closestHit(const AccelerationStructure* structure, const Ray& ray) noexcept {
    RayHit result;
    RTCScene scene = structure ? structure->scene() : nullptr;
    if (!scene) return result;
    RTCRayHit rh;
    if (!detail::prepareRay(ray, rh.ray)) return result;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(scene, &context, &rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return result;
    result.hit = true;
    const float tmin = ray.minDistance > 0.0f ? ray.minDistance : 0.0f;
    result.distance = fmin(fmax(rh.ray.tfar, tmin), ray.maxDistance);
    result.primitiveIndex = rh.hit.primID;
    result.u = rh.hit.u;
    result.v = rh.hit.v;
    return result;
}

// Any-hit (occlusion) query: true when some triangle lies in the range; which one is unspecified.
inline bool anyHit(const AccelerationStructure* structure, const Ray& ray) noexcept {
    RTCScene scene = structure ? structure->scene() : nullptr;
    if (!scene) return false;
    RTCRay r;
    if (!detail::prepareRay(ray, r)) return false;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded1(scene, &context, &r);
    return r.tfar == -std::numeric_limits<float>::infinity();
}

inline RayHit closestHit(const AccelerationStructure* structure, const float3& origin,
                         const float3& direction, float minDistance, float maxDistance) noexcept {
    return closestHit(structure, Ray{origin, direction, minDistance, maxDistance});
}

inline bool anyHit(const AccelerationStructure* structure, const float3& origin, const float3& direction,
                   float minDistance, float maxDistance) noexcept {
    return anyHit(structure, Ray{origin, direction, minDistance, maxDistance});
}

} // namespace qm::gpu
