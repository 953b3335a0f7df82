#pragma once
// Runs of consecutive triangles of an indexed mesh with their bounding boxes, so that a frame draws only the
// runs that may reach the view: a run whose box lies wholly outside one side of the view volume has every
// vertex outside that side, and the rasterizer would reject each of its triangles after shading their
// vertices. Leaving such runs out of the draw changes no pixel; it saves their vertex shading and set-up.
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/RenderPipeline.hpp"
#include "gpu/VectorTypes.hpp"

namespace qm {

class TriangleClusters {
public:
    // Triangles per run: small enough to follow the view's edges, large enough that a frame tests few.
    static constexpr std::uint32_t kTriangles = 64;

    // The runs of `indices` (3 per triangle) over `positions`. A run with an index past the positions or a
    // position that is not finite is never left out (its draw fails or rejects it as before).
    void build(std::span<const packed_float3> positions, std::span<const std::uint32_t> indices);

    // The index ranges of the runs that are not wholly outside the view volume of `viewProj` (clip space
    // 0 <= z <= w, -w <= x, y <= w), adjacent runs merged, in index order. Every run when the matrix is not
    // finite.
    void visibleRanges(const float4x4& viewProj, std::vector<gpu::IndexRange>& out) const;

    std::uint32_t triangles() const { return triangles_; }
    std::size_t clusters() const { return boxes_.size(); }

private:
    struct Box {
        float3 lo, hi;
        bool cullable;
    };
    std::vector<Box> boxes_;
    std::uint32_t triangles_ = 0;
};

} // namespace qm
