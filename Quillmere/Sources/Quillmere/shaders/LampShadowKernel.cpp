/*
 * Fills a shadow atlas with lamp-to-surface distances, one texel per thread. Each thread picks its
 * lamp from the batch, turns its texel into a direction in that lamp's frame and casts a ray from
 * the lamp's position. The opaque hit comes first because its distance then caps the glass search,
 * so a frosted pane can only shorten the result. Threads share no writable state except the atlas,
 * where each lamp index has its own tile.
 */
#include "shaders/LampShadowKernel.hpp"

#include "gpu/RayQuery.hpp"
#include "gpu/Texture.hpp"
#include "shaders/LampLighting.hpp"
#include "shaders/RasterTypes.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

namespace {

// Clear panes a shadow-map ray passes before it gives up looking further.
constexpr int kMaxShadowMapPanes = 8;

void lampShadowGen(const gpu::ArgumentTable& a, const gpu::ThreadPosition& t) {
    namespace B = ShadowGenBinding;
    const ShadowGenParams* P = a.constant<ShadowGenParams>(B::params);
    const RLight* rl = a.buffer<const RLight>(B::rlights);
    gpu::Texture* atlas = a.texture(B::atlas);
    if (!P || !rl || !atlas) return;
    const std::uint32_t S = P->dims.x, count = P->dims.y, first = P->dims.z, T = P->dims.w;
    const uint3 g = t.threadPositionInGrid;
    // A zero T must stop here, since the tile arithmetic below divides by T * T.
    if (g.x >= S || g.y >= S || g.z >= count || T == 0) return;
    const std::size_t i = std::size_t(first) + g.z;
    if (i >= a.count<RLight>(B::rlights)) return;
    const RLight& L = rl[i];
    const float3 fU(L.frameU), fV(L.frameV), fW = glm::cross(fU, fV);
    // The half puts the sample at the texel's centre: with S = 4, g.x = 0 gives 0.125.
    const float3 e = octDecode((float2(float(g.x), float(g.y)) + 0.5f) / float(S));
    const float3 d = glm::normalize(e.x * fU + e.y * fV + e.z * fW);
    const float3 o(L.posIndex);

    const gpu::RayHit op = gpu::closestHit(a.accelerationStructure(B::opAS), o, d, 0.0f, 1e4f);
    float dist = op ? op.distance : 1e4f;
    const std::uint32_t* glassFlag = a.constant<std::uint32_t>(B::hasGlass);
    const gpu::AccelerationStructure* glassAS = a.accelerationStructure(B::glassAS);
    const uint2* auxInfo = a.buffer<const uint2>(B::auxInfo);
    const Material* mats = a.buffer<const Material>(B::mats);
    if (glassFlag && *glassFlag != 0 && glassAS && auxInfo && mats) {
        const std::size_t infoCount = a.count<uint2>(B::auxInfo), matCount = a.count<Material>(B::mats);
        float t0 = 0.0f;
        for (int pane = 0; pane < kMaxShadowMapPanes; ++pane) {
            const gpu::RayHit hit = gpu::closestHit(glassAS, o, d, t0, dist);
            if (!hit) break;
            // Frosted panes block lamp light like walls; clear ones pass it.
            const bool known = hit.primitiveIndex < infoCount && auxInfo[hit.primitiveIndex].y < matCount;
            // A pane whose info or material index is out of range counts as clear.
            if (known && mats[auxInfo[hit.primitiveIndex].y].extra.y > 0.0f) {
                dist = hit.distance;
                break;
            }
            // Restarting slightly beyond the pane keeps the next query from returning the same
            // hit.
            t0 = hit.distance + 1e-4f;
        }
    }

    const std::uint32_t perLayer = T * T;
    // With T = 4, lamp 21 lands in layer 1, tile 5, which is column 1, row 1.
    const std::uint32_t layer = std::uint32_t(i / perLayer);
    const std::uint32_t tile = std::uint32_t(i - std::size_t(layer) * perLayer);
    const uint2 px((tile % T) * S + g.x, (tile / T) * S + g.y);
    atlas->write(float4(dist, 0.0f, 0.0f, 0.0f), px, layer);
}

} // namespace

namespace GPUProgram {

void addLampShadowKernels(gpu::ProgramTable& table) {
    table.addKernel<&lampShadowGen>("lampShadowGen");
}

} // namespace GPUProgram

} // namespace qm
