#include "gpu/Rasterizer.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "gpu/Parallel.hpp"
#include "gpu/RasterSimd.hpp"
#include "gpu/Texture.hpp"

namespace qm::gpu {

namespace {

using raster::kLanes;
using raster::Mask;

// Window positions are snapped to 1/256 pixel; edge functions are evaluated exactly in 64-bit integers.
constexpr int kSubpixelBits = 8;
constexpr std::int64_t kSubpixel = 1 << kSubpixelBits;
// Clipping in x and y happens only beyond this many pixels outside the target, so that snapped coordinates
// stay below 2^23 and edge products below 2^48.
constexpr double kGuardBandPixels = 8192.0;
constexpr std::uint32_t kTileSize = 32;
// Passes with fewer tiles than this use tiles of half the size, so that the device's threads stay busy.
constexpr std::uint32_t kFewTiles = 128;
constexpr std::uint32_t kTrianglesPerChunk = 1024;
constexpr std::uint32_t kVerticesPerBlock = 4096;
constexpr std::uint32_t kMaxSamples = 4;
constexpr std::uint32_t kUnused = 0xFFFFFFFFu;
// Triangles of a tile waiting for shading in the hidden-surface pass; a full list is shaded early.
constexpr std::uint32_t kRunCapacity = 2048;

// Sample positions within a pixel in 1/256 pixel, y down: the pixel centre, and the standard 4x pattern.
constexpr std::int32_t kSampleX1[1] = {128};
constexpr std::int32_t kSampleY1[1] = {128};
constexpr std::int32_t kSampleX4[4] = {96, 224, 32, 160};
constexpr std::int32_t kSampleY4[4] = {32, 96, 160, 224};

// Outcode bits of a shaded vertex: outside z >= 0, z <= w, the guard band (4 planes), the target (4 planes).
constexpr unsigned kClipPlanes = 0x3F;

// A triangle ready to rasterize: its snapped corners, edges, depth and interpolation planes.
struct TriangleSetup {
    // Edge i: A x + B y + C >= 0 inside (x, y in 1/256 pixel), C already biased by the fill rule.
    std::int64_t A[3], B[3], C[3];
    std::int32_t minX, minY, maxX, maxY; // pixel bounds, inclusive, inside the target
    // Planes over window pixels, relative to (ox, oy): value = v0 + vx (x - ox) + vy (y - oy).
    float ox, oy;
    float z0, zx, zy;        // depth
    float q0, qx, qy;        // 1 / w
    float p10, p1x, p1y;     // b1 / w
    float p20, p2x, p2y;     // b2 / w
    std::uint32_t corner[3]; // the drawn triangle's corners in the shaded vertices (b0, b1, b2 weight them)
    std::uint32_t primitiveId;
};

// A vertex during clipping: clip position and barycentrics within the drawn triangle.
struct ClipVertex {
    double x, y, z, w;
    double b1, b2;
};

struct Projected {
    std::int64_t X, Y; // snapped window position, 1/256 pixel
    double z, q, b1, b2;
};

struct Chunk {
    std::vector<TriangleSetup> setups;
    std::vector<std::uint32_t> binStart; // per tile, into binEntries (tiles + 1)
    std::vector<std::uint32_t> binEntries;
    std::vector<std::uint32_t> fill;
};

// The shaded vertices of a draw and where each index's vertex is among them. Draws that share their shaded
// vertices (RenderEncoder::setVertexReuseKey) hold them through the reuse store; they are not changed once
// stored.
struct ShadedVertices {
    std::uint32_t stride = 4;
    std::uint64_t count = 0;     // vertex slots
    std::vector<float> vertices; // `stride` floats each
    // Indexed draws with dense ids: the shaded vertex of id v is v - denseBase; `used` marks the ids that
    // some index names (only those are shaded).
    bool dense = false;
    std::uint32_t denseBase = 0;
    std::vector<std::uint8_t> used;
    std::vector<std::uint32_t> slots; // other indexed draws: the shaded vertex of each index position
    std::vector<std::uint32_t> ids;   // other indexed draws: the distinct vertex ids, in slot order
};

struct DrawData {
    const DrawCall* call = nullptr;
    // The vertices the draw reads: `own`, or those of the reuse store held by `shared`.
    ShadedVertices own;
    std::shared_ptr<ShadedVertices> shared;
    const ShadedVertices* v = nullptr;
    std::vector<std::uint16_t> outcodes; // per vertex slot, for this pass
    // Per vertex slot inside the target with w > 0 (outcode 0): its window position, as project() gives
    // it, made once instead of once per triangle that has it as a corner.
    std::vector<Projected> projected;
    // The draw's ranges of indices (or of vertices of a draw without indices), in drawing order, and where
    // each starts in the sequence of drawn triangles (one more entry, the total).
    std::vector<IndexRange> ranges;
    std::vector<std::uint32_t> rangeTriangles;
    // Blocks of at most kVerticesPerBlock index positions covering the ranges, for the parallel loops.
    std::vector<IndexRange> blocks;
    std::vector<Chunk> chunks;
    std::uint32_t chunkCount = 0;
    // Replace-blended without discard: only the fragment that finally covers a sample is shaded.
    bool hiddenSurfaceRemoval = false;
};

// Memory of a pass, reused by later passes so that a frame allocates nothing once warm.
struct PassScratch {
    std::vector<DrawData> draws;
    std::vector<std::uint64_t> lo, hi;
};

// Scratch objects of passes that have finished, for the next ones (a lock per pass, none per triangle).
class ScratchPool {
public:
    std::unique_ptr<PassScratch> acquire() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return std::make_unique<PassScratch>();
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void release(std::unique_ptr<PassScratch> s) {
        std::lock_guard lock(mutex_);
        if (free_.size() < 4) free_.push_back(std::move(s));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<PassScratch>> free_;
};

ScratchPool& scratchPool() {
    static ScratchPool pool;
    return pool;
}

// Shaded vertices kept for later draws under their reuse key, with what they were shaded from. Entries are
// never changed once stored: a draw that shades takes an object nobody else holds (or a new one) and stores
// it when done.
class VertexReuseStore {
public:
    // The stored vertices the draw may use; null when none match.
    std::shared_ptr<ShadedVertices> find(const DrawCall& call) {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_)
            if (matches(e, call)) return e.vertices;
        return nullptr;
    }
    // An object to shade the draw's vertices into: the oldest entry's when the store is full and nobody
    // holds it, else a new one.
    std::shared_ptr<ShadedVertices> take() {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= kEntries && entries_.front().vertices.use_count() == 1) {
            std::shared_ptr<ShadedVertices> v = std::move(entries_.front().vertices);
            entries_.erase(entries_.begin());
            return v;
        }
        return std::make_shared<ShadedVertices>();
    }
    void store(const DrawCall& call, std::shared_ptr<ShadedVertices> vertices) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
        entries_.push_back(Entry{call.vertexReuseKey, call.pipeline->vertex().vertex, call.indices,
                                 call.count, call.ranges, call.vertexSignature, std::move(vertices)});
    }

private:
    static constexpr std::size_t kEntries = 4;
    struct Entry {
        std::uint64_t key;
        VertexEntry function;
        const std::uint32_t* indices;
        std::uint32_t count;
        std::vector<IndexRange> ranges;
        std::vector<std::uint64_t> signature;
        std::shared_ptr<ShadedVertices> vertices;
    };
    static bool matches(const Entry& e, const DrawCall& call) {
        const auto sameRanges = [](const std::vector<IndexRange>& a, const std::vector<IndexRange>& b) {
            return a.size() == b.size() &&
                   std::equal(a.begin(), a.end(), b.begin(), [](IndexRange x, IndexRange y) {
                       return x.firstIndex == y.firstIndex && x.indexCount == y.indexCount;
                   });
        };
        return e.key == call.vertexReuseKey && e.function == call.pipeline->vertex().vertex &&
               e.indices == call.indices && e.count == call.count && sameRanges(e.ranges, call.ranges) &&
               e.signature == call.vertexSignature;
    }
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

VertexReuseStore& vertexReuseStore() {
    static VertexReuseStore store;
    return store;
}

struct PassGeometry {
    std::uint32_t width, height, tilesX, tilesY, samples;
    std::uint32_t tileShift; // tiles of 1 << tileShift pixels (at most kTileSize)
    double guardX, guardY;   // clip-space guard band in x and y, as multiples of w
};

std::string stageFailure(const char* stage, const std::string& name, const char* what) {
    return std::string(stage) + " function " + name + ": " + what;
}

// ---- vertex stage -----------------------------------------------------------------------------------------

// Signed distance of a vertex to clip plane k (inside when >= 0): z >= 0, z <= w, then the guard band.
inline double planeDistance(const ClipVertex& v, int k, const PassGeometry& g) {
    switch (k) {
    case 0:
        return v.z;
    case 1:
        return v.w - v.z;
    case 2:
        return g.guardX * v.w - v.x;
    case 3:
        return g.guardX * v.w + v.x;
    case 4:
        return g.guardY * v.w - v.y;
    default:
        return g.guardY * v.w + v.y;
    }
}

// Outcode of a shaded vertex: bits 0-5 the clip planes it lies outside of, 6-9 the sides of the target
// (x > w, x < -w, y > w, y < -w), 15 a position that is not finite.
constexpr std::uint16_t kNotFinite = 0x8000;

std::uint16_t outcode(const float* p, const PassGeometry& g) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || !std::isfinite(p[3]))
        return kNotFinite;
    const ClipVertex v{p[0], p[1], p[2], p[3], 0, 0};
    unsigned code = 0;
    for (int k = 0; k < 6; ++k)
        if (planeDistance(v, k, g) < 0) code |= 1u << k;
    if (v.x > v.w) code |= 1u << 6;
    if (v.x < -v.w) code |= 1u << 7;
    if (v.y > v.w) code |= 1u << 8;
    if (v.y < -v.w) code |= 1u << 9;
    return std::uint16_t(code);
}

// The window position of a clip position inside every clip plane: snapped x and y, depth and 1 / w.
Projected project(const ClipVertex& v, const PassGeometry& g) {
    const double q = 1.0 / v.w;
    const double sx = (v.x * q + 1.0) * 0.5 * g.width;
    const double sy = (1.0 - v.y * q) * 0.5 * g.height;
    Projected p;
    p.X = std::llrint(sx * kSubpixel);
    p.Y = std::llrint(sy * kSubpixel);
    p.z = std::clamp(v.z * q, 0.0, 1.0);
    p.q = q;
    p.b1 = v.b1;
    p.b2 = v.b2;
    return p;
}

// The draw's ranges, where each starts among its triangles, and blocks of index positions covering them.
void gatherRanges(DrawData& d) {
    const DrawCall& call = *d.call;
    if (call.ranges.empty())
        d.ranges.assign(1, IndexRange{0, call.count});
    else
        d.ranges.assign(call.ranges.begin(), call.ranges.end());
    d.rangeTriangles.resize(d.ranges.size() + 1);
    d.blocks.clear();
    std::uint32_t triangles = 0;
    for (std::size_t r = 0; r < d.ranges.size(); ++r) {
        d.rangeTriangles[r] = triangles;
        triangles += d.ranges[r].indexCount / 3;
        const std::uint32_t first = d.ranges[r].firstIndex, end = first + d.ranges[r].indexCount;
        for (std::uint32_t b = first; b < end; b += std::min(kVerticesPerBlock, end - b))
            d.blocks.push_back({b, std::min(kVerticesPerBlock, end - b)});
    }
    d.rangeTriangles.back() = triangles;
}

// Grows a vector to at least n elements; never shrinks it, so that passes drawing little between passes
// drawing much do not fill large arrays anew each time.
template <class T>
void reserveSize(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// The outcode of vertex slot s for this pass and, inside the target, its window position.
inline void classifyVertex(DrawData& d, const float* out, std::uint64_t s, const PassGeometry& g) {
    const std::uint16_t code = outcode(out, g);
    d.outcodes[s] = code;
    if (code == 0 && out[3] > 0.0f)
        d.projected[s] = project(ClipVertex{out[0], out[1], out[2], out[3], 0, 0}, g);
}

// Shades every distinct vertex of the draw once and records, for indexed draws, where each index's vertex is.
void shadeVertices(DrawData& d, ShadedVertices& v, const PassGeometry& g, PassScratch& scratch) {
    const DrawCall& call = *d.call;
    const RenderPipelineState& p = *call.pipeline;
    const VertexEntry entry = p.vertex().vertex;
    v.stride = p.vertex().stageFloats;
    v.dense = false;
    const std::uint32_t stride = v.stride;
    std::uint64_t count = call.count;
    if (call.indices) {
        const std::uint32_t* idx = call.indices;
        const IndexRange* blocks = d.blocks.data();
        const std::size_t blockCount = d.blocks.size();
        scratch.lo.assign(blockCount, ~0ull);
        scratch.hi.assign(blockCount, 0);
        parallelFor(blockCount, 1, [&](std::uint64_t b0, std::uint64_t b1) {
            for (std::uint64_t b = b0; b != b1; ++b) {
                std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
                for (std::uint32_t i = blocks[b].firstIndex; i < blocks[b].firstIndex + blocks[b].indexCount;
                     ++i) {
                    lo = std::min(lo, idx[i]);
                    hi = std::max(hi, idx[i]);
                }
                scratch.lo[b] = lo;
                scratch.hi[b] = hi;
            }
        });
        const std::uint32_t lo = std::uint32_t(*std::min_element(scratch.lo.begin(), scratch.lo.end()));
        const std::uint32_t hi = std::uint32_t(*std::max_element(scratch.hi.begin(), scratch.hi.end()));
        const std::uint64_t range = std::uint64_t(hi) - lo + 1;
        const std::uint32_t n = call.count;
        v.dense = range <= std::max<std::uint64_t>(4ull * n, 65536);
        if (v.dense) {
            // Dense ids: mark the used ones; a vertex is shaded into the slot of its id's offset from lo.
            v.denseBase = lo;
            v.used.assign(range, 0);
            std::uint8_t* used = v.used.data();
            parallelFor(blockCount, 1, [&](std::uint64_t b0, std::uint64_t b1) {
                for (std::uint64_t b = b0; b != b1; ++b)
                    for (std::uint32_t i = blocks[b].firstIndex;
                         i < blocks[b].firstIndex + blocks[b].indexCount; ++i)
                        std::atomic_ref<std::uint8_t>(used[idx[i] - lo]).store(1, std::memory_order_relaxed);
            });
            count = range;
        } else {
            // Slots are kept per index position, up to the end of the last range.
            std::uint32_t end = 0;
            v.ids.clear();
            for (const IndexRange& r : d.ranges) {
                end = std::max(end, r.firstIndex + r.indexCount);
                v.ids.insert(v.ids.end(), idx + r.firstIndex, idx + r.firstIndex + r.indexCount);
            }
            reserveSize(v.slots, end);
            std::sort(v.ids.begin(), v.ids.end());
            v.ids.erase(std::unique(v.ids.begin(), v.ids.end()), v.ids.end());
            parallelFor(blockCount, 1, [&](std::uint64_t b0, std::uint64_t b1) {
                for (std::uint64_t b = b0; b != b1; ++b)
                    for (std::uint32_t i = blocks[b].firstIndex;
                         i < blocks[b].firstIndex + blocks[b].indexCount; ++i)
                        v.slots[i] = std::uint32_t(std::lower_bound(v.ids.begin(), v.ids.end(), idx[i]) -
                                                   v.ids.begin());
            });
            count = v.ids.size();
        }
    }
    v.count = count;
    reserveSize(v.vertices, count * stride);
    reserveSize(d.outcodes, count);
    reserveSize(d.projected, count);
    try {
        parallelFor(count, 256, [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t s = begin; s != end; ++s) {
                if (v.dense && !v.used[s]) continue;
                const std::uint32_t id = !call.indices ? call.first + std::uint32_t(s)
                                         : v.dense     ? v.denseBase + std::uint32_t(s)
                                                       : v.ids[s];
                float* out = v.vertices.data() + s * stride;
                entry(call.vertexArguments, id, out);
                classifyVertex(d, out, s, g);
            }
        });
    } catch (const std::exception& e) {
        throw std::runtime_error(stageFailure("vertex", p.vertexName(), e.what()));
    }
}

// Outcodes and window positions of vertices shaded by an earlier draw, for this pass.
void classifyVertices(DrawData& d, const PassGeometry& g) {
    const ShadedVertices& v = *d.v;
    reserveSize(d.outcodes, v.count);
    reserveSize(d.projected, v.count);
    parallelFor(v.count, 1024, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t s = begin; s != end; ++s)
            if (!v.dense || v.used[s]) classifyVertex(d, v.vertices.data() + s * v.stride, s, g);
    });
}

// ---- clipping and set-up ----------------------------------------------------------------------------------

// Sutherland-Hodgman against the planes some corner lies outside of; returns the polygon's size.
int clipPolygon(ClipVertex* poly, int n, unsigned outside, const PassGeometry& g) {
    ClipVertex scratch[16];
    for (int k = 0; k < 6 && n >= 3; ++k) {
        if (!(outside & (1u << k))) continue;
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const ClipVertex& a = poly[i];
            const ClipVertex& b = poly[(i + 1) % n];
            const double da = planeDistance(a, k, g), db = planeDistance(b, k, g);
            if (da >= 0) scratch[m++] = a;
            if ((da >= 0) != (db >= 0)) {
                const double t = da / (da - db);
                ClipVertex c;
                c.x = a.x + t * (b.x - a.x);
                c.y = a.y + t * (b.y - a.y);
                c.z = a.z + t * (b.z - a.z);
                c.w = a.w + t * (b.w - a.w);
                c.b1 = a.b1 + t * (b.b1 - a.b1);
                c.b2 = a.b2 + t * (b.b2 - a.b2);
                // The crossing lies on the plane; keep it there despite rounding.
                if (k == 0) c.z = 0;
                if (k == 1) c.z = c.w;
                scratch[m++] = c;
            }
        }
        n = m;
        std::copy(scratch, scratch + n, poly);
    }
    return n;
}

inline std::int64_t floorPixel(std::int64_t x) {
    return x >= 0 ? x / kSubpixel : -((-x + kSubpixel - 1) / kSubpixel);
}

// Most triangles of a dense model are smaller than a pixel and cover no sample at all. For a triangle
// within a few pixels, every sample position of its pixel bounds is tested with the exact edge functions the
// raster loop evaluates; true when none is inside, so that the triangle needs neither planes nor bins.
constexpr std::int64_t kSmallTrianglePixels = 4;

bool coversNoSample(const TriangleSetup& t, const PassGeometry& g) {
    const std::int64_t w = std::int64_t(t.maxX) - t.minX + 1, h = std::int64_t(t.maxY) - t.minY + 1;
    if (w * h > kSmallTrianglePixels) return false;
    const std::int32_t* offX = g.samples == 4 ? kSampleX4 : kSampleX1;
    const std::int32_t* offY = g.samples == 4 ? kSampleY4 : kSampleY1;
    for (std::int64_t y = t.minY; y <= t.maxY; ++y)
        for (std::int64_t x = t.minX; x <= t.maxX; ++x)
            for (std::uint32_t s = 0; s < g.samples; ++s) {
                const std::int64_t sx = x * kSubpixel + offX[s], sy = y * kSubpixel + offY[s];
                if (t.A[0] * sx + t.B[0] * sy + t.C[0] >= 0 && t.A[1] * sx + t.B[1] * sy + t.C[1] >= 0 &&
                    t.A[2] * sx + t.B[2] * sy + t.C[2] >= 0)
                    return false;
            }
    return true;
}

// Sets up one clipped triangle; false when it covers no area, faces away from a culled side, or has no
// pixels or no sample in the target.
bool setUpTriangle(Projected a, Projected b, Projected c, const DrawCall& call, const PassGeometry& g,
                   TriangleSetup& t) {
    std::int64_t area = (b.X - a.X) * (c.Y - a.Y) - (b.Y - a.Y) * (c.X - a.X);
    if (area == 0) return false;
    // Positive area is clockwise on screen (y down).
    if (call.cullMode != CullMode::none) {
        const bool front = (area > 0) == (call.winding == Winding::clockwise);
        if ((call.cullMode == CullMode::front) == front) return false;
    }
    if (area < 0) std::swap(b, c);
    const Projected v[3] = {a, b, c};
    t.minX = std::int32_t(std::max<std::int64_t>(0, floorPixel(std::min({a.X, b.X, c.X}))));
    t.minY = std::int32_t(std::max<std::int64_t>(0, floorPixel(std::min({a.Y, b.Y, c.Y}))));
    t.maxX = std::int32_t(std::min<std::int64_t>(g.width - 1, floorPixel(std::max({a.X, b.X, c.X}))));
    t.maxY = std::int32_t(std::min<std::int64_t>(g.height - 1, floorPixel(std::max({a.Y, b.Y, c.Y}))));
    if (t.minX > t.maxX || t.minY > t.maxY) return false;
    for (int i = 0; i < 3; ++i) {
        const Projected& p = v[i];
        const Projected& q = v[(i + 1) % 3];
        const std::int64_t dx = q.X - p.X, dy = q.Y - p.Y;
        t.A[i] = -dy;
        t.B[i] = dx;
        // Top-left rule (y down, inside to the right of each edge's direction): a left edge goes up, a top
        // edge goes right; other edges do not own the samples exactly on them.
        const bool topLeft = dy < 0 || (dy == 0 && dx > 0);
        t.C[i] = -(t.A[i] * p.X + t.B[i] * p.Y) - (topLeft ? 0 : 1);
    }
    if (coversNoSample(t, g)) return false;
    // Interpolation planes over the snapped corners.
    double sx[3], sy[3];
    for (int i = 0; i < 3; ++i) {
        sx[i] = double(v[i].X) / kSubpixel;
        sy[i] = double(v[i].Y) / kSubpixel;
    }
    const double d1x = sx[1] - sx[0], d1y = sy[1] - sy[0], d2x = sx[2] - sx[0], d2y = sy[2] - sy[0];
    const double inv = 1.0 / (d1x * d2y - d2x * d1y);
    const auto plane = [&](double f0, double f1, double f2, float& o0, float& ox, float& oy) {
        o0 = float(f0);
        ox = float(((f1 - f0) * d2y - (f2 - f0) * d1y) * inv);
        oy = float(((f2 - f0) * d1x - (f1 - f0) * d2x) * inv);
    };
    t.ox = float(sx[0]);
    t.oy = float(sy[0]);
    plane(v[0].z, v[1].z, v[2].z, t.z0, t.zx, t.zy);
    plane(v[0].q, v[1].q, v[2].q, t.q0, t.qx, t.qy);
    plane(v[0].b1 * v[0].q, v[1].b1 * v[1].q, v[2].b1 * v[2].q, t.p10, t.p1x, t.p1y);
    plane(v[0].b2 * v[0].q, v[1].b2 * v[1].q, v[2].b2 * v[2].q, t.p20, t.p2x, t.p2y);
    return true;
}

// Sets up one triangle of primitive `prim` and keeps it when it covers anything.
void addTriangle(const Projected& a, const Projected& b, const Projected& c, const std::uint32_t corner[3],
                 std::uint32_t prim, const DrawCall& call, const PassGeometry& g,
                 std::vector<TriangleSetup>& out) {
    TriangleSetup t;
    if (!setUpTriangle(a, b, c, call, g, t)) return;
    std::copy(corner, corner + 3, t.corner);
    t.primitiveId = prim;
    out.push_back(t);
}

// Clips and sets up triangle `prim` of the draw, appending what is left of it to `out`.
void setUpPrimitive(const DrawData& d, std::uint32_t prim, const PassGeometry& g,
                    std::vector<TriangleSetup>& out) {
    const DrawCall& call = *d.call;
    const ShadedVertices& v = *d.v;
    std::uint32_t corner[3];
    for (int i = 0; i < 3; ++i) {
        corner[i] = !call.indices ? prim * 3 + i
                    : v.dense     ? call.indices[prim * 3 + i] - v.denseBase
                                  : v.slots[prim * 3 + i];
        // Only an index buffer changed against its promise under shared vertices can name a slot past them.
        if (corner[i] >= v.count) return;
    }
    const unsigned c0 = d.outcodes[corner[0]], c1 = d.outcodes[corner[1]], c2 = d.outcodes[corner[2]];
    // Not finite, or every corner outside one plane or one side of the target.
    if (((c0 | c1 | c2) & kNotFinite) || (c0 & c1 & c2)) return;
    if (!((c0 | c1 | c2) & kClipPlanes)) {
        // Inside every clip plane: corners inside the target were projected with the vertices.
        Projected pr[3];
        const unsigned codes[3] = {c0, c1, c2};
        for (int i = 0; i < 3; ++i) {
            const float* p = v.vertices.data() + std::size_t(corner[i]) * v.stride;
            if (!(p[3] > 0.0f)) return;
            pr[i] =
                codes[i] == 0 ? d.projected[corner[i]] : project(ClipVertex{p[0], p[1], p[2], p[3], 0, 0}, g);
        }
        pr[1].b1 = 1.0;
        pr[2].b2 = 1.0;
        addTriangle(pr[0], pr[1], pr[2], corner, prim, call, g, out);
        return;
    }
    ClipVertex poly[16];
    for (int i = 0; i < 3; ++i) {
        const float* p = v.vertices.data() + std::size_t(corner[i]) * v.stride;
        poly[i] = ClipVertex{p[0], p[1], p[2], p[3], i == 1 ? 1.0 : 0.0, i == 2 ? 1.0 : 0.0};
    }
    int n = 3;
    if (const unsigned clip = (c0 | c1 | c2) & kClipPlanes) n = clipPolygon(poly, n, clip, g);
    if (n < 3) return;
    Projected pr[16];
    for (int i = 0; i < n; ++i) {
        if (!(poly[i].w > 0)) return;
        pr[i] = project(poly[i], g);
    }
    for (int i = 1; i + 1 < n; ++i) addTriangle(pr[0], pr[i], pr[i + 1], corner, prim, call, g, out);
}

// Calls f with the index of every tile a set-up triangle's pixel bounds touch, row by row.
template <class F>
inline void forTilesOf(const TriangleSetup& t, const PassGeometry& g, F&& f) {
    for (std::uint32_t ty = std::uint32_t(t.minY) >> g.tileShift;
         ty <= (std::uint32_t(t.maxY) >> g.tileShift); ++ty)
        for (std::uint32_t tx = std::uint32_t(t.minX) >> g.tileShift;
             tx <= (std::uint32_t(t.maxX) >> g.tileShift); ++tx)
            f(ty * g.tilesX + tx);
}

// Sets up the draw's triangles in chunks of consecutive drawn triangles, each binned into the tiles it
// touches.
void setUpAndBin(DrawData& d, const PassGeometry& g) {
    const std::uint32_t prims = d.call->count / 3;
    d.chunkCount = (prims + kTrianglesPerChunk - 1) / kTrianglesPerChunk;
    const std::uint32_t tiles = g.tilesX * g.tilesY;
    if (d.chunks.size() < d.chunkCount) d.chunks.resize(d.chunkCount);
    parallelFor(d.chunkCount, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t c = begin; c != end; ++c) {
            Chunk& chunk = d.chunks[c];
            chunk.setups.clear();
            const std::uint32_t first = std::uint32_t(c) * kTrianglesPerChunk;
            const std::uint32_t last = std::min(prims, first + kTrianglesPerChunk);
            // The range holding the chunk's first triangle, then on through the ranges.
            std::size_t r =
                std::size_t(std::upper_bound(d.rangeTriangles.begin(), d.rangeTriangles.end() - 1, first) -
                            d.rangeTriangles.begin()) -
                1;
            for (std::uint32_t k = first; k < last; ++k) {
                while (k >= d.rangeTriangles[r + 1]) ++r;
                const std::uint32_t prim = d.ranges[r].firstIndex / 3 + (k - d.rangeTriangles[r]);
                setUpPrimitive(d, prim, g, chunk.setups);
            }
            chunk.binStart.assign(tiles + 1, 0);
            for (const TriangleSetup& t : chunk.setups)
                forTilesOf(t, g, [&](std::uint32_t tile) { ++chunk.binStart[tile + 1]; });
            for (std::uint32_t k = 0; k < tiles; ++k) chunk.binStart[k + 1] += chunk.binStart[k];
            chunk.binEntries.resize(chunk.binStart[tiles]);
            chunk.fill.assign(chunk.binStart.begin(), chunk.binStart.end() - 1);
            for (std::uint32_t s = 0; s < chunk.setups.size(); ++s)
                forTilesOf(chunk.setups[s], g,
                           [&](std::uint32_t tile) { chunk.binEntries[chunk.fill[tile]++] = s; });
        }
    });
}

// ---- per-tile raster --------------------------------------------------------------------------------------

inline bool isHalfFormat(PixelFormat f) {
    return f == PixelFormat::rgba16Float || f == PixelFormat::rg16Float || f == PixelFormat::r16Float;
}

// The largest finite half: colours written to half-float targets saturate here instead of becoming infinity.
inline float4 saturateHalf(float4 c) {
    for (int i = 0; i < 4; ++i) {
        if (c[i] > 65504.0f) c[i] = 65504.0f;
        if (c[i] < -65504.0f) c[i] = -65504.0f;
    }
    return c;
}

inline float factorValue(BlendFactor f, int channel, const float4& s0, const float4& s1, const float4& dst) {
    const bool alpha = channel == 3;
    switch (f) {
    case BlendFactor::zero:
        return 0.0f;
    case BlendFactor::one:
        return 1.0f;
    case BlendFactor::sourceColor:
        return s0[channel];
    case BlendFactor::oneMinusSourceColor:
        return 1.0f - s0[channel];
    case BlendFactor::sourceAlpha:
        return s0.w;
    case BlendFactor::oneMinusSourceAlpha:
        return 1.0f - s0.w;
    case BlendFactor::destinationColor:
        return dst[channel];
    case BlendFactor::oneMinusDestinationColor:
        return 1.0f - dst[channel];
    case BlendFactor::destinationAlpha:
        return dst.w;
    case BlendFactor::oneMinusDestinationAlpha:
        return 1.0f - dst.w;
    case BlendFactor::source1Color:
        return alpha ? s1.w : s1[channel];
    case BlendFactor::oneMinusSource1Color:
        return 1.0f - s1[channel];
    case BlendFactor::source1Alpha:
        return s1.w;
    case BlendFactor::oneMinusSource1Alpha:
        return 1.0f - s1.w;
    }
    return 0.0f;
}

// value x factor; factors of zero and one contribute exactly (no 0 x inf).
inline float blendTerm(BlendFactor f, int channel, float value, const float4& s0, const float4& s1,
                       const float4& dst) {
    if (f == BlendFactor::zero) return 0.0f;
    if (f == BlendFactor::one) return value;
    return value * factorValue(f, channel, s0, s1, dst);
}

inline float4 blend(const RenderPipelineColorAttachmentDescriptor& a, const float4& s0, const float4& s1,
                    const float4& dst) {
    float4 out;
    for (int c = 0; c < 4; ++c) {
        const BlendFactor sf = c == 3 ? a.sourceAlphaBlendFactor : a.sourceRGBBlendFactor;
        const BlendFactor df = c == 3 ? a.destinationAlphaBlendFactor : a.destinationRGBBlendFactor;
        out[c] = blendTerm(sf, c, s0[c], s0, s1, dst) + blendTerm(df, c, dst[c], s0, s1, dst);
    }
    return out;
}

struct TileCounters {
    std::uint64_t samplesTested = 0;
    std::uint64_t fragmentCalls = 0;
};

// A triangle waiting in the hidden-surface pass of a tile.
struct RunEntry {
    const TriangleSetup* triangle;
    const DrawData* draw;
};

// One tile's memory: depth per sample (the depth target's tile), and for the hidden-surface pass the
// triangle that last passed in each sample. Indices are ((y - y0) * kTileSize + (x - x0)) * samples + s.
struct Tile {
    std::uint32_t x0, y0, x1, y1, samples;
    std::uint32_t touchedRows = 0; // rows with ids set since the last shading
    std::uint32_t runCount = 0;
    // No stored depth of the tile is below zFar (reversed depth: farther is smaller), so a triangle whose
    // depth stays at or below it passes a greater test nowhere. Refreshed after `written` samples.
    float zFar = -std::numeric_limits<float>::infinity();
    std::uint32_t written = 0;
    float depth[kTileSize * kTileSize * kMaxSamples];
    std::uint32_t ids[kTileSize * kTileSize * kMaxSamples];
    RunEntry run[kRunCapacity];

    std::size_t index(std::uint32_t x, std::uint32_t y) const {
        return (std::size_t(y - y0) * kTileSize + (x - x0)) * samples;
    }
};

// The smallest stored depth of the tile's pixels.
void refreshFarDepth(Tile& tile) {
    float far = std::numeric_limits<float>::infinity();
    const std::uint32_t n = (tile.x1 - tile.x0) * tile.samples;
    for (std::uint32_t y = tile.y0; y < tile.y1; ++y) {
        const float* row = tile.depth + tile.index(tile.x0, y);
        for (std::uint32_t i = 0; i < n; ++i) far = std::min(far, row[i]);
    }
    tile.zFar = far;
    tile.written = 0;
}

// True when no sample of the triangle within [xa, xb] x [ya, yb] can pass a greater (or greater-or-equal)
// test against the tile's depth: its depth plane, largest at a corner of the rectangle, stays at or below
// the tile's farthest stored depth (with a margin for the rounding of the per-sample evaluation).
bool hiddenBehindTile(const TriangleSetup& t, const Tile& tile, bool orEqual, std::uint32_t xa,
                      std::uint32_t xb, std::uint32_t ya, std::uint32_t yb) {
    if (!(tile.zFar > 0.0f)) return false;
    float zmax = -std::numeric_limits<float>::infinity(), scale = std::fabs(t.z0);
    for (float cx : {float(xa) - t.ox, float(xb + 1) - t.ox})
        for (float cy : {float(ya) - t.oy, float(yb + 1) - t.oy}) {
            zmax = std::max(zmax, t.z0 + t.zx * cx + t.zy * cy);
            scale = std::max(scale, std::fabs(t.z0) + std::fabs(t.zx * cx) + std::fabs(t.zy * cy));
        }
    zmax += scale * 1e-6f;
    return orEqual ? zmax < tile.zFar : zmax <= tile.zFar;
}

// Where one colour attachment's pixels are.
inline std::byte* texelOf(Texture& t, std::uint32_t x, std::uint32_t y) {
    return t.levelData(0, 0) + (std::size_t(y) * t.width() + x) * t.texelStride();
}

// Writes or blends the fragment's outputs into the samples of `mask` of pixel (x, y).
void writePixel(const RenderPassWork& pass, const RenderPipelineState& p, std::uint32_t x, std::uint32_t y,
                unsigned mask, const float4* out) {
    for (std::uint32_t i = 0; i < p.colorAttachmentCount(); ++i) {
        Texture& target = *pass.color[i].texture;
        const auto& a = p.descriptor().colorAttachments[i];
        const bool half = isHalfFormat(target.pixelFormat());
        std::byte* texel = texelOf(target, x, y);
        const std::size_t sampleBytes = bytesPerPixel(target.pixelFormat());
        if (!a.blendingEnabled) {
            std::byte encoded[16];
            target.encodeTexel(half ? saturateHalf(out[i]) : out[i], encoded);
            for (unsigned m = mask; m; m &= m - 1)
                std::memcpy(texel + std::countr_zero(m) * sampleBytes, encoded, sampleBytes);
            continue;
        }
        for (unsigned m = mask; m; m &= m - 1) {
            std::byte* sample = texel + std::countr_zero(m) * sampleBytes;
            const float4 c = blend(a, out[0], out[1], target.decodeTexel(sample));
            target.encodeTexel(half ? saturateHalf(c) : c, sample);
        }
    }
}

// Calls the draw's fragment function for pixel (x, y) of the triangle; false when it discarded.
bool shadeFragment(const TriangleSetup& t, const DrawData& d, std::uint32_t x, std::uint32_t y, float4* out,
                   TileCounters& counters) {
    const ProgramFunction& fragment = *d.call->pipeline->fragment();
    const float* v0 = d.v->vertices.data() + std::size_t(t.corner[0]) * d.v->stride;
    const float* v1 = d.v->vertices.data() + std::size_t(t.corner[1]) * d.v->stride;
    const float* v2 = d.v->vertices.data() + std::size_t(t.corner[2]) * d.v->stride;
    const float dx = float(x) + 0.5f - t.ox, dy = float(y) + 0.5f - t.oy;
    const float q = t.q0 + t.qx * dx + t.qy * dy;
    const float iq = 1.0f / q;
    const float b1 = (t.p10 + t.p1x * dx + t.p1y * dy) * iq;
    const float b2 = (t.p20 + t.p2x * dx + t.p2y * dy) * iq;
    float varyings[kMaxStageFloats];
    varyings[0] = float(x) + 0.5f;
    varyings[1] = float(y) + 0.5f;
    varyings[2] = std::clamp(t.z0 + t.zx * dx + t.zy * dy, 0.0f, 1.0f);
    varyings[3] = q;
    for (std::uint32_t k = 4; k < d.v->stride; ++k)
        varyings[k] = v0[k] + b1 * (v1[k] - v0[k]) + b2 * (v2[k] - v0[k]);
    FragmentContext ctx;
    ctx.varyings = varyings;
    ctx.v0 = v0;
    ctx.v1 = v1;
    ctx.v2 = v2;
    ctx.db1 = float2((t.p1x - b1 * t.qx) * iq, (t.p1y - b1 * t.qy) * iq);
    ctx.db2 = float2((t.p2x - b2 * t.qx) * iq, (t.p2y - b2 * t.qy) * iq);
    ctx.dPositionDx = float4(1.0f, 0.0f, t.zx, t.qx);
    ctx.dPositionDy = float4(0.0f, 1.0f, t.zy, t.qy);
    ctx.floats = d.v->stride;
    ctx.primitiveId = t.primitiveId;
    ++counters.fragmentCalls;
    try {
        fragment.fragment(ctx, d.call->fragmentArguments, out);
        if (ctx.discarded && !fragment.fragmentOptions.discards)
            throw std::logic_error("discarded a fragment but is registered without discards");
    } catch (const std::exception& e) {
        throw std::runtime_error(stageFailure("fragment", d.call->pipeline->fragmentName(), e.what()));
    }
    return !ctx.discarded;
}

// Shades the hidden-surface pass's survivors: each pixel calls the fragment function once per distinct
// triangle among its samples, writing those samples.
void shadeRun(Tile& tile, const RenderPassWork& pass, TileCounters& counters) {
    const std::uint32_t S = tile.samples;
    for (std::uint32_t rows = tile.touchedRows; rows; rows &= rows - 1) {
        const std::uint32_t y = tile.y0 + std::uint32_t(std::countr_zero(rows));
        for (std::uint32_t x = tile.x0; x < tile.x1; ++x) {
            std::uint32_t* ids = tile.ids + tile.index(x, y);
            for (std::uint32_t s = 0; s < S; ++s) {
                const std::uint32_t id = ids[s];
                if (id == kUnused) continue;
                unsigned mask = 0;
                for (std::uint32_t k = s; k < S; ++k)
                    if (ids[k] == id) {
                        mask |= 1u << k;
                        ids[k] = kUnused;
                    }
                const RunEntry& e = tile.run[id];
                float4 out[kMaxColorOutputs]{};
                shadeFragment(*e.triangle, *e.draw, x, y, out, counters);
                writePixel(pass, *e.draw->call->pipeline, x, y, mask, out);
            }
        }
    }
    tile.touchedRows = 0;
    tile.runCount = 0;
}

// Rasterizes one triangle into the tile: coverage and the depth test over eight samples at a time; then,
// in the hidden-surface pass, depth and the triangle's id are recorded for later shading, and otherwise the
// fragment runs once per pixel and writes its surviving samples.
template <bool HiddenSurface>
void rasterizeTriangle(const TriangleSetup& t, const DrawData& d, const RenderPassWork& pass, Tile& tile,
                       TileCounters& counters) {
    const DrawCall& call = *d.call;
    const RenderPipelineState& p = *call.pipeline;
    const bool shaded = p.fragment() != nullptr;
    const bool hasDepth = pass.depth.texture != nullptr;
    const CompareFunction compare = hasDepth ? call.depthCompare : CompareFunction::always;
    const bool writeDepth = hasDepth && call.depthWrite;
    const std::uint32_t S = tile.samples;
    const std::int32_t* offX = S == 4 ? kSampleX4 : kSampleX1;
    const std::int32_t* offY = S == 4 ? kSampleY4 : kSampleY1;
    const std::uint32_t pixelsPerStep = kLanes / S;
    const std::uint32_t sampleMask = (1u << S) - 1;

    const std::uint32_t xa = std::max<std::uint32_t>(t.minX, tile.x0),
                        xb = std::min<std::uint32_t>(t.maxX, tile.x1 - 1);
    const std::uint32_t ya = std::max<std::uint32_t>(t.minY, tile.y0),
                        yb = std::min<std::uint32_t>(t.maxY, tile.y1 - 1);
    if (compare == CompareFunction::greater || compare == CompareFunction::greaterEqual) {
        if (hiddenBehindTile(t, tile, compare == CompareFunction::greaterEqual, xa, xb, ya, yb)) return;
    } else if (writeDepth && compare != CompareFunction::equal && compare != CompareFunction::never) {
        tile.zFar = -std::numeric_limits<float>::infinity(); // depth may decrease: no bound until refreshed
    }

    // Edge values and depth offsets of each lane relative to the first pixel of a step.
    alignas(64) std::int64_t lanes[3][kLanes];
    alignas(32) float zOffset[kLanes];
    const int sampleShift = std::countr_zero(S); // S is 1 or 4
    for (int l = 0; l < kLanes; ++l) {
        const std::int64_t jx = l >> sampleShift, s = l & std::int32_t(S - 1);
        const std::int64_t lx = jx * kSubpixel + offX[s], ly = offY[s];
        for (int e = 0; e < 3; ++e) lanes[e][l] = t.A[e] * lx + t.B[e] * ly;
        zOffset[l] = t.zx * (float(lx) / kSubpixel) + t.zy * (float(ly) / kSubpixel);
    }
    std::int64_t step[3];
    for (int e = 0; e < 3; ++e) step[e] = t.A[e] * kSubpixel * pixelsPerStep;
    std::uint32_t runIndex = kUnused;
    alignas(32) float z[kLanes];
    for (std::uint32_t y = ya; y <= yb; ++y) {
        std::int64_t edge[3];
        for (int e = 0; e < 3; ++e)
            edge[e] =
                t.A[e] * (std::int64_t(xa) * kSubpixel) + t.B[e] * (std::int64_t(y) * kSubpixel) + t.C[e];
        const float zRow = t.z0 + t.zy * (float(y) - t.oy);
        for (std::uint32_t x = xa; x <= xb; x += pixelsPerStep) {
            Mask covered = raster::insideEdges(lanes[0], lanes[1], lanes[2], edge[0], edge[1], edge[2]);
            for (int e = 0; e < 3; ++e) edge[e] += step[e];
            const std::uint32_t pixels = std::min(pixelsPerStep, xb - x + 1);
            covered &= (1u << (pixels * S)) - 1;
            if (!covered) continue;
            counters.samplesTested += std::uint64_t(std::popcount(covered));
            raster::depthLanes(zRow + t.zx * (float(x) - t.ox), zOffset, z);
            float* stored = tile.depth + tile.index(x, y);
            const Mask passed = raster::depthPasses(compare, z, stored, covered);
            if (!passed) continue;
            if constexpr (HiddenSurface) {
                std::uint32_t id = kUnused;
                if (shaded) {
                    if (runIndex == kUnused) {
                        if (tile.runCount == kRunCapacity) shadeRun(tile, pass, counters);
                        runIndex = tile.runCount++;
                        tile.run[runIndex] = RunEntry{&t, &d};
                    }
                    id = runIndex;
                }
                if (writeDepth) {
                    raster::storeDepth(z, stored, passed);
                    tile.written += std::uint32_t(std::popcount(passed));
                }
                raster::storeIds(id, tile.ids + tile.index(x, y), passed);
                tile.touchedRows |= 1u << (y - tile.y0);
                continue;
            }
            for (std::uint32_t j = 0; j < pixels; ++j) {
                const unsigned mask = (passed >> (j * S)) & sampleMask;
                if (!mask) continue;
                float4 out[kMaxColorOutputs]{};
                if (shaded && !shadeFragment(t, d, x + j, y, out, counters)) continue;
                if (writeDepth) {
                    for (unsigned m = mask; m; m &= m - 1) {
                        const unsigned s = unsigned(std::countr_zero(m));
                        stored[j * S + s] = z[j * S + s];
                    }
                    tile.written += std::uint32_t(std::popcount(mask));
                }
                writePixel(pass, p, x + j, y, mask, out);
            }
        }
    }
}

void rasterizeTile(std::uint32_t tileIndex, const PassScratch& scratch, std::size_t drawCount,
                   const RenderPassWork& pass, const PassGeometry& g, Tile& tile, TileCounters& counters) {
    const std::uint32_t tx = tileIndex % g.tilesX, ty = tileIndex / g.tilesX;
    tile.x0 = tx << g.tileShift;
    tile.y0 = ty << g.tileShift;
    tile.x1 = std::min(g.width, tile.x0 + (1u << g.tileShift));
    tile.y1 = std::min(g.height, tile.y0 + (1u << g.tileShift));
    tile.samples = pass.sampleCount;
    tile.touchedRows = 0;
    tile.runCount = 0;
    const std::uint32_t S = tile.samples;

    // Load actions: the depth tile from the target or its clear value, colour clears into the target.
    if (Texture* dt = pass.depth.texture) {
        for (std::uint32_t y = tile.y0; y < tile.y1; ++y)
            for (std::uint32_t x = tile.x0; x < tile.x1; ++x)
                for (std::uint32_t s = 0; s < S; ++s)
                    tile.depth[tile.index(x, y) + s] = pass.depth.load == LoadAction::load
                                                           ? dt->readSample(uint2(x, y), s).x
                                                           : pass.depth.clearDepth;
    }
    for (const RenderTarget& c : pass.color) {
        if (!c.texture || c.load != LoadAction::clear) continue;
        std::byte encoded[16];
        c.texture->encodeTexel(
            isHalfFormat(c.texture->pixelFormat()) ? saturateHalf(c.clearColor) : c.clearColor, encoded);
        const std::size_t sampleBytes = bytesPerPixel(c.texture->pixelFormat());
        for (std::uint32_t y = tile.y0; y < tile.y1; ++y)
            for (std::uint32_t x = tile.x0; x < tile.x1; ++x) {
                std::byte* texel = texelOf(*c.texture, x, y);
                for (std::uint32_t s = 0; s < S; ++s)
                    std::memcpy(texel + s * sampleBytes, encoded, sampleBytes);
            }
    }
    std::fill(tile.ids, tile.ids + kTileSize * kTileSize * S, kUnused);
    const std::uint32_t refreshAfter = (tile.x1 - tile.x0) * (tile.y1 - tile.y0) * S / 4;
    if (pass.depth.texture) refreshFarDepth(tile);

    for (std::size_t i = 0; i < drawCount; ++i) {
        const DrawData& d = scratch.draws[i];
        if (!d.hiddenSurfaceRemoval && tile.runCount) shadeRun(tile, pass, counters);
        for (std::uint32_t c = 0; c < d.chunkCount; ++c) {
            const Chunk& chunk = d.chunks[c];
            for (std::uint32_t e = chunk.binStart[tileIndex]; e < chunk.binStart[tileIndex + 1]; ++e) {
                const TriangleSetup& t = chunk.setups[chunk.binEntries[e]];
                if (d.hiddenSurfaceRemoval)
                    rasterizeTriangle<true>(t, d, pass, tile, counters);
                else
                    rasterizeTriangle<false>(t, d, pass, tile, counters);
                if (tile.written >= refreshAfter) refreshFarDepth(tile);
            }
        }
    }
    if (tile.runCount) shadeRun(tile, pass, counters);

    // Store actions.
    if (Texture* dt = pass.depth.texture; dt && pass.depth.store == StoreAction::store) {
        for (std::uint32_t y = tile.y0; y < tile.y1; ++y)
            for (std::uint32_t x = tile.x0; x < tile.x1; ++x)
                for (std::uint32_t s = 0; s < S; ++s)
                    dt->writeSample(float4(tile.depth[tile.index(x, y) + s]), uint2(x, y), s);
    }
}

// Replace-blended draws without discard may shade only the fragments that finally cover a sample: the
// result is the same as shading every fragment that passes its depth test in order.
bool hiddenSurfaceRemovable(const DrawCall& call) {
    const RenderPipelineState& p = *call.pipeline;
    return !p.blends() && !(p.fragment() && p.fragment()->fragmentOptions.discards);
}

} // namespace

void executeRenderPass(Device& device, const RenderPassWork& pass) {
    PassGeometry g;
    g.width = pass.width;
    g.height = pass.height;
    g.tileShift = std::countr_zero(kTileSize);
    const auto tileCount = [&pass](std::uint32_t size) {
        return ((pass.width + size - 1) / size) * ((pass.height + size - 1) / size);
    };
    if (tileCount(kTileSize) < kFewTiles) g.tileShift -= 1;
    g.tilesX = (pass.width + (1u << g.tileShift) - 1) >> g.tileShift;
    g.tilesY = (pass.height + (1u << g.tileShift) - 1) >> g.tileShift;
    g.samples = pass.sampleCount;
    g.guardX = 1.0 + 2.0 * kGuardBandPixels / pass.width;
    g.guardY = 1.0 + 2.0 * kGuardBandPixels / pass.height;

    struct Release {
        std::unique_ptr<PassScratch> scratch = scratchPool().acquire();
        ~Release() { scratchPool().release(std::move(scratch)); }
    } held;
    PassScratch& scratch = *held.scratch;
    const std::size_t drawCount = pass.draws.size();
    if (scratch.draws.size() < drawCount) scratch.draws.resize(drawCount);
    RenderStatistics stats;
    for (std::size_t i = 0; i < drawCount; ++i) {
        DrawData& d = scratch.draws[i];
        d.call = &pass.draws[i];
        d.hiddenSurfaceRemoval = hiddenSurfaceRemovable(*d.call);
        gatherRanges(d);
        d.shared.reset();
        d.v = &d.own;
        if (d.call->vertexReuseKey) {
            if ((d.shared = vertexReuseStore().find(*d.call))) {
                d.v = d.shared.get();
                classifyVertices(d, g);
            } else {
                std::shared_ptr<ShadedVertices> v = vertexReuseStore().take();
                shadeVertices(d, *v, g, scratch);
                vertexReuseStore().store(*d.call, v);
                d.shared = std::move(v);
                d.v = d.shared.get();
            }
        } else {
            shadeVertices(d, d.own, g, scratch);
        }
        setUpAndBin(d, g);
        for (std::uint32_t c = 0; c < d.chunkCount; ++c) stats.trianglesSetUp += d.chunks[c].setups.size();
    }

    const std::uint32_t tiles = g.tilesX * g.tilesY;
    std::atomic<std::uint64_t> samplesTested{0}, fragmentCalls{0};
    parallelFor(tiles, 1, [&](std::uint64_t begin, std::uint64_t end) {
        TileCounters counters;
        // Tile memory of this thread, made on its first tile (tiles run one at a time on a thread).
        thread_local std::unique_ptr<Tile> tile;
        if (!tile) tile.reset(new Tile);
        for (std::uint64_t t = begin; t != end; ++t)
            rasterizeTile(std::uint32_t(t), scratch, drawCount, pass, g, *tile, counters);
        samplesTested.fetch_add(counters.samplesTested, std::memory_order_relaxed);
        fragmentCalls.fetch_add(counters.fragmentCalls, std::memory_order_relaxed);
    });
    for (std::size_t i = 0; i < drawCount; ++i) scratch.draws[i].shared.reset(); // the store's alone again
    stats.samplesTested = samplesTested.load();
    stats.fragmentCalls = fragmentCalls.load();
    device.addRenderStatistics(stats);
}

} // namespace qm::gpu
