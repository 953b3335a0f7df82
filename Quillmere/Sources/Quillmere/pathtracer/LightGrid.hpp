#pragma once
// The light-visibility grid, host side: the request that every geometry build makes, the box and the cell
// size, the bake in slices on the GPU with its compaction into the cells' lamp lists, the statistics line,
// and the installation of the result, either at once on the caller's thread or from a background bake on a
// second queue that posts the installation to the main thread.
//
// A `LightGrid` stands for these fields and operations of the `Renderer`:
//   fields      lightGrid, cellRangeBuf, cellEntryBuf, lightGridSeconds, lightGridToken, bakeQueue
//   operation   buildLightGrid()  (the last step of a geometry build)
// The renderer keeps `asyncLightGrid` and its settings and hands them in with every request. Its lines:
//   Renderer.hpp     std::shared_ptr<LightGrid> grid = LightGrid::make();
//   buildLightGrid   LightGridInputs in;  in.device = device; in.queue = queue;
//                    in.pipeline = lightGridPipeline;  in.sceneBindings = [this] { return sceneBindings(); };
//                    in.lightBuf = lightBuf; in.emTriBuf = emTriBuf; in.opPos = opPos; in.opIdx = opIdx;
//                    in.lightCount = lightCount; in.emissiveCount = emissiveCount;
//                    in.glassTriangles = glassTriangles;
//                    in.coreBoundsMin = model->coreBoundsMin; in.coreBoundsMax = model->coreBoundsMax;
//                    in.neeMode = settings.neeMode; in.lightGridCell = settings.lightGridCell;
//                    in.lightGridRays = settings.lightGridRays; in.asyncLightGrid = asyncLightGrid;
//                    in.log = log;  grid->buildLightGrid(in);
//   sceneBindings    r.cellRangeBuf = grid->cellRangeBuf; r.cellEntryBuf = grid->cellEntryBuf;
//                    SceneBindings::make(r, grid->lightGrid.mode.z != 0 ? &grid->lightGrid : nullptr, ...)
//   readers          grid->lightGrid, grid->lightGridSeconds (the faces wait for lightGrid.mode.z)
//
// Owner: the renderer, through std::shared_ptr, on the main thread. Every member but the token is read and
// written on the main thread only; a background bake holds the grid weakly and reads nothing of it but the
// token, so a renderer freed before or during the bake ends it without a crash and without a line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/VectorTypes.hpp"
#include "pathtracer/RenderSettings.hpp"
#include "pathtracer/SceneBindings.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

namespace gpu {
class Buffer;
class CommandQueue;
class ComputePipelineState;
class Device;
} // namespace gpu

class BackgroundQueue;
class MainThreadQueue;

// Limits of the grid.
namespace LightGridLimits {
inline constexpr std::uint64_t maxCells = 2'000'000;
// Point-slot pairs of one slice (one command buffer), and the fewest cells a slice has.
inline constexpr std::uint64_t sliceWork = 40'000'000;
inline constexpr std::uint64_t minSliceCells = 64;
inline constexpr std::uint64_t largeWork = 625'000;
inline constexpr std::uint32_t maxInFlight = 4;
// Cell entries address lamps with 16 bits: more lamps than this refuse the grid (the light tree serves).
inline constexpr std::uint64_t maxLamps = 65536;
// Visibility tests (cells x points x lamp slots) one bake may take: about 30 s on 15 cores of a 2 GHz
// Xeon. The demo house takes 8 % of it; a scene file with thousands of lamps would otherwise bake for
// days, and its cell lists would cost more per vertex than the light tree that serves instead.
inline constexpr double maxBakeTests = 1e9;
// Seconds from a background request to its bake.
inline constexpr double backgroundDelay = 0.3;
} // namespace LightGridLimits

// Cells per axis covering [lo, hi] with cubes of side `cell`: ceil((hi - lo) / cell) in single precision,
// at least 1 and saturated at 2^32 - 1.
uint3 dimsFor(float cell, float3 lo, float3 hi);

// The box around the lit parts: the bounds of `points` (lamp centres and emissive-triangle corners) grown by
// 2 m sideways, down to at least -0.1 m and 0.5 m up, clipped to the core bounds widened by 0.75 m. None
// unless lo < hi on all three axes.
struct LightGridBox {
    float3 lo{0.0f}, hi{0.0f};
};
std::optional<LightGridBox> lightGridBox(std::span<const float3> points, float3 coreMin, float3 coreMax);

// The cells of a box: `cell` grows by 1.25x until the count fits LightGridLimits::maxCells.
struct LightGridGeometry {
    float3 origin{0.0f};
    float cell = 0.0f;
    uint3 dims{0u};
    std::uint32_t cells = 0;
};
LightGridGeometry lightGridGeometry(float cell, const LightGridBox& box);

// How the bake is cut into command buffers.
struct LightGridSlicing {
    std::uint32_t points = 0; // R, sample points per cell
    std::uint32_t slots = 0;  // lamps + 1
    std::uint64_t work = 0;   // R x slots
    std::uint64_t cellsPerSlice = 0;
    std::uint64_t slices = 0;
    std::uint32_t buffersInFlight = 0;
    std::uint32_t threadgroupWidth = 0; // t; threadgroups are (t, 64 / t, 1)
};
LightGridSlicing lightGridSlicing(std::uint64_t cells, std::int64_t rays, std::uint32_t lamps);

// Folds the counters of finished slices into the cells' ranges and lamp entries.
struct LightGridCompaction {
    std::uint32_t lampCount = 0;
    std::vector<uint4> ranges;
    std::vector<std::uint32_t> entries;
    std::int64_t solidCells = 0;
    std::int64_t maxEntries = 0;
    std::int64_t emissiveCells = 0;

    // `count` consecutive cells: `vis` holds count x (lampCount + 1) counters, `valid` count counters.
    // Throws RendererError when the entries would outgrow the 32-bit indices of the ranges.
    void append(const std::uint32_t* vis, const std::uint32_t* valid, std::size_t count);
};

// What a request reads of the renderer; captured when the request is made.
struct LightGridInputs {
    using Log = std::function<void(const std::string&)>;

    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::CommandQueue> queue; // the renderer's own queue
    std::shared_ptr<gpu::ComputePipelineState> pipeline;
    // The current scene's bindings, made after the grid has been turned off; none without a scene.
    std::function<std::optional<SceneBindings>()> sceneBindings;
    // The box is made from the lamp records and the emissive triangles' corners.
    std::shared_ptr<gpu::Buffer> lightBuf, emTriBuf, opPos, opIdx;
    std::int64_t lightCount = 0;
    std::int64_t emissiveCount = 0;
    std::int64_t glassTriangles = 0;
    float3 coreBoundsMin{3.4028235e38f};
    float3 coreBoundsMax{-3.4028235e38f};
    NEEMode neeMode = NEEMode::cell;
    float lightGridCell = 0.25f;
    std::int64_t lightGridRays = 32;
    bool asyncLightGrid = false;
    Log log;
    // Where a background bake posts its installation or warning, and where it runs; the process's own when
    // null. Both must outlive the bake.
    MainThreadQueue* mainQueue = nullptr;
    BackgroundQueue* backgroundQueue = nullptr;
    double backgroundDelay = LightGridLimits::backgroundDelay;
};

class LightGrid final : public std::enable_shared_from_this<LightGrid> {
    struct Token {};

public:
    using Clock = std::chrono::steady_clock;

    explicit LightGrid(Token) {}
    static std::shared_ptr<LightGrid> make() { return std::make_shared<LightGrid>(Token{}); }

    // A new request: turns the installed grid off at once, then bakes at once (the default) or, with
    // `asyncLightGrid`, schedules a background bake. Throws RendererError::buildFailed: in background mode
    // only for what fails before scheduling (no scene, counter buffers).
    void buildLightGrid(const LightGridInputs& inputs);

    // The second queue of background bakes, made on first use; null when the device cannot make one.
    const std::shared_ptr<gpu::CommandQueue>& bakeQueueOn(gpu::Device& device);

    // The installed grid's geometry and validity (mode.z 1 once installed).
    GPULightGridParams lightGrid{};
    std::shared_ptr<gpu::Buffer> cellRangeBuf, cellEntryBuf;
    // Seconds from the request to the installation of the current grid; 0 while none is installed.
    double lightGridSeconds = 0;
    // Count of requests; a bake's result is installed only while its request's token is current.
    std::atomic<std::int64_t> lightGridToken{0};
    std::shared_ptr<gpu::CommandQueue> bakeQueue;

    // What a finished bake hands to the installation.
    struct BakeResult {
        std::shared_ptr<gpu::Buffer> ranges, entries;
        GPULightGridParams grid{};
        std::string line;
        Clock::time_point start;
    };

private:
    // On the main thread: installs `result` when `token` is still current and both buffers exist.
    void install(std::int64_t token, const BakeResult& result, const LightGridInputs::Log& log);
};

} // namespace qm
