// Building the GPU scene of the demo house: the whole geometry rebuild (materials, triangle loop, lamps,
// buffers and the three acceleration structures), and a load that also builds the texture array.
#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "gpu/Device.hpp"
#include "model/GLBLoader.hpp"
#include "model/SceneDescription.hpp"
#include "pathtracer/Renderer.hpp"

namespace {

// Both paths start from the checkout root fixed at compile time, so the benchmark can run from any
// working directory.
const std::filesystem::path kHouse = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";
const std::filesystem::path kScene = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "scene.json";

struct House {
    qm::LoadedModel model;
    qm::SceneDescription scene;
    std::shared_ptr<qm::Renderer> renderer;
};

// Loaded once; null when the demo house has not been generated.
House* house() {
    // The initialiser runs once, and its null result is kept too, so a house generated later is
    // not noticed by the same process. The object is never deleted and lives until exit.
    static House* loaded = []() -> House* {
        if (!std::filesystem::exists(kHouse)) return nullptr;
        auto* h = new House;
        h->model = qm::GLBLoader::load(kHouse);
        const auto quiet = [](const std::string&) {};
        // The scene file is optional; without it the default-constructed description is used.
        if (std::filesystem::exists(kScene)) h->scene = qm::SceneDescription::load(kScene, quiet);
        h->renderer = qm::Renderer::create(qm::gpu::Device::createSystemDefault());
        // The log is silenced before load() so that neither this call nor the timed ones spend
        // time printing.
        h->renderer->log = quiet;
        h->renderer->load(h->model, h->scene);
        return h;
    }();
    return loaded;
}

void BM_BuildGeometryHouse(benchmark::State& state) {
    House* h = house();
    if (!h) {
        state.SkipWithError(
            ("the demo house is missing: " + kHouse.string() + " (build demo_house_files)").c_str());
        return;
    }
    // house() has already loaded the model into this renderer, so the loop repeats only the
    // geometry step on the same data.
    for (auto _ : state) h->renderer->buildGeometry();
    state.counters["opaque_tris"] = double(h->renderer->opaqueTriangles);
    state.counters["aux_tris"] = double(h->renderer->auxTriangles);
    state.counters["lights"] = double(h->renderer->lightCount);
}
BENCHMARK(BM_BuildGeometryHouse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoadHouse(benchmark::State& state) {
    House* h = house();
    if (!h) {
        state.SkipWithError(
            ("the demo house is missing: " + kHouse.string() + " (build demo_house_files)").c_str());
        return;
    }
    // The model and scene come from memory, so reading and parsing the files stays outside the
    // measurement.
    for (auto _ : state) h->renderer->load(h->model, h->scene);
    state.counters["texture_layers"] = double(h->renderer->textureLayers);
}
BENCHMARK(BM_LoadHouse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
