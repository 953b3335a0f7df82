// The realtime renderer on the demo house under the day sky: made with the program's raster functions (or
// their stand-ins), prepared (lamp points, shadow atlas, probe grid, sky coefficients; its log lines go to
// standard output), then the probe bake timed to 32 and to 512 rays per probe, with its paths per second
// against the path tracer's own camera paths per second measured in the same run; and buildLights with the
// shadow atlas. The machine is shared: compare the ratios, not the absolute times.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "model/GLBLoader.hpp"
#include "model/SceneDescription.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"

#include "DemoHouseRenderer.hpp"

namespace {

const std::filesystem::path& kHouse = bench::kDemoHouse;
constexpr std::int64_t kWidth = 640, kHeight = 360;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct House {
    std::shared_ptr<qm::Renderer> pt;
    std::shared_ptr<qm::RasterRenderer> raster;
};

// The demo house loaded once with both renderers; empty when the house has not been generated.
House& house() {
    static House h = [] {
        House out;
        out.pt = bench::demoHouseRenderer(kWidth, kHeight);
        if (!out.pt) return out;
        if (out.pt->scene && out.pt->scene->cameras)
            for (const auto& c : *out.pt->scene->cameras)
                if (c.name == "Living room") out.pt->camera = c;
        out.raster = qm::RasterRenderer::create(out.pt);
        const Clock::time_point t = Clock::now();
        out.raster->prepare();
        std::printf("prepare: %.3f s\n", since(t));
        return out;
    }();
    return h;
}

// Camera paths per second of the path tracer, one whole frame per command buffer.
double pathTracerPathsPerSecond(qm::Renderer& pt) {
    const int frames = 3;
    const Clock::time_point t = Clock::now();
    for (int i = 0; i < frames; ++i) {
        auto cb = pt.queue->makeCommandBuffer();
        pt.encodeSamples(*cb, 1);
        cb->commit();
        cb->waitUntilCompleted();
    }
    return double(frames) * double(kWidth * kHeight) / since(t);
}

// Bakes from nothing to `rays` rays per probe in steps of the app's first-bake budget; the seconds taken.
double bakeTo(qm::RasterRenderer& r, std::uint32_t rays) {
    r.maxProbeRays = rays;
    const Clock::time_point t = Clock::now();
    while (r.bakeRays < rays && r.bakeStep(0.08, true)) {
    }
    return since(t);
}

void BM_ProbeBakeHouse(benchmark::State& state) {
    House& h = house();
    if (!h.raster) {
        state.SkipWithError(("the demo house is missing: " + kHouse.string()).c_str());
        return;
    }
    qm::RasterRenderer& r = *h.raster;
    double to32 = 0, to512 = 0, ptRate = 0;
    for (auto _ : state) {
        ptRate = pathTracerPathsPerSecond(*h.pt);
        r.restartBake();
        to32 = bakeTo(r, 32);
        std::printf("probes baked to %u rays (shown %u) in %.2f s\n", r.bakeRays, r.displayRays, to32);
        to512 = to32 + bakeTo(r, 512);
        std::printf("probes baked to %u rays (shown %u) in %.2f s\n", r.bakeRays, r.displayRays, to512);
    }
    const double probes = double(r.probeCount());
    const double bakeRate = probes * 512.0 / to512;
    state.counters["probes"] = probes;
    state.counters["s_to_32"] = to32;
    state.counters["s_to_512"] = to512;
    state.counters["bake_Mpaths_per_s"] = bakeRate / 1e6;
    state.counters["pt_Mpaths_per_s"] = ptRate / 1e6;
    state.counters["bake_over_pt"] = bakeRate / ptRate;
    state.counters["ns_per_path_est"] = r.secondsPerPath() * 1e9;
}
BENCHMARK(BM_ProbeBakeHouse)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_BuildLightsHouse(benchmark::State& state) {
    House& h = house();
    if (!h.raster) {
        state.SkipWithError(("the demo house is missing: " + kHouse.string()).c_str());
        return;
    }
    qm::RasterRenderer& r = *h.raster;
    double atlasMs = 0;
    for (auto _ : state) {
        r.forgetShadowAtlas();
        r.buildLights();
        atlasMs += r.lastAtlasMilliseconds;
    }
    state.counters["lamp_points"] = double(r.rasterLightCount);
    state.counters["atlas_layers"] = double(r.shadowTex ? r.shadowTex->arrayLength() : 0);
    state.counters["atlas_ms"] = atlasMs / double(state.iterations());
    // An intensity change alone keeps the atlas.
    const Clock::time_point t = Clock::now();
    r.buildLights();
    state.counters["kept_ms"] = since(t) * 1000.0;
}
BENCHMARK(BM_BuildLightsHouse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
