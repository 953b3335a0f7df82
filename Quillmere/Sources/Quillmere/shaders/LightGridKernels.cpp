/*
 * Takes one dispatch of cells and adds to two counter buffers, one for free points per cell and
 * one for arrived rays per cell and emitter. The group entry point builds a checked context first,
 * and every thread then works on one (point, cell) pair through it. A thread places its point,
 * drops it if it lies in a solid, and otherwise tries the lamps in order and then one emissive
 * point. Threads share only the counters, so these are raised atomically.
 */
#include "shaders/LightGridKernels.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "gpu/Atomics.hpp"
#include "gpu/RayQuery.hpp"
#include "shaders/LightSampling.hpp"
#include "shaders/ShadowRays.hpp"
#include "shaders/Sky.hpp"
#include "shaders/Utility.hpp"

namespace qm {

namespace {

// One positive channel is enough, so light tinted by glass still counts as a full arrival.
bool passes(float3 T) {
    return T.x > 0.0f || T.y > 0.0f || T.z > 0.0f;
}

// Never returns, so code after a failed check can rely on what was checked, as the dereference of
// the parameters does.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("lightGridBake: " + what);
}

} // namespace

LightBakeContext lightBakeContext(const gpu::ArgumentTable& args) {
    namespace B = LightBakeBinding;
    LightBakeContext c;
    const LightBakeParams* params = args.constant<LightBakeParams>(B::params);
    if (!params) fail("the bake parameters are not bound");
    c.B = *params;
    c.scene = ptSceneData(args);

    // Widened to 64 bits so that the product of cells and slots below cannot wrap and slip past
    // the length check.
    const std::uint64_t cells = c.B.range.y;
    const std::uint64_t slots = c.B.range.w;
    const std::uint64_t lamps = c.B.info.x;
    // The extra slot holds the emissive count. With 5 lamps a row has 6 slots, so cell 2 starts at
    // counter 12 and its emissive counter is 17.
    if (slots != lamps + 1) fail("the slot count does not match the lamp count");
    if (args.count<std::uint32_t>(B::vis) < cells * slots || args.count<std::uint32_t>(B::valid) < cells)
        fail("the counter buffers are shorter than the dispatch");
    if (lamps > 0 && args.count<Light>(PTBinding::lights) < lamps) fail("fewer lamps are bound than counted");
    const std::uint64_t emissive = c.B.info.y;
    if (emissive > 0 && (args.count<EmissiveTri>(PTBinding::emTris) < emissive ||
                         args.count<float>(PTBinding::emCdf) < emissive))
        fail("fewer emissive triangles are bound than counted");
    c.vis = args.buffer<std::uint32_t>(B::vis);
    c.valid = args.buffer<std::uint32_t>(B::valid);
    c.opTriangles = args.count<std::uint32_t>(PTBinding::opIdx) / 3;
    c.opVertices = args.count<packed_float3>(PTBinding::opPos);
    return c;
}

void lightGridBakePoint(const LightBakeContext& c, std::uint32_t point, std::uint32_t localCell) {
    const LightBakeParams& B = c.B;
    const SceneData& S = c.scene.S;
    const LightGridParams& g = S.grid;
    const std::uint32_t R = B.range.z;
    if (point >= R || localCell >= B.range.y) return;
    const std::uint32_t ci = B.range.x + localCell;
    if (ci >= g.dims.w || g.dims.x == 0 || g.dims.y == 0) return;

    const std::uint64_t nx = g.dims.x, ny = g.dims.y;
    // Undoes x + nx * (y + ny * z): with nx = 4 and ny = 3, cell 17 becomes (1, 1, 1).
    const float3 cell(static_cast<float>(ci % nx), static_cast<float>((ci / nx) % ny),
                      static_cast<float>(ci / (nx * ny)));
    const float h = g.origin.w;
    const float3 lo = float3(g.origin) + h * cell;

    std::uint32_t seed = pcgHash(ci * 7919u + pcgHash(point * 0x9E3779B9u + B.info.z));

    // The point: stratified over the first sd^3 points of the cell, uniform for the rest.
    float3 j = rnd3(seed);
    // The largest side whose cube fits in R: R = 30 gives 3, so points 0 to 26 fill the strata,
    // point 14 taking (2, 1, 1), and the last 3 fall anywhere.
    const std::uint32_t sd = R >= 64 ? 4u : R >= 27 ? 3u : R >= 8 ? 2u : 1u;
    if (point < sd * sd * sd) {
        const float3 stratum(static_cast<float>(point % sd), static_cast<float>((point / sd) % sd),
                             static_cast<float>(point / (sd * sd)));
        j = (stratum + j) / static_cast<float>(sd);
    }
    const float3 p = lo + h * j;

    // Free space: a point whose nearest surface in a random direction is seen from behind is inside a solid.
    const float z = 1.0f - 2.0f * rnd(seed);
    const float phi = TWO_PI * rnd(seed);
    const float sxy = std::sqrt(fmax(0.0f, 1.0f - z * z));
    const float3 rd(sxy * std::cos(phi), z, sxy * std::sin(phi));
    const gpu::RayHit probe = gpu::closestHit(c.scene.opAS, p, rd, 0.0f, LIGHT_BAKE_PROBE_RANGE);
    // A probe that hits nothing leaves the point free.
    if (probe && probe.primitiveIndex < c.opTriangles) {
        if (glm::dot(triNormal(S.opPos, S.opIdx, probe.primitiveIndex), rd) > 0.0f) return;
    }
    // Counted before any shadow ray, so no counter in the cell's row can exceed its free-point
    // count.
    gpu::atomicAdd(c.valid + localCell, 1u);

    // Lamps: one sampled point each; opaque geometry and frosted glass block, clear glass passes.
    const std::uint32_t lamps = B.info.x;
    std::uint32_t* counters = c.vis + static_cast<std::size_t>(localCell) * B.range.w;
    for (std::uint32_t li = 0; li < lamps; ++li) {
        // Drawn before the lamp can be skipped, so a skipped lamp does not shift the random
        // numbers of later ones.
        const float2 u = rnd2(seed);
        LightSample ls;
        if (!sampleLight(S.lights[li], p, u, ls)) continue;
        const float tmax = fmax(ls.dist * 0.999f - 1e-4f, 0.0f);
        if (passes(shadowTransmittance(c.scene.opAS, c.scene.glassAS, S, p, ls.dir, tmax)))
            gpu::atomicAdd(counters + li, 1u);
    }

    // Emissive surfaces: one point on one triangle chosen by power.
    const std::uint32_t emissive = B.info.y;
    if (emissive == 0) return;
    const std::uint32_t ke = searchCdf(S.emCdf, emissive, rnd(seed));
    const EmissiveTri et = S.emTris[ke];
    const float su = std::sqrt(rnd(seed));
    const float u2 = rnd(seed);
    // The context checks how many records are bound, not the indices inside them, so these are
    // tested before use.
    if (et.tri >= c.opTriangles) return;
    const std::size_t k = static_cast<std::size_t>(et.tri) * 3u;
    const std::uint32_t i0 = S.opIdx[k], i1 = S.opIdx[k + 1], i2 = S.opIdx[k + 2];
    if (i0 >= c.opVertices || i1 >= c.opVertices || i2 >= c.opVertices) return;
    const float3 p0 = S.opPos[i0], p1 = S.opPos[i1], p2 = S.opPos[i2];
    // The three weights sum to 1, and the square root keeps points uniform over the area: su = u2
    // = 0.5 gives 0.5, 0.25 and 0.25.
    const float3 y = p0 * (1.0f - su) + p1 * (u2 * su) + p2 * ((1.0f - u2) * su);
    float3 en = glm::normalize(glm::cross(p1 - p0, p2 - p0));
    if (et.flags & EM_FLIP) en = -en;
    const float3 dd = y - p;
    const float dist = glm::length(dd);
    if (!(dist > 1e-5f)) return;
    const float3 ld = dd / dist;
    float cosL = -glm::dot(ld, en);
    if (et.flags & EM_TWO_SIDED) cosL = std::fabs(cosL);
    // The ray stops just short of the emitter's own triangle.
    if (cosL > 1e-6f && passes(shadowTransmittance(c.scene.opAS, c.scene.glassAS, S, p, ld, dist * 0.999f)))
        gpu::atomicAdd(counters + lamps, 1u);
}

void lightGridBake(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    const LightBakeContext c = lightBakeContext(args);
    group.forEachThread([&](const gpu::ThreadPosition& t) {
        lightGridBakePoint(c, t.threadPositionInGrid.x, t.threadPositionInGrid.y);
    });
}

namespace GPUProgram {

void addLightGridKernels(gpu::ProgramTable& table) {
    table.addKernel("lightGridBake", gpu::groupKernel<&lightGridBake>());
}

} // namespace GPUProgram

} // namespace qm
