// The a-trous chain over a 1280 x 720 frame of noisy sample sums: the filter alone (prep, five passes,
// finish) and the whole chain with the crease and detail restores, as the queue runs them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/AtrousDenoiser.hpp"
#include "pathtracer/DenoiseChain.hpp"
#include "pathtracer/TemporalDenoiser.hpp"
#include "shaders/Program.hpp"

using namespace qm;

namespace {

constexpr std::int64_t W = 1280, H = 720;
constexpr std::uint32_t kSpp = 16;

struct Bench {
    std::shared_ptr<gpu::Device> device = gpu::Device::createSystemDefault();
    std::shared_ptr<gpu::CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<gpu::Library> library = device->makeLibrary(GPUProgram::table(), gpu::CompileOptions{});
    DenoiserPipelines pipelines = DenoiserPipelines::make(*device, *library);
    DenoiseFrame frame;

    Bench() {
        // Rooms of a few albedos and depths, lit unevenly, with per-pixel noise in the sums.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        const std::size_t n = std::size_t(W * H);
        std::vector<float4> accum(n), guideA(n), guideB(n);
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
        frame.guideX = device->makeBuffer(64, gpu::StorageMode::private_);
        frame.width = W;
        frame.height = H;
        frame.capacityPixels = W * H;
        frame.sampleCount = kSpp;
        frame.accumulationGeneration = 1;
    }
};

void runChain(benchmark::State& state, bool restore) {
    Bench b;
    AtrousDenoiser atrous;
    AtrousTuning tuning;
    if (!restore) tuning.restoreK = 0.0f;
    TemporalDenoiser temporal(TemporalTuning{});
    const DenoiseChain::Parts parts{atrous, tuning, temporal, b.pipelines, {}};
    DenoiseChain::denoiseNow(*b.queue, parts, b.frame); // planes made outside the timing
    double gpuSeconds = 0;
    for (auto _ : state) gpuSeconds += DenoiseChain::denoiseNow(*b.queue, parts, b.frame);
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
