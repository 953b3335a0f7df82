// Throughput of the tone curve per pixel (AgX, ACES, clamp), of the tone kernels over a 1280 x 720 frame,
// and of the host's frame statistics (scene white balance, radiance statistics) at the same size.
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/RadianceStats.hpp"
#include "pathtracer/SceneWhiteBalance.hpp"
#include "pathtracer/ToneOutput.hpp"
#include "shaders/Program.hpp"
#include "shaders/ToneMapping.hpp"

using namespace qm;

namespace {

// The 64-bit type keeps products such as W * H * 4 free of narrow arithmetic.
constexpr std::int64_t W = 1280, H = 720;

// A positive distance selects guide-like data with values from 0.05 to 0.9 and the distance in w.
// Otherwise the pixels are heavy-tailed radiance with a median near e^6, about 403. A fixed seed
// repeats the same frame.
std::vector<float4> frame(std::uint32_t seed, float distance) {
    std::mt19937 rng(seed);
    std::lognormal_distribution<float> lum(6.0f, 2.0f);
    std::uniform_real_distribution<float> u(0.05f, 0.9f);
    std::vector<float4> v(std::size_t(W * H));
    for (float4& p : v)
        p = distance > 0 ? float4(u(rng), u(rng), u(rng), distance) * 16.0f
                         : float4(lum(rng) * 16.0f, lum(rng) * 16.0f, lum(rng) * 16.0f, 16.0f);
    return v;
}

void BM_ToneMapColor(benchmark::State& state) {
    ToneParams p;
    // Channels drawn below run up to 8000, and 8000 / 3243 is about 2.5, so the inputs span both
    // sides of 1 relative to this gain.
    p.gain = float4(float3(1.0f / 3243.0f), 0.0f);
    p.look = float4(1.0f, 1.12f, 1.1f, 0.0f);
    p.opts = uint4(std::uint32_t(state.range(0)), 1u, 1u, 0u);
    std::uint32_t s = 7;
    for (auto _ : state) {
        // The colour is drawn inside the timed loop, so the figure includes three random numbers
        // per pixel along with the curve.
        const float3 c(rnd(s) * 8000.0f, rnd(s) * 8000.0f, rnd(s) * 8000.0f);
        benchmark::DoNotOptimize(toneMapColor(c, p));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToneMapColor)->Arg(TONE_AGX)->Arg(TONE_ACES)->Arg(TONE_CLAMP);

// Declaration order matters here, as the queue and the library are both made from the device.
struct Gpu {
    std::shared_ptr<gpu::Device> device = gpu::Device::createSystemDefault();
    std::shared_ptr<gpu::CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<gpu::Library> library = device->makeLibrary(GPUProgram::table(), gpu::CompileOptions{});
    std::shared_ptr<gpu::ComputePipelineState> pipeline(const char* name) const {
        return device->makeComputePipelineState(library->makeFunction(name));
    }
    // Callers pass temporary vectors that die at the end of the statement, so the buffer must not
    // depend on their memory afterwards.
    std::shared_ptr<gpu::Buffer> buffer(const std::vector<float4>& v) const {
        return device->makeBuffer(v.data(), v.size() * sizeof(float4));
    }
};

void BM_ReadRGBA8Frame(benchmark::State& state) {
    Gpu g;
    auto accum = g.buffer(frame(1, 0));
    // Four bytes per pixel, one for each channel of the 8-bit result. The buffer is made once and
    // reused by every iteration.
    auto rgba8 = g.device->makeBuffer(std::size_t(W * H * 4));
    const auto tone = g.pipeline("tonemap");
    const GPUToneParams p = ToneOutput::toneParams(float3(1.0f), 11.4f, RenderSettings{}, W, H);
    for (auto _ : state) benchmark::DoNotOptimize(ToneOutput::readRGBA8(g.queue, tone, rgba8, p, accum));
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_ReadRGBA8Frame)->Unit(benchmark::kMillisecond);

void BM_ToneMapConfidenceFrame(benchmark::State& state) {
    Gpu g;
    auto accum = g.buffer(frame(2, 0));
    auto guideB = g.buffer(frame(3, 0));
    auto d = gpu::TextureDescriptor::texture2D(gpu::PixelFormat::rgba16Float, W, H, false);
    d.usage = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
    auto target = g.device->makeTexture(d);
    const auto conf = g.pipeline("tonemapConfidence");
    const GPUToneParams p = ToneOutput::toneParams(float3(1.0f), 11.4f, RenderSettings{}, W, H);
    const float4 C = ToneOutput::confidenceParams(false, float2(0.04f, 0.16f), 3243.0f);
    for (auto _ : state) {
        auto cb = g.queue->makeCommandBuffer();
        // The same accumulation buffer fills two of the inputs, so only the guide needs a second
        // allocation.
        ToneOutput::encodeToneMapConfidence(*cb, target, accum, guideB, accum, p, C, conf);
        cb->commit();
        // Waiting here makes each iteration last until the pass is finished, and keeps successive
        // passes from overlapping on the shared target.
        cb->waitUntilCompleted();
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_ToneMapConfidenceFrame)->Unit(benchmark::kMillisecond);

void BM_MeasureSceneWhiteBalanceFrame(benchmark::State& state) {
    const auto accum = frame(4, 0);
    // The positive distance gives every pixel a non-zero w, unlike a guide marking empty
    // background with zero.
    const auto guideA = frame(5, 3.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(SceneWhiteBalance::measure(accum.data(), guideA.data(), accum.size()));
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_MeasureSceneWhiteBalanceFrame)->Unit(benchmark::kMillisecond);

void BM_RadianceStatsFrame(benchmark::State& state) {
    const auto accum = frame(6, 0);
    // The statistics run directly on host memory, so no device or command buffer is involved in
    // this figure.
    for (auto _ : state) benchmark::DoNotOptimize(RadianceStatistics::compute(accum.data(), accum.size()));
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_RadianceStatsFrame)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
