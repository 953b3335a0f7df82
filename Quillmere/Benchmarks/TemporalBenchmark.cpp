// The whole temporal pass (input preparation, our temporal denoiser with its history, output conversion)
// over a 1280 x 720 frame of noisy sample sums, beside the a-trous chain with its restores on the same
// frame, each on one thread, 8 threads and all the device's threads. The GPU time of each denoise's command
// buffer is the figure, and the processor time of all threads beside it; compare the two denoisers in the
// same run (the machine is shared).
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/AtrousDenoiser.hpp"
#include "pathtracer/DenoiseChain.hpp"
#include "pathtracer/TemporalDenoiser.hpp"
#include "pathtracer/TemporalFilter.hpp"
#include "shaders/Program.hpp"

using namespace qm;

namespace {

constexpr std::int64_t W = 1280, H = 720;
constexpr std::uint32_t kSpp = 4;

struct Frame {
    std::shared_ptr<gpu::Device> device = gpu::Device::createSystemDefault();
    std::shared_ptr<gpu::CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<gpu::Library> library = device->makeLibrary(GPUProgram::table(), gpu::CompileOptions{});
    DenoiserPipelines pipelines = DenoiserPipelines::make(*device, *library);
    DenoiseFrame frame;

    Frame() {
        // Three walls at different depths and two floors, textured and unevenly lit, with noisy samples.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        const std::size_t n = std::size_t(W * H);
        std::vector<float4> accum(n), guideA(n), guideB(n), guideX(3 * n);
        for (std::int64_t y = 0; y < H; ++y)
            for (std::int64_t x = 0; x < W; ++x) {
                const std::size_t i = std::size_t(y * W + x);
                const float3 albedo = ((x / 40 + y / 40) % 3 == 0) ? float3(0.7f, 0.5f, 0.3f) : float3(0.4f);
                const float depth = x < W / 3 ? 2.0f : (x < 2 * W / 3 ? 4.0f : 7.0f);
                const float3 normal = y < H / 2 ? float3(0, 0, 1) : float3(0, 1, 0);
                float3 sum(0.0f);
                float sq = 0.0f;
                for (std::uint32_t s = 0; s < kSpp; ++s) {
                    const float3 L = albedo * (0.5f + 1.5f * u(rng) * u(rng)) * (1.0f + float(x) / float(W));
                    sum += L;
                    const float l = 0.2126f * L.x + 0.7152f * L.y + 0.0722f * L.z;
                    sq += l * l;
                }
                accum[i] = float4(sum, float(kSpp));
                guideA[i] = float4(albedo * float(kSpp), depth * float(kSpp));
                guideB[i] = float4(normal * float(kSpp), sq);
                guideX[3 * i] = float4(albedo * float(kSpp), 0.5f * float(kSpp));
            }
        const auto upload = [&](const std::vector<float4>& v) {
            auto b = device->makeBuffer(v.size() * sizeof(float4));
            std::memcpy(b->contents(), v.data(), v.size() * sizeof(float4));
            return b;
        };
        frame.device = device;
        frame.accum = upload(accum);
        frame.guideA = upload(guideA);
        frame.guideB = upload(guideB);
        frame.guideX = upload(guideX);
        frame.width = W;
        frame.height = H;
        frame.capacityPixels = W * H;
        frame.sampleCount = kSpp;
        frame.accumulationGeneration = 1;
        frame.whiteLuminance = 1.0f;
    }
};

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
    Frame f;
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

} // namespace

BENCHMARK(BM_TemporalPass1280x720)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AtrousChain1280x720)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
