// Eight short rays from one origin, as the realtime ambient pass traces its occlusion rays: one-ray queries
// against one packet of eight, on a rippled sphere of half a million triangles, on one thread. Report the
// ratio of the two times (the machine is shared: absolute figures vary).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/RayQuery.hpp"

namespace {

using qm::float3;
using qm::gpu::Ray;
using qm::gpu::RayHit;

// Each ring and segment cell gives two triangles: 500 x 500 x 2 = 500,000.
constexpr int kRings = 500, kSegments = 500;
// 16,384 origins with eight rays each make 131,072 rays.
constexpr int kPoints = 1 << 14;

// Holds the mesh, its acceleration structure and the prepared rays, so that the timed loops do
// nothing but query. The rays of point p lie together at p * 8 to p * 8 + 7, the order both
// benchmarks index by.
struct Fixture {
    std::vector<float> positions;
    std::vector<std::uint32_t> indices;
    std::shared_ptr<qm::gpu::AccelerationStructure> as = qm::gpu::AccelerationStructure::make();
    std::vector<Ray> rays; // kPoints x 8

    Fixture() {
        const float pi = 3.14159265358979f;
        const auto radius = [](float th, float ph) {
            return 1.0f + 0.08f * std::sin(9 * th) * std::sin(11 * ph) +
                   0.03f * std::sin(37 * th) * std::sin(41 * ph);
        };
        // Both loops include their upper bound, giving 501 x 501 vertices. The last column repeats
        // the first at angle 2 pi, and the whole-number ripple frequencies make the radius agree
        // there, so the surface closes.
        for (int i = 0; i <= kRings; ++i)
            for (int j = 0; j <= kSegments; ++j) {
                const float th = pi * i / kRings, ph = 2 * pi * j / kSegments, r = radius(th, ph);
                positions.insert(positions.end(), {r * std::sin(th) * std::cos(ph), r * std::cos(th),
                                                   r * std::sin(th) * std::sin(ph)});
            }
        for (int i = 0; i < kRings; ++i)
            for (int j = 0; j < kSegments; ++j) {
                // A row holds 501 vertices, so b lies one ring below a. For i = 1, j = 2, a is 503
                // and b is 1004, giving triangles (503, 1004, 504) and (504, 1004, 1005).
                const std::uint32_t a = i * (kSegments + 1) + j, b = a + kSegments + 1;
                indices.insert(indices.end(), {a, b, a + 1, a + 1, b, b + 1});
            }
        qm::gpu::TriangleGeometryView g;
        g.vertices = reinterpret_cast<const std::byte*>(positions.data());
        g.vertexBytes = positions.size() * sizeof(float);
        g.indices = reinterpret_cast<const std::byte*>(indices.data());
        g.indexBytes = indices.size() * sizeof(std::uint32_t);
        g.triangleCount = indices.size() / 3;
        as->build(g);
        // Points just inside the surface, eight inward cosine rays of 0.45 each.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int p = 0; p < kPoints; ++p) {
            const float th = pi * u(rng), ph = 2 * pi * u(rng);
            const float3 n(-std::sin(th) * std::cos(ph), -std::cos(th), -std::sin(th) * std::sin(ph));
            // n points to the centre, so the origin lies on the same radius 0.01 below the
            // surface: a radius of 1.05 puts it 1.04 from the centre.
            const float3 o = -n * (radius(th, ph) - 0.01f);
            // The helper axis changes when n is nearly vertical, where a cross product with (0, 1,
            // 0) would be close to zero and could not be normalized reliably.
            const float3 t =
                glm::normalize(glm::cross(n, std::fabs(n.y) < 0.9f ? float3(0, 1, 0) : float3(1, 0, 0)));
            const float3 b = glm::cross(n, t);
            for (int k = 0; k < 8; ++k) {
                // Ray k draws u1 from its own eighth of [0, 1], which spreads the eight over the
                // hemisphere. The direction has unit length, since u1 + (1 - u1) = 1; u1 = 0.75
                // gives a cosine of 0.5, 60 degrees from n.
                const float u1 = (k + u(rng)) / 8.0f, phi = 2 * pi * u(rng), rr = std::sqrt(u1);
                rays.push_back(
                    Ray{o, t * (rr * std::cos(phi)) + b * (rr * std::sin(phi)) + n * std::sqrt(1 - u1), 0.0f,
                        0.45f});
            }
        }
    }
};

// Built on the first call, which both benchmarks make before their timed loop.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_EightSingleRays(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t p = 0;
    for (auto _ : state) {
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) {
            const RayHit h = qm::gpu::closestHit(f.as.get(), f.rays[p * 8 + k]);
            // A miss adds 0. The sum exists to give DoNotOptimize a value that depends on every
            // query, so none can be dropped.
            sum += h ? h.distance : 0.0f;
        }
        benchmark::DoNotOptimize(sum);
        p = (p + 1) % kPoints;
    }
    // Counts rays, not iterations, so the items per second of both benchmarks compare directly.
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_EightSingleRays);

void BM_OnePacketOfEight(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t p = 0;
    for (auto _ : state) {
        RayHit h[8];
        // Takes the same eight consecutive rays, in the same order of points, as
        // BM_EightSingleRays, so the two times differ by the kind of query.
        qm::gpu::closestHit8(f.as.get(), &f.rays[p * 8], 8, h);
        float sum = 0.0f;
        for (const RayHit& x : h) sum += x ? x.distance : 0.0f;
        benchmark::DoNotOptimize(sum);
        p = (p + 1) % kPoints;
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_OnePacketOfEight);

} // namespace

BENCHMARK_MAIN();
