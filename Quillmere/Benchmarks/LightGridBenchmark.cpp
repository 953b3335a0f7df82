// Baking the light-visibility grid of the demo house: the whole synchronous bake (counter buffers, every
// slice on the GPU, the compaction and the result buffers) at the default cell size and point count, and at
// a coarser setting.
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "gpu/Device.hpp"
#include "model/GLBLoader.hpp"
#include "model/SceneDescription.hpp"
#include "pathtracer/LightGrid.hpp"
#include "pathtracer/Renderer.hpp"

namespace {

const std::filesystem::path kHouse = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";
const std::filesystem::path kScene = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "scene.json";

// The demo house's GPU scene, built once; null when the demo house has not been generated.
qm::Renderer* house() {
    static std::shared_ptr<qm::Renderer> renderer = []() -> std::shared_ptr<qm::Renderer> {
        if (!std::filesystem::exists(kHouse)) return nullptr;
        const auto quiet = [](const std::string&) {};
        qm::LoadedModel model = qm::GLBLoader::load(kHouse);
        qm::SceneDescription scene;
        if (std::filesystem::exists(kScene)) scene = qm::SceneDescription::load(kScene, quiet);
        auto r = qm::Renderer::create(qm::gpu::Device::createSystemDefault());
        r->log = quiet;
        r->load(std::move(model), std::move(scene));
        return r;
    }();
    return renderer.get();
}

// A request as the renderer makes it at the end of a geometry build.
qm::LightGridInputs inputsOf(qm::Renderer& r, float cell, std::int64_t rays, std::string* line) {
    qm::LightGridInputs in;
    in.device = r.device;
    in.queue = r.queue;
    in.pipeline = r.lightGridPipeline;
    in.sceneBindings = [&r] { return r.sceneBindings(); };
    in.lightBuf = r.lightBuf;
    in.emTriBuf = r.emTriBuf;
    in.opPos = r.opPos;
    in.opIdx = r.opIdx;
    in.lightCount = r.lightCount;
    in.emissiveCount = r.emissiveCount;
    in.glassTriangles = r.glassTriangles;
    in.coreBoundsMin = r.model->coreBoundsMin;
    in.coreBoundsMax = r.model->coreBoundsMax;
    in.neeMode = qm::NEEMode::cell;
    in.lightGridCell = cell;
    in.lightGridRays = rays;
    in.log = [line](const std::string& l) { *line = l; };
    return in;
}

void BM_LightGridBakeHouse(benchmark::State& state) {
    qm::Renderer* r = house();
    if (!r) {
        state.SkipWithError(
            ("the demo house is missing: " + kHouse.string() + " (build demo_house_files)").c_str());
        return;
    }
    const float cell = float(state.range(0)) / 100.0f;
    const std::int64_t rays = state.range(1);
    auto grid = qm::LightGrid::make();
    std::string line;
    const qm::LightGridInputs in = inputsOf(*r, cell, rays, &line);
    for (auto _ : state) grid->buildLightGrid(in);
    state.counters["cells"] = double(grid->lightGrid.dims.w);
    state.counters["lights"] = double(r->lightCount);
    state.counters["emissive_tris"] = double(r->emissiveCount);
    state.SetLabel(line);
}
BENCHMARK(BM_LightGridBakeHouse)
    ->Args({25, 32})
    ->Args({50, 8})
    ->ArgNames({"cell_cm", "points"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
