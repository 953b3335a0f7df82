// An 8 x 8-threadgroup image kernel over 1920 x 1080 through the device layer (queue, command buffer,
// compute dispatch, wait) against the same per-pixel work in a bare tbb::parallel_for on an arena of the
// same size. Prints both and the layer's overhead. Beside them, what a dispatch itself costs: command buffers
// of eight back-to-back dispatches that do almost nothing (one threadgroup each, or a 1280 x 720 grid of
// 32 x 4 threadgroups that each write one value), per dispatch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"

using namespace qm;
using namespace qm::gpu;

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Passed by value through setBytes and read back as slot 0 of the kernel, so both sides must agree
// on this layout.
struct ImageParams {
    std::uint32_t width, height;
    float exposure, pad;
};

// Exposure, a filmic curve and sRGB encoding of one pixel into 8 bits.
inline void shadePixel(const float4* in, std::uint32_t* out, const ImageParams& p, std::uint32_t x,
                       std::uint32_t y) {
    const std::size_t i = std::size_t(y) * p.width + x;
    const float4 c = in[i] * p.exposure;
    std::uint32_t packed = 0;
    for (int k = 0; k < 3; ++k) {
        const float v = c[k];
        // The curve maps 0 to 0 and 1 to about 0.80 (2.54 / 3.16), and flattens towards 2.51 /
        // 2.43 for large values.
        const float mapped = (v * (2.51f * v + 0.03f)) / (v * (2.43f * v + 0.59f) + 0.14f);
        // Channel k lands in bits 8k to 8k + 7, so red is the lowest byte. The top byte is set to
        // 255 below, whatever the input alpha.
        packed |= std::uint32_t(floatToUnorm8(linearToSrgb(mapped))) << (8 * k);
    }
    out[i] = packed | 0xFF000000u;
}

// Slots 0, 1 and 2 must match the bindings made in runThroughLayer. The pixel work is the same
// function that runBare calls, so the two timings differ only in how the work is scheduled.
void imageKernel(const ArgumentTable& a, const ThreadPosition& t) {
    const ImageParams& p = *a.constant<ImageParams>(0);
    shadePixel(a.buffer<const float4>(1), a.buffer<std::uint32_t>(2), p, t.threadPositionInGrid.x,
               t.threadPositionInGrid.y);
}

// Writes one value per threadgroup: the cost of running a threadgroup, with no work in it.
void touchGroup(const ArgumentTable& a, const ThreadgroupContext& g) {
    // A row-major group index, so no two groups write the same word. A 1280 x 720 grid in 32 x 4
    // groups has 40 x 180 = 7200 of them, well within the output buffer.
    a.buffer<std::uint32_t>(0)[g.threadgroupPositionInGrid.y * g.threadgroupsPerGrid.x +
                               g.threadgroupPositionInGrid.x] = g.threadgroupPositionInGrid.x;
}

// The device is declared first because the queue and buffers are made from it. The pipelines need
// the program table and are therefore filled in by the constructor body.
struct Setup {
    std::shared_ptr<Device> device = Device::createSystemDefault();
    std::shared_ptr<CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<Buffer> input = device->makeBuffer(std::size_t(kWidth) * kHeight * sizeof(float4));
    std::shared_ptr<Buffer> output = device->makeBuffer(std::size_t(kWidth) * kHeight * 4);
    std::shared_ptr<ComputePipelineState> pipeline, touch;
    ImageParams params{kWidth, kHeight, 1.5f, 0};

    Setup() {
        auto* px = input->contentsAs<float4>();
        // Red and green ramp from 0 to nearly 2 and blue is 1, so after the exposure of 1.5 the
        // curve receives values from 0 to almost 3. Writing the whole input here also keeps
        // first-touch page costs for it out of the timings.
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x)
                px[std::size_t(y) * kWidth + x] =
                    float4(float(x) / kWidth, float(y) / kHeight, 0.5f, 1.0f) * 2.0f;
        ProgramTable program;
        // The names given here are the ones makeFunction looks up below, so they must change
        // together.
        program.addKernel<&imageKernel>("imageKernel");
        program.addKernel("touchGroup", groupKernel<&touchGroup>());
        auto library = device->makeLibrary(program, {});
        pipeline = device->makeComputePipelineState(library->makeFunction("imageKernel"));
        touch = device->makeComputePipelineState(library->makeFunction("touchGroup"));
    }
};

// Built on first use and shared, so both sides of the comparison work on the same buffers and the
// same device.
Setup& setup() {
    static Setup s;
    return s;
}

// State and bindings are set before the dispatch, and encoding ends before the commit. The wait
// makes the measured time cover the finished image rather than just its submission.
void runThroughLayer(Setup& s) {
    auto cb = s.queue->makeCommandBuffer();
    auto enc = cb->makeComputeCommandEncoder();
    enc->setComputePipelineState(s.pipeline);
    enc->setBytes(&s.params, sizeof s.params, 0);
    enc->setBuffer(s.input, 0, 1);
    enc->setBuffer(s.output, 0, 2);
    // The 8 x 8 groups divide the image evenly into 240 x 135 = 32400 threadgroups.
    enc->dispatchThreads({kWidth, kHeight, 1}, {8, 8, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
}

void runBare(Setup& s, tbb::task_arena& arena) {
    const float4* in = s.input->contentsAs<const float4>();
    std::uint32_t* out = s.output->contentsAs<std::uint32_t>();
    const ImageParams p = s.params;
    arena.execute([&] {
        // The grain of 8 only limits how far the range is split; the default partitioner may hand
        // out larger blocks, so the pieces need not match the layer's threadgroups.
        tbb::parallel_for(tbb::blocked_range2d<std::uint32_t>(0, kHeight, 8, 0, kWidth, 8),
                          [&](const auto& r) {
                              for (std::uint32_t y = r.rows().begin(); y != r.rows().end(); ++y)
                                  for (std::uint32_t x = r.cols().begin(); x != r.cols().end(); ++x)
                                      shadePixel(in, out, p, x, y);
                          });
    });
}

void BM_ThroughDeviceLayer(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) runThroughLayer(s);
    // The counter is the work of one iteration, about 2.07 Mpixel, which the library multiplies by
    // the iterations and divides by the time. An iteration of 2 ms thus reads as roughly 1037
    // Mpixel/s.
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(kWidth) * kHeight * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BareParallelFor(benchmark::State& state) {
    Setup& s = setup();
    // Sized to the device's own thread count, so neither side gains from more workers, and made
    // outside the loop so its creation is not timed.
    tbb::task_arena arena(s.device->computeThreads());
    for (auto _ : state) runBare(s, arena);
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(kWidth) * kHeight * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// One command buffer of eight dispatches of touchGroup over `grid` in 32 x 4 threadgroups.
void runShortDispatches(Setup& s, Size grid) {
    auto cb = s.queue->makeCommandBuffer();
    auto enc = cb->makeComputeCommandEncoder();
    enc->setComputePipelineState(s.touch);
    enc->setBuffer(s.output, 0, 0);
    // All eight go into one encoder and one command buffer, so the cost of committing and waiting
    // is spread over eight dispatches.
    for (int i = 0; i < 8; ++i) enc->dispatchThreads(grid, {32, 4, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
}

void BM_EightEmptyDispatches(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) runShortDispatches(s, {32, 4, 1});
    // Eight dispatches per iteration, so the inverse of this rate is the time per dispatch.
    state.counters["dispatches/s"] = benchmark::Counter(8, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EightShortDispatches1280x720(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) runShortDispatches(s, {1280, 720, 1});
    state.counters["dispatches/s"] = benchmark::Counter(8, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_EightEmptyDispatches)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_EightShortDispatches1280x720)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
// MinTime and UseRealTime become part of the reported name, which main looks up literally.
// Changing either here, or on the next line, without changing main makes the lookup fail and drops
// the mean comparison.
BENCHMARK(BM_ThroughDeviceLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareParallelFor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Keeps each benchmark's time per iteration, for the comparison printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregate rows such as means are skipped. The accumulated time covers all iterations, so
        // dividing gives seconds per iteration; a later run under the same name replaces the
        // earlier one.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto layer = reporter.seconds.find("BM_ThroughDeviceLayer/min_time:1.000/real_time");
    const auto bare = reporter.seconds.find("BM_BareParallelFor/min_time:1.000/real_time");
    // A filter on the command line can leave out either benchmark, in which case there is nothing
    // to compare and this line is not printed.
    if (layer != reporter.seconds.end() && bare != reporter.seconds.end()) {
        // The overhead is the ratio minus one: 2.2 ms against 2.0 ms prints as +10.0 %.
        std::printf(
            "mean: device layer %.3f ms, bare parallel_for %.3f ms, overhead %+.1f %% (%d device threads)\n",
            layer->second * 1e3, bare->second * 1e3, (layer->second / bare->second - 1.0) * 100.0,
            setup().device->computeThreads());
    }
    // Alternating pairs, so that load from other processes falls on both sides alike; the minimum of each
    // side is its least disturbed run.
    Setup& s = setup();
    tbb::task_arena arena(s.device->computeThreads());
    // Starts far above any real run time, so the first pair replaces both values.
    double bestLayer = 1e9, bestBare = 1e9;
    for (int i = 0; i < 40; ++i) {
        const double t0 = monotonicSeconds();
        runThroughLayer(s);
        // One reading ends the layer's run and starts the bare one, so the two intervals meet
        // without a gap.
        const double t1 = monotonicSeconds();
        runBare(s, arena);
        const double t2 = monotonicSeconds();
        bestLayer = std::min(bestLayer, t1 - t0);
        bestBare = std::min(bestBare, t2 - t1);
    }
    std::printf(
        "best of 40 alternating pairs: device layer %.3f ms, bare parallel_for %.3f ms, overhead %+.1f %%\n",
        bestLayer * 1e3, bestBare * 1e3, (bestLayer / bestBare - 1.0) * 100.0);
    benchmark::Shutdown();
    return 0;
}
