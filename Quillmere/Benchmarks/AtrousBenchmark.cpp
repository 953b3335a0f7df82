// The a-trous chain over a 1280 x 720 frame of noisy sample sums: the filter alone (prep, five passes,
// finish) and the whole chain with the crease and detail restores, as the queue runs them. The GPU time of
// each chain's command buffer is the figure, and the processor time of all threads beside it (a busy machine
// stretches it far less than the wall time).
#include <cstdint>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "DenoiseBenchFrame.hpp"
#include "pathtracer/AtrousDenoiser.hpp"
#include "pathtracer/DenoiseChain.hpp"
#include "pathtracer/TemporalDenoiser.hpp"

using namespace qm;

namespace {

constexpr std::uint32_t kSpp = 16;
constexpr std::int64_t W = bench::kFrameWidth, H = bench::kFrameHeight;

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void runChain(benchmark::State& state, bool restore) {
    bench::DenoiseBenchFrame b(kSpp, 5, false);
    AtrousDenoiser atrous;
    AtrousTuning tuning;
    if (!restore) tuning.restoreK = 0.0f;
    TemporalDenoiser temporal(TemporalTuning{});
    const DenoiseChain::Parts parts{atrous, tuning, temporal, b.pipelines, {}};
    DenoiseChain::denoiseNow(*b.queue, parts, b.frame); // planes made outside the timing
    double gpuSeconds = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) gpuSeconds += DenoiseChain::denoiseNow(*b.queue, parts, b.frame);
    state.counters["cpu_ms"] =
        benchmark::Counter((processCpuSeconds() - cpuStart) * 1e3 / double(state.iterations()));
    state.counters["gpu_ms"] = benchmark::Counter(gpuSeconds * 1e3 / double(state.iterations()));
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(W * H) * double(state.iterations()) / 1e6 / gpuSeconds);
}

void BM_AtrousFilter1280x720(benchmark::State& state) {
    runChain(state, false);
}
void BM_AtrousChainWithRestore1280x720(benchmark::State& state) {
    runChain(state, true);
}

} // namespace

BENCHMARK(BM_AtrousFilter1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AtrousChainWithRestore1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
