#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The bits of |x|: as unsigned numbers they order as the magnitudes do, with infinity and every NaN above
// every finite number, so one comparison tells "finite and at most m" for all of them.
inline std::uint32_t magnitudeBits(float x) noexcept {
    return std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu;
}

// Finite and within kMaxRayComponent on each axis, for both vectors (compared at once, without branches).
inline bool traceable3(const float3& a, const float3& b) noexcept {
    const std::uint32_t ma = std::max(magnitudeBits(a.x), std::max(magnitudeBits(a.y), magnitudeBits(a.z)));
    const std::uint32_t mb = std::max(magnitudeBits(b.x), std::max(magnitudeBits(b.y), magnitudeBits(b.z)));
    return std::max(ma, mb) <= std::bit_cast<std::uint32_t>(kMaxRayComponent);
}

// One float step toward zero and toward infinity, for values known to be finite and non-negative.
inline float stepDown(float x) noexcept {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) - 1u);
}
inline float stepUp(float x) noexcept {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) + 1u);
}

// The maths library's fmaxf and fminf for a first number that may be NaN and a second that is not, with
// their results where the two are equal (the second, so of two zeros the second's sign), without a call.
inline float maxOfNumbers(float a, float b) noexcept {
    return a > b ? a : b;
}
inline float minOfNumbers(float a, float b) noexcept {
    return a < b ? a : b;
}

// Where a ray's range starts: at its minimum distance, or at 0 for one below it (or NaN, which prepareRay
// refuses).
inline float rangeStart(const Ray& r) noexcept {
    return r.minDistance > 0.0f ? r.minDistance : 0.0f;
}

// Embree makes no promise for hits exactly at tnear or tfar; widening the range by one step on each side
// and clamping the reported distance back into it keeps both ends inclusive.
inline bool prepareRay(const Ray& r, RTCRay& out) noexcept {
    const float tmin = rangeStart(r);
    const float tmax = r.maxDistance;
    // One branch for every way a ray is refused: a start that is NaN or infinite, a range that is empty or
    // has a NaN end, an origin or direction component that is not traceable.
    const bool ok =
        !std::isnan(r.minDistance) & (tmin <= tmax) & !std::isinf(tmin) & traceable3(r.origin, r.direction);
    if (!ok) return false;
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
    const float tmin = detail::rangeStart(ray);
    result.distance = detail::minOfNumbers(detail::maxOfNumbers(rh.ray.tfar, tmin), ray.maxDistance);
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

// Packets of up to 8 or 16 rays (rays of one shading point that share an origin: occlusion rays, probe
// visibility; camera rays of neighbouring pixels): each lane gets what the one-ray query gives it, up to the
// last bits of the hit's distance and barycentrics and, where two triangles meet the ray at the same
// distance, which of them is reported. Lanes past `count` and lanes whose ray the one-ray query would refuse
// are inactive. A packet's result depends on all of its rays, so callers that need the same image from
// every schedule keep the packets' makeup fixed.
inline constexpr int kRayPacket = 8;
inline constexpr int kWidePacket = 16;

namespace detail {

template <int K>
struct PacketTypes;
template <>
struct PacketTypes<8> {
    using RayHitK = RTCRayHit8;
    using RayK = RTCRay8;
    static void intersect(const int* valid, RTCScene s, RTCIntersectContext* c, RayHitK* r) {
        rtcIntersect8(valid, s, c, r);
    }
    static void occluded(const int* valid, RTCScene s, RTCIntersectContext* c, RayK* r) {
        rtcOccluded8(valid, s, c, r);
    }
};
template <>
struct PacketTypes<16> {
    using RayHitK = RTCRayHit16;
    using RayK = RTCRay16;
    static void intersect(const int* valid, RTCScene s, RTCIntersectContext* c, RayHitK* r) {
        rtcIntersect16(valid, s, c, r);
    }
    static void occluded(const int* valid, RTCScene s, RTCIntersectContext* c, RayK* r) {
        rtcOccluded16(valid, s, c, r);
    }
};

// Lane i's origin, direction and range from a prepared ray (see prepareRay).
template <class RayK>
inline void packRange(RayK& rk, int i, const RTCRay& r) noexcept {
    rk.org_x[i] = r.org_x;
    rk.org_y[i] = r.org_y;
    rk.org_z[i] = r.org_z;
    rk.tnear[i] = r.tnear;
    rk.dir_x[i] = r.dir_x;
    rk.dir_y[i] = r.dir_y;
    rk.dir_z[i] = r.dir_z;
    rk.tfar[i] = r.tfar;
}

// The fields of lane i that every ray shares (time, mask, id, flags).
template <class RayK>
inline void packSharedLane(RayK& rk, int i) noexcept {
    rk.time[i] = 0.0f;
    rk.mask[i] = 0xFFFFFFFFu;
    rk.id[i] = 0;
    rk.flags[i] = 0;
}

// Fills lane i of a packet's rays from one ray; false (and a zero lane) when the one-ray query refuses it.
template <class RayK>
inline bool packLane(RayK& rk, int i, const Ray* ray) noexcept {
    RTCRay r{};
    const bool ok = ray && prepareRay(*ray, r);
    packRange(rk, i, r);
    packSharedLane(rk, i);
    return ok;
}

inline void initContext(RTCIntersectContext& context, bool coherent) noexcept {
    rtcInitIntersectContext(&context);
    if (coherent) context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
}

// Every lane of a packet's hit record without a hit, as the queries want it before a search.
template <class RayHitK>
inline void clearHits(RayHitK& rh) noexcept {
    for (auto& id : rh.hit.geomID) id = RTC_INVALID_GEOMETRY_ID;
    for (auto& id : rh.hit.instID[0]) id = RTC_INVALID_GEOMETRY_ID;
}

// The hit of lane i of a traced packet as the one-ray query reports it for a ray whose range starts at
// tmin and ends at tmax (a traced ray's ends are numbers, and so is a hit's distance); a miss for a lane
// that was not traced.
template <class RayHitK>
inline RayHit laneHit(const RayHitK& rh, int i, bool traced, float tmin, float tmax) noexcept {
    RayHit h;
    if (!traced || rh.hit.geomID[i] == RTC_INVALID_GEOMETRY_ID) return h;
    h.hit = true;
    h.distance = minOfNumbers(maxOfNumbers(rh.ray.tfar[i], tmin), tmax);
    h.primitiveIndex = rh.hit.primID[i];
    h.u = rh.hit.u[i];
    h.v = rh.hit.v[i];
    return h;
}

template <int K>
inline void closestHitPacket(const AccelerationStructure* structure, const Ray* rays, int count, RayHit* out,
                             bool coherent) noexcept {
    for (int i = 0; i < count; ++i) out[i] = RayHit{};
    RTCScene scene = structure ? structure->scene() : nullptr;
    if (!scene || count <= 0) return;
    count = count < K ? count : K;
    alignas(64) int valid[K] = {};
    alignas(64) typename PacketTypes<K>::RayHitK rh;
    bool any = false;
    for (int i = 0; i < K; ++i) {
        if (packLane(rh.ray, i, i < count ? rays + i : nullptr)) {
            valid[i] = -1;
            any = true;
        }
    }
    if (!any) return;
    clearHits(rh);
    RTCIntersectContext context;
    initContext(context, coherent);
    PacketTypes<K>::intersect(valid, scene, &context, &rh);
    for (int i = 0; i < count; ++i)
        out[i] = laneHit(rh, i, valid[i] != 0, rangeStart(rays[i]), rays[i].maxDistance);
}

template <int K>
inline std::uint32_t anyHitPacket(const AccelerationStructure* structure, const Ray* rays, int count,
                                  bool coherent) noexcept {
    RTCScene scene = structure ? structure->scene() : nullptr;
    if (!scene || count <= 0) return 0;
    count = count < K ? count : K;
    alignas(64) int valid[K] = {};
    alignas(64) typename PacketTypes<K>::RayK rk;
    bool any = false;
    for (int i = 0; i < K; ++i) {
        if (packLane(rk, i, i < count ? rays + i : nullptr)) {
            valid[i] = -1;
            any = true;
        }
    }
    if (!any) return 0;
    RTCIntersectContext context;
    initContext(context, coherent);
    PacketTypes<K>::occluded(valid, scene, &context, &rk);
    std::uint32_t blocked = 0;
    for (int i = 0; i < count; ++i)
        if (valid[i] && rk.tfar[i] == -std::numeric_limits<float>::infinity()) blocked |= 1u << i;
    return blocked;
}

} // namespace detail

inline void closestHit8(const AccelerationStructure* structure, const Ray* rays, int count,
                        RayHit* out) noexcept {
    detail::closestHitPacket<kRayPacket>(structure, rays, count, out, false);
}

// Occlusion of up to 8 rays: bit i set when ray i is blocked.
inline std::uint32_t anyHit8(const AccelerationStructure* structure, const Ray* rays, int count) noexcept {
    return detail::anyHitPacket<kRayPacket>(structure, rays, count, false);
}

// Up to 16 rays; `coherent` tells the traversal that the rays run nearly parallel from nearby origins
// (camera rays of neighbouring pixels).
inline void closestHit16(const AccelerationStructure* structure, const Ray* rays, int count, RayHit* out,
                         bool coherent = false) noexcept {
    detail::closestHitPacket<kWidePacket>(structure, rays, count, out, coherent);
}

// Any number of rays, traced as consecutive packets of 16 (ray i in packet i / 16).
inline void closestHits(const AccelerationStructure* structure, const Ray* rays, int count, RayHit* out,
                        bool coherent = false) noexcept {
    for (int i = 0; i < count; i += kWidePacket)
        closestHit16(structure, rays + i, count - i < kWidePacket ? count - i : kWidePacket, out + i,
                     coherent);
}

namespace detail {

// Packets held at once by closestHitsThrough: a wavefront's batch of rays.
inline constexpr int kHeldPackets = 4;

// The lane fields every ray of a packet shares, in every lane.
inline void packShared(RTCRay16& rk) noexcept {
    for (int i = 0; i < kWidePacket; ++i) packSharedLane(rk, i);
}

} // namespace detail

// The closest hits of the same rays in two structures, the second searched only up to each ray's hit in
// the first: ray i being rayAt(i) (a gpu::Ray), outFirst[i] is what closestHits gives it in `first`, and
// outSecond[i] what it gives the ray in `second` with its range ending at outFirst[i].distance (at its own
// end where the first has no hit). Each packet of 16 (ray i in packet i / 16, as closestHits makes them) is
// made once and traced twice. `between(i)` runs for every ray once outFirst[i] holds its first hit, before
// the second structure is searched and while the first is still searched for the packets that follow, so
// what the hits will need can be fetched meanwhile.
template <class RayAt, class Between>
inline void closestHitsThrough(const AccelerationStructure* first, const AccelerationStructure* second,
                               int count, const RayAt& rayAt, RayHit* outFirst, RayHit* outSecond,
                               bool coherent, const Between& between) noexcept {
    constexpr int K = kWidePacket, kHeld = detail::kHeldPackets;
    RTCScene sceneA = first ? first->scene() : nullptr;
    RTCScene sceneB = second ? second->scene() : nullptr;
    RTCIntersectContext context;
    detail::initContext(context, coherent);
    alignas(64) RTCRayHit16 rh[kHeld];
    alignas(64) int valid[kHeld][K];
    for (int p = 0; p < kHeld; ++p) detail::packShared(rh[p].ray);
    for (int g = 0; g < count; g += K * kHeld) {
        const int m = count - g < K * kHeld ? count - g : K * kHeld;
        const int packets = (m + K - 1) / K;
        bool any[kHeld] = {};
        for (int p = 0; p < packets; ++p) {
            const int lanes = m - p * K < K ? m - p * K : K;
            // As packLane fills them: a lane past the rays, or whose ray the one-ray query refuses, is zero.
            for (int i = 0; i < K; ++i) {
                RTCRay r{};
                const bool ok = i < lanes && detail::prepareRay(rayAt(g + p * K + i), r);
                detail::packRange(rh[p].ray, i, r);
                valid[p][i] = ok ? -1 : 0;
                any[p] = any[p] || ok;
            }
            detail::clearHits(rh[p]);
            if (sceneA && any[p]) rtcIntersect16(valid[p], sceneA, &context, &rh[p]);
            for (int i = 0; i < lanes; ++i) {
                const int r = g + p * K + i;
                const Ray ray = rayAt(r);
                const float tmin = detail::rangeStart(ray);
                outFirst[r] = detail::laneHit(rh[p], i, sceneA && valid[p][i], tmin, ray.maxDistance);
            }
            for (int i = 0; i < lanes; ++i) between(g + p * K + i);
        }
        // The second search: the same lanes, each ending one step past its first hit as prepareRay ends a
        // range (a hit distance is finite and not below the range's start, so the lane stays traceable).
        for (int p = 0; p < packets; ++p) {
            const int lanes = m - p * K < K ? m - p * K : K;
            for (int i = 0; i < lanes; ++i) {
                const RayHit& h = outFirst[g + p * K + i];
                if (h) rh[p].ray.tfar[i] = detail::stepUp(h.distance + 0.0f);
            }
            detail::clearHits(rh[p]);
            if (sceneB && any[p]) rtcIntersect16(valid[p], sceneB, &context, &rh[p]);
            for (int i = 0; i < lanes; ++i) {
                const int r = g + p * K + i;
                const Ray ray = rayAt(r);
                const float tmin = detail::rangeStart(ray);
                const float tmax = outFirst[r] ? outFirst[r].distance : ray.maxDistance;
                outSecond[r] = detail::laneHit(rh[p], i, sceneB && valid[p][i], tmin, tmax);
            }
        }
    }
}

// The same for the rays of an array.
template <class Between>
inline void closestHitsThrough(const AccelerationStructure* first, const AccelerationStructure* second,
                               const Ray* rays, int count, RayHit* outFirst, RayHit* outSecond, bool coherent,
                               const Between& between) noexcept {
    closestHitsThrough(
        first, second, count, [rays](int i) -> const Ray& { return rays[i]; }, outFirst, outSecond, coherent,
        between);
}

// Occlusion rays held in the stream query's own layout, so that they are laid out where they are made: ray
// i set by set(i, ray), at most N (no more than one query takes at once).
inline constexpr int kOcclusionStream = 256;

template <int N>
struct OcclusionStream {
    static_assert(N > 0 && N <= kOcclusionStream);
    RTCRay ray[N];
    bool traced[N];

    void set(int i, const Ray& r) noexcept {
        traced[i] = detail::prepareRay(r, ray[i]);
        // A refused ray stays inactive: its range is empty (tnear 1 above tfar 0).
        if (!traced[i]) ray[i] = RTCRay{0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0u, 0u, 0u};
    }
    // Rays [from, from + count) moved to [to, to + count), the ranges may overlap.
    void move(int to, int from, int count) noexcept {
        if (count <= 0 || to == from) return;
        std::memmove(ray + to, ray + from, std::size_t(count) * sizeof(RTCRay));
        std::memmove(traced + to, traced + from, std::size_t(count) * sizeof(bool));
    }
};

// Occlusion of the first `count` rays of a stream: blocked[i] for ray i. They go to Embree in one call, which
// regroups them into packets of like direction: faster than fixed packets for incoherent rays (bounce and
// light estimates), and the same answers as the one-ray query. The rays' ranges are used up.
template <int N>
inline void anyHits(const AccelerationStructure* structure, OcclusionStream<N>& stream, int count,
                    bool* blocked, bool coherent = false) noexcept {
    count = count < N ? count : N;
    for (int i = 0; i < count; ++i) blocked[i] = false;
    RTCScene scene = structure ? structure->scene() : nullptr;
    if (!scene || count <= 0) return;
    RTCIntersectContext context;
    detail::initContext(context, coherent);
    rtcOccluded1M(scene, &context, stream.ray, static_cast<unsigned>(count), sizeof(RTCRay));
    for (int i = 0; i < count; ++i)
        blocked[i] = stream.traced[i] && stream.ray[i].tfar == -std::numeric_limits<float>::infinity();
}

// Occlusion of any number of rays: blocked[i] for ray i, as streams of kOcclusionStream.
inline void anyHits(const AccelerationStructure* structure, const Ray* rays, int count, bool* blocked,
                    bool coherent = false) noexcept {
    for (int i = 0; i < count; ++i) blocked[i] = false;
    if (!structure || !structure->scene() || count <= 0) return;
    OcclusionStream<kOcclusionStream> stream;
    for (int first = 0; first < count; first += kOcclusionStream) {
        const int n = count - first < kOcclusionStream ? count - first : kOcclusionStream;
        for (int i = 0; i < n; ++i) stream.set(i, rays[first + i]);
        anyHits(structure, stream, n, blocked + first, coherent);
    }
}

} // namespace qm::gpu
