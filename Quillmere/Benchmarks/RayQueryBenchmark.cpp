// Ray-query throughput of the device layer against direct Embree calls on the same scene: closest hit and
// occlusion of incoherent rays on a displaced sphere of about a million triangles, on one thread and on all.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <pmmintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <xmmintrin.h>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/RayQuery.hpp"

namespace {

using qm::float3;
using qm::gpu::AccelerationStructure;
using qm::gpu::Ray;

// Vertices number 501 x 1001 = 501,501, because each ring and each meridian stores its end point
// as well as its start.
constexpr int kRings = 500, kSegments = 1000; // 2 x 500 x 1000 = 1,000,000 triangles
// The count is a multiple of the 32,768 rays in a single-thread pass of compare(), so 32 such
// passes walk the whole array and the offset returns exactly to 0.
constexpr std::size_t kRays = std::size_t(1) << 20;

// Positions hold three packed floats per vertex and indices three entries per triangle. viewOf()
// derives its byte sizes and triangle count from that layout.
struct Mesh {
    std::vector<float> positions;
    std::vector<std::uint32_t> indices;
};

// A UV sphere whose radius is displaced by a few octaves of ripples, so that rays meet folded surfaces.
Mesh displacedSphere() {
    Mesh m;
    const float pi = 3.14159265358979f;
    m.positions.reserve(std::size_t(kRings + 1) * (kSegments + 1) * 3);
    for (int i = 0; i <= kRings; ++i) {
        // Column kSegments repeats column 0 at ph = 2 pi, so no triangle has to wrap its indices.
        // The ripples use whole multiples of ph, which makes the two copies meet apart from
        // rounding.
        for (int j = 0; j <= kSegments; ++j) {
            const float th = pi * i / kRings, ph = 2 * pi * j / kSegments;
            // The amplitudes add up to 0.12, so the radius stays at or below about 1.12. The ray
            // origin box in Fixture relies on that bound.
            const float r = 1.0f + 0.08f * std::sin(9 * th) * std::sin(11 * ph) +
                            0.03f * std::sin(37 * th + 1.3f) * std::sin(41 * ph) +
                            0.01f * std::sin(131 * th) * std::sin(157 * ph + 0.7f);
            m.positions.insert(m.positions.end(), {r * std::sin(th) * std::cos(ph), r * std::cos(th),
                                                   r * std::sin(th) * std::sin(ph)});
        }
    }
    m.indices.reserve(std::size_t(kRings) * kSegments * 6);
    for (int i = 0; i < kRings; ++i) {
        for (int j = 0; j < kSegments; ++j) {
            // a is on ring i and b is directly below it on ring i + 1. For i = 1, j = 2 that gives
            // a = 1003 and b = 2004, hence triangles (1003, 2004, 1004) and (1004, 2004, 2005).
            // The largest index reached, b + 1 = 501,500, is the last vertex.
            const std::uint32_t a = i * (kSegments + 1) + j, b = a + kSegments + 1;
            m.indices.insert(m.indices.end(), {a, b, a + 1, a + 1, b, b + 1});
        }
    }
    return m;
}

// The view only borrows the vectors' memory, so the mesh must outlive it and must not be resized
// while it is in use.
qm::gpu::TriangleGeometryView viewOf(const Mesh& m) {
    qm::gpu::TriangleGeometryView g;
    g.vertices = reinterpret_cast<const std::byte*>(m.positions.data());
    g.vertexBytes = m.positions.size() * sizeof(float);
    g.indices = reinterpret_cast<const std::byte*>(m.indices.data());
    g.indexBytes = m.indices.size() * sizeof(std::uint32_t);
    g.triangleCount = m.indices.size() / 3;
    return g;
}

// Members initialise in declaration order, so the mesh is complete and the structure exists before
// the constructor body builds one from the other.
struct Fixture {
    Mesh mesh = displacedSphere();
    std::shared_ptr<AccelerationStructure> structure = AccelerationStructure::make();
    std::vector<Ray> rays;

    Fixture() {
        structure->build(viewOf(mesh));
        // Origins anywhere in the bounding box (inside and outside), directions uniform on the sphere.
        std::mt19937 rng(1234);
        // A half-width of 1.2 exceeds the largest radius of 1.12, so the box encloses the whole
        // surface and some origins fall outside it.
        std::uniform_real_distribution<float> box(-1.2f, 1.2f), uni(0.0f, 1.0f);
        rays.resize(kRays);
        for (Ray& r : rays) {
            // A uniform z with a uniform angle gives equal density over the sphere's area. The max
            // keeps rounding from handing sqrt a negative number when z is close to 1 or -1.
            const float z = 1 - 2 * uni(rng), phi = 6.2831853f * uni(rng),
                        s = std::sqrt(std::max(0.0f, 1 - z * z));
            // Braced initialisers are evaluated left to right, so the fixed seed yields the same
            // rays on every run with the same standard library.
            r = Ray{{box(rng), box(rng), box(rng)}, {s * std::cos(phi), z, s * std::sin(phi)}, 0.0f, 1e30f};
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The same query written directly against Embree, as a kernel without the layer would.
inline std::uint32_t embreeClosest(RTCScene scene, const Ray& r) {
    // The struct starts uninitialised, so every ray field and the hit ids have to be set by hand
    // before the call.
    RTCRayHit rh;
    rh.ray.org_x = r.origin.x;
    rh.ray.org_y = r.origin.y;
    rh.ray.org_z = r.origin.z;
    rh.ray.tnear = r.minDistance;
    rh.ray.dir_x = r.direction.x;
    rh.ray.dir_y = r.direction.y;
    rh.ray.dir_z = r.direction.z;
    rh.ray.time = 0;
    rh.ray.tfar = r.maxDistance;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.id = 0;
    rh.ray.flags = 0;
    // Embree leaves geomID alone on a miss, so it must start as invalid for the test after the
    // call to mean anything.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(scene, &context, &rh);
    // Adding 1 keeps a hit on triangle 0 distinct from a miss, matching what trace() adds for the
    // layer.
    return rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? 0u : rh.hit.primID + 1;
}

inline std::uint32_t embreeOccluded(RTCScene scene, const Ray& r) {
    RTCRay ray;
    ray.org_x = r.origin.x;
    ray.org_y = r.origin.y;
    ray.org_z = r.origin.z;
    ray.tnear = r.minDistance;
    ray.dir_x = r.direction.x;
    ray.dir_y = r.direction.y;
    ray.dir_z = r.direction.z;
    ray.time = 0;
    ray.tfar = r.maxDistance;
    ray.mask = 0xFFFFFFFFu;
    ray.id = 0;
    ray.flags = 0;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded1(scene, &context, &ray);
    // Embree reports occlusion by setting tfar to minus infinity and leaves it unchanged
    // otherwise, so the sign is the whole answer.
    return ray.tfar < 0 ? 1u : 0u;
}

enum class Query { layerClosest, embreeClosest, layerAny, embreeAny };

std::uint64_t trace(Query q, const Fixture& f, std::size_t begin, std::size_t end) {
    const AccelerationStructure* as = f.structure.get();
    // The direct queries use the scene owned by the layer's own structure, so both sides traverse
    // the same tree and differ only in the calling code.
    RTCScene scene = as->scene();
    std::uint64_t sum = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const Ray& r = f.rays[i];
        // The switch sits inside the loop for each query kind, so its cost falls on both sides of
        // a comparison.
        switch (q) {
        case Query::layerClosest: {
            const qm::gpu::RayHit h = qm::gpu::closestHit(as, r);
            // The results are summed as integers, so the total is independent of how the rays are
            // split among threads. It also keeps the queries from being optimised away.
            sum += h.hit ? h.primitiveIndex + 1 : 0;
            break;
        }
        case Query::embreeClosest:
            sum += embreeClosest(scene, r);
            break;
        case Query::layerAny:
            sum += qm::gpu::anyHit(as, r) ? 1 : 0;
            break;
        case Query::embreeAny:
            sum += embreeOccluded(scene, r);
            break;
        }
    }
    return sum;
}

// Flush-to-zero and denormals-are-zero for the duration of a scope, restored after.
struct FlushDenormals {
    // This initialiser runs before the constructor body, so it captures the register as it was
    // before either mode is switched on.
    unsigned int saved = _mm_getcsr();
    explicit FlushDenormals(bool on) {
        if (on) {
            _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
            _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
        }
    }
    ~FlushDenormals() { _mm_setcsr(saved); }
};

struct Variant {
    Query query;
    bool ftz;
};

// One timed pass of `count` rays from `begin`, on this thread or on all of them; seconds of wall time.
double pass(const Variant& v, bool parallel, std::size_t begin, std::size_t count, std::uint64_t& checksum) {
    // The fixture is fetched before the clock starts, since the first call generates the mesh and
    // builds the structure.
    const Fixture& f = fixture();
    const auto start = std::chrono::steady_clock::now();
    if (parallel) {
        // Each chunk sets the mode for itself because the control register belongs to a thread,
        // and a setting made on the caller would not reach the workers.
        checksum += tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(begin, begin + count, 1024), std::uint64_t(0),
            [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) {
                FlushDenormals mode(v.ftz);
                return acc + trace(v.query, f, r.begin(), r.end());
            },
            [](std::uint64_t a, std::uint64_t b) { return a + b; });
    } else {
        FlushDenormals mode(v.ftz);
        checksum += trace(v.query, f, begin, begin + count);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Two variants over the same rays in alternating passes, so that a machine whose load drifts slows both
// alike. Reports each one's Mrays/s and the first's speed relative to the second.
void compare(benchmark::State& state, Variant first, Variant second, const char* firstName,
             const char* secondName) {
    const bool parallel = state.range(0) != 0;
    // A single thread gets 32,768 rays per pass and moves on through the array, while the parallel
    // case traces the full set every time.
    const std::size_t count = parallel ? kRays : std::size_t(1) << 15;
    std::size_t offset = 0;
    std::uint64_t checksum[2] = {0, 0};
    double seconds[2] = {0, 0};
    std::size_t rays = 0;
    bool flip = false;
    for (auto _ : state) {
        const std::size_t begin = parallel ? 0 : offset;
        double t[2];
        if (!flip) {
            t[0] = pass(first, parallel, begin, count, checksum[0]);
            t[1] = pass(second, parallel, begin, count, checksum[1]);
        } else {
            t[1] = pass(second, parallel, begin, count, checksum[1]);
            t[0] = pass(first, parallel, begin, count, checksum[0]);
        }
        // Swapping the order each iteration shares out any advantage of running second, when the
        // rays and nodes are already in cache.
        flip = !flip;
        seconds[0] += t[0];
        seconds[1] += t[1];
        rays += count;
        offset = (offset + count) % kRays;
        // The reported time per iteration covers both variants together. The separate speeds come
        // only from the counters below.
        state.SetIterationTime(t[0] + t[1]);
    }
    // Closest-hit sums compare triangle numbers, whereas any-hit sums compare only how many rays
    // were blocked. Equal sums are therefore strong evidence of agreement but not proof for each
    // ray.
    if (checksum[0] != checksum[1]) state.SkipWithError("the two variants found different hits");
    state.counters[std::string(firstName) + " Mrays/s"] = double(rays) / seconds[0] / 1e6;
    state.counters[std::string(secondName) + " Mrays/s"] = double(rays) / seconds[1] / 1e6;
    // Both variants trace the same number of rays, so the ratio of times is the ratio of speeds: 2
    // s for the first against 4 s for the second gives 2.
    state.counters["speed ratio"] = seconds[1] / seconds[0];
}

void BM_ClosestHit_LayerVsEmbree(benchmark::State& state) {
    compare(state, {Query::layerClosest, false}, {Query::embreeClosest, false}, "layer", "embree");
}
void BM_AnyHit_LayerVsEmbree(benchmark::State& state) {
    compare(state, {Query::layerAny, false}, {Query::embreeAny, false}, "layer", "embree");
}
void BM_ClosestHit_FlushToZeroVsDefault(benchmark::State& state) {
    compare(state, {Query::layerClosest, true}, {Query::layerClosest, false}, "ftz", "default");
}
void BM_AnyHit_FlushToZeroVsDefault(benchmark::State& state) {
    compare(state, {Query::layerAny, true}, {Query::layerAny, false}, "ftz", "default");
}

// range(0): 0 on this thread, 1 on all threads.
#define QM_RAY_BENCHMARK(fn)                                                                                 \
    BENCHMARK(fn)                                                                                            \
        ->ArgName("allThreads")                                                                              \
        ->Arg(0)                                                                                             \
        ->Arg(1)                                                                                             \
        ->UseManualTime()                                                                                    \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->MinTime(2.0)
QM_RAY_BENCHMARK(BM_ClosestHit_LayerVsEmbree);
QM_RAY_BENCHMARK(BM_AnyHit_LayerVsEmbree);
QM_RAY_BENCHMARK(BM_ClosestHit_FlushToZeroVsDefault);
QM_RAY_BENCHMARK(BM_AnyHit_FlushToZeroVsDefault);

// A whole build of the million-triangle structure through the layer.
void BM_Build(benchmark::State& state) {
    const Fixture& f = fixture();
    // A separate structure is rebuilt here, which leaves the fixture's own one untouched for the
    // ray benchmarks.
    auto as = AccelerationStructure::make();
    for (auto _ : state) as->build(viewOf(f.mesh));
    state.counters["Mtris/s"] = benchmark::Counter(
        double(f.mesh.indices.size() / 3) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Build)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
