// The whole temporal pass (input preparation, our temporal denoiser with its history, output conversion)
// over a 1280 x 720 frame of noisy sample sums, beside the a-trous chain with its restores and the hybrid
// (both of them and the blend between them) on the same frame, each on one thread, 8 threads and all the
// device's threads. The GPU time of each denoise's command buffer is the figure, and the processor time of
// all threads beside it; compare the denoisers in the same run (the machine is shared).
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include "DenoiseBenchFrame.hpp"
#include "pathtracer/AtrousDenoiser.hpp"
#include "pathtracer/DenoiseChain.hpp"
#include "pathtracer/TemporalDenoiser.hpp"
#include "pathtracer/TemporalFilter.hpp"

using namespace qm;

namespace {

constexpr std::uint32_t kSpp = 4;

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TemporalView fixedView() {
    TemporalView v;
    v.uniforms.camPos = float4(0.0f, 1.5f, 0.0f, 0.0f);
    v.uniforms.camFwd = float4(0.0f, 0.0f, -1.0f, 0.0f);
    v.uniforms.camRight = float4(0.7f, 0.0f, 0.0f, 0.0f);
    v.uniforms.camUp = float4(0.0f, 0.39f, 0.0f, 0.0f);
    return v;
}

void runDenoiser(benchmark::State& state, DenoiserKind kind) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, std::size_t(state.range(0)));
    bench::DenoiseBenchFrame f(kSpp, 11, true);
    AtrousDenoiser atrous;
    AtrousTuning tuning;
    TemporalDenoiser temporal(TemporalTuning{}, temporalFilterFactory(f.library));
    temporal.denoiser = kind;
    temporal.mfxHistory = true;
    const DenoiseChain::Parts parts{atrous, tuning, temporal, f.pipelines, fixedView};
    // Planes, the temporal denoiser and a history made outside the timing.
    for (int i = 0; i < 4; ++i) DenoiseChain::denoiseNow(*f.queue, parts, f.frame);
    if (temporal.mfxFailure) state.SkipWithError(temporal.mfxFailure->c_str());
    double gpuSeconds = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) gpuSeconds += DenoiseChain::denoiseNow(*f.queue, parts, f.frame);
    state.counters["gpu_ms"] = benchmark::Counter(gpuSeconds * 1e3 / double(state.iterations()));
    // The processor time all threads spent, which a busy machine stretches far less than the wall time.
    state.counters["cpu_ms"] =
        benchmark::Counter((processCpuSeconds() - cpuStart) * 1e3 / double(state.iterations()));
}

void BM_TemporalPass1280x720(benchmark::State& state) {
    runDenoiser(state, DenoiserKind::metalfx);
}
void BM_AtrousChain1280x720(benchmark::State& state) {
    runDenoiser(state, DenoiserKind::atrous);
}
void BM_HybridChain1280x720(benchmark::State& state) {
    runDenoiser(state, DenoiserKind::hybrid);
}

// One thread, 8 threads and all of the device's (64 is above any core count here).
void onThreadCounts(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(8)->Arg(64)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_TemporalPass1280x720)->Apply(onThreadCounts);
BENCHMARK(BM_AtrousChain1280x720)->Apply(onThreadCounts);
BENCHMARK(BM_HybridChain1280x720)->Apply(onThreadCounts);

BENCHMARK_MAIN();
