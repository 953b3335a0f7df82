/*
 * Bakes a grid of cells that lists, for each cell, the lamps seen from it and how often, and
 * installs the result for lamp choice. A request first disables the current grid, then checks its
 * limits, bounds the lit region, sizes the cells and splits the work into slices. The bake
 * dispatches those slices, a few in flight at a time, and compacts their counters into ranges and
 * entries. It runs either in the caller's thread or on a background queue whose result is handed
 * to the main queue. A token numbers the requests, and only the newest one may install.
 */
#include "pathtracer/LightGrid.hpp"
#include "support/StringFormat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/RendererError.hpp"
#include "shaders/LightGridKernels.hpp"
#include "support/BackgroundQueue.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {

namespace {

using Clock = LightGrid::Clock;

const char* const kEncodeFailed = "could not encode the light grid bake";
const char* const kAllocFailed = "could not allocate the light grid";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rounds up so that the cells cover the whole extent: 5.1 m in cells of 0.5 m needs 11. NaN fails
// the first test and gives 1, and huge quotients saturate because converting them to an integer
// would be undefined.
std::uint32_t axisCells(float extent, float cell) {
    const float q = std::ceil(extent / cell);
    if (!(q >= 1.0f)) return 1; // a quotient that underflowed (or a degenerate cell)
    if (q >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(q);
}

// Multiplies as doubles because the 32-bit product can wrap: 3000 cells per axis already make
// 2.7e10.
double cellCount(uint3 d) {
    return double(d.x) * double(d.y) * double(d.z);
}

// A background bake that lost its request: ends the bake quietly.
struct BakeSuperseded {};

// The counter buffers of one dispatch slot.
struct CounterSlot {
    // `vis` has one counter per lamp plus one for emissive triangles for every cell; `valid` has
    // one counter per cell.
    std::shared_ptr<gpu::Buffer> vis, valid;
};

// Everything a bake needs, captured when it is requested.
struct BakeJob {
    // Shared ownership, so a background bake can go on after the caller's inputs are gone.
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::CommandQueue> queue;
    std::shared_ptr<gpu::ComputePipelineState> pipeline;
    SceneBindings bindings;
    std::vector<CounterSlot> slots;
    GPUUniforms uniforms{};
    LightGridGeometry geometry;
    LightGridSlicing slicing;
    std::uint32_t lamps = 0;
    std::uint32_t emissive = 0;
    Clock::time_point start;
    bool background = false;
};

// A shared-storage buffer with an array's bytes; an empty 16-byte buffer for an empty array.
template <class T>
std::shared_ptr<gpu::Buffer> buf(gpu::Device& device, const std::vector<T>& items) {
    if (items.empty()) return device.makeBuffer(16, gpu::StorageMode::shared);
    return device.makeBuffer(items.data(), items.size() * sizeof(T), gpu::StorageMode::shared);
}

// Waits for one dispatch and folds its counters in.
struct PendingDispatch {
    std::shared_ptr<gpu::CommandBuffer> commandBuffer;
    std::uint32_t slot = 0;
    std::uint64_t cells = 0;
};

// Must be called in submission order: compaction appends one range per cell, so a range's position
// is its cell number.
void finish(const BakeJob& job, const PendingDispatch& d, LightGridCompaction& compaction,
            std::uint64_t maxEntries) {
    d.commandBuffer->waitUntilCompleted();
    if (d.commandBuffer->status() == gpu::CommandBufferStatus::error || d.commandBuffer->error()) {
        const auto error = d.commandBuffer->error();
        throw RendererError::buildFailed("light grid bake failed: " +
                                         (error ? error->description : std::string("unknown error")));
    }
    const CounterSlot& s = job.slots[d.slot];
    compaction.append(s.vis->contentsAs<const std::uint32_t>(), s.valid->contentsAs<const std::uint32_t>(),
                      std::size_t(d.cells));
    // Checked after each slice, so an oversized result stops the bake before the remaining slices
    // are read.
    if (compaction.entries.size() > maxEntries) throw RendererError::buildFailed(kAllocFailed);
}

// The bake, the same in both modes; `wanted` (background only) says whether the request is still current.
LightGrid::BakeResult bake(const BakeJob& job, const std::function<bool()>& wanted) {
    LightGridCompaction compaction;
    compaction.lampCount = job.lamps;
    std::deque<PendingDispatch> pending;
    const std::uint64_t cells = job.geometry.cells;
    const std::uint64_t slots = job.slicing.slots;
    const std::uint32_t inFlight = job.slicing.buffersInFlight;
    const std::uint32_t t = job.slicing.threadgroupWidth;
    // Entries take 4 bytes each and are addressed by 32-bit offsets, and the smaller of the two
    // limits applies.
    const std::uint64_t maxEntries =
        std::min<std::uint64_t>(std::numeric_limits<std::uint32_t>::max(), job.device->maxBufferLength() / 4);

    std::uint64_t s = 0;
    for (std::uint64_t f = 0; f < cells; ++s) {
        // Asked once per slice, so a bake that is no longer wanted stops before its next dispatch.
        if (wanted && !wanted()) throw BakeSuperseded{};
        // Finishing the oldest dispatch also frees the counters the next one needs. With three in
        // flight, slice 3 reuses slot 0, which slice 0 has just given up.
        if (pending.size() >= inFlight) {
            finish(job, pending.front(), compaction, maxEntries);
            pending.pop_front();
        }
        const std::uint64_t n = std::min(job.slicing.cellsPerSlice, cells - f);
        const std::uint32_t slot = std::uint32_t(s % inFlight);
        const CounterSlot& counters = job.slots[slot];

        std::shared_ptr<gpu::CommandBuffer> cb = job.queue->makeCommandBuffer();
        if (!cb) throw RendererError::buildFailed(kEncodeFailed);
        std::shared_ptr<gpu::BlitEncoder> blit = cb->makeBlitCommandEncoder();
        if (!blit) throw RendererError::buildFailed(kEncodeFailed);
        // The slots are reused, so counts from an earlier slice have to be zeroed. The fill sits
        // in the same command buffer, ahead of the dispatch.
        blit->fill(counters.vis, 0, std::size_t(n * slots * 4), 0);
        blit->fill(counters.valid, 0, std::size_t(n * 4), 0);
        blit->endEncoding();

        std::shared_ptr<gpu::ComputeEncoder> enc = cb->makeComputeCommandEncoder();
        if (!enc) throw RendererError::buildFailed(kEncodeFailed);
        job.bindings.apply(*enc);
        enc->setBytes(&job.uniforms, sizeof(job.uniforms), PTBinding::U);
        enc->setComputePipelineState(job.pipeline);
        LightBakeParams params;
        params.range = uint4(std::uint32_t(f), std::uint32_t(n), job.slicing.points, job.slicing.slots);
        // The third value shifts with the slice's first cell, so it differs from one slice to the
        // next.
        params.info = uint4(job.lamps, job.emissive, std::uint32_t(f) + LIGHT_BAKE_SEED, 0u);
        enc->setBytes(&params, sizeof(params), LightBakeBinding::params);
        enc->setBuffer(counters.vis, 0, LightBakeBinding::vis);
        enc->setBuffer(counters.valid, 0, LightBakeBinding::valid);
        // One thread per point and cell. The group height 64 / t keeps a group at 64 threads or
        // fewer: 32 x 2 for 32 or more rays, 10 x 6 for 10.
        enc->dispatchThreads(gpu::Size{job.slicing.points, std::uint32_t(n), 1}, gpu::Size{t, 64 / t, 1});
        enc->endEncoding();
        cb->commit();
        pending.push_back({std::move(cb), slot, n});
        f += n;
    }
    // The last dispatches are still running when the loop ends, and they are folded in oldest
    // first as well.
    while (!pending.empty()) {
        finish(job, pending.front(), compaction, maxEntries);
        pending.pop_front();
    }

    // Statistics.
    const LightGridGeometry& g = job.geometry;
    const double solid = double(compaction.solidCells);
    // At least 1, so a grid made up of solid cells does not divide by zero.
    const double freeCells = std::max(double(cells) - solid, 1.0);
    const double average = double(compaction.entries.size()) / freeCells;
    const double solidShare = 100.0 * solid / std::max(double(cells), 1.0);
    const double emissiveShare = 100.0 * double(compaction.emissiveCells) / freeCells;

    LightGrid::BakeResult result;
    result.start = job.start;
    result.line =
        formatted("light grid: %u x %u x %u cells of %.2f m, %u points each, %.1f lights per cell on "
                  "average (max %lld of %u), %.0f%% of cells solid, emissive seen from %.0f%%, baked in "
                  "%.2f s",
                  g.dims.x, g.dims.y, g.dims.z, double(g.cell), job.slicing.points, average,
                  (long long)compaction.maxEntries, job.lamps, solidShare, emissiveShare,
                  secondsSince(job.start)) +
        (job.background ? " (in the background)" : "");
    result.ranges = buf(*job.device, compaction.ranges);
    result.entries = buf(*job.device, compaction.entries);
    result.grid.origin = float4(g.origin, g.cell);
    result.grid.dims = uint4(g.dims, g.cells);
    // The 1 in mode.z marks a grid whose cell lists are filled; the bake's own bindings carry 0
    // there.
    result.grid.mode = uint4(0u, 0u, 1u, 0u);
    return result;
}

// Lamp centres and emissive-triangle corners, read from the scene's buffers (records that the buffers do
// not hold, or that name vertices they lack, are passed over).
std::vector<float3> litPoints(const LightGridInputs& in) {
    std::vector<float3> points;
    if (in.lightBuf && in.lightCount > 0) {
        // The stated count is limited to the records the buffer can hold.
        const std::size_t n =
            std::min<std::size_t>(std::size_t(in.lightCount), in.lightBuf->length() / sizeof(GPULight));
        const GPULight* lights = in.lightBuf->contentsAs<const GPULight>();
        for (std::size_t i = 0; i < n; ++i) points.push_back(float3(lights[i].posType));
    }
    if (in.emTriBuf && in.opIdx && in.opPos && in.emissiveCount > 0) {
        const std::size_t n = std::min<std::size_t>(std::size_t(in.emissiveCount),
                                                    in.emTriBuf->length() / sizeof(GPUEmissiveTri));
        const GPUEmissiveTri* tris = in.emTriBuf->contentsAs<const GPUEmissiveTri>();
        const std::uint32_t* idx = in.opIdx->contentsAs<const std::uint32_t>();
        const packed_float3* pos = in.opPos->contentsAs<const packed_float3>();
        // Three 32-bit indices of 4 bytes make one triangle.
        const std::size_t triangles = in.opIdx->length() / 12;
        const std::size_t vertices = in.opPos->length() / sizeof(packed_float3);
        for (std::size_t i = 0; i < n; ++i) {
            if (tris[i].tri >= triangles) continue;
            const std::size_t k = std::size_t(tris[i].tri) * 3;
            // Corners are tested one by one, so a triangle with one bad index still contributes
            // the other two.
            for (std::size_t c = 0; c < 3; ++c)
                if (idx[k + c] < vertices) points.push_back(float3(pos[idx[k + c]]));
        }
    }
    return points;
}

} // namespace

uint3 dimsFor(float cell, float3 lo, float3 hi) {
    return uint3(axisCells(hi.x - lo.x, cell), axisCells(hi.y - lo.y, cell), axisCells(hi.z - lo.z, cell));
}

// Bounds the points, pads them by 2 m sideways and 0.5 m upwards, reaches down to y = -0.1 or
// lower, and clips to the core grown by 0.75 m. One lamp at (1, 2.5, 1) in a core from (0, 0, 0)
// to (2, 3, 2) gives (-0.75, -0.1, -0.75) to (2.75, 3, 2.75).
std::optional<LightGridBox> lightGridBox(std::span<const float3> points, float3 coreMin, float3 coreMax) {
    if (points.empty()) return std::nullopt;
    float3 mn(std::numeric_limits<float>::infinity()), mx(-std::numeric_limits<float>::infinity());
    for (const float3& p : points) {
        // fmin and fmax pass over a NaN operand, so one bad coordinate does not spoil the bounds.
        mn = float3(std::fmin(mn.x, p.x), std::fmin(mn.y, p.y), std::fmin(mn.z, p.z));
        mx = float3(std::fmax(mx.x, p.x), std::fmax(mx.y, p.y), std::fmax(mx.z, p.z));
    }
    LightGridBox b;
    b.lo = float3(mn.x - 2.0f, std::fmin(mn.y, -0.1f), mn.z - 2.0f);
    b.hi = float3(mx.x + 2.0f, mx.y + 0.5f, mx.z + 2.0f);
    const float3 cmin = coreMin - 0.75f, cmax = coreMax + 0.75f;
    b.lo = float3(std::fmax(b.lo.x, cmin.x), std::fmax(b.lo.y, cmin.y), std::fmax(b.lo.z, cmin.z));
    b.hi = float3(std::fmin(b.hi.x, cmax.x), std::fmin(b.hi.y, cmax.y), std::fmin(b.hi.z, cmax.z));
    // The negated form rejects NaN as well as a box that clipping left empty or inverted.
    if (!(b.lo.x < b.hi.x && b.lo.y < b.hi.y && b.lo.z < b.hi.z)) return std::nullopt;
    if (!std::isfinite(b.hi.x - b.lo.x) || !std::isfinite(b.hi.y - b.lo.y) || !std::isfinite(b.hi.z - b.lo.z))
        return std::nullopt;
    return b;
}

LightGridGeometry lightGridGeometry(float cell, const LightGridBox& box) {
    LightGridGeometry g;
    g.origin = box.lo;
    g.cell = cell;
    g.dims = dimsFor(cell, box.lo, box.hi);
    // Coarsens until the grid fits. Each step cuts the count by up to 1.25^3, nearly half, so the
    // final cell may be larger than the one requested.
    while (cellCount(g.dims) > double(LightGridLimits::maxCells)) {
        g.cell *= 1.25f;
        g.dims = dimsFor(g.cell, box.lo, box.hi);
    }
    // The integer product is taken only after the loop has bounded the count.
    g.cells = g.dims.x * g.dims.y * g.dims.z;
    return g;
}

LightGridSlicing lightGridSlicing(std::uint64_t cells, std::int64_t rays, std::uint32_t lamps) {
    namespace L = LightGridLimits;
    LightGridSlicing s;
    s.points = std::uint32_t(std::clamp<std::int64_t>(rays, 0, LIGHT_BAKE_MAX_POINTS));
    // One slot per lamp, and a last one shared by all emissive triangles.
    s.slots = lamps + 1;
    // Tests per cell: 64 points and 10 lamps make 64 x 11 = 704.
    s.work = std::uint64_t(s.points) * s.slots;
    // Costly cells get a fixed small slice; cheaper ones are grouped so that a slice holds roughly
    // the same amount of work. The lower bound of 1 prevents a division by zero.
    s.cellsPerSlice =
        s.work > L::largeWork ? L::minSliceCells : L::sliceWork / std::max<std::uint64_t>(s.work, 1);
    // Rounds up, so 1000 cells in slices of 300 take 4 slices, the last one shorter.
    s.slices = (cells + s.cellsPerSlice - 1) / s.cellsPerSlice;
    s.buffersInFlight = std::uint32_t(std::min<std::uint64_t>(s.slices, L::maxInFlight));
    // At least 1, because the dispatch divides 64 by it.
    s.threadgroupWidth = std::uint32_t(std::clamp<std::int64_t>(rays, 1, 32));
    return s;
}

// Appends exactly one range per cell, plus an entry for each lamp with a nonzero count. Calls must
// follow cell order, and `lampCount` must match the layout of the counters.
void LightGridCompaction::append(const std::uint32_t* vis, const std::uint32_t* valid, std::size_t count) {
    const std::size_t slots = std::size_t(lampCount) + 1;
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t V = valid[c];
        // No valid point in the cell: it counts as solid and gets an empty list flagged
        // CELL_UNKNOWN, which sets it apart from a cell that was measured and sees no lamp.
        if (V == 0) {
            ranges.push_back(uint4(0u, 0u, 0u, CELL_UNKNOWN));
            solidCells += 1;
            continue;
        }
        const std::size_t start = entries.size();
        // Tests the worst case, every lamp listed, before anything is added, so offsets still fit
        // the 32 bits used in the range.
        if (start + lampCount > std::numeric_limits<std::uint32_t>::max())
            throw RendererError::buildFailed(kAllocFailed);
        const std::uint32_t* counts = vis + c * slots;
        const float fv = float(V);
        for (std::uint32_t li = 0; li < lampCount; ++li) {
            const std::uint32_t H = counts[li];
            if (H == 0) continue;
            // The share of valid points that see the lamp, as a byte. The floor of 1 keeps a
            // rarely seen lamp from rounding to nothing: 1 of 1024 would give 0.25.
            const float q = std::clamp(std::round(float(H) / fv * 255.0f), 1.0f, 255.0f);
            // The lamp index takes the low 16 bits and the share the bits from 16 up. Lamp 5 seen
            // by 32 of 64 points has share 128 and is stored as 8388613.
            entries.push_back(li | (std::uint32_t(q) << 16));
        }
        std::uint32_t emissiveByte = 0;
        if (const std::uint32_t E = counts[lampCount]; E > 0) {
            emissiveCells += 1;
            const float e = std::round(float(E) / fv * 255.0f);
            // Again at least 1 once any point sees an emissive triangle, so 0 means that none did.
            emissiveByte = e > 254.0f ? 255u : std::uint32_t(std::max(e, 1.0f));
        }
        const std::size_t listed = entries.size() - start;
        ranges.push_back(uint4(std::uint32_t(start), std::uint32_t(listed), emissiveByte, 0u));
        maxEntries = std::max(maxEntries, std::int64_t(listed));
    }
}

// Created on first use and kept for later bakes. If creation fails the pointer stays null, and the
// next call tries again.
const std::shared_ptr<gpu::CommandQueue>& LightGrid::bakeQueueOn(gpu::Device& device) {
    if (!bakeQueue) bakeQueue = device.makeCommandQueue(gpu::QueuePriority::background);
    return bakeQueue;
}

// Returning early leaves the grid off, which is a normal outcome. Setup failures throw, as do
// failures of a bake in the caller's thread; a background bake reports its failure only through
// the log.
void LightGrid::buildLightGrid(const LightGridInputs& in) {
    // The request turns the installed grid off at once: lamp choice uses the light tree until a grid is
    // installed.
    const std::int64_t token = lightGridToken.fetch_add(1) + 1;
    lightGrid = GPULightGridParams{};
    // The pointers are replaced, so the old lists are dropped and not written to.
    cellRangeBuf = in.device ? in.device->makeBuffer(16, gpu::StorageMode::shared) : nullptr;
    cellEntryBuf = in.device ? in.device->makeBuffer(16, gpu::StorageMode::shared) : nullptr;
    lightGridSeconds = 0;

    // Gates that leave the tree in charge without a word.
    const bool cellMode = in.neeMode == NEEMode::cell || in.neeMode == NEEMode::risCell;
    if (in.lightCount < 1 && in.emissiveCount < 1) return;
    // Written as negated comparisons so that a NaN cell size is turned away too; infinity needs
    // its own test.
    if (!(in.lightGridRays > 0) || !(in.lightGridCell > 0) || !std::isfinite(in.lightGridCell) || !cellMode)
        return;
    // A larger index would run into the share that cell entries keep from bit 16 up.
    if (std::uint64_t(std::max<std::int64_t>(in.lightCount, 0)) > LightGridLimits::maxLamps) {
        if (in.log)
            in.log(
                formatted("warning: light grid skipped: %lld lights are more than the %llu a cell list can "
                          "address; next-event estimation uses the light tree",
                          (long long)in.lightCount, (unsigned long long)LightGridLimits::maxLamps));
        return;
    }
    if (!in.device) throw RendererError::buildFailed(kEncodeFailed);

    const std::vector<float3> points = litPoints(in);
    const std::optional<LightGridBox> box = lightGridBox(points, in.coreBoundsMin, in.coreBoundsMax);
    if (!box) return;

    BakeJob job;
    job.geometry = lightGridGeometry(in.lightGridCell, *box);
    job.lamps = std::uint32_t(std::max<std::int64_t>(in.lightCount, 0));
    job.emissive = std::uint32_t(std::clamp<std::int64_t>(in.emissiveCount, 0, 0xFFFFFFFFll));
    job.slicing = lightGridSlicing(job.geometry.cells, in.lightGridRays, job.lamps);
    // Computed in double, since cells times points times slots can grow very large.
    const double tests = double(job.geometry.cells) * double(job.slicing.work);
    if (tests > LightGridLimits::maxBakeTests) {
        if (in.log)
            in.log(formatted("warning: light grid skipped: %u lights in %u cells of %u points are %.3g "
                             "visibility tests, more than the %.3g a bake may take; next-event estimation "
                             "uses the light tree",
                             job.lamps, job.geometry.cells, job.slicing.points, tests,
                             LightGridLimits::maxBakeTests));
        return;
    }
    // Geometry only: the mode is left as reset above, and install replaces the whole record when
    // the lists are ready.
    lightGrid.origin = float4(job.geometry.origin, job.geometry.cell);
    lightGrid.dims = uint4(job.geometry.dims, job.geometry.cells);

    job.start = Clock::now();

    const std::shared_ptr<gpu::CommandQueue>& second =
        in.asyncLightGrid ? bakeQueueOn(*in.device) : bakeQueue;
    // If the second queue could not be made, the request falls back to a blocking bake on the
    // caller's queue.
    job.background = in.asyncLightGrid && second;
    job.queue = job.background ? second : in.queue;
    if (!job.queue || !in.pipeline) throw RendererError::buildFailed(kEncodeFailed);
    job.device = in.device;
    job.pipeline = in.pipeline;

    std::optional<SceneBindings> bindings = in.sceneBindings ? in.sceneBindings() : std::nullopt;
    if (!bindings) throw RendererError::buildFailed(kEncodeFailed);
    // The bake reads the new grid's geometry and never the cell lists.
    bindings->grid.origin = lightGrid.origin;
    bindings->grid.dims = lightGrid.dims;
    bindings->grid.mode.z = 0;
    job.bindings = std::move(*bindings);
    job.uniforms.flags.w = std::uint32_t(std::clamp<std::int64_t>(in.glassTriangles, 0, 0xFFFFFFFFll));

    // A grid smaller than one slice gets counters for its own cells only.
    const std::uint64_t sliceCells = std::min<std::uint64_t>(job.slicing.cellsPerSlice, job.geometry.cells);
    for (std::uint32_t i = 0; i < job.slicing.buffersInFlight; ++i) {
        CounterSlot slot;
        slot.vis =
            in.device->makeBuffer(std::size_t(sliceCells * job.slicing.slots * 4), gpu::StorageMode::shared);
        slot.valid = in.device->makeBuffer(std::size_t(sliceCells * 4), gpu::StorageMode::shared);
        if (!slot.vis || !slot.valid) throw RendererError::buildFailed(kAllocFailed);
        job.slots.push_back(std::move(slot));
    }

    if (!job.background) {
        // No `wanted` check is passed, so this bake runs to its end while the caller waits.
        const BakeResult result = bake(job, nullptr);
        install(token, result, in.log);
        return;
    }

    MainThreadQueue* mainQueue = in.mainQueue ? in.mainQueue : &MainThreadQueue::shared();
    BackgroundQueue* background = in.backgroundQueue ? in.backgroundQueue : &BackgroundQueue::utility();
    // A weak reference lets the grid be destroyed while a bake is waiting or running. It needs the
    // LightGrid to be owned by a shared_ptr; otherwise it is empty and the posted work ends at
    // once.
    const std::weak_ptr<LightGrid> weak = weak_from_this();
    const auto current = [weak, token] {
        const std::shared_ptr<LightGrid> grid = weak.lock();
        return grid && grid->lightGridToken.load() == token;
    };
    background->post(
        [job = std::move(job), current, weak, token, mainQueue, log = in.log] {
            if (!current()) return; // superseded, or the renderer is gone
            try {
                BakeResult result = bake(job, current);
                // Installation is left to the main queue, and install compares the token again
                // because a newer request may arrive before this runs.
                mainQueue->post([weak, token, log, result = std::move(result)] {
                    if (const std::shared_ptr<LightGrid> grid = weak.lock())
                        grid->install(token, result, log);
                });
            } catch (const BakeSuperseded&) {
            } catch (const std::exception& e) {
                // The failure of an outdated request is kept out of the log.
                mainQueue->post([current, log, message = std::string(e.what())] {
                    if (current() && log)
                        log("warning: " + message + "; next-event estimation uses the light tree");
                });
            }
        },
        in.backgroundDelay);
}

void LightGrid::install(std::int64_t token, const BakeResult& result, const LightGridInputs::Log& log) {
    // An outdated result, or one whose buffers could not be made, changes nothing, so the light
    // tree stays in use.
    if (lightGridToken.load() != token || !result.ranges || !result.entries) return;
    cellRangeBuf = result.ranges;
    cellEntryBuf = result.entries;
    lightGrid = result.grid;
    // Counted from the request, so a background bake's time includes its delay and its wait for
    // both queues.
    lightGridSeconds = secondsSince(result.start);
    if (log) log(result.line);
}

} // namespace qm
