// The vertex and fragment functions of the realtime frame: pre-pass, main pass, light fittings, glass and
// sky.
#include <cmath>

#include "gpu/RayQuery.hpp"
#include "gpu/Texture.hpp"
#include "shaders/MinMax.hpp"
#include "shaders/RasterPassFunctions.hpp"
#include "shaders/RasterReflections.hpp"
#include "shaders/RasterSurface.hpp"

namespace qm {

namespace {

namespace VB = RasterVertexBinding;
namespace PB = RasterPrepassBinding;
namespace MT = RasterMainTexture;

// Exposure is applied here, just before the clamp, so callers pass unexposed light. The main pass,
// the fittings, the glass and the sky all return their colour through this, so none of them writes
// a value above kHalfRadianceCap.
float4 capped(float3 c, float exposure) {
    return float4(clampNum(c * exposure, 0.0f, kHalfRadianceCap), 1.0f);
}

// The interpolated normal, normalised, on the side of the facing geometric normal ng; ng when degenerate.
float3 sideNormal(float3 n, float3 ng) {
    const float len = glm::length(n);
    // Written as a negated comparison so that a NaN length also falls back to ng. A zero normal
    // arrives here when rasterVS finds no normal buffer, which makes such geometry flat shaded.
    if (!(len > 1e-6f)) return ng;
    const float3 ns = n / len;
    // Turning the normal to the side of ng lets two-sided surfaces shade correctly whichever face
    // is seen, since ng has already been flipped toward the eye.
    return glm::dot(ns, ng) < 0.0f ? -ns : ns;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Opaque surfaces
// ---------------------------------------------------------------------------------------------------------
RVOut rasterVS(const gpu::ArgumentTable& a, std::uint32_t vid) {
    const RasterUniforms& U = a.requireConstant<RasterUniforms>(VB::U);
    const float3 p = a.element<const packed_float3>(VB::opPos, vid);
    RVOut o;
    o.pos = U.viewProj * float4(p, 1.0f);
    o.wpos = p;
    // Normals and texture coordinates are optional: an empty buffer gives zeros instead of a
    // failed read. The zero normal is what sideNormal later replaces with the geometric one.
    o.nrm = a.length(VB::opNrm) ? float3(a.element<const packed_float3>(VB::opNrm, vid)) : float3(0.0f);
    o.uv = a.length(VB::opUV) ? a.element<const float2>(VB::opUV, vid) : float2(0.0f);
    return o;
}

// Stores what later passes need to recognise a surface: the viewer-facing normal with the eye
// distance in w, then the base colour with roughness and metalness packed into one code. The
// distance is measured along the view ray and is not a depth-buffer value, so readers must compare
// it with a length from the eye.
GBufOut rasterPrepassFS(const gpu::FragmentInput<RVOut>& f, const gpu::ArgumentTable& a) {
    const RasterUniforms& U = a.requireConstant<RasterUniforms>(RasterBinding::U);
    const std::uint32_t prim = f.primitiveId;
    const float2 gx = f.dfdx(f.in.uv), gy = f.dfdy(f.in.uv);
    const float3 vd = f.in.wpos - float3(U.camPos);
    const float dist = glm::length(vd);
    // The floor on the divisor keeps d finite when a fragment lies at the eye itself; d is then
    // close to zero instead of NaN.
    const float3 d = vd / std::fmax(dist, 1e-6f);
    const auto* P = a.requireBuffer<const packed_float3>(PB::opPos, 1);
    // The length asked for covers this triangle's three indices: triangle 4 uses entries 12 to 14
    // and so needs 15.
    const auto* I = a.requireBuffer<const std::uint32_t>(PB::opIdx, std::size_t(prim) * 3 + 3);
    const float3 ng = facing(triGeomNormal(P, I, prim), d);
    const float3 ns = sideNormal(f.in.nrm, ng);
    const uint2 info = a.element<const uint2>(PB::opInfo, prim);
    const Material& m = a.element<const Material>(PB::mats, info.x);
    const float4 base = rasterBaseColor(a.texture(RasterBinding::baseTex), m, f.in.uv, gx, gy);
    return {float4(ns, dist), float4(float3(base), roughMetalCode(m.params.x, m.params.y))};
}

// Shades an opaque fragment from three sources: its own emission, direct light (the sun evaluated
// here, the lamps read from half-resolution textures) and ambient light from the half-resolution
// pass. The terms stay separate until the final switch so that the raw views can show them singly.
float4 rasterFS(const gpu::FragmentInput<RVOut>& f, const gpu::ArgumentTable& a) {
    const RasterScene RS = rasterSceneData(a);
    const RasterUniforms& R = RS.R;
    const SceneData& S = RS.S;
    const gpu::Texture& gbuf = a.requireTexture(MT::gbuf);
    const gpu::Texture& ambD = a.requireTexture(MT::ambD);
    const gpu::Texture& ambS = a.requireTexture(MT::ambS);
    const gpu::Texture& aoTex = a.requireTexture(MT::ao);
    const gpu::Texture& lampTex = a.requireTexture(MT::lamp);
    const gpu::Texture& lampSpecTex = a.requireTexture(MT::lampSpec);
    const std::uint32_t view = R.counts.w;

    // Geometry.
    const std::uint32_t prim = f.primitiveId;
    const float2 gx = f.dfdx(f.in.uv), gy = f.dfdy(f.in.uv);
    const uint2 info = a.element<const uint2>(RasterBinding::opInfo, prim);
    const Material& m = a.element<const Material>(RasterBinding::mats, info.x);
    const float3 x = f.in.wpos;
    const float3 vd = x - float3(R.camPos);
    const float dist = glm::length(vd);
    const float3 d = vd / std::fmax(dist, 1e-6f);
    // The result is dropped on purpose: the call states the index count needed before
    // triGeomNormal reads through the raw pointer in S.
    a.requireBuffer<const std::uint32_t>(RasterBinding::opIdx, std::size_t(prim) * 3 + 3);
    const float3 nw = triGeomNormal(S.opPos, S.opIdx, prim);
    // The side is kept as a flag because ng is flipped toward the eye below, while surfaceEmission
    // still has to know which face is seen.
    const bool front = glm::dot(nw, d) < 0.0f;
    const float3 ng = front ? nw : -nw;
    float3 ns = sideNormal(f.in.nrm, ng);
    float3 base = float3(rasterBaseColor(RS.baseTex, m, f.in.uv, gx, gy));

    const float3 Lo = surfaceEmission(S, R.lightInfo.y, m, info, front);
    const float3 wo = -d;
    // An interpolated normal can tilt away from the viewer near silhouettes. Falling back to ng
    // keeps v.z from going negative before it is used in the table lookups. This must come before
    // the basis is built, as fr, v and the sun's local direction all depend on ns.
    if (glm::dot(wo, ns) <= 1e-4f) ns = ng;
    const Basis fr = makeBasis(ns);
    const float3 v = toLocal(fr, ns, wo);

    // The floor keeps the specular lobe from shrinking to a point. It applies to the BSDF and the
    // albedo lookup; the mirror test below uses the unclamped material value.
    const float r = std::fmax(m.params.x, 0.03f);
    float metallic = clampNum(m.params.y, 0.0f, 1.0f);
    // The irradiance view swaps in a grey non-metal before the BSDF is built, so the direct and
    // ambient terms both follow. Metalness 0 also rules out the mirror path. Emission was computed
    // earlier from the real material and is unchanged.
    if (view == RasterViewRaw::irradiance) {
        base = float3(0.8f);
        metallic = 0.0f;
    }
    const BSDF bs = makeBSDF(S.dfg, S.dfgAvg, base, metallic, r, v.z);
    // The ambient pass knows the material only by its stored code: decide from the same rounded value.
    const bool mirrorLike = metallic > 0.5f && mirrorLikeMaterial(m.params.x, m.params.y, R.misc.y);

    // The half-resolution terms, upsampled by depth and normal.
    const float4 wp = f.position();
    // The taps are chosen once from distance and normal, then reused for the five textures below,
    // so diffuse, specular, lamp and occlusion values come from the same texels with the same
    // weights.
    const HalfResTaps T = halfResTaps(gbuf, float2(wp.x, wp.y), dist, ns, float2(R.viewport.z, R.viewport.w),
                                      float2(R.viewport.x, R.viewport.y));
    const float3 Ed(tapSum(T, ambD));
    const float3 Es(tapSum(T, ambS));
    const float3 El(tapSum(T, lampTex));
    const float3 Sl(tapSum(T, lampSpecTex));
    const float ao = tapSum(T, aoTex).x;
    // Blends from no occlusion to the full measured value by params.z. With ao 0.4 and a strength
    // of 0.5 this gives 1 - 0.6 * 0.5 = 0.7.
    const float aoK = 1.0f + (ao - 1.0f) * R.params.z;

    // Direct light: the sun with one shadow ray, then the lamps.
    float3 direct(0.0f);
    const float3 sunDir(R.sunDir);
    // The test uses the geometric normal, so a bent shading normal cannot let the sun light a face
    // that is turned away from it.
    if (!(R.lightInfo.w & RASTER_OFF_SUN) && R.sunIllum.w > 0.0f && glm::dot(sunDir, ng) > 0.0f) {
        const float3 l = toLocal(fr, ns, sunDir);
        float3 fl = bsdfEvalDiffuse(bs, v, l);
        // Mirror-like metals take no analytic highlight, from the sun here or from the lamps
        // below; their specular light comes through Es.
        if (!mirrorLike) fl += specEvalWide(bs, v, l, 0.0047f);
        // The shadow ray is traced after the BSDF is known, so a fragment that would reflect
        // nothing toward the eye costs no ray.
        if (maxComp(fl) > 0.0f)
            direct += fl * l.z * float3(R.sunIllum) *
                      shadowTransmittance(RS.opAS, RS.glassAS, S, offsetRay(x, ng), sunDir, BIG);
    }
    // The share of light the specular layer reflects toward the viewer. Diffuse terms are scaled
    // by one minus this, so the two layers together do not return more than arrives.
    const float3 esv = specDirAlbedo(S.dfg, bs.F0, v.z, r);
    const float3 baseDiff = base * (1.0f - metallic);
    if (!(R.lightInfo.w & RASTER_OFF_LAMPS)) {
        // El is irradiance, so it needs the diffuse albedo and 1/pi to become radiance. For base
        // 0.8 and metalness 0.25 the diffuse albedo is 0.6. Sl is added as it is, with no further
        // material factor.
        direct += baseDiff * (float3(1.0f) - esv) * INV_PI * El;
        if (!mirrorLike) direct += Sl;
    }

    // Ambient light; a traced mirror reflection is not occluded.
    float3 ambient = baseDiff * (float3(1.0f) - esv) * INV_PI * Ed * aoK;
    // With mirrors switched off, a mirror-like surface takes the other branch and its specular
    // term is darkened by occlusion like that of other materials.
    if (mirrorLike && !(R.lightInfo.w & RASTER_OFF_MIRRORS))
        ambient += esv * Es;
    else
        ambient += esv * Es * aoK;

    const float exposure = R.camPos.w;
    switch (view) {
    case RasterViewRaw::ao:
        // Exposure is already multiplied in, hence the 1.0 passed to capped; passing the real
        // exposure would apply it twice.
        return capped(float3(aoK * R.params.x * 0.18f * exposure), 1.0f);
    case RasterViewRaw::direct:
        // Emission is part of both the direct and the ambient view, so adding those two images
        // counts it twice compared with the full one.
        return capped(Lo + direct, exposure);
    case RasterViewRaw::ambient:
        return capped(Lo + ambient, exposure);
    default:
        return capped(Lo + direct + ambient, exposure);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Auxiliary triangles: the frosted-glass pre-pass and the light fittings
// ---------------------------------------------------------------------------------------------------------
float4 widenStrip(const float4x4& viewProj, float2 vp, const Light& L, float3 p, float4 clip, float& scale) {
    // Set before the early returns, so a strip that needs no widening, or cannot be measured,
    // keeps its full brightness.
    scale = 1.0f;
    // The lamp is described by its centre and two half-extent vectors; centre plus and minus hv
    // are the midpoints of the two long edges being pushed apart.
    const float3 c = lightCentre(L), hu(L.uArea), hv(L.vExp);
    const float4 pc = viewProj * float4(c, 1.0f), pa = viewProj * float4(c + hu, 1.0f);
    const float4 pp = viewProj * float4(c + hv, 1.0f), pm = viewProj * float4(c - hv, 1.0f);
    // A point at or behind the eye plane has no usable perspective divide, so the strip is then
    // left unwidened.
    if (!(pc.w > 1e-4f && pa.w > 1e-4f && pp.w > 1e-4f && pm.w > 1e-4f)) return clip;
    // vp is half the viewport size, which turns the -1 to 1 range into pixels. The origin does not
    // matter because the results are used as differences.
    const auto screen = [vp](float4 q) { return float2(q.x, q.y) / q.w * vp; };
    const float2 sc = screen(pc), sa = screen(pa);
    const float2 ax = sa - sc;
    const float axLen = glm::length(ax);
    // The direction across the strip on screen. When the long axis is seen end on it projects to
    // almost nothing, and the vertical direction stands in for it.
    const float2 perp = axLen > 1e-6f ? float2(-ax.y, ax.x) / axLen : float2(0.0f, 1.0f);
    const float2 across = screen(pp) - screen(pm);
    const float wpx = std::fabs(glm::dot(across, perp));
    if (!(wpx < 1.5f)) return clip;
    // Decides in world space which long edge this vertex belongs to. The next line flips the sign
    // when hv projects against perp, so vertices move outward and not toward each other.
    float side = glm::dot(p - c, hv) >= 0.0f ? 1.0f : -1.0f;
    if (glm::dot(screen(pp) - sc, perp) < 0.0f) side = -side;
    // Each edge moves by half the missing width: a strip 0.5 pixels wide shifts 0.5 on both sides
    // and becomes 1.5. Dividing by vp and multiplying by clip.w turns pixels back into clip units,
    // since the later perspective divide removes w again.
    const float2 shift = perp * (side * (1.5f - wpx) * 0.5f) / vp * clip.w;
    clip.x += shift.x;
    clip.y += shift.y;
    // Dims the widened strip by the factor it grew, so its total light stays about the same: 0.5
    // pixels gives a third. The 0.02 floor leaves an edge-on strip a faint trace of about 0.013
    // instead of nothing.
    scale = std::fmax(wpx, 0.02f) / 1.5f;
    return clip;
}

AuxVOut rasterAuxVS(const gpu::ArgumentTable& a, std::uint32_t vid) {
    const RasterUniforms& U = a.requireConstant<RasterUniforms>(VB::U);
    const float3 p = a.element<const packed_float3>(VB::auxPos, vid);
    AuxVOut o;
    o.pos = U.viewProj * float4(p, 1.0f);
    o.wpos = p;
    o.scale = 1.0f;
    // Every auxiliary triangle has its own three vertices.
    const uint2 info = a.element<const uint2>(VB::auxInfo, vid / 3);
    // What info.y indexes depends on the kind in info.x: a light for a fitting, a material for
    // glass. Widening moves o.pos but not o.wpos, so the fragment stage still shades points on the
    // real lamp.
    if (info.x == AUX_LIGHT && a.length(VB::lights)) {
        const Light& L = a.element<const Light>(VB::lights, info.y);
        if (lightShape(L) == LIGHT_QUAD)
            o.pos = widenStrip(U.viewProj, float2(U.viewport.x, U.viewport.y) * 0.5f, L, p, o.pos, o.scale);
    }
    return o;
}

GBufOut rasterPrepassGlassFS(const gpu::FragmentInput<AuxVOut>& f, const gpu::ArgumentTable& a) {
    const RasterUniforms& U = a.requireConstant<RasterUniforms>(RasterBinding::U);
    const std::uint32_t prim = f.primitiveId;
    const uint2 info = a.element<const uint2>(PB::auxInfo, prim);
    const Material& m = a.element<const Material>(PB::mats, info.y);
    // Only frosted panes rough enough to hide what lies behind them.
    if (info.x != AUX_GLASS || !(m.extra.y >= 0.333f)) {
        // The limit matches the one in rasterGlassFS, where a roughness of 0.333 leaves 1 - 3 *
        // 0.333 = 0.001 of the background. Change both together, or panes will be hidden in one
        // pass and transparent in the other.
        f.discardFragment();
        return {};
    }
    const float3 vd = f.in.wpos - float3(U.camPos);
    const float dist = glm::length(vd);
    const float3 d = vd / std::fmax(dist, 1e-6f);
    const auto* P = a.requireBuffer<const packed_float3>(PB::auxPos, 1);
    const auto* I = a.requireBuffer<const std::uint32_t>(PB::auxIdx, std::size_t(prim) * 3 + 3);
    const float3 ng = facing(triGeomNormal(P, I, prim), d);
    // kFrostedCode takes the place of the roughness and metalness code that opaque surfaces store
    // in this channel.
    return {float4(ng, dist), float4(float3(m.baseColor), kFrostedCode)};
}

float4 rasterProxyFS(const gpu::FragmentInput<AuxVOut>& f, const gpu::ArgumentTable& a) {
    const RasterScene RS = rasterSceneData(a);
    const RasterUniforms& R = RS.R;
    // The fittings' draw starts after the glass triangles.
    const std::uint32_t tri = f.primitiveId + std::uint32_t(R.misc.w);
    const uint2 info = a.element<const uint2>(RasterBinding::auxInfo, tri);
    const float3 eye(R.camPos);
    const float3 d = glm::normalize(f.in.wpos - eye);
    float3 L(0.0f);
    if (info.x == AUX_LIGHT) {
        const Light& lamp = a.element<const Light>(RasterBinding::lights, info.y);
        const bool sphere = lightShape(lamp) == LIGHT_SPHERE;
        // Only a sphere lamp's analytic sphere emits; its proxy encloses it.
        if (sphere) {
            const float3 oc = eye - lightCentre(lamp);
            const float rr = lamp.normalRadius.w;
            const float bq = glm::dot(oc, d), cq = glm::dot(oc, oc) - rr * rr;
            // A negative discriminant means the view ray misses the sphere. With the eye 5 from
            // the centre and radius 1, cq is 24; a ray passing at 0.5 gives 24.75 - 24 and stays,
            // one at 1.5 gives 22.75 - 24 and is dropped. An eye inside the sphere has cq at or
            // below 0 and discards nothing.
            if (bq * bq - cq < 0.0f && cq > 0.0f) {
                f.discardFragment();
                return float4(0.0f);
            }
        }
        L = lightLe(lamp, d);
        // The fitting also reflects like an opal diffuser of albedo 0.8.
        const float3 n =
            sphere ? glm::normalize(f.in.wpos - lightCentre(lamp)) : facing(lightNormal(lamp), d);
        // The probes are sampled 2 cm off the surface, on the side the normal points to.
        const ProbeLookup pl = probeGather(RS, f.in.wpos + n * 0.02f, n);
        L += 0.8f * INV_PI * shIrradiance(pl.c0, pl.c1, pl.c2, pl.c3, n);
    }
    // The scale undoes the extra area from widenStrip; it is 1 for spheres and for strips that
    // were wide enough.
    return capped(L * f.in.scale, R.camPos.w);
}

// ---------------------------------------------------------------------------------------------------------
// Glass
// ---------------------------------------------------------------------------------------------------------
GlassVOut rasterGlassVS(const gpu::ArgumentTable& a, std::uint32_t vid) {
    // Probe lookups run per vertex and are interpolated over the pane. Both sides are gathered
    // because the vertex stage does not decide which face is seen; rasterGlassFS picks one set by
    // its facing test.
    const RasterScene RS = rasterSceneData(a);
    const RasterUniforms& R = RS.R;
    const SceneData& S = RS.S;
    const float3 p = a.element<const packed_float3>(RasterBinding::auxPos, vid);
    GlassVOut o;
    o.pos = R.viewProj * float4(p, 1.0f);
    o.wpos = p;
    // The pane's probes are looked up just inside its triangle, 10 cm off each face.
    const std::uint32_t t = vid / 3;
    a.requireBuffer<const std::uint32_t>(RasterBinding::auxIdx, std::size_t(t) * 3 + 3);
    const float3 n = triGeomNormal(S.auxPos, S.auxIdx, t);
    const float3 centroid =
        (float3(a.element<const packed_float3>(RasterBinding::auxPos, S.auxIdx[3 * t])) +
         float3(a.element<const packed_float3>(RasterBinding::auxPos, S.auxIdx[3 * t + 1])) +
         float3(a.element<const packed_float3>(RasterBinding::auxPos, S.auxIdx[3 * t + 2]))) /
        3.0f;
    // Moves the lookup point 5 percent of the way to the centroid, so a corner 1 m from it samples
    // 5 cm inward, away from whatever borders the pane.
    const float3 q = p + (centroid - p) * 0.05f;
    const ProbeLookup fl = probeGather(RS, q + n * 0.1f, n);
    const ProbeLookup bl = probeGather(RS, q - n * 0.1f, -n);
    o.f0 = fl.c0, o.f1 = fl.c1, o.f2 = fl.c2, o.f3 = fl.c3;
    o.b0 = bl.c0, o.b1 = bl.c1, o.b2 = bl.c2, o.b3 = bl.c3;
    o.far = float3(0.0f);
    const uint2 info = a.element<const uint2>(RasterBinding::auxInfo, t);
    const Material& m = a.element<const Material>(RasterBinding::mats, info.y);
    // The light beyond the pane is gathered for frosted glass alone, from 3 cm behind it along the
    // view ray. The fragment stage uses it when no half-resolution texel matches the pane.
    if (m.extra.y > 0.0f) {
        const float3 dd = glm::normalize(q - float3(R.camPos));
        const ProbeLookup pf = probeGatherVis(RS, q + dd * 0.03f, dd);
        o.far = shRadiance(pf.c0, pf.c1, pf.c2, pf.c3, dd);
    }
    return o;
}

GlassOut rasterGlassFS(const gpu::FragmentInput<GlassVOut>& f, const gpu::ArgumentTable& a) {
    const RasterScene RS = rasterSceneData(a);
    const RasterUniforms& R = RS.R;
    const SceneData& S = RS.S;
    const std::uint32_t pass = a.requireConstant<std::uint32_t>(RasterBinding::glassPass);
    const std::uint32_t prim = f.primitiveId;
    const uint2 info = a.element<const uint2>(RasterBinding::auxInfo, prim);
    const Material& gm = a.element<const Material>(RasterBinding::mats, info.y);
    // Pass 0 draws the hiding frosted panes with depth writes, pass 1 every other pane with the depth test
    // only: the result does not depend on the primitive order.
    const bool hiding = gm.extra.y >= 0.333f;
    // Both passes draw the same triangles, and this test hands each pane to exactly one of them.
    if (hiding != (pass == 0)) {
        f.discardFragment();
        return {};
    }
    const float3 x = f.in.wpos;
    const float3 eye(R.camPos);
    const float dist0 = glm::length(x - eye);
    const float3 d = (x - eye) / std::fmax(dist0, 1e-6f);
    a.requireBuffer<const std::uint32_t>(RasterBinding::auxIdx, std::size_t(prim) * 3 + 3);
    const float3 nw = triGeomNormal(S.auxPos, S.auxIdx, prim);
    const bool front = glm::dot(nw, d) < 0.0f;
    const float3 ng = front ? nw : -nw;
    const float3 c0 = front ? f.in.f0 : f.in.b0, c1 = front ? f.in.f1 : f.in.b1;
    const float3 c2 = front ? f.in.f2 : f.in.b2, c3 = front ? f.in.f3 : f.in.b3;

    const float cosI = clampNum(-glm::dot(d, ng), 0.0f, 1.0f);
    const float F = fresnelDielectric(cosI, gm.params.z);
    const float3 tint(gm.baseColor);

    // Reflection: the probes toward the mirror direction, plus the sun's glint.
    const float3 rdir = glm::reflect(d, ng);
    float3 Lr = shIrradiance(c0, c1, c2, c3, rdir) * INV_PI;
    const float3 sunDir(R.sunDir);
    // sunDir.w is a limit on one minus the cosine of the angle to the sun, so the shadow ray is
    // traced just where the mirrored view ray lands within that angle.
    if (R.sunIllum.w > 0.0f && 1.0f - glm::dot(rdir, sunDir) <= R.sunDir.w)
        Lr += float3(R.sunRadiance) *
              shadowTransmittance(RS.opAS, RS.glassAS, S, offsetRay(x, ng), sunDir, BIG);

    // The 2 x 2 half-resolution texels around the fragment.
    const float4 wp = f.position();
    const float2 halfSize(R.viewport.z, R.viewport.w);
    // Texel centres lie at half-integers, hence the 0.5. At a ratio of one half, pixel 10.5 maps
    // to 4.75: b is 4 and fr 0.75, so texels 4 and 5 weigh 0.25 and 0.75.
    const float2 hp = float2(wp.x, wp.y) * (halfSize / float2(R.viewport.x, R.viewport.y)) - 0.5f;
    const float2 b = glm::floor(hp), fr = hp - b;
    const int2 bi(int(b.x), int(b.y));
    const int2 hi = glm::max(int2(int(halfSize.x) - 1, int(halfSize.y) - 1), int2(0));

    if (!(gm.extra.y > 0.0f)) {
        // A clear pane: the reflection the ambient pass traced, where it belongs to this pane.
        const gpu::Texture& glassRefl = a.requireTexture(RasterMainTexture::glassRefl);
        float3 acc(0.0f);
        float ws = 0.0f;
        for (int k = 0; k < 4; ++k) {
            const int2 o(k & 1, k >> 1);
            const float4 g = glassRefl.read(uint2(glm::clamp(bi + o, int2(0), hi)));
            // A texel counts when it holds a positive distance within 1 percent plus 1 cm of this
            // fragment's, which is 5 cm at 4 m. This keeps reflections of other panes out.
            if (!(g.w > 0.0f) || !(std::fabs(g.w - dist0) <= 0.01f * dist0 + 0.01f)) continue;
            // The small constant keeps ws above zero when the one matching texel has a bilinear
            // weight of exactly 0.
            const float w = (o.x ? fr.x : 1.0f - fr.x) * (o.y ? fr.y : 1.0f - fr.y) + 0.001f;
            acc += float3(g) * w;
            ws += w;
        }
        // The traced result replaces the probe estimate and the sun's glint together; without a
        // match, both stay.
        if (ws > 0.0f) Lr = acc / ws;
    }

    float3 src = F * Lr;
    float3 trans = (1.0f - F) * tint;

    if (gm.extra.y > 0.0f) {
        // A frosted pane glows with the light from its far side and hides what lies behind as it roughens.
        const gpu::Texture& gbuf = a.requireTexture(RasterMainTexture::gbuf);
        const gpu::Texture& ambS = a.requireTexture(RasterMainTexture::ambS);
        const float tol = 0.01f * dist0 + 0.01f;
        float3 acc(0.0f);
        float ws = 0.0f;
        for (int k = 0; k < 4; ++k) {
            const int2 o(k & 1, k >> 1);
            const uint2 c(glm::clamp(bi + o, int2(0), hi));
            // gbuf holds the pane's own distance where the pre-pass drew it. Panes below the 0.333
            // limit were discarded there, so they normally find no match and use the probe light
            // instead.
            if (!(std::fabs(gbuf.read(c).w - dist0) <= tol)) continue;
            const float w = (o.x ? fr.x : 1.0f - fr.x) * (o.y ? fr.y : 1.0f - fr.y) + 0.001f;
            acc += float3(ambS.read(c)) * w;
            ws += w;
        }
        if (!(ws > 0.0f)) {
            // The pane's outline: any matching texel of the 4 x 4 block around.
            for (int oy = -1; oy <= 2; ++oy)
                for (int ox = -1; ox <= 2; ++ox) {
                    const uint2 c(glm::clamp(bi + int2(ox, oy), int2(0), hi));
                    if (!(std::fabs(gbuf.read(c).w - dist0) <= tol)) continue;
                    acc += float3(ambS.read(c));
                    ws += 1.0f;
                }
        }
        // The fallback light passes two glass faces, hence the squared Fresnel and tint factors.
        float3 glow = ws > 0.0f ? acc / ws : (1.0f - F) * (1.0f - F) * tint * tint * f.in.far;
        glow += frostedSunGlow(R, S, RS.opAS, RS.glassAS, x, ng, d, gm);
        // Roughness 0.1 keeps 0.7 of the background and adds 0.3 of the glow; from one third
        // upward nothing shows through.
        const float keep = clampNum(1.0f - 3.0f * gm.extra.y, 0.0f, 1.0f);
        src += glow * (1.0f - keep);
        trans *= keep;
    }
    // The second output is a factor on what lies behind, not light, so it gets neither exposure
    // nor the cap.
    return {capped(src, R.camPos.w), float4(trans, 1.0f)};
}

// ---------------------------------------------------------------------------------------------------------
// Sky
// ---------------------------------------------------------------------------------------------------------
SkyVOut rasterSkyVS(const gpu::ArgumentTable&, std::uint32_t vid) {
    // One oversized triangle covers the whole screen: its long edge runs through the corner (1,
    // 1), so there is no diagonal seam as with two triangles.
    static constexpr float kCorners[3][2] = {{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}};
    const std::uint32_t k = vid % 3;
    return {float4(kCorners[k][0], kCorners[k][1], 0.0f, 1.0f)};
}

float4 rasterSkyFS(const gpu::FragmentInput<SkyVOut>& f, const gpu::ArgumentTable& a) {
    const RasterUniforms& R = a.requireConstant<RasterUniforms>(RasterBinding::U);
    const float4 wp = f.position();
    const float2 ndc = float2(wp.x, wp.y) / float2(R.viewport.x, R.viewport.y) * 2.0f - 1.0f;
    // The offsets multiply camRight and camUp directly, so those vectors must already carry the
    // field of view and aspect ratio. The vertical term is subtracted because pixel rows grow
    // downward.
    const float3 d = glm::normalize(float3(R.camFwd) + ndc.x * float3(R.camRight) - ndc.y * float3(R.camUp));
    const float4* sky = a.length(RasterBinding::sky) ? a.buffer<const float4>(RasterBinding::sky) : nullptr;
    const std::size_t texels = a.count<float4>(RasterBinding::sky);
    RasterUniforms Rs = R;
    // The product is formed in size_t so that large dimensions cannot wrap in 32 bits and pass the
    // test. The sizes are cleared in a copy because the uniforms are constant.
    if (std::size_t(R.counts.y) * R.counts.z > texels)
        Rs.counts.y = Rs.counts.z = 0; // a short map reads black
    return capped(rasterSky(Rs, sky, d, true), R.camPos.w);
}

} // namespace qm

namespace qm {

void addRasterPassFunctions(gpu::ProgramTable& table) {
    // Passed to the three fragment functions that call discardFragment. A function that gains a
    // discard needs it as well.
    const gpu::FragmentFunctionOptions discards{true};
    table.addVertexFunction<&rasterVS>("rasterVS");
    table.addFragmentFunction<&rasterPrepassFS>("rasterPrepassFS");
    table.addVertexFunction<&rasterAuxVS>("rasterAuxVS");
    table.addFragmentFunction<&rasterPrepassGlassFS>("rasterPrepassGlassFS", discards);
    table.addFragmentFunction<&rasterFS>("rasterFS");
    table.addFragmentFunction<&rasterProxyFS>("rasterProxyFS", discards);
    table.addVertexFunction<&rasterGlassVS>("rasterGlassVS");
    table.addFragmentFunction<&rasterGlassFS>("rasterGlassFS", discards);
    table.addVertexFunction<&rasterSkyVS>("rasterSkyVS");
    table.addFragmentFunction<&rasterSkyFS>("rasterSkyFS");
}

} // namespace qm
