#include "shaders/TemporalKernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include "gpu/Texture.hpp"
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

// The normal stop: max(c, 0)^128, by squaring.
float normalStop(float c) {
    c = c > 0.0f ? c : 0.0f;
    c *= c;
    c *= c;
    c *= c;
    c *= c;
    c *= c;
    c *= c;
    c *= c;
    return c;
}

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

// Temporal accumulation of colour and luminance moments.
void temporalAccumulate(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace TemporalBinding::Accumulate;
    const TemporalFilterParams* Pp = args.constant<TemporalFilterParams>(params);
    Pixel p;
    if (!Pp || !pixelOf(t, *Pp, p)) return;
    const std::size_t pixels = std::size_t(p.w) * std::size_t(p.h);
    if (!fits(args, pixels, demod, guide, surface, prevGuide, prevSurface, history, prevMoments, integrated,
              moments))
        return;
    const gpu::Texture* tMotion = args.texture(motion);
    if (!covers(p, tMotion)) return;
    const TemporalFilterParams& P = *Pp;
    const float4* D = args.buffer<const float4>(demod);
    const float4* G = args.buffer<const float4>(guide);
    const float4* S = args.buffer<const float4>(surface);
    float4* outColor = args.buffer<float4>(integrated);
    float4* outMoments = args.buffer<float4>(moments);

    const float4 g = G[p.i];
    const float z = g.w;
    if (!(z > 0.0f)) {
        outColor[p.i] = float4(0.0f);
        outMoments[p.i] = float4(0.0f);
        return;
    }
    const float3 c = rgb(D[p.i]);
    const float l = luminance(c);

    // The history, reprojected: a bilinear fetch at the motion vector's end whose four taps each must show
    // the same surface (expected depth, normal, albedo and roughness); failed taps drop out and the rest
    // are renormalised.
    float4 histColor(0.0f), histMoments(0.0f);
    bool haveHistory = false;
    if (P.clip.w == 0.0f) {
        const float W = float(p.w), H = float(p.h);
        const float2 pc(float(p.x) + 0.5f, float(p.y) + 0.5f);
        const float2 mv = readHalf2(*tMotion, p.x, p.y);
        const float2 q = pc + float2(finiteOr0(mv.x), finiteOr0(mv.y)) - 0.5f;
        // This pixel's point in the previous view, for the depth the history should have there.
        const float2 ndc = pc / float2(W, H) * 2.0f - 1.0f;
        const float4 v(ndc.x * z / P.clip.x, -ndc.y * z / P.clip.y, -z, 1.0f);
        const float zExpected = -(P.viewToPrevView * v).z;
        const float slope = D[p.i].w;
        const float depthTolerance = P.reject.x * zExpected + 2.0f * slope;
        const float4 s = S[p.i];
        const float4* PG = args.buffer<const float4>(prevGuide);
        const float4* PS = args.buffer<const float4>(prevSurface);
        const float4* HC = args.buffer<const float4>(history);
        const float4* HM = args.buffer<const float4>(prevMoments);
        if (std::fabs(q.x) < 1e6f && std::fabs(q.y) < 1e6f && zExpected > 0.0f) {
            const int x0 = int(std::floor(q.x)), y0 = int(std::floor(q.y));
            const float fx = q.x - float(x0), fy = q.y - float(y0);
            float wSum = 0.0f;
            for (int k = 0; k < 4; ++k) {
                const int x = x0 + (k & 1), y = y0 + (k >> 1);
                if (x < 0 || y < 0 || x >= p.w || y >= p.h) continue;
                const float wb = ((k & 1) ? fx : 1.0f - fx) * ((k >> 1) ? fy : 1.0f - fy);
                if (!(wb > 0.0f)) continue;
                const std::size_t j = std::size_t(y) * std::size_t(p.w) + std::size_t(x);
                const float4 pg = PG[j];
                if (!(pg.w > 0.0f) || std::fabs(pg.w - zExpected) > depthTolerance) continue;
                if (glm::dot(rgb(pg), rgb(g)) < P.reject.y) continue;
                const float4 ps = PS[j];
                const float3 da = glm::abs(rgb(ps) - rgb(s));
                if (std::max({da.x, da.y, da.z, std::fabs(ps.w - s.w)}) > P.reject.z) continue;
                histColor += wb * HC[j];
                histMoments += wb * HM[j];
                wSum += wb;
            }
            if (wSum > 1e-3f) {
                histColor /= wSum;
                histMoments /= wSum;
                haveHistory = histColor.w >= 1.0f;
            }
        }
    }

    float3 colour = c;
    float2 m(l, l * l);
    float length = 1.0f;
    if (haveHistory) {
        // Clamp the history to this frame's 3 x 3 neighbourhood (mean +- gamma standard deviations per
        // channel; gamma 0 = no clamp) so that changed lighting does not ghost; the more the clamp moved it,
        // the shorter the history becomes, so the new light takes over quickly.
        const float gamma = P.blend.y;
        float3 mean(0.0f), meanSq(0.0f);
        float count = 0.0f;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = p.x + dx, y = p.y + dy;
                if (x < 0 || y < 0 || x >= p.w || y >= p.h) continue;
                const std::size_t j = std::size_t(y) * std::size_t(p.w) + std::size_t(x);
                if (!(G[j].w > 0.0f)) continue;
                const float3 cj = rgb(D[j]);
                mean += cj;
                meanSq += cj * cj;
                count += 1.0f;
            }
        mean /= count;
        const float3 sigma = glm::sqrt(glm::max(meanSq / count - mean * mean, float3(0.0f)));
        const float3 h = rgb(histColor);
        const float3 clamped =
            P.blend.y > 0.0f ? glm::clamp(h, mean - gamma * sigma, mean + gamma * sigma) : h;
        const float lh = luminance(h), lc = luminance(clamped);
        const float moved = luminance(glm::abs(h - clamped)) / std::max(std::max(lh, lc), 1e-6f);
        float hLength = histColor.w * std::clamp(1.0f - moved, 0.0f, 1.0f);
        float2 hm(histMoments.x, histMoments.y);
        if (lh > 1e-6f && lc != lh) {
            const float r = lc / lh;
            hm *= float2(r, r * r);
        }
        if (hLength >= 1.0f) {
            // Exponential moving average whose weight grows with the history up to the cap.
            length = std::min(hLength + 1.0f, P.blend.x);
            const float alpha = 1.0f / length;
            colour = glm::mix(clamped, c, alpha);
            m = glm::mix(hm, m, alpha);
        }
    }
    outColor[p.i] = float4(finiteOr0(colour), 0.0f);
    outMoments[p.i] = float4(finiteOr0(m.x), finiteOr0(m.y), length, 0.0f);
}

// The luminance variance that steers the wavelet passes: from the accumulated moments, or spatially while
// the history is short (boosted as fewer frames stand behind it). The spatial estimate is the smallest of
// the four 4 x 4 quadrants that hold the pixel, each over the pixel's own surface: a quadrant that lies on
// the pixel's side of a lighting edge measures the noise, not the edge.
void temporalVariance(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace TemporalBinding::Variance;
    const TemporalFilterParams* Pp = args.constant<TemporalFilterParams>(params);
    Pixel p;
    if (!Pp || !pixelOf(t, *Pp, p)) return;
    const std::size_t pixels = std::size_t(p.w) * std::size_t(p.h);
    if (!fits(args, pixels, integrated, moments, guide, destination)) return;
    const float4* C = args.buffer<const float4>(integrated);
    const float4* M = args.buffer<const float4>(moments);
    const float4* G = args.buffer<const float4>(guide);
    float4* out = args.buffer<float4>(destination);
    const float4 m = M[p.i];
    const float4 g = G[p.i];
    if (!(g.w > 0.0f)) {
        out[p.i] = float4(0.0f);
        return;
    }
    if (m.z >= kTemporalShortHistory) {
        out[p.i] = float4(rgb(C[p.i]), std::max(m.y - m.x * m.x, 0.0f));
        return;
    }
    float variance = 1e30f;
    for (int qy = -1; qy <= 1; qy += 2)
        for (int qx = -1; qx <= 1; qx += 2) {
            float2 sum(0.0f);
            float wSum = 0.0f;
            for (int k = 0; k < 16; ++k) {
                const int dx = qx * (k & 3), dy = qy * (k >> 2);
                const int x = p.x + dx, y = p.y + dy;
                if (x < 0 || y < 0 || x >= p.w || y >= p.h) continue;
                const std::size_t j = std::size_t(y) * std::size_t(p.w) + std::size_t(x);
                const float4 gj = G[j];
                if (!(gj.w > 0.0f)) continue;
                const float wz =
                    std::fabs(gj.w - g.w) / (0.05f * g.w * std::sqrt(float(dx * dx + dy * dy)) + 1e-6f);
                const float w = std::exp(-wz) * normalStop(glm::dot(rgb(gj), rgb(g)));
                sum += w * float2(M[j].x, M[j].y);
                wSum += w;
            }
            // A quadrant of the pixel alone says nothing about the noise.
            if (wSum < 2.0f) continue;
            sum /= wSum;
            variance = std::min(variance, std::max(sum.y - sum.x * sum.x, 0.0f));
        }
    if (variance >= 1e30f) variance = 0.0f;
    const float boost = kTemporalShortHistory / std::max(m.z, 1.0f);
    out[p.i] = float4(rgb(C[p.i]), variance * boost);
}

// One edge-avoiding wavelet pass with step width dims.z: a 5 x 5 B3-spline kernel whose taps are weighted
// by the depth (against the surface's own slope), the normal and the luminance difference measured in
// standard deviations of the pixel's 3 x 3-filtered variance. The variance is carried through with the
// squared weights. Pass 0 also writes the next frame's colour history; the last pass re-modulates.
//
// The program runs it a threadgroup at a time, eight neighbouring pixels of a row side by side as one
// vector (temporalAtrousGroup); every lane does the arithmetic of the one-pixel kernel, so both give the
// same bits.
namespace {

constexpr int kLanes = 8;

struct AtrousPass {
    const float* src;   // four floats per pixel: colour, variance
    const float* guide; // unit normal, view depth
    const float4* demod;
    int w = 0, h = 0, step = 1;
    float luminanceSigma = 4.0f, depthSigma = 1.0f;
};

bool atrousPassOf(const gpu::ArgumentTable& args, AtrousPass& v) {
    using namespace TemporalBinding::Atrous;
    const TemporalFilterParams* P = args.constant<TemporalFilterParams>(params);
    if (!P || P->dims.x == 0 || P->dims.y == 0 || P->dims.x > 1u << 24 || P->dims.y > 1u << 24) return false;
    if (!fits(args, std::size_t(P->dims.x) * P->dims.y, source, guide, demod)) return false;
    v.src = reinterpret_cast<const float*>(args.buffer<const float4>(source));
    v.guide = reinterpret_cast<const float*>(args.buffer<const float4>(guide));
    v.demod = args.buffer<const float4>(demod);
    v.w = int(P->dims.x);
    v.h = int(P->dims.y);
    v.step = int(std::min<std::uint32_t>(std::max<std::uint32_t>(P->dims.z, 1u), 1u << 20));
    v.luminanceSigma = P->blend.z;
    v.depthSigma = P->reject.w;
    return true;
}

// The lane loops: no floating-point traps are enabled, which lets them select without branches. Functions
// in this region call only each other and builtins (a function compiled with other options is not inlined
// into them).
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")

float asFloat(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// max(c, 0)^128 by squaring, as normalStop.
inline float laneNormalStop(float c) {
    c = c > 0.0f ? c : 0.0f;
    c *= c;
    c *= c;
    c *= c;
    c *= c;
    c *= c;
    c *= c;
    c *= c;
    return c;
}

// exp(x) for x <= 0 (positive x give 1, NaN and x below -87 give e^-87): range reduction by ln 2 and a
// degree-6 polynomial, in plain arithmetic so that a loop over lanes vectorises.
float expNonPositive(float x) {
    x = x > 0.0f ? 0.0f : x;
    x = x >= -87.0f ? x : -87.0f;
    const int n = int(x * 1.44269504f - 0.5f);
    const float fn = float(n);
    float r = x - fn * 0.693145751953125f;
    r = r - fn * 1.428606765330187e-06f;
    const float poly =
        1.0f + r * (1.0f + r * (0.5f + r * (1.0f / 6.0f +
                                            r * (1.0f / 24.0f + r * (1.0f / 120.0f + r * (1.0f / 720.0f))))));
    return poly * asFloat(std::uint32_t(n + 127) << 23);
}

// The filtered colour and variance of pixels x0 .. x0 + count - 1 of row y (count <= kLanes).
void atrousRow(const AtrousPass& v, int x0, int y, int count, float* out) {
    float l0[kLanes], z0[kLanes], n0x[kLanes], n0y[kLanes], n0z[kLanes], invPhiL[kLanes], invPhiZ[kLanes];
    bool valid[kLanes];
    const std::size_t W = std::size_t(v.w);
    for (int i = 0; i < kLanes; ++i) {
        // Lanes past `count` repeat the last pixel and are not written.
        const int x = x0 + (i < count - 1 ? i : count - 1);
        const std::size_t p = std::size_t(y) * W + std::size_t(x);
        const float* c = v.src + 4 * p;
        const float* g = v.guide + 4 * p;
        // The centre's variance, smoothed over its 3 x 3 neighbourhood.
        float var = 0.0f, varW = 0.0f;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int xx = x + dx, yy = y + dy;
                if (xx < 0 || yy < 0 || xx >= v.w || yy >= v.h) continue;
                const float k = kBinomial[dx + 1] * kBinomial[dy + 1];
                var += k * v.src[4 * (std::size_t(yy) * W + std::size_t(xx)) + 3];
                varW += k;
            }
        var /= varW;
        l0[i] = c[0] * 0.2126f + c[1] * 0.7152f + c[2] * 0.0722f;
        z0[i] = g[3];
        n0x[i] = g[0];
        n0y[i] = g[1];
        n0z[i] = g[2];
        valid[i] = g[3] > 0.0f;
        invPhiL[i] = 1.0f / (v.luminanceSigma * __builtin_sqrtf(var > 0.0f ? var : 0.0f) + 1e-10f);
        const float demodSlope = reinterpret_cast<const float*>(v.demod)[4 * p + 3];
        const float slope = demodSlope > 1e-3f * g[3] ? demodSlope : 1e-3f * g[3];
        invPhiZ[i] = 1.0f / (v.depthSigma * slope * float(v.step));
    }

    float sr[kLanes] = {}, sg[kLanes] = {}, sb[kLanes] = {}, varSum[kLanes] = {}, wSum[kLanes] = {};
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
            const auto lanes = [&](auto interiorTag) {
                constexpr bool interior = decltype(interiorTag)::value;
#pragma GCC ivdep
                for (int i = 0; i < kLanes; ++i) {
                    const int tx = offset + i;
                    // Taps outside the image read a clamped pixel and weigh 0, so that the body has no
                    // branches and the lanes run as one vector.
                    const bool inside = interior || ((tx >= 0) & (tx < v.w) & (i < count));
                    const int cx = interior ? tx : (tx < 0 ? 0 : (tx >= v.w ? v.w - 1 : tx));
                    const float cr = srcRow[4 * cx], cg = srcRow[4 * cx + 1], cb = srcRow[4 * cx + 2],
                                cv = srcRow[4 * cx + 3];
                    const float gx = guideRow[4 * cx], gy = guideRow[4 * cx + 1], gz = guideRow[4 * cx + 2],
                                gw = guideRow[4 * cx + 3];
                    const float lq = cr * 0.2126f + cg * 0.7152f + cb * 0.0722f;
                    const float expo = __builtin_fabsf(z0[i] - gw) * invPhiZ[i] * invDist +
                                       __builtin_fabsf(l0[i] - lq) * invPhiL[i];
                    const float wn = laneNormalStop(n0x[i] * gx + n0y[i] * gy + n0z[i] * gz);
                    const bool kept = inside & (gw > 0.0f);
                    const float wt = (kept ? k : 0.0f) * wn * expNonPositive(-expo);
                    sr[i] += cr * wt;
                    sg[i] += cg * wt;
                    sb[i] += cb * wt;
                    varSum[i] += cv * wt * wt;
                    wSum[i] += wt;
                }
            };
            if (count == kLanes && offset >= 0 && offset + kLanes <= v.w)
                lanes(std::true_type{});
            else
                lanes(std::false_type{});
        }
    }
    for (int i = 0; i < count; ++i) {
        const std::size_t p = std::size_t(y) * W + std::size_t(x0 + i);
        float* o = out + 4 * i;
        if (!valid[i]) {
            o[0] = o[1] = o[2] = o[3] = 0.0f;
        } else if (wSum[i] > 0.0f) {
            const float inv = 1.0f / wSum[i];
            o[0] = sr[i] * inv;
            o[1] = sg[i] * inv;
            o[2] = sb[i] * inv;
            o[3] = varSum[i] * inv * inv;
        } else {
            for (int c = 0; c < 4; ++c) o[c] = v.src[4 * p + std::size_t(c)];
        }
    }
}

#pragma GCC pop_options

// Stores one filtered pixel: the next pass's input, pass 0's history, or the last pass's re-modulated
// output.
void storeAtrous(const gpu::ArgumentTable& args, const TemporalFilterParams& P, std::size_t i, int x, int y,
                 const float4& result) {
    using namespace TemporalBinding::Atrous;
    const std::size_t pixels = std::size_t(P.dims.x) * std::size_t(P.dims.y);
    const bool valid = args.buffer<const float4>(guide)[i].w > 0.0f;
    if (P.dims.w == 0 && fits(args, pixels, history, moments))
        args.buffer<float4>(history)[i] =
            float4(rgb(result), valid ? args.buffer<const float4>(moments)[i].z : 0.0f);
    if (P.dims.w + 1 < kTemporalAtrousPasses) {
        args.buffer<float4>(destination)[i] = result;
        return;
    }
    const float3 albedo = rgb(args.buffer<const float4>(surface)[i]);
    const float3 out = glm::min(finiteOr0(glm::max(rgb(result), float3(0.0f)) * albedo), float3(65504.0f));
    args.texture(output)->write(float4(out, 1.0f), uint2(std::uint32_t(x), std::uint32_t(y)));
}

// The outputs the pass needs exist and cover the image.
bool atrousOutputsFit(const gpu::ArgumentTable& args, const TemporalFilterParams& P) {
    using namespace TemporalBinding::Atrous;
    const std::size_t pixels = std::size_t(P.dims.x) * std::size_t(P.dims.y);
    if (P.dims.w + 1 < kTemporalAtrousPasses) return fits(args, pixels, destination);
    const gpu::Texture* t = args.texture(output);
    return fits(args, pixels, surface) && t && t->width() >= P.dims.x && t->height() >= P.dims.y;
}

} // namespace

void temporalAtrous(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    const TemporalFilterParams* P = args.constant<TemporalFilterParams>(TemporalBinding::Atrous::params);
    AtrousPass v;
    if (!P || !atrousPassOf(args, v) || !atrousOutputsFit(args, *P)) return;
    const int x = int(t.threadPositionInGrid.x), y = int(t.threadPositionInGrid.y);
    if (x >= v.w || y >= v.h) return;
    float result[4 * kLanes];
    atrousRow(v, x, y, 1, result);
    storeAtrous(args, *P, std::size_t(y) * std::size_t(v.w) + std::size_t(x), x, y,
                float4(result[0], result[1], result[2], result[3]));
}

void temporalAtrousGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    const TemporalFilterParams* P = args.constant<TemporalFilterParams>(TemporalBinding::Atrous::params);
    AtrousPass v;
    if (!P || !atrousPassOf(args, v) || !atrousOutputsFit(args, *P)) return;
    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    float result[4 * kLanes];
    for (std::uint32_t ty = 0; ty < group.threadsInThreadgroup.y; ++ty) {
        const std::uint32_t y = base.y + ty;
        if (y >= std::uint32_t(v.h)) break;
        for (std::uint32_t tx = 0; tx < group.threadsInThreadgroup.x; tx += kLanes) {
            const std::uint32_t x = base.x + tx;
            if (x >= std::uint32_t(v.w)) break;
            const int count = int(
                std::min({std::uint32_t(kLanes), group.threadsInThreadgroup.x - tx, std::uint32_t(v.w) - x}));
            atrousRow(v, int(x), int(y), count, result);
            for (int i = 0; i < count; ++i)
                storeAtrous(args, *P, std::size_t(y) * std::size_t(v.w) + x + std::size_t(i), int(x) + i,
                            int(y),
                            float4(result[4 * i], result[4 * i + 1], result[4 * i + 2], result[4 * i + 3]));
        }
    }
}

namespace GPUProgram {

void addTemporalKernels(gpu::ProgramTable& table) {
    table.addKernel<&temporalPrepare>("temporalPrepare");
    table.addKernel<&temporalAccumulate>("temporalAccumulate");
    table.addKernel<&temporalVariance>("temporalVariance");
    table.addKernel("temporalAtrous", gpu::groupKernel<&temporalAtrousGroup>());
}

} // namespace GPUProgram

} // namespace qm
