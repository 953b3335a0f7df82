// The main thread's stall in one drawing call of the session on the demo house: a plain frame (the
// baseline), a frame that applies an environment change (the sky is remade and waited for) and one that
// rebuilds the geometry (the acceleration structures are built and waited for), on the path-tracing road
// (argument 0) and the hybrid road (argument 1, raster frames while the user acts). Only the drawing call is
// timed; the completions are drained between calls with the clock paused. "behind a frame" variants start the
// change while the previous frame's buffer is still queued, as in the app, so its stall includes finishing
// that buffer.
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "app/AppModel.hpp"
#include "app/LayerSurface.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "gpu/DrawableLayer.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/MainThreadQueue.hpp"

namespace {

const std::filesystem::path kHouse = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";

struct Session {
    std::shared_ptr<qm::fixtures::TestHost> host = std::make_shared<qm::fixtures::TestHost>();
    std::shared_ptr<qm::AppModel> model;
    std::shared_ptr<qm::LayerSurface> surface;

    explicit Session(bool hybrid) {
        qm::AppServices services = qm::AppServices::standard();
        services.places = qm::fixtures::testServices(std::filesystem::temp_directory_path()).places;
        if (!hybrid) services.makeRaster = qm::fixtures::testServices("").makeRaster;
        model = qm::AppModel::create(
            qm::fixtures::optionsFor({"--model", kHouse.string(), "--camera", "Exterior"}), host, services);
        // The window's first size: 960 x 600 points at one pixel per point.
        surface =
            std::make_shared<qm::LayerSurface>(qm::gpu::DrawableLayer::make(model->renderer->device), [] {
                return qm::LayerSurface::Geometry{960, 600, 1.0};
            });
        model->attachView(surface);
        for (int i = 0; i < 30; ++i) frame();
        settle();
    }
    // A frame of a user at work: the hybrid road draws raster frames and its path tracer stays off.
    void frame() {
        host->advance(1.0 / 60);
        model->noteInput();
        model->draw();
    }
    void settle() {
        qm::MainThreadQueue::shared().pumpUntil(
            [&] { return model->inflight == 0 && model->ptInflight == 0 && !model->bakeInflight; }, 60,
            0.0005);
    }
};

// Fixed counts: each call is followed by a drained queue, which costs far more than the call.
constexpr int kIterations = 12;

enum class Change { none, environment, geometry };

void drawWith(benchmark::State& state, Change change, bool behindAFrame) {
    if (!std::filesystem::exists(kHouse)) {
        state.SkipWithError(("the demo house is missing: " + kHouse.string()).c_str());
        return;
    }
    Session s(state.range(0) != 0);
    if (!s.model->hasModel()) {
        state.SkipWithError("the demo house did not load");
        return;
    }
    double azimuth = 35;
    for (auto _ : state) {
        state.PauseTiming();
        if (behindAFrame) s.frame();
        if (change == Change::environment) s.model->setSunAzimuth(azimuth = azimuth == 35 ? 36 : 35);
        if (change == Change::geometry) s.model->geomDirty = true;
        s.host->advance(1.0 / 60);
        s.model->noteInput();
        state.ResumeTiming();
        s.model->draw();
        state.PauseTiming();
        s.settle();
        state.ResumeTiming();
    }
}

void BM_DrawFrame(benchmark::State& state) {
    drawWith(state, Change::none, false);
}
void BM_DrawEnvironmentChange(benchmark::State& state) {
    drawWith(state, Change::environment, false);
}
void BM_DrawEnvironmentChangeBehindAFrame(benchmark::State& state) {
    drawWith(state, Change::environment, true);
}
void BM_DrawGeometryBuild(benchmark::State& state) {
    drawWith(state, Change::geometry, false);
}
void BM_DrawGeometryBuildBehindAFrame(benchmark::State& state) {
    drawWith(state, Change::geometry, true);
}
BENCHMARK(BM_DrawFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_DrawEnvironmentChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_DrawEnvironmentChangeBehindAFrame)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations);
BENCHMARK(BM_DrawGeometryBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_DrawGeometryBuildBehindAFrame)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations);

} // namespace

BENCHMARK_MAIN();
