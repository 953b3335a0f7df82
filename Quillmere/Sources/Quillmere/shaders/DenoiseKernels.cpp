#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gpu/Atomics.hpp"
#include "gpu/Texture.hpp"
#include "shaders/Denoise.hpp"
#include "shaders/Utility.hpp"

namespace qm {

namespace {

struct Pixel {
    int x = 0, y = 0, w = 0, h = 0;
    std::size_t i = 0;
};

// The thread's pixel of a w x h image; false outside it (or for an image too large to index).
bool pixelOf(const gpu::ThreadPosition& t, std::uint32_t w, std::uint32_t h, Pixel& p) {
    if (w == 0 || h == 0 || w > 1u << 30 || h > 1u << 30) return false;
    if (t.threadPositionInGrid.x >= w || t.threadPositionInGrid.y >= h) return false;
    p.x = int(t.threadPositionInGrid.x);
    p.y = int(t.threadPositionInGrid.y);
    p.w = int(w);
    p.h = int(h);
    p.i = std::size_t(p.y) * std::size_t(w) + std::size_t(p.x);
    return true;
}

std::size_t pixelCount(const Pixel& p) {
    return std::size_t(p.w) * std::size_t(p.h);
}

// True when every slot holds at least `elements` float4 values.
template <class... Slots>
bool fits(const gpu::ArgumentTable& args, std::size_t elements, Slots... slots) {
    return ((args.count<float4>(slots) >= elements && args.buffer<float4>(slots) != nullptr) && ...);
}

std::size_t at(const Pixel& p, int x, int y) {
    return std::size_t(y) * std::size_t(p.w) + std::size_t(x);
}

int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

float3 rgb(const float4& v) {
    return float3(v.x, v.y, v.z);
}

// smoothstep that also holds for equal edges (a step at the edge).
float smoothStep(float e0, float e1, float x) {
    if (!(e1 > e0)) return x < e0 ? 0.0f : 1.0f;
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

float3 finiteOrZero(float3 c) {
    return badVec(c) ? float3(0.0f) : c;
}

constexpr float kSpline[3] = {3.0f / 8.0f, 1.0f / 4.0f, 1.0f / 16.0f};

} // namespace

void denoisePrep(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Prep;
    const DenoiseParams* P = args.constant<DenoiseParams>(params);
    Pixel p;
    if (!P || !pixelOf(t, P->dims.x, P->dims.y, p)) return;
    if (!fits(args, pixelCount(p), accum, guideA, guideB, color, guide, albedo, noise)) return;
    const float4 a = args.buffer<const float4>(accum)[p.i];
    const float4 gA = args.buffer<const float4>(guideA)[p.i];
    const float4 gB = args.buffer<const float4>(guideB)[p.i];
    const float n = std::max(a.w, 1.0f);
    const float3 c = rgb(a) / n;
    const float3 alb = glm::max(rgb(gA) / n, float3(0.02f));
    const float depth = gA.w / n;
    float3 nr = rgb(gB);
    nr = glm::length(nr) > 1e-6f ? nr / n : float3(0.0f, 0.0f, 1.0f);
    const float m1 = luminance(c);
    const float m2 = gB.w / n;
    const float var = std::max(m2 - m1 * m1, 0.0f) / n;
    const float la = luminance(alb);
    const float demodVar = var / std::max(la * la, 1e-4f);
    args.buffer<float4>(color)[p.i] = float4(c / alb, demodVar);
    args.buffer<float4>(noise)[p.i] = float4(demodVar, 0.0f, 0.0f, 0.0f);
    args.buffer<float4>(guide)[p.i] = float4(nr, depth);
    args.buffer<float4>(albedo)[p.i] = float4(alb, 1.0f);
}

namespace {

// The filter's inner loop runs eight pixels as one vector. Floating-point exceptions are never trapped here,
// so the compiler may evaluate both sides of a select; results are bit for bit those of the plain arithmetic.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")

// Bit casts and helpers written here rather than taken from the standard headers: functions compiled with
// other options are not inlined into these.
inline float asFloat(std::uint32_t u) {
    float f;
    __builtin_memcpy(&f, &u, 4);
    return f;
}
inline std::uint32_t asBits(float f) {
    std::uint32_t u;
    __builtin_memcpy(&u, &f, 4);
    return u;
}

inline float largest3(float a, float b, float c) {
    const float m = a > b ? a : b;
    return m > c ? m : c;
}

// Four floats of a plane read one by one (the vectoriser cannot see through the vector type's members).
struct Texel {
    float x, y, z, w;
};
inline Texel texelAt(const float* row, int x) {
    return Texel{row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]};
}

// exp(x) for x <= 0 (positive x give 1, NaN and x below -87 give e^-87): range reduction by ln 2 and a
// degree-6 polynomial on |r| <= ln 2 / 2, in plain arithmetic so that a loop over pixels vectorises.
inline float expNonPositive(float x) {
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

// log(x) for x in [1e-30, 1]: exponent and mantissa split, then 2 atanh(s) with s = f / (2 + f).
inline float logUnit(float x) {
    x = x >= 1e-30f ? x : 1e-30f;
    x = x <= 1.0f ? x : 1.0f;
    const std::uint32_t bits = asBits(x);
    int e = int((bits >> 23) & 0xFFu) - 127;
    float m = asFloat((bits & 0x7FFFFFu) | 0x3F800000u);
    const bool high = m > 1.41421356f;
    m = high ? m * 0.5f : m;
    e = high ? e + 1 : e;
    const float f = m - 1.0f;
    const float s = f / (2.0f + f);
    const float s2 = s * s;
    const float series =
        s * (2.0f + s2 * (2.0f / 3.0f + s2 * (2.0f / 5.0f + s2 * (2.0f / 7.0f + s2 * (2.0f / 9.0f)))));
    return float(e) * 0.693147182f + series;
}

// 1 / sqrt(x) for x > 0, refined three times from the classic bit-level first guess (0 gives a huge value).
inline float rsqrtPositive(float x) {
    float y = asFloat(0x5F3759DFu - (asBits(x) >> 1));
    y = y * (1.5f - 0.5f * x * y * y);
    y = y * (1.5f - 0.5f * x * y * y);
    y = y * (1.5f - 0.5f * x * y * y);
    return y;
}

// Pixels filtered side by side: consecutive pixels of a row, so that their taps are consecutive too.
constexpr int kLanes = 8;

struct AtrousPass {
    const float4* src;
    const float4* gd;
    float4* dst;
    float* nz; // four floats per pixel
    int w, h, step;
    std::size_t rd, wr;
    float4 sigmas, chroma;
};

// One pass over pixels x0 .. x0 + count - 1 of row y (count <= kLanes).
void atrousRow(const AtrousPass& v, int x0, int y, int count) {
    float c0r[kLanes], c0g[kLanes], c0b[kLanes], g0w[kLanes], n0x[kLanes], n0y[kLanes], n0z[kLanes];
    float coh[kLanes], npow[kLanes], l0[kLanes], invSigL[kLanes], u0r[kLanes], u0g[kLanes], u0b[kLanes];
    float invSigU[kLanes], depthScale[kLanes];
    const bool chromaStop = v.chroma.y > 0.0f;
    const bool cohStop = v.sigmas.w > 0.0f;
    const float invSigW = cohStop ? 1.0f / v.sigmas.w : 0.0f;

    for (int i = 0; i < kLanes; ++i) {
        // Lanes past `count` repeat the last pixel and are not written.
        const int x = x0 + std::min(i, count - 1);
        const std::size_t p = std::size_t(y) * std::size_t(v.w) + std::size_t(x);
        const float4 c0 = v.src[p];
        const float4 g0 = v.gd[p];
        const float lum0 = luminance(rgb(c0));
        // Coherence: a pixel straddling a crease matches neither side's normal, so its normal stop relaxes.
        const float c = std::clamp(glm::length(rgb(g0)), 0.0f, 1.0f);
        const float3 n0 = rgb(g0) / std::max(c, 1e-6f);
        // Local noise: a 3 x 3 binomial mean of the variance.
        float meanVar = 0.0f;
        for (int dy = -1; dy <= 1; ++dy) {
            const int yy = clampi(y + dy, 0, v.h - 1);
            const float wy = dy == 0 ? 0.5f : 0.25f;
            for (int dx = -1; dx <= 1; ++dx) {
                const int xx = clampi(x + dx, 0, v.w - 1);
                meanVar += (dx == 0 ? 0.5f : 0.25f) * wy * v.src[std::size_t(yy) * std::size_t(v.w) + xx].w;
            }
        }
        const float sd = std::sqrt(std::max(meanVar, 0.0f));
        const float invL0 = 1.0f / std::max(lum0, 1e-6f);
        c0r[i] = c0.x;
        c0g[i] = c0.y;
        c0b[i] = c0.z;
        g0w[i] = g0.w;
        n0x[i] = n0.x;
        n0y[i] = n0.y;
        n0z[i] = n0.z;
        coh[i] = c;
        npow[i] = v.sigmas.y * std::pow(c, 16.0f);
        l0[i] = lum0;
        invSigL[i] = 1.0f / (v.sigmas.x * sd + 0.02f * lum0 + 1e-4f);
        u0r[i] = c0.x * invL0;
        u0g[i] = c0.y * invL0;
        u0b[i] = c0.z * invL0;
        invSigU[i] = chromaStop ? 1.0f / (v.chroma.y + v.chroma.z * sd * invL0) : 0.0f;
        depthScale[i] = 1.0f / (v.sigmas.z * std::max(g0.w, 0.1f) * float(v.step) + 1e-4f);
    }

    float sr[kLanes] = {}, sg[kLanes] = {}, sb[kLanes] = {}, varSum[kLanes] = {}, pvSum[kLanes] = {},
          wsum[kLanes] = {};
    const float chromaX = v.chroma.x;
    for (int dy = -2; dy <= 2; ++dy) {
        const int ty = y + dy * v.step;
        if (ty < 0 || ty >= v.h) continue;
        const std::size_t row = std::size_t(ty) * std::size_t(v.w);
        const float* srcRow = reinterpret_cast<const float*>(v.src + row);
        const float* guideRow = reinterpret_cast<const float*>(v.gd + row);
        const float* noiseRow = v.nz + 4 * row + v.rd;
        const float ky = kSpline[std::abs(dy)];
        for (int dx = -2; dx <= 2; ++dx) {
            const float k = kSpline[std::abs(dx)] * ky;
            const int offset = x0 + dx * v.step;
            // Interior blocks read eight consecutive pixels; blocks at the edges clamp and mask their taps.
            const auto lanes = [&](auto interiorTag) {
                constexpr bool interior = decltype(interiorTag)::value;
#pragma GCC ivdep
                for (int i = 0; i < kLanes; ++i) {
                    const int tx = offset + i;
                    // Taps outside the image are skipped: read a clamped pixel, weigh it 0. The body is free
                    // of branches (a switched-off stop multiplies by 0), so that the lanes run as one vector.
                    const bool inside = interior || ((tx >= 0) & (tx < v.w) & (i < count));
                    const int cx = interior ? tx : (tx < 0 ? 0 : (tx >= v.w ? v.w - 1 : tx));
                    const Texel c = texelAt(srcRow, cx);
                    const Texel g = texelAt(guideRow, cx);

                    // Depth, colour, chromaticity, coherence and normal stops, summed in one exponent.
                    const float len2 = g.x * g.x + g.y * g.y + g.z * g.z;
                    const float invLen = rsqrtPositive(len2);
                    const float glen = len2 * invLen;
                    float expo = __builtin_fabsf(g0w[i] - g.w) * depthScale[i];
                    const float lq = c.x * 0.2126f + c.y * 0.7152f + c.z * 0.0722f;
                    const float dlum = l0[i] - lq;
                    const float dch =
                        largest3(__builtin_fabsf(c0r[i] - c.x - dlum), __builtin_fabsf(c0g[i] - c.y - dlum),
                                 __builtin_fabsf(c0b[i] - c.z - dlum));
                    expo += (__builtin_fabsf(dlum) + chromaX * dch) * invSigL[i];
                    const float il = 1.0f / (lq > 1e-6f ? lq : 1e-6f);
                    const float du =
                        largest3(__builtin_fabsf(u0r[i] - c.x * il), __builtin_fabsf(u0g[i] - c.y * il),
                                 __builtin_fabsf(u0b[i] - c.z * il));
                    expo += du * invSigU[i];
                    const float gap = coh[i] - (glen < 1.0f ? glen : 1.0f);
                    expo += (gap > 0.0f ? gap : 0.0f) * invSigW;
                    // max(cos, 0)^npow as the exponent term -npow log(cos).
                    const float cosN =
                        (n0x[i] * g.x + n0y[i] * g.y + n0z[i] * g.z) * (glen > 1e-6f ? invLen : 1e6f);
                    expo -= npow[i] * logUnit(cosN);
                    const bool kept = inside & ((npow[i] == 0.0f) | (cosN > 0.0f));

                    const float wt = (kept ? k : 0.0f) * expNonPositive(-expo);
                    sr[i] += c.x * wt;
                    sg[i] += c.y * wt;
                    sb[i] += c.z * wt;
                    varSum[i] += c.w * wt * wt;
                    pvSum[i] += noiseRow[4 * cx] * wt;
                    wsum[i] += wt;
                }
            };
            if (count == kLanes && offset >= 0 && offset + kLanes <= v.w)
                lanes(std::true_type{});
            else
                lanes(std::false_type{});
        }
    }

    for (int i = 0; i < count; ++i) {
        const std::size_t p = std::size_t(y) * std::size_t(v.w) + std::size_t(x0 + i);
        // Only component `wr` of this pixel's noise is written; neighbours read component `rd`.
        if (wsum[i] > 0.0f) {
            const float inv = 1.0f / wsum[i];
            v.dst[p] = float4(sr[i] * inv, sg[i] * inv, sb[i] * inv, varSum[i] * inv * inv);
            v.nz[4 * p + v.wr] = pvSum[i] * inv;
        } else {
            v.dst[p] = v.src[p];
            v.nz[4 * p + v.wr] = v.nz[4 * p + v.rd];
        }
    }
}

#pragma GCC pop_options

bool atrousPassOf(const gpu::ArgumentTable& args, AtrousPass& v) {
    using namespace DenoiseBinding::Atrous;
    const DenoiseParams* P = args.constant<DenoiseParams>(params);
    if (!P || P->dims.x == 0 || P->dims.y == 0 || P->dims.x > 1u << 24 || P->dims.y > 1u << 24) return false;
    if (!fits(args, std::size_t(P->dims.x) * P->dims.y, source, guide, destination, noise)) return false;
    v.src = args.buffer<const float4>(source);
    v.gd = args.buffer<const float4>(guide);
    v.dst = args.buffer<float4>(destination);
    v.nz = reinterpret_cast<float*>(args.buffer<float4>(noise));
    v.w = int(P->dims.x);
    v.h = int(P->dims.y);
    v.step = int(std::min<std::uint32_t>(std::max<std::uint32_t>(P->dims.z, 1u), 1u << 20));
    v.rd = P->dims.w % 2u;
    v.wr = 1 - v.rd;
    v.sigmas = P->sigmas;
    v.chroma = P->chroma;
    return true;
}

} // namespace

void denoiseAtrous(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    AtrousPass v;
    if (!atrousPassOf(args, v)) return;
    if (t.threadPositionInGrid.x >= std::uint32_t(v.w) || t.threadPositionInGrid.y >= std::uint32_t(v.h))
        return;
    atrousRow(v, int(t.threadPositionInGrid.x), int(t.threadPositionInGrid.y), 1);
}

void denoiseAtrousGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    AtrousPass v;
    if (!atrousPassOf(args, v)) return;
    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    for (std::uint32_t ty = 0; ty < group.threadsInThreadgroup.y; ++ty) {
        const std::uint32_t y = base.y + ty;
        if (y >= std::uint32_t(v.h)) break;
        for (std::uint32_t tx = 0; tx < group.threadsInThreadgroup.x; tx += kLanes) {
            const std::uint32_t x = base.x + tx;
            if (x >= std::uint32_t(v.w)) break;
            const std::uint32_t count =
                std::min({std::uint32_t(kLanes), group.threadsInThreadgroup.x - tx, std::uint32_t(v.w) - x});
            atrousRow(v, int(x), int(y), int(count));
        }
    }
}

void denoiseFinish(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Finish;
    const DenoiseParams* P = args.constant<DenoiseParams>(params);
    Pixel p;
    if (!P || !pixelOf(t, P->dims.x, P->dims.y, p)) return;
    if (!fits(args, pixelCount(p), irradiance, albedo, destination)) return;
    const float4 e = args.buffer<const float4>(irradiance)[p.i];
    const float4 a = args.buffer<const float4>(albedo)[p.i];
    args.buffer<float4>(destination)[p.i] = float4(rgb(e) * rgb(a), 1.0f);
}

void denoiseResid(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Resid;
    const uint4* D = args.constant<uint4>(dims);
    Pixel p;
    if (!D || !pixelOf(t, D->x, D->y, p)) return;
    if (!fits(args, pixelCount(p), accum, guideB, denoised, albedo, residual, noise)) return;
    const float4 a = args.buffer<const float4>(accum)[p.i];
    const float4 den = args.buffer<const float4>(denoised)[p.i];
    float4* nzOut = args.buffer<float4>(noise);
    float4* R = args.buffer<float4>(residual);
    const float n = a.w;
    const float3 d = rgb(den) / std::max(den.w, 1e-6f);
    const float ld = std::max(luminance(d), 1e-6f);
    const float4 nz = nzOut[p.i];
    const float pvl = D->z == 0 ? nz.x : nz.y;
    if (!(n > 0.0f)) {
        R[p.i] = float4(-d, ld);
        nzOut[p.i] = float4(kNoSampleNoise);
        return;
    }
    const float3 x = rgb(a) / n;
    const float lx = luminance(x);
    const float s2 = std::max(args.buffer<const float4>(guideB)[p.i].w / n - lx * lx, 0.0f) / n;
    const float la = luminance(rgb(args.buffer<const float4>(albedo)[p.i]));
    const float nl = std::max(pvl * la * la, s2);
    // Spread over the channels by chromaticity, whichever gives more: a coloured outlier must not read as
    // chroma detail.
    const float3 qd = glm::max(d, float3(0.0f)) / ld;
    const float3 qx = glm::max(x, float3(0.0f)) / std::max(lx, 1e-6f);
    const float3 q = glm::max(qd * qd, qx * qx);
    R[p.i] = float4(x - d, ld);
    nzOut[p.i] = float4(nl * q, s2);
}

void denoiseCrease(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Crease;
    const uint4* D = args.constant<uint4>(dims);
    const float4* Cp = args.constant<float4>(params);
    Pixel p;
    if (!D || !Cp || !pixelOf(t, D->x, D->y, p)) return;
    if (!fits(args, pixelCount(p), residual, noise, guide, destination)) return;
    const float4 C = *Cp;
    const float4* R = args.buffer<const float4>(residual);
    const float4* V = args.buffer<const float4>(noise);
    const float4* G = args.buffer<const float4>(guide);
    float4* out = args.buffer<float4>(destination);
    const float4 r0 = R[p.i];
    const float4 g0 = G[p.i];
    const float coh = glm::length(rgb(g0));
    if (coh >= C.x) {
        out[p.i] = r0;
        return;
    }
    const float depthTol = 0.05f * std::max(g0.w, 0.1f);
    float3 S = rgb(r0), Vs = rgb(V[p.i]);
    int m = 1;
    for (int dy = -3; dy <= 3; ++dy) {
        const int y = p.y + dy;
        if (y < 0 || y >= p.h) continue;
        for (int dx = -3; dx <= 3; ++dx) {
            const int x = p.x + dx;
            if (x < 0 || x >= p.w || (dx == 0 && dy == 0)) continue;
            const std::size_t j = at(p, x, y);
            const float4 g = G[j];
            const float cq = glm::length(rgb(g));
            if (!(cq < C.x) || !(std::fabs(cq - coh) < C.y)) continue;
            const float reach = float(std::max({std::abs(dx), std::abs(dy), 1}));
            if (!(std::fabs(g.w - g0.w) < depthTol * reach)) continue;
            const float4 r = R[j];
            if (!(r.w < 2.0f * r0.w && 2.0f * r.w > r0.w)) continue;
            S += rgb(r);
            Vs += rgb(V[j]);
            ++m;
        }
    }
    if (m < 3) {
        out[p.i] = r0;
        return;
    }
    const float fm = float(m);
    const float3 mres = S / fm;
    const float3 vm = Vs / (fm * fm);
    const float3 b2 = glm::max(mres * mres - C.z * vm, float3(0.0f));
    const float3 corr = b2 / glm::max(b2 + vm, float3(1e-30f)) * mres;
    out[p.i] = float4(rgb(r0) - corr, r0.w);
}

void denoiseRestore2(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Restore2;
    const uint4* D = args.constant<uint4>(dims);
    const float4* Cp = args.constant<float4>(params);
    Pixel p;
    if (!D || !Cp || !pixelOf(t, D->x, D->y, p)) return;
    if (!fits(args, pixelCount(p), accum, residual, noise, destination)) return;
    const float k = Cp->x;
    const float4* R = args.buffer<const float4>(residual);
    const float4* V = args.buffer<const float4>(noise);
    const float4 a = args.buffer<const float4>(accum)[p.i];
    const float4 r0 = R[p.i];
    float4* out = args.buffer<float4>(destination);
    if (!(a.w > 0.0f)) {
        out[p.i] = float4(-rgb(r0), 1.0f);
        return;
    }
    const float3 x = rgb(a) / a.w;

    // Per window and channel: the residual energy and noise, less the tap with the largest normalised term
    // (a lone outlier sample).
    float wmax = 0.0f;
    const auto window = [&](auto&& tapAt, int taps) {
        float3 E(0.0f), N(0.0f), bestE(0.0f), bestV(1.0f);
        for (int s = 0; s < taps; ++s) {
            const std::size_t j = tapAt(s);
            const float3 r = rgb(R[j]);
            const float3 e = r * r;
            const float3 v = rgb(V[j]);
            E += e;
            N += v;
            for (int ch = 0; ch < 3; ++ch) {
                if (e[ch] * bestV[ch] > bestE[ch] * v[ch]) {
                    bestE[ch] = e[ch];
                    bestV[ch] = v[ch];
                }
            }
        }
        for (int ch = 0; ch < 3; ++ch) {
            const float e = E[ch] - bestE[ch];
            const float nv = N[ch] - (bestE[ch] > 0.0f ? bestV[ch] : 0.0f);
            if (e > 0.0f) wmax = std::max(wmax, std::clamp((e - k * nv) / e, 0.0f, 1.0f));
        }
    };
    window(
        [&](int s) {
            return at(p, clampi(p.x + s % 5 - 2, 0, p.w - 1), clampi(p.y + s / 5 - 2, 0, p.h - 1));
        },
        25);
    // Thin lines: a line's residual is coherent along it, and a square window dilutes it below the noise.
    constexpr int kLines[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    for (const auto& dir : kLines) {
        window(
            [&](int s) {
                return at(p, clampi(p.x + (s - 2) * dir[0], 0, p.w - 1),
                          clampi(p.y + (s - 2) * dir[1], 0, p.h - 1));
            },
            5);
    }
    out[p.i] = float4(x - (1.0f - wmax) * rgb(r0), 1.0f);
}

void denoiseRestore(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Restore;
    const float4* Cp = args.constant<float4>(params);
    if (!Cp) return;
    const float4 C = *Cp;
    // Width and height travel as floats: range-check before converting.
    if (!(C.y >= 1.0f && C.y <= float(1 << 24) && C.z >= 1.0f && C.z <= float(1 << 24))) return;
    Pixel p;
    if (!pixelOf(t, std::uint32_t(C.y), std::uint32_t(C.z), p)) return;
    if (!fits(args, pixelCount(p), accum, guideB, denoised, destination)) return;
    const float4* A = args.buffer<const float4>(accum);
    const float4* GB = args.buffer<const float4>(guideB);
    const float4* Dn = args.buffer<const float4>(denoised);
    const float4 a = A[p.i];
    const float4 d0 = Dn[p.i];
    float4* out = args.buffer<float4>(destination);
    if (!(a.w > 0.0f)) {
        out[p.i] = d0;
        return;
    }
    float R = 0.0f, N = 0.0f;
    for (int dy = -2; dy <= 2; ++dy) {
        const int y = clampi(p.y + dy, 0, p.h - 1);
        for (int dx = -2; dx <= 2; ++dx) {
            const std::size_t j = at(p, clampi(p.x + dx, 0, p.w - 1), y);
            const float n = A[j].w;
            if (!(n > 0.0f)) continue;
            const float mx = luminance(rgb(A[j]) / n);
            const float md = luminance(rgb(Dn[j]) / std::max(Dn[j].w, 1e-6f));
            R += (mx - md) * (mx - md);
            N += std::max(GB[j].w / n - mx * mx, 0.0f) / n;
        }
    }
    const float w = R > 0.0f ? std::clamp((R - C.x * N) / R, 0.0f, 1.0f) : 0.0f;
    const float3 x = rgb(a) / a.w;
    const float3 d = rgb(d0) / std::max(d0.w, 1e-6f);
    out[p.i] = float4(d + w * (x - d), 1.0f);
}

void denoiseBlend(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Blend;
    const uint4* D = args.constant<uint4>(dims);
    const float4* Cp = args.constant<float4>(params);
    Pixel p;
    if (!D || !Cp || !pixelOf(t, D->x, D->y, p)) return;
    if (!fits(args, pixelCount(p), accum, guideB, temporal, inout)) return;
    if (args.length(stat) < 2 * sizeof(std::uint32_t) || !args.buffer<std::uint32_t>(stat)) return;
    const float4 C = *Cp;
    const float4* A = args.buffer<const float4>(accum);
    const float4* GB = args.buffer<const float4>(guideB);
    const float floor = 0.004f * C.z;

    // Relative error of the pixel's mean from a spread 9 x 9 neighbourhood, so the mix varies smoothly.
    float vs = 0.0f, ms = 0.0f;
    int count = 0;
    for (int dy = -2; dy <= 2; ++dy) {
        const int y = clampi(p.y + 2 * dy, 0, p.h - 1);
        for (int dx = -2; dx <= 2; ++dx) {
            const std::size_t j = at(p, clampi(p.x + 2 * dx, 0, p.w - 1), y);
            const float n = A[j].w;
            if (!(n > 0.0f)) continue;
            const float m = luminance(rgb(A[j]) / n);
            vs += std::max(GB[j].w / n - m * m, 0.0f) / n;
            ms += m;
            ++count;
        }
    }
    const float e = count > 0 ? std::sqrt(vs / float(count)) / (ms / float(count) + floor) : 1e10f;
    float wm = smoothStep(C.x, C.y, e) * C.w;

    // Bright-edge guard: the temporal denoiser turns a thin bright edge into a row of dots.
    if (wm > 0.0f) {
        const float4 a = A[p.i];
        const float l0 = luminance(rgb(a) / std::max(a.w, 1.0f));
        float lmax = l0;
        for (int dy = -2; dy <= 2; ++dy) {
            const int y = clampi(p.y + dy, 0, p.h - 1);
            for (int dx = -2; dx <= 2; ++dx) {
                const std::size_t j = at(p, clampi(p.x + dx, 0, p.w - 1), y);
                const float n = A[j].w;
                if (n > 0.0f) lmax = std::max(lmax, luminance(rgb(A[j]) / n));
            }
        }
        wm *= 1.0f - smoothStep(2.0f, 4.0f, lmax / (l0 + floor));
    }
    if (!(wm >= 0.0f)) wm = 0.0f;
    wm = std::min(wm, 1.0f);

    float4* io = args.buffer<float4>(inout);
    const float4 at = io[p.i];
    const float4 tm = args.buffer<const float4>(temporal)[p.i];
    const float3 ca = rgb(at) / std::max(at.w, 1e-6f);
    const float3 ct = rgb(tm) / std::max(tm.w, 1e-6f);
    io[p.i] = float4(glm::mix(ca, ct, wm), 1.0f);

    std::uint32_t* counters = args.buffer<std::uint32_t>(stat);
    gpu::atomicAdd(&counters[0], std::uint32_t(wm * kBlendScale + 0.5f));
    gpu::atomicAdd(&counters[1], 1u);
}

namespace {

int guideModeOf(const MfxParams& P) {
    const float m = P.camFwd.w;
    if (!(m >= 0.0f && m <= 3.0f)) return 0;
    const int mode = int(m);
    return float(mode) == m ? mode : 0;
}

} // namespace

void mfxPrep(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::MfxPrep;
    const MfxParams* Pp = args.constant<MfxParams>(params);
    Pixel p;
    if (!Pp || !pixelOf(t, Pp->dims.x, Pp->dims.y, p)) return;
    const std::size_t pixels = pixelCount(p);
    if (!fits(args, pixels, accum, guideA, guideB) || args.count<float4>(guideX) < 3 * pixels) return;
    const MfxParams& P = *Pp;
    gpu::Texture* tColor = args.texture(color);
    gpu::Texture* tDepth = args.texture(depth);
    gpu::Texture* tDiffuse = args.texture(diffuse);
    gpu::Texture* tSpecular = args.texture(specular);
    gpu::Texture* tNormal = args.texture(normal);
    gpu::Texture* tRough = args.texture(roughness);
    gpu::Texture* tMotion = args.texture(motion);
    if (!tColor || !tDepth || !tDiffuse || !tSpecular || !tNormal || !tRough || !tMotion) return;
    const uint2 coord(std::uint32_t(p.x), std::uint32_t(p.y));
    const float4 a = args.buffer<const float4>(accum)[p.i];
    const float4 gA = args.buffer<const float4>(guideA)[p.i];
    const float4 gB = args.buffer<const float4>(guideB)[p.i];
    const float4* GX = args.buffer<const float4>(guideX);
    const float n = a.w;
    const bool panorama = P.camPos.w > 0.0f;
    const float W = float(p.w), H = float(p.h);
    const float2 pc(float(p.x) + 0.5f, float(p.y) + 0.5f);

    // View ray of the pixel centre.
    float3 d;
    if (panorama) {
        d = equirectDir(pc, W, H, P.camPos.w, rgb(P.camFwd), glm::normalize(rgb(P.camRight)),
                        glm::normalize(rgb(P.camUp)));
    } else {
        const float2 ndc = pc / float2(W, H) * 2.0f - 1.0f;
        d = glm::normalize(rgb(P.camFwd) + ndc.x * rgb(P.camRight) - ndc.y * rgb(P.camUp));
    }

    // Motion toward the previous frame's pixel, from the mean first-hit point.
    float2 mv(0.0f);
    if (P.prevPos.w != 0.0f && n > 0.0f && !panorama) {
        const float dist = gA.w / n;
        const float3 point = rgb(P.camPos) + d * (dist > 0.0f ? dist : 1e4f);
        const float3 v = point - rgb(P.prevPos);
        const float z = glm::dot(v, rgb(P.prevFwd));
        if (z > 1e-4f) {
            const float3 pr = rgb(P.prevRight), pu = rgb(P.prevUp);
            const float2 prevNdc(glm::dot(v, pr) / (z * glm::dot(pr, pr)),
                                 -glm::dot(v, pu) / (z * glm::dot(pu, pu)));
            const float2 prevPixel = (prevNdc + 1.0f) * 0.5f * float2(W, H);
            mv = (prevPixel - pc) * P.prevPos.w;
            if (badFloat(mv.x) || badFloat(mv.y)) mv = float2(0.0f);
        }
    }
    tMotion->write(float4(mv, 0.0f, 0.0f), coord);

    if (!(n > 0.0f)) {
        tColor->write(float4(0.0f, 0.0f, 0.0f, 1.0f), coord);
        tDepth->write(float4(0.0f), coord);
        tDiffuse->write(float4(0.0f), coord);
        tSpecular->write(float4(0.0f), coord);
        tNormal->write(float4(0.0f, 0.0f, 1.0f, 0.0f), coord);
        tRough->write(float4(1.0f), coord);
        return;
    }
    const int mode = guideModeOf(P);
    float3 L = rgb(a) / n;
    if (P.dims.w != 0) L -= rgb(GX[3 * p.i + 2]) / n;
    float3 da = glm::clamp(rgb(GX[3 * p.i]) / n, 0.0f, 1.0f);
    float3 sa = glm::clamp(rgb(GX[3 * p.i + 1]) / n, 0.0f, 1.0f);
    if (mode == 2 || mode == 3) L /= glm::max(da + sa, float3(0.02f));
    float3 col = glm::clamp(L * rgb(P.gain), 0.0f, 30000.0f);
    col = finiteOrZero(col);
    tColor->write(float4(col, 1.0f), coord);
    if (mode == 1) {
        da = float3(0.5f);
        sa = float3(0.04f);
    } else if (mode == 3) {
        da = float3(1.0f);
        sa = float3(0.0f);
    }
    tDiffuse->write(float4(da, 1.0f), coord);
    tSpecular->write(float4(sa, 1.0f), coord);
    tRough->write(float4(std::clamp(GX[3 * p.i].w / n, 0.0f, 1.0f)), coord);

    const float zv = std::max(gA.w / n * (panorama ? 1.0f : glm::dot(d, rgb(P.camFwd))), P.gain.w);
    const float dv = P.gain.w / zv;
    tDepth->write(float4(badFloat(dv) ? 0.0f : dv), coord);

    float3 nr = rgb(gB);
    const float len = glm::length(nr);
    nr = len > 1e-6f ? nr / len : -d;
    if (P.dims.z != 0) {
        const float4 vn = P.worldToView * float4(nr, 0.0f);
        const float vl = glm::length(rgb(vn));
        nr = vl > 0.0f ? rgb(vn) / vl : nr;
    }
    tNormal->write(float4(finiteOrZero(nr), 0.0f), coord);
}

void mfxFinish(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::MfxFinish;
    const MfxParams* Pp = args.constant<MfxParams>(params);
    Pixel p;
    if (!Pp || !pixelOf(t, Pp->dims.x, Pp->dims.y, p)) return;
    const std::size_t pixels = pixelCount(p);
    if (!fits(args, pixels, accum, destination) || args.count<float4>(guideX) < 3 * pixels) return;
    const gpu::Texture* tOut = args.texture(output);
    if (!tOut) return;
    const MfxParams& P = *Pp;
    const float4 a = args.buffer<const float4>(accum)[p.i];
    const float4* GX = args.buffer<const float4>(guideX);
    const float n = a.w;
    const float4 o = tOut->read(uint2(std::uint32_t(p.x), std::uint32_t(p.y)));
    float3 c = glm::max(rgb(o), float3(0.0f)) / glm::max(rgb(P.gain), float3(1e-30f));
    const int mode = guideModeOf(P);
    if ((mode == 2 || mode == 3) && n > 0.0f) {
        const float3 da = glm::clamp(rgb(GX[3 * p.i]) / n, 0.0f, 1.0f);
        const float3 sa = glm::clamp(rgb(GX[3 * p.i + 1]) / n, 0.0f, 1.0f);
        c *= glm::max(da + sa, float3(0.02f));
    }
    c = finiteOrZero(c);
    if (P.dims.w != 0 && n > 0.0f) c += finiteOrZero(rgb(GX[3 * p.i + 2]) / n);
    args.buffer<float4>(destination)[p.i] = float4(c, n > 0.0f ? 1.0f : 0.0f);
}

namespace GPUProgram {

void addDenoiseKernels(gpu::ProgramTable& table) {
    table.addKernel<&denoisePrep>("denoisePrep");
    table.addKernel("denoiseAtrous", gpu::groupKernel<&denoiseAtrousGroup>());
    table.addKernel<&denoiseFinish>("denoiseFinish");
    table.addKernel<&denoiseRestore>("denoiseRestore");
    table.addKernel<&denoiseResid>("denoiseResid");
    table.addKernel<&denoiseCrease>("denoiseCrease");
    table.addKernel<&denoiseRestore2>("denoiseRestore2");
    table.addKernel<&denoiseBlend>("denoiseBlend");
    table.addKernel<&mfxPrep>("mfxPrep");
    table.addKernel<&mfxFinish>("mfxFinish");
}

} // namespace GPUProgram

} // namespace qm
