// Throughput of the surface model per shading vertex: building the BSDF, sampling it, evaluating it for a
// light sample, and frosted glass; plus texture sampling with a ray-cone footprint.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/EnergyTables.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/BaseTexture.hpp"
#include "shaders/Program.hpp"

using namespace qm;

namespace {

// Runs the dfgGen kernel on the first call and keeps the result in a function-local static, so the
// benchmarks share one set of tables. Callers fetch it before their timed loop, which keeps the
// cost of generating it out of the figures.
const EnergyTables& tables() {
    static const EnergyTables t = [] {
        auto device = gpu::Device::createSystemDefault();
        auto queue = device->makeCommandQueue();
        auto library = device->makeLibrary(GPUProgram::table(), gpu::CompileOptions{});
        return buildEnergyTables(*device, *queue,
                                 device->makeComputePipelineState(library->makeFunction("dfgGen")));
    }();
    return t;
}

// One opaque vertex: make the BSDF, evaluate it toward a light, sample the continuation.
void BM_OpaqueVertex(benchmark::State& state) {
    // Raw views into buffers owned by the static tables, so they stay valid for the whole run.
    const float2* dfg = tables().dfgBuf->contentsAs<const float2>();
    const float4* avg = tables().dfgAvgBuf->contentsAs<const float4>();
    std::uint32_t s = 1;
    for (auto _ : state) {
        // With rnd between 0 and 1 the cosine stays at 0.05 or more, which avoids a view exactly
        // along the surface. The vector below has unit length: mu = 0.6 gives (0.8, 0, 0.6).
        const float mu = 0.05f + 0.95f * rnd(s);
        const float3 v(std::sqrt(1.0f - mu * mu), 0.0f, mu);
        const BSDF m = makeBSDF(dfg, avg, float3(0.7f, 0.6f, 0.5f), 0.3f, 0.03f + 0.97f * rnd(s), mu);
        float pdf;
        // The z of 0.3 is fixed before normalizing, so the light is on the viewer's side of the
        // surface in each iteration; its cosine is lowest at x = y = 0.5, about 0.39.
        const float3 f = bsdfEval(m, v, glm::normalize(float3(rnd(s) - 0.5f, rnd(s) - 0.5f, 0.3f)), pdf);
        float3 l, fs;
        float ps;
        bool spec;
        const bool ok = bsdfSample(m, v, rnd3(s), l, fs, ps, spec);
        // Without these sinks the compiler could drop the evaluation and the sampling, since
        // nothing else reads their results.
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(fs);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpaqueVertex);

// The light estimates of one vertex: the BSDF toward four light directions at once, over a set of vertices
// made beforehand (so only the evaluation is timed).
void BM_FourLightEvaluations(benchmark::State& state) {
    const float2* dfg = tables().dfgBuf->contentsAs<const float2>();
    const float4* avg = tables().dfgAvgBuf->contentsAs<const float4>();
    struct Vertex {
        BSDF m;
        float3 v;
        float3 l[4];
    };
    // The count must stay a power of two, because the timed loop wraps its index with a mask of
    // 255.
    std::vector<Vertex> vertices(256);
    std::uint32_t s = 4;
    for (Vertex& x : vertices) {
        const float mu = 0.05f + 0.95f * rnd(s);
        x.v = float3(std::sqrt(1.0f - mu * mu), 0.0f, mu);
        x.m = makeBSDF(dfg, avg, float3(0.7f, 0.6f, 0.5f), 0.3f, 0.03f + 0.97f * rnd(s), mu);
        // Here z runs from -0.2 to 0.8, so some directions fall below the surface and the batch
        // mixes both cases.
        for (float3& d : x.l) d = glm::normalize(float3(rnd(s) - 0.5f, rnd(s) - 0.5f, rnd(s) - 0.2f));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const Vertex& x = vertices[i++ & 255u];
        const BSDFEvals e = bsdfEval4(x.m, x.v, x.l);
        benchmark::DoNotOptimize(e);
    }
    // One item is a vertex with its four lights, so the rate of single evaluations is four times
    // the one reported.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FourLightEvaluations);

// The view cosine and the random numbers change each iteration, while the other arguments stay
// fixed, so the figure averages over view angles for a single glass.
void BM_FrostedSample(benchmark::State& state) {
    std::uint32_t s = 2;
    for (auto _ : state) {
        const float mu = 0.05f + 0.95f * rnd(s);
        float3 l, w;
        float pdf;
        const bool ok = frostedSample(float3(std::sqrt(1.0f - mu * mu), 0.0f, mu), 0.09f, 1.5f, float3(0.9f),
                                      rnd3(s), l, w, pdf);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(w);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrostedSample);

void BM_BaseTextureFootprint(benchmark::State& state) {
    auto device = gpu::Device::createSystemDefault();
    gpu::TextureDescriptor d;
    d.textureType = gpu::TextureType::type2DArray;
    d.pixelFormat = gpu::PixelFormat::rgba8Unorm_srgb;
    d.width = d.height = 1024;
    // A full chain for 1024 x 1024 has 11 levels, from 1024 down to 1, so wide footprints have
    // coarse levels to read.
    d.mipmapLevelCount = gpu::TextureDescriptor::fullMipCount(1024, 1024);
    auto tex = device->makeTexture(d);
    Material m;
    m.extra = float4(0.0f);
    std::uint32_t s = 3;
    for (auto _ : state) {
        // The fixed z of -0.2 keeps the ray from running parallel to the triangle, which lies in
        // the plane z = 0.
        const float3 dir = glm::normalize(float3(rnd(s) - 0.5f, rnd(s) - 0.5f, -0.2f));
        // The texture coordinates span 4 along each unit edge, so the lookup covers repeats of the
        // image. Halving both random weights keeps their sum at 1 or less, inside the triangle.
        const float4 c = sampleBaseTexture(tex.get(), m, float3(0), float3(1, 0, 0), float3(0, 1, 0),
                                           float2(0), float2(4, 0), float2(0, 4), rnd(s) * 0.5f,
                                           rnd(s) * 0.5f, dir, 0.002f * float(state.range(0)));
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
}
// The argument scales the footprint: 0, 0.002 and 0.032.
BENCHMARK(BM_BaseTextureFootprint)->Arg(0)->Arg(1)->Arg(16);

} // namespace

BENCHMARK_MAIN();
