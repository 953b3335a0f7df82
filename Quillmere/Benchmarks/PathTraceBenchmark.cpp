// Path tracing the demo house under the day sky: one whole-frame sample per command buffer, from the
// exterior camera and from the living room (lamps, glass and bounced daylight), at 640x360 and 1280x720,
// with the wavefront kernel and with the one-path-per-thread reference in the same run (compare their
// ratio: the machine is shared, so absolute figures vary). Reports samples per second and millions of
// camera paths per second.
#include <filesystem>
#include <memory>
#include <string>

#include <time.h>

#include <benchmark/benchmark.h>

#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "model/GLBLoader.hpp"
#include "model/SceneDescription.hpp"
#include "pathtracer/Renderer.hpp"

namespace {

const std::filesystem::path kHouse = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";

// The demo house loaded once, with the day sky; null when the house has not been generated.
qm::Renderer* house() {
    static std::shared_ptr<qm::Renderer> renderer = []() -> std::shared_ptr<qm::Renderer> {
        if (!std::filesystem::exists(kHouse)) return nullptr;
        const auto quiet = [](const std::string&) {};
        qm::LoadedModel model = qm::GLBLoader::load(kHouse);
        qm::ResolvedScene resolved = qm::SceneDescription::resolveSource(std::nullopt, kHouse, model, quiet);
        auto r = qm::Renderer::create(qm::gpu::Device::createSystemDefault());
        r->log = quiet;
        r->load(std::move(model), std::move(resolved.scene));
        r->setEnvironment(qm::EnvironmentPreset::preset(qm::TimeOfDay::day));
        return r;
    }();
    return renderer.get();
}

// Processor time the whole process has used, every thread's.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

bool useCamera(qm::Renderer& r, const std::string& name) {
    if (!r.scene || !r.scene->cameras) return false;
    for (const auto& c : *r.scene->cameras) {
        if (c.name != name) continue;
        r.camera = c;
        r.settings.cameraExposureEV = c.lookExposureEV(qm::TimeOfDay::day);
        r.resetAccumulation(false);
        return true;
    }
    return false;
}

void BM_PathTraceHouse(benchmark::State& state, const std::string& cameraName, bool wavefront) {
    const std::int64_t width = state.range(0), height = state.range(1);
    qm::Renderer* r = house();
    if (!r) {
        state.SkipWithError(("the demo house is missing: " + kHouse.string()).c_str());
        return;
    }
    if (!useCamera(*r, cameraName)) {
        state.SkipWithError(("the scene has no camera " + cameraName).c_str());
        return;
    }
    r->wavefrontSamples = wavefront;
    r->resize(width, height);
    const double cpu0 = processSeconds();
    for (auto _ : state) {
        auto cb = r->queue->makeCommandBuffer();
        r->encodeSamples(*cb, 1);
        cb->commit();
        cb->waitUntilCompleted();
    }
    const double cpu = processSeconds() - cpu0;
    const double paths = double(width * height);
    // Samples per second of processor time of every thread: steadier than the wall clock on a shared machine.
    if (cpu > 0.0) state.counters["samples_per_cpu_s"] = double(state.iterations()) / cpu;
    state.counters["samples_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["Mpaths_per_s"] =
        benchmark::Counter(double(state.iterations()) * paths / 1e6, benchmark::Counter::kIsRate);
    state.counters["lamps"] = double(r->lightCount);
}
BENCHMARK_CAPTURE(BM_PathTraceHouse, exterior_scalar, std::string("Exterior"), false)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_PathTraceHouse, exterior_wavefront, std::string("Exterior"), true)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_PathTraceHouse, living_room_scalar, std::string("Living room"), false)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_PathTraceHouse, living_room_wavefront, std::string("Living room"), true)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
