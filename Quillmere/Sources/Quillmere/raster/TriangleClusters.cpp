#include "raster/TriangleClusters.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qm {

void TriangleClusters::build(std::span<const packed_float3> positions,
                             std::span<const std::uint32_t> indices) {
    triangles_ = std::uint32_t(indices.size() / 3);
    boxes_.assign((triangles_ + kTriangles - 1) / kTriangles, Box{});
    for (std::size_t c = 0; c < boxes_.size(); ++c) {
        Box& b = boxes_[c];
        b.lo = float3(INFINITY);
        b.hi = float3(-INFINITY);
        b.cullable = true;
        const std::size_t first = c * kTriangles * 3;
        const std::size_t last = std::min<std::size_t>(3 * std::size_t(triangles_), first + kTriangles * 3);
        for (std::size_t i = first; i < last; ++i) {
            if (indices[i] >= positions.size()) {
                b.cullable = false;
                break;
            }
            const float3 p = positions[indices[i]];
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
                b.cullable = false;
                break;
            }
            b.lo = glm::min(b.lo, p);
            b.hi = glm::max(b.hi, p);
        }
    }
}

void TriangleClusters::visibleRanges(const float4x4& viewProj, std::vector<gpu::IndexRange>& out) const {
    out.clear();
    // Rows of the matrix (glm is column-major): clip component r = row r . (p, 1).
    std::array<std::array<double, 4>, 4> row;
    bool finite = true;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            row[r][c] = viewProj[c][r];
            finite = finite && std::isfinite(row[r][c]);
        }
    // The sides: z >= 0, w - z >= 0, w - x >= 0, w + x >= 0, w - y >= 0, w + y >= 0, as (row a, sign of row
    // b) pairs: plane = sign_a row a + sign_b row b.
    struct Side {
        int a;
        double signA;
        int b;
        double signB;
    };
    constexpr Side sides[6] = {{2, 1, 2, 0}, {3, 1, 2, -1}, {3, 1, 0, -1},
                               {3, 1, 0, 1}, {3, 1, 1, -1}, {3, 1, 1, 1}};
    const auto outside = [&](const Box& box) {
        if (!finite || !box.cullable) return false;
        for (const Side& s : sides) {
            // The plane's largest value over the box, at the corner each coefficient picks, against a margin
            // far above the rounding of the single-precision clip position the vertex function computes.
            double largest = s.signA * row[s.a][3] + s.signB * row[s.b][3];
            double scale = std::fabs(row[s.a][3]) + std::fabs(s.signB * row[s.b][3]);
            for (int j = 0; j < 3; ++j) {
                const double k = s.signA * row[s.a][j] + s.signB * row[s.b][j];
                largest += std::max(k * double(box.lo[j]), k * double(box.hi[j]));
                scale += (std::fabs(row[s.a][j]) + std::fabs(s.signB * row[s.b][j])) *
                         std::max(std::fabs(double(box.lo[j])), std::fabs(double(box.hi[j])));
            }
            if (largest < -1e-5 * scale) return true;
        }
        return false;
    };
    for (std::size_t c = 0; c < boxes_.size(); ++c) {
        if (outside(boxes_[c])) continue;
        const std::uint32_t first = std::uint32_t(c * kTriangles * 3);
        const std::uint32_t count = std::min(triangles_ * 3 - first, kTriangles * 3);
        if (!out.empty() && out.back().firstIndex + out.back().indexCount == first)
            out.back().indexCount += count;
        else
            out.push_back({first, count});
    }
}

} // namespace qm
