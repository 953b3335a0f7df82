// The realtime renderer's probe grid: its layout over the model, the five probe buffers, the open sky's
// coefficients, and the progressive bake on the path tracer's queue.
#include <algorithm>
#include <cstdio>
#include <numbers>

#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "raster/RasterRenderer.hpp"
#include "support/StringFormat.hpp"

namespace qm {

namespace {

// Clamps instead of wrapping: -5 becomes 0 and 0x100000000 becomes 0xFFFFFFFF, so a 64-bit count
// can't turn into a small wrong number on its way to the GPU.
std::uint32_t u32(std::int64_t v) {
    return v <= 0 ? 0u : v >= 0xFFFFFFFFll ? 0xFFFFFFFFu : std::uint32_t(v);
}

} // namespace

// Picks the layout for the current model and swaps in buffers for it. It doesn't clear them:
// prepare calls restartBake afterwards, and that clear has to see the buffers chosen here.
void RasterRenderer::setUpProbeGrid() {
    const std::shared_ptr<const LoadedModel> model = pt->model;
    if (!model || model->indices.size() < 3) {
        // Zero dims make probeCount() zero, which is how bakeStep and uniforms learn that there is
        // no grid.
        probeDims = {0, 0, 0};
        return;
    }
    std::string why;
    const std::optional<ProbeGridLayout> layout =
        probeGridLayout(model->coreBoundsMin, model->coreBoundsMax, maxProbes, &why);
    if (!layout) {
        probeDims = {0, 0, 0};
        log("warning: realtime: no probe grid (" + why + ")");
        return;
    }
    const ProbeGridLayout& g = *layout;
    // An unchanged layout keeps its buffers and displayRays, so the old coefficients stay on
    // screen while the bake starts over. The accBuf test forces an allocation when there are no
    // buffers yet.
    if (g.dims == probeDims && g.origin == probeOrigin && g.spacing == probeSpacingInUse && accBuf) return;

    // The shown grid stays on screen until the new one has baked enough.
    if (displayRays != 0 && shBuf && freeBuf)
        prevProbes = PrevProbes{shBuf, freeBuf, probeOrigin, probeDims, probeSpacingInUse};

    // Sizes below are in bytes: 16 per float4, times the float4s each probe needs. The masks take
    // a flat 16 bytes per probe.
    const std::size_t n = std::size_t(g.count());
    gpu::Device& d = *device;
    std::shared_ptr<gpu::Buffer> acc = d.makeBuffer(n * 16 * kProbeAccFloat4s, gpu::StorageMode::private_);
    std::shared_ptr<gpu::Buffer> sh = d.makeBuffer(n * 16 * kProbeSHFloat4s, gpu::StorageMode::private_);
    std::shared_ptr<gpu::Buffer> raw = d.makeBuffer(n * 16 * kProbeSHFloat4s, gpu::StorageMode::private_);
    std::shared_ptr<gpu::Buffer> freeD = d.makeBuffer(n * 16 * kProbeFreeFloat4s, gpu::StorageMode::private_);
    std::shared_ptr<gpu::Buffer> masks =
        d.makeBuffer(std::max<std::size_t>(n * 16, 16), gpu::StorageMode::private_);
    // The new buffers hold no result yet. This has to follow the prevProbes test above, which
    // needs the old value to know whether the outgoing grid was ever shown.
    displayRays = 0;
    // All five or none: with one missing, the members are emptied together, so no later step meets
    // a partly allocated grid.
    if (!acc || !sh || !raw || !freeD || !masks) {
        probeDims = {0, 0, 0};
        accBuf = shBuf = shRawBuf = freeBuf = maskBuf = nullptr;
        log(formatted("warning: realtime: could not allocate %.1f MB for %lld probes - no probe lighting",
                      double(n) * double(kProbeBytes) / 1e6, static_cast<long long>(n)));
        return;
    }
    probeDims = g.dims;
    probeOrigin = g.origin;
    probeSpacingInUse = g.spacing;
    accBuf = std::move(acc);
    shBuf = std::move(sh);
    shRawBuf = std::move(raw);
    freeBuf = std::move(freeD);
    maskBuf = std::move(masks);

    log(formatted("realtime: probe grid %d x %d x %d = %d probes at %.2f m (%.1f MB)", int(g.dims[0]),
                  int(g.dims[1]), int(g.dims[2]), int(g.count()), double(g.spacing),
                  double(g.count()) * double(kProbeBytes) / 1e6));
    // The layout widens the spacing when the usual one would need more than maxProbes; the log
    // reports the horizontal extents, x by z.
    if (g.spacing > kProbeSpacing)
        log(formatted(
            "warning: realtime: the model is %.0f x %.0f m; probes spaced %.2f m (not %.2f m) to stay "
            "within %d probes",
            double(g.hi.x - g.lo.x), double(g.hi.z - g.lo.z), double(g.spacing), double(kProbeSpacing),
            int(std::clamp<std::int64_t>(maxProbes, -2147483647, 2147483647))));
}

// Projects the sky map and a uniform ground onto the four vectors of globalSH. On an early return
// globalSH keeps its former value.
void RasterRenderer::computeGlobalSH() {
    // The sky map is complete once setEnvironment has returned, and nothing writes it afterwards.
    const std::shared_ptr<gpu::Buffer> sky = pt->skyBuf;
    if (!sky) return;
    const std::uint32_t W = pt->skyMapWidth, H = pt->skyMapHeight;
    // Each texel is a float4 of 16 bytes, so a 512 x 256 map needs 2,097,152 bytes. The product is
    // taken in 64 bits, so a large size can't wrap and pass the test.
    if (std::uint64_t(W) * H * sizeof(float4) > sky->length()) return;
    // Radiance of a diffuse ground: albedo times illuminance over pi. Albedo 0.2 under 10,000
    // gives about 637.
    const float3 ground = pt->groundAlbedo * pt->globalIlluminance / std::numbers::pi_v<float>;
    globalSH = skyCoefficients(sky->contentsAs<const float4>(), W, H, ground);
}

bool RasterRenderer::encodeBakeClear(gpu::CommandBuffer& commandBuffer) {
    std::shared_ptr<gpu::BlitEncoder> blit = commandBuffer.makeBlitCommandEncoder();
    if (!blit) return false;
    blit->fill(accBuf, 0, accBuf->length(), 0);
    // With displayRays at zero no resolve has filled shBuf since it was made, so it is zeroed too.
    // Otherwise it holds what is on screen and must survive until the next resolve.
    if (displayRays == 0 && shBuf) blit->fill(shBuf, 0, shBuf->length(), 0);
    blit->endEncoding();
    bakeClearPending = false;
    return true;
}

// Drops the progress but not the picture: displayRays and shBuf stay, so the last resolved light
// is shown until the new bake resolves.
void RasterRenderer::restartBake() {
    bakeRays = 0;
    bakeNextProbe = 0;
    if (!accBuf) return;
    // Without a clear of its own the next bake step clears first, so old sums never mix with new ones.
    bakeClearPending = true;
    // If no command buffer or blit encoder can be had here, the flag stays set and bakeStep
    // encodes the clear ahead of its own passes.
    std::shared_ptr<gpu::CommandBuffer> cb = pt->queue->makeCommandBuffer();
    if (cb && encodeBakeClear(*cb)) cb->commit();
}

GPUProbeParams RasterRenderer::probeParams(std::int64_t first, std::int64_t count) const {
    GPUProbeParams p;
    // The spacing travels in the w of the origin; the total probe count travels in the w of dims.
    p.origin = float4(probeOrigin, probeSpacingInUse);
    p.dims = uint4(u32(probeDims[0]), u32(probeDims[1]), u32(probeDims[2]), u32(probeCount()));
    // The last entry is the number of finished sweeps. It stays the same for every chunk of one
    // sweep, because bakeRays moves only when a sweep ends.
    p.pass = uint4(u32(first), u32(count), kProbeRaysPerPass, bakeRays / kProbeRaysPerPass);
    p.lights = uint4(maskLights, maskWords, probeFilterBilateral ? 1u : 0u, 0u);
    return p;
}

bool RasterRenderer::bakeStep(double budget, bool wait, std::function<void()> completion) {
    // Runs first because it may replace the grid and reset bakeRays, both of which are tested
    // below.
    prepare();
    if (bakeRays >= maxProbeRays) return false;
    const std::int64_t n = probeCount();
    if (n <= 0 || !accBuf || !freeBuf || !maskBuf || !shBuf) return false;
    std::shared_ptr<gpu::CommandBuffer> cb = pt->queue->makeCommandBuffer();
    if (!cb) return false;
    // The clear goes into the same command buffer ahead of the compute passes, so the first new
    // sums start from zero.
    if (bakeClearPending && !encodeBakeClear(*cb)) return false;

    double t;
    {
        // The completion handler of an earlier step may be writing the estimate on another thread,
        // so it is copied under the lock.
        std::lock_guard<std::mutex> lock(timing->timingLock);
        t = clampSecondsPerPath(timing->secondsPerPath);
    }
    // P is the number of probes this step may still trace. It can cover part of a sweep or several
    // sweeps.
    std::int64_t P = probeBudget(budget, t, wait);
    std::int64_t paths = 0;
    bool resolved = false;
    const std::optional<SceneBindings> bindings = pt->sceneBindings();

    while (P > 0) {
        if (bakeRays >= maxProbeRays) break;
        // A chunk never crosses the end of a sweep. With n = 1000, bakeNextProbe = 900 and P =
        // 250, the first chunk is 100 probes and ends the sweep; the second is 150 from probe 0.
        const std::int64_t c = std::min(P, n - bakeNextProbe);
        if (c > 0 && bindings) {
            if (std::shared_ptr<gpu::ComputeEncoder> enc = cb->makeComputeCommandEncoder()) {
                const GPUProbeParams params = probeParams(bakeNextProbe, c);
                bindings->apply(*enc);
                // The uniforms are refreshed before their bytes go to the encoder, so the dispatch
                // sees the current ones.
                pt->updateUniforms();
                enc->setBytes(&pt->uniforms, sizeof(GPUUniforms), PTBinding::U);
                enc->setBuffer(accBuf, 0, ProbeBinding::bakeAcc);
                enc->setBuffer(freeBuf, 0, ProbeBinding::bakeFree);
                enc->setBytes(&params, sizeof params, ProbeBinding::bakeParams);
                enc->setBuffer(maskBuf, 0, ProbeBinding::bakeMasks);
                enc->setComputePipelineState(pt->probePipeline);
                // One thread per probe of the chunk; the first probe's index reaches the kernel
                // through params.
                enc->dispatchThreads(gpu::Size{u32(c), 1, 1}, gpu::Size{kProbeGroup, 1, 1});
                enc->endEncoding();
            }
        }
        paths += kProbeRaysPerPass * c;
        P -= c;
        bakeNextProbe += c;
        // Short of the sweep's end the chunk has used up P, so this also ends the loop.
        if (bakeNextProbe < n) continue;

        // A sweep ended.
        bakeNextProbe = 0;
        bakeRays += kProbeRaysPerPass;
        // Sweeps that don't resolve only add to accBuf, and the shown coefficients stay as they
        // were.
        if (!resolveAfterSweep(bakeRays, displayRays, prevProbes.has_value())) continue;
        // Built after bakeRays advanced, so its sweep count includes the one just finished: 3
        // after the third sweep, while that sweep's own dispatches carried 2.
        const GPUProbeParams rp = probeParams(0, n);
        const int passes = probeFilterPasses;
        if (std::shared_ptr<gpu::ComputeEncoder> enc = cb->makeComputeCommandEncoder()) {
            const gpu::Size grid{u32(n), 1, 1}, group{kProbeGroup, 1, 1};
            // Every filter pass swaps the two buffers, so the starting one depends on the pass
            // count for the last write to land in shBuf, the buffer that is shown. Two passes go
            // from shBuf to shRawBuf and back.
            std::shared_ptr<gpu::Buffer> src = resolveWritesRaw(passes) ? shRawBuf : shBuf;
            std::shared_ptr<gpu::Buffer> dst = src == shBuf ? shRawBuf : shBuf;
            enc->setComputePipelineState(pt->probeResolvePipeline);
            enc->setBuffer(accBuf, 0, ProbeBinding::resolveAcc);
            enc->setBuffer(src, 0, ProbeBinding::resolveSH);
            enc->setBytes(&rp, sizeof rp, ProbeBinding::resolveParams);
            enc->dispatchThreads(grid, group);
            if (passes >= 1) {
                enc->setComputePipelineState(pt->probeFilterPipeline);
                enc->setBuffer(freeBuf, 0, ProbeBinding::filterFree);
                enc->setBytes(&rp, sizeof rp, ProbeBinding::filterParams);
                for (int k = 0; k < passes; ++k) {
                    enc->setBuffer(src, 0, ProbeBinding::filterSrc);
                    enc->setBuffer(dst, 0, ProbeBinding::filterDst);
                    enc->dispatchThreads(grid, group);
                    std::swap(src, dst);
                }
            }
            enc->endEncoding();
        }
        // From here uniforms selects the current grid with its masks, and the previous grid's
        // buffers can be released.
        displayRays = bakeRays;
        masksValid = true;
        prevProbes.reset();
        resolved = true;
    }
    // Counts steps that changed the shown light, so a step with several resolves still adds one.
    if (resolved) bakeGeneration += 1;

    const bool debug = bakeDebugOn();
    const std::uint32_t raysNow = bakeRays;
    std::weak_ptr<BakeTiming> weak = timing;
    cb->addCompletedHandler(
        [completion = std::move(completion), debug, paths, raysNow, t, weak](gpu::CommandBuffer& done) {
            if (completion) completion();
            const double g = done.gpuEndTime() - done.gpuStartTime();
            if (debug)
                std::printf("bake step: %lld paths, GPU %.2f ms, rays %u, est %.1f ns/path\n",
                            static_cast<long long>(paths), g * 1000.0, raysNow, t * 1e9);
            std::shared_ptr<BakeTiming> shared = weak.lock();
            // Without a positive GPU time or any paths there is nothing to learn, and the estimate
            // is left alone.
            if (!shared || !(g > 0.0) || paths <= 0) return;
            std::lock_guard<std::mutex> lock(shared->timingLock);
            // Half the new measurement, half the old estimate: 100,000 paths in 20 ms are 200 ns
            // each, which moves an estimate of 400 ns to 300 ns. One odd step therefore can't
            // swing the next budget fully.
            shared->secondsPerPath = 0.5 * g / double(paths) + 0.5 * shared->secondsPerPath;
        });
    cb->commit();
    if (wait) cb->waitUntilCompleted();
    return true;
}

} // namespace qm
