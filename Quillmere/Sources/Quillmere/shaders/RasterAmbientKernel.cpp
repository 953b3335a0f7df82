// The half-resolution ambient pass: probe irradiance and the reflection estimate, the traced reflection of
// the nearest clear pane, the light a frosted pane transmits, the lamps' light, and ambient occlusion.
#include <cmath>

#include "gpu/RayQuery.hpp"
#include "gpu/Texture.hpp"
#include "shaders/MinMax.hpp"
#include "shaders/RasterOcclusion.hpp"
#include "shaders/RasterPasses.hpp"
#include "shaders/RasterReflections.hpp"
#include "shaders/RasterSurface.hpp"

namespace qm {

namespace {

namespace T = RasterAmbientTexture;

// A frosted pane met by the pre-pass but not by the glass structure: its look from the albedo alone.
Material defaultFrostedPane(float3 albedo) {
    Material gm;
    gm.baseColor = float4(albedo, 1.0f);
    gm.params = float4(0.0f, 0.0f, 1.5f, 0.0f);
    gm.extra = float4(-1.0f, 0.35f, 0.0f, 0.0f);
    return gm;
}

// The light a frosted pane at x (normal n facing the eye, seen along d from the eye at distance g) passes
// toward the eye: the probes beyond its far face and the lamps there, through the pane's transmission lobe.
float3 frostedTransmitted(const RasterScene& RS, float3 eye, float3 d, float3 x, float3 n, float g,
                          float3 albedo) {
    const RasterUniforms& R = RS.R;
    Material gm = defaultFrostedPane(albedo);
    gpu::RayHit pane;
    if (RS.S.hasGlass) {
        pane = gpu::closestHit(RS.glassAS, eye, d, 0.0f, g + 0.05f);
        if (pane) gm = RS.S.mats[RS.S.auxInfo[pane.primitiveIndex].y];
    }
    const float aEff = frostedAlphaBothFaces(gm.extra.y);
    // The pane's far face: panes are thin boxes a few centimetres thick.
    float tFar = 0.0f;
    if (pane) {
        const float t = pane.distance;
        for (int i = 0; i < 4; ++i) {
            const gpu::RayHit h = gpu::closestHit(RS.glassAS, eye, d, t + 0.001f + tFar, t + 0.1f);
            if (!h || !(RS.S.mats[RS.S.auxInfo[h.primitiveIndex].y].extra.y > 0.0f)) break;
            tFar = h.distance - t;
        }
    }
    const float3 xb = x + d * (tFar + 0.01f);
    const ProbeLookup pf = probeGatherVis(RS, xb, d);
    // The probes' sharpened irradiance toward d: their linear radiance collapses toward zero with colour
    // fringes where the light beyond comes mostly from elsewhere.
    const float3 Lb = shIrradiance(pf.c0, pf.c1, pf.c2, pf.c3, d) * INV_PI;
    const float3 face =
        (1.0f - fresnelDielectric(clampNum(-glm::dot(d, n), 0.0f, 1.0f), gm.params.z)) * float3(gm.baseColor);
    float3 Lfar = face * face * Lb;
    if (!(R.lightInfo.w & RASTER_OFF_LAMPS)) {
        const Basis fr = makeBasis(n);
        const float3 gv = toLocal(fr, n, -d);
        Lfar += face * lampsThroughFrosted(RS, xb, -n, fr.t, fr.b, n, gv, aEff, gm.params.z,
                                           float3(gm.baseColor), pf.mask);
    }
    return Lfar;
}

} // namespace

void rasterAmbient(const gpu::ArgumentTable& a, const gpu::ThreadPosition& t) {
    gpu::Texture* gbuf = a.texture(T::gbuf);
    gpu::Texture* ambD = a.texture(T::ambD);
    gpu::Texture* ambS = a.texture(T::ambS);
    gpu::Texture* maskOut = a.texture(T::mask);
    gpu::Texture* aoRaw = a.texture(T::aoRaw);
    gpu::Texture* lampE = a.texture(T::lamp);
    gpu::Texture* albedoTex = a.texture(T::albedo);
    gpu::Texture* lampS = a.texture(T::lampSpec);
    gpu::Texture* glassRefl = a.texture(T::glassRefl);
    if (!gbuf || !ambD || !ambS || !maskOut || !aoRaw || !lampE || !albedoTex || !lampS || !glassRefl) return;

    RasterScene RS = rasterSceneData(a);
    // In this pass texture 0 is the geometry buffer; the base-colour array sits at its own slot.
    RS.baseTex = a.texture(T::baseTex);
    const RasterUniforms& R = RS.R;
    const std::uint32_t W = std::uint32_t(R.viewport.z), H = std::uint32_t(R.viewport.w);
    const uint2 p(t.threadPositionInGrid.x, t.threadPositionInGrid.y);
    if (p.x >= W || p.y >= H) return;

    const float4 g = gbuf->read(p);
    if (!(g.w > 0.0f)) {
        glassRefl->write(float4(0.0f), p);
        ambD->write(float4(0.0f), p);
        ambS->write(float4(0.0f), p);
        maskOut->write(uint4(0u), p);
        lampE->write(float4(0.0f), p);
        lampS->write(float4(0.0f), p);
        aoRaw->write(float4(1.0f), p);
        return;
    }

    // The pixel's view ray and surface.
    const float2 ndc = (float2(p) + 0.5f) / float2(float(W), float(H)) * 2.0f - 1.0f;
    const float3 d = glm::normalize(float3(R.camFwd) + ndc.x * float3(R.camRight) - ndc.y * float3(R.camUp));
    const float3 eye(R.camPos);
    const float3 x = eye + d * g.w;
    const float3 n = glm::normalize(float3(g));
    const ProbeLampLighting lighting{RS};

    const ProbeLookup pl = probeGatherVis(RS, x, n);
    float3 Ed, Es;
    shIrradiancePair(pl.c0, pl.c1, pl.c2, pl.c3, n, glm::reflect(d, n), Ed, Es);
    Es *= INV_PI;

    // The nearest clear pane in front of the surface reflects the scene traced once.
    float4 glass(0.0f);
    if (RS.S.hasGlass) {
        const gpu::RayHit h = gpu::closestHit(RS.glassAS, eye, d, 0.0f, 0.999f * g.w);
        if (h && !(RS.S.mats[RS.S.auxInfo[h.primitiveIndex].y].extra.y > 0.0f)) {
            const float3 xg = eye + d * h.distance;
            const float3 ngl = facing(triGeomNormal(RS.S.auxPos, RS.S.auxIdx, h.primitiveIndex), d);
            const float3 Lr = traceReflection(RS, lighting, offsetRay(xg, ngl), glm::reflect(d, ngl), true);
            glass = float4(clampNum(Lr, 0.0f, kHalfRadianceCap), h.distance);
        }
    }
    glassRefl->write(glass, p);

    const float4 albedo = albedoTex->read(p);
    if (frostedCode(albedo.w))
        Es = clampNum(frostedTransmitted(RS, eye, d, x, n, g.w, float3(albedo)), 0.0f, kHalfRadianceCap);

    ambD->write(float4(clampNum(Ed, 0.0f, kHalfRadianceCap), 0.0f), p);
    ambS->write(float4(clampNum(Es, 0.0f, kHalfRadianceCap), 0.0f), p);
    maskOut->write(pl.mask, p);

    LampHalfRes lamps;
    if (!(R.lightInfo.w & RASTER_OFF_LAMPS)) {
        const RoughMetal rm = decodeRoughMetal(albedo.w);
        const BSDF bs = makeBSDF(RS.S.dfg, RS.S.dfgAvg, float3(albedo), rm.metal ? 1.0f : 0.0f, rm.roughness,
                                 std::fmax(-glm::dot(d, n), 1e-4f));
        const bool mirrorLike = mirrorLikeCode(albedo.w, R.misc.y);
        lamps = lampHalfRes(RS, bs, x, n, -d, pl.mask, !mirrorLike);
        if (mirrorLike && !(R.lightInfo.w & RASTER_OFF_MIRRORS)) {
            const float3 Lm =
                traceReflection(RS, lighting, x + n * (0.002f + 0.0008f * g.w), glm::reflect(d, n), false);
            ambS->write(float4(clampNum(Lm, 0.0f, kHalfRadianceCap), 0.0f), p);
        }
    }
    lampE->write(float4(clampNum(lamps.E, 0.0f, kHalfRadianceCap), 0.0f), p);
    lampS->write(float4(clampNum(lamps.spec, 0.0f, kHalfRadianceCap), 0.0f), p);

    aoRaw->write(float4(ambientOcclusion(RS.opAS, R.params.y, p, x, n, g.w)), p);
}

void addRasterAmbientKernel(gpu::ProgramTable& table) {
    table.addKernel<&rasterAmbient>("rasterAmbient");
}

} // namespace qm
