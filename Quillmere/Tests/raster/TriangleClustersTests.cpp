// Runs of triangles left out of a frame's draws: only runs wholly outside one side of the view volume, so
// that every triangle left out is one the rasterizer would reject (all three corners outside one side).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "raster/TriangleClusters.hpp"

namespace qm {
namespace {

// The renderer's projection with the camera at the origin looking down -z: clip x = x / (a t), y = y / t,
// z = near, w = -z (reversed depth, infinite far plane).
float4x4 viewProj(float3 eye = float3(0.0f)) {
    const float t = 0.7f, a = 16.0f / 9.0f, nearZ = 0.05f;
    float4x4 P(0.0f);
    P[0][0] = 1.0f / (a * t);
    P[1][1] = 1.0f / t;
    P[3][2] = nearZ;
    P[2][3] = -1.0f;
    float4x4 V(1.0f);
    V[3] = float4(-eye, 1.0f);
    return P * V;
}

std::vector<gpu::IndexRange> ranges(const std::vector<packed_float3>& positions,
                                    const std::vector<std::uint32_t>& indices, const float4x4& m) {
    TriangleClusters c;
    c.build(positions, indices);
    std::vector<gpu::IndexRange> out;
    c.visibleRanges(m, out);
    return out;
}

TEST(TriangleClusters, OneRunAgainstTheViewVolume) {
    struct Case {
        const char* what;
        std::vector<packed_float3> triangle;
        bool kept;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"ahead", {{-1, -1, -5}, {1, -1, -5}, {0, 1, -5}}, true},
        {"wholly left of the view", {{-30, 0, -5}, {-20, 0, -5}, {-25, 1, -5}}, false},
        {"wholly above", {{0, 20, -5}, {1, 20, -5}, {0, 21, -5}}, false},
        {"partly inside, across the left edge", {{-30, 0, -5}, {0, 0, -5}, {-15, 1, -5}}, true},
        {"wholly behind the camera", {{-1, 0, 2}, {1, 0, 2}, {0, 1, 3}}, false},
        {"straddling the near plane", {{-1, 0, 2}, {1, 0, -2}, {0, 1, 0.02f}}, true},
        {"beside the view's corner, outside no single side", {{-9, 2, -5}, {-5, 5, -5}, {-9, 5, -5}}, true},
        {"a position not finite", {{-30, 0, -5}, {-20, 0, -5}, {nan, 1, -5}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = ranges(c.triangle, {0, 1, 2}, viewProj());
        EXPECT_EQ(r.size(), c.kept ? 1u : 0u);
        if (c.kept && r.size() == 1) {
            EXPECT_EQ(r[0].firstIndex, 0u);
            EXPECT_EQ(r[0].indexCount, 3u);
        }
    }
    // An index past the positions keeps its run (the draw then fails as without runs); a matrix that is
    // not finite keeps every run.
    const std::vector<packed_float3> left = {{-30, 0, -5}, {-20, 0, -5}, {-25, 1, -5}};
    EXPECT_EQ(ranges(left, {0, 1, 3}, viewProj()).size(), 1u);
    float4x4 broken = viewProj();
    broken[1][1] = INFINITY;
    EXPECT_EQ(ranges(left, {0, 1, 2}, broken).size(), 1u);
}

// A scattered mesh seen from several places: the ranges are ascending, disjoint, merged where adjacent and
// made of whole runs, and every triangle left out has its three corners, as the vertex function computes
// them in single precision, outside one common side.
TEST(TriangleClusters, LeftOutTrianglesAreOnesTheRasterizerRejects) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<packed_float3> positions;
    std::vector<std::uint32_t> indices;
    const std::uint32_t runs = 300, K = TriangleClusters::kTriangles;
    for (std::uint32_t r = 0; r < runs; ++r) {
        const float3 centre(40.0f * u(rng), 10.0f * u(rng), 40.0f * u(rng));
        const float size = r % 3 == 0 ? 8.0f : 0.5f;
        for (std::uint32_t k = 0; k < 3 * K - (r == runs - 1 ? 5 : 0); ++k) {
            const float3 p = centre + size * float3(u(rng), u(rng), u(rng));
            positions.push_back({p.x, p.y, p.z});
            indices.push_back(std::uint32_t(positions.size() - 1));
        }
    }
    indices.resize(indices.size() - indices.size() % 3);
    for (const float3 eye : {float3(0.0f), float3(5, 1, 30), float3(-20, 0, -5)}) {
        SCOPED_TRACE(testing::Message() << "eye " << eye.x << ", " << eye.y << ", " << eye.z);
        const float4x4 m = viewProj(eye);
        const auto r = ranges(positions, indices, m);
        std::vector<bool> drawn(indices.size() / 3, false);
        std::uint32_t end = 0;
        for (std::size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].firstIndex % (3 * K), 0u);
            EXPECT_TRUE(i == 0 || r[i].firstIndex > end) << "ranges ascend, apart";
            end = r[i].firstIndex + r[i].indexCount;
            EXPECT_TRUE(end % (3 * K) == 0 || end == indices.size());
            for (std::uint32_t t = r[i].firstIndex / 3; t < end / 3; ++t) drawn[t] = true;
        }
        std::size_t left = 0;
        for (std::size_t t = 0; t < drawn.size(); ++t) {
            if (drawn[t]) continue;
            ++left;
            unsigned common = 0x3F;
            for (int k = 0; k < 3; ++k) {
                const packed_float3 p = positions[indices[3 * t + k]];
                const float4 c = m * float4(p.x, p.y, p.z, 1.0f);
                common &= (c.z < 0 ? 1u : 0u) | (c.z > c.w ? 2u : 0u) | (c.x > c.w ? 4u : 0u) |
                          (c.x < -c.w ? 8u : 0u) | (c.y > c.w ? 16u : 0u) | (c.y < -c.w ? 32u : 0u);
            }
            ASSERT_NE(common, 0u) << "triangle " << t << " left out but not outside one side";
        }
        EXPECT_GT(left, 0u);
        EXPECT_LT(left, drawn.size());
    }
}

} // namespace
} // namespace qm
