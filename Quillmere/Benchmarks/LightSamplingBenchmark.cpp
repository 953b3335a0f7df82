// Lamp choice and lamp sampling per shading vertex: the light-tree descent with its replayed probability over
// a house-sized set of lamps, a point on each lamp shape with its density, and the host-side build.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "pathtracer/LightBuild.hpp"
#include "shaders/LightSampling.hpp"
#include "shaders/Utility.hpp"

using namespace qm;

namespace {

// n lamps of every shape spread over a 20 x 3 x 20 m floor plan.
LightBuild lamps(int n) {
    // The generator has a fixed seed, so a given n yields the same lamps each time and results
    // stay comparable between runs.
    LightBuild b;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> ux(0.0f, 20.0f), uy(2.2f, 2.8f);
    for (int i = 0; i < n; ++i) {
        const float3 p(ux(rng), uy(rng), ux(rng));
        // Of every four lamps one is a sphere, two are discs and one is a quad. Four lamps are
        // therefore enough to contain each shape, which BM_sampleLight relies on.
        switch (i % 4) {
        case 0:
            b.addSphere(std::nullopt, p, 0.12f, 600.0f, float3(1.0f));
            break;
        case 3:
            b.addQuad(std::nullopt, p, p + float3(1.2f, 0, 0), float3(0, -1, 0), 0.012f, 700.0f,
                      float3(1.0f));
            break;
        default:
            b.addDisc(std::nullopt, p, float3(0, -1, 0), 0.045f, 800.0f, 1.5684f, float3(1.0f));
        }
    }
    // Runs after the last lamp is added, since the selection benchmarks read the finished nodes
    // along with the lights.
    b.buildTree();
    return b;
}

// Heights from 0 to 2 put the points beneath the lamps, which hang between 2.2 and 2.8, so the
// discs and quads that face down are turned towards them. The count of 1024 matches the index mask
// of 1023 in the timed loops.
std::vector<float3> shadingPoints() {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> ux(0.0f, 20.0f), uy(0.0f, 2.0f);
    std::vector<float3> xs(1024);
    for (float3& x : xs) x = float3(ux(rng), uy(rng), ux(rng));
    return xs;
}

void BM_selectLight(benchmark::State& state) {
    const LightBuild b = lamps(static_cast<int>(state.range(0)));
    // Only borrows pointers into b, so b must outlive it and its vectors must not be resized
    // meanwhile.
    SceneData S;
    S.lights = b.lights.data();
    S.nodes = b.nodes.data();
    const std::vector<float3> xs = shadingPoints();
    std::uint32_t seed = 7u;
    std::size_t k = 0;
    for (auto _ : state) {
        float pmf = 0.0f;
        const int li = selectLight(S, xs[k++ & 1023], float3(0, 1, 0), seed, pmf);
        benchmark::DoNotOptimize(li);
        benchmark::DoNotOptimize(pmf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_selectLight)->Arg(16)->Arg(256)->Arg(2048);

void BM_lightSelectPmf(benchmark::State& state) {
    const LightBuild b = lamps(static_cast<int>(state.range(0)));
    SceneData S;
    S.lights = b.lights.data();
    S.nodes = b.nodes.data();
    const std::vector<float3> xs = shadingPoints();
    std::size_t k = 0;
    for (auto _ : state) {
        // The lamp and the point advance together. With 256 lights the pairs repeat after 1024
        // iterations, and each lamp meets four different points.
        const float pmf =
            lightSelectPmf(S, static_cast<int>(k % b.lights.size()), xs[k & 1023], float3(0, 1, 0));
        ++k;
        benchmark::DoNotOptimize(pmf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lightSelectPmf)->Arg(256);

// One lamp of the shape given by the argument (0 disc, 1 sphere, 2 quad).
void BM_sampleLight(benchmark::State& state) {
    const LightBuild b = lamps(4);
    const int wanted = static_cast<int>(state.range(0));
    const GPULight* L = &b.lights[0];
    // Searching by shape avoids depending on the order of the list; if several lamps match, the
    // last one is used.
    for (const GPULight& l : b.lights) {
        if (lightShape(l) == wanted) L = &l;
    }
    const std::vector<float3> xs = shadingPoints();
    std::uint32_t seed = 3u;
    std::size_t k = 0;
    for (auto _ : state) {
        LightSample ls;
        const bool ok = sampleLight(*L, xs[k++ & 1023], rnd2(seed), ls);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(ls);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_sampleLight)->Arg(0)->Arg(1)->Arg(2);

void BM_buildTree(benchmark::State& state) {
    const LightBuild base = lamps(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Each iteration starts from the same copy, so no build works on the output of the one
        // before. The copy itself is inside the timed loop and counts towards the figure.
        LightBuild b = base;
        b.buildTree();
        benchmark::DoNotOptimize(b.nodes.data());
    }
    // One item is one lamp, so the rates for 256 and 4096 lamps show directly how the cost per
    // lamp grows.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_buildTree)->Arg(256)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
