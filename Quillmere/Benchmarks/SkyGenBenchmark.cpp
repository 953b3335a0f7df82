// One environment change at the default sky size: the sky generated on the device, the sun read back, the
// sampling tables built and the irradiance integrated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"
#include "model/EnvironmentPreset.hpp"
#include "pathtracer/SkyEnvironment.hpp"
#include "shaders/Program.hpp"
#include "shaders/SkyKernels.hpp"

namespace {

// The device must stay the first member, because the initialisers of the others call it, and the
// pipeline also needs the library.
struct SkyDevice {
    std::shared_ptr<qm::gpu::Device> device = qm::gpu::Device::createSystemDefault();
    std::shared_ptr<qm::gpu::CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<qm::gpu::Library> library = device->makeLibrary(qm::GPUProgram::table(), {});
    std::shared_ptr<qm::gpu::ComputePipelineState> pipeline =
        device->makeComputePipelineState(library->makeFunction("skyGen"));
    // Sixteen bytes hold one float4, the same size that BM_SkyGenGroup binds for its sun output.
    std::shared_ptr<qm::gpu::Buffer> sunOut = device->makeBuffer(16);
};

void BM_SetEnvironment(benchmark::State& state) {
    SkyDevice d;
    const auto env = qm::EnvironmentPreset::preset(static_cast<qm::TimeOfDay>(state.range(0)));
    // This is null for the first iteration. Afterwards each call receives the buffer of the
    // previous result, as happens when an environment is changed repeatedly.
    std::shared_ptr<qm::gpu::Buffer> skyBuf;
    for (auto _ : state) {
        qm::SkyEnvironment sky = qm::SkyEnvironment::make({*d.device, *d.queue, d.pipeline, d.sunOut}, env,
                                                          0.0f, 1024, 512, skyBuf);
        skyBuf = sky.skyBuf;
        benchmark::DoNotOptimize(sky.globalIlluminance);
    }
    state.SetItemsProcessed(state.iterations() * 1024 * 512);
}
BENCHMARK(BM_SetEnvironment)
    ->ArgName("time")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One threadgroup of the kernel (16 x 8 pixels of the day sky near the horizon) on the calling thread.
void BM_SkyGenGroup(benchmark::State& state) {
    const auto env = qm::EnvironmentPreset::preset(qm::TimeOfDay::day);
    const qm::SkyParams params =
        qm::makeSkyParams(env, qm::sunDirection(env.sunElevationDeg, env.sunAzimuthDeg, 0.0f), 1024, 512);
    // The whole map is allocated although one group covers only 128 pixels, because the group is
    // addressed by its place in the full grid.
    std::vector<qm::float4> sky(1024 * 512);
    qm::float4 sunOut;
    qm::gpu::ArgumentTable args;
    // The slots are sky, sun and parameters in that order. The table stores raw pointers to these
    // locals, so they must stay alive and unmoved throughout the loop.
    args.bufferData[0] = reinterpret_cast<std::byte*>(sky.data());
    args.bufferLength[0] = sky.size() * sizeof(qm::float4);
    args.bufferData[1] = reinterpret_cast<std::byte*>(&sunOut);
    args.bufferLength[1] = sizeof sunOut;
    args.bufferData[2] = reinterpret_cast<std::byte*>(const_cast<qm::SkyParams*>(&params));
    args.bufferLength[2] = sizeof params;
    qm::gpu::ThreadgroupContext g;
    // Group (3, 30) of 16 x 8 pixels starts at column 3 x 16 = 48 and row 30 x 8 = 240, just above
    // the middle row 256. The 64 x 64 groups cover 1024 x 512.
    g.threadgroupPositionInGrid = qm::uint3(3, 30, 0);
    g.threadgroupsPerGrid = qm::uint3(64, 64, 1);
    g.threadsPerThreadgroup = qm::uint3(16, 8, 1);
    g.threadsInThreadgroup = qm::uint3(16, 8, 1);
    g.threadsPerGrid = qm::uint3(1024, 512, 1);
    for (auto _ : state) {
        qm::skyGen(args, g);
        // This is the group's first pixel, row 240 and column 48.
        benchmark::DoNotOptimize(sky[30 * 8 * 1024 + 48]);
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_SkyGenGroup)->Unit(benchmark::kMicrosecond);

// The same pixels one at a time.
void BM_SkyRadiancePixel(benchmark::State& state) {
    const auto env = qm::EnvironmentPreset::preset(qm::TimeOfDay::day);
    const qm::SkyParams params =
        qm::makeSkyParams(env, qm::sunDirection(env.sunElevationDeg, env.sunAzimuthDeg, 0.0f), 1024, 512);
    std::uint32_t x = 0;
    for (auto _ : state) {
        // The mask cycles through columns 48 to 63 of row 240, the group's first row. Wrapping of
        // the counter does no harm, since its range is a multiple of 16.
        benchmark::DoNotOptimize(qm::skyRadiance(params, 48 + (x++ & 15), 240));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SkyRadiancePixel)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
