/*
 * Times the building of sampling tables from a synthetic sky map, which is made once before the
 * loop so that only the table construction is measured.
 */
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/SkyTables.hpp"

namespace {

// The default sky map, 1024 x 512, with a bright sun disc over a smooth gradient.
std::vector<qm::float4> defaultSky() {
    const std::size_t w = 1024, h = 512;
    std::vector<qm::float4> sky(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const float g = 0.2f + 0.8f * std::cos(static_cast<float>(y) / h * 3.14159f);
            sky[y * w + x] = qm::float4(g * 0.6f, g * 0.8f, g, 1);
        }
    // The bright patch is 4 x 4 texels, just 16 of 524,288, yet about 100,000 times brighter than
    // the gradient, so the tables face a strongly peaked distribution.
    for (std::size_t y = 100; y < 104; ++y)
        for (std::size_t x = 300; x < 304; ++x) sky[y * w + x] = qm::float4(1e5f, 9e4f, 8e4f, 1);
    return sky;
}

void BM_SkyTablesBuild(benchmark::State& state) {
    const auto sky = defaultSky();
    for (auto _ : state) {
        auto tables = qm::SkyTables::build(sky.data(), 1024, 512);
        benchmark::DoNotOptimize(tables.pdf.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024 * 512);
}
BENCHMARK(BM_SkyTablesBuild)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
