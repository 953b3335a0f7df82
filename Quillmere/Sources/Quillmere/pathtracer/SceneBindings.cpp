/*
 * Collects the scene's GPU objects and the lamp-choice tuning into one value and later writes that
 * value to a compute encoder. make pairs each buffer with its shader slot and merges the installed
 * grid's geometry with bounded tuning values. apply then works from the stored copy alone, so
 * settings changed in between do not reach an encoder filled from it.
 */
#include "pathtracer/SceneBindings.hpp"

#include <algorithm>

#include "gpu/ComputeEncoder.hpp"

namespace qm {

namespace {

// Clamps a tuning value; a value that is not a number takes the lower bound, never reaching the kernels.
float clampTuning(float x, float lo, float hi) {
    if (!(x >= lo)) return lo;
    return std::min(x, hi);
}

} // namespace

std::optional<SceneBindings> SceneBindings::make(const SceneResources& r, const GPULightGridParams* lightGrid,
                                                 const LightChoiceTuning& tuning) {
    if (!r.opAS || !r.auxAS || !r.glassAS) return std::nullopt;
    namespace B = PTBinding;
    SceneBindings s;
    s.opAS = r.opAS;
    s.auxAS = r.auxAS;
    s.glassAS = r.glassAS;
    // These pairs fill kFixedCount exactly; adding a buffer means raising that constant too.
    s.fixed = {{
        {r.nodeBuf, B::nodes},
        {r.dfgBuf, B::dfg},
        {r.dfgAvgBuf, B::dfgAvg},
        {r.cellRangeBuf, B::cellRange},
        {r.cellEntryBuf, B::cellEntry},
        {r.opPos, B::opPos},
        {r.opIdx, B::opIdx},
        {r.opTri, B::opTri},
        {r.opInfo, B::opInfo},
        {r.auxPos, B::auxPos},
        {r.auxIdx, B::auxIdx},
        {r.auxInfo, B::auxInfo},
        {r.matBuf, B::mats},
        {r.lightBuf, B::lights},
        {r.emTriBuf, B::emTris},
        {r.emCdfBuf, B::emCdf},
        {r.skyBuf, B::sky},
        {r.skyRowCdf, B::skyRowCdf},
        {r.skyColumns, B::skyColumns},
        {r.skyGuide, B::skyGuide},
    }};

    // Without a grid, these fields keep their defaults while the tuning below is still filled in.
    if (lightGrid) {
        s.grid.origin = lightGrid->origin;
        s.grid.dims = lightGrid->dims;
        s.grid.mode.z = lightGrid->mode.z;
        s.grid.mode.w = lightGrid->mode.w;
    }
    // The roulette value has a floor of 0.01, so it cannot reach zero.
    s.grid.params = float4(clampTuning(tuning.lightGridEps, 0.0f, 1.0f),
                           clampTuning(tuning.lightGridVisFloor, 0.0f, 1.0f), tuning.lightGridOffset,
                           clampTuning(tuning.emissiveRoulette, 0.01f, 1.0f));
    s.grid.mode.x = tuning.neeMode;
    // At least one candidate is kept, even when the setting is zero.
    s.grid.mode.y = std::max<std::uint32_t>(tuning.risCandidates, 1u);
    s.texture = r.texture;
    return s;
}

void SceneBindings::apply(gpu::ComputeEncoder& encoder) const {
    encoder.setAccelerationStructure(opAS, PTBinding::opAS);
    encoder.setAccelerationStructure(auxAS, PTBinding::auxAS);
    encoder.setAccelerationStructure(glassAS, PTBinding::glassAS);
    for (const auto& [buffer, index] : fixed) encoder.setBuffer(buffer, 0, index);
    encoder.setBytes(&grid, sizeof(grid), PTBinding::lgrid);
    if (texture) encoder.setTexture(texture, PTBinding::baseTex);
}

} // namespace qm
