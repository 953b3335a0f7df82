#include "gpu/Rasterizer.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "gpu/Parallel.hpp"
#include "gpu/Texture.hpp"

namespace qm::gpu {

namespace {

// Window positions are snapped to 1/256 pixel; edge functions are evaluated exactly in 64-bit integers.
constexpr int kSubpixelBits = 8;
constexpr std::int64_t kSubpixel = 1 << kSubpixelBits;
// Clipping in x and y happens only beyond this many pixels outside the target, so that snapped coordinates
// stay below 2^23 and edge products below 2^48.
constexpr double kGuardBandPixels = 8192.0;
constexpr std::uint32_t kTileSize = 32;
constexpr std::uint32_t kTrianglesPerChunk = 1024;
constexpr std::uint32_t kMaxSamples = 4;
constexpr std::uint32_t kUnused = 0xFFFFFFFFu;

// Sample positions within a pixel in 1/256 pixel, y down: the pixel centre, and the standard 4x pattern.
constexpr std::int32_t kSampleX1[1] = {128};
constexpr std::int32_t kSampleY1[1] = {128};
constexpr std::int32_t kSampleX4[4] = {96, 224, 32, 160};
constexpr std::int32_t kSampleY4[4] = {32, 96, 160, 224};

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

struct Chunk {
    std::vector<TriangleSetup> setups;
    std::vector<std::uint32_t> binStart; // per tile, into binEntries (tiles + 1)
    std::vector<std::uint32_t> binEntries;
};

struct DrawData {
    const DrawCall* call = nullptr;
    std::uint32_t stride = 4;
    std::vector<float> vertices;      // shaded vertices, `stride` floats each
    std::vector<std::uint32_t> slots; // indexed draws: the shaded vertex of each index
    std::vector<Chunk> chunks;
};

struct PassGeometry {
    std::uint32_t width, height, tilesX, tilesY;
    double guardX, guardY; // clip-space guard band in x and y, as multiples of w
};

std::string stageFailure(const char* stage, const std::string& name, const char* what) {
    return std::string(stage) + " function " + name + ": " + what;
}

// ---- vertex stage -----------------------------------------------------------------------------------------

// Shades every distinct vertex of the draw once and records, for indexed draws, where each index's vertex is.
void shadeVertices(DrawData& d) {
    const DrawCall& call = *d.call;
    const RenderPipelineState& p = *call.pipeline;
    const VertexEntry entry = p.vertex().vertex;
    d.stride = p.vertex().stageFloats;
    const std::uint32_t stride = d.stride;
    std::vector<std::uint32_t> ids; // distinct vertex ids, in slot order
    if (!call.indices) {
        d.vertices.resize(std::size_t(call.count) * stride);
    } else {
        const std::uint32_t* idx = call.indices;
        const std::uint32_t n = call.count;
        std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            lo = std::min(lo, idx[i]);
            hi = std::max(hi, idx[i]);
        }
        const std::uint64_t range = std::uint64_t(hi) - lo + 1;
        d.slots.resize(n);
        if (range <= std::max<std::uint64_t>(4ull * n, 65536)) {
            // Dense ids: a map over [lo, hi].
            std::vector<std::uint32_t> map(range, kUnused);
            for (std::uint32_t i = 0; i < n; ++i) map[idx[i] - lo] = 0;
            std::uint32_t next = 0;
            for (std::uint64_t k = 0; k < range; ++k) {
                if (map[k] == kUnused) continue;
                map[k] = next++;
                ids.push_back(std::uint32_t(lo + k));
            }
            for (std::uint32_t i = 0; i < n; ++i) d.slots[i] = map[idx[i] - lo];
        } else {
            ids.assign(idx, idx + n);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            for (std::uint32_t i = 0; i < n; ++i)
                d.slots[i] = std::uint32_t(std::lower_bound(ids.begin(), ids.end(), idx[i]) - ids.begin());
        }
        d.vertices.resize(ids.size() * stride);
    }
    const std::uint64_t count = call.indices ? ids.size() : call.count;
    try {
        parallelFor(count, 256, [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t s = begin; s != end; ++s) {
                const std::uint32_t id = call.indices ? ids[s] : call.first + std::uint32_t(s);
                entry(call.vertexArguments, id, d.vertices.data() + s * stride);
            }
        });
    } catch (const std::exception& e) {
        throw std::runtime_error(stageFailure("vertex", p.vertexName(), e.what()));
    }
}

// ---- clipping and set-up ----------------------------------------------------------------------------------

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

struct Projected {
    std::int64_t X, Y; // snapped window position, 1/256 pixel
    double z, q, b1, b2;
};

// Sets up one clipped triangle; false when it covers no area, faces away from a culled side, or has no
// pixels in the target.
bool setUpTriangle(Projected a, Projected b, Projected c, const DrawCall& call, const PassGeometry& g,
                   TriangleSetup& t) {
    std::int64_t area = (b.X - a.X) * (c.Y - a.Y) - (b.Y - a.Y) * (c.X - a.X);
    if (area == 0) return false;
    // Positive area is clockwise on screen (y down).
    if (call.cullMode != CullMode::none) {
        const bool clockwise = area > 0;
        const bool front = clockwise == (call.winding == Winding::clockwise);
        if ((call.cullMode == CullMode::front) == front) return false;
    }
    if (area < 0) {
        std::swap(b, c);
        area = -area;
    }
    const Projected v[3] = {a, b, c};
    std::int64_t minX = std::min({a.X, b.X, c.X}), maxX = std::max({a.X, b.X, c.X});
    std::int64_t minY = std::min({a.Y, b.Y, c.Y}), maxY = std::max({a.Y, b.Y, c.Y});
    const auto floorDiv = [](std::int64_t x) {
        return x >= 0 ? x / kSubpixel : -((-x + kSubpixel - 1) / kSubpixel);
    };
    t.minX = std::int32_t(std::max<std::int64_t>(0, floorDiv(minX)));
    t.minY = std::int32_t(std::max<std::int64_t>(0, floorDiv(minY)));
    t.maxX = std::int32_t(std::min<std::int64_t>(g.width - 1, floorDiv(maxX)));
    t.maxY = std::int32_t(std::min<std::int64_t>(g.height - 1, floorDiv(maxY)));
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
    // Interpolation planes over the snapped corners.
    const double sx[3] = {double(a.X) / kSubpixel, double(v[1].X) / kSubpixel, double(v[2].X) / kSubpixel};
    const double sy[3] = {double(a.Y) / kSubpixel, double(v[1].Y) / kSubpixel, double(v[2].Y) / kSubpixel};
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

// Clips and sets up triangle `prim` of the draw, appending what is left of it to `out`.
void setUpPrimitive(const DrawData& d, std::uint32_t prim, const PassGeometry& g,
                    std::vector<TriangleSetup>& out) {
    const DrawCall& call = *d.call;
    std::uint32_t corner[3];
    for (int i = 0; i < 3; ++i) corner[i] = call.indices ? d.slots[prim * 3 + i] : prim * 3 + i;
    ClipVertex poly[16];
    unsigned outsideAny = 0, outsideAll = 0;
    for (int i = 0; i < 3; ++i) {
        const float* p = d.vertices.data() + std::size_t(corner[i]) * d.stride;
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || !std::isfinite(p[3]))
            return;
        poly[i] = ClipVertex{p[0], p[1], p[2], p[3], i == 1 ? 1.0 : 0.0, i == 2 ? 1.0 : 0.0};
        unsigned outside = 0;
        for (int k = 0; k < 6; ++k)
            if (planeDistance(poly[i], k, g) < 0) outside |= 1u << k;
        // Beyond the target itself in x or y (not only the guard band): rejected below when all corners are.
        if (p[0] > p[3]) outside |= 1u << 8;
        if (p[0] < -p[3]) outside |= 1u << 9;
        if (p[1] > p[3]) outside |= 1u << 10;
        if (p[1] < -p[3]) outside |= 1u << 11;
        outsideAny |= outside;
        outsideAll = i == 0 ? outside : (outsideAll & outside);
    }
    if (outsideAll != 0) return; // all corners outside one plane (or one side of the target)
    int n = 3;
    if (outsideAny & 0x3F) n = clipPolygon(poly, n, outsideAny & 0x3F, g);
    if (n < 3) return;
    for (int i = 0; i < n; ++i)
        if (!(poly[i].w > 0)) return;
    Projected pr[16];
    for (int i = 0; i < n; ++i) pr[i] = project(poly[i], g);
    for (int i = 1; i + 1 < n; ++i) {
        TriangleSetup t;
        if (!setUpTriangle(pr[0], pr[i], pr[i + 1], call, g, t)) continue;
        std::copy(corner, corner + 3, t.corner);
        t.primitiveId = prim;
        out.push_back(t);
    }
}

// Sets up the draw's triangles in chunks of consecutive primitives, each binned into the tiles it touches.
void setUpAndBin(DrawData& d, const PassGeometry& g) {
    const std::uint32_t prims = d.call->count / 3;
    const std::uint32_t chunks = (prims + kTrianglesPerChunk - 1) / kTrianglesPerChunk;
    const std::uint32_t tiles = g.tilesX * g.tilesY;
    d.chunks.resize(chunks);
    parallelFor(chunks, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t c = begin; c != end; ++c) {
            Chunk& chunk = d.chunks[c];
            const std::uint32_t first = std::uint32_t(c) * kTrianglesPerChunk;
            const std::uint32_t last = std::min(prims, first + kTrianglesPerChunk);
            for (std::uint32_t prim = first; prim < last; ++prim) setUpPrimitive(d, prim, g, chunk.setups);
            chunk.binStart.assign(tiles + 1, 0);
            for (const TriangleSetup& t : chunk.setups)
                for (std::uint32_t ty = t.minY / kTileSize; ty <= t.maxY / kTileSize; ++ty)
                    for (std::uint32_t tx = t.minX / kTileSize; tx <= t.maxX / kTileSize; ++tx)
                        ++chunk.binStart[ty * g.tilesX + tx + 1];
            for (std::uint32_t k = 0; k < tiles; ++k) chunk.binStart[k + 1] += chunk.binStart[k];
            chunk.binEntries.resize(chunk.binStart[tiles]);
            std::vector<std::uint32_t> fill(chunk.binStart.begin(), chunk.binStart.end() - 1);
            for (std::uint32_t s = 0; s < chunk.setups.size(); ++s) {
                const TriangleSetup& t = chunk.setups[s];
                for (std::uint32_t ty = t.minY / kTileSize; ty <= t.maxY / kTileSize; ++ty)
                    for (std::uint32_t tx = t.minX / kTileSize; tx <= t.maxX / kTileSize; ++tx)
                        chunk.binEntries[fill[ty * g.tilesX + tx]++] = s;
            }
        }
    });
}

// ---- per-tile raster --------------------------------------------------------------------------------------

inline bool depthPasses(CompareFunction f, float z, float stored) {
    switch (f) {
    case CompareFunction::never:
        return false;
    case CompareFunction::less:
        return z < stored;
    case CompareFunction::equal:
        return z == stored;
    case CompareFunction::lessEqual:
        return z <= stored;
    case CompareFunction::greater:
        return z > stored;
    case CompareFunction::notEqual:
        return z != stored;
    case CompareFunction::greaterEqual:
        return z >= stored;
    case CompareFunction::always:
        return true;
    }
    return false;
}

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

// src * sf + dst * df per channel; factors of zero and one contribute exactly (no 0 x inf).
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
        const float src = blendTerm(sf, c, s0[c], s0, s1, dst);
        const float dd = blendTerm(df, c, dst[c], s0, s1, dst);
        out[c] = src + dd;
    }
    return out;
}

struct TileCounters {
    std::uint64_t samplesTested = 0;
    std::uint64_t fragmentCalls = 0;
};

struct Tile {
    std::uint32_t x0, y0, x1, y1; // pixels [x0, x1) x [y0, y1)
    std::uint32_t samples;
    float* depth; // per sample, row-major over the tile, samples adjacent
};

void rasterizeTriangle(const TriangleSetup& t, const DrawData& d, const RenderPassWork& pass, Tile& tile,
                       TileCounters& counters) {
    const DrawCall& call = *d.call;
    const RenderPipelineState& p = *call.pipeline;
    const ProgramFunction* fragment = p.fragment();
    const bool hasDepth = pass.depth.texture != nullptr;
    const std::uint32_t S = tile.samples;
    const std::int32_t* offX = S == 4 ? kSampleX4 : kSampleX1;
    const std::int32_t* offY = S == 4 ? kSampleY4 : kSampleY1;
    const std::int32_t xa = std::max<std::int32_t>(t.minX, tile.x0),
                       xb = std::min<std::int32_t>(t.maxX, tile.x1 - 1);
    const std::int32_t ya = std::max<std::int32_t>(t.minY, tile.y0),
                       yb = std::min<std::int32_t>(t.maxY, tile.y1 - 1);
    const float* v0 = d.vertices.data() + std::size_t(t.corner[0]) * d.stride;
    const float* v1 = d.vertices.data() + std::size_t(t.corner[1]) * d.stride;
    const float* v2 = d.vertices.data() + std::size_t(t.corner[2]) * d.stride;
    const std::uint32_t tileW = tile.x1 - tile.x0;
    float varyings[kMaxStageFloats];
    for (std::int32_t py = ya; py <= yb; ++py) {
        for (std::int32_t px = xa; px <= xb; ++px) {
            unsigned covered = 0;
            for (std::uint32_t s = 0; s < S; ++s) {
                const std::int64_t X = std::int64_t(px) * kSubpixel + offX[s];
                const std::int64_t Y = std::int64_t(py) * kSubpixel + offY[s];
                bool in = true;
                for (int e = 0; e < 3; ++e) in = in && (t.A[e] * X + t.B[e] * Y + t.C[e] >= 0);
                if (in) covered |= 1u << s;
            }
            if (!covered) continue;
            float* depth = tile.depth + (std::size_t(py - tile.y0) * tileW + (px - tile.x0)) * S;
            float z[kMaxSamples];
            unsigned passed = 0;
            for (std::uint32_t s = 0; s < S; ++s) {
                if (!(covered & (1u << s))) continue;
                ++counters.samplesTested;
                const float dx = float(px) + float(offX[s]) / kSubpixel - t.ox;
                const float dy = float(py) + float(offY[s]) / kSubpixel - t.oy;
                z[s] = std::clamp(t.z0 + t.zx * dx + t.zy * dy, 0.0f, 1.0f);
                if (!hasDepth || depthPasses(call.depthCompare, z[s], depth[s])) passed |= 1u << s;
            }
            if (!passed) continue;
            float4 out[kMaxColorOutputs]{};
            if (fragment) {
                const float dx = float(px) + 0.5f - t.ox, dy = float(py) + 0.5f - t.oy;
                const float q = t.q0 + t.qx * dx + t.qy * dy;
                const float iq = 1.0f / q;
                const float b1 = (t.p10 + t.p1x * dx + t.p1y * dy) * iq;
                const float b2 = (t.p20 + t.p2x * dx + t.p2y * dy) * iq;
                varyings[0] = float(px) + 0.5f;
                varyings[1] = float(py) + 0.5f;
                varyings[2] = std::clamp(t.z0 + t.zx * dx + t.zy * dy, 0.0f, 1.0f);
                varyings[3] = q;
                for (std::uint32_t k = 4; k < d.stride; ++k)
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
                ctx.floats = d.stride;
                ctx.primitiveId = t.primitiveId;
                ++counters.fragmentCalls;
                fragment->fragment(ctx, call.fragmentArguments, out);
                if (ctx.discarded) {
                    if (!fragment->fragmentOptions.discards)
                        throw std::logic_error("discarded a fragment but is registered without discards");
                    continue;
                }
            }
            if (hasDepth && call.depthWrite)
                for (std::uint32_t s = 0; s < S; ++s)
                    if (passed & (1u << s)) depth[s] = z[s];
            for (std::uint32_t i = 0; i < p.colorAttachmentCount(); ++i) {
                Texture* target = pass.color[i].texture;
                const auto& a = p.descriptor().colorAttachments[i];
                const bool half = isHalfFormat(target->pixelFormat());
                const uint2 coord{std::uint32_t(px), std::uint32_t(py)};
                for (std::uint32_t s = 0; s < S; ++s) {
                    if (!(passed & (1u << s))) continue;
                    float4 c = out[i];
                    if (a.blendingEnabled) c = blend(a, out[0], out[1], target->readSample(coord, s));
                    if (half) c = saturateHalf(c);
                    target->writeSample(c, coord, s);
                }
            }
        }
    }
}

const std::string& fragmentName(const DrawCall& call) {
    return call.pipeline->fragmentName();
}

void rasterizeTile(std::uint32_t tileIndex, const std::vector<DrawData>& draws, const RenderPassWork& pass,
                   const PassGeometry& g, TileCounters& counters) {
    const std::uint32_t tx = tileIndex % g.tilesX, ty = tileIndex / g.tilesX;
    Tile tile;
    tile.x0 = tx * kTileSize;
    tile.y0 = ty * kTileSize;
    tile.x1 = std::min(g.width, tile.x0 + kTileSize);
    tile.y1 = std::min(g.height, tile.y0 + kTileSize);
    tile.samples = pass.sampleCount;
    float depth[kTileSize * kTileSize * kMaxSamples];
    tile.depth = depth;
    const std::uint32_t S = tile.samples;
    const std::uint32_t tileW = tile.x1 - tile.x0;

    // Load actions.
    if (Texture* dt = pass.depth.texture) {
        for (std::uint32_t y = tile.y0; y < tile.y1; ++y)
            for (std::uint32_t x = tile.x0; x < tile.x1; ++x)
                for (std::uint32_t s = 0; s < S; ++s)
                    depth[((y - tile.y0) * tileW + (x - tile.x0)) * S + s] =
                        pass.depth.load == LoadAction::load ? dt->readSample(uint2(x, y), s).x
                                                            : pass.depth.clearDepth;
    }
    for (const RenderTarget& c : pass.color) {
        if (!c.texture || c.load != LoadAction::clear) continue;
        const float4 v = isHalfFormat(c.texture->pixelFormat()) ? saturateHalf(c.clearColor) : c.clearColor;
        for (std::uint32_t y = tile.y0; y < tile.y1; ++y)
            for (std::uint32_t x = tile.x0; x < tile.x1; ++x)
                for (std::uint32_t s = 0; s < S; ++s) c.texture->writeSample(v, uint2(x, y), s);
    }

    for (const DrawData& d : draws) {
        try {
            for (const Chunk& chunk : d.chunks) {
                for (std::uint32_t e = chunk.binStart[tileIndex]; e < chunk.binStart[tileIndex + 1]; ++e)
                    rasterizeTriangle(chunk.setups[chunk.binEntries[e]], d, pass, tile, counters);
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(stageFailure("fragment", fragmentName(*d.call), e.what()));
        }
    }

    // Store actions.
    if (Texture* dt = pass.depth.texture; dt && pass.depth.store == StoreAction::store) {
        for (std::uint32_t y = tile.y0; y < tile.y1; ++y)
            for (std::uint32_t x = tile.x0; x < tile.x1; ++x)
                for (std::uint32_t s = 0; s < S; ++s)
                    dt->writeSample(float4(depth[((y - tile.y0) * tileW + (x - tile.x0)) * S + s]),
                                    uint2(x, y), s);
    }
}

} // namespace

void executeRenderPass(Device& device, const RenderPassWork& pass) {
    PassGeometry g;
    g.width = pass.width;
    g.height = pass.height;
    g.tilesX = (pass.width + kTileSize - 1) / kTileSize;
    g.tilesY = (pass.height + kTileSize - 1) / kTileSize;
    g.guardX = 1.0 + 2.0 * kGuardBandPixels / pass.width;
    g.guardY = 1.0 + 2.0 * kGuardBandPixels / pass.height;

    std::vector<DrawData> draws(pass.draws.size());
    RenderStatistics stats;
    for (std::size_t i = 0; i < draws.size(); ++i) {
        draws[i].call = &pass.draws[i];
        shadeVertices(draws[i]);
        setUpAndBin(draws[i], g);
        for (const Chunk& c : draws[i].chunks) stats.trianglesSetUp += c.setups.size();
    }

    const std::uint32_t tiles = g.tilesX * g.tilesY;
    std::atomic<std::uint64_t> samplesTested{0}, fragmentCalls{0};
    parallelFor(tiles, 1, [&](std::uint64_t begin, std::uint64_t end) {
        TileCounters counters;
        for (std::uint64_t t = begin; t != end; ++t)
            rasterizeTile(std::uint32_t(t), draws, pass, g, counters);
        samplesTested.fetch_add(counters.samplesTested, std::memory_order_relaxed);
        fragmentCalls.fetch_add(counters.fragmentCalls, std::memory_order_relaxed);
    });
    stats.samplesTested = samplesTested.load();
    stats.fragmentCalls = fragmentCalls.load();
    device.addRenderStatistics(stats);
}

} // namespace qm::gpu
