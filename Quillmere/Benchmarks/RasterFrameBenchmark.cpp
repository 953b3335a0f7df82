// The realtime frame of the demo house at the default raster size (640 x 360, the size a 1280 x 720 window is
// drawn at) from the Exterior and the Living room cameras, probes baked to 16 rays: each stage committed and
// waited on its own (pre-pass, ambient pass with its occlusion blur, main pass, resolve, and the composite
// into the 1280 x 720 display), with its GPU time
// and the processor time the whole process spent meanwhile (every thread's, which a loaded machine inflates
// far less than the GPU time). The counters also give the half-resolution surface pixels and the rays they
// and the full-resolution pixels trace at most (8 occlusion, 16 probe-visibility and 1 pane ray per
// half-resolution surface pixel, one sun ray per full-resolution one), for the ray-bound limit against the
// ray-query benchmark, and the opaque triangles the draws hold. The machine is shared: compare ratios measured
// in one run.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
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
const char* const kCameras[2] = {"Exterior", "Living room"};
const char* const kStages[5] = {"prepass", "ambient+AO", "main pass", "resolve", "composite"};

double processorSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct House {
    std::shared_ptr<qm::Renderer> pt;
    std::shared_ptr<qm::RasterRenderer> raster;
    std::vector<qm::SceneDescription::CameraDef> cameras;
};

// The demo house loaded once with both renderers, probes baked to 16 rays; empty without the house.
House& house() {
    static House h = [] {
        House out;
        out.pt = bench::demoHouseRenderer(kWidth, kHeight);
        if (!out.pt) return out;
        const auto quiet = [](const std::string&) {};
        if (out.pt->scene && out.pt->scene->cameras)
            for (const char* name : kCameras)
                for (const auto& c : *out.pt->scene->cameras)
                    if (c.name == name) out.cameras.push_back(c);
        out.raster = qm::RasterRenderer::create(out.pt);
        out.raster->log = quiet;
        out.raster->prepare();
        out.raster->maxProbeRays = 16;
        while (out.raster->bakeRays < 16 && out.raster->bakeStep(0.08, true)) {
        }
        return out;
    }();
    return h;
}

// Half-resolution pixels with a surface in the last frame's geometry buffer.
double surfacePixels(qm::RasterRenderer& r) {
    const std::vector<std::uint8_t> g = r.readBack(r.gbufTex, 16);
    double n = 0;
    for (std::size_t i = 0; i + 16 <= g.size(); i += 16) {
        float w;
        std::memcpy(&w, g.data() + i + 12, 4);
        n += w > 0.0f ? 1.0 : 0.0;
    }
    return n;
}

void BM_RasterFrameStages(benchmark::State& state) {
    House& h = house();
    if (!h.raster || h.cameras.size() != 2) {
        state.SkipWithError(("the demo house is missing: " + kHouse.string()).c_str());
        return;
    }
    qm::RasterRenderer& r = *h.raster;
    r.camera = h.cameras[std::size_t(state.range(0))];
    std::map<std::string, double> gpu, cpu;
    double cpuMark = 0;
    const auto account = [&](const std::string& stage, const std::shared_ptr<qm::gpu::CommandBuffer>& cb) {
        cb->commit();
        cb->waitUntilCompleted();
        const double now = processorSeconds();
        gpu[stage] += cb->gpuEndTime() - cb->gpuStartTime();
        cpu[stage] += now - cpuMark;
        cpuMark = now;
    };
    const auto frame = [&] {
        std::shared_ptr<qm::gpu::CommandBuffer> current = h.pt->queue->makeCommandBuffer();
        cpuMark = processorSeconds();
        const qm::RasterRenderer::ProfileFunction hook =
            [&](const std::string& stage, const std::shared_ptr<qm::gpu::CommandBuffer>& cb) {
                account(stage, cb);
                current = h.pt->queue->makeCommandBuffer();
                return current;
            };
        if (!r.encodeFrame(current, kWidth, kHeight, false, hook)) return false;
        account("resolve", current);
        current = h.pt->queue->makeCommandBuffer();
        r.encodeComposite(current, 2 * kWidth, 2 * kHeight, 0.0f, 0.0f, false);
        account("composite", current);
        return true;
    };
    for (int i = 0; i < 3; ++i) frame(); // warm-up
    gpu.clear();
    cpu.clear();
    for (auto _ : state) {
        if (!frame()) {
            state.SkipWithError("the raster frame could not be encoded");
            break;
        }
    }
    const double n = double(state.iterations());
    double gpuSum = 0, cpuSum = 0;
    for (const char* s : kStages) {
        state.counters[std::string(s) + "_ms"] = gpu[s] / n * 1e3;
        state.counters[std::string(s) + "_cpu_ms"] = cpu[s] / n * 1e3;
        gpuSum += gpu[s];
        cpuSum += cpu[s];
    }
    state.counters["frame_ms"] = gpuSum / n * 1e3;
    state.counters["frame_cpu_ms"] = cpuSum / n * 1e3;
    const double half = surfacePixels(r);
    state.counters["half_surface_px"] = half;
    state.counters["rays_at_most"] = half * (8 + 16 + 1) + double(kWidth * kHeight);
    // Opaque triangles the frame's draws hold, of all of them (runs wholly outside the view left out).
    double drawn = 0;
    for (const qm::gpu::IndexRange& range : r.opRanges) drawn += range.indexCount / 3;
    state.counters["opaque_tris_drawn"] = drawn;
    state.counters["opaque_tris"] = double(r.opClusters.triangles());
    r.camera.reset();
}
BENCHMARK(BM_RasterFrameStages)
    ->DenseRange(0, 1)
    ->ArgName("camera")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

} // namespace

BENCHMARK_MAIN();
