// The realtime renderer's lamp points and their shadow-map atlas, rebuilt for every geometry generation.
#include <chrono>
#include <cstring>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "raster/RasterRenderer.hpp"
#include "raster/RasterTargets.hpp"
#include "support/StringFormat.hpp"

namespace qm {

namespace {

// FNV-1a over what a shadow map depends on of the lamp points: positions and frames.
std::uint64_t shadowInputsOf(const std::vector<GPURLight>& records, const ShadowAtlasLayout& layout) {
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    // The tile size is part of the key because a different size means different maps, even for
    // lamps that haven't moved.
    mix(&layout.tile, sizeof layout.tile);
    for (const GPURLight& r : records) {
        // Three floats only: the fourth component is left out of the key here and for frameV,
        // while frameU counts in full. The hash covers the records on the CPU, so the -1 that
        // buildShadowAtlas may write into the buffer's frameU.w doesn't affect it.
        mix(&r.posIndex, sizeof(float) * 3);
        mix(&r.frameU, sizeof(float) * 4);
        mix(&r.frameV, sizeof(float) * 3);
    }
    return h;
}

} // namespace

// Turns the scene's lamp rows into lamp points, their ranges and their buckets, uploads them and
// then has buildShadowAtlas make or keep the shadow maps. The new buffers are made before any
// member changes.
void RasterRenderer::buildLights() {
    // Lamp rows are replaced by copy (never in place), so reading the current buffer is safe while queued
    // work reads it too.
    const std::shared_ptr<gpu::Buffer> lights = pt->lightBuf;
    // Stays 0 without lamps or without a buffer, and is otherwise limited to the whole records the
    // buffer holds.
    std::size_t n = 0;
    if (pt->lightCount >= 1 && lights)
        n = std::min<std::size_t>(std::size_t(pt->lightCount), lights->length() / sizeof(GPULight));
    const LampPoints points =
        buildLampPoints(std::span<const GPULight>(n ? lights->contentsAs<const GPULight>() : nullptr, n));

    gpu::Device& d = *device;
    const std::size_t N = points.records.size();
    // With no lamp points a buffer for one record is still made, so rlBuf isn't null when the
    // passes bind it; rasterLightCount is 0 then.
    std::shared_ptr<gpu::Buffer> records =
        N ? d.makeBuffer(points.records.data(), N * sizeof(GPURLight), gpu::StorageMode::shared)
          : d.makeBuffer(sizeof(GPURLight), gpu::StorageMode::shared);
    std::shared_ptr<gpu::Buffer> ranges =
        d.makeBuffer(points.ranges.data(), points.ranges.size() * sizeof(uint2), gpu::StorageMode::shared);
    const std::size_t B = points.buckets.size();
    // A buffer of no bytes is avoided: with no buckets the present bucketBuf is kept. It must
    // exist, since the test below treats null as a failed allocation.
    std::shared_ptr<gpu::Buffer> buckets =
        B ? d.makeBuffer(points.buckets.data(), B * sizeof(GPURLampBucket), gpu::StorageMode::shared)
          : bucketBuf;
    if (!records || !ranges || !buckets) {
        log("warning: realtime: could not allocate the lamp points - realtime lamps are off");
        // The old buffers stay in place, but zero counts keep lamps described by them from being
        // used with the new geometry.
        rasterLightCount = 0;
        maskLights = 0;
        maskWords = 0;
        return;
    }
    rasterLightCount = std::int64_t(N);
    rlBuf = std::move(records);
    rangeBuf = std::move(ranges);
    bucketBuf = std::move(buckets);
    maskLights = points.maskLights;
    maskWords = points.maskWords;
    if (n > kMaskBitsMax)
        log(formatted("realtime: %d fittings - light masks group them in 128 buckets of about %.1f", int(n),
                      double(n) / double(kMaskBitsMax)));
    // Comes last because it reads rasterLightCount and rlBuf, which have just been replaced.
    buildShadowAtlas(std::int64_t(n), points.records);
}

// Ends in one of three ways: the old maps kept, a new atlas traced in batches, or a one-layer
// placeholder. New maps are waited for, so the call blocks until the GPU is done.
void RasterRenderer::buildShadowAtlas(std::int64_t sceneLights, const std::vector<GPURLight>& records) {
    gpu::Device& d = *device;
    // Defaults that suit the placeholder, set first so that the early returns leave a consistent
    // state. The paths with real maps overwrite the tile values.
    shadowTile = kShadowAtlasSize;
    shadowTilesPerSide = 1;
    lampShadowsOn = true;
    const std::int64_t N = rasterLightCount;
    // Keeps a texture in the shadow slot when there are no maps. Clearing the key and both
    // structure references makes sure the next call can't mistake this texture for finished maps.
    const auto placeholder = [&] {
        shadowTex = makeShadowAtlas(d, 1);
        shadowInputs = 0;
        atlasOpAS.reset();
        atlasGlassAS.reset();
    };
    if (N < 1 || !pt->opAS || !pt->glassAS) {
        placeholder();
        return;
    }
    const ShadowAtlasLayout layout = shadowAtlasLayout(N);
    const auto unshadowed = [&] {
        log("warning: realtime: " + std::to_string(N) +
            " lamp points need more shadow-map memory than allowed - realtime lamps are unshadowed");
        placeholder();
        lampShadowsOn = false;
    };
    if (!layout.fits) {
        unshadowed();
        return;
    }

    // Only the lamps' intensity changed: the maps would come out the same.
    const std::uint64_t inputs = shadowInputsOf(records, layout);
    // All of these must hold for the maps to be kept. The references are weak, so a structure that
    // has been destroyed gives null and can't be confused with a new one at the same address;
    // pt->opAS and pt->glassAS are known to be non-null here.
    if (shadowTex && inputs == shadowInputs && atlasOpAS.lock() == pt->opAS &&
        atlasGlassAS.lock() == pt->glassAS && std::int64_t(shadowTex->arrayLength()) == layout.layers) {
        // Needed again because the defaults at the top have overwritten the layout of the maps
        // being kept.
        shadowTile = layout.tile;
        shadowTilesPerSide = layout.tilesPerSide;
        lastAtlasMilliseconds = 0;
        log(formatted("realtime: %d lamp points from %d fittings, shadow maps kept", int(N),
                      int(sceneLights)));
        return;
    }

    // Held in a local until the end, so shadowTex isn't replaced by a texture whose maps are still
    // being made.
    std::shared_ptr<gpu::Texture> atlas = makeShadowAtlas(d, layout.layers);
    if (!atlas) {
        unshadowed();
        return;
    }
    shadowTile = layout.tile;
    shadowTilesPerSide = layout.tilesPerSide;
    const auto start = std::chrono::steady_clock::now();

    struct Batch {
        std::shared_ptr<gpu::CommandBuffer> cb;
        std::int64_t first = 0, count = 0;
    };
    std::vector<Batch> batches;
    std::int64_t unmade = N; // first map of the batches never committed
    const std::uint32_t glassFlag = pt->glassTriangles > 0 ? 1u : 0u;
    // Splits the maps over several command buffers. With N = 10 and 4 maps a batch, the batches
    // start at 0, 4 and 8 and hold 4, 4 and 2 maps.
    for (std::int64_t first = 0; first < N; first += layout.mapsPerBatch) {
        const std::int64_t count = std::min(layout.mapsPerBatch, N - first);
        std::shared_ptr<gpu::CommandBuffer> cb = pt->queue->makeCommandBuffer();
        std::shared_ptr<gpu::ComputeEncoder> enc = cb ? cb->makeComputeCommandEncoder() : nullptr;
        if (!enc) {
            // Stops at the first batch that can't be encoded and remembers where. The batches
            // already committed still count, and the maps from here on are treated as lost.
            unmade = first;
            break;
        }
        const GPUShadowGenParams params{uint4(std::uint32_t(layout.tile), std::uint32_t(count),
                                              std::uint32_t(first), std::uint32_t(layout.tilesPerSide))};
        enc->setComputePipelineState(shadowGenPSO);
        enc->setBytes(&params, sizeof params, ShadowGenBinding::params);
        enc->setBuffer(rlBuf, 0, ShadowGenBinding::rlights);
        enc->setAccelerationStructure(pt->opAS, ShadowGenBinding::opAS);
        enc->setAccelerationStructure(pt->glassAS, ShadowGenBinding::glassAS);
        enc->setBuffer(pt->auxInfo, 0, ShadowGenBinding::auxInfo);
        enc->setBuffer(pt->matBuf, 0, ShadowGenBinding::mats);
        enc->setBytes(&glassFlag, sizeof glassFlag, ShadowGenBinding::hasGlass);
        enc->setTexture(atlas, ShadowGenBinding::atlas);
        const std::uint32_t S = std::uint32_t(layout.tile);
        // One thread per texel and one layer of threads per map. The grid's third axis starts at 0
        // in each batch, which is why params also carries first.
        enc->dispatchThreads(gpu::Size{S, S, std::uint32_t(count)}, gpu::Size{8, 8, 1});
        enc->endEncoding();
        cb->commit();
        batches.push_back({std::move(cb), first, count});
    }
    // The list is empty if even the first batch couldn't be encoded; there is then nothing to wait
    // for, and all N maps are lost.
    if (!batches.empty()) batches.back().cb->waitUntilCompleted();

    // Maps that were never made or whose batch failed would read as blockers at distance 0: those lamp
    // points go unshadowed instead (a negative tile index), never black.
    std::int64_t failed = N - unmade;
    std::vector<std::pair<std::int64_t, std::int64_t>> lost;
    if (unmade < N) lost.emplace_back(unmade, N - unmade);
    for (const Batch& b : batches)
        if (b.cb->status() != gpu::CommandBufferStatus::completed) {
            lost.emplace_back(b.first, b.count);
            failed += b.count;
        }
    if (!lost.empty()) {
        GPURLight* rows = rlBuf->contentsAs<GPURLight>();
        // Marks the rows in the buffer the shaders read, not in records. These marks would be
        // missing from a newly built rlBuf, one more reason not to keep an incomplete atlas.
        for (const auto& [first, count] : lost)
            for (std::int64_t i = first; i < first + count; ++i) rows[i].frameU.w = -1.0f;
        log(formatted("warning: realtime: %d of %d lamp shadow maps could not be made - those lamps are "
                      "unshadowed",
                      int(failed), int(N)));
    }

    shadowTex = std::move(atlas);
    // An atlas with lost maps gets the key 0 instead of its hash, so the next build traces it
    // again rather than keeping the gaps.
    shadowInputs = lost.empty() ? inputs : 0;
    // Recorded as weak references: they identify the geometry the maps were traced from without
    // keeping it alive.
    atlasOpAS = pt->opAS;
    atlasGlassAS = pt->glassAS;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    lastAtlasMilliseconds = ms;
    // The memory figure counts 1048576 bytes a layer in units of a million bytes, so 6 layers
    // print as 6 MB.
    log(formatted(
        "realtime: %d lamp points from %d fittings, shadow maps %d x %d px x %d (%d layer(s), %.0f MB) "
        "in %.0f ms",
        int(N), int(sceneLights), int(layout.tile), int(layout.tile), int(N), int(layout.layers),
        double(layout.layers) * 1048576.0 / 1e6, ms));
}

} // namespace qm
