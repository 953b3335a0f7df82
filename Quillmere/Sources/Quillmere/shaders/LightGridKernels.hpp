#pragma once
// The light-visibility grid bake: for every cell of one slice of the grid, R points in the cell are tested
// for free space and, from each free point, one shadow ray is sent to a sampled point of every lamp and one
// to a sampled point of the emissive surfaces. The kernel counts, per (cell, lamp) and per (cell, emissive
// surfaces), how many rays arrived, and per cell how many of its points were free; the host folds the counts
// into the cells' lamp lists.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

// One dispatch of the bake; 32 inline bytes at buffer index 18.
struct LightBakeParams {
    uint4 range{0u}; // x first cell of the dispatch, y cells in it (n), z points per cell (R), w slots
    uint4 info{0u};  // x lamp count, y emissive triangle count, z seed term, w 0
};
static_assert(sizeof(LightBakeParams) == 32 && std::is_standard_layout_v<LightBakeParams> &&
              std::is_trivially_copyable_v<LightBakeParams>);
static_assert(offsetof(LightBakeParams, range) == 0 && offsetof(LightBakeParams, info) == 16);

// The bake's own arguments besides the scene's binding table.
namespace LightBakeBinding {
inline constexpr std::uint32_t params = 18; // LightBakeParams
inline constexpr std::uint32_t vis = 19;    // n x slots counters: (local cell, slot) at cell x slots + slot
inline constexpr std::uint32_t valid = 20;  // n counters: free points of each local cell
} // namespace LightBakeBinding

// Points are at most this many per cell; the seed term is the slice's first cell plus this.
inline constexpr std::uint32_t LIGHT_BAKE_MAX_POINTS = 255;
inline constexpr std::uint32_t LIGHT_BAKE_SEED = 24301;
// The free-space probe's range (m).
inline constexpr float LIGHT_BAKE_PROBE_RANGE = 10000.0f;

// The scene and the dispatch as one bake thread sees them.
struct LightBakeContext {
    PTBuffers scene;
    LightBakeParams B;
    std::uint32_t* vis = nullptr;
    std::uint32_t* valid = nullptr;
    std::size_t opTriangles = 0; // opaque triangles addressable through the bound index buffer
    std::size_t opVertices = 0;
};

// Reads and checks the arguments of one dispatch; throws std::runtime_error (which fails the command buffer)
// when the parameters are missing or the counters, lamps or emissive records bound are shorter than the
// parameters say.
LightBakeContext lightBakeContext(const gpu::ArgumentTable& args);

// One thread: sample point `point` (tid.x) of local cell `localCell` (tid.y).
void lightGridBakePoint(const LightBakeContext& c, std::uint32_t point, std::uint32_t localCell);

// The kernel: a grid of R x n threads; threads outside it, or past the grid's last cell, return at once.
void lightGridBake(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group);

namespace GPUProgram {
// Registers `lightGridBake`.
void addLightGridKernels(gpu::ProgramTable& table);
} // namespace GPUProgram

} // namespace qm
