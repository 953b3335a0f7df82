#include "shaders/ProbeKernels.hpp"

#include <algorithm>
#include <cmath>

#include "gpu/RayQuery.hpp"
#include "shaders/NextEventEstimation.hpp"
#include "shaders/PathIntegrator.hpp"
#include "shaders/Program.hpp"
#include "shaders/SceneData.hpp"
#include "shaders/Utility.hpp"

namespace qm {

std::uint32_t probeSeed(std::uint32_t p, std::uint32_t pass, std::uint32_t seedTerm) {
    return pcgHash(p * 9781u + pcgHash(pass * 0x9E3779B9u + seedTerm));
}

float3x3 arvoRotation(float3 u) {
    const float theta = TWO_PI * u.x, phi = TWO_PI * u.y, z = 2.0f * u.z;
    const float sz = std::sqrt(z);
    const float3 V(std::sin(phi) * sz, std::cos(phi) * sz, std::sqrt(2.0f - z));
    const float ct = std::cos(theta), st = std::sin(theta);
    const float3x3 R(float3(ct, -st, 0.0f), float3(st, ct, 0.0f), float3(0.0f, 0.0f, 1.0f)); // columns
    return (glm::outerProduct(V, V) - float3x3(1.0f)) * R;
}

float3 fibonacciDirection(std::uint32_t k, std::uint32_t m) {
    const float y = 1.0f - float(2 * k + 1) / float(m);
    const float r = std::sqrt(fmax(0.0f, 1.0f - y * y));
    const float a = float(k) * 2.39996322972865f;
    return float3(r * std::cos(a), y, r * std::sin(a));
}

namespace {

// The distance of the closest opaque surface along d (a closer glass pane replaces it), 1e4 when none.
float freeDistance(const PTBuffers& p, float3 o, float3 d) {
    const gpu::RayHit op = gpu::closestHit(p.opAS, o, d, 0.0f, BIG);
    float t = op ? op.distance : 1e4f;
    if (p.S.hasGlass) {
        const gpu::RayHit g = gpu::closestHit(p.glassAS, o, d, 0.0f, t);
        if (g && g.distance < t) t = g.distance;
    }
    return t;
}

// Whether a probe at v from light L's centre lies behind its emitter's plane by more than a quarter spacing
// (closer to the plane it may still see the emitter); a sphere has no such plane.
bool behindEmitter(const Light& L, float3 v, float spacing) {
    return lightShape(L) != LIGHT_SPHERE && glm::dot(v, lightNormal(L)) > 0.25f * spacing;
}

// Whether scene light L can be seen from a probe at x: at the probe, or not behind its emitter with no
// opaque triangle on the way to just short of the fitting.
bool lightSeenFromProbe(const PTBuffers& p, const Light& L, float3 x, float spacing) {
    const float3 v = lightCentre(L) - x;
    const float d = glm::length(v);
    if (d < 1e-4f) return true;
    if (behindEmitter(L, v, spacing)) return false;
    return !gpu::anyHit(p.opAS, x, v / d, 0.0f, fmax(d - 0.03f, 0.0f));
}

// A bucket of more lights than kMaskTestsPerBucket tests only that many, the nearest to the probe that face
// it, among at most kMaskCandidatesPerBucket lights spread evenly through the bucket (the light tree keeps
// a bucket's lights together in space). Every light of a scene of up to 1024 is tested, and a probe never
// reads more than 4096 lights nor traces more than 1024 rays for its mask: with 65536 lamps, testing all of
// them held the first bake of the demo house for five minutes.
constexpr std::uint32_t kMaskTestsPerBucket = 8;
constexpr std::uint32_t kMaskCandidatesPerBucket = 32;

// Whether bucket [lo, hi), bigger than kMaskTestsPerBucket, has a visible light among its nearest
// candidates in front of the probe (a light behind its emitter's plane is never visible).
bool bigBucketSeen(const PTBuffers& p, std::uint32_t lo, std::uint32_t hi, float3 x, float spacing) {
    float nearD2[kMaskTestsPerBucket];
    std::uint32_t nearL[kMaskTestsPerBucket];
    std::uint32_t k = 0;
    const std::uint32_t size = hi - lo;
    const std::uint32_t m = std::min(size, kMaskCandidatesPerBucket);
    for (std::uint32_t c = 0; c < m; ++c) {
        const std::uint32_t l =
            lo + std::uint32_t((std::uint64_t(2 * c + 1) * size) / (2 * std::uint64_t(m)));
        const Light& L = p.S.lights[l];
        const float3 v = lightCentre(L) - x;
        if (behindEmitter(L, v, spacing)) continue;
        const float d2 = glm::dot(v, v);
        if (!(d2 == d2)) continue;
        if (k == kMaskTestsPerBucket && !(d2 < nearD2[k - 1])) continue;
        // Insertion into the list sorted by distance, the farthest dropping out when it is full.
        std::uint32_t i = k < kMaskTestsPerBucket ? k++ : k - 1;
        for (; i > 0 && nearD2[i - 1] > d2; --i) {
            nearD2[i] = nearD2[i - 1];
            nearL[i] = nearL[i - 1];
        }
        nearD2[i] = d2;
        nearL[i] = l;
    }
    for (std::uint32_t i = 0; i < k; ++i)
        if (lightSeenFromProbe(p, p.S.lights[nearL[i]], x, spacing)) return true;
    return false;
}

// The light-mask bits of the scene lights visible from a probe at x.
uint4 probeLightMask(const PTBuffers& p, std::size_t lightRows, float3 x, float spacing, std::uint32_t nL) {
    uint4 bits(0u);
    const std::uint32_t n =
        std::min<std::uint32_t>(nL, std::uint32_t(std::min<std::size_t>(lightRows, 0xFFFFFFFFu)));
    if (n == 0 || !p.S.lights) return bits;
    const std::uint32_t B = std::min(nL, kMaskBitsMax);
    for (std::uint32_t b = 0; b < B; ++b) {
        const std::uint32_t lo = lightBucketLo(b, nL, B), hi = std::min(lightBucketLo(b + 1, nL, B), n);
        bool seen = false;
        if (hi - std::min(lo, hi) > kMaskTestsPerBucket) {
            seen = bigBucketSeen(p, lo, hi, x, spacing);
        } else {
            for (std::uint32_t l = lo; l < hi && !seen; ++l)
                seen = lightSeenFromProbe(p, p.S.lights[l], x, spacing);
        }
        if (seen) bits[b >> 5] |= 1u << (b & 31);
    }
    return bits;
}

template <NeeVariant V>
void probeBakeGroup(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group) {
    const PTBuffers p = ptSceneData(a);
    const Uniforms& U = p.U;
    const ProbeParams* Pp = a.constant<ProbeParams>(ProbeBinding::bakeParams);
    float4* acc = a.buffer<float4>(ProbeBinding::bakeAcc);
    float4* freeD = a.buffer<float4>(ProbeBinding::bakeFree);
    std::uint32_t* masks = a.buffer<std::uint32_t>(ProbeBinding::bakeMasks);
    if (!Pp || !acc) return;
    const ProbeParams P = *Pp;
    const std::size_t accCount = a.count<float4>(ProbeBinding::bakeAcc);
    const std::size_t freeCount = freeD ? a.count<float4>(ProbeBinding::bakeFree) : 0;
    const std::size_t maskCount = masks ? a.count<std::uint32_t>(ProbeBinding::bakeMasks) : 0;
    const std::size_t lightRows = p.S.lights ? a.count<Light>(PTBinding::lights) : 0;
    const std::uint32_t m = P.pass.z;
    const std::uint32_t words = std::min(P.lights.y, kMaskWordsMax);
    const float h = P.origin.w;

    PathStart ps;
    ps.coneW = 0.0f;
    ps.coneSpread = 0.1f;
    ps.clampFrom = 1;
    ps.maxDepth = U.dims.w > 1 ? U.dims.w - 1 : 1;
    ps.rrDepth = U.flags.y > 1 ? U.flags.y - 1 : 1;
    ps.anyRough = true;
    ps.skipDirect = true;
    ps.glassGuides = false;

    group.forEachThread([&](const gpu::ThreadPosition& t) {
        const std::uint32_t i = t.threadPositionInGrid.x;
        if (i >= P.pass.y) return;
        const std::uint32_t pr = P.pass.x + i;
        if (pr >= P.dims.w || P.dims.x == 0 || P.dims.y == 0) return;
        const std::size_t q = pr;
        if (5 * q + 5 > accCount) return;
        const float3 x = float3(P.origin) + float3(probeCoords(pr, P.dims)) * h;
        std::uint32_t seed = probeSeed(pr, P.pass.w, U.flags.z);

        if (P.pass.w == 0) {
            if (2 * q + 2 <= freeCount) {
                freeD[2 * q] =
                    float4(freeDistance(p, x, float3(1, 0, 0)), freeDistance(p, x, float3(0, 1, 0)),
                           freeDistance(p, x, float3(0, 0, 1)), 0.0f);
                freeD[2 * q + 1] =
                    float4(freeDistance(p, x, float3(-1, 0, 0)), freeDistance(p, x, float3(0, -1, 0)),
                           freeDistance(p, x, float3(0, 0, -1)), 0.0f);
            }
            if (words > 0 && q * P.lights.y + words <= maskCount) {
                const uint4 bits = probeLightMask(p, lightRows, x, h, P.lights.x);
                for (std::uint32_t w = 0; w < words; ++w) masks[q * P.lights.y + w] = bits[w];
            }
        }

        const float3x3 rot = arvoRotation(rnd3(seed));
        float3 c0(0.0f), c1(0.0f), c2(0.0f), c3(0.0f);
        float back = 0.0f, nearest = BIG;
        for (std::uint32_t k = 0; k < m; ++k) {
            const float3 d = glm::normalize(rot * fibonacciDirection(k, m));
            const PathOut path =
                tracePath<false, V>(U, p.S, p.opAS, p.auxAS, p.glassAS, p.baseTex, x, d, ps, seed);
            const float3 L = badVec(path.L) ? float3(0.0f) : path.L;
            c0 += 0.282095f * L;
            c1 += (0.488603f * d.y) * L;
            c2 += (0.488603f * d.z) * L;
            c3 += (0.488603f * d.x) * L;
            if (path.firstBack) back += 1.0f;
            nearest = fmin(nearest, path.firstDist);
        }
        float4* e = acc + 5 * q;
        e[0] += float4(c0, 0.0f);
        e[1] += float4(c1, 0.0f);
        e[2] += float4(c2, 0.0f);
        e[3] += float4(c3, 0.0f);
        const float4 old = e[4];
        e[4] = float4(old.x + float(m), old.y + back, P.pass.w == 0 ? nearest : fmin(old.z, nearest), 0.0f);
    });
}

gpu::KernelGroupFunction probeBakeFor(NeeVariant v) {
    if (v.ris)
        return v.stats ? &probeBakeGroup<NeeVariant{true, true}> : &probeBakeGroup<NeeVariant{true, false}>;
    return v.stats ? &probeBakeGroup<NeeVariant{false, true}> : &probeBakeGroup<NeeVariant{false, false}>;
}

void probeResolve(const gpu::ArgumentTable& a, const gpu::ThreadPosition& t) {
    const ProbeParams* P = a.constant<ProbeParams>(ProbeBinding::resolveParams);
    const float4* acc = a.buffer<const float4>(ProbeBinding::resolveAcc);
    float4* sh = a.buffer<float4>(ProbeBinding::resolveSH);
    if (!P || !acc || !sh) return;
    const std::size_t p = t.threadPositionInGrid.x;
    if (p >= P->dims.w || 5 * p + 5 > a.count<float4>(ProbeBinding::resolveAcc) ||
        4 * p + 4 > a.count<float4>(ProbeBinding::resolveSH))
        return;
    const float rays = acc[5 * p + 4].x, back = acc[5 * p + 4].y;
    const float N = fmax(rays, 1.0f);
    const float k = 4.0f * PI / N;
    const bool valid = rays > 0.0f && back / N < 0.25f;
    sh[4 * p] = float4(k * float3(acc[5 * p]), valid ? 1.0f : 0.0f);
    for (int j = 1; j < 4; ++j) sh[4 * p + j] = float4(k * float3(acc[5 * p + j]), 0.0f);
}

void probeFilter(const gpu::ArgumentTable& a, const gpu::ThreadPosition& t) {
    const ProbeParams* Pp = a.constant<ProbeParams>(ProbeBinding::filterParams);
    const float4* src = a.buffer<const float4>(ProbeBinding::filterSrc);
    float4* dst = a.buffer<float4>(ProbeBinding::filterDst);
    const float4* freeD = a.buffer<const float4>(ProbeBinding::filterFree);
    if (!Pp || !src || !dst || !freeD) return;
    const ProbeParams& P = *Pp;
    const std::size_t n = P.dims.w;
    const std::uint32_t p = t.threadPositionInGrid.x;
    if (p >= n || 4 * n > a.count<float4>(ProbeBinding::filterSrc) ||
        4 * n > a.count<float4>(ProbeBinding::filterDst) || 2 * n > a.count<float4>(ProbeBinding::filterFree))
        return;
    const float4* ps = src + 4 * std::size_t(p);
    float4* pd = dst + 4 * std::size_t(p);
    if (ps[0].w < 0.5f) {
        for (int k = 0; k < 4; ++k) pd[k] = ps[k];
        return;
    }
    const int3 dims(int(P.dims.x), int(P.dims.y), int(P.dims.z));
    const int3 cp(probeCoords(p, P.dims));
    const float h = P.origin.w;
    const float lumP = fmax(luminance(float3(ps[0])), 1e-6f);
    const float4 freeP[2] = {freeD[2 * std::size_t(p)], freeD[2 * std::size_t(p) + 1]};
    float3 sum[4] = {float3(0.0f), float3(0.0f), float3(0.0f), float3(0.0f)};
    float wsum = 0.0f;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int3 o(dx, dy, dz);
                const int3 cq = cp + o;
                if (cq.x < 0 || cq.y < 0 || cq.z < 0 || cq.x >= dims.x || cq.y >= dims.y || cq.z >= dims.z)
                    continue;
                const std::size_t q = std::size_t(cq.x) +
                                      std::size_t(dims.x) * (std::size_t(cq.y) + std::size_t(dims.y) * cq.z);
                const float4* qs = src + 4 * q;
                if (qs[0].w < 0.5f) continue;
                // Each probe inside the other's free box: the mean never reaches through a wall.
                const float4 freeQ[2] = {freeD[2 * q], freeD[2 * q + 1]};
                bool open = true;
                for (int ax = 0; ax < 3 && open; ++ax) {
                    if (o[ax] == 0) continue;
                    const float off = h; // |offset| along this axis
                    const float towardQ = o[ax] > 0 ? freeP[0][ax] : freeP[1][ax];
                    const float towardP = o[ax] > 0 ? freeQ[1][ax] : freeQ[0][ax];
                    open = off <= towardQ + 0.001f && off <= towardP + 0.001f;
                }
                if (!open) continue;
                float w = (dx == 0 ? 2.0f : 1.0f) * (dy == 0 ? 2.0f : 1.0f) * (dz == 0 ? 2.0f : 1.0f);
                if (P.lights.z != 0) {
                    const float r = std::log2(fmax(luminance(float3(qs[0])), 1e-6f) / lumP);
                    w *= std::exp2(-2.0f * fmax(std::fabs(r) - 1.585f, 0.0f));
                }
                for (int k = 0; k < 4; ++k) sum[k] += float3(qs[k]) * w;
                wsum += w;
            }
    const float inv = 1.0f / fmax(wsum, 1e-6f);
    pd[0] = float4(sum[0] * inv, 1.0f);
    for (int k = 1; k < 4; ++k) pd[k] = float4(sum[k] * inv, 0.0f);
}

} // namespace

namespace GPUProgram {

void addProbeKernels(gpu::ProgramTable& table) {
    // Made with or without the guides constant; the bake never writes guides.
    table.addFunction("probeBake", [](const gpu::VariantRequest& r) -> std::optional<gpu::ProgramFunction> {
        return gpu::ProgramFunction{gpu::FunctionType::kernel, probeBakeFor(neeVariantFor(r))};
    });
    table.addKernel<&probeResolve>("probeResolve");
    table.addKernel<&probeFilter>("probeFilter");
}

} // namespace GPUProgram

} // namespace qm
