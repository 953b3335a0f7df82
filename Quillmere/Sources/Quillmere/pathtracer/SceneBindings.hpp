#pragma once
// The bindings of the current GPU scene for every kernel that works on it (path tracing, the light-grid
// bake, the probe bake): a snapshot made afresh for each encoder that holds its own references, so it stays
// valid while the renderer replaces its buffers. Made on the renderer's thread; applied wherever the encoder
// is filled.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "shaders/ShaderTypes.hpp"

namespace qm {

namespace gpu {
class AccelerationStructure;
class Buffer;
class ComputeEncoder;
class Texture;
} // namespace gpu

// The renderer's scene objects the bindings are made from; any of them may be missing.
struct SceneResources {
    std::shared_ptr<gpu::AccelerationStructure> opAS, auxAS, glassAS;
    std::shared_ptr<gpu::Buffer> opPos, opIdx, opInfo, opTri;
    std::shared_ptr<gpu::Buffer> auxPos, auxIdx, auxInfo;
    std::shared_ptr<gpu::Buffer> matBuf, lightBuf, nodeBuf, emTriBuf, emCdfBuf;
    std::shared_ptr<gpu::Buffer> skyBuf, skyRowCdf, skyColumns, skyGuide;
    std::shared_ptr<gpu::Buffer> dfgBuf, dfgAvgBuf;
    std::shared_ptr<gpu::Buffer> cellRangeBuf, cellEntryBuf;
    std::shared_ptr<gpu::Texture> texture; // the base-colour texture array
};

// Lamp-choice tuning from the settings at the moment the bindings are made.
struct LightChoiceTuning {
    float lightGridEps = 0.1f;
    float lightGridVisFloor = 0.2f;
    float lightGridOffset = 0.03f;
    float emissiveRoulette = 0.1f;
    std::uint32_t neeMode = NEE_CELL; // raw value of the settings' mode
    std::uint32_t risCandidates = 8;
};

struct SceneBindings {
    static constexpr std::size_t kFixedCount = 20;
    using Fixed = std::pair<std::shared_ptr<gpu::Buffer>, std::uint32_t>;

    std::shared_ptr<gpu::AccelerationStructure> opAS, auxAS, glassAS;
    std::array<Fixed, kFixedCount> fixed{};
    GPULightGridParams grid{};
    std::shared_ptr<gpu::Texture> texture;

    // None when any of the three acceleration structures is missing (no scene built yet). `lightGrid` is the
    // installed light-visibility grid's record, null before one exists: its geometry and validity are kept,
    // the tuning follows `tuning`.
    static std::optional<SceneBindings> make(const SceneResources& resources,
                                             const GPULightGridParams* lightGrid,
                                             const LightChoiceTuning& tuning);

    // Binds the structures at 1, 2 and 22, every fixed buffer at its index, the grid record as inline bytes
    // at 27 and the texture array at texture 0 when present. Leaves 0, 18 to 21 and 30 to the caller.
    void apply(gpu::ComputeEncoder& encoder) const;
};

} // namespace qm
