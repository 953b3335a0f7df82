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
// kMaxRayComponent, a zero direction, or a range with minDistance above maxDistance. A range starting below 0
// starts at 0. Shared edges and vertices of a mesh are watertight: a ray through them hits one of the
// triangles that meet there.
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

// Packets of up to 8 rays (rays of one shading point that share an origin: occlusion rays, probe
// visibility): each lane gets exactly what the one-ray query gives it. Lanes past `count` and lanes whose ray
// the one-ray query would refuse are inactive.
inline constexpr int kRayPacket = 8;

inline void closestHit8(const AccelerationStructure* structure, const Ray* rays, int count,
                        RayHit* out) noexcept {
    for (int i = 0; i < count; ++i) out[i] = RayHit{};
    RTCScene scene = structure ? structure->scene() : nullptr;
    if (!scene || count <= 0) return;
    count = count < kRayPacket ? count : kRayPacket;
    alignas(32) int valid[kRayPacket] = {};
    alignas(32) RTCRayHit8 rh;
    bool any = false;
    for (int i = 0; i < kRayPacket; ++i) {
        RTCRay r{};
        if (i < count && detail::prepareRay(rays[i], r)) {
            valid[i] = -1;
            any = true;
        }
        rh.ray.org_x[i] = r.org_x;
        rh.ray.org_y[i] = r.org_y;
        rh.ray.org_z[i] = r.org_z;
        rh.ray.tnear[i] = r.tnear;
        rh.ray.dir_x[i] = r.dir_x;
        rh.ray.dir_y[i] = r.dir_y;
        rh.ray.dir_z[i] = r.dir_z;
        rh.ray.time[i] = 0.0f;
        rh.ray.tfar[i] = r.tfar;
        rh.ray.mask[i] = 0xFFFFFFFFu;
        rh.ray.id[i] = 0;
        rh.ray.flags[i] = 0;
        rh.hit.geomID[i] = RTC_INVALID_GEOMETRY_ID;
        rh.hit.instID[0][i] = RTC_INVALID_GEOMETRY_ID;
    }
    if (!any) return;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect8(valid, scene, &context, &rh);
    for (int i = 0; i < count; ++i) {
        if (!valid[i] || rh.hit.geomID[i] == RTC_INVALID_GEOMETRY_ID) continue;
        RayHit& h = out[i];
        h.hit = true;
        const float tmin = rays[i].minDistance > 0.0f ? rays[i].minDistance : 0.0f;
        h.distance = std::fmin(std::fmax(rh.ray.tfar[i], tmin), rays[i].maxDistance);
        h.primitiveIndex = rh.hit.primID[i];
        h.u = rh.hit.u[i];
        h.v = rh.hit.v[i];
    }
}

// Occlusion of up to 8 rays: bit i set when ray i is blocked.
inline std::uint32_t anyHit8(const AccelerationStructure* structure, const Ray* rays, int count) noexcept {
    RTCScene scene = structure ? structure->scene() : nullptr;
    if (!scene || count <= 0) return 0;
    count = count < kRayPacket ? count : kRayPacket;
    alignas(32) int valid[kRayPacket] = {};
    alignas(32) RTCRay8 r8;
    bool any = false;
    for (int i = 0; i < kRayPacket; ++i) {
        RTCRay r{};
        if (i < count && detail::prepareRay(rays[i], r)) {
            valid[i] = -1;
            any = true;
        }
        r8.org_x[i] = r.org_x;
        r8.org_y[i] = r.org_y;
        r8.org_z[i] = r.org_z;
        r8.tnear[i] = r.tnear;
        r8.dir_x[i] = r.dir_x;
        r8.dir_y[i] = r.dir_y;
        r8.dir_z[i] = r.dir_z;
        r8.time[i] = 0.0f;
        r8.tfar[i] = r.tfar;
        r8.mask[i] = 0xFFFFFFFFu;
        r8.id[i] = 0;
        r8.flags[i] = 0;
    }
    if (!any) return 0;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded8(valid, scene, &context, &r8);
    std::uint32_t blocked = 0;
    for (int i = 0; i < count; ++i)
        if (valid[i] && r8.tfar[i] == -std::numeric_limits<float>::infinity()) blocked |= 1u << i;
    return blocked;
}

} // namespace qm::gpu
