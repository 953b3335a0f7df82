/*
 * Turns lamp entries into GPU records, proxy triangles and a binary light tree over the records.
 * Each entry is validated or repaired, given a shape by its kind, and appended by the matching add
 * method to the shared arrays of lamps, vertices, indices and triangle owners. An entry whose
 * numbers overflow is rolled back out of those arrays. The tree is built once after the last
 * entry, because that step reorders the lamps and rewrites the triangle owners to match. The cone
 * union serves the tree's nodes, and the icosphere serves the sphere proxies.
 */
#include "pathtracer/LightBuild.hpp"
#include "support/TextCase.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include <glm/gtc/quaternion.hpp>

#include "model/ColorMath.hpp"
#include "shaders/LightSampling.hpp"
#include "shaders/Utility.hpp"
#include "support/FloatFormat.hpp"

namespace qm {

namespace {

constexpr int kDiscSegments = kDiscRimCorners; // the rim the sampler's corner table serves
constexpr float kSin15 = 0.258819f;            // area of the 24-gon: 12 r^2 sin(15 degrees)

// Elements past the third are ignored, so a longer list still passes.
bool firstThreeFinite(const std::vector<float>& v) {
    return v.size() >= 3 && std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

float3 firstThree(const std::vector<float>& v) {
    return float3(v[0], v[1], v[2]);
}

// The unit vector along v; components so large that the length overflows are scaled down first.
float3 unitDirection(float3 v) {
    // Dividing by the largest magnitude brings that component to 1 before normalising: (3e30, 0,
    // 0) has a squared length beyond the float range, yet becomes (1, 0, 0).
    if (!std::isfinite(glm::length(v))) v /= std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    return glm::normalize(v);
}

std::uint32_t toIndex(std::size_t n) {
    assert(n <= UINT32_MAX);
    return static_cast<std::uint32_t>(n);
}

enum class Shape { sphere, disc, quad };

template <int N>
bool allFinite(const glm::vec<N, float>& v) {
    for (int k = 0; k < N; ++k) {
        if (!std::isfinite(v[k])) return false;
    }
    return true;
}

// Meaningful only before the tree is built: buildTree puts raw integer bits in extra.z and
// extra.w, and those need not read as finite floats.
bool finiteRecord(const GPULight& L) {
    for (const float4& row : {L.posType, L.normalRadius, L.uArea, L.vExp, L.radiance, L.extra}) {
        if (!allFinite(row)) return false;
    }
    return true;
}

// The per-light record of the tree build.
struct Prim {
    float3 lo;
    float3 hi;
    float3 c;
    float flux;
    float3 axis;
    float cosO;
};

// Derives bounds, weight and emission cone from a finished record, so it depends on how the add
// methods fill the slots.
Prim makePrim(const GPULight& L) {
    const float3 centre = float3(L.posType);
    // The shape code travels as a float: addDisc writes 0, addSphere 1 and addQuad 2.
    const int shape = static_cast<int>(std::lround(L.posType.w));
    float3 e;
    if (shape == LIGHT_QUAD) {
        // uArea and vExp hold half-edges, so the sum of their absolute values is the exact
        // half-extent of the rectangle's box.
        e = glm::abs(float3(L.uArea)) + glm::abs(float3(L.vExp));
    } else {
        // The radius on all three axes is exact for a sphere and generous for a disc, which is
        // flat along its normal.
        e = float3(L.normalRadius.w);
    }
    Prim p;
    p.lo = centre - e;
    p.hi = centre + e;
    p.c = centre;
    // The weight is the peak intensity, not the lumens: lumens / 4 pi for a sphere, lumens / pi
    // for a quad, I0 for a disc.
    p.flux = L.radiance.w;
    p.axis = shape == LIGHT_SPHERE ? float3(0.0f, 1.0f, 0.0f) : float3(L.normalRadius);
    // A cosine of -1 means a sphere emits to all directions; 1 is a cone of zero width around a
    // flat lamp's single normal.
    p.cosO = shape == LIGHT_SPHERE ? -1.0f : 1.0f;
    return p;
}

// Recursive median-split builder. It permutes only `order`; the lamp records themselves stay put
// until buildTree reads `output`.
struct TreeBuilder {
    const std::vector<Prim>& prims;
    std::vector<GPULightNode>& nodes;
    // Lamp indices, a permutation in which each subtree owns one contiguous range.
    std::vector<std::uint32_t> order;
    // Original lamp indices in the order the leaves were written, which becomes the new lamp
    // order.
    std::vector<std::uint32_t> output;
    // Indexed by original lamp index: bit d is set when the descent turns right at depth d, so
    // right, left, right from the root gives binary 101.
    std::vector<std::uint32_t> bits;
    std::vector<std::uint32_t> depths;

    // Builds the subtree over order[first, end) and returns its node index. The range must not be
    // empty, as its first element seeds the cone. The node's place is taken before the recursion,
    // so a parent precedes its children and the left subtree precedes the right one.
    std::uint32_t build(std::size_t first, std::size_t end, std::uint32_t pathBits, std::uint32_t depth) {
        const std::uint32_t index = toIndex(nodes.size());
        nodes.push_back(GPULightNode{});

        float3 lo(FLT_MAX), hi(-FLT_MAX), clo(FLT_MAX), chi(-FLT_MAX);
        float flux = 0.0f;
        LightBuild::NormalCone cone{prims[order[first]].axis, prims[order[first]].cosO};
        for (std::size_t k = first; k < end; ++k) {
            const Prim& p = prims[order[k]];
            lo = glm::min(lo, p.lo);
            hi = glm::max(hi, p.hi);
            clo = glm::min(clo, p.c);
            chi = glm::max(chi, p.c);
            flux += p.flux;
            if (k > first) cone = LightBuild::unionCone(cone, {p.axis, p.cosO});
        }

        const std::size_t count = end - first;
        uint4 info;
        // Small ranges become leaves of at most 4 lamps. The depth limit keeps the shift by
        // `depth` below within 32 bits; 65536 lamps halve down to 4 at depth 14, far from that
        // limit.
        if (count < 5 || depth > 29) {
            // A leaf stores its first position in the final lamp order, its lamp count and the
            // marker 1; an inner node stores its two child indices and 0.
            info = uint4(toIndex(output.size()), toIndex(count), 1u, 0u);
            for (std::size_t k = first; k < end; ++k) {
                bits[order[k]] = pathBits;
                depths[order[k]] = depth;
                output.push_back(order[k]);
            }
        } else {
            // Split at the median of the widest centroid extent; equal coordinates keep their order.
            const float3 ext = chi - clo;
            // Ties prefer x over y and y over z, which keeps the result the same from run to run.
            const int axis = (ext.x >= ext.y && ext.x >= ext.z) ? 0 : (ext.y >= ext.z ? 1 : 2);
            std::stable_sort(
                order.begin() + static_cast<std::ptrdiff_t>(first),
                order.begin() + static_cast<std::ptrdiff_t>(end),
                [&](std::uint32_t a, std::uint32_t b) { return prims[a].c[axis] < prims[b].c[axis]; });
            // Splitting by count leaves neither half empty, even when all centres coincide. Nine
            // lamps split into 4 and 5; the 4 become a leaf and the 5 split again into 2 and 3.
            const std::size_t mid = (first + end) / 2;
            const std::uint32_t left = build(first, mid, pathBits, depth + 1);
            const std::uint32_t right = build(mid, end, pathBits | (1u << depth), depth + 1);
            info = uint4(left, right, 0u, 0u);
        }

        // The reference is taken only now, because the recursive calls grow `nodes` and may move
        // its storage.
        GPULightNode& node = nodes[index];
        node.bmin = float4(lo, flux);
        node.bmax = float4(hi, cone.cosTheta);
        node.axis = float4(cone.axis, nodeConeSine(cone.cosTheta));
        node.info = info;
        return index;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Entries to lamps
// ---------------------------------------------------------------------------------------------------------

float LightBuild::cosineExponent(float beamDeg) {
    // Unusable angles fall back to exponent 1, the plain cosine lobe.
    if (!std::isfinite(beamDeg) || beamDeg <= 0.0f || beamDeg >= 179.0f) return 1.0f;
    const float halfAngle = beamDeg * 0.5f * PI / 180.0f;
    const double c = static_cast<double>(std::cos(halfAngle));
    // Solves cos(halfAngle)^n = 0.5 for n. A 90 degree beam has cos 45 = 0.7071 and gives 2; 120
    // degrees gives 1, and wider beams would fall below 1 and are held there.
    return static_cast<float>(std::max(1.0, -std::log(2.0) / std::log(c)));
}

// Entries are handled one by one in file order. A repairable value is replaced with a warning,
// while an entry that cannot be used goes through `skip` and leaves the output arrays as they
// were.
LightBuild LightBuild::build(const std::vector<SceneDescription::LightDef>& defs, const Log& log) {
    LightBuild out;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const SceneDescription::LightDef& def = defs[i];
        const std::string label = "light " + std::to_string(i) + " (" + def.id.value_or("no id") + ")";
        const auto warn = [&](const std::string& text) {
            if (log) log("warning: " + label + text);
        };
        const auto skip = [&](const std::string& reason) {
            warn(" skipped: " + reason);
            ++out.skipped;
        };

        if (!firstThreeFinite(def.position)) {
            skip("position must be 3 finite numbers");
            continue;
        }
        // The cap counts accepted lamps, so entries skipped earlier do not use it up.
        if (out.lights.size() >= kMaxLights) {
            skip("the scene already has " + std::to_string(kMaxLights) + " lights");
            continue;
        }
        const float3 position = firstThree(def.position);
        const std::string kind = lowercased(def.kind.value_or("downlight"));

        float kelvin = def.kelvin.value_or(3000.0f);
        // The negated range test also catches NaN, which fails every comparison.
        if (!(kelvin >= 1000.0f && kelvin <= 25000.0f)) {
            // A finite value moves to the nearer limit, so 500 becomes 1000 and 40000 becomes
            // 25000; NaN and infinities become 3000.
            const float replacement = std::isfinite(kelvin) ? std::clamp(kelvin, 1000.0f, 25000.0f) : 3000.0f;
            warn(": kelvin " + formatFloat(kelvin) + " is outside 1000-25000 K - using " +
                 formatFloat(replacement));
            kelvin = replacement;
        }
        const float3 color = ColorMath::kelvinToLinearSRGB(kelvin);

        float3 direction(0.0f, -1.0f, 0.0f);
        const bool hasDirection = def.direction.has_value();
        if (hasDirection) {
            const std::vector<float>& d = *def.direction;
            // A finite vector whose length overflows to infinity still passes here, and
            // unitDirection scales it down.
            const bool usable = firstThreeFinite(d) && glm::length(firstThree(d)) > 1e-6f;
            if (usable) {
                direction = unitDirection(firstThree(d));
            } else {
                warn(": direction " + formatFloatList(d) + " is not a usable vector - using (0,-1,0)");
            }
        }

        bool hasCone = def.cone_deg.has_value();
        const float coneDeg = def.cone_deg.value_or(0.0f);
        if (hasCone && !std::isfinite(coneDeg)) {
            warn(": cone_deg is not finite - using the default");
            hasCone = false;
        }

        // The kind picks the shape, its defaults and its emission lobe.
        Shape shape = Shape::disc;
        float defaultLumens = 800.0f;
        float defaultRadius = 0.045f;
        float exponent = 1.0f;
        float3 end(0.0f);
        if (kind == "pendant") {
            shape = Shape::sphere;
            defaultLumens = 600.0f;
            defaultRadius = 0.12f;
        } else if (kind == "strip") {
            // The end must lie more than 1 mm from the start because addQuad divides by the
            // distance between them.
            const bool usableEnd = def.end && firstThreeFinite(*def.end) &&
                                   glm::distance(firstThree(*def.end), position) > 0.001f;
            if (usableEnd) {
                shape = Shape::quad;
                end = firstThree(*def.end);
            } else {
                if (log)
                    log("warning: strip light " + def.id.value_or("?") +
                        " has no usable 'end'; using a disc");
                // Without a usable end the shape stays a disc with exponent 1, and only its
                // default output and size change.
                defaultLumens = 300.0f;
                defaultRadius = 0.03f;
            }
        } else if (kind == "wall" || kind == "exterior" || kind == "vanity") {
            defaultLumens = 400.0f;
            defaultRadius = 0.06f;
            // The mere presence of a direction selects the disc, even if the vector was unusable
            // and straight down replaced it. Without one the fitting becomes a sphere and its cone
            // setting has no effect.
            if (hasDirection) {
                exponent = hasCone ? cosineExponent(coneDeg) : 1.0f;
            } else {
                shape = Shape::sphere;
            }
        } else {
            // Downlights and unrecognised kinds both land here. The default beam of 100 degrees
            // gives an exponent of about 1.57.
            exponent = cosineExponent(hasCone ? coneDeg : 100.0f);
        }

        float lumens = 0.0f;
        // An explicit lumens value wins over the per-metre figure. Otherwise output grows with
        // length: a 2 m strip at the default 600 lm/m gets 1200 lm.
        if (shape == Shape::quad && !def.lumens) {
            const float perMetre = def.lumens_per_m.value_or(600.0f);
            if (!(std::isfinite(perMetre) && perMetre > 0.0f)) {
                skip("lumens_per_m " + formatFloat(perMetre) + " must be finite and > 0");
                continue;
            }
            lumens = glm::distance(end, position) * perMetre;
        } else {
            lumens = def.lumens.value_or(defaultLumens);
        }
        // NaN and infinity are refused here too, including a product of length and per-metre
        // output that overflowed.
        if (!(std::isfinite(lumens) && lumens > 0.0f && lumens <= 1000000.0f)) {
            skip("lumens " + formatFloat(lumens) + " must be finite, > 0 and <= 1000000");
            continue;
        }

        float radius = defaultRadius;
        if (def.radius) {
            radius = *def.radius;
            if (!(std::isfinite(radius) && radius >= 0.005f)) {
                warn(": radius " + formatFloat(radius) + " m is below 0.005 m - using 0.005 m");
                radius = 0.005f;
            }
        }

        // These sizes let a failed append be undone. The lumen total is saved as a value because
        // subtracting from a float sum need not restore it exactly.
        const std::size_t lightCount = out.lights.size();
        const std::size_t vertexCount = out.positions.size();
        const std::size_t indexCount = out.indices.size();
        const std::size_t triCount = out.triLight.size();
        const float lumensBefore = out.totalLumens;
        switch (shape) {
        case Shape::sphere:
            out.addSphere(def.id, position, radius, lumens, color);
            break;
        case Shape::disc:
            out.addDisc(def.id, position, direction, radius, lumens, exponent, color);
            break;
        case Shape::quad: {
            // An explicit width wins, then twice an explicit radius, then 12 mm.
            float width = def.width ? *def.width : 2.0f * (def.radius ? radius : 0.006f);
            if (!(std::isfinite(width) && width >= 0.002f)) {
                warn(": width " + formatFloat(width) + " m is below 0.002 m - using 0.002 m");
                width = 0.002f;
            }
            out.addQuad(def.id, position, end, direction, width, lumens, color);
            break;
        }
        }

        // Sizes and positions near the float range overflow in the record or the proxy mesh; one such lamp
        // would poison the light tree's sums for every lamp, so it is taken back out.
        if (!finiteRecord(out.lights.back()) ||
            !std::all_of(out.positions.begin() + static_cast<std::ptrdiff_t>(vertexCount),
                         out.positions.end(), [](const float3& v) { return allFinite(v); })) {
            out.lights.resize(lightCount);
            out.positions.resize(vertexCount);
            out.indices.resize(indexCount);
            out.triLight.resize(triCount);
            out.totalLumens = lumensBefore;
            skip("its position or size is too large");
        }
    }
    // Run once after the last append: a lamp added later would be absent from the nodes.
    out.buildTree();
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Shapes
// ---------------------------------------------------------------------------------------------------------

void LightBuild::addSphere(const std::optional<std::string>& /*id*/, float3 centre, float radius,
                           float lumens, float3 color) {
    const float r = radius;
    const std::uint32_t lightIndex = toIndex(lights.size());
    GPULight L;
    L.posType = float4(centre, 1.0f);
    L.normalRadius = float4(0.0f, 1.0f, 0.0f, r);
    L.uArea = float4(1.0f, 0.0f, 0.0f, 4.0f * PI * r * r);
    L.vExp = float4(0.0f, 0.0f, 1.0f, 1.0f);
    // Radiance is lumens / (pi x area) with area 4 pi r^2, and w is the intensity lumens / 4 pi. A
    // 600 lm sphere of radius 0.12 m gives about 1055 before the colour, and an intensity of about
    // 47.7.
    L.radiance = float4(color * (lumens / (4.0f * PI * PI * r * r)), lumens / (4.0f * PI));
    L.extra = float4(0.0f, lumens, 0.0f, 0.0f);
    lights.push_back(L);

    // The enlarged mesh is used so that its flat faces stay outside the analytic sphere instead of
    // cutting into it.
    const Icosphere& ico = enclosingIcosphere();
    // Taken before the vertices are appended, because the face indices count from this mesh's
    // first vertex.
    const std::uint32_t base = toIndex(positions.size());
    for (const float3& v : ico.vertices) positions.push_back(centre + v * r);
    for (const auto& f : ico.faces) {
        indices.insert(indices.end(), {base + f[0], base + f[1], base + f[2]});
        triLight.push_back(lightIndex);
    }
    totalLumens += lumens;
}

void LightBuild::addQuad(const std::optional<std::string>& /*id*/, float3 start, float3 end, float3 normal,
                         float width, float lumens, float3 color) {
    // Start and end must differ, or the axis below divides by zero; build admits only strips
    // longer than 1 mm.
    const float length = glm::length(end - start);
    const float3 a = (end - start) / length;

    // The emitting normal is made perpendicular to the strip; a normal along the strip takes the axis's
    // basis tangent instead.
    float3 n = normal - a * glm::dot(normal, a);
    // This happens, for example, to a vertical strip with the default downward direction, where
    // the subtraction leaves (0, 0, 0).
    if (glm::length(n) < 1e-4f) n = makeBasis(a).t;
    n = glm::normalize(n);

    // The order cross(n, a) makes u x v point along n, which fixes the winding of the proxy
    // triangles below.
    const float3 v = glm::normalize(glm::cross(n, a)) * (std::max(width, 0.002f) / 2.0f);
    const float3 u = a * (length / 2.0f);
    const float3 centre = (start + end) / 2.0f + n * 0.002f;
    // u and v are half-edges, so the full area is four times the product of their lengths: a 2 m
    // by 12 mm strip gives 4 x 1 x 0.006 = 0.024 m^2.
    const float area = 4.0f * glm::length(u) * glm::length(v);

    const std::uint32_t lightIndex = toIndex(lights.size());
    GPULight L;
    L.posType = float4(centre, 2.0f);
    L.normalRadius = float4(n, std::max(width, length) / 2.0f);
    L.uArea = float4(u, area);
    L.vExp = float4(v, 1.0f);
    // A flat cosine emitter of radiance L sends out pi x L x area, so dividing the lumens by pi x
    // area gives L; the peak intensity is L x area = lumens / pi.
    L.radiance = float4(color * (lumens / (PI * area)), lumens / PI);
    L.extra = float4(0.0f, lumens, 0.0f, 0.0f);
    lights.push_back(L);

    const std::uint32_t base = toIndex(positions.size());
    positions.insert(positions.end(), {centre - u - v, centre + u - v, centre + u + v, centre - u + v});
    // Both triangles run from -u-v by way of increasing u to increasing v, so they are
    // counter-clockwise seen from the side n points to. Swapping two corners would turn the face
    // round.
    indices.insert(indices.end(), {base + 0, base + 1, base + 2, base + 0, base + 2, base + 3});
    triLight.insert(triLight.end(), {lightIndex, lightIndex});
    totalLumens += lumens;
}

void LightBuild::addDisc(const std::optional<std::string>& /*id*/, float3 centre, float3 normal, float radius,
                         float lumens, float exponent, float3 color) {
    const float p = std::max(1.0f, exponent);
    const float r = radius;
    // The record and the proxy share this centre, shifted 5 mm along the normal, so they stay in
    // the same plane.
    const float3 c = centre + normal * 0.005f;
    const Basis basis = makeBasis(normal);
    // The polygon's area rather than the circle's, because the sampler and the proxy both use the
    // polygon. At radius 0.045 m it is about 0.00629 m^2, some 1.1% less than the circle.
    const float area = 12.0f * r * r * kSin15;
    // The lobe cos^p integrates to 2 pi / (p + 1) over the hemisphere, so this peak keeps the
    // total at `lumens`. With p = 1 it reduces to lumens / pi, as for a quad.
    const float I0 = lumens * (p + 1.0f) / (2.0f * PI);

    const std::uint32_t lightIndex = toIndex(lights.size());
    GPULight L;
    L.posType = float4(c, 0.0f);
    L.normalRadius = float4(normal, r);
    L.uArea = float4(basis.t, area);
    L.vExp = float4(basis.b, p);
    L.radiance = float4(color * (I0 / area), I0);
    L.extra = float4(static_cast<float>(kDiscSegments), lumens, 0.0f, 0.0f);
    lights.push_back(L);

    // The fan over the same rim points that the light sampling draws from.
    const std::uint32_t base = toIndex(positions.size());
    positions.push_back(c);
    for (int k = 0; k < kDiscSegments; ++k) {
        positions.push_back(
            discRimPoint(c, basis.t, basis.b, r, static_cast<float>(k), static_cast<float>(kDiscSegments)));
    }
    for (std::uint32_t k = 0; k < kDiscSegments; ++k) {
        // The modulo closes the fan: the last triangle returns to the first rim vertex.
        indices.insert(indices.end(), {base, base + 1 + k, base + 1 + (k + 1) % kDiscSegments});
        triLight.push_back(lightIndex);
    }
    totalLumens += lumens;
}

// ---------------------------------------------------------------------------------------------------------
// Icosphere
// ---------------------------------------------------------------------------------------------------------

LightBuild::Icosphere LightBuild::icosphere(int subdivisions) {
    // The golden ratio; the 12 corners below are the cyclic arrangements of (1, t, 0) with both
    // signs, pushed onto the unit sphere.
    const float t = 1.618034f;
    Icosphere ico;
    ico.vertices = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                    {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    for (float3& v : ico.vertices) v = glm::normalize(v);
    ico.faces = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                 {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                 {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};

    // Each round replaces every face by four, so the 20 faces become 80 and then 320, while the
    // vertices go from 12 to 42 and 162.
    for (int round = 0; round < subdivisions; ++round) {
        std::unordered_map<std::uint64_t, std::uint32_t> cache;
        const auto midpoint = [&](std::uint32_t i, std::uint32_t j) {
            // The key ignores edge direction, so edges 5-11 and 11-5 from two neighbouring faces
            // find the same midpoint. Without this the mesh would gain duplicate vertices.
            const std::uint64_t key = (static_cast<std::uint64_t>(std::min(i, j)) << 32) |
                                      static_cast<std::uint64_t>(std::max(i, j));
            const auto found = cache.find(key);
            if (found != cache.end()) return found->second;
            const std::uint32_t index = toIndex(ico.vertices.size());
            ico.vertices.push_back(glm::normalize((ico.vertices[i] + ico.vertices[j]) * 0.5f));
            cache.emplace(key, index);
            return index;
        };
        std::vector<std::array<std::uint32_t, 3>> faces;
        faces.reserve(ico.faces.size() * 4);
        for (const auto& f : ico.faces) {
            const std::uint32_t ab = midpoint(f[0], f[1]);
            const std::uint32_t bc = midpoint(f[1], f[2]);
            const std::uint32_t ca = midpoint(f[2], f[0]);
            // Three corner triangles and the middle one, each listed in the parent's turning
            // direction so the faces keep pointing outwards.
            faces.push_back({f[0], ab, ca});
            faces.push_back({f[1], bc, ab});
            faces.push_back({f[2], ca, bc});
            faces.push_back({ab, bc, ca});
        }
        ico.faces = std::move(faces);
    }
    return ico;
}

const LightBuild::Icosphere& LightBuild::enclosingIcosphere() {
    static const Icosphere enclosing = [] {
        Icosphere ico = icosphere(2);
        float nearest = 1.0f;
        for (const auto& f : ico.faces) {
            const float3 p0 = ico.vertices[f[0]];
            const float3 p1 = ico.vertices[f[1]];
            const float3 p2 = ico.vertices[f[2]];
            // The distance from the centre to the face's plane: any corner projected on the unit
            // normal. It is below 1, as the corners lie on the unit sphere and the flat face cuts
            // inside it.
            const float distance = std::fabs(glm::dot(p0, glm::normalize(glm::cross(p1 - p0, p2 - p0))));
            nearest = std::min(nearest, distance);
        }
        // One common factor moves all planes outwards in proportion, so the nearest ends at 1.002
        // and the others at or beyond it. A nearest distance of 0.98 would give a factor of about
        // 1.0224.
        const float scale = 1.002f / nearest;
        for (float3& v : ico.vertices) v *= scale;
        return ico;
    }();
    return enclosing;
}

// ---------------------------------------------------------------------------------------------------------
// Light tree
// ---------------------------------------------------------------------------------------------------------

LightBuild::NormalCone LightBuild::unionCone(const NormalCone& a, const NormalCone& b) {
    const NormalCone all{a.axis, -1.0f};
    // Once either cone covers all directions the union does as well, so a node that holds a sphere
    // lamp stays unbounded up to the root.
    if (a.cosTheta <= -1.0f || b.cosTheta <= -1.0f) return all;

    // A is the wider cone; on a tie the running cone.
    const float thetaRunning = std::acos(std::min(a.cosTheta, 1.0f));
    const float thetaOther = std::acos(std::min(b.cosTheta, 1.0f));
    const bool otherWider = thetaOther > thetaRunning;
    const NormalCone& A = otherWider ? b : a;
    const NormalCone& B = otherWider ? a : b;
    const float thetaA = otherWider ? thetaOther : thetaRunning;
    const float thetaB = otherWider ? thetaRunning : thetaOther;

    const float cosD = std::clamp(glm::dot(A.axis, B.axis), -1.0f, 1.0f);
    const float thetaD = std::acos(cosD);
    // The wider cone already contains the other: with half-angles of 60 and 10 degrees and axes 30
    // degrees apart, 30 + 10 is within 60.
    if (std::min(PI, thetaD + thetaB) <= thetaA) return A;

    // The merged cone spans from the far edge of A to the far edge of B, and half of that span is
    // its half-angle.
    const float thetaO = (thetaA + thetaD + thetaB) / 2.0f;
    if (thetaO >= PI) return all;

    const float3 r = glm::cross(A.axis, B.axis);
    if (glm::length(r) < 1e-6f) {
        // Opposite axes bound all directions. Axes that agree to rounding (a normalised normal's dot with
        // itself can fall one step below 1, whose arc cosine is 3e-4) keep A's axis, widened to cover B.
        if (cosD < 0.0f) return all;
        return {A.axis, std::cos(std::min(PI, thetaD + thetaB))};
    }
    // Turns A's axis towards B by the growth in half-angle. Two single normals 90 degrees apart
    // give a half-angle of 45 and an axis midway between them.
    glm::quat q = glm::angleAxis(thetaO - thetaA, glm::normalize(r));
    q = glm::normalize(q);
    return {glm::normalize(q * A.axis), std::cos(thetaO)};
}

void LightBuild::buildTree() {
    nodes.clear();
    const std::size_t n = lights.size();
    if (n == 0) return;

    std::vector<Prim> prims;
    prims.reserve(n);
    for (const GPULight& L : lights) prims.push_back(makePrim(L));

    TreeBuilder builder{
        prims, nodes, {}, {}, std::vector<std::uint32_t>(n, 0u), std::vector<std::uint32_t>(n, 0u)};
    builder.order.resize(n);
    std::iota(builder.order.begin(), builder.order.end(), 0u);
    builder.output.reserve(n);
    // The root covers all lamps and lands at node 0, since `nodes` was cleared above.
    builder.build(0, n, 0u, 0u);

    // Reorder the records into leaf order with their paths, and point the proxy triangles at the new order.
    std::vector<std::uint32_t> newIndex(n, 0u);
    std::vector<GPULight> ordered;
    ordered.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t old = builder.output[k];
        // The inverse of `output`: if that is {2, 0, 1}, lamp 2 moves to place 0, and triangles
        // that named lamp 2 must now name 0.
        newIndex[old] = toIndex(k);
        GPULight L = lights[old];
        // The integer's bits are stored unchanged instead of being converted to a float value,
        // which could not hold every 32-bit number. A reader has to cast the bits back.
        L.extra.z = std::bit_cast<float>(builder.bits[old]);
        L.extra.w = std::bit_cast<float>(builder.depths[old]);
        ordered.push_back(L);
    }
    lights = std::move(ordered);
    // Only the owner numbers change; the proxy triangles and vertices keep their places.
    for (std::uint32_t& t : triLight) t = newIndex[t];
}

} // namespace qm
