#include "shaders/TemporalKernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include "gpu/Texture.hpp"
#include "shaders/SimdLanes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

namespace {

float3 rgb(const float4& v) {
    return float3(v.x, v.y, v.z);
}

float finiteOr0(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

float3 finiteOr0(float3 v) {
    return float3(finiteOr0(v.x), finiteOr0(v.y), finiteOr0(v.z));
}

// True when every slot holds at least `elements` float4 values.
template <class... Slots>
bool fits(const gpu::ArgumentTable& args, std::size_t elements, Slots... slots) {
    return ((args.count<float4>(slots) >= elements && args.buffer<float4>(slots) != nullptr) && ...);
}

// A set of row planes (TemporalKernels.hpp): row y holds channel 0's w floats, then channel 1's, and so on.
template <class T>
struct RowPlanes {
    T* data = nullptr;
    std::size_t w = 0;
    int channels = 0;
    T* row(int y, int c) const {
        return data + (std::size_t(y) * std::size_t(channels) + std::size_t(c)) * w;
    }
};

// The row planes at a buffer slot; false when it is unbound or holds fewer than `channels` planes of the
// image.
template <class T>
bool planesOf(const gpu::ArgumentTable& args, std::uint32_t slot, int w, int h, int channels,
              RowPlanes<T>& planes) {
    const std::size_t floats = std::size_t(w) * std::size_t(h) * std::size_t(channels);
    if (args.count<float>(slot) < floats || args.buffer<float>(slot) == nullptr) return false;
    planes.data = args.buffer<T>(slot);
    planes.w = std::size_t(w);
    planes.channels = channels;
    return true;
}

// The image's size from the parameters; false for none or one too large to index.
bool imageOf(const TemporalFilterParams* P, int& w, int& h) {
    if (!P || P->dims.x == 0 || P->dims.y == 0 || P->dims.x > 1u << 24 || P->dims.y > 1u << 24) return false;
    w = int(P->dims.x);
    h = int(P->dims.y);
    return true;
}

// True when every texture exists and covers the image.
template <class... Textures>
bool covers(int w, int h, const Textures*... textures) {
    return ((textures && textures->width() >= std::uint32_t(w) && textures->height() >= std::uint32_t(h)) &&
            ...);
}

// Texel reads of the half-float inputs straight from the texture's memory, converted by F16C where the
// processor has it; other formats go through the texture's own decoding.
const std::byte* texelAddress(const gpu::Texture& t, int x, int y) {
    return t.levelData(0, 0) + (std::size_t(y) * t.levelWidth(0) + std::size_t(x)) * t.texelStride();
}

float4 readHalf4(const gpu::Texture& t, int x, int y) {
    if (t.pixelFormat() != gpu::PixelFormat::rgba16Float)
        return t.read(uint2(std::uint32_t(x), std::uint32_t(y)));
    return gpu::Texture::decodeHalf4(texelAddress(t, x, y));
}

float2 readHalf2(const gpu::Texture& t, int x, int y) {
    if (t.pixelFormat() != gpu::PixelFormat::rg16Float) {
        const float4 v = t.read(uint2(std::uint32_t(x), std::uint32_t(y)));
        return float2(v.x, v.y);
    }
    std::uint16_t h[2];
    std::memcpy(h, texelAddress(t, x, y), 4);
    return float2(halfToFloat(h[0]), halfToFloat(h[1]));
}

float readHalf1(const gpu::Texture& t, int x, int y) {
    if (t.pixelFormat() != gpu::PixelFormat::r16Float)
        return t.read(uint2(std::uint32_t(x), std::uint32_t(y))).x;
    std::uint16_t h;
    std::memcpy(&h, texelAddress(t, x, y), 2);
    return halfToFloat(h);
}

float readFloat1(const gpu::Texture& t, int x, int y) {
    if (t.pixelFormat() != gpu::PixelFormat::r32Float)
        return t.read(uint2(std::uint32_t(x), std::uint32_t(y))).x;
    float f;
    std::memcpy(&f, texelAddress(t, x, y), 4);
    return f;
}

// Writes a half-float texel of the output (rgba16Float straight to memory, other formats encoded by the
// texture).
void writeHalf4(gpu::Texture& t, int x, int y, const float4& v) {
    if (t.pixelFormat() != gpu::PixelFormat::rgba16Float) {
        t.write(v, uint2(std::uint32_t(x), std::uint32_t(y)));
        return;
    }
    std::byte* a = t.levelData(0, 0) + (std::size_t(y) * t.levelWidth(0) + std::size_t(x)) * t.texelStride();
#if defined(__F16C__)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(a), _mm_cvtps_ph(_mm_loadu_ps(&v.x), 0));
#else
    const std::uint16_t h[4] = {floatToHalf(v.x), floatToHalf(v.y), floatToHalf(v.z), floatToHalf(v.w)};
    std::memcpy(a, h, 8);
#endif
}

// The a-trous filter's 5-tap B3-spline weights, and the 3-tap binomial used on the variance.
constexpr float kSpline[5] = {1.0f / 16.0f, 1.0f / 4.0f, 3.0f / 8.0f, 1.0f / 4.0f, 1.0f / 16.0f};
constexpr float kBinomial[3] = {0.25f, 0.5f, 0.25f};
// 1 over the distance of each tap of the 5 x 5 kernel from its centre in steps, that distance at least 1.
constexpr float kInvTapDistance[5][5] = {{0.35355339f, 0.44721360f, 0.5f, 0.44721360f, 0.35355339f},
                                         {0.44721360f, 0.70710678f, 1.0f, 0.70710678f, 0.44721360f},
                                         {0.5f, 1.0f, 1.0f, 1.0f, 0.5f},
                                         {0.44721360f, 0.70710678f, 1.0f, 0.70710678f, 0.44721360f},
                                         {0.35355339f, 0.44721360f, 0.5f, 0.44721360f, 0.35355339f}};

// The kernels run a threadgroup at a time, rows of simd::kWidth neighbouring pixels side by side as one
// vector of lanes (shaders/SimdLanes.hpp); each also has its one-pixel twin, the same template at one lane,
// so both give the same bits. Lanes past the row's end repeat its last pixel and are not written.

template <class L>
using LaneF = typename L::F;

// max(c, 0)^128 by squaring: the normal stop.
template <class L>
[[gnu::always_inline]] inline LaneF<L> normalStop(LaneF<L> c) {
    c = L::select(c > 0.0f, c, L::splat(0.0f));
    for (int k = 0; k < 7; ++k) c = c * c;
    return c;
}

// The wavelet passes' stops of one tap: exp(-x) for the depth and luminance differences x, as the
// compact (1 - x / 16)^16 (within 0.02 of it, exactly 0 from x = 16 on), times the normal stop
// max(c, 0)^128 of the normals' cosine c, both in one power: ((1 - x / 16) max(c, 0)^8)^16. The caller
// passes x already divided by kEdgeStopPower.
constexpr float kEdgeStopPower = 16.0f;

template <class L>
[[gnu::always_inline]] inline LaneF<L> edgeStop(LaneF<L> xOverPower, LaneF<L> c) {
    const LaneF<L> zero = L::splat(0.0f);
    c = L::select(c > 0.0f, c, zero);
    c = c * c;
    c = c * c;
    c = c * c;
    LaneF<L> b = 1.0f - xOverPower;
    b = L::select(b > 0.0f, b, zero) * c;
    for (int k = 0; k < 4; ++k) b = b * b;
    return b;
}

// The N columns x0 .. x0 + N - 1 of a row of width w: straight vector loads inside the row; outside it,
// each lane reads the nearest column and comes back false in `inside`.
template <class L>
struct Columns {
    static constexpr int N = L::size;
    int x0 = 0, w = 0;
    bool interior = true;
    typename L::M inside;

    [[gnu::always_inline]] Columns(int x, int width) : x0(x), w(width), interior(x >= 0 && x + N <= width) {
        if (interior) {
            inside = L::allLanes();
            return;
        }
        bool in[N];
        for (int i = 0; i < N; ++i) in[i] = x + i >= 0 && x + i < width;
        inside = L::maskOf(in);
    }
    [[gnu::always_inline]] LaneF<L> load(const float* row) const {
        if (interior) return L::load(row + x0);
        float t[N];
        for (int i = 0; i < N; ++i) t[i] = row[std::clamp(x0 + i, 0, w - 1)];
        return L::load(t);
    }
};

// Stores the first `count` lanes of v at row[x0 ...].
template <class L>
[[gnu::always_inline]] inline void storeLanes(float* row, int x0, int count, LaneF<L> v) {
    if (count == L::size) {
        L::store(row + x0, v);
        return;
    }
    float t[L::size];
    L::store(t, v);
    for (int i = 0; i < count; ++i) row[x0 + i] = t[i];
}

// The lanes that are pixels of the row: the first `count`.
template <class L>
typename L::M lanesOf(int count) {
    constexpr int N = L::size;
    if (count >= N) return L::allLanes();
    bool in[N];
    for (int i = 0; i < N; ++i) in[i] = i < count;
    return L::maskOf(in);
}

template <class L>
[[gnu::always_inline]] inline LaneF<L> luminanceOf(LaneF<L> r, LaneF<L> g, LaneF<L> b) {
    return r * 0.2126f + g * 0.7152f + b * 0.0722f;
}

// Runs `row(x0, y, count)` over the threadgroup's rows in runs of N pixels.
template <int N, class Row>
void forGroupRows(const gpu::ThreadgroupContext& group, int w, int h, Row&& row) {
    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    for (std::uint32_t ty = 0; ty < group.threadsInThreadgroup.y; ++ty) {
        const std::uint32_t y = base.y + ty;
        if (y >= std::uint32_t(h)) break;
        for (std::uint32_t tx = 0; tx < group.threadsInThreadgroup.x; tx += N) {
            const std::uint32_t x = base.x + tx;
            if (x >= std::uint32_t(w)) break;
            row(int(x), int(y),
                int(std::min({std::uint32_t(N), group.threadsInThreadgroup.x - tx, std::uint32_t(w) - x})));
        }
    }
}

// ---- Preparation -----------------------------------------------------------------------------------------

struct PreparePass {
    const TemporalFilterParams* P = nullptr;
    const gpu::Texture *color, *depth, *diffuse, *specular, *normal, *roughness;
    RowPlanes<float> demod, guide;
    float4* surface = nullptr;
    int w = 0, h = 0;
};

bool preparePassOf(const gpu::ArgumentTable& args, PreparePass& v) {
    using namespace TemporalBinding::Prepare;
    v.P = args.constant<TemporalFilterParams>(params);
    if (!imageOf(v.P, v.w, v.h)) return false;
    if (!planesOf(args, demod, v.w, v.h, kTemporalDemodChannels, v.demod) ||
        !planesOf(args, guide, v.w, v.h, kTemporalGuideChannels, v.guide) ||
        !fits(args, std::size_t(v.w) * std::size_t(v.h), surface))
        return false;
    v.surface = args.buffer<float4>(surface);
    v.color = args.texture(color);
    v.depth = args.texture(depth);
    v.diffuse = args.texture(diffuse);
    v.specular = args.texture(specular);
    v.normal = args.texture(normal);
    v.roughness = args.texture(roughness);
    return covers(v.w, v.h, v.color, v.depth, v.diffuse, v.specular, v.normal, v.roughness);
}

// The N view depths of row y from column x0 (columns clamped into the row, rows into the image: beyond the
// image's edge the edge repeats).
template <class L>
[[gnu::always_inline]] inline LaneF<L> viewDepths(const PreparePass& v, int x0, int y) {
    constexpr int N = L::size;
    y = std::clamp(y, 0, v.h - 1);
    LaneF<L> d;
    if (v.depth->pixelFormat() == gpu::PixelFormat::r32Float) {
        d = Columns<L>(x0, v.w).load(reinterpret_cast<const float*>(texelAddress(*v.depth, 0, y)));
    } else {
        float t[N];
        for (int i = 0; i < N; ++i) t[i] = readFloat1(*v.depth, std::clamp(x0 + i, 0, v.w - 1), y);
        d = L::load(t);
    }
    // near / the reversed depth, 0 where there is no surface.
    return L::select((d > 0.0f) & (d < INFINITY), v.P->clip.z / d, L::splat(0.0f));
}

// The four channels of the N half-float texels of row y from column x0 (clamped into the row).
template <class L>
[[gnu::always_inline]] inline void halfTexels(const gpu::Texture& t, int x0, int y, int w, LaneF<L>& x,
                                              LaneF<L>& yy, LaneF<L>& z, LaneF<L>& a) {
    constexpr int N = L::size;
    float texels[4 * N];
#if defined(__F16C__) && defined(__AVX__)
    if constexpr (N % 2 == 0) {
        if (t.pixelFormat() == gpu::PixelFormat::rgba16Float && x0 + N <= w) {
            // Two texels (8 halves) per conversion: the same values as one at a time.
            const std::byte* row = texelAddress(t, x0, y);
            for (int k = 0; k < N / 2; ++k)
                _mm256_storeu_ps(texels + 8 * k, _mm256_cvtph_ps(_mm_loadu_si128(
                                                     reinterpret_cast<const __m128i*>(row + 16 * k))));
            L::texels(texels, x, yy, z, a);
            return;
        }
    }
#endif
    for (int i = 0; i < N; ++i) {
        const float4 c = readHalf4(t, std::min(x0 + i, w - 1), y);
        std::memcpy(texels + 4 * i, &c, sizeof c);
    }
    L::texels(texels, x, yy, z, a);
}

// Demodulates the colour by the albedo guides (so that the filter smooths lighting, not texture) and turns
// depth and normal into the filter's guide, with the depth's slope per pixel for the depth stops.
template <int N>
void prepareRow(const PreparePass& v, int x0, int y, int count) {
    using L = simd::Lanes<N>;
    using F = typename L::F;
    const F zero = L::splat(0.0f);
    const F z = viewDepths<L>(v, x0, y);
    const auto surfaced = z > 0.0f;

    F dr, dg, db, da, sr, sg, sb, sa, cr, cg, cb, ca, nx, ny, nz, nw;
    halfTexels<L>(*v.diffuse, x0, y, v.w, dr, dg, db, da);
    halfTexels<L>(*v.specular, x0, y, v.w, sr, sg, sb, sa);
    halfTexels<L>(*v.color, x0, y, v.w, cr, cg, cb, ca);
    halfTexels<L>(*v.normal, x0, y, v.w, nx, ny, nz, nw);
    const auto atLeast = [](F a, float floor) { return L::select(a > floor, a, L::splat(floor)); };
    const F ar = atLeast(dr + sr, 0.02f), ag = atLeast(dg + sg, 0.02f), ab = atLeast(db + sb, 0.02f);
    const auto finite = [&](F a) { return L::select(L::abs(a) < INFINITY, a, zero); };
    const auto positive = [&](F a) { return L::select(a > 0.0f, a, zero); };
    const F qr = finite(positive(cr) / ar), qg = finite(positive(cg) / ag), qb = finite(positive(cb) / ab);

    // The depth's change per pixel along the surface: the smaller one-sided difference on each axis, so
    // that a silhouette beside the pixel does not count as slope.
    const auto change = [&](F d) { return L::select(d > 0.0f, L::abs(d - z), L::splat(1e30f)); };
    F sx = L::min(change(viewDepths<L>(v, x0 - 1, y)), change(viewDepths<L>(v, x0 + 1, y)));
    F sy = L::min(change(viewDepths<L>(v, x0, y - 1)), change(viewDepths<L>(v, x0, y + 1)));
    sx = L::select(sx >= 1e30f, zero, sx);
    sy = L::select(sy >= 1e30f, zero, sy);
    const F slope = L::select(sy > sx, sy, sx);

    const F len = L::sqrt(nx * nx + ny * ny + nz * nz);
    const auto unit = (len > 1e-6f) & (len < INFINITY);
    nx = L::select(unit, nx / len, zero);
    ny = L::select(unit, ny / len, zero);
    nz = L::select(unit, nz / len, L::splat(1.0f));

    const F out[kTemporalDemodChannels] = {L::select(surfaced, qr, zero), L::select(surfaced, qg, zero),
                                           L::select(surfaced, qb, zero)};
    for (int c = 0; c < kTemporalDemodChannels; ++c) storeLanes<L>(v.demod.row(y, c), x0, count, out[c]);
    const F guide[kTemporalGuideChannels] = {L::select(surfaced, nx, zero), L::select(surfaced, ny, zero),
                                             L::select(surfaced, nz, L::splat(1.0f)),
                                             L::select(surfaced, z, zero), L::select(surfaced, slope, zero)};
    for (int c = 0; c < kTemporalGuideChannels; ++c) storeLanes<L>(v.guide.row(y, c), x0, count, guide[c]);
    float s[4][N], zs[N];
    L::store(s[0], ar), L::store(s[1], ag), L::store(s[2], ab), L::store(zs, z);
    for (int i = 0; i < count; ++i) {
        const std::size_t p = std::size_t(y) * v.guide.w + std::size_t(x0 + i);
        v.surface[p] = zs[i] > 0.0f ? float4(s[0][i], s[1][i], s[2][i], readHalf1(*v.roughness, x0 + i, y))
                                    : float4(0.0f);
    }
}

// ---- Temporal accumulation -------------------------------------------------------------------------------

struct AccumulatePass {
    const TemporalFilterParams* P = nullptr;
    const gpu::Texture* motion = nullptr;
    RowPlanes<const float> demod, guide, prevGuide, prevMoments;
    const float4 *surface, *prevSurface, *history;
    RowPlanes<float> filtered, moments;
    int w = 0, h = 0;
};

bool accumulatePassOf(const gpu::ArgumentTable& args, AccumulatePass& a) {
    using namespace TemporalBinding::Accumulate;
    a.P = args.constant<TemporalFilterParams>(params);
    if (!imageOf(a.P, a.w, a.h)) return false;
    const std::size_t pixels = std::size_t(a.w) * std::size_t(a.h);
    if (!fits(args, pixels, surface, prevSurface, history)) return false;
    if (!planesOf(args, demod, a.w, a.h, kTemporalDemodChannels, a.demod) ||
        !planesOf(args, guide, a.w, a.h, kTemporalGuideChannels, a.guide) ||
        !planesOf(args, prevGuide, a.w, a.h, kTemporalGuideChannels, a.prevGuide) ||
        !planesOf(args, prevMoments, a.w, a.h, kTemporalMomentChannels, a.prevMoments) ||
        !planesOf(args, filtered, a.w, a.h, kTemporalFilterChannels, a.filtered) ||
        !planesOf(args, moments, a.w, a.h, kTemporalMomentChannels, a.moments))
        return false;
    a.motion = args.texture(motion);
    if (!covers(a.w, a.h, a.motion)) return false;
    a.surface = args.buffer<const float4>(surface);
    a.prevSurface = args.buffer<const float4>(prevSurface);
    a.history = args.buffer<const float4>(history);
    return true;
}

float3 normalAt(const RowPlanes<const float>& g, int x, int y) {
    return float3(g.row(y, 0)[x], g.row(y, 1)[x], g.row(y, 2)[x]);
}

// The history of pixel (x, y), reprojected: a bilinear fetch at the motion vector's end whose four taps
// each must show the same surface (the expected depth within the tolerance, the normal above the floor, the
// albedo and roughness); failed taps drop out and the rest are renormalised. False when no tap survives or
// the history is empty.
bool reprojectedHistory(const AccumulatePass& a, int x, int y, float zExpected, float depthTolerance,
                        const float3& n, float normalFloor, float4& colour, float2& moments) {
    const TemporalFilterParams& P = *a.P;
    const float2 mv = readHalf2(*a.motion, x, y);
    const float2 q = float2(float(x), float(y)) + float2(finiteOr0(mv.x), finiteOr0(mv.y));
    if (!(std::fabs(q.x) < 1e6f && std::fabs(q.y) < 1e6f && zExpected > 0.0f)) return false;
    const float4 s = a.surface[std::size_t(y) * std::size_t(a.w) + std::size_t(x)];
    const int x0 = int(std::floor(q.x)), y0 = int(std::floor(q.y));
    const float fx = q.x - float(x0), fy = q.y - float(y0);
    float4 hc(0.0f);
    float2 hm(0.0f);
    float wSum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const int xk = x0 + (k & 1), yk = y0 + (k >> 1);
        if (xk < 0 || yk < 0 || xk >= a.w || yk >= a.h) continue;
        const float wb = ((k & 1) ? fx : 1.0f - fx) * ((k >> 1) ? fy : 1.0f - fy);
        if (!(wb > 0.0f)) continue;
        const std::size_t j = std::size_t(yk) * std::size_t(a.w) + std::size_t(xk);
        const float pz = a.prevGuide.row(yk, 3)[xk];
        if (!(pz > 0.0f) || std::fabs(pz - zExpected) > depthTolerance) continue;
        if (glm::dot(normalAt(a.prevGuide, xk, yk), n) < normalFloor) continue;
        const float4 ps = a.prevSurface[j];
        const float3 da = glm::abs(rgb(ps) - rgb(s));
        if (std::max({da.x, da.y, da.z, std::fabs(ps.w - s.w)}) > P.reject.z) continue;
        hc += wb * a.history[j];
        hm += wb * float2(a.prevMoments.row(yk, 0)[xk], a.prevMoments.row(yk, 1)[xk]);
        wSum += wb;
    }
    if (!(wSum > 1e-3f)) return false;
    colour = hc / wSum;
    moments = hm / wSum;
    return colour.w >= 1.0f;
}

// Temporal accumulation of pixels x0 .. x0 + count - 1 of row y. As vectors: where the history should lie
// and how tight its tests are, the neighbourhood's statistics and the blend; lane by lane: the bilinear
// fetch of the history.
// (GCC 12's AVX-512 header seeds the square root's result from an undefined register and warns about it
// where the kernel inlines it.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int N>
void accumulateRow(const AccumulatePass& a, int x0, int y, int count) {
    using L = simd::Lanes<N>;
    using F = typename L::F;
    using M = typename L::M;
    const TemporalFilterParams& P = *a.P;
    const F zero = L::splat(0.0f), one = L::splat(1.0f);
    const auto lum = [](F r, F g, F b) { return luminanceOf<L>(r, g, b); };
    const auto finite = [&](F u) { return L::select(L::abs(u) < INFINITY, u, zero); };

    const Columns<L> centre(x0, a.w);
    const F Z = centre.load(a.guide.row(y, 3));
    const F Nx = centre.load(a.guide.row(y, 0)), Ny = centre.load(a.guide.row(y, 1)),
            Nz = centre.load(a.guide.row(y, 2));
    const M valid = Z > 0.0f;

    // This pixel's point in the previous view, for the depth the history should have there.
    float column[N];
    for (int i = 0; i < N; ++i) column[i] = float(x0 + std::min(i, count - 1)) + 0.5f;
    const F ndcX = L::load(column) / float(a.w) * 2.0f - 1.0f;
    const float ndcY = (float(y) + 0.5f) / float(a.h) * 2.0f - 1.0f;
    const F vx = ndcX * Z / P.clip.x, vy = -ndcY * Z / P.clip.y;
    const float4x4& m = P.viewToPrevView;
    const F zExpected = -(vx * m[0][2] + vy * m[1][2] - Z * m[2][2] + m[3][2]);

    // The depth's and the normal's change toward the four neighbours: where a silhouette or a crease runs
    // through the pixel, its mean depth and normal move with the sub-pixel jitter from frame to frame, so
    // the tests loosen by as much as the pixel differs from its neighbours (on a plain surface they stay
    // as tight as the tuning says).
    F zChange = centre.load(a.guide.row(y, 4)), normalFloor = L::splat(P.reject.y);
    for (int k = 0; k < 4; ++k) {
        const int dx = k == 0 ? -1 : k == 1 ? 1 : 0, yn = y + (k == 2 ? -1 : k == 3 ? 1 : 0);
        if (yn < 0 || yn >= a.h) continue;
        const Columns<L> at(x0 + dx, a.w);
        const F zn = at.load(a.guide.row(yn, 3));
        const M kept = at.inside & (zn > 0.0f);
        const F cosine = Nx * at.load(a.guide.row(yn, 0)) + Ny * at.load(a.guide.row(yn, 1)) +
                         Nz * at.load(a.guide.row(yn, 2));
        zChange = L::select(kept, L::max(zChange, L::abs(zn - Z)), zChange);
        normalFloor = L::select(kept, L::min(normalFloor, cosine - kTemporalNormalMargin), normalFloor);
    }
    const F depthTolerance = P.reject.x * zExpected + 2.0f * zChange;

    bool any = false;
    bool have[N] = {};
    float hc[4][N] = {}, hm[2][N] = {};
    if (P.clip.w == 0.0f) {
        float zs[N], ze[N], tol[N], nf[N], n[3][N];
        L::store(zs, Z), L::store(ze, zExpected), L::store(tol, depthTolerance), L::store(nf, normalFloor);
        L::store(n[0], Nx), L::store(n[1], Ny), L::store(n[2], Nz);
        for (int i = 0; i < N; ++i) {
            float4 c(0.0f);
            float2 mm(0.0f);
            have[i] = zs[i] > 0.0f && reprojectedHistory(a, x0 + std::min(i, count - 1), y, ze[i], tol[i],
                                                         float3(n[0][i], n[1][i], n[2][i]), nf[i], c, mm);
            if (!have[i]) c = float4(0.0f), mm = float2(0.0f);
            for (int ch = 0; ch < 4; ++ch) hc[ch][i] = c[ch];
            hm[0][i] = mm.x, hm[1][i] = mm.y;
            any = any || have[i];
        }
    }

    const F cr = centre.load(a.demod.row(y, 0)), cg = centre.load(a.demod.row(y, 1)),
            cb = centre.load(a.demod.row(y, 2));
    const F l = lum(cr, cg, cb);
    F colour[3] = {cr, cg, cb}, m1 = l, m2 = l * l, length = one;
    if (any) {
        // The neighbourhood's mean and standard deviation per channel over the (2r + 1)^2 box (the pixel
        // itself counts, so the box is never empty).
        F sum[3] = {zero, zero, zero}, sq[3] = {zero, zero, zero}, boxCount = zero;
        for (int dy = -kTemporalClampRadius; dy <= kTemporalClampRadius; ++dy) {
            const int ty = y + dy;
            if (ty < 0 || ty >= a.h) continue;
            const float* zRow = a.guide.row(ty, 3);
            for (int dx = -kTemporalClampRadius; dx <= kTemporalClampRadius; ++dx) {
                const Columns<L> at(x0 + dx, a.w);
                const M kept = at.inside & (at.load(zRow) > 0.0f);
                for (int ch = 0; ch < 3; ++ch) {
                    const F c = L::select(kept, at.load(a.demod.row(ty, ch)), zero);
                    sum[ch] += c;
                    sq[ch] += c * c;
                }
                boxCount += L::select(kept, one, zero);
            }
        }
        F mean[3], sigma[3], h[3], clamped[3], off[3];
        const float gamma = P.blend.y;
        for (int ch = 0; ch < 3; ++ch) {
            mean[ch] = sum[ch] / boxCount;
            const F var = sq[ch] / boxCount - mean[ch] * mean[ch];
            sigma[ch] = L::sqrt(L::select(var > 0.0f, var, zero));
            // Clamp the history to mean +- gamma standard deviations (gamma 0 = no clamp), so that changed
            // lighting does not ghost.
            h[ch] = L::load(hc[ch]);
            clamped[ch] = gamma > 0.0f ? L::min(L::max(h[ch], mean[ch] - gamma * sigma[ch]),
                                                mean[ch] + gamma * sigma[ch])
                                       : h[ch];
            off[ch] = L::abs(h[ch] - clamped[ch]);
        }
        // A history within the box's noise keeps its length; one that lay further outside (by shorten.x
        // to .y standard deviations of the neighbourhood's luminance, or more) loses its length in
        // proportion, so that new light takes over at once while noise alone never cuts the history short.
        const F lh = lum(h[0], h[1], h[2]), lc = lum(clamped[0], clamped[1], clamped[2]);
        const F scale = L::max(lum(sigma[0], sigma[1], sigma[2]),
                               P.shorten.z * L::max(lum(mean[0], mean[1], mean[2]), L::splat(1e-6f)));
        const F outside = lum(off[0], off[1], off[2]) / scale;
        F keep = (P.shorten.y - outside) / (P.shorten.y - P.shorten.x);
        keep = L::select(keep < 0.0f, zero, L::select(keep > 1.0f, one, keep));
        const F hLength = L::load(hc[3]) * keep;
        // The history's moments follow its clamped luminance.
        const F ratio = L::select((lh > 1e-6f) & (lc != lh), lc / lh, one);
        const F hm1 = L::load(hm[0]) * ratio, hm2 = L::load(hm[1]) * (ratio * ratio);
        // Exponential moving average whose weight falls with the history length down to 1 / cap.
        const M blend = L::maskOf(have) & (hLength >= 1.0f);
        const F newLength = L::min(hLength + 1.0f, L::splat(P.blend.x));
        const F alpha = 1.0f / newLength;
        for (int ch = 0; ch < 3; ++ch)
            colour[ch] = L::select(blend, clamped[ch] + alpha * (colour[ch] - clamped[ch]), colour[ch]);
        m1 = L::select(blend, hm1 + alpha * (m1 - hm1), m1);
        m2 = L::select(blend, hm2 + alpha * (m2 - hm2), m2);
        length = L::select(blend, newLength, length);
    }
    // The first wavelet pass's input: the colour and its luminance, with the variance of the moments once
    // enough frames stand behind them (temporalVariance fills in the others). Pixels without samples get
    // zeros.
    m1 = L::select(valid, finite(m1), zero);
    m2 = L::select(valid, finite(m2), zero);
    length = L::select(valid, length, zero);
    for (F& c : colour) c = L::select(valid, finite(c), zero);
    const F variance = L::select(length >= kTemporalShortHistory, L::max(m2 - m1 * m1, zero), zero);
    const F filtered[kTemporalFilterChannels] = {colour[0], colour[1], colour[2], variance,
                                                 lum(colour[0], colour[1], colour[2])};
    for (int ch = 0; ch < kTemporalFilterChannels; ++ch)
        storeLanes<L>(a.filtered.row(y, ch), x0, count, filtered[ch]);
    const F moments[kTemporalMomentChannels] = {m1, m2, length};
    for (int ch = 0; ch < kTemporalMomentChannels; ++ch)
        storeLanes<L>(a.moments.row(y, ch), x0, count, moments[ch]);
}
#pragma GCC diagnostic pop

// ---- Variance --------------------------------------------------------------------------------------------

struct VariancePass {
    RowPlanes<const float> moments, guide;
    RowPlanes<float> destination;
    int w = 0, h = 0;
};

bool variancePassOf(const gpu::ArgumentTable& args, VariancePass& v) {
    using namespace TemporalBinding::Variance;
    if (!imageOf(args.constant<TemporalFilterParams>(params), v.w, v.h)) return false;
    return planesOf(args, moments, v.w, v.h, kTemporalMomentChannels, v.moments) &&
           planesOf(args, guide, v.w, v.h, kTemporalGuideChannels, v.guide) &&
           planesOf(args, destination, v.w, v.h, kTemporalFilterChannels, v.destination);
}

// The luminance variance of the pixels x0 .. x0 + count - 1 of row y whose history is short: the
// accumulation already wrote the variance of the moments where kTemporalShortHistory frames stand behind a
// pixel; before, it is estimated spatially (boosted as fewer frames stand behind it): the smallest of the
// four 4 x 4 quadrants that hold the pixel, each over the pixel's own surface (taps weighted by depth and
// normal), so that a quadrant on the pixel's side of a lighting edge measures the noise, not the edge. The
// taps of the 7 x 7 window are weighed once and summed into every quadrant that holds them.
template <int N>
void varianceRow(const VariancePass& v, int x0, int y, int count) {
    using L = simd::Lanes<N>;
    using F = typename L::F;
    float own[4][N], len[N];
    bool spatial[N];
    bool anySpatial = false;
    for (int i = 0; i < N; ++i) {
        const int x = x0 + std::min(i, count - 1);
        for (int c = 0; c < 4; ++c) own[c][i] = v.guide.row(y, c)[x];
        len[i] = v.moments.row(y, 2)[x];
        spatial[i] = own[3][i] > 0.0f && !(len[i] >= kTemporalShortHistory);
        anySpatial = anySpatial || spatial[i];
    }
    if (!anySpatial) return;
    float quadrant[4][3][N]; // per quadrant: sum of w m1, sum of w m2, sum of w
    const F G0x = L::load(own[0]), G0y = L::load(own[1]), G0z = L::load(own[2]), G0w = L::load(own[3]);
    const F depthScale = 0.05f * G0w;
    F sums[4][3];
    for (auto& q : sums)
        for (F& f : q) f = L::splat(0.0f);
    for (int dy = -3; dy <= 3; ++dy) {
        const int ty = y + dy;
        if (ty < 0 || ty >= v.h) continue;
        const float *nxRow = v.guide.row(ty, 0), *nyRow = v.guide.row(ty, 1), *nzRow = v.guide.row(ty, 2),
                    *zRow = v.guide.row(ty, 3), *m1Row = v.moments.row(ty, 0), *m2Row = v.moments.row(ty, 1);
        for (int dx = -3; dx <= 3; ++dx) {
            const Columns<L> at(x0 + dx, v.w);
            const F gw = at.load(zRow);
            const float dist = std::sqrt(float(dx * dx + dy * dy));
            const F wz = L::abs(gw - G0w) / (depthScale * dist + 1e-6f);
            const F wn = normalStop<L>(at.load(nxRow) * G0x + at.load(nyRow) * G0y + at.load(nzRow) * G0z);
            const auto kept = at.inside & (gw > 0.0f);
            const F wt = L::select(kept, simd::expNonPositive<L>(-wz) * wn, L::splat(0.0f));
            const F w1 = wt * at.load(m1Row), w2 = wt * at.load(m2Row);
            for (int q = 0; q < 4; ++q) {
                const int qx = q & 1 ? 1 : -1, qy = q & 2 ? 1 : -1;
                if (dx * qx < 0 || dy * qy < 0) continue;
                sums[q][0] += w1;
                sums[q][1] += w2;
                sums[q][2] += wt;
            }
        }
    }
    for (int q = 0; q < 4; ++q)
        for (int k = 0; k < 3; ++k) L::store(quadrant[q][k], sums[q][k]);
    float* out = v.destination.row(y, 3);
    for (int i = 0; i < count; ++i) {
        if (!spatial[i]) continue;
        float variance = 1e30f;
        for (int q = 0; q < 4; ++q) {
            const float wSum = quadrant[q][2][i];
            // A quadrant of the pixel alone says nothing about the noise.
            if (wSum < 2.0f) continue;
            const float m1 = quadrant[q][0][i] / wSum, m2 = quadrant[q][1][i] / wSum;
            variance = std::min(variance, std::max(m2 - m1 * m1, 0.0f));
        }
        if (variance >= 1e30f) variance = 0.0f;
        const float boost = kTemporalShortHistory / std::max(len[i], 1.0f);
        out[x0 + i] = variance * boost;
    }
}

// ---- Wavelet passes --------------------------------------------------------------------------------------

struct AtrousPass {
    const TemporalFilterParams* P = nullptr;
    RowPlanes<const float> src, guide, moments;
    RowPlanes<float> destination;
    const float4* surface = nullptr;
    float4* history = nullptr;
    gpu::Texture* output = nullptr;
    int w = 0, h = 0, step = 1, radius = 2;
    bool last = false;
    float luminanceSigma = 4.0f, depthSigma = 1.0f;
};

bool atrousPassOf(const gpu::ArgumentTable& args, AtrousPass& v) {
    using namespace TemporalBinding::Atrous;
    v.P = args.constant<TemporalFilterParams>(params);
    if (!imageOf(v.P, v.w, v.h)) return false;
    const std::size_t pixels = std::size_t(v.w) * std::size_t(v.h);
    if (!planesOf(args, source, v.w, v.h, kTemporalFilterChannels, v.src) ||
        !planesOf(args, guide, v.w, v.h, kTemporalGuideChannels, v.guide))
        return false;
    v.step = int(std::min<std::uint32_t>(std::max<std::uint32_t>(v.P->dims.z, 1u), 1u << 20));
    v.last = v.P->dims.w + 1 >= kTemporalAtrousPasses;
    v.radius = float(v.P->dims.w) < v.P->blend.w ? 2 : 1;
    v.luminanceSigma = v.P->blend.z;
    v.depthSigma = v.P->reject.w;
    // Pass 0 also writes the next frame's history (when its planes are bound); the last pass writes the
    // re-modulated output texture, the others the next pass's planes.
    if (v.P->dims.w == 0 && fits(args, pixels, history) &&
        planesOf(args, moments, v.w, v.h, kTemporalMomentChannels, v.moments))
        v.history = args.buffer<float4>(history);
    if (!v.last) return planesOf(args, destination, v.w, v.h, kTemporalFilterChannels, v.destination);
    v.output = args.texture(output);
    if (!fits(args, pixels, surface) || !covers(v.w, v.h, v.output)) return false;
    v.surface = args.buffer<const float4>(surface);
    return true;
}

// One edge-avoiding wavelet pass over pixels x0 .. x0 + count - 1 of row y, with step width `step`: a 5 x 5
// B3-spline kernel whose taps are weighted by the depth (against the surface's own slope, growing with the
// tap's distance), the normal and the luminance difference measured in standard deviations of the pixel's
// 3 x 3-filtered variance. The variance is carried through with the squared weights.
template <int N>
void atrousRow(const AtrousPass& v, int x0, int y, int count) {
    using L = simd::Lanes<N>;
    using F = typename L::F;
    const F zero = L::splat(0.0f);
    const Columns<L> centre(x0, v.w);
    const F C0r = centre.load(v.src.row(y, 0)), C0g = centre.load(v.src.row(y, 1)),
            C0b = centre.load(v.src.row(y, 2)), C0v = centre.load(v.src.row(y, 3)),
            L0 = centre.load(v.src.row(y, 4));
    const F N0x = centre.load(v.guide.row(y, 0)), N0y = centre.load(v.guide.row(y, 1)),
            N0z = centre.load(v.guide.row(y, 2)), Z0 = centre.load(v.guide.row(y, 3)),
            Slope = centre.load(v.guide.row(y, 4));
    // The centre's variance, smoothed over its 3 x 3 neighbourhood (within the image).
    F var = zero, varW = zero;
    for (int dy = -1; dy <= 1; ++dy) {
        const int yy = y + dy;
        if (yy < 0 || yy >= v.h) continue;
        const float* varRow = v.src.row(yy, 3);
        for (int dx = -1; dx <= 1; ++dx) {
            const Columns<L> at(x0 + dx, v.w);
            const float k = kBinomial[dx + 1] * kBinomial[dy + 1];
            var += L::select(at.inside, k * at.load(varRow), zero);
            varW += L::select(at.inside, L::splat(k), zero);
        }
    }
    var = var / varW;
    const F InvL =
        (1.0f / kEdgeStopPower) / (v.luminanceSigma * L::sqrt(L::select(var > 0.0f, var, zero)) + 1e-10f);
    const F minSlope = 1e-3f * Z0;
    const F InvZ = (1.0f / kEdgeStopPower) /
                   (v.depthSigma * L::select(Slope > minSlope, Slope, minSlope) * float(v.step));
    const typename L::M lanes = lanesOf<L>(count);
    const auto centreKept = lanes & (Z0 > 0.0f);

    const int r = v.radius, taps = 2 * r + 1;
    const float* weights = r == 2 ? kSpline : kBinomial;
    const float kc = weights[r] * weights[r];
    const F wc = L::select(centreKept, L::splat(kc), zero);
    F sr = C0r * wc, sg = C0g * wc, sb = C0b * wc, varSum = C0v * wc * wc, wSum = wc;
    for (int ky = 0; ky < taps; ++ky) {
        const int ty = y + (ky - r) * v.step;
        if (ty < 0 || ty >= v.h) continue;
        const float *rRow = v.src.row(ty, 0), *gRow = v.src.row(ty, 1), *bRow = v.src.row(ty, 2),
                    *vRow = v.src.row(ty, 3), *lRow = v.src.row(ty, 4);
        const float *nxRow = v.guide.row(ty, 0), *nyRow = v.guide.row(ty, 1), *nzRow = v.guide.row(ty, 2),
                    *zRow = v.guide.row(ty, 3);
        for (int kx = 0; kx < taps; ++kx) {
            // The centre weighs its spline weight alone: no depth, luminance or normal difference.
            if (kx == r && ky == r) continue;
            const float k = weights[kx] * weights[ky];
            const Columns<L> at(x0 + (kx - r) * v.step, v.w);
            const F gw = at.load(zRow);
            // The depth stop grows with the distance to the tap, in steps.
            const F x = L::abs(Z0 - gw) * (InvZ * kInvTapDistance[ky + 2 - r][kx + 2 - r]) +
                        L::abs(L0 - at.load(lRow)) * InvL;
            const F wt = L::select(at.inside & centreKept & (gw > 0.0f), L::splat(k), zero) *
                         edgeStop<L>(x, N0x * at.load(nxRow) + N0y * at.load(nyRow) + N0z * at.load(nzRow));
            sr += at.load(rRow) * wt;
            sg += at.load(gRow) * wt;
            sb += at.load(bRow) * wt;
            varSum += at.load(vRow) * (wt * wt);
            wSum += wt;
        }
    }
    // Valid pixels always hold the centre's weight; the others keep their input (zero).
    const F inv = L::select(centreKept, 1.0f / wSum, zero);
    const F outR = sr * inv, outG = sg * inv, outB = sb * inv, outV = varSum * inv * inv;
    if (v.history) {
        float o[3][N], length[N];
        L::store(o[0], outR), L::store(o[1], outG), L::store(o[2], outB);
        L::store(length, L::select(centreKept, centre.load(v.moments.row(y, 2)), zero));
        for (int i = 0; i < count; ++i)
            v.history[std::size_t(y) * std::size_t(v.w) + std::size_t(x0 + i)] =
                float4(o[0][i], o[1][i], o[2][i], length[i]);
    }
    if (!v.last) {
        const F out[kTemporalFilterChannels] = {outR, outG, outB, outV, luminanceOf<L>(outR, outG, outB)};
        for (int c = 0; c < kTemporalFilterChannels; ++c)
            storeLanes<L>(v.destination.row(y, c), x0, count, out[c]);
        return;
    }
    // The last pass re-modulates by the albedo into the output texture.
    float o[3][N];
    L::store(o[0], outR), L::store(o[1], outG), L::store(o[2], outB);
    for (int i = 0; i < count; ++i) {
        const int x = x0 + i;
        const float3 albedo = rgb(v.surface[std::size_t(y) * std::size_t(v.w) + std::size_t(x)]);
        const float3 out = glm::min(
            finiteOr0(glm::max(float3(o[0][i], o[1][i], o[2][i]), float3(0.0f)) * albedo), float3(65504.0f));
        writeHalf4(*v.output, x, y, float4(out, 1.0f));
    }
}

} // namespace

// One thread's pixel of each kernel: the lane kernels at one lane.
void temporalPrepare(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    PreparePass v;
    if (!preparePassOf(args, v)) return;
    const uint3 q = t.threadPositionInGrid;
    if (q.x < std::uint32_t(v.w) && q.y < std::uint32_t(v.h)) prepareRow<1>(v, int(q.x), int(q.y), 1);
}

void temporalPrepareGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    PreparePass v;
    if (!preparePassOf(args, v)) return;
    forGroupRows<simd::kWidth>(group, v.w, v.h,
                               [&](int x, int y, int count) { prepareRow<simd::kWidth>(v, x, y, count); });
}

void temporalAccumulate(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    AccumulatePass a;
    if (!accumulatePassOf(args, a)) return;
    const uint3 q = t.threadPositionInGrid;
    if (q.x < std::uint32_t(a.w) && q.y < std::uint32_t(a.h)) accumulateRow<1>(a, int(q.x), int(q.y), 1);
}

void temporalAccumulateGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    AccumulatePass a;
    if (!accumulatePassOf(args, a)) return;
    forGroupRows<simd::kWidth>(group, a.w, a.h,
                               [&](int x, int y, int count) { accumulateRow<simd::kWidth>(a, x, y, count); });
}

void temporalVariance(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    VariancePass v;
    if (!variancePassOf(args, v)) return;
    const uint3 q = t.threadPositionInGrid;
    if (q.x < std::uint32_t(v.w) && q.y < std::uint32_t(v.h)) varianceRow<1>(v, int(q.x), int(q.y), 1);
}

void temporalVarianceGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    VariancePass v;
    if (!variancePassOf(args, v)) return;
    forGroupRows<simd::kWidth>(group, v.w, v.h,
                               [&](int x, int y, int count) { varianceRow<simd::kWidth>(v, x, y, count); });
}

void temporalAtrous(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    AtrousPass v;
    if (!atrousPassOf(args, v)) return;
    const uint3 q = t.threadPositionInGrid;
    if (q.x < std::uint32_t(v.w) && q.y < std::uint32_t(v.h)) atrousRow<1>(v, int(q.x), int(q.y), 1);
}

void temporalAtrousGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    AtrousPass v;
    if (!atrousPassOf(args, v)) return;
    forGroupRows<simd::kWidth>(group, v.w, v.h,
                               [&](int x, int y, int count) { atrousRow<simd::kWidth>(v, x, y, count); });
}

namespace GPUProgram {

void addTemporalKernels(gpu::ProgramTable& table) {
    table.addKernel("temporalPrepare", gpu::groupKernel<&temporalPrepareGroup>());
    table.addKernel("temporalAccumulate", gpu::groupKernel<&temporalAccumulateGroup>());
    table.addKernel("temporalVariance", gpu::groupKernel<&temporalVarianceGroup>());
    table.addKernel("temporalAtrous", gpu::groupKernel<&temporalAtrousGroup>());
}

} // namespace GPUProgram

} // namespace qm
