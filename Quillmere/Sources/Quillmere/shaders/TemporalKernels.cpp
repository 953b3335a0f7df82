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

struct Pixel {
    int x = 0, y = 0, w = 0, h = 0;
    std::size_t i = 0;
};

bool pixelOf(const gpu::ThreadPosition& t, const TemporalFilterParams& P, Pixel& p) {
    const std::uint32_t w = P.dims.x, h = P.dims.y;
    if (w == 0 || h == 0 || w > 1u << 30 || h > 1u << 30) return false;
    if (t.threadPositionInGrid.x >= w || t.threadPositionInGrid.y >= h) return false;
    p.x = int(t.threadPositionInGrid.x);
    p.y = int(t.threadPositionInGrid.y);
    p.w = int(w);
    p.h = int(h);
    p.i = std::size_t(p.y) * std::size_t(w) + std::size_t(p.x);
    return true;
}

// True when every slot holds at least `elements` float4 values.
template <class... Slots>
bool fits(const gpu::ArgumentTable& args, std::size_t elements, Slots... slots) {
    return ((args.count<float4>(slots) >= elements && args.buffer<float4>(slots) != nullptr) && ...);
}

// True when every texture exists and covers the image.
template <class... Textures>
bool covers(const Pixel& p, const Textures*... textures) {
    return (
        (textures && textures->width() >= std::uint32_t(p.w) && textures->height() >= std::uint32_t(p.h)) &&
        ...);
}

float3 rgb(const float4& v) {
    return float3(v.x, v.y, v.z);
}

float finiteOr0(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

float3 finiteOr0(float3 v) {
    return float3(finiteOr0(v.x), finiteOr0(v.y), finiteOr0(v.z));
}

// Texel reads of the half-float inputs straight from the texture's memory, converted by F16C where the
// processor has it; other formats go through the texture's own decoding.
const std::byte* texelAddress(const gpu::Texture& t, int x, int y) {
    return t.levelData(0, 0) + (std::size_t(y) * t.levelWidth(0) + std::size_t(x)) * t.texelStride();
}

float4 readHalf4(const gpu::Texture& t, int x, int y) {
    if (t.pixelFormat() != gpu::PixelFormat::rgba16Float)
        return t.read(uint2(std::uint32_t(x), std::uint32_t(y)));
    const std::byte* a = texelAddress(t, x, y);
#if defined(__F16C__)
    float4 v;
    _mm_storeu_ps(&v.x, _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))));
    return v;
#else
    std::uint16_t h[4];
    std::memcpy(h, a, 8);
    return float4(halfToFloat(h[0]), halfToFloat(h[1]), halfToFloat(h[2]), halfToFloat(h[3]));
#endif
}

float2 readHalf2(const gpu::Texture& t, int x, int y) {
    if (t.pixelFormat() != gpu::PixelFormat::rg16Float) {
        const float4 v = t.read(uint2(std::uint32_t(x), std::uint32_t(y)));
        return float2(v.x, v.y);
    }
    std::uint16_t h[2];
    std::memcpy(h, texelAddress(t, x, y), 4);
#if defined(__F16C__)
    return float2(_cvtsh_ss(h[0]), _cvtsh_ss(h[1]));
#else
    return float2(halfToFloat(h[0]), halfToFloat(h[1]));
#endif
}

float readHalf1(const gpu::Texture& t, int x, int y) {
    if (t.pixelFormat() != gpu::PixelFormat::r16Float)
        return t.read(uint2(std::uint32_t(x), std::uint32_t(y))).x;
    std::uint16_t h;
    std::memcpy(&h, texelAddress(t, x, y), 2);
#if defined(__F16C__)
    return _cvtsh_ss(h);
#else
    return halfToFloat(h);
#endif
}

float readFloat1(const gpu::Texture& t, int x, int y) {
    if (t.pixelFormat() != gpu::PixelFormat::r32Float)
        return t.read(uint2(std::uint32_t(x), std::uint32_t(y))).x;
    float f;
    std::memcpy(&f, texelAddress(t, x, y), 4);
    return f;
}

// View depth from the reversed depth near / z (0 = no surface).
float viewDepthOf(float reversedDepth, float nearPlane) {
    return reversedDepth > 0.0f && std::isfinite(reversedDepth) ? nearPlane / reversedDepth : 0.0f;
}

// The a-trous filter's 5-tap B3-spline weights, and the 3-tap binomial used on the variance.
constexpr float kSpline[5] = {1.0f / 16.0f, 1.0f / 4.0f, 3.0f / 8.0f, 1.0f / 4.0f, 1.0f / 16.0f};
constexpr float kBinomial[3] = {0.25f, 0.5f, 0.25f};
// The distance of each tap of the 5 x 5 kernel from its centre in steps, at least 1.
constexpr float kTapDistance[5][5] = {{2.82842712f, 2.23606798f, 2.0f, 2.23606798f, 2.82842712f},
                                      {2.23606798f, 1.41421356f, 1.0f, 1.41421356f, 2.23606798f},
                                      {2.0f, 1.0f, 1.0f, 1.0f, 2.0f},
                                      {2.23606798f, 1.41421356f, 1.0f, 1.41421356f, 2.23606798f},
                                      {2.82842712f, 2.23606798f, 2.0f, 2.23606798f, 2.82842712f}};

} // namespace

// Demodulates the colour by the albedo guides (so that the filter smooths lighting, not texture) and turns
// depth and normal into the filter's guide, with the depth's slope per pixel for the depth stops.
void temporalPrepare(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace TemporalBinding::Prepare;
    const TemporalFilterParams* Pp = args.constant<TemporalFilterParams>(params);
    Pixel p;
    if (!Pp || !pixelOf(t, *Pp, p)) return;
    const std::size_t pixels = std::size_t(p.w) * std::size_t(p.h);
    if (!fits(args, pixels, demod, guide, surface)) return;
    const gpu::Texture* tColor = args.texture(color);
    const gpu::Texture* tDepth = args.texture(depth);
    const gpu::Texture* tDiffuse = args.texture(diffuse);
    const gpu::Texture* tSpecular = args.texture(specular);
    const gpu::Texture* tNormal = args.texture(normal);
    const gpu::Texture* tRough = args.texture(roughness);
    if (!covers(p, tColor, tDepth, tDiffuse, tSpecular, tNormal, tRough)) return;
    const float nearPlane = Pp->clip.z;

    const float z = viewDepthOf(readFloat1(*tDepth, p.x, p.y), nearPlane);
    if (!(z > 0.0f)) {
        args.buffer<float4>(demod)[p.i] = float4(0.0f);
        args.buffer<float4>(guide)[p.i] = float4(0.0f, 0.0f, 1.0f, 0.0f);
        args.buffer<float4>(surface)[p.i] = float4(0.0f);
        return;
    }
    const float3 albedo =
        glm::max(rgb(readHalf4(*tDiffuse, p.x, p.y)) + rgb(readHalf4(*tSpecular, p.x, p.y)), float3(0.02f));
    const float3 c = finiteOr0(glm::max(rgb(readHalf4(*tColor, p.x, p.y)), float3(0.0f)) / albedo);

    // The depth's change per pixel along the surface: the smaller one-sided difference on each axis, so
    // that a silhouette beside the pixel does not count as slope.
    const auto depthAt = [&](int x, int y) {
        x = std::clamp(x, 0, p.w - 1);
        y = std::clamp(y, 0, p.h - 1);
        const float d = viewDepthOf(readFloat1(*tDepth, x, y), nearPlane);
        return d > 0.0f ? std::fabs(d - z) : 1e30f;
    };
    float sx = std::min(depthAt(p.x - 1, p.y), depthAt(p.x + 1, p.y));
    float sy = std::min(depthAt(p.x, p.y - 1), depthAt(p.x, p.y + 1));
    if (sx >= 1e30f) sx = 0.0f;
    if (sy >= 1e30f) sy = 0.0f;

    float3 n = rgb(readHalf4(*tNormal, p.x, p.y));
    const float len = glm::length(n);
    n = len > 1e-6f && std::isfinite(len) ? n / len : float3(0.0f, 0.0f, 1.0f);

    args.buffer<float4>(demod)[p.i] = float4(c, std::max(sx, sy));
    args.buffer<float4>(guide)[p.i] = float4(n, z);
    args.buffer<float4>(surface)[p.i] = float4(albedo, readHalf1(*tRough, p.x, p.y));
}

// The kernels below run a threadgroup at a time, rows of simd::kWidth neighbouring pixels side by side as
// one vector of lanes (shaders/SimdLanes.hpp); each also has its one-pixel twin, the same template at one
// lane, so both give the same bits. Lanes past the row's end repeat its last pixel and are not written.
namespace {

template <class L>
using LaneF = typename L::F;

// max(c, 0)^128 by squaring: the normal stop.
template <class L>
[[gnu::always_inline]] inline LaneF<L> normalStop(LaneF<L> c) {
    c = L::select(c > 0.0f, c, L::splat(0.0f));
    for (int k = 0; k < 7; ++k) c = c * c;
    return c;
}

// The four channels of the N texels of a plane of float4 from column x0 of a row; columns outside
// [0, w) read the nearest pixel and come back as false in `inside`.
template <class L>
[[gnu::always_inline]] inline void texelsAt(const float* row, int x0, int w, LaneF<L>& x, LaneF<L>& y,
                                            LaneF<L>& z, LaneF<L>& v, typename L::M& inside) {
    constexpr int N = L::size;
    if (x0 >= 0 && x0 + N <= w) {
        L::texels(row + 4 * x0, x, y, z, v);
        inside = L::allLanes();
        return;
    }
    float t[4][N];
    bool in[N];
    for (int i = 0; i < N; ++i) {
        const int xi = x0 + i;
        in[i] = xi >= 0 && xi < w;
        const int c = xi < 0 ? 0 : (xi >= w ? w - 1 : xi);
        for (int ch = 0; ch < 4; ++ch) t[ch][i] = row[4 * c + ch];
    }
    x = L::load(t[0]), y = L::load(t[1]), z = L::load(t[2]), v = L::load(t[3]);
    inside = L::maskOf(in);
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

// The image's size from the parameters; false for none or one too large to index.
bool imageOf(const TemporalFilterParams* P, int& w, int& h) {
    if (!P || P->dims.x == 0 || P->dims.y == 0 || P->dims.x > 1u << 24 || P->dims.y > 1u << 24) return false;
    w = int(P->dims.x);
    h = int(P->dims.y);
    return true;
}

// ---- Temporal accumulation -------------------------------------------------------------------------------

struct AccumulatePass {
    const TemporalFilterParams* P = nullptr;
    const gpu::Texture* motion = nullptr;
    const float4 *demod, *guide, *surface, *prevGuide, *prevSurface, *history, *prevMoments;
    float4 *filtered, *moments;
    int w = 0, h = 0;
};

bool accumulatePassOf(const gpu::ArgumentTable& args, AccumulatePass& a) {
    using namespace TemporalBinding::Accumulate;
    a.P = args.constant<TemporalFilterParams>(params);
    if (!imageOf(a.P, a.w, a.h)) return false;
    const std::size_t pixels = std::size_t(a.w) * std::size_t(a.h);
    if (!fits(args, pixels, demod, guide, surface, prevGuide, prevSurface, history, prevMoments, filtered,
              moments))
        return false;
    a.motion = args.texture(motion);
    if (!a.motion || a.motion->width() < std::uint32_t(a.w) || a.motion->height() < std::uint32_t(a.h))
        return false;
    a.demod = args.buffer<const float4>(demod);
    a.guide = args.buffer<const float4>(guide);
    a.surface = args.buffer<const float4>(surface);
    a.prevGuide = args.buffer<const float4>(prevGuide);
    a.prevSurface = args.buffer<const float4>(prevSurface);
    a.history = args.buffer<const float4>(history);
    a.prevMoments = args.buffer<const float4>(prevMoments);
    a.filtered = args.buffer<float4>(filtered);
    a.moments = args.buffer<float4>(moments);
    return true;
}

// The history of pixel (x, y), reprojected: a bilinear fetch at the motion vector's end whose four taps
// each must show the same surface (expected depth, normal, albedo and roughness); failed taps drop out and
// the rest are renormalised. False when no tap survives or the history is empty.
bool reprojectedHistory(const AccumulatePass& a, int x, int y, float4& colour, float4& moments) {
    const TemporalFilterParams& P = *a.P;
    const std::size_t i = std::size_t(y) * std::size_t(a.w) + std::size_t(x);
    const float4 g = a.guide[i];
    const float z = g.w;
    const float W = float(a.w), H = float(a.h);
    const float2 pc(float(x) + 0.5f, float(y) + 0.5f);
    const float2 mv = readHalf2(*a.motion, x, y);
    const float2 q = pc + float2(finiteOr0(mv.x), finiteOr0(mv.y)) - 0.5f;
    // This pixel's point in the previous view, for the depth the history should have there.
    const float2 ndc = pc / float2(W, H) * 2.0f - 1.0f;
    const float4 v(ndc.x * z / P.clip.x, -ndc.y * z / P.clip.y, -z, 1.0f);
    const float zExpected = -(P.viewToPrevView * v).z;
    if (!(std::fabs(q.x) < 1e6f && std::fabs(q.y) < 1e6f && zExpected > 0.0f)) return false;

    // The depth's and the normal's change toward the four neighbours: where a silhouette or a crease runs
    // through the pixel, its mean depth and normal move with the sub-pixel jitter from frame to frame, so
    // the tests loosen by as much as the pixel differs from its neighbours (on a plain surface they stay
    // as tight as the tuning says).
    float zChange = a.demod[i].w, normalFloor = P.reject.y;
    for (int k = 0; k < 4; ++k) {
        const int xn = x + (k == 0 ? -1 : k == 1 ? 1 : 0), yn = y + (k == 2 ? -1 : k == 3 ? 1 : 0);
        if (xn < 0 || yn < 0 || xn >= a.w || yn >= a.h) continue;
        const float4 gn = a.guide[std::size_t(yn) * std::size_t(a.w) + std::size_t(xn)];
        if (!(gn.w > 0.0f)) continue;
        zChange = std::max(zChange, std::fabs(gn.w - z));
        normalFloor = std::min(normalFloor, glm::dot(rgb(gn), rgb(g)) - kTemporalNormalMargin);
    }
    const float depthTolerance = P.reject.x * zExpected + 2.0f * zChange;

    const float4 s = a.surface[i];
    const int x0 = int(std::floor(q.x)), y0 = int(std::floor(q.y));
    const float fx = q.x - float(x0), fy = q.y - float(y0);
    float4 hc(0.0f), hm(0.0f);
    float wSum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const int xk = x0 + (k & 1), yk = y0 + (k >> 1);
        if (xk < 0 || yk < 0 || xk >= a.w || yk >= a.h) continue;
        const float wb = ((k & 1) ? fx : 1.0f - fx) * ((k >> 1) ? fy : 1.0f - fy);
        if (!(wb > 0.0f)) continue;
        const std::size_t j = std::size_t(yk) * std::size_t(a.w) + std::size_t(xk);
        const float4 pg = a.prevGuide[j];
        if (!(pg.w > 0.0f) || std::fabs(pg.w - zExpected) > depthTolerance) continue;
        if (glm::dot(rgb(pg), rgb(g)) < normalFloor) continue;
        const float4 ps = a.prevSurface[j];
        const float3 da = glm::abs(rgb(ps) - rgb(s));
        if (std::max({da.x, da.y, da.z, std::fabs(ps.w - s.w)}) > P.reject.z) continue;
        hc += wb * a.history[j];
        hm += wb * a.prevMoments[j];
        wSum += wb;
    }
    if (!(wSum > 1e-3f)) return false;
    colour = hc / wSum;
    moments = hm / wSum;
    return colour.w >= 1.0f;
}

// Blends pixel i's colour and luminance moments with its history, clamped to the neighbourhood (mean and
// standard deviation per channel of the (2r + 1)^2 box around the pixel).
void blendHistory(const AccumulatePass& a, std::size_t i, bool haveHistory, const float4& histColor,
                  const float4& histMoments, const float3& boxMean, const float3& boxSigma) {
    const TemporalFilterParams& P = *a.P;
    const float3 c = rgb(a.demod[i]);
    const float l = luminance(c);
    float3 colour = c;
    float2 m(l, l * l);
    float length = 1.0f;
    if (haveHistory) {
        // Clamp the history to mean +- gamma standard deviations (gamma 0 = no clamp), so that changed
        // lighting does not ghost. A history within the box's noise keeps its length; one that lay further
        // outside (by clampShorten.x to .y standard deviations of the neighbourhood's luminance, or more)
        // loses its length in proportion, so that new light takes over at once while noise alone never
        // cuts the history short.
        const float gamma = P.blend.y;
        const float3 h = rgb(histColor);
        const float3 clamped =
            gamma > 0.0f ? glm::clamp(h, boxMean - gamma * boxSigma, boxMean + gamma * boxSigma) : h;
        const float lh = luminance(h), lc = luminance(clamped);
        const float scale = std::max(luminance(boxSigma), P.shorten.z * std::max(luminance(boxMean), 1e-6f));
        const float outside = luminance(glm::abs(h - clamped)) / scale;
        const float keep = std::clamp((P.shorten.y - outside) / (P.shorten.y - P.shorten.x), 0.0f, 1.0f);
        const float hLength = histColor.w * keep;
        float2 hm(histMoments.x, histMoments.y);
        if (lh > 1e-6f && lc != lh) {
            const float r = lc / lh;
            hm *= float2(r, r * r);
        }
        if (hLength >= 1.0f) {
            // Exponential moving average whose weight falls with the history length down to 1 / cap.
            length = std::min(hLength + 1.0f, P.blend.x);
            const float alpha = 1.0f / length;
            colour = glm::mix(clamped, c, alpha);
            m = glm::mix(hm, m, alpha);
        }
    }
    // The first wavelet pass's input: the colour, with the variance of the moments once enough frames
    // stand behind them (temporalVariance fills in the others).
    const float m1 = finiteOr0(m.x), m2 = finiteOr0(m.y);
    a.filtered[i] =
        float4(finiteOr0(colour), length >= kTemporalShortHistory ? std::max(m2 - m1 * m1, 0.0f) : 0.0f);
    a.moments[i] = float4(m1, m2, length, 0.0f);
}

// Temporal accumulation of pixels x0 .. x0 + count - 1 of row y: the reprojection lane by lane, the
// neighbourhood statistics as vectors.
template <int N>
void accumulateRow(const AccumulatePass& a, int x0, int y, int count) {
    using L = simd::Lanes<N>;
    using F = typename L::F;
    const std::size_t W = std::size_t(a.w);
    bool any = false;
    bool valid[N], have[N];
    float4 hc[N], hm[N];
    for (int i = 0; i < N; ++i) {
        const int x = x0 + std::min(i, count - 1);
        valid[i] = a.guide[std::size_t(y) * W + std::size_t(x)].w > 0.0f;
        have[i] = valid[i] && a.P->clip.w == 0.0f && reprojectedHistory(a, x, y, hc[i], hm[i]);
        any = any || have[i];
    }
    float mean[3][N] = {}, sigma[3][N] = {};
    if (any) {
        F sr = L::splat(0.0f), sg = sr, sb = sr, qr = sr, qg = sr, qb = sr, n = sr;
        for (int dy = -kTemporalClampRadius; dy <= kTemporalClampRadius; ++dy) {
            const int ty = y + dy;
            if (ty < 0 || ty >= a.h) continue;
            const float* demodRow = reinterpret_cast<const float*>(a.demod + std::size_t(ty) * W);
            const float* guideRow = reinterpret_cast<const float*>(a.guide + std::size_t(ty) * W);
            for (int dx = -kTemporalClampRadius; dx <= kTemporalClampRadius; ++dx) {
                F cr, cg, cb, cw, gx, gy, gz, gw;
                typename L::M inside, inGuide;
                texelsAt<L>(demodRow, x0 + dx, a.w, cr, cg, cb, cw, inside);
                texelsAt<L>(guideRow, x0 + dx, a.w, gx, gy, gz, gw, inGuide);
                const auto kept = inside & (gw > 0.0f);
                const F zero = L::splat(0.0f);
                cr = L::select(kept, cr, zero), cg = L::select(kept, cg, zero),
                cb = L::select(kept, cb, zero);
                sr += cr, sg += cg, sb += cb;
                qr += cr * cr, qg += cg * cg, qb += cb * cb;
                n += L::select(kept, L::splat(1.0f), zero);
            }
        }
        float s[7][N];
        L::store(s[0], sr), L::store(s[1], sg), L::store(s[2], sb);
        L::store(s[3], qr), L::store(s[4], qg), L::store(s[5], qb), L::store(s[6], n);
        for (int i = 0; i < N; ++i) {
            if (!have[i]) continue;
            // The pixel itself counts, so the box is never empty.
            for (int c = 0; c < 3; ++c) {
                const float mc = s[c][i] / s[6][i];
                mean[c][i] = mc;
                const float var = s[3 + c][i] / s[6][i] - mc * mc;
                sigma[c][i] = std::sqrt(var > 0.0f ? var : 0.0f);
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        const std::size_t p = std::size_t(y) * W + std::size_t(x0 + i);
        if (!valid[i]) {
            a.filtered[p] = float4(0.0f);
            a.moments[p] = float4(0.0f);
            continue;
        }
        blendHistory(a, p, have[i], have[i] ? hc[i] : float4(0.0f), have[i] ? hm[i] : float4(0.0f),
                     float3(mean[0][i], mean[1][i], mean[2][i]),
                     float3(sigma[0][i], sigma[1][i], sigma[2][i]));
    }
}

// ---- Variance --------------------------------------------------------------------------------------------

struct VariancePass {
    const float4 *moments, *guide;
    float4* destination;
    int w = 0, h = 0;
};

bool variancePassOf(const gpu::ArgumentTable& args, VariancePass& v) {
    using namespace TemporalBinding::Variance;
    if (!imageOf(args.constant<TemporalFilterParams>(params), v.w, v.h)) return false;
    if (!fits(args, std::size_t(v.w) * std::size_t(v.h), moments, guide, destination)) return false;
    v.moments = args.buffer<const float4>(moments);
    v.guide = args.buffer<const float4>(guide);
    v.destination = args.buffer<float4>(destination);
    return true;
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
    const std::size_t W = std::size_t(v.w);
    float own[4][N], len[N];
    bool valid[N], spatial[N];
    bool anySpatial = false;
    for (int i = 0; i < N; ++i) {
        const std::size_t p = std::size_t(y) * W + std::size_t(x0 + std::min(i, count - 1));
        const float4 g = v.guide[p];
        for (int c = 0; c < 4; ++c) own[c][i] = g[c];
        len[i] = v.moments[p].z;
        valid[i] = g.w > 0.0f;
        spatial[i] = valid[i] && !(len[i] >= kTemporalShortHistory);
        anySpatial = anySpatial || spatial[i];
    }
    float quadrant[4][3][N]; // per quadrant: sum of w m1, sum of w m2, sum of w
    if (anySpatial) {
        const F G0x = L::load(own[0]), G0y = L::load(own[1]), G0z = L::load(own[2]), G0w = L::load(own[3]);
        const F depthScale = 0.05f * G0w;
        F sums[4][3];
        for (auto& q : sums)
            for (F& f : q) f = L::splat(0.0f);
        for (int dy = -3; dy <= 3; ++dy) {
            const int ty = y + dy;
            if (ty < 0 || ty >= v.h) continue;
            const float* guideRow = reinterpret_cast<const float*>(v.guide + std::size_t(ty) * W);
            const float* momentRow = reinterpret_cast<const float*>(v.moments + std::size_t(ty) * W);
            for (int dx = -3; dx <= 3; ++dx) {
                F gx, gy, gz, gw, m1, m2, mz, mw;
                typename L::M inside, inMoments;
                texelsAt<L>(guideRow, x0 + dx, v.w, gx, gy, gz, gw, inside);
                texelsAt<L>(momentRow, x0 + dx, v.w, m1, m2, mz, mw, inMoments);
                const float dist = std::sqrt(float(dx * dx + dy * dy));
                const F wz = L::abs(gw - G0w) / (depthScale * dist + 1e-6f);
                const F wn = normalStop<L>(gx * G0x + gy * G0y + gz * G0z);
                const auto kept = inside & (gw > 0.0f);
                const F wt = L::select(kept, simd::expNonPositive<L>(-wz) * wn, L::splat(0.0f));
                const F w1 = wt * m1, w2 = wt * m2;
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
    }
    for (int i = 0; i < count; ++i) {
        const std::size_t p = std::size_t(y) * W + std::size_t(x0 + i);
        if (spatial[i]) {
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
            v.destination[p].w = variance * boost;
        }
    }
}

// ---- Wavelet passes --------------------------------------------------------------------------------------

struct AtrousPass {
    const TemporalFilterParams* P = nullptr;
    const float* src;   // four floats per pixel: colour, variance
    const float* guide; // unit normal, view depth
    const float4* demod;
    const float4* moments;
    const float4* surface;
    float4* destination = nullptr;
    float4* history = nullptr;
    gpu::Texture* output = nullptr;
    int w = 0, h = 0, step = 1;
    bool first = false, last = false;
    float luminanceSigma = 4.0f, depthSigma = 1.0f;
};

bool atrousPassOf(const gpu::ArgumentTable& args, AtrousPass& v) {
    using namespace TemporalBinding::Atrous;
    v.P = args.constant<TemporalFilterParams>(params);
    if (!imageOf(v.P, v.w, v.h)) return false;
    const std::size_t pixels = std::size_t(v.w) * std::size_t(v.h);
    if (!fits(args, pixels, source, guide, demod)) return false;
    v.src = reinterpret_cast<const float*>(args.buffer<const float4>(source));
    v.guide = reinterpret_cast<const float*>(args.buffer<const float4>(guide));
    v.demod = args.buffer<const float4>(demod);
    v.step = int(std::min<std::uint32_t>(std::max<std::uint32_t>(v.P->dims.z, 1u), 1u << 20));
    v.first = v.P->dims.w == 0;
    v.last = v.P->dims.w + 1 >= kTemporalAtrousPasses;
    v.luminanceSigma = v.P->blend.z;
    v.depthSigma = v.P->reject.w;
    // Pass 0 also writes the next frame's history (when its planes are bound); the last pass writes the
    // re-modulated output texture, the others the next pass's plane.
    if (v.first && fits(args, pixels, history, moments)) {
        v.history = args.buffer<float4>(history);
        v.moments = args.buffer<const float4>(moments);
    }
    if (!v.last) {
        if (!fits(args, pixels, destination)) return false;
        v.destination = args.buffer<float4>(destination);
        return true;
    }
    v.output = args.texture(output);
    if (!fits(args, pixels, surface) || !v.output || v.output->width() < std::uint32_t(v.w) ||
        v.output->height() < std::uint32_t(v.h))
        return false;
    v.surface = args.buffer<const float4>(surface);
    return true;
}

// Stores one filtered pixel: the next pass's input, pass 0's history, or the last pass's re-modulated
// output.
void storeAtrous(const AtrousPass& v, std::size_t i, int x, int y, const float4& result, bool valid) {
    if (v.history) v.history[i] = float4(rgb(result), valid ? v.moments[i].z : 0.0f);
    if (!v.last) {
        v.destination[i] = result;
        return;
    }
    const float3 albedo = rgb(v.surface[i]);
    const float3 out = glm::min(finiteOr0(glm::max(rgb(result), float3(0.0f)) * albedo), float3(65504.0f));
    v.output->write(float4(out, 1.0f), uint2(std::uint32_t(x), std::uint32_t(y)));
}

// One edge-avoiding wavelet pass over pixels x0 .. x0 + count - 1 of row y, with step width `step`: a 5 x 5
// B3-spline kernel whose taps are weighted by the depth (against the surface's own slope, growing with the
// tap's distance), the normal and the luminance difference measured in standard deviations of the pixel's
// 3 x 3-filtered variance. The variance is carried through with the squared weights.
template <int N>
void atrousRow(const AtrousPass& v, int x0, int y, int count) {
    using L = simd::Lanes<N>;
    using F = typename L::F;
    const std::size_t W = std::size_t(v.w);
    const float* srcRow0 = v.src + 4 * std::size_t(y) * W;
    const float* guideRow0 = v.guide + 4 * std::size_t(y) * W;
    F C0r, C0g, C0b, C0v, N0x, N0y, N0z, Z0, Dr, Dg, Db, Slope;
    typename L::M in0, inGuide0, inDemod0;
    texelsAt<L>(srcRow0, x0, v.w, C0r, C0g, C0b, C0v, in0);
    texelsAt<L>(guideRow0, x0, v.w, N0x, N0y, N0z, Z0, inGuide0);
    texelsAt<L>(reinterpret_cast<const float*>(v.demod) + 4 * std::size_t(y) * W, x0, v.w, Dr, Dg, Db, Slope,
                inDemod0);
    // The centre's variance, smoothed over its 3 x 3 neighbourhood (within the image).
    F var = L::splat(0.0f), varW = var;
    for (int dy = -1; dy <= 1; ++dy) {
        const int yy = y + dy;
        if (yy < 0 || yy >= v.h) continue;
        for (int dx = -1; dx <= 1; ++dx) {
            F cx, cy, cz, cv;
            typename L::M inside;
            texelsAt<L>(v.src + 4 * std::size_t(yy) * W, x0 + dx, v.w, cx, cy, cz, cv, inside);
            const float k = kBinomial[dx + 1] * kBinomial[dy + 1];
            var += L::select(inside, k * cv, L::splat(0.0f));
            varW += L::select(inside, L::splat(k), L::splat(0.0f));
        }
    }
    var = var / varW;
    const F L0 = C0r * 0.2126f + C0g * 0.7152f + C0b * 0.0722f;
    const F InvL = 1.0f / (v.luminanceSigma * L::sqrt(L::select(var > 0.0f, var, L::splat(0.0f))) + 1e-10f);
    const F minSlope = 1e-3f * Z0;
    const F InvZ = 1.0f / (v.depthSigma * L::select(Slope > minSlope, Slope, minSlope) * float(v.step));
    const typename L::M lanes = lanesOf<L>(count);

    F sr = L::splat(0.0f), sg = sr, sb = sr, varSum = sr, wSum = sr;
    for (int ky = 0; ky < 5; ++ky) {
        const int ty = y + (ky - 2) * v.step;
        if (ty < 0 || ty >= v.h) continue;
        const float* srcRow = v.src + 4 * std::size_t(ty) * W;
        const float* guideRow = v.guide + 4 * std::size_t(ty) * W;
        for (int kx = 0; kx < 5; ++kx) {
            const float k = kSpline[kx] * kSpline[ky];
            // The depth stop grows with the distance to the tap, in steps.
            const float invDist = 1.0f / kTapDistance[ky][kx];
            const int offset = x0 + (kx - 2) * v.step;
            if (kx == 2 && ky == 2) {
                // The centre weighs its spline weight alone: no depth, luminance or normal difference.
                const F wt = L::select(lanes & (Z0 > 0.0f), L::splat(k), L::splat(0.0f));
                sr += C0r * wt;
                sg += C0g * wt;
                sb += C0b * wt;
                varSum += C0v * wt * wt;
                wSum += wt;
                continue;
            }
            F cr, cg, cb, cv, gx, gy, gz, gw;
            typename L::M inside, inGuide;
            texelsAt<L>(srcRow, offset, v.w, cr, cg, cb, cv, inside);
            texelsAt<L>(guideRow, offset, v.w, gx, gy, gz, gw, inGuide);
            const F lq = cr * 0.2126f + cg * 0.7152f + cb * 0.0722f;
            const F expo = L::abs(Z0 - gw) * InvZ * invDist + L::abs(L0 - lq) * InvL;
            const F wn = normalStop<L>(N0x * gx + N0y * gy + N0z * gz);
            const auto kept = inside & lanes & (gw > 0.0f);
            const F wt = L::select(kept, L::splat(k), L::splat(0.0f)) * wn * simd::expNonPositive<L>(-expo);
            sr += cr * wt;
            sg += cg * wt;
            sb += cb * wt;
            varSum += cv * wt * wt;
            wSum += wt;
        }
    }
    float o[5][N];
    L::store(o[0], sr), L::store(o[1], sg), L::store(o[2], sb), L::store(o[3], varSum), L::store(o[4], wSum);
    for (int i = 0; i < count; ++i) {
        const int x = x0 + i;
        const std::size_t p = std::size_t(y) * W + std::size_t(x);
        const bool valid = v.guide[4 * p + 3] > 0.0f;
        float4 result(0.0f);
        if (valid && o[4][i] > 0.0f) {
            const float inv = 1.0f / o[4][i];
            result = float4(o[0][i] * inv, o[1][i] * inv, o[2][i] * inv, o[3][i] * inv * inv);
        } else if (valid) {
            result = float4(v.src[4 * p], v.src[4 * p + 1], v.src[4 * p + 2], v.src[4 * p + 3]);
        }
        storeAtrous(v, p, x, y, result, valid);
    }
}

} // namespace

// One thread's pixel of each kernel: the lane kernels at one lane.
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
    table.addKernel<&temporalPrepare>("temporalPrepare");
    table.addKernel("temporalAccumulate", gpu::groupKernel<&temporalAccumulateGroup>());
    table.addKernel("temporalVariance", gpu::groupKernel<&temporalVarianceGroup>());
    table.addKernel("temporalAtrous", gpu::groupKernel<&temporalAtrousGroup>());
}

} // namespace GPUProgram

} // namespace qm
