/*
 * Checks ray queries against small meshes whose hits can be worked out by hand, and checks how
 * acceleration structures are built, rebuilt and left after a failure. The first half builds
 * directly on the calling thread: a mesh lends its arrays through a view, a structure is built
 * from it, and single, batch and parallel queries are compared with known answers. The second half
 * sends the same meshes through buffers, an encoder and a command buffer, where a structure may be
 * queried from the test only after the command buffer has completed. Errors appear as exceptions
 * in the first path and as the command buffer's status in the second.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/AccelerationStructureEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/RayQuery.hpp"

#include <glm/geometric.hpp>

namespace qm::gpu {
namespace {

using glm::vec3;

// A small indexed mesh made by code.
struct Mesh {
    std::vector<float> positions; // packed xyz
    std::vector<std::uint32_t> indices;

    // Appends a vertex without looking for an equal one and returns its index: after the first
    // call there are 3 floats, so 3 / 3 - 1 = 0.
    std::uint32_t vertex(vec3 p) {
        positions.insert(positions.end(), {p.x, p.y, p.z});
        return static_cast<std::uint32_t>(positions.size() / 3 - 1);
    }
    void triangle(vec3 a, vec3 b, vec3 c) {
        // The three declarators are evaluated from left to right, so the corners get consecutive
        // indices and the winding a, b, c is kept. Corners are not shared with earlier triangles.
        const std::uint32_t i = vertex(a), j = vertex(b), k = vertex(c);
        indices.insert(indices.end(), {i, j, k});
    }
    // An axis-aligned square in the plane z = const, two triangles.
    void squareZ(float z, float half) {
        // Both triangles wind counter-clockwise seen from +z and meet on the diagonal x = y. A
        // square adds six vertices and two triangles, so primitiveIndex / 2 gives the number of
        // the square in a mesh made of squares.
        triangle({-half, -half, z}, {half, -half, z}, {half, half, z});
        triangle({-half, -half, z}, {half, half, z}, {-half, half, z});
    }
    std::size_t triangles() const { return indices.size() / 3; }

    // The view only borrows the vectors' memory: the mesh must stay alive and must not grow until
    // the build that reads the view is done. The byte sizes cover the whole mesh even when prefix
    // is smaller, and prefix is not checked here.
    TriangleGeometryView view(std::size_t prefix) const {
        TriangleGeometryView g;
        g.vertices = reinterpret_cast<const std::byte*>(positions.data());
        g.vertexBytes = positions.size() * sizeof(float);
        g.indices = reinterpret_cast<const std::byte*>(indices.data());
        g.indexBytes = indices.size() * sizeof(std::uint32_t);
        g.triangleCount = prefix;
        return g;
    }
    TriangleGeometryView view() const { return view(triangles()); }
};

// The build has finished when this returns, so the structure can be queried at once and its
// buildCount() is 1.
std::shared_ptr<AccelerationStructure> built(const Mesh& mesh, std::size_t prefix) {
    auto as = AccelerationStructure::make();
    as->build(mesh.view(prefix));
    return as;
}

std::shared_ptr<AccelerationStructure> built(const Mesh& mesh) {
    return built(mesh, mesh.triangles());
}

// A closed axis-aligned cube of half size h about c, twelve triangles with outward winding.
Mesh cube(vec3 c, float h) {
    Mesh m;
    const vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int a = 0; a < 3; ++a) {
        // Taking the axes in cyclic order makes t x b = n, which the winding below depends on.
        const vec3 n = axes[a], t = axes[(a + 1) % 3], b = axes[(a + 2) % 3];
        for (float s : {1.0f, -1.0f}) {
            // The sign s goes into bb as well as o, so tt x bb points along s * n and the winding
            // stays outward on both sides. For the -x face, tt is +y and bb is -z, and their cross
            // product is -x.
            const vec3 o = c + s * h * n, tt = h * t, bb = s * h * b;
            m.triangle(o - tt - bb, o + tt - bb, o + tt + bb);
            m.triangle(o - tt - bb, o + tt + bb, o - tt + bb);
        }
    }
    return m;
}

// A UV sphere of radius r about the origin.
Mesh sphere(float r, int rings, int segments) {
    Mesh m;
    const float pi = 3.14159265358979f;
    for (int i = 0; i <= rings; ++i) {
        for (int j = 0; j <= segments; ++j) {
            // Rows run from pole to pole and the last column repeats the first at a full turn, so
            // the grid has (rings + 1) * (segments + 1) vertices; 9 rings and 17 segments give 10
            // * 18 = 180.
            const float th = pi * i / rings, ph = 2 * pi * j / segments;
            m.vertex(r * vec3(std::sin(th) * std::cos(ph), std::cos(th), std::sin(th) * std::sin(ph)));
        }
    }
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            // a is grid point (i, j) and b the same column one row on. With 17 segments, i = 1 and
            // j = 2 give a = 20 and b = 38. In the rows at the poles one triangle of each pair
            // collapses to almost no area.
            const std::uint32_t a = i * (segments + 1) + j, b = a + segments + 1;
            m.indices.insert(m.indices.end(), {a, b, a + 1, a + 1, b, b + 1});
        }
    }
    return m;
}

TEST(RayQuery, ClosestHitReportsDistancePrimitiveAndBarycentrics) {
    Mesh m;
    // This triangle still takes primitive index 0, so the hits expected on 1 and 2 also show that
    // a degenerate triangle keeps its place in the numbering.
    m.triangle({5, 0, 0}, {5, 0, 0}, {5, 0, 0.001f}); // degenerate: never hit
    m.triangle({-1, -1, 3}, {2, -1, 3}, {-1, 2, 3});
    m.triangle({-1, -1, 7}, {2, -1, 7}, {-1, 2, 7}); // behind the first, same shape
    const auto as = built(m);

    // The expected weights follow from x = -1 + 3u and y = -1 + 3v: the point (0.5, -0.5) gives u
    // = 1.5 / 3 = 0.5 and v = 0.5 / 3 = 1/6.
    const struct {
        vec3 origin, direction;
        float distance, u, v;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 1}, 3.0f, 1.0f / 3, 1.0f / 3},
        {{0.5f, -0.5f, 1}, {0, 0, 1}, 2.0f, 0.5f, 1.0f / 6},
        {{0, 0, 0}, {0, 0, 2}, 1.5f, 1.0f / 3, 1.0f / 3},   // distance in units of the direction
        {{0, 0, 10}, {0, 0, -1}, 3.0f, 1.0f / 3, 1.0f / 3}, // from behind: triangles are two-sided
    };
    for (const auto& c : cases) {
        const RayHit h = closestHit(as.get(), c.origin, c.direction, 0.0f, 100.0f);
        ASSERT_TRUE(h.hit);
        EXPECT_NEAR(h.distance, c.distance, 1e-5f);
        // Origins below z = 5 look up and meet the triangle at z = 3 first; the origin at z = 10
        // looks down and meets the one at z = 7 first.
        const std::uint32_t expected = c.origin.z < 5 ? 1 : 2;
        EXPECT_EQ(h.primitiveIndex, expected);
        EXPECT_NEAR(h.u, c.u, 1e-5f);
        EXPECT_NEAR(h.v, c.v, 1e-5f);
        // u weights the second vertex and v the third, as the hit point shows.
        const vec3 p0(-1, -1, 0), p1(2, -1, 0), p2(-1, 2, 0);
        // For u = 1/2 and v = 1/6 the first vertex weighs 1/3, so x = -1/3 + 1 - 1/6 = 0.5, the x
        // of the ray. Swapped weights would fail here.
        const vec3 p = (1 - h.u - h.v) * p0 + h.u * p1 + h.v * p2;
        const vec3 q = c.origin + h.distance * c.direction;
        EXPECT_NEAR(p.x, q.x, 1e-5f);
        EXPECT_NEAR(p.y, q.y, 1e-5f);
    }

    // This ray runs inside the plane z = 0, parallel to both real triangles, and so meets neither.
    const RayHit miss = closestHit(as.get(), {0, 0, 0}, {0, 1, 0}, 0.0f, 100.0f);
    EXPECT_FALSE(miss.hit);
    EXPECT_FALSE(static_cast<bool>(miss));
    EXPECT_EQ(miss.primitiveIndex, kNoPrimitive);
    // With an infinite distance, a miss loses any nearest-hit comparison without a separate test
    // of hit.
    EXPECT_TRUE(std::isinf(miss.distance));
}

TEST(RayQuery, DistanceRangeIncludesBothEnds) {
    Mesh m;
    m.squareZ(2.0f, 1.0f);
    const auto as = built(m);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The square is met at exactly 2, so the range [2, 2] hits although it has no length. The
    // nextafter case ends near 1.9998 and stops short. A NaN at either end makes the range empty.
    const struct {
        float tmin, tmax;
        bool hit;
    } cases[] = {
        {0.0f, 2.0f, true},
        {2.0f, 2.0f, true},
        {2.0f, 5.0f, true},
        {1.0f, inf, true},
        {-4.0f, 3.0f, true}, // a range starting behind the origin starts at 0
        {0.0f, std::nextafter(2.0f, 0.0f) * 0.9999f, false},
        {2.0001f, 5.0f, false},
        {3.0f, 1.0f, false}, // empty range
        {nan, 5.0f, false},
        {0.0f, nan, false},
        {inf, inf, false},
        {-inf, -1.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "range [" << c.tmin << ", " << c.tmax << "]");
        // The point (0.25, 0.5) lies off the diagonal x = y, so the ray crosses the inside of one
        // triangle and not the edge the two share.
        const RayHit h = closestHit(as.get(), {0.25f, 0.5f, 0}, {0, 0, 1}, c.tmin, c.tmax);
        EXPECT_EQ(h.hit, c.hit);
        EXPECT_EQ(anyHit(as.get(), {0.25f, 0.5f, 0}, {0, 0, 1}, c.tmin, c.tmax), c.hit);
        if (h.hit) {
            // Compared exactly, because 2 is itself an end of some ranges: a distance a little off
            // would fall outside the range that reported it.
            EXPECT_EQ(h.distance, 2.0f);
        }
    }
}

TEST(RayQuery, DegenerateRaysMiss) {
    Mesh m;
    m.squareZ(2.0f, 1.0f);
    const auto as = built(m);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Without this control, the misses below could come from a ray that passes beside the square,
    // and not from its spoilt component.
    ASSERT_TRUE(closestHit(as.get(), {0.25f, 0.25f, 0}, {0, 0, 1}, 0, 10).hit); // the rays' unspoilt form
    const float inf = std::numeric_limits<float>::infinity();
    // Both the origin and the direction are tried with NaN, infinite and very large components,
    // and the direction also with zero length.
    const Ray rays[] = {
        {{nan, 0, 0}, {0, 0, 1}, 0, 10},
        {{0, 0, -inf}, {0, 0, 1}, 0, 10},
        {{0, 0, 0}, {0, nan, 1}, 0, 10},
        {{0, 0, 0}, {inf, 0, 1}, 0, 10},
        {{0.25f, 0.25f, 2}, {0, 0, 0}, 0, 10}, // no direction, even from a point on the square
        {{0.25f, 0.25f, 0}, {0, 0, 0}, 0, 10},
        // Components past what the ray tracer accepts miss instead of stopping the process.
        {{0.25f, 0.25f, 1e19f}, {0, 0, -1}, 0, inf},
        {{0.25f, 0.25f, 2}, {0, 0, -1e19f}, 0, 10},
        {{-3e38f, 0.25f, 2}, {1, 0, 0}, 0, inf},
        // NaNs with the sign bit set, toward the square.
        {{-nan, 0.25f, 0}, {0, 0, 1}, 0, 10},
        {{0.25f, 0.25f, 0}, {0, -nan, 1}, 0, 10},
    };
    for (const Ray& r : rays) {
        EXPECT_FALSE(closestHit(as.get(), r).hit);
        EXPECT_FALSE(anyHit(as.get(), r));
    }
}

TEST(RayQuery, EmptyStructuresMissEverything) {
    Mesh m;
    m.squareZ(2.0f, 1.0f);
    const auto never = AccelerationStructure::make();
    // Unlike the structure that was never built, this one has been through a build, but of zero
    // triangles. Both must behave like a null pointer in a query.
    const auto zero = built(m, 0);
    // The cast gives nullptr the same type as the other two entries, which the braced list needs
    // to have one element type.
    for (const AccelerationStructure* as :
         {never.get(), zero.get(), static_cast<AccelerationStructure*>(nullptr)}) {
        EXPECT_FALSE(closestHit(as, {0, 0, 0}, {0, 0, 1}, 0, 100).hit);
        EXPECT_FALSE(anyHit(as, {0, 0, 0}, {0, 0, 1}, 0, 100));
    }
    EXPECT_EQ(zero->triangleCount(), 0u);
    // A build of zero triangles leaves scene() null, so code that uses the scene directly has to
    // test for that.
    EXPECT_EQ(zero->scene(), nullptr);
}

TEST(RayQuery, PrefixBuildIgnoresTrianglesPastThePrefix) {
    // Far squares first, the nearest last: each prefix sees only its own squares.
    Mesh m;
    // Primitives 0 and 1 lie at z = 9, 2 and 3 at z = 7, and so on, so a larger prefix brings the
    // nearest hit closer: three squares give 9 - 2 * 2 = 5.
    for (float z : {9.0f, 7.0f, 5.0f, 3.0f}) m.squareZ(z, 1.0f);
    for (std::size_t squares = 1; squares <= 4; ++squares) {
        const auto as = built(m, 2 * squares);
        EXPECT_EQ(as->triangleCount(), 2 * squares);
        const RayHit h = closestHit(as.get(), {0.5f, -0.25f, 0}, {0, 0, 1}, 0, 100);
        ASSERT_TRUE(h.hit);
        EXPECT_FLOAT_EQ(h.distance, 9.0f - 2.0f * (squares - 1));
        EXPECT_EQ(h.primitiveIndex / 2, squares - 1);
        // The limit ends 1 before the nearest square of the prefix but 1 past the next square.
        // With one square it is 8: the square at 9 is out of reach, while one at 7 that leaked
        // into the build would be hit.
        EXPECT_FALSE(anyHit(as.get(), {0.5f, -0.25f, 0}, {0, 0, 1}, 0, 8.0f - 2.0f * (squares - 1)));
    }
}

TEST(RayQuery, NonIndexedGeometryWithStrideAndOffset) {
    // Interleaved vertices of 20 bytes (position + two unrelated floats) after a 8-byte header.
    Mesh source;
    source.squareZ(4.0f, 1.0f);
    source.squareZ(2.0f, 1.0f);
    std::vector<float> memory(2, -1.0f);
    // Writes out one vertex per index, twelve for the two squares, because without indices each
    // run of three vertices forms a triangle. The fillers 123 and 456 would move the geometry if
    // the stride were ignored.
    for (std::uint32_t i : source.indices) {
        memory.insert(memory.end(), {source.positions[3 * i], source.positions[3 * i + 1],
                                     source.positions[3 * i + 2], 123.0f, 456.0f});
    }
    TriangleGeometryView g;
    g.vertices = reinterpret_cast<const std::byte*>(memory.data() + 2);
    // The size counts from the shifted start, so the two header floats are taken off; leaving them
    // in would claim 8 bytes past the end.
    g.vertexBytes = (memory.size() - 2) * sizeof(float);
    g.vertexStride = 20;
    for (std::size_t prefix : {2u, 4u}) {
        g.triangleCount = prefix;
        auto as = AccelerationStructure::make();
        as->build(g);
        const RayHit h = closestHit(as.get(), {-0.5f, 0.25f, 0}, {0, 0, 1}, 0, 100);
        ASSERT_TRUE(h.hit);
        // Two triangles hold just the square at z = 4; four also take in the nearer one at z = 2,
        // which must then win.
        EXPECT_FLOAT_EQ(h.distance, prefix == 2 ? 4.0f : 2.0f);
        EXPECT_EQ(h.primitiveIndex / 2, prefix == 2 ? 0u : 1u);
    }
}

TEST(RayQuery, OcclusionWithinTheRange) {
    Mesh m = cube({0, 0, 10}, 1.0f);
    const auto as = built(m);
    // The cube spans z = 9 to 11. From the origin a limit of 8.5 stops short of it and 9 just
    // touches; from the centre the wall is 1 away, so 0.5 is clear and 1.5 is blocked.
    const struct {
        vec3 origin, direction;
        float tmax;
        bool occluded;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 1}, 20.0f, true},  {{0, 0, 0}, {0, 0, 1}, 8.5f, false},
        {{0, 0, 0}, {0, 0, 1}, 9.0f, true}, // touches the near face at its end
        {{0, 3, 0}, {0, 0, 1}, 20.0f, false}, {{0, 0, 20}, {0, 0, -1}, 20.0f, true},
        {{0, 0, 10}, {1, 0, 0}, 0.5f, false}, // inside, short of the wall
        {{0, 0, 10}, {1, 0, 0}, 1.5f, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(anyHit(as.get(), c.origin, c.direction, 0.0f, c.tmax), c.occluded);
        // The two queries must agree about whether something is hit, including at the very end of
        // the range.
        EXPECT_EQ(closestHit(as.get(), c.origin, c.direction, 0.0f, c.tmax).hit, c.occluded);
    }
}

TEST(RayQuery, RaysFromInsideAClosedMeshHitItsWalls) {
    const vec3 centre(1, -2, 3);
    Mesh m = cube(centre, 1.0f);
    const auto as = built(m);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    for (int i = 0; i < 200; ++i) {
        // The factor 0.9 keeps the origins at least 0.1 away from the walls, so no ray starts on a
        // face.
        const vec3 o = centre + 0.9f * vec3(uni(rng), uni(rng), uni(rng));
        vec3 d(uni(rng), uni(rng), uni(rng));
        // A direction this short is skipped, since its distances grow large and the hit point
        // loses precision.
        if (glm::dot(d, d) < 1e-4f) continue;
        // The direction is not normalised and the distance is counted in its lengths, so a short
        // direction needs a large limit. 1e30 stands in for no limit.
        const RayHit h = closestHit(as.get(), o, d, 0.0f, 1e30f);
        ASSERT_TRUE(h.hit);
        const vec3 p = o + h.distance * d - centre;
        // On the surface of a cube of half size 1, the largest coordinate measured from the centre
        // is 1, whichever face was hit.
        const float maxAbs = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
        EXPECT_NEAR(maxAbs, 1.0f, 1e-4f);
        // The primitive index names the face the point lies on: faces come in the order +x -x +y -y +z -z.
        const int axis = std::fabs(p.x) == maxAbs ? 0 : std::fabs(p.y) == maxAbs ? 1 : 2;
        const int sign = (&p.x)[axis] > 0 ? 0 : 1;
        // A point on the -y face has axis 1 and sign 1, so the face is 2 * 1 + 1 = 3 and its
        // primitives are 6 and 7. This relies on the order in which cube() emits its faces.
        EXPECT_EQ(h.primitiveIndex / 2, std::uint32_t(2 * axis + sign));
        EXPECT_TRUE(anyHit(as.get(), o, d, 0.0f, 1e30f));
    }
}

TEST(RayQuery, SharedEdgesAndVerticesDoNotLeak) {
    // Rays from inside a closed sphere mesh aimed exactly at its vertices and at points of its edges, where
    // a ray passes between triangles unless their intersection is watertight.
    const Mesh m = sphere(1.0f, 9, 17);
    const auto as = built(m);
    const auto p = [&](std::uint32_t i) {
        return vec3(m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2]);
    };
    int misses = 0;
    std::vector<Ray> rays;
    // The three origins lie well inside the sphere, so each ray must cross the surface and any
    // miss counts as a leak. The two off-centre ones aim at the same edges from slanted angles.
    for (const vec3 o : {vec3(0.0f), vec3(0.1f, -0.2f, 0.05f), vec3(-0.3f, 0.3f, 0.2f)}) {
        for (std::size_t t = 0; t < m.triangles(); ++t) {
            const vec3 a = p(m.indices[3 * t]), b = p(m.indices[3 * t + 1]);
            // s = 0 aims at the vertex a itself; the other values aim at points along the edge
            // from a to b. 1/3 cannot be stored exactly, so rounding puts that target slightly off
            // the edge.
            for (float s : {0.0f, 0.5f, 0.25f, 1.0f / 3.0f}) {
                const vec3 d = a + s * (b - a) - o;
                if (glm::dot(d, d) < 1e-6f) continue;
                misses += !closestHit(as.get(), o, d, 0, 100).hit;
                misses += !anyHit(as.get(), o, d, 0, 100);
                rays.push_back(Ray{o, d, 0, 100});
            }
        }
    }
    // The batch queries the path tracer uses (packets, the occlusion stream) are watertight too.
    std::vector<RayHit> hits(rays.size());
    // anyHits() writes through a bool pointer, which std::vector<bool> cannot supply because it
    // packs its elements into bits.
    std::unique_ptr<bool[]> blocked(new bool[rays.size()]);
    closestHits(as.get(), rays.data(), int(rays.size()), hits.data());
    anyHits(as.get(), rays.data(), int(rays.size()), blocked.get());
    // Adds the two batch answers for each ray to the two single ones counted above, which makes
    // the four queries named in the message.
    for (std::size_t i = 0; i < rays.size(); ++i) misses += !hits[i].hit + !blocked[i];
    EXPECT_EQ(misses, 0) << "of " << rays.size() << " rays, four queries each";
}

TEST(RayQuery, ParallelQueriesAgreeWithSerialOnes) {
    const Mesh m = sphere(1.0f, 24, 48);
    const auto as = built(m);
    constexpr int kRays = 4000;
    std::vector<Ray> rays(kRays);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uni(-2.0f, 2.0f);
    // Braced initialisers are evaluated from left to right, so the fixed seed gives the components
    // in a defined order. The limit of 3 is in lengths of the unnormalised direction.
    for (Ray& r : rays) r = Ray{{uni(rng), uni(rng), uni(rng)}, {uni(rng), uni(rng), uni(rng)}, 0.0f, 3.0f};
    std::vector<RayHit> expected(kRays);
    std::vector<char> expectedAny(kRays);
    // The serial answers are complete before a thread starts, and from then on the threads only
    // read them.
    for (int i = 0; i < kRays; ++i) {
        expected[i] = closestHit(as.get(), rays[i]);
        expectedAny[i] = anyHit(as.get(), rays[i]);
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kRays; ++k) {
                // 7 and 4000 have no common factor, so each thread visits every ray once; the
                // offset of 501 per thread makes them work on different rays at the same time. The
                // largest value before the remainder is 31500, far inside int.
                const int i = (k * 7 + t * 501) % kRays;
                const RayHit h = closestHit(as.get(), rays[i]);
                const bool a = anyHit(as.get(), rays[i]);
                // Exact comparison is meant: the same ray on the same structure must give the same
                // bits on any thread. Two misses agree as well, since infinity equals infinity.
                if (h.hit != expected[i].hit || h.distance != expected[i].distance ||
                    h.primitiveIndex != expected[i].primitiveIndex || h.u != expected[i].u ||
                    a != bool(expectedAny[i]))
                    mismatches.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // The threads use locals by reference and must end before those go. Joining also makes the
    // relaxed count complete for the read below.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    int hits = 0;
    for (const RayHit& h : expected) hits += h.hit;
    // If all rays missed, the comparison above would pass without having tested a hit.
    EXPECT_GT(hits, kRays / 8); // the rays do meet the sphere
}

TEST(AccelerationStructureBuild, RebuildReplacesTheGeometry) {
    Mesh near, far;
    near.squareZ(2.0f, 1.0f);
    far.squareZ(6.0f, 1.0f);
    far.squareZ(8.0f, 1.0f);
    auto as = built(near);
    EXPECT_FLOAT_EQ(closestHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 0, 100).distance, 2.0f);
    // Builds into the same object. The old square at z = 2 is nearer than both new ones, so it
    // would win the next query if any of it were left.
    as->build(far.view());
    EXPECT_EQ(as->triangleCount(), 4u);
    EXPECT_FLOAT_EQ(closestHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 0, 100).distance, 6.0f);
    as->build(far.view(0));
    EXPECT_FALSE(anyHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 0, 100));
    // The build of zero triangles counts too: one inside built(), one for the two far squares and
    // one for the empty prefix.
    EXPECT_EQ(as->buildCount(), 3u);
}

TEST(AccelerationStructureBuild, KeepsItsOwnCopyOfTheGeometry) {
    Mesh m;
    m.squareZ(2.0f, 1.0f);
    auto as = built(m);
    // Moves the old memory's contents away before freeing it. A structure still reading the mesh
    // would then find its triangles at 50, even if shrink_to_fit() did not give the memory back.
    std::fill(m.positions.begin(), m.positions.end(), 50.0f);
    m.positions.clear();
    m.positions.shrink_to_fit();
    EXPECT_FLOAT_EQ(closestHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 0, 100).distance, 2.0f);
}

TEST(AccelerationStructureBuild, NonFiniteTrianglesAreSkipped) {
    Mesh m;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // This and the next triangle lie nearer to the ray than the square does, at z = 1 and 1.5, so
    // a bad corner that was clamped or ignored could show up as a closer hit.
    m.triangle({-1, -1, 1}, {nan, -1, 1}, {-1, 1, 1});
    m.triangle({-1e38f, -1, 1.5f}, {std::numeric_limits<float>::infinity(), -1, 1.5f}, {-1, 1, 1.5f});
    m.squareZ(3.0f, 1.0f);
    const auto as = built(m);
    const RayHit h = closestHit(as.get(), {-0.5f, -0.5f, 0}, {0, 0, 1}, 0, 100);
    ASSERT_TRUE(h.hit);
    EXPECT_FLOAT_EQ(h.distance, 3.0f);
    // The skipped triangles keep indices 0 and 1, so the square has 2 and 3. The ray meets its
    // diagonal, where either of the two may be reported.
    EXPECT_GE(h.primitiveIndex, 2u);
}

TEST(AccelerationStructureBuild, DescriptorsThatDoNotFitTheirBuffersFail) {
    Mesh m;
    m.squareZ(2.0f, 1.0f);
    struct Case {
        const char* name;
        void (*edit)(TriangleGeometryView&);
    };
    // The mesh has six vertices (72 bytes), six indices and two triangles. Cutting vertexBytes to
    // 5 * 12 = 60 leaves five vertices, so index 5 no longer fits.
    const Case cases[] = {
        {"prefix past the index buffer", [](TriangleGeometryView& g) { g.triangleCount = 3; }},
        {"index past the vertices", [](TriangleGeometryView& g) { g.vertexBytes = 5 * 12; }},
        {"vertex buffer too short", [](TriangleGeometryView& g) { g.vertexBytes = 11; }},
        {"stride below 12", [](TriangleGeometryView& g) { g.vertexStride = 8; }},
        {"no vertex buffer", [](TriangleGeometryView& g) { g.vertices = nullptr; }},
        {"non-indexed past the vertices",
         [](TriangleGeometryView& g) {
             // Without indices, three triangles need nine vertices, and the buffer holds six.
             g.indices = nullptr;
             g.triangleCount = 3;
         }},
        {"too many triangles", [](TriangleGeometryView& g) { g.triangleCount = std::size_t(1) << 40; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a structure that already holds a square, so the checks after the throw show
        // that a failed build also drops the earlier geometry.
        auto as = built(m);
        TriangleGeometryView g = m.view();
        c.edit(g);
        EXPECT_THROW(as->build(g), AccelerationStructureError);
        // A failed build leaves nothing behind.
        EXPECT_EQ(as->triangleCount(), 0u);
        EXPECT_FALSE(anyHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 0, 100));
    }
}

// Builds encoded on a queue, as the renderer makes them.
class AccelerationStructureEncoding : public testing::Test {
protected:
    // A failed ASSERT here keeps googletest from running the test body, so the tests may use
    // device and queue without checking them.
    void SetUp() override {
        device = Device::createSystemDefault();
        ASSERT_TRUE(device);
        queue = device->makeCommandQueue();
        ASSERT_TRUE(queue);
    }
    void TearDown() override {
        // Clears the faults even when a test stopped early at an ASSERT. The device may be null,
        // as TearDown() also runs after a failed SetUp().
        if (device) device->faults().reset();
    }

    std::shared_ptr<Buffer> upload(const void* bytes, std::size_t length) {
        auto b = device->makeBuffer(bytes, length);
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns one.
        EXPECT_TRUE(b);
        return b;
    }
    // Uploads the whole mesh into new buffers and limits only the triangle count, so the data past
    // the prefix is there to be read by mistake. The prefix is not checked, which the failure
    // cases use.
    PrimitiveAccelerationStructureDescriptor describe(const Mesh& m, std::size_t prefix) {
        PrimitiveAccelerationStructureDescriptor d;
        d.geometry.vertexBuffer = upload(m.positions.data(), m.positions.size() * sizeof(float));
        d.geometry.indexBuffer = upload(m.indices.data(), m.indices.size() * sizeof(std::uint32_t));
        d.geometry.triangleCount = prefix;
        return d;
    }
    // Encodes the build in a command buffer of its own, commits it and waits.
    std::shared_ptr<CommandBuffer> buildAndWait(const std::shared_ptr<AccelerationStructure>& as,
                                                const PrimitiveAccelerationStructureDescriptor& d) {
        // A failing build does not throw here; it shows in the status of the returned command
        // buffer, which the caller must check. After the wait the structure can be queried from
        // the test's thread.
        auto cb = queue->makeCommandBuffer();
        auto encoder = AccelerationStructureEncoder::make(cb);
        EXPECT_TRUE(encoder);
        encoder->build(as, d);
        encoder->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        return cb;
    }

    std::shared_ptr<Device> device;
    // buildAndWait() encodes on whatever queue is set here, so a test can replace it to build on
    // another one.
    std::shared_ptr<CommandQueue> queue;
};

// One ray per thread along +z from (x / 4 - 1, 0.25, 0): the distance to the structure at slot 1, or -1.
void traceAlongZ(const ArgumentTable& args, const ThreadPosition& t) {
    // Threads 0 to 8 give x = -1, -0.75 and so on up to 1, in steps of 0.25.
    const float x = t.threadPositionInGrid.x / 4.0f - 1.0f;
    const RayHit h = closestHit(args.accelerationStructure(1), {x, 0.25f, 0}, {0, 0, 1}, 0, 100);
    args.buffer<float>(2)[t.threadPositionInGrid.x] = h.hit ? h.distance : -1.0f;
}

TEST_F(AccelerationStructureEncoding, KernelsEncodedAfterTheBuildSeeIt) {
    Mesh m;
    m.squareZ(5.0f, 0.6f);
    m.squareZ(3.0f, 0.6f); // past the prefix
    ProgramTable program;
    program.addKernel<traceAlongZ>("traceAlongZ");
    auto library = device->makeLibrary(program, {});
    auto pipeline = device->makeComputePipelineState(library->makeFunction("traceAlongZ"));
    auto out = device->makeBuffer(9 * sizeof(float));

    auto as = AccelerationStructure::make();
    auto cb = queue->makeCommandBuffer();
    auto encoder = AccelerationStructureEncoder::make(cb);
    ASSERT_TRUE(encoder);
    // Takes just the square at z = 5. If the one at z = 3 were built as well, the threads would
    // report 3.
    encoder->build(as, describe(m, 2));
    encoder->endEncoding();
    auto compute = cb->makeComputeCommandEncoder();
    compute->setComputePipelineState(pipeline);
    // The structure is bound before the command buffer is committed, so the kernel has to see what
    // it holds when the dispatch runs, not what it held when it was bound.
    compute->setAccelerationStructure(as, 1);
    compute->setBuffer(out, 0, 2);
    // Nine threads in groups of four leave a last group of one, which must run too.
    compute->dispatchThreads({9, 1, 1}, {4, 1, 1});
    compute->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), CommandBufferStatus::completed);
    const float* d = out->contentsAs<float>();
    const float expected[9] = {-1, -1, 5, 5, 5, 5, 5, -1, -1}; // x = -1 ... 1 against |x| <= 0.6
    for (int i = 0; i < 9; ++i) EXPECT_EQ(d[i], expected[i]) << "thread " << i;
}

TEST_F(AccelerationStructureEncoding, RebuildOnTheQueueFollowsTheNewBuffers) {
    Mesh a, b;
    a.squareZ(2.0f, 1.0f);
    b.squareZ(4.0f, 1.0f);
    b.squareZ(6.0f, 1.0f);
    b.squareZ(8.0f, 1.0f);
    auto as = AccelerationStructure::make();
    ASSERT_EQ(buildAndWait(as, describe(a, 2))->status(), CommandBufferStatus::completed);
    EXPECT_FLOAT_EQ(closestHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 0, 100).distance, 2.0f);
    ASSERT_EQ(buildAndWait(as, describe(b, 6))->status(), CommandBufferStatus::completed);
    EXPECT_EQ(as->triangleCount(), 6u);
    EXPECT_FLOAT_EQ(closestHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 0, 100).distance, 4.0f);
    // Starting the range at 7 passes the squares at 4 and 6 and reaches the third at 8. Its
    // primitives are 4 and 5, and 4 / 2 = 2.
    EXPECT_EQ(closestHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 7, 100).primitiveIndex / 2, 2u);
}

TEST_F(AccelerationStructureEncoding, BuildsOnABackgroundQueueToo) {
    const Mesh m = sphere(1.0f, 30, 60);
    auto background = device->makeCommandQueue(QueuePriority::background);
    ASSERT_TRUE(background);
    queue = background;
    auto as = AccelerationStructure::make();
    ASSERT_EQ(buildAndWait(as, describe(m, m.triangles()))->status(), CommandBufferStatus::completed);
    // The direction has length sqrt(0.09 + 0.16 + 0.25) = sqrt(0.5), so the product is the
    // distance from the centre. The flat triangles lie slightly inside the sphere, hence the wide
    // tolerance.
    EXPECT_NEAR(closestHit(as.get(), {0, 0, 0}, {0.3f, 0.4f, 0.5f}, 0, 100).distance * std::sqrt(0.5f), 1.0f,
                0.01f);
}

TEST_F(AccelerationStructureEncoding, NonIndexedBuildWithOffsetAndStride) {
    // Positions of 16-byte elements after a 32-byte header, as an interleaved vertex buffer holds them.
    Mesh m;
    m.squareZ(3.0f, 1.0f);
    // Eight floats make the 32-byte header, and each vertex below adds four floats, or 16 bytes.
    // No index buffer is set, so three vertices in a row form a triangle.
    std::vector<float> memory(8, 0.0f);
    for (std::uint32_t i : m.indices)
        memory.insert(memory.end(),
                      {m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2], 0.0f});
    PrimitiveAccelerationStructureDescriptor d;
    d.geometry.vertexBuffer = upload(memory.data(), memory.size() * sizeof(float));
    d.geometry.vertexBufferOffset = 32;
    d.geometry.vertexStride = 16;
    d.geometry.triangleCount = 2;
    auto as = AccelerationStructure::make();
    ASSERT_EQ(buildAndWait(as, d)->status(), CommandBufferStatus::completed);
    EXPECT_FLOAT_EQ(closestHit(as.get(), {0.5f, 0.5f, 0}, {0, 0, 1}, 0, 100).distance, 3.0f);
}

TEST_F(AccelerationStructureEncoding, BuildFailuresBecomeTheCommandBufferError) {
    Mesh m;
    m.squareZ(2.0f, 1.0f);
    const struct {
        const char* name;
        void (*edit)(PrimitiveAccelerationStructureDescriptor&, FaultInjection&);
        const char* message;
    } cases[] = {
        {"injected",
         [](PrimitiveAccelerationStructureDescriptor&, FaultInjection& f) {
             f.failAccelerationStructureBuild = true;
         },
         "injected acceleration-structure failure"},
        {"index past the vertices",
         [](PrimitiveAccelerationStructureDescriptor& d, FaultInjection&) {
             // Skipping 36 bytes leaves three of the six vertices, while the second triangle still
             // uses indices 3 to 5.
             d.geometry.vertexBufferOffset = 3 * 12;
         },
         "past the 3 vertices"},
        {"prefix past the indices",
         [](PrimitiveAccelerationStructureDescriptor& d, FaultInjection&) { d.geometry.triangleCount = 3; },
         "fewer than 3 triangles"},
        {"index offset past the buffer",
         [](PrimitiveAccelerationStructureDescriptor& d, FaultInjection&) {
             // The index buffer is just 24 bytes long, six indices of 4 bytes.
             d.geometry.indexBufferOffset = 1000;
         },
         "offset 1000"},
        {"no vertex buffer",
         [](PrimitiveAccelerationStructureDescriptor& d, FaultInjection&) {
             d.geometry.vertexBuffer.reset();
         },
         "no vertex buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto as = AccelerationStructure::make();
        // Gives the structure a good build first, so the zero count further down shows that the
        // failing one removed it.
        ASSERT_EQ(buildAndWait(as, describe(m, 2))->status(), CommandBufferStatus::completed);
        PrimitiveAccelerationStructureDescriptor d = describe(m, 2);
        c.edit(d, device->faults());

        // Work encoded after the failing build does not run.
        auto cb = queue->makeCommandBuffer();
        auto encoder = AccelerationStructureEncoder::make(cb);
        // A bad descriptor is accepted while encoding; the error appears once the command buffer
        // runs.
        encoder->build(as, d);
        encoder->endEncoding();
        bool ranAfter = false;
        cb->encodeWork([&] { ranAfter = true; });
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), CommandBufferStatus::error);
        ASSERT_TRUE(cb->error());
        EXPECT_NE(cb->error()->description.find(c.message), std::string::npos) << cb->error()->description;
        EXPECT_FALSE(ranAfter);
        EXPECT_EQ(as->triangleCount(), 0u);
        EXPECT_FALSE(anyHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 0, 100));
        // Has to come before the next build, which the injected fault would otherwise fail as
        // well.
        device->faults().reset();

        // The next build succeeds again.
        EXPECT_EQ(buildAndWait(as, describe(m, 2))->status(), CommandBufferStatus::completed);
        EXPECT_TRUE(anyHit(as.get(), {0, 0.5f, 0}, {0, 0, 1}, 0, 100));
    }
}

TEST_F(AccelerationStructureEncoding, EncoderSeamAndMisuse) {
    auto cb = queue->makeCommandBuffer();
    device->faults().failAccelerationStructureEncoder = true;
    // A refused encoder comes back as null, while wrong arguments or a wrong order of calls,
    // tested below, throw.
    EXPECT_EQ(AccelerationStructureEncoder::make(cb), nullptr);
    device->faults().failAccelerationStructureEncoder = false;
    auto encoder = AccelerationStructureEncoder::make(cb);
    ASSERT_TRUE(encoder);
    EXPECT_THROW(encoder->build(nullptr, {}), std::invalid_argument);
    encoder->endEncoding();
    EXPECT_THROW(encoder->build(AccelerationStructure::make(), {}), std::logic_error);
    EXPECT_THROW(AccelerationStructureEncoder::make(nullptr), std::invalid_argument);
}

TEST_F(AccelerationStructureEncoding, CommandBufferKeepsTheStructureAndBuffersAlive) {
    Mesh m;
    m.squareZ(2.0f, 1.0f);
    std::weak_ptr<AccelerationStructure> weak;
    std::weak_ptr<Buffer> weakVertices;
    auto cb = queue->makeCommandBuffer();
    bool hitInWork = false;
    {
        // The inner scope owns the structure, the descriptor and the encoder. After it closes, the
        // command buffer is what still holds the structure and its buffers.
        auto as = AccelerationStructure::make();
        weak = as;
        auto d = describe(m, 2);
        weakVertices = d.geometry.vertexBuffer;
        auto encoder = AccelerationStructureEncoder::make(cb);
        encoder->build(as, d);
        encoder->endEncoding();
        // The work captures a raw pointer so that it does not keep the structure alive itself; it
        // depends on the references taken when the build was encoded.
        cb->encodeWork([&hitInWork, raw = as.get()] {
            hitInWork = anyHit(raw, {0, 0.5f, 0}, {0, 0, 1}, 0, 100);
        });
    }
    EXPECT_FALSE(weak.expired());
    EXPECT_FALSE(weakVertices.expired());
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::completed);
    EXPECT_TRUE(hitInWork);
    // Drops the last owner, so both weak pointers must expire now; a reference kept elsewhere
    // would show here as a leak.
    cb.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(weakVertices.expired());
}

TEST(RaytracingDevice, IsAvailable) {
    EXPECT_TRUE(RaytracingDevice::available()) << RaytracingDevice::failureReason();
    EXPECT_NE(RaytracingDevice::shared(), nullptr);
    EXPECT_EQ(RaytracingDevice::shared(), RaytracingDevice::shared());

    // Structures' memory is counted while they live and given back when they go.
    const Mesh m = sphere(1.0f, 40, 80);
    const std::uint64_t before = RaytracingDevice::allocatedSize();
    auto as = built(m);
    // The sphere has 40 * 80 * 2 = 6400 triangles, so the count must rise by more than 76800
    // bytes.
    EXPECT_GT(RaytracingDevice::allocatedSize(), before + m.triangles() * 12);
    as.reset();
    // Up to 4096 bytes may remain, so the check does not demand that the count returns to exactly
    // its old value.
    EXPECT_LE(RaytracingDevice::allocatedSize(), before + 4096);
}

} // namespace
} // namespace qm::gpu
