// The path integrator on one thread: camera paths through the integrator test room (lamps of every shape,
// an emissive panel, clear and frosted glass, sun and sky) in each lamp-choice mode and build, with and
// without the temporal denoiser's guides, and the shadow transmittance through two panes.
#include <cstdint>

#include <benchmark/benchmark.h>

#include "fixtures/IntegratorScene.hpp"
#include "shaders/PathIntegrator.hpp"
#include "shaders/ShadowRays.hpp"

using namespace qm;

namespace {

fixtures::Scene& room() {
    static fixtures::Scene s = [] {
        fixtures::Scene r;
        fixtures::buildTestRoom(r);
        return r;
    }();
    return s;
}

template <bool kGuides, NeeVariant V>
void BM_tracePath(benchmark::State& state) {
    fixtures::Scene& s = room();
    s.setMode(static_cast<std::uint32_t>(state.range(0)));
    const fixtures::RoomCamera cam;
    const PathStart ps = fixtures::cameraStart(6, 3);
    std::uint32_t seed = 1u;
    for (auto _ : state) {
        const float3 d = cam.dir(2.0f * rnd(seed) - 1.0f, 2.0f * rnd(seed) - 1.0f);
        const PathOut p = s.trace<kGuides, V>(cam.eye, d, ps, seed);
        benchmark::DoNotOptimize(p.L);
    }
    state.counters["paths/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_tracePath<false, NeeVariant{}>)->Arg(NEE_TREE)->Arg(NEE_CELL);
BENCHMARK(BM_tracePath<true, NeeVariant{}>)->Arg(NEE_CELL);
BENCHMARK(BM_tracePath<false, NeeVariant{true, false}>)->Arg(NEE_CELL)->Arg(NEE_RIS_TREE)->Arg(NEE_RIS_CELL);
BENCHMARK(BM_tracePath<false, NeeVariant{false, true}>)->Arg(NEE_CELL);

void BM_shadowTransmittanceTwoPanes(benchmark::State& state) {
    static fixtures::Scene s = [] {
        fixtures::Scene r;
        const std::uint32_t m = r.material(fixtures::makeMaterial(float3(0.9f), 0.0f));
        r.glassQuad({-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}, m);
        r.glassQuad({-1, -1, -2}, {1, -1, -2}, {1, 1, -2}, {-1, 1, -2}, m);
        r.quad({-1, -1, -9}, {1, -1, -9}, {1, 1, -9}, {-1, 1, -9}, m);
        r.finish();
        return r;
    }();
    std::uint32_t seed = 3u;
    for (auto _ : state) {
        const float3 d = glm::normalize(float3(0.2f * rnd(seed) - 0.1f, 0.2f * rnd(seed) - 0.1f, -1.0f));
        benchmark::DoNotOptimize(s.shadow(float3(0.0f), d, 5.0f));
    }
}
BENCHMARK(BM_shadowTransmittanceTwoPanes);

} // namespace

BENCHMARK_MAIN();
